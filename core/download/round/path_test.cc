// The relay watch and the relay limiter.
#include "core/download/round/path.h"

#include <gtest/gtest.h>

#include "core/download/round/test_support.h"

namespace brennoak::core::download {
namespace {

using namespace std::chrono_literals;
namespace tp = transport::peer;

TEST(RelayWatch, VerdictsWaitsAndTheLocalNetworkFlag) {
  PathState state;
  PathCheck check;
  check.state = &state;
  tp::PathTotals totals;
  bool declined = false;
  std::vector<DownloadEvent> events;
  EventSink sink = [&](const DownloadEvent& e) {
    events.push_back(e);
    return false;
  };
  Clock::time_point now{};
  auto feed = [&](std::uint64_t direct, std::uint64_t relay) {
    totals.total_direct += direct;
    totals.total_relay += relay;
    return relay_watch(check, kPathCheckEvery, [&] { return totals; }, [&] { return declined; }, now, sink);
  };
  // Less than 4 MiB: nothing looked at.
  EXPECT_EQ(relay_watch(check, 100, [&]() -> tp::PathTotals { ADD_FAILURE(); return {}; }, [&] { return declined; }, now, sink).answer,
            WatchAnswer::Continue);
  check.bytes_since_check = 0;
  // Equal counts: no verdict.
  EXPECT_EQ(feed(10, 10).answer, WatchAnswer::Continue);
  EXPECT_TRUE(events.empty());
  // Relayed: told once; too long after 60 s; then the wait doubles.
  EXPECT_EQ(feed(0, 100).answer, WatchAnswer::Continue);
  EXPECT_EQ(kind_names(events), "RelayedChanged");
  now += 59s;
  EXPECT_EQ(feed(0, 100).answer, WatchAnswer::Continue);
  now += 1s;
  EXPECT_EQ(feed(0, 100).answer, WatchAnswer::RelayedTooLong);
  double_relay_wait(state);
  EXPECT_EQ(state.relay_wait, 120s);
  EXPECT_FALSE(state.relayed_since);
  for (int i = 0; i < 10; ++i) double_relay_wait(state);
  EXPECT_EQ(state.relay_wait, 1800s);
  // One direct verdict brings the wait back to 60 s; the declined flag is told when it changes.
  declined = true;
  events.clear();
  EXPECT_EQ(feed(100, 0).answer, WatchAnswer::Continue);
  EXPECT_EQ(state.relay_wait, 60s);
  EXPECT_EQ(kind_names(events), "RelayedChanged LocalNetworkDeclinedChanged");

  // A round that starts declined counts as relayed: its first relayed verdict tells nothing.
  PathState s2;
  PathCheck c2;
  c2.state = &s2;
  c2.relayed = true;
  events.clear();
  tp::PathTotals t2{0, 500, 0};
  EXPECT_EQ(relay_watch(c2, kPathCheckEvery, [&] { return t2; }, [] { return false; }, now, sink).answer,
            WatchAnswer::Continue);
  EXPECT_TRUE(events.empty());
}

TEST(RelayLimiter, RateBucketAndPause) {
  Clock::time_point now{};
  auto l = make_relay_limiter(8000, now, 0);
  EXPECT_DOUBLE_EQ(l.rate, 1000.0);
  EXPECT_DOUBLE_EQ(l.balance, 500.0);
  EXPECT_EQ(relay_limiter_step(l, now, 1500), std::chrono::seconds(1));
  // A second later the debt is paid: no pause, and the bucket never holds more than half a second.
  now += 10s;
  EXPECT_EQ(relay_limiter_step(l, now, 1500), Clock::duration::zero());
  EXPECT_DOUBLE_EQ(l.balance, 500.0);
  EXPECT_DOUBLE_EQ(make_relay_limiter(3, now, 0).rate, 1.0);
}

// The limit is told once per relayed spell, and the pause follows the limiter's debt.
TEST(RelayLimiter, AnnouncedOncePerRelayedSpellAndPausedByItsDebt) {
  PathState state;
  PathCheck check;
  check.state = &state;
  tp::PathTotals totals;
  std::vector<DownloadEvent> events;
  EventSink sink = [&](const DownloadEvent& e) {
    events.push_back(e);
    return false;
  };
  Clock::time_point now{};
  RelaySlot slot;
  slot.limiter = make_relay_limiter(8000, now, 0);
  auto feed = [&](std::uint64_t direct, std::uint64_t relay) {
    totals.total_direct += direct;
    totals.total_relay += relay;
    return relay_watch(check, kPathCheckEvery, [&] { return totals; }, [] { return false; }, now, sink, &slot);
  };
  feed(0, 100);
  feed(0, 100);
  ASSERT_EQ(kind_names(events), "RelayedChanged RelayLimited");
  EXPECT_EQ(std::get<event::RelayLimited>(events[1]).bits_per_second, 8000u);
  events.clear();
  feed(100, 0);
  feed(0, 100);
  EXPECT_EQ(kind_names(events), "RelayedChanged RelayedChanged RelayLimited");
  // Without a limiter nothing is told about a limit.
  RelaySlot none;
  events.clear();
  check.relayed = false;
  totals.total_relay += 100;
  relay_watch(check, kPathCheckEvery, [&] { return totals; }, [] { return false; }, now, sink, &none);
  EXPECT_EQ(kind_names(events), "RelayedChanged");

  // 1,500 relayed bytes against a bucket of 500 at 1,000 per second: paused for 1 s, then free.
  PauseSlot pause;
  RelaySlot paced;
  paced.limiter = make_relay_limiter(8000, now, 0);
  update_relay_pause(paced, pause, now, 1500);
  ASSERT_TRUE(pause.until);
  EXPECT_EQ(*pause.until - now, std::chrono::seconds(1));
  now += 5s;
  update_relay_pause(paced, pause, now, 1500);
  EXPECT_FALSE(pause.until);
  // No limiter: the pause is left as it is.
  pause.until = now;
  update_relay_pause(none, pause, now, 1'000'000);
  EXPECT_EQ(pause.until, now);
}

}  // namespace
}  // namespace brennoak::core::download
