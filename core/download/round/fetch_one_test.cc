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

}  // namespace
}  // namespace brennoak::core::download
