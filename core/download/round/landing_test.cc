// The landing: the room it holds at its peak, and a place taken while the round ran.
#include "core/download/round/landing.h"

#include <gtest/gtest.h>

#include "core/download/round/fetch_queue.h"
#include "core/download/round/round_fixture.h"

namespace brennoak::core::download {
namespace {

// What landing holds beside the files: the largest large blob (it lands alone) and the largest
// small blobs a queue and a landing window hold; files not fetched, and blobs that land from
// memory, hold nothing.
TEST(LandingRoom, TheBlobsLandingHoldsAtItsPeak) {
  auto cipher = make_xchacha_cipher(CipherKey{1}, CipherKey{2});
  auto blob = [&](std::uint64_t n) { return blob_size(*cipher, n).value(); };
  auto entry = [](std::uint64_t size) {
    ManifestEntry e;
    e.size = size;
    return e;
  };
  struct Case {
    std::vector<std::pair<std::uint64_t, PlaceState::Kind>> files;
    std::uint64_t room;
  };
  const std::uint64_t big = 50'000'000, mid = 6'000'000, one = 1'000'000;
  std::vector<std::pair<std::uint64_t, PlaceState::Kind>> many;
  for (int i = 0; i < 60; ++i) many.push_back({one + static_cast<std::uint64_t>(i), PlaceState::Free});
  std::uint64_t many_room = 0;
  for (int i = 59; i >= 60 - static_cast<int>(kQueueFiles + kLandingFiles); --i) many_room += blob(one + i);
  const std::vector<Case> cases = {
      {{}, 0},
      {{{100, PlaceState::Free}, {16'000, PlaceState::Free}}, 0},
      {{{big, PlaceState::Free}, {mid, PlaceState::Free}}, blob(big)},
      {{{big, PlaceState::InPlace}, {mid, PlaceState::OwnCopy}, {mid, PlaceState::LeftOut}}, 0},
      {{{mid, PlaceState::Free}, {one, PlaceState::Free}, {100, PlaceState::Free}}, blob(mid) + blob(one)},
      {many, many_room},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<ManifestEntry> entries;
    std::vector<PlaceState> states;
    for (auto [size, kind] : cases[i].files) {
      entries.push_back(entry(size));
      states.push_back(PlaceState{kind});
    }
    EXPECT_EQ(landing_room(entries, states, *cipher), cases[i].room) << "case " << i;
  }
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

}  // namespace
}  // namespace brennoak::core::download
