/*
 * Checks the errno mapping against a table of sample errors, then checks that names and numbers
 * run in step over the whole list.
 */
#include "platform/io/io_kind.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace brennoak::io {
namespace {

TEST(IoKind, SystemErrorsNameTheirKind) {
  struct Case {
    int error;
    IoKind kind;
  } cases[] = {
      {ENOENT, IoKind::NotFound},        {EACCES, IoKind::PermissionDenied},
      {EPERM, IoKind::PermissionDenied}, {ENOSPC, IoKind::StorageFull},
      {EDQUOT, IoKind::QuotaExceeded},   {EROFS, IoKind::ReadOnlyFilesystem},
      {EFBIG, IoKind::FileTooLarge},     {ETIMEDOUT, IoKind::TimedOut},
      {EXDEV, IoKind::CrossesDevices},   {ENOTEMPTY, IoKind::DirectoryNotEmpty},
      {EAGAIN, IoKind::WouldBlock},      {ENAMETOOLONG, IoKind::InvalidFilename},
      {EIO, IoKind::Other},              {ELOOP, IoKind::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(io_kind_of_errno(c.error), c.kind) << c.error;
}

TEST(IoKind, NumbersNameTheKindsInTheirOrder) {
  EXPECT_EQ(to_string(*io_kind_from_number(0)), "AddrInUse");
  EXPECT_EQ(to_string(*io_kind_from_number(38)), "WriteZero");
  EXPECT_FALSE(io_kind_from_number(39));
  // Alphabetical, so a kind added in the wrong place shows.
  for (std::uint8_t n = 1; n < kIoKindCount; ++n) {
    // Strictly less, so a repeated name fails too, and so does an empty one left by a short table.
    // Starting at 1 keeps n - 1 in range; int(n) prints the number rather than a character.
    EXPECT_LT(to_string(*io_kind_from_number(n - 1)), to_string(*io_kind_from_number(n))) << int(n);
  }
}

}  // namespace
}  // namespace brennoak::io
