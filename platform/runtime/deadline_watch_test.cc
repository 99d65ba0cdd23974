#include "platform/runtime/deadline_watch.h"

#include <gtest/gtest.h>

#include <thread>

namespace brennoak::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Timed {
  int id = 0;
  Clock::time_point until;
  bool operator==(const Timed&) const = default;
};

// A watch of fixed deadlines that notes which entries came late, and when.
struct Watched {
  std::mutex mutex;
  std::vector<int> late;  // under mutex
  bool early = false;     // under mutex: an entry handed on before its deadline
  std::shared_ptr<DeadlineWatch<Timed>> watch;

  explicit Watched(WatchEnd end) {
    watch = DeadlineWatch<Timed>::make({
        .deadline = [](Timed& e, Clock::time_point) { return e.until; },
        .late =
            [this](Timed& e) {
              // Outside the watch's lock: the watch may be used from here.
              bool listed = watch->remove(e);
              std::lock_guard lock(mutex);
              late.push_back(e.id);
              early = early || listed || Clock::now() < e.until;
            },
        .end = end,
    });
  }
  ~Watched() { watch->stop(); }
  std::vector<int> seen() {
    std::lock_guard lock(mutex);
    return late;
  }
  // Whether `done` came true within a few seconds.
  bool soon(const std::function<bool()>& done) {
    auto until = Clock::now() + 5s;
    while (!done()) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // The watch's task holds a share of it while it runs.
  bool task_ended() {
    return soon([&] { return watch.use_count() == 1; });
  }
};

std::unique_ptr<Runtime> watch_runtime() {
  auto rt = Runtime::build({.workers = 2, .thread_name = "watch-test", .blocking_threads = 1});
  EXPECT_TRUE(rt);
  return std::move(*rt);
}

TEST(DeadlineWatch, EachEntryIsLateAtItsOwnDeadlineAndARemovedOneNever) {
  Watched w(WatchEnd::AtWake);
  auto rt = watch_runtime();  // gone before the watch its tasks use
  const auto now = Clock::now();
  const Timed a{1, now + 150ms}, b{2, now + 30ms}, c{3, now + 90ms}, d{4, now + 60ms};
  for (const auto& e : {a, b, c, d}) w.watch->add(e, rt->executor());
  EXPECT_TRUE(w.watch->remove(d));
  ASSERT_TRUE(w.soon([&] { return w.seen().size() == 3; }));
  EXPECT_EQ(w.seen(), (std::vector<int>{2, 3, 1}));
  EXPECT_FALSE(w.watch->remove(a));  // it left the list when it came late
  std::lock_guard lock(w.mutex);
  EXPECT_FALSE(w.early);
}

TEST(DeadlineWatch, AnEntryAddedWhileTheTaskSleepsWithAnEarlierDeadlineIsLateAtItsOwn) {
  Watched w(WatchEnd::AtWake);
  auto rt = watch_runtime();  // gone before the watch its tasks use
  w.watch->add(Timed{1, Clock::now() + 1h}, rt->executor());
  std::this_thread::sleep_for(20ms);  // the task sleeps to the hour
  w.watch->add(Timed{2, Clock::now() + 20ms}, rt->executor());
  ASSERT_TRUE(w.soon([&] { return !w.seen().empty(); }));
  EXPECT_EQ(w.seen(), std::vector<int>{2});
  w.watch->stop();
  EXPECT_TRUE(w.task_ended());
}

TEST(DeadlineWatch, StopEndsTheSleepingTaskAndNoneStartsAgain) {
  Watched w(WatchEnd::AtWake);
  auto rt = watch_runtime();  // gone before the watch its tasks use
  const Timed a{1, Clock::now() + 1h};
  w.watch->add(a, rt->executor());
  std::this_thread::sleep_for(20ms);
  w.watch->stop();
  EXPECT_TRUE(w.task_ended());
  w.watch->add(Timed{2, Clock::now()}, rt->executor());
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(w.seen().empty());
  EXPECT_EQ(w.watch.use_count(), 1);
  EXPECT_TRUE(w.watch->remove(a));  // still listed, unwatched
}

TEST(DeadlineWatch, TheTaskEndsWhenTheListIsEmptyAndStartsAgainWithTheNextEntry) {
  auto rt = watch_runtime();
  // At its wake, or at once with the last entry's removal: either way a new entry starts it.
  struct Case {
    WatchEnd end;
    Clock::duration first;
  } cases[] = {{WatchEnd::AtWake, 30ms}, {WatchEnd::WithLastEntry, 1h}};
  for (const auto& c : cases) {
    Watched w(c.end);
    const Timed a{1, Clock::now() + c.first};
    w.watch->add(a, rt->executor());
    EXPECT_TRUE(w.watch->remove(a));
    EXPECT_TRUE(w.task_ended());
    w.watch->add(Timed{2, Clock::now() + 20ms}, rt->executor());
    ASSERT_TRUE(w.soon([&] { return !w.seen().empty(); }));
    EXPECT_EQ(w.seen(), std::vector<int>{2});
    EXPECT_TRUE(w.task_ended());  // it found the list empty after the late one
  }
}

// A removal that leaves others keeps the task; only the last one's ends it.
TEST(DeadlineWatch, WithLastEntryARemovalThatLeavesOthersKeepsWatching) {
  Watched w(WatchEnd::WithLastEntry);
  auto rt = watch_runtime();  // gone before the watch its tasks use
  const Timed a{1, Clock::now() + 1h}, b{2, Clock::now() + 40ms};
  w.watch->add(a, rt->executor());
  w.watch->add(b, rt->executor());
  EXPECT_TRUE(w.watch->remove(a));
  ASSERT_TRUE(w.soon([&] { return !w.seen().empty(); }));
  EXPECT_EQ(w.seen(), std::vector<int>{2});
  EXPECT_TRUE(w.task_ended());
}

}  // namespace
}  // namespace brennoak::runtime
