/*
 * Checks the lock against a second open in the same process and against the flock command in
 * another one, then the error text and the file names. Each test that touches the disk works in
 * its own temporary folder.
 */
#include "core/lock_file/lock_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace brennoak::core {
namespace {

TEST(LockFile, SecondOpenInThisProcessSeesItHeldUntilReleased) {
  testing::TempDir dir;
  auto path = dir.path() / "share-x.lock";
  {
    std::ofstream(path) << "keep";
  }
  auto first = try_lock_file(path);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  // flock belongs to the open file, not to the process, so this second open is refused like a
  // stranger's.
  auto second = try_lock_file(path);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  // Destroying the LockFile closes its descriptor, and that alone frees the lock.
  first->reset();
  auto third = try_lock_file(path);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->has_value());
  // Locking never writes into the file.
  std::ifstream in(path);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
}

TEST(LockFile, AnotherProcessHoldingItAndFlockAgreeing) {
  testing::TempDir dir;
  auto path = dir.path() / "setup.lock";
  auto held = try_lock_file(path);
  ASSERT_TRUE(held && *held);
  std::string cmd = "flock -n " + path.string() + " true";
  if (std::system("command -v flock >/dev/null") != 0) GTEST_SKIP() << "flock(1) is not installed";
  // With -n the command fails at once instead of waiting, so a non-zero status means it saw the
  // lock held.
  EXPECT_NE(std::system(cmd.c_str()), 0);
  held->reset();
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(LockFile, MissingFolderIsAnIoErrorNamingThePath) {
  testing::TempDir dir;
  // The folder "no" is never created, and O_CREAT makes only the file itself, so the open fails.
  auto path = dir.path() / "no" / "such.lock";
  auto r = try_lock_file(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "I/O error on " + path.string() + ": No such file or directory");
}

TEST(LockFile, PathsNameTheVorleInHex) {
  VorleId id;
  id.bytes.fill(0xab);
  EXPECT_EQ(share_lock_path("/d", id).string(), "/d/share-" + id.to_hex() + ".lock");
  EXPECT_EQ(download_lock_path("/d", id).filename().string(), "download-" + id.to_hex() + ".lock");
}

}  // namespace
}  // namespace brennoak::core
