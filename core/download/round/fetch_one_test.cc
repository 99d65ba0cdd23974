// Fetching one file: a blob larger than its entry is cut off before it fills the disk.
#include "core/download/round/fetch_one.h"

#include <gtest/gtest.h>

#include "core/download/round/fetch_queue.h"
#include "core/download/round/round_fixture.h"

namespace brennoak::core::download {
namespace {

// An owner that lists a file smaller than the blob it serves: the fetch is cut off at the size
// the entry implies, before the blob can fill the receiver's disk, nothing is placed, and what
// the batch store took of it goes, so the next round is cut off the same way.
TEST_F(RoundTest, ABlobLargerThanItsEntryIsCutOffBeforeItFillsTheDisk) {
  write_file(owned / "a.txt", pattern(5000, 1));
  publish({"a.txt"});
  first_manifest_hash = manifest_hash;
  ASSERT_TRUE(round());
  struct Case {
    const char* name;
    std::uint64_t served;  // the file the owner has
    std::uint64_t listed;  // the size its entry says
  };
  const Case cases[] = {
      {"a 1-byte entry served as 64 MiB, through the queue", 64ull << 20, 1},
      {"a large entry served larger, fetched alone", 12ull << 20, kSmallFile + 1},
  };
  std::uint8_t seed = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(owned / "big.bin", pattern(c.served, seed++));
    Lies lies;
    lies.entries = [&](std::vector<ManifestEntry>& entries) {
      for (auto& e : entries)
        if (e.path == "big.bin") e.size = c.listed;
    };
    publish_lying({"a.txt", "big.bin"}, false, {}, lies);
    auto held = [&] { return bytes_under(dir.path() / "joined") + bytes_under(folder / ".brennoak-partial"); };
    const std::uint64_t before = held();
    for (int again = 0; again < 2; ++again) {
      auto r = round();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "received data does not match its hash; the owner's copy is damaged");
      EXPECT_FALSE(fs::exists(folder / "big.bin"));
      EXPECT_EQ(read_file(folder / "a.txt"), pattern(5000, 1));
      EXPECT_EQ(store->downloaded_files(vorle_id)->size(), 1u);
      const std::uint64_t now = held();
      EXPECT_LE(now > before ? now - before : 0, kBlobChunkLen) << "round " << again;
    }
  }
}

// The checks made ahead for a group of files answer for each what its own check would: a place
// reached through a link is refused and its blob's files stay, the others' leftovers go; without
// the partial folder's mark nothing is removed.
TEST(CheckAndClear, AnswersEachFileAsItsOwnCheckWould) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "Received";
  fs::create_directories(folder / "sub");
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", folder / "linked");
  auto partial = prepare_partial_folder(folder, std::nullopt);
  ASSERT_TRUE(partial) << partial.error().message();
  std::vector<PlaceToCheck> files;
  for (std::uint8_t i = 0; i < 3; ++i) {
    blobs::Hash hash{};
    hash.bytes[0] = i;
    for (const char* ext : {".blob", ".plain"}) write_file(*partial / (blob_hex(hash) + ext), {i});
    files.push_back(PlaceToCheck{i == 1 ? "linked/b.txt" : "sub/f" + std::to_string(i), hash});
  }
  auto answers = check_and_clear(folder, *partial, files);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_FALSE(answers[0]);
  ASSERT_TRUE(answers[1]);
  EXPECT_EQ(answers[1]->message(), "refusing to write linked/b.txt: it would pass through a symbolic link");
  EXPECT_FALSE(answers[2]);
  for (std::size_t i = 0; i < 3; ++i)
    for (const char* ext : {".blob", ".plain"})
      EXPECT_EQ(fs::exists(*partial / (blob_hex(files[i].hash) + ext)), i == 1) << i << ext;

  write_file(*partial / (blob_hex(files[0].hash) + ".blob"), {9});
  fs::remove(*partial / ".brennoak-here");
  answers = check_and_clear(folder, *partial, {files[0], files[2]});
  for (const auto& a : answers) {
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->is<download_error::Io>()) << a->message();
  }
  EXPECT_TRUE(fs::exists(*partial / (blob_hex(files[0].hash) + ".blob")));
}

}  // namespace
}  // namespace brennoak::core::download
