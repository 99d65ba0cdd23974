// The landing: the room it holds at its peak, and a place taken while the round ran.
#include "core/download/round/landing.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/download/round/fetch_queue.h"
#include "core/download/round/round_fixture.h"
#include "core/paths/paths.h"

namespace brennoak::core::download {
namespace {

// What landing takes beside the files' bytes: each file in whole blocks, the largest large blob
// (it lands alone) and the largest small blobs a queue and a landing window hold, each in whole
// blocks too; files not fetched, and blobs that land from memory, hold nothing.
TEST(LandingRoom, FilesInWholeBlocksAndTheBlobsLandingHoldsAtItsPeak) {
  auto cipher = make_xchacha_cipher(CipherKey{1}, CipherKey{2});
  auto blob = [&](std::uint64_t n) { return blob_size(*cipher, n).value(); };
  auto entry = [](std::uint64_t size) {
    ManifestEntry e;
    e.size = size;
    return e;
  };
  struct Case {
    std::vector<std::pair<std::uint64_t, PlaceState::Kind>> files;
    std::uint64_t block;
    std::uint64_t room;
  };
  const std::uint64_t big = 50'000'000, mid = 6'000'000, one = 1'000'000;
  std::vector<std::pair<std::uint64_t, PlaceState::Kind>> many;
  for (int i = 0; i < 60; ++i) many.push_back({one + static_cast<std::uint64_t>(i), PlaceState::Free});
  std::uint64_t many_room = 0;
  for (int i = 59; i >= 60 - static_cast<int>(kQueueFiles + kLandingFiles); --i) many_room += blob(one + i);
  const std::vector<std::pair<std::uint64_t, PlaceState::Kind>> tiny(1000, {1, PlaceState::Free});
  // 50,000,000 bytes are 128 past a whole 4 KiB block.
  const std::uint64_t big_blob_up = (blob(big) + 4095) / 4096 * 4096;
  const std::vector<Case> cases = {
      {{}, 1, 0},
      {{{100, PlaceState::Free}, {16'000, PlaceState::Free}}, 1, 0},
      {{{big, PlaceState::Free}, {mid, PlaceState::Free}}, 1, blob(big)},
      {{{big, PlaceState::InPlace}, {mid, PlaceState::OwnCopy}, {mid, PlaceState::LeftOut}}, 1, 0},
      {{{mid, PlaceState::Free}, {one, PlaceState::Free}, {100, PlaceState::Free}}, 1, blob(mid) + blob(one)},
      {many, 1, many_room},
      // A thousand one-byte files take a thousand blocks, not a thousand bytes.
      {tiny, 4096, 1000 * 4095},
      {{{0, PlaceState::Free}, {4096, PlaceState::Free}, {1, PlaceState::OwnCopy}, {1, PlaceState::InPlace},
        {1, PlaceState::Occupied}, {1, PlaceState::LeftOut}},
       4096, 4095},
      {{{big, PlaceState::Free}}, 4096, (4096 - 128) + big_blob_up},
      {{{big, PlaceState::Free}}, 0, blob(big)},  // no block size read: bytes as they are
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<ManifestEntry> entries;
    std::vector<PlaceState> states;
    for (auto [size, kind] : cases[i].files) {
      entries.push_back(entry(size));
      states.push_back(PlaceState{kind});
    }
    EXPECT_EQ(landing_room(entries, states, *cipher, cases[i].block), cases[i].room) << "case " << i;
  }
}

// The round claims room in the receive folder's blocks: three small files on a disk of 64 KiB
// blocks take three blocks. A block size that cannot be read ends the round before anything lands.
TEST_F(RoundTest, TheRoomClaimedCountsTheReceiveFoldersBlocks) {
  write_file(owned / "a.txt", pattern(5000, 1));
  write_file(owned / "b.txt", pattern(6000, 2));
  write_file(owned / "c.txt", pattern(100, 3));
  publish({"a.txt", "b.txt", "c.txt"});
  first_manifest_hash = manifest_hash;
  auto made_up = std::make_shared<disk::MadeUpDisks>();
  disks = made_up;
  // The round measures the folder the links above it lead to.
  const fs::path real = resolved_path(folder);
  made_up->set(real, {"dev:made-up", 1ull << 40, 1ull << 41, EIO, 65536});
  auto failed = round();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "I/O error on " + real.string() + ": Input/output error");
  EXPECT_EQ(count(kRoomNeeded), 0u);
  EXPECT_FALSE(fs::exists(folder / "a.txt"));

  made_up->set(real, {"dev:made-up", 1ull << 40, 1ull << 41, 0, 65536});
  auto r = round();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(count(kRoomNeeded), 1u);
  for (const auto& e : events) {
    if (auto* room = std::get_if<event::RoomNeeded>(&e)) {
      EXPECT_EQ(room->bytes, 11'100u);
      EXPECT_EQ(event::room_claim(*room), 3u * 65536);
    }
  }
  EXPECT_EQ(read_file(folder / "c.txt"), pattern(100, 3));
}

TEST_F(RoundTest, AFileWrittenAtItsPlaceDuringTheRoundIsKeptAndTheVersionIsNotComplete) {
  write_file(owned / "a.txt", pattern(5000, 1));
  write_file(owned / "b.txt", pattern(6000, 2));
  publish({"a.txt", "b.txt"});
  first_manifest_hash = manifest_hash;
  // The user writes b.txt after the places were planned and before it lands.
  sink = [this](const DownloadEvent& e) {
    if (std::holds_alternative<event::RoomNeeded>(e)) write_file(folder / "b.txt", {'m', 'e'});
    return false;
  };
  auto r = round();
  ASSERT_TRUE(r) << r.error().message();
  auto* done = std::get_if<VersionDone>(&*r);
  ASSERT_TRUE(done);
  EXPECT_EQ(count(kFileKept), 1u);
  EXPECT_EQ(done->kept, 1u);
  EXPECT_FALSE(done->recorded_complete);
  EXPECT_FALSE((*store->joined_vorle(vorle_id))->completed);
  EXPECT_EQ(read_file(folder / "b.txt"), (std::vector<std::uint8_t>{'m', 'e'}));
  EXPECT_EQ(read_file(folder / "a.txt"), pattern(5000, 1));
}

// Small files land side by side; each keeps its own outcome and is told once: places the user
// took during the round, among and after the others, are kept, the others land and are recorded.
TEST_F(RoundTest, SmallFilesLandedTogetherKeepEachTheirOwnOutcome) {
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) {
    names.push_back("a" + std::to_string(i) + ".txt");
    write_file(owned / names.back(), pattern(static_cast<std::size_t>(200 + i), static_cast<std::uint8_t>(i)));
  }
  publish(names);
  first_manifest_hash = manifest_hash;
  const std::vector<std::uint8_t> mine{'m', 'e'};
  sink = [&](const DownloadEvent& e) {
    if (std::holds_alternative<event::RoomNeeded>(e))
      for (const char* taken : {"a1.txt", "a3.txt", "a9.txt"}) write_file(folder / taken, mine);
    return false;
  };
  auto r = round();
  ASSERT_TRUE(r) << r.error().message();
  auto* done = std::get_if<VersionDone>(&*r);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->kept, 3u);
  EXPECT_FALSE(done->recorded_complete);
  std::vector<std::string> told;
  for (const auto& e : events) {
    if (auto* landed = std::get_if<event::FileLanded>(&e)) told.push_back(landed->saved_as);
    if (auto* kept = std::get_if<event::FileKept>(&e)) told.push_back("kept " + kept->saved_as);
  }
  // Told in the order the fetches ended, which varies: each name once, in any order.
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::string>{"a0.txt", "a2.txt", "a4.txt", "a5.txt", "a6.txt", "a7.txt", "a8.txt",
                                            "kept a1.txt", "kept a3.txt", "kept a9.txt"}));
  for (const auto& n : names) {
    const bool taken = n == "a1.txt" || n == "a3.txt" || n == "a9.txt";
    EXPECT_EQ(read_file(folder / n), taken ? mine : read_file(owned / n)) << n;
  }
  EXPECT_EQ(store->downloaded_files(vorle_id)->size(), 7u);
}

}  // namespace
}  // namespace brennoak::core::download
