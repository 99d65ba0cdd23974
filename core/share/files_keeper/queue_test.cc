#include "core/share/files_keeper/queue.h"

#include <gtest/gtest.h>

namespace brennoak::core::share {
namespace {

using namespace std::chrono_literals;

blobs::Hash h(std::uint8_t fill) {
  blobs::Hash out;
  out.bytes.fill(fill);
  return out;
}

struct File {
  std::string path;
  std::uint8_t hash;
  bool ready = false;
};

KeeperState state_of(const std::vector<File>& files, KeeperInstant now = 0s,
                     KeeperState state = {}) {
  auto entries = std::make_shared<std::vector<ManifestEntry>>();
  std::vector<RecordedState> states;
  for (const auto& f : files) {
    entries->push_back(ManifestEntry{f.path, 1, 0, h(f.hash)});
    states.push_back(RecordedState{true, 1, 2, 3, f.ready});
  }
  VersionIdentity id{};
  id[0] = static_cast<std::uint8_t>(files.size());
  set_version(state, id, VorleRoots{}, entries, states, now);
  return state;
}

std::vector<std::uint32_t> order(KeeperState& s) {
  std::vector<std::uint32_t> out;
  while (auto job = next_job(s)) out.push_back(job->file_index);
  return out;
}

TEST(KeeperQueue, DuplicatesShareOneJobAndAReadyCopyServesTheBlob) {
  auto s = state_of({{"a", 1}, {"b", 2}, {"c", 1}});
  EXPECT_EQ(s.pending.size(), 2u);
  auto job = next_job(s);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->file_index, 0u);
  EXPECT_EQ(job->paths, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(job->recorded.size(), 2u);

  auto ready_third = state_of({{"a", 1}, {"b", 2}, {"c", 1, true}});
  EXPECT_EQ(order(ready_third), (std::vector<std::uint32_t>{1}));
}

TEST(KeeperQueue, AsksReorderTheWork) {
  auto s = state_of({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}});
  note_wanted(s, h(4), 0s);  // the last pending file is made next
  note_wanted(s, h(2), 0s);  // a later ask goes before it
  EXPECT_EQ(order(s), (std::vector<std::uint32_t>{1, 3, 0, 2}));

  // An ask for a file taken already (being made or made) changes nothing.
  auto t = state_of({{"a", 1}, {"b", 2}});
  ASSERT_EQ(next_job(t)->file_index, 0u);
  note_wanted(t, h(1), 0s);
  EXPECT_TRUE(t.wanted.empty());
  EXPECT_EQ(order(t), (std::vector<std::uint32_t>{1}));

  // Wanted indexes no longer pending give way to the lowest pending one; with nothing pending
  // the answer is none and wanted is emptied.
  auto u = state_of({{"a", 1}, {"b", 2}, {"c", 3}});
  u.wanted = {0, 0};
  u.pending.erase(0);
  EXPECT_EQ(next_job(u)->file_index, 1u);
  u.pending.clear();
  u.wanted = {2};
  EXPECT_FALSE(next_job(u));
  EXPECT_TRUE(u.wanted.empty());
}

TEST(KeeperQueue, UnknownAsksAreRememberedInABoundedRingAndReplayed) {
  auto s = state_of({{"a", 1}});
  for (int i = 0; i < 65; ++i) note_wanted(s, h(static_cast<std::uint8_t>(100 + i)), 0s);
  note_wanted(s, h(164), 0s);  // already there: not twice
  ASSERT_EQ(s.recent_wanted.size(), 64u);
  EXPECT_EQ(s.recent_wanted.front(), h(101));  // the oldest went

  // The next version holds two of them: the most recently asked ends first.
  s = state_of({{"x", 9}, {"y", 110}, {"z", 150}}, 0s, std::move(s));
  EXPECT_TRUE(s.recent_wanted.empty());
  EXPECT_EQ(order(s), (std::vector<std::uint32_t>{2, 1, 0}));
}

TEST(KeeperQueue, RetryDelaysGrowToTenMinutes) {
  auto s = state_of({{"a", 1}});
  ASSERT_TRUE(next_job(s));
  KeeperInstant now = 0s;
  std::vector<std::chrono::seconds> delays;
  for (int i = 0; i < 7; ++i) {
    schedule_retry(s, h(1), now);
    const auto delay = s.retries.at(h(1)).delay;
    delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(delay));
    requeue_due_retries(s, now + delay - 1ns);
    EXPECT_FALSE(next_job(s)) << i;
    now += delay;
    requeue_due_retries(s, now);
    ASSERT_TRUE(next_job(s)) << i;
  }
  EXPECT_EQ(delays, (std::vector<std::chrono::seconds>{30s, 60s, 120s, 240s, 480s, 600s, 600s}));
  // Unknown hashes and a state without files schedule nothing.
  schedule_retry(s, h(77), now);
  EXPECT_FALSE(s.retries.contains(h(77)));
}

TEST(KeeperQueue, AskedFailedFileWaitsThirtySecondsSinceItsFailure) {
  auto s = state_of({{"a", 1}, {"b", 2}});
  ASSERT_EQ(next_job(s)->file_index, 0u);
  schedule_retry(s, h(1), 100s);
  note_wanted(s, h(1), 100s + 29900ms);
  EXPECT_EQ(order(s), (std::vector<std::uint32_t>{1}));
  note_wanted(s, h(1), 130s);
  EXPECT_EQ(order(s), (std::vector<std::uint32_t>{0}));
  // A clock that went backwards does not count as time passed.
  schedule_retry(s, h(1), 200s);
  note_wanted(s, h(1), 10s);
  requeue_due_retries(s, 10s);
  EXPECT_FALSE(next_job(s));
}

TEST(KeeperQueue, TheFileBeingMadeIsNeverQueuedAgain) {
  auto s = state_of({{"a", 1}});
  auto job = next_job(s);
  ASSERT_TRUE(job);
  schedule_retry(s, h(1), 0s);
  s.running = job->file_index;
  requeue_due_retries(s, 1000s);
  note_wanted(s, h(1), 1000s);
  EXPECT_TRUE(s.pending.empty());
  s.running.reset();
  requeue_due_retries(s, 1000s);
  EXPECT_EQ(order(s), (std::vector<std::uint32_t>{0}));
}

}  // namespace
}  // namespace brennoak::core::share
