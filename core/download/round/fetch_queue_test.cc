// The fetch queue: its pauses for a blob the owner still prepares, many small files side by side,
// and an owner whose copy is damaged or who falls silent mid-file.
#include "core/download/round/fetch_queue.h"

#include <gtest/gtest.h>

#include "core/download/round/round_fixture.h"

namespace brennoak::core::download {
namespace {

TEST(NotReadyBackOff, PausesDoubleToAMinuteAndGiveUpAfterFiveMinutes) {
  NotReadyRetry retry;
  Clock::time_point now{};
  std::vector<std::int64_t> pauses;
  for (;;) {
    if (not_ready_back_off(retry, now)) break;
    auto pause = retry.next_try - now;
    pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(pause).count());
    now = retry.next_try;
  }
  ASSERT_GE(pauses.size(), 10u);
  EXPECT_EQ(std::vector<std::int64_t>(pauses.begin(), pauses.begin() + 10),
            (std::vector<std::int64_t>{250, 500, 1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}));
  EXPECT_GE(now - *retry.first_failure, std::chrono::seconds(300));
  EXPECT_LT(now - *retry.first_failure, std::chrono::seconds(360));
}

TEST_F(RoundTest, AFileTheOwnerStillPreparesEndsTheRoundAndWhatLandedStays) {
  write_file(owned / "a.txt", pattern(5000, 1));
  write_file(owned / "b.bin", pattern(100'000, 2));
  write_file(owned / "c.txt", pattern(3000, 3));
  publish({"a.txt", "b.bin", "c.txt"}, false, {"b.bin"});
  first_manifest_hash = manifest_hash;
  // Virtual time: the queue's pauses between attempts pass at once.
  auto virtual_now = std::make_shared<Clock::time_point>(Clock::now());
  std::vector<std::int64_t> pauses;
  timing = Timing{[virtual_now] { return *virtual_now; },
                  [virtual_now, &pauses](Clock::duration d) -> Task<void> {
                    *virtual_now += d;
                    if (d > Clock::duration::zero())
                      pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
                    co_return;
                  }};
  const auto started = *virtual_now;
  auto r = round();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the owner is still preparing this data; asking again shortly");
  EXPECT_GE(*virtual_now - started, std::chrono::seconds(300));
  EXPECT_EQ(count(25), 1u);  // OwnerPreparing, once
  EXPECT_FALSE(pauses.empty());
  timing.reset();
  EXPECT_EQ(read_file(folder / "a.txt"), pattern(5000, 1));
  EXPECT_EQ(read_file(folder / "c.txt"), pattern(3000, 3));
  EXPECT_FALSE(fs::exists(folder / "b.bin"));
  EXPECT_EQ(store->downloaded_files(vorle_id)->size(), 2u);  // what landed is recorded
  EXPECT_FALSE((*store->joined_vorle(vorle_id))->completed);

  // Once it is ready, the next round fetches only what is missing.
  publish({"a.txt", "b.bin", "c.txt"});
  const auto before = received->load();
  r = round();
  ASSERT_TRUE(r) << r.error().message();
  auto* done = std::get_if<VersionDone>(&*r);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->in_place, 2u);
  EXPECT_TRUE(done->recorded_complete);
  EXPECT_LT(received->load() - before, 5000u + 100'000u);
  for (auto n : {"a.txt", "b.bin", "c.txt"}) EXPECT_EQ(read_file(folder / n), read_file(owned / n)) << n;
}

TEST_F(RoundTest, ManySmallFilesFetchTogetherAndLandOnceEach) {
  std::vector<std::string> names;
  for (int i = 0; i < 120; ++i) {
    names.push_back("f/" + std::to_string(1000 + i));
    write_file(owned / names.back(), pattern(static_cast<std::size_t>(100 + i * 37), static_cast<std::uint8_t>(i)));
  }
  // The same content twice: fetched once, copied once.
  write_file(owned / "g" / "copy", pattern(100, 0));
  names.push_back("g/copy");
  publish(names);
  first_manifest_hash = manifest_hash;
  auto r = round();
  ASSERT_TRUE(r) << r.error().message();
  auto* done = std::get_if<VersionDone>(&*r);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->recorded_complete);
  EXPECT_EQ(count(kFileFetched), 120u);
  EXPECT_EQ(count(kFileLanded), 120u);
  EXPECT_EQ(count(kFileCopied), 1u);
  for (const auto& n : names) EXPECT_EQ(read_file(folder / n), read_file(owned / n)) << n;
  EXPECT_EQ(store->downloaded_files(vorle_id)->size(), 121u);
  // Room for what was still to fetch, every byte of it.
  std::uint64_t total = 0;
  for (const auto& n : names) total += fs::file_size(owned / n);
  ASSERT_EQ(count(kRoomNeeded), 1u);
  for (const auto& e : events) {
    if (auto* room = std::get_if<event::RoomNeeded>(&e)) {
      EXPECT_EQ(room->bytes, total);
    }
  }
}

// An owner whose copy no longer matches what it announced, or who falls silent in the middle of
// a file: the round ends with the system's own words, places nothing, keeps what landed before,
// and the receiver holds no more than what it was sent.
TEST_F(RoundTest, AnOwnerWithADamagedCopyOrFallingSilentPlacesNothing) {
  using namespace std::chrono_literals;
  constexpr std::uint64_t kSize = 3 * 1024 * 1024;  // fetched by the queue, not alone
  constexpr std::uint64_t kStallAfter = 1024 * 1024;
  write_file(owned / "a.txt", pattern(5000, 1));
  publish({"a.txt"});
  first_manifest_hash = manifest_hash;
  ASSERT_TRUE(round());
  std::optional<StallingRelay> relay;
  struct Case {
    const char* name;
    std::function<void()> lie;  // after the version is served
    std::string message;
    std::uint64_t most_held;
  };
  const Case cases[] = {
      // The owner's file changes under it without a trace in its size, inode or mtime: from the
      // middle on its bytes no longer match the hash it announced. The owner checks what it
      // sends, so it refuses there rather than putting wrong bytes on the wire.
      {"a copy changed unseen",
       [&] {
         const auto path = owned / "b.bin";
         struct stat st;
         ASSERT_EQ(::stat(path.c_str(), &st), 0);
         int fd = ::open(path.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         const std::vector<std::uint8_t> junk(4096, 0x5A);
         ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), kSize / 2), static_cast<ssize_t>(junk.size()));
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::futimens(fd, times), 0);
         ::close(fd);
       },
       "the owner could not read its own copy of the data (it may be damaged); ask the owner to share again",
       kSize / 2 + 512 * 1024},
      {"an owner that falls silent",
       [&] {
         relay.emplace(publisher->endpoint().bound_addresses().front(), kStallAfter);
         dial_at = relay->address();
         fetcher->timeouts.get_silence = 2000ms;  // not the minute a real receiver waits
       },
       "the transfer was interrupted: the owner did not answer in time", kStallAfter + 512 * 1024},
  };
  std::uint8_t seed = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(owned / "b.bin", pattern(kSize, seed++));
    publish_lying({"a.txt", "b.bin"}, false, {}, Lies{});
    c.lie();
    auto held = [&] { return bytes_under(dir.path() / "joined") + bytes_under(folder / ".brennoak-partial"); };
    const std::uint64_t before = held();
    auto r = round();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(fs::exists(folder / "b.bin"));
    EXPECT_EQ(read_file(folder / "a.txt"), pattern(5000, 1));
    EXPECT_EQ(store->downloaded_files(vorle_id)->size(), 1u);
    EXPECT_FALSE(store->joined_vorle(vorle_id).value()->completed->seq > 1);
    EXPECT_LE(held() - before, c.most_held);
  }
}

}  // namespace
}  // namespace brennoak::core::download
