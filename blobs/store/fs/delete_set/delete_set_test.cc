/*
 * Runs the delete set against real files in a temporary folder and catches the log in a string, so
 * that both the files left over and the reported deletions can be checked. The tests record pairs
 * through a write guard and then either apply them or let the guard go, since these two ends of a
 * transaction must differ only in what happens to the files.
 */
#include "blobs/store/fs/delete_set/delete_set.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <fstream>
#include <sstream>

#include "platform/log/log.h"
#include "tests/support/temp_dir.h"

namespace brennoak::blobs::fs {
namespace {

// Every byte is `b`. The tests on order count on hash_of(1) sorting before hash_of(2) and
// hash_of(9).
Hash hash_of(std::uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

class DeleteSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::reset_for_tests();
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    // Debug level is needed because apply() reports each deletion at that level and the tests
    // search for those lines.
    ASSERT_TRUE(log::init_with(*log::Filter::parse("debug"), false, sink_));
    set_ = DeleteSet::create(StorePaths{dir_.path(), dir_.path() / "temp"});
  }
  void TearDown() override { log::reset_for_tests(); }

  // Puts a one-byte file at exactly the path apply() would unlink for this pair.
  std::filesystem::path touch(const Hash& h, BlobFileKind kind) {
    auto p = blob_file_path(dir_.path(), h, kind);
    std::ofstream(p) << "x";
    return p;
  }

  testing::TempDir dir_;
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::shared_ptr<DeleteSet> set_;
};

TEST_F(DeleteSetTest, FileNames) {
  auto h = hash_of(0xab);
  EXPECT_EQ(blob_file_path("/d", h, BlobFileKind::Outboard), "/d/" + h.to_hex() + ".obao4");
  EXPECT_EQ(blob_file_path("/d", h, BlobFileKind::Data), "/d/" + h.to_hex() + ".data");
  EXPECT_EQ(blob_file_path("/d", h, BlobFileKind::Sizes), "/d/" + h.to_hex() + ".sizes4");
  EXPECT_EQ(blob_file_path("/d", h, BlobFileKind::Bitfield), "/d/" + h.to_hex() + ".bitfield");
}

TEST_F(DeleteSetTest, AppliedAfterCommitRemovesTheFileAndEmptiesTheSet) {
  auto h = hash_of(1);
  auto p = touch(h, BlobFileKind::Data);
  {
    auto guard = set_->begin_write();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(guard->add(h, BlobFileKind::Data));
    ASSERT_TRUE(guard->add(h, BlobFileKind::Data));  // twice: removed once
    EXPECT_EQ(set_->entries().size(), 1u);
    guard->apply();
  }
  EXPECT_FALSE(std::filesystem::exists(p));
  EXPECT_TRUE(set_->entries().empty());
  EXPECT_NE(log_.str().find("deleting Data for " + h.to_hex()), std::string::npos) << log_.str();
  EXPECT_EQ(log_.str().find("failed"), std::string::npos) << log_.str();
}

TEST_F(DeleteSetTest, WithoutCommitTheFileStaysAndTheSetIsEmptied) {
  auto h = hash_of(2);
  auto p = touch(h, BlobFileKind::Outboard);
  {
    auto guard = set_->begin_write();
    // No apply() follows, so the guard's destructor alone ends the transaction.
    ASSERT_TRUE(guard->add(h, BlobFileKind::Outboard));
  }
  EXPECT_TRUE(std::filesystem::exists(p));
  EXPECT_TRUE(set_->entries().empty());
}

TEST_F(DeleteSetTest, MissingFileIsSilentAndAFolderInThePlaceWarnsButTheRestGoesOn) {
  auto a = hash_of(1), b = hash_of(2), c = hash_of(3);
  // A folder under b's data name makes unlink fail with something other than ENOENT, which takes
  // the warning path. Hash a has no file at all, which gives ENOENT and stays silent.
  std::filesystem::create_directory(blob_file_path(dir_.path(), b, BlobFileKind::Data));
  auto pc = touch(c, BlobFileKind::Sizes);
  {
    auto guard = set_->begin_write();
    ASSERT_TRUE(guard->add(c, BlobFileKind::Sizes));
    ASSERT_TRUE(guard->add(b, BlobFileKind::Data));
    ASSERT_TRUE(guard->add(a, BlobFileKind::Bitfield));  // no such file
    guard->apply();
  }
  // c sorts after b, so its file being gone shows that the failure at b did not stop the loop.
  EXPECT_FALSE(std::filesystem::exists(pc));
  EXPECT_TRUE(std::filesystem::is_directory(blob_file_path(dir_.path(), b, BlobFileKind::Data)));
  auto text = log_.str();
  EXPECT_NE(text.find("failed to delete Data " +
                      blob_file_path(dir_.path(), b, BlobFileKind::Data).string() + ": "),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("failed to delete Bitfield"), std::string::npos) << text;
}

TEST_F(DeleteSetTest, ProtectTakesTheHashsPairsOut) {
  auto h = hash_of(4), other = hash_of(5);
  auto p = touch(h, BlobFileKind::Data);
  auto po = touch(other, BlobFileKind::Data);
  auto guard = set_->begin_write();
  ASSERT_TRUE(guard->add(h, BlobFileKind::Data));
  ASSERT_TRUE(guard->add(h, BlobFileKind::Bitfield));
  ASSERT_TRUE(guard->add(other, BlobFileKind::Data));
  // Called on the set and not through the guard. It takes out both pairs of h, while the pair of
  // `other` stays and is applied.
  ASSERT_TRUE(set_->protect(h));
  guard->apply();
  EXPECT_TRUE(std::filesystem::exists(p));
  EXPECT_FALSE(std::filesystem::exists(po));
}

TEST_F(DeleteSetTest, AppliedInHashThenKindOrder) {
  auto lo = hash_of(1), hi = hash_of(9);
  auto guard = set_->begin_write();
  // Added out of order on purpose: the set sorts by hash, then by the enum's values, Outboard 0,
  // Data 1, Sizes 2, Bitfield 3.
  for (auto kind :
       {BlobFileKind::Bitfield, BlobFileKind::Data, BlobFileKind::Outboard, BlobFileKind::Sizes}) {
    ASSERT_TRUE(guard->add(hi, kind));
    ASSERT_TRUE(guard->add(lo, kind));
  }
  // No files were created here. The "deleting" line is logged before the unlink, so the order can
  // be read from the log alone.
  guard->apply();
  auto text = log_.str();
  std::vector<std::string> expected;
  for (const auto& h : {lo, hi}) {
    for (auto name : {"Outboard", "Data", "Sizes", "Bitfield"}) {
      expected.push_back(std::string("deleting ") + name + " for " + h.to_hex());
    }
  }
  // Each search starts behind the previous hit, so a line that came too early is not found and the
  // test fails.
  std::size_t at = 0;
  for (const auto& line : expected) {
    auto found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << text;
    at = found + line.size();
  }
}

}  // namespace
}  // namespace brennoak::blobs::fs
