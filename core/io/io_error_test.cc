/*
 * Checks the ways an IoError is made and what comes out again: kind, words, payload and
 * std::error_code. The payload case shows that another module's error survives the trip and can be
 * cast back to its own type.
 */
#include "core/io/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace brennoak::core {
namespace {

struct Carried : IoPayload {
  std::string message() const override { return "carried words"; }
};

TEST(IoError, KindsAndMessages) {
  auto gone = IoError::from_errno(ENOENT);
  EXPECT_EQ(gone.kind(), IoKind::NotFound);
  EXPECT_EQ(gone.message(), "No such file or directory");
  EXPECT_EQ(IoError::from_errno(EEXIST).kind(), IoKind::AlreadyExists);
  auto own = IoError::custom(IoKind::UnexpectedEof, "past the end of the blob");
  EXPECT_EQ(own.os_error(), 0);
  EXPECT_EQ(own.message(), "past the end of the blob");
  auto carrying = IoError::carrying(IoKind::Other, std::make_shared<Carried>());
  EXPECT_NE(dynamic_cast<const Carried*>(carrying.payload()), nullptr);
  EXPECT_EQ(carrying.message(), "carried words");
  EXPECT_EQ(io_error_code(gone), std::errc::no_such_file_or_directory);
  EXPECT_EQ(io_error_code(IoError::custom(IoKind::Other, "sharing stopped")).message(), "sharing stopped");
  // A code made from an error must test as true, even when its text has no entry of its own.
  EXPECT_TRUE(io_error_code(carrying));
  EXPECT_EQ(io_error_code(carrying).message(), "I/O error");
}

}  // namespace
}  // namespace brennoak::core
