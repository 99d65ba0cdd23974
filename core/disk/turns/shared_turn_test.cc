#include "core/disk/turns/shared_turn.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/disk/turns/fake_counters.h"

namespace brennoak::core::disk {
namespace {

using namespace std::chrono_literals;

struct SharedTurnFixture {
  std::shared_ptr<ManualTurnClock> clock = std::make_shared<ManualTurnClock>();
  std::shared_ptr<FakeDiskCounters> counters = std::make_shared<FakeDiskCounters>();
  std::shared_ptr<DiskTurns> turns = new_disk_turns(clock, counters);
  std::shared_ptr<DiskQueue> queue = disk_queue(*turns, DiskKey::device(7));
  SharedTurn shared{queue};
};

TEST(SharedTurn, StepsJoinOneTurnAndAUsedUpTurnEndsWithTheLastRunningStep) {
  SharedTurnFixture f;
  ASSERT_FALSE(wait_for_turn(f.shared, nullptr));
  ASSERT_FALSE(wait_for_turn(f.shared, nullptr));  // joins
  EXPECT_EQ(f.shared.users, 2u);
  EXPECT_EQ(f.queue->turn, 1u);
  leave_turn(f.shared, kTurnBytes, true);  // used up, but another step still runs
  EXPECT_TRUE(f.shared.spent);
  EXPECT_TRUE(f.queue->held);
  EXPECT_TRUE(f.shared.holding);
  leave_turn(f.shared, 10, false);
  EXPECT_FALSE(f.queue->held);
  EXPECT_FALSE(f.shared.holding);
  // The next turn starts from nothing.
  EXPECT_EQ(f.shared.record.files, 0u);
  EXPECT_EQ(f.shared.record.all_bytes, 0u);
  EXPECT_FALSE(f.shared.record.counters_missing);
  EXPECT_TRUE(f.shared.record.served);
}

TEST(SharedTurn, LimitsOfATurn) {
  {
    SharedTurnFixture f;  // one byte short of 64 MiB stays open; the byte that reaches it uses it up
    ASSERT_FALSE(wait_for_turn(f.shared, nullptr));
    leave_turn(f.shared, kTurnBytes - 1, true);
    EXPECT_FALSE(f.shared.spent);
    EXPECT_TRUE(f.queue->held);
    ASSERT_FALSE(wait_for_turn(f.shared, nullptr));
    leave_turn(f.shared, 1, false);
    EXPECT_FALSE(f.queue->held);
  }
  {
    SharedTurnFixture f;  // the 64th counted file uses it up whatever the bytes
    for (int i = 0; i < 63; ++i) {
      ASSERT_FALSE(wait_for_turn(f.shared, nullptr));
      leave_turn(f.shared, 1, true);
    }
    EXPECT_TRUE(f.queue->held);
    ASSERT_FALSE(wait_for_turn(f.shared, nullptr));
    leave_turn(f.shared, 0, true);  // read nothing: counts no file
    EXPECT_TRUE(f.queue->held);
    ASSERT_FALSE(wait_for_turn(f.shared, nullptr));
    leave_turn(f.shared, 1, true);
    EXPECT_FALSE(f.queue->held);
    EXPECT_EQ(f.queue->turn, 1u);
  }
}

TEST(SharedTurn, BusyPeriodsAddCounterDeltasAndTime) {
  SharedTurnFixture f;
  f.counters->set(7, DiskCounters{100, 1000, 1000});
  ASSERT_FALSE(wait_for_turn(f.shared, nullptr));
  f.clock->advance(20ms);
  f.counters->set(7, DiskCounters{90, 1500, 1200});
  leave_turn(f.shared, 500, true);
  EXPECT_EQ(f.shared.record.read_time, Duration(20ms));
  EXPECT_EQ(f.shared.record.counted_time, Duration(20ms));
  EXPECT_EQ(f.shared.record.operations_delta, 0u);  // a counter that went down adds 0
  EXPECT_EQ(f.shared.record.read_delta, 500u);
  EXPECT_EQ(f.shared.record.written_delta, 200u);
  EXPECT_EQ(f.shared.record.readings, 1u);
  f.counters->clear(7);
  ASSERT_FALSE(wait_for_turn(f.shared, nullptr));
  leave_turn(f.shared, 1, false);
  EXPECT_TRUE(f.shared.record.counters_missing);
}

TEST(SharedTurn, AnIdleTurnKeepsTheDiskForItsWindow) {
  SharedTurnFixture f;
  ASSERT_FALSE(wait_for_turn(f.shared, nullptr));
  leave_turn(f.shared, 10, true);
  ASSERT_TRUE(f.queue->window_start.has_value());
  // Another holder's ticket waits while the window is open.
  auto other = std::async(std::launch::async, [&] { return take_turn(*f.queue, 1, nullptr); });
  EXPECT_EQ(other.wait_for(120ms), std::future_status::timeout);
  // A user of the same turn within the window continues the same turn.
  f.clock->advance(30ms);
  ASSERT_FALSE(wait_for_turn(f.shared, nullptr));
  EXPECT_EQ(f.queue->turn, 1u);
  EXPECT_FALSE(f.queue->window_start.has_value());
  leave_turn(f.shared, 10, true);
  EXPECT_EQ(other.wait_for(120ms), std::future_status::timeout);
  f.clock->advance(50ms);  // the window is 50 ms old: the other ticket takes the disk over
  auto granted = other.get();
  ASSERT_TRUE(granted);
  EXPECT_EQ(*granted, 2u);
  // The shared turn's next user finds its turn gone and queues again.
  auto again = std::async(std::launch::async, [&] { return wait_for_turn(f.shared, nullptr); });
  EXPECT_EQ(again.wait_for(100ms), std::future_status::timeout);
  finish_turn(*f.queue, std::nullopt);
  EXPECT_FALSE(again.get());
  EXPECT_EQ(f.shared.turn, 3u);
  leave_turn(f.shared, 0, false);
}

TEST(SharedTurn, AStoppedHookGivesUpWaitingWithSharingStopped) {
  SharedTurnFixture f;
  ASSERT_TRUE(take_turn(*f.queue, 0, nullptr));  // someone else holds the disk
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto shared = std::make_shared<SharedTurn>(f.queue);
  SharedTurnHook hook(shared, stopped);
  bool read_ran = false;
  auto waiting = std::async(std::launch::async, [&] {
    return hook.read_in_turn(true, [&]() -> std::expected<std::size_t, IoError> {
      read_ran = true;
      return 1;
    });
  });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  stopped->store(true);
  auto result = waiting.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "sharing stopped");
  EXPECT_EQ(result.error().kind(), IoKind::Other);
  EXPECT_FALSE(read_ran);
}

TEST(SharedTurn, AHookLeavesTheTurnAlsoWhenTheReadFails) {
  SharedTurnFixture f;
  auto shared = std::make_shared<SharedTurn>(f.queue);
  SharedTurnHook hook(shared, std::make_shared<std::atomic<bool>>(false));
  auto result = hook.read_in_turn(true, []() -> std::expected<std::size_t, IoError> {
    return std::unexpected(IoError::custom(IoKind::UnexpectedEof, "failed to fill whole buffer"));
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(shared->users, 0u);
  EXPECT_EQ(shared->record.files, 0u);
  EXPECT_TRUE(f.queue->window_start.has_value());  // idle, not spent
}

}  // namespace
}  // namespace brennoak::core::disk
