#include "core/errors/receive_errors.h"

#include <gtest/gtest.h>

namespace brennoak::core {
namespace {

TEST(ReceiveErrors, Messages) {
  EXPECT_EQ(TransportError(transport_error::Unreachable{"timed out"}).message(),
            "could not reach the owner of this vorle: timed out");
  // A wrapped error shows exactly its own message.
  EXPECT_EQ(DownloadError(TransportError(transport_error::NotReady{})).message(),
            "the owner is still preparing this data; asking again shortly");
  EXPECT_EQ(DownloadError(BlobError(blob_error::Truncated{})).message(), "blob is truncated");
  EXPECT_EQ(DownloadError(download_error::SizeMismatch{"a/b", 11, 10}).message(), "a/b: expected 11 bytes, got 10");
  EXPECT_EQ(DownloadError(download_error::Io{"/x/y", IoError::from_errno(ENOENT)}).message(),
            "I/O error on /x/y: No such file or directory");
  TransportError io = transport_error::Io{IoError::from_errno(EIO)};
  ASSERT_NE(io.cause(), nullptr);
  EXPECT_EQ(TransportError(transport_error::Refused{}).cause(), nullptr);
}

}  // namespace
}  // namespace brennoak::core
