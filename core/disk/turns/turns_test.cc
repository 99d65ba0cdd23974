/*
 * Checks how turns on a disk are granted, paused, stopped and accounted. The queue tests drive
 * take_turn and finish_turn directly on one DiskQueue, with real threads where tickets must wait;
 * the reader tests go through enter_disk, which yields a HeldTurn that a TurnReader takes at a
 * read and that collects the bytes, times and counter changes. Time comes from a manual clock that
 * logs the sleeps asked for, so pauses of many seconds are compared as lists. Tests that look at a
 * queue's state while other threads use it must take its mutex.
 */
#include "core/disk/turns/turns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/disk/turns/fake_counters.h"
#include "tests/support/temp_dir.h"

namespace brennoak::core::disk {
namespace {

using namespace std::chrono_literals;

// A fresh set per test, so turn numbers start at 1 and the list of sleeps starts empty. Clock and
// counters are shared with the DiskTurns built from them, so a test can steer both afterwards.
struct Fixture {
  std::shared_ptr<ManualTurnClock> clock = std::make_shared<ManualTurnClock>();
  std::shared_ptr<FakeDiskCounters> counters = std::make_shared<FakeDiskCounters>();
  std::shared_ptr<DiskTurns> turns = new_disk_turns(clock, counters);
  std::shared_ptr<DiskQueue> queue = disk_queue(*turns, DiskKey::device(2049));
};

// Polls for at least two seconds before failing. The lock is dropped before the sleep so that the
// thread being waited for can enter its ticket. FAIL only leaves this helper, so the calling test
// runs on.
void wait_for_queue_size(DiskQueue& q, std::size_t n) {
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(q.mutex);
      if (q.queue.size() == n) return;
    }
    std::this_thread::sleep_for(1ms);
  }
  FAIL() << "queue never reached " << n;
}

// Bytes and time are both nonzero, which sets this record apart from an empty TurnRecord, the mark
// of a turn that read nothing.
TurnRecord read_something() {
  TurnRecord r;
  r.all_bytes = 1;
  r.read_time = 1ms;
  return r;
}

TEST(DiskTurns, OneQueuePerKey) {
  Fixture f;
  EXPECT_EQ(disk_queue(*f.turns, DiskKey::device(2049)), f.queue);
  EXPECT_NE(disk_queue(*f.turns, DiskKey::device(2050)), f.queue);
  // A volume whose name spells the same digits as a device number is still a different key.
  EXPECT_NE(disk_queue(*f.turns, DiskKey{DiskKey::Volume{"2049"}}), f.queue);
  // Two devices and one volume make three entries; asking again for 2049 added none.
  EXPECT_EQ(f.turns->disks.size(), 3u);
}

TEST(DiskTurns, SingleTicketOnAFreeDiskIsGrantedAtOnce) {
  Fixture f;
  auto turn = take_turn(*f.queue, 0, nullptr);
  ASSERT_TRUE(turn);
  EXPECT_EQ(*turn, 1u);
  EXPECT_TRUE(f.clock->sleeps().empty());
  finish_turn(*f.queue, std::nullopt);
  EXPECT_FALSE(f.queue->held);
}

TEST(DiskTurns, UrgentFirstUntilThreeUrgentTurnsPassedAWaitingBackgroundTicket) {
  Fixture f;
  ASSERT_TRUE(take_turn(*f.queue, 1, nullptr));  // the disk is busy
  std::mutex order_mutex;
  std::vector<std::string> order;
  std::vector<std::thread> threads;
  std::vector<std::promise<void>> release(5);
  auto start = [&](std::string name, std::uint8_t urgent, std::size_t slot) {
    // Name, urgency and slot are copied because they are parameters of start, which returns while
    // the thread still runs.
    threads.emplace_back([&, name, urgent, slot] {
      ASSERT_TRUE(take_turn(*f.queue, urgent, nullptr));
      {
        // The name is noted while the turn is held, so the list follows the order of the grants.
        std::lock_guard lock(order_mutex);
        order.push_back(name);
      }
      // Keeps the disk busy until the test fulfils this slot's promise, which gives it time to
      // queue the next ticket first.
      release[slot].get_future().wait();
      finish_turn(*f.queue, read_something());
    });
  };
  auto granted = [&](std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(order_mutex);
        if (order.size() == n) return;
      }
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "no grant number " << n;
  };
  start("b", 0, 0);
  // b must be in the queue before u1 arrives, otherwise it would not be the ticket that gets
  // passed.
  wait_for_queue_size(*f.queue, 1);
  start("u1", 1, 1);
  wait_for_queue_size(*f.queue, 2);
  finish_turn(*f.queue, read_something());  // streak 1
  granted(1);
  start("u2", 1, 2);
  wait_for_queue_size(*f.queue, 2);
  release[1].set_value();  // streak 2
  granted(2);
  // u3 is already waiting when the third urgent turn ends, so b's grant shows the streak rule at
  // work and not a lack of urgent tickets.
  start("u3", 1, 3);
  wait_for_queue_size(*f.queue, 2);
  release[2].set_value();  // streak 3: the front (b) goes next
  granted(3);
  EXPECT_EQ(order.back(), "b");
  release[0].set_value();  // b read something: the streak starts again
  granted(4);
  EXPECT_EQ(f.queue->streak, 0u);
  release[3].set_value();
  // The threads use the locals above by reference, so they must end before the list is read
  // unlocked and the locals go.
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"u1", "u2", "b", "u3"}));
}

TEST(DiskTurns, ATurnThatReadNothingLeavesUntilAlone) {
  Fixture f;
  {
    std::lock_guard lock(f.queue->mutex);
    f.queue->until = 3s;
  }
  ASSERT_TRUE(take_turn(*f.queue, 0, nullptr));
  EXPECT_EQ(f.clock->sleeps(), (std::vector<Duration>{3s}));
  finish_turn(*f.queue, TurnRecord{});
  EXPECT_EQ(f.queue->until, Duration(3s));
  // The first sleep moved the manual clock to 3 s, so the unchanged until has been reached and no
  // second sleep is logged.
  ASSERT_TRUE(take_turn(*f.queue, 0, nullptr));
  EXPECT_EQ(f.clock->sleeps().size(), 1u);
}

// Puts the queue's estimate into giving way by timing: three usual turns, two slow ones.
void make_giving_way(DiskQueue& q) {
  // The estimate belongs to the queue's state and is changed under its mutex.
  std::lock_guard lock(q.mutex);
  for (int i = 0; i < 3; ++i) q.estimate.record_turn(false, 1, 10, 10ms, std::nullopt);
  q.estimate.record_turn(false, 1, 10, 50ms, std::nullopt);
  q.estimate.record_turn(false, 1, 10, 50ms, std::nullopt);
  ASSERT_TRUE(q.estimate.giving_way());
}

TEST(DiskTurns, WhileGivingWayTheNextTurnWaitsNineTimesTheReadingTime) {
  struct Case {
    Duration read_time;
    std::vector<Duration> sleeps;
  };
  // The pause is nine times the read time, held between 1 s and 30 s and slept in slices of at
  // most 5 s. 50 ms gives 450 ms, raised to 1 s; 2 s gives 18 s, slept as 5, 5, 5 and 3; 10 s
  // gives 90 s, cut to 30 s, or six slices.
  const Case cases[] = {
      {50ms, {1s}},
      {2s, {5s, 5s, 5s, 3s}},
      {10s, {5s, 5s, 5s, 5s, 5s, 5s}},
  };
  for (const auto& c : cases) {
    Fixture f;
    make_giving_way(*f.queue);
    ASSERT_TRUE(take_turn(*f.queue, 0, nullptr));
    TurnRecord r;
    r.all_bytes = 100;  // no files and no counted bytes: only the read time decides
    r.read_time = c.read_time;
    finish_turn(*f.queue, r);
    ASSERT_TRUE(take_turn(*f.queue, 0, nullptr));
    EXPECT_EQ(f.clock->sleeps(), c.sleeps) << c.read_time.count();
  }
}

TEST(DiskTurns, AStopWhileWaitingRemovesTheTicket) {
  Fixture f;
  // Holds the disk, so the second ticket has to wait in the queue.
  ASSERT_TRUE(take_turn(*f.queue, 1, nullptr));
  std::atomic<bool> stop{false};
  auto waiting = std::async(std::launch::async, [&] {
    return take_turn(*f.queue, 1, [&]() -> std::optional<IoError> {
      if (stop) return IoError::custom(IoKind::Other, "the vorle stopped");
      return std::nullopt;
    });
  });
  // Without this the stop could be seen before the ticket was queued, and its removal would go
  // untested.
  wait_for_queue_size(*f.queue, 1);
  stop = true;
  // The waiter sleeps on this condition variable; the wake-up makes it ask the callback again and
  // find the stop.
  f.queue->changed.notify_all();
  auto result = waiting.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "the vorle stopped");
  EXPECT_TRUE(f.queue->queue.empty());
  finish_turn(*f.queue, std::nullopt);
  EXPECT_TRUE(take_turn(*f.queue, 0, nullptr));  // later tickets are granted
}

TEST(DiskTurns, AStopDuringThePauseReleasesTheDisk) {
  Fixture f;
  {
    std::lock_guard lock(f.queue->mutex);
    f.queue->until = 20s;
  }
  int calls = 0;
  auto result = take_turn(*f.queue, 0, [&]() -> std::optional<IoError> {
    // The first call lets the pause begin, the second ends it. A pause up to 20 s would take four
    // slices, so one logged sleep shows that the callback is asked between slices.
    if (++calls > 1) return IoError::custom(IoKind::Other, "sharing stopped");
    return std::nullopt;
  });
  ASSERT_FALSE(result);
  EXPECT_FALSE(f.queue->held);
  EXPECT_EQ(f.clock->sleeps().size(), 1u);  // one 5 s slice, then the stop
}

TEST(DiskTurns, EndTurnOfALapsedNumberNeverReleasesTheDisk) {
  Fixture f;
  auto first = take_turn(*f.queue, 0, nullptr);
  finish_turn(*f.queue, std::nullopt);
  auto second = take_turn(*f.queue, 0, nullptr);
  ASSERT_TRUE(first && second);
  // Turn 1 is over and turn 2 holds the disk. end_turn compares the number it is given, so this
  // late call changes nothing, while the one for turn 2 below frees the disk.
  end_turn(*f.queue, *first, read_something());
  EXPECT_TRUE(f.queue->held);
  EXPECT_EQ(f.queue->turn, *second);
  end_turn(*f.queue, *second, std::nullopt);
  EXPECT_FALSE(f.queue->held);
}

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = tmp_.path() / "file";
    // The stream is a temporary, closed at the end of this statement, so the 100 bytes are in the
    // file before it is opened for reading.
    std::ofstream(path_) << std::string(100, 'x');
    fd_ = ::open(path_.c_str(), O_RDONLY);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { ::close(fd_); }
  testing::TempDir tmp_;
  std::filesystem::path path_;
  int fd_ = -1;
};

TEST_F(ReaderTest, CountsFilesBytesAndCountersOfAScanTurn) {
  Fixture f;
  // Set before the first read, since the turn takes its starting counters when it begins: 1500 -
  // 1000 gives 500 read and 2600 - 2000 gives 600 written.
  f.counters->set(7, DiskCounters{10, 1000, 2000});
  ScanTurns scan(f.turns, nullptr, 0);
  HeldTurn& held = enter_disk(scan, DiskKey::device(7));
  TurnReader reader{100, 0, &held, fd_};
  std::uint8_t buf[64];
  EXPECT_EQ(read_in_turn(reader, buf).value(), 64u);
  EXPECT_EQ(read_in_turn(reader, buf).value(), 36u);
  // Both reads came through one TurnReader, so they count as one file.
  EXPECT_EQ(held.record().files, 1u);
  EXPECT_EQ(held.record().all_bytes, 100u);
  EXPECT_EQ(held.record().counted_bytes, 100u);
  auto q = disk_queue(*f.turns, DiskKey::device(7));
  EXPECT_TRUE(q->held);
  f.counters->set(7, DiskCounters{5, 1500, 2600});  // operations went down: adds 0
  release_disk_turns(scan);
  EXPECT_FALSE(q->held);
  EXPECT_EQ(held.record().operations_delta, 0u);
  EXPECT_EQ(held.record().read_delta, 500u);
  EXPECT_EQ(held.record().written_delta, 600u);
  EXPECT_EQ(held.record().readings, 1u);
  EXPECT_FALSE(held.record().counters_missing);
}

TEST_F(ReaderTest, ReadsPastTheLimitBypassTheTurnAndLiftIt) {
  Fixture f;
  ScanTurns scan(f.turns, nullptr, 0);
  HeldTurn& held = enter_disk(scan, DiskKey::device(7));
  // Limit and position are both 10, so the first read is already past the limit. It runs without a
  // turn and raises the limit to the maximum, which is why the second read takes a turn again.
  TurnReader reader{10, 10, &held, fd_};
  std::uint8_t buf[8];
  EXPECT_EQ(read_in_turn(reader, buf).value(), 8u);
  EXPECT_FALSE(held.holding());
  EXPECT_EQ(reader.limit, UINT64_MAX);
  EXPECT_EQ(read_in_turn(reader, buf).value(), 8u);
  EXPECT_TRUE(held.holding());
}

TEST_F(ReaderTest, SixtyFourFilesEndATurnBeforeTheNextFile) {
  Fixture f;
  ScanTurns scan(f.turns, nullptr, 0);
  HeldTurn& held = enter_disk(scan, DiskKey::device(7));
  auto q = disk_queue(*f.turns, DiskKey::device(7));
  std::uint8_t buf[1];
  for (int i = 0; i < 64; ++i) {
    // A new reader per pass makes each read count as a new file, though the descriptor is the
    // same.
    TurnReader reader{100, 0, &held, fd_};
    ASSERT_TRUE(read_in_turn(reader, buf));
  }
  EXPECT_EQ(q->turn, 1u);
  TurnReader next{100, 0, &held, fd_};
  // The 65th file finds the turn full: turn 1 ends, turn 2 begins, and its record starts again at
  // one file.
  ASSERT_TRUE(read_in_turn(next, buf));
  EXPECT_EQ(q->turn, 2u);
  EXPECT_EQ(held.record().files, 1u);
}

TEST_F(ReaderTest, EnteringAnotherDiskEndsThePreviousTurn) {
  Fixture f;
  ScanTurns scan(f.turns, nullptr, 0);
  std::uint8_t buf[4];
  TurnReader a{100, 0, &enter_disk(scan, DiskKey::device(7)), fd_};
  ASSERT_TRUE(read_in_turn(a, buf));
  auto q7 = disk_queue(*f.turns, DiskKey::device(7));
  EXPECT_TRUE(q7->held);
  TurnReader b{100, 0, &enter_disk(scan, DiskKey::device(8)), fd_};
  // Entering the second disk is enough to free the first, before anything is read there, so one
  // scan does not hold two disks at once.
  EXPECT_FALSE(q7->held);
  ASSERT_TRUE(read_in_turn(b, buf));
  EXPECT_TRUE(disk_queue(*f.turns, DiskKey::device(8))->held);
}

// A read shared among threads is one read of the turn: taken first, its bytes and the sum of its
// reads' times added, the turn ended at its 64 MiB; an error accounts nothing.
TEST_F(ReaderTest, AReadSpreadOverThreadsIsAccountedAsOneRead) {
  Fixture f;
  ScanTurns scan(f.turns, nullptr, 0);
  HeldTurn& held = enter_disk(scan, DiskKey::device(7));
  auto q = disk_queue(*f.turns, DiskKey::device(7));
  // The limit lies 10 bytes beyond one turn's worth, so the last read below can carry the turn
  // past its size.
  TurnReader reader{kTurnBytes + 10, 0, &held, fd_};
  std::vector<std::uint64_t> positions;
  bool fail = false;
  // Stands in for the threads: it reports the wanted bytes as read in 3 ms and notes the position
  // it was asked for, without touching the file.
  SpreadReader spread{[&](std::uint64_t position, std::size_t want,
                          const TurnClock* clock) -> std::expected<SpreadRead, IoError> {
    positions.push_back(position);
    EXPECT_NE(clock, nullptr);
    if (fail) return std::unexpected(IoError::custom(IoKind::Other, "read failed"));
    return SpreadRead{want, 3ms};
  }};
  EXPECT_EQ(turn_room(reader), kTurnBytes);
  EXPECT_EQ(read_in_turn_by(reader, 1000, spread).value(), 1000u);
  EXPECT_TRUE(held.holding());
  EXPECT_EQ(held.record().files, 1u);
  EXPECT_EQ(held.record().all_bytes, 1000u);
  EXPECT_EQ(held.record().counted_bytes, 1000u);
  EXPECT_EQ(held.record().read_time, 3ms);
  EXPECT_EQ(held.record().counted_time, 3ms);
  EXPECT_EQ(turn_room(reader), kTurnBytes - 1000);

  fail = true;
  EXPECT_FALSE(read_in_turn_by(reader, 10, spread));
  EXPECT_EQ(held.record().all_bytes, 1000u);
  // The position stays put after the error, so the next read asks for 1000 again, as the list of
  // positions at the end shows.
  EXPECT_EQ(reader.position, 1000u);

  fail = false;
  // Uncounted reads still add to all_bytes and read_time, but leave counted_bytes and counted_time
  // as they were.
  reader.uncounted = true;
  EXPECT_EQ(read_in_turn_by(reader, kTurnBytes, spread).value(), kTurnBytes + 10 - 1000);  // up to the limit
  // 1000 bytes plus the rest up to the limit make kTurnBytes + 10. The read is not cut to the room
  // left in the turn; the turn ends after it.
  EXPECT_FALSE(held.holding());
  EXPECT_EQ(q->turn, 1u);
  EXPECT_EQ(held.record().all_bytes, kTurnBytes + 10);
  EXPECT_EQ(held.record().counted_bytes, 1000u);
  EXPECT_EQ(held.record().read_time, 6ms);
  EXPECT_EQ(held.record().counted_time, 3ms);
  EXPECT_EQ(positions, (std::vector<std::uint64_t>{0, 1000, 1000}));
  // With no turn held, the room is that of a whole new turn.
  EXPECT_EQ(turn_room(reader), kTurnBytes);
}

}  // namespace
}  // namespace brennoak::core::disk
