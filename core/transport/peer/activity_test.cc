#include "core/transport/peer/activity.h"

#include <gtest/gtest.h>

namespace brennoak::core::transport {
namespace {

using namespace std::chrono_literals;

struct ActivityTest : ::testing::Test {
  Activity a = new_activity_state();
  ActivityWindow window;
  Moment t0 = Moment{} + 1000s;
  bool giving = false;
  ReaderActivity tick(Moment at) {
    return activity_tick(window, a, at, [this] { return giving; });
  }
};

TEST_F(ActivityTest, NoReaderEverIsAllZero) {
  EXPECT_EQ(tick(t0), ReaderActivity{});
  EXPECT_EQ(tick(t0 + 500ms), ReaderActivity{});
}

TEST_F(ActivityTest, ReadersCountWhileTransferringAndForAWhileAfter) {
  activity_start_transfer(a, 1);
  activity_start_transfer(a, 1);
  activity_end_transfer(a, 1, t0);
  EXPECT_EQ(a.counters->counters.active.at(1), 1u);  // the first end leaves one running
  activity_end_transfer(a, 1, t0);
  activity_end_transfer(a, 9, t0);  // never started: nothing
  EXPECT_EQ(tick(t0 + 29s).readers, 1u);
  EXPECT_EQ(tick(t0 + 30s).readers, 0u);
  // Held 69 s ago counts and is preparing; at 70 s neither.
  touch_activity(a, 2, t0 + 100s);
  auto at69 = tick(t0 + 169s);
  EXPECT_EQ(at69.readers, 1u);
  EXPECT_TRUE(at69.preparing);
  auto at70 = tick(t0 + 170s);
  EXPECT_EQ(at70.readers, 0u);
  EXPECT_FALSE(at70.preparing);
  // Held then served counts once; bytes sent after the hold end preparing.
  touch_activity(a, 3, t0 + 200s);
  activity_start_transfer(a, 3);
  EXPECT_EQ(tick(t0 + 201s).readers, 1u);
  EXPECT_TRUE(tick(t0 + 201s).preparing);
  activity_add_sent(a, 10, t0 + 202s);
  EXPECT_FALSE(tick(t0 + 202s).preparing);
  // A closed connection stops counting at once.
  activity_forget_connection(a, 3);
  EXPECT_EQ(tick(t0 + 203s).readers, 0u);
}

TEST_F(ActivityTest, RateFollowsTheLastTenSeconds) {
  activity_start_transfer(a, 1);
  std::uint64_t sent = 0;
  ReaderActivity last;
  for (int i = 0; i <= 40; ++i) {  // 20 s at 1,000,000 bytes per second
    auto at = t0 + i * 500ms;
    activity_add_sent(a, i == 0 ? 0 : 500'000, at);
    sent += 500'000;
    last = tick(at);
    if (i >= 20) {
      EXPECT_NEAR(static_cast<double>(last.bytes_per_second), 1e6, 1e3) << i;
    }
  }
  EXPECT_EQ(tick(t0 + 20s).bytes_per_second, last.bytes_per_second);
  EXPECT_EQ(tick(t0 + 31s).bytes_per_second, 0u);
}

TEST_F(ActivityTest, FlagsAndWakeUps) {
  set_relay_only(a);
  auto rx = a.sender->subscribe();
  EXPECT_TRUE(tick(t0).only_relayed);  // with no readers too
  EXPECT_TRUE(rx.has_changed());
  rx.borrow_and_update();
  tick(t0 + 500ms);
  EXPECT_FALSE(rx.has_changed());  // nothing changed: nobody woken
  set_direct(a);
  EXPECT_FALSE(tick(t0 + 1s).only_relayed);
  giving = true;
  activity_set_declined(a, 4, true);
  EXPECT_FALSE(tick(t0 + 2s).giving_way);  // no readers: not giving way, not declined
  activity_start_transfer(a, 4);
  auto on = tick(t0 + 3s);
  EXPECT_TRUE(on.giving_way);
  EXPECT_TRUE(on.local_network_declined);
  activity_set_declined(a, 4, false);
  EXPECT_FALSE(tick(t0 + 4s).local_network_declined);
}

}  // namespace
}  // namespace brennoak::core::transport
