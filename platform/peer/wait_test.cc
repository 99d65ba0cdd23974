// Wakes held by a batch: those bound for another thread's io_context go to it in one hand-off,
// those bound for the batch's own thread run there when it ends.
#include "platform/peer/wait.h"

#include <gtest/gtest.h>

#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <thread>
#include <vector>

namespace brennoak::peer::detail {
namespace {

struct Seen {
  std::atomic<int> runs{0};
  std::atomic<int> woken{0};
  std::atomic<int> on_wrong_strand{0};
};

// A wake whose waiter runs on `ex`, counting into `seen`.
template <class Executor>
Wake wake_on(const Executor& ex, Seen& seen) {
  return Wake(asio::bind_executor(ex,
                                  [&seen, ex](bool woken) {
                                    if constexpr (requires { ex.running_in_this_thread(); }) {
                                      if (!ex.running_in_this_thread()) ++seen.on_wrong_strand;
                                    }
                                    ++seen.runs;
                                    if (woken) ++seen.woken;
                                  }),
              asio::any_io_executor(ex));
}

TEST(WakeBatchTest, ABurstForAnotherThreadsContextReachesItAsOneHandOff) {
  asio::io_context main;
  auto a = asio::make_strand(main.get_executor());
  auto b = asio::make_strand(main.get_executor());
  Seen seen;
  // The I/O thread's burst: four waiters of the main context, on two strands and none.
  std::thread io([&] {
    WakeBatch batch;
    std::vector<Wake> wakes;
    wakes.push_back(wake_on(a, seen));
    wakes.push_back(wake_on(b, seen));
    wakes.push_back(wake_on(a, seen));
    wakes.push_back(wake_on(main.get_executor(), seen));
    for (auto& w : wakes) w.fire(true);
    EXPECT_EQ(seen.runs.load(), 0) << "a wake ran before its batch ended";
  });
  io.join();
  // One handler taken from the main context resumes all four, each once, on its own strand.
  EXPECT_EQ(main.poll_one(), 1u);
  EXPECT_EQ(seen.runs.load(), 4) << "the burst's waiters were handed over one by one";
  EXPECT_EQ(main.poll(), 0u) << "a wake was handed over twice";
  EXPECT_EQ(seen.runs.load(), 4);
  EXPECT_EQ(seen.woken.load(), 4);
  EXPECT_EQ(seen.on_wrong_strand.load(), 0);
}

TEST(WakeBatchTest, WakesForTheBatchsOwnContextRunWhenItEnds) {
  asio::io_context own;
  Seen seen;
  int before_end = -1, after_end = -1;
  asio::post(own, [&] {
    {
      WakeBatch batch;
      wake_on(own.get_executor(), seen).fire(true);
      wake_on(own.get_executor(), seen).fire(true);
      before_end = seen.runs.load();
    }
    after_end = seen.runs.load();
  });
  own.run();
  EXPECT_EQ(before_end, 0);
  EXPECT_EQ(after_end, 2) << "the batch's own waiters were queued instead of resumed";
}

}  // namespace
}  // namespace brennoak::peer::detail
