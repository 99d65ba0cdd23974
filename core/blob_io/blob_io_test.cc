/*
 * Sends errors through to_blob_io and from_blob_io and checks what survives the crossing. Kinds
 * and plain texts are tried in both directions, system errors by their number. Errors that carry
 * another object make the round trip from either side and must return with that same object.
 */
#include "core/blob_io/blob_io.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace brennoak::core {
namespace {

struct Carried : IoPayload {
  std::string message() const override { return "carried words"; }
};

TEST(BlobIo, EveryKindAndTextCrossesBothWays) {
  for (std::uint8_t n = 0; n < io::kIoKindCount; ++n) {
    auto kind = *io::io_kind_from_number(n);
    auto blob = to_blob_io(IoError::custom(kind, "no room left"));
    EXPECT_EQ(blob.kind(), kind) << io::to_string(kind);
    EXPECT_EQ(blob.message(), "no room left");
    auto back = from_blob_io(blobs::IoError::custom(kind, "no room left"));
    EXPECT_EQ(back.kind(), kind) << io::to_string(kind);
    EXPECT_EQ(back.message(), "no room left");
  }
}

TEST(BlobIo, SystemErrorsKeepTheirNumberAndEachSideItsWords) {
  auto blob = to_blob_io(IoError::from_errno(ENOSPC));
  EXPECT_EQ(blob.kind(), IoKind::StorageFull);
  EXPECT_EQ(blob.os_error(), ENOSPC);
  // Just the number crosses and each side words it anew; the blob side adds the number, 28 for
  // ENOSPC on Linux.
  EXPECT_EQ(blob.message(), "No space left on device (os error 28)");
  auto core = from_blob_io(blob);
  EXPECT_EQ(core.os_error(), ENOSPC);
  EXPECT_EQ(core.message(), "No space left on device");
}

TEST(BlobIo, CarriedErrorsComeBackAsTheyCrossed) {
  auto payload = std::make_shared<Carried>();
  auto core = IoError::carrying(IoKind::BrokenPipe, payload);
  auto blob = to_blob_io(core);
  EXPECT_EQ(blob.kind(), IoKind::BrokenPipe);
  EXPECT_EQ(blob.message(), "carried words");
  // Compares addresses, not texts: the round trip must give back the same payload object, not a
  // new one wrapped around it.
  EXPECT_EQ(from_blob_io(blob).payload(), payload.get());

  auto inner = blobs::share_error(blobs::MessageError("invalid hash sequence"));
  auto theirs = blobs::IoError::with_source(IoKind::InvalidData, "import failed", inner);
  auto mine = from_blob_io(theirs);
  EXPECT_EQ(mine.kind(), IoKind::InvalidData);
  EXPECT_EQ(mine.message(), "import failed: invalid hash sequence");
  EXPECT_EQ(to_blob_io(mine).inner(), inner.get());
}

}  // namespace
}  // namespace brennoak::core
