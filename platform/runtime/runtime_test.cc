#include "platform/runtime/runtime.h"

#include <asio/strand.hpp>
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <future>
#include <latch>
#include <numeric>
#include <string>
#include <thread>

#include "platform/runtime/actor.h"
#include "platform/runtime/async_mutex.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task_set.h"
#include "platform/runtime/threads.h"
#include "platform/runtime/interval.h"
#include "platform/runtime/task_handle.h"
#include "platform/runtime/watch.h"
#include "tests/support/ends_within.h"
#include "tests/support/let_go.h"

namespace brennoak::runtime {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Runtime> make_runtime(std::size_t workers = 2, std::size_t blocking = 2) {
  auto rt = Runtime::build({.workers = workers, .thread_name = "test", .blocking_threads = blocking});
  EXPECT_TRUE(rt);
  return std::move(*rt);
}

TEST(Threads, WorkerCountVariableKeptOnlyWhenItIsACount) {
  struct Case {
    const char* value;
    std::optional<std::size_t> parsed;
  } cases[] = {
      {"4", 4}, {" 12 ", 12}, {"+12", 12}, {"\u00a012\u3000", 12}, {"0", std::nullopt},
      {"-3", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"-", std::nullopt}, {"1 2", std::nullopt}, {"99999999999999999999999", std::nullopt},
      {"\xff" "3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_worker_count(c.value), c.parsed) << c.value;
}

TEST(Threads, WorkerThreadCountSetsTheVariable) {
  std::size_t n = available_processors();
  setenv(kWorkerThreadsVariable, "abc", 1);
  EXPECT_EQ(worker_thread_count(), std::min<std::size_t>(n, 4));
  EXPECT_EQ(std::string(getenv(kWorkerThreadsVariable)), std::to_string(std::min<std::size_t>(n, 8)));
  setenv(kWorkerThreadsVariable, " 12 ", 1);
  worker_thread_count();
  EXPECT_EQ(std::string(getenv(kWorkerThreadsVariable)), " 12 ");
  EXPECT_EQ(default_worker_count(), 12u);
  unsetenv(kWorkerThreadsVariable);
}

// Threads that allocate at once each get an arena of their own from an unlimited C allocator;
// a process that builds runtimes keeps to two, however many threads it runs and whenever they
// started.
TEST(Runtime, ProcessKeepsTwoAllocatorArenas) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator stands in for the C allocator and its arenas";
#else
  constexpr int kThreads = 8;
  std::latch all_hold(kThreads), let_go(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      void* p = std::malloc(1000);
      all_hold.count_down();
      let_go.wait();
      std::free(p);
    });
  all_hold.wait();
  char* text = nullptr;
  std::size_t len = 0;
  FILE* out = open_memstream(&text, &len);
  ASSERT_NE(out, nullptr);
  malloc_info(0, out);
  std::fclose(out);
  let_go.count_down();
  for (auto& t : threads) t.join();
  std::string info(text, len);
  std::free(text);
  int arenas = 0;
  for (std::size_t at = 0; (at = info.find("<heap nr=", at)) != std::string::npos; ++at) ++arenas;
  EXPECT_GE(arenas, 1) << info;
  EXPECT_LE(arenas, kAllocatorArenas) << info;
#endif
}

TEST(Runtime, ThreadsAreNamedAndCutTo15Characters) {
  auto rt = Runtime::build({.workers = 1, .thread_name = "blobs-store-1234567"});
  ASSERT_TRUE(rt);
  auto name = (*rt)->block_on([]() -> Task<std::string> {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    co_return std::string(buf);
  }());
  EXPECT_EQ(name, "blobs-store-123");
}

// A worker keeps what it hands on, so the workers share out work that comes from outside:
// posted from another thread, it still reaches an idle worker while the other is held.
TEST(Runtime, WorkFromOutsideReachesAnIdleWorkerWhileAnotherIsHeld) {
  auto rt = make_runtime(2, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::thread::id> held_on, other_on;
  asio::post(rt->executor(), [&held_on, released] {
    held_on.set_value(std::this_thread::get_id());
    released.wait();
  });
  const auto held = held_on.get_future().get();
  asio::post(rt->executor(), [&other_on] { other_on.set_value(std::this_thread::get_id()); });
  auto other = other_on.get_future();
  const bool reached = other.wait_for(10s) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(reached) << "no idle worker took it";
  EXPECT_NE(other.get(), held);
}

TEST(Runtime, BlockingHelperReturnsValueFromAnotherThread) {
  auto rt = make_runtime();
  auto r = rt->block_on([&]() -> Task<std::expected<std::thread::id, BlockingError>> {
    co_return co_await spawn_blocking(*rt, [] { return std::this_thread::get_id(); });
  }());
  ASSERT_TRUE(r);
  EXPECT_NE(*r, std::this_thread::get_id());
  auto failed = rt->block_on([&]() -> Task<std::expected<int, BlockingError>> {
    co_return co_await spawn_blocking(*rt, []() -> int { throw std::runtime_error("disk gone"); });
  }());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "blocking task failed: disk gone");
}

TEST(Runtime, BlockingHelperFromAStrandKeepsItsExecutorIntact) {
  auto rt = make_runtime();
  auto strand = asio::make_strand(rt->executor());
  std::promise<int> done;
  asio::co_spawn(
      strand,
      [](Runtime& rt, std::promise<int>& done) -> Task<void> {
        int sum = 0;
        for (int i = 0; i < 20; ++i) {
          auto r = co_await spawn_blocking(rt, [i] { return i; });
          sum += r.value_or(-1000);
        }
        done.set_value(sum);
      }(*rt, done),
      asio::detached);
  EXPECT_EQ(done.get_future().get(), 190);
}

TEST(Runtime, BlockingTaskDroppedBeforeItRunsIsCancelled) {
  auto rt = make_runtime(2, 1);
  std::latch started(1);
  std::latch release(1);
  // Both wait on the busy thread: the release below runs before they end.
  std::future<std::expected<void, BlockingError>> first;
  std::future<void> stopper;
  brennoak::testing::LetGo let_go([&] { release.count_down(); });
  // Occupy the only blocking thread, queue a second job, then stop the pool.
  first = std::async(std::launch::async, [&] {
    return rt->block_on([&]() -> Task<std::expected<void, BlockingError>> {
      co_return co_await spawn_blocking(*rt, [&] {
        started.count_down();
        release.wait();
      });
    }());
  });
  started.wait();
  std::promise<std::expected<int, BlockingError>> second_result;
  rt->spawn([](Runtime& rt, std::promise<std::expected<int, BlockingError>>& out) -> Task<void> {
    out.set_value(co_await spawn_blocking(rt, [] { return 1; }));
  }(*rt, second_result));
  stopper = std::async(std::launch::async, [&] { rt->blocking_pool().stop(); });
  // The only thread is held, so the second job cannot run: queued, the stop drops it; posted
  // after the stop, it is dropped at once. Either way it answers before the release.
  auto second = second_result.get_future().get();
  let_go.now();
  stopper.get();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message().starts_with("blocking task was cancelled: "))
      << second.error().message();
  EXPECT_TRUE(first.get().has_value());
}

TEST(Runtime, StartedBlockingWorkAnswersOnItsOneshotAlsoWhenItFailsOrIsDropped) {
  auto rt = make_runtime(2, 1);
  auto& pool = rt->blocking_pool();
  auto value = start_blocking(pool, [] { return 7; });
  auto failing = start_blocking(pool, []() -> int { throw std::runtime_error("disk gone"); });
  auto got = rt->block_on([&]() -> Task<std::pair<std::expected<int, BlockingError>, std::expected<int, BlockingError>>> {
    auto a = co_await value.recv();
    auto b = co_await failing.recv();
    co_return std::pair{a.value(), b.value()};
  }());
  EXPECT_EQ(got.first.value_or(-1), 7);
  ASSERT_FALSE(got.second);
  EXPECT_EQ(got.second.error().message(), "blocking task failed: disk gone");

  // The only blocking thread busy, a second job queued behind it, then the pool stopped.
  std::latch started(1), release(1);
  std::future<void> stopper;  // waits on the busy thread: the release runs before it ends
  brennoak::testing::LetGo let_go([&] { release.count_down(); });
  auto busy = start_blocking(pool, [&] {
    started.count_down();
    release.wait();
  });
  started.wait();
  auto queued = start_blocking(pool, [] { return 1; });
  stopper = std::async(std::launch::async, [&] { pool.stop(); });
  auto dropped = queued.try_recv();
  while (!dropped && dropped.error() == TryRecvError::Empty) {
    std::this_thread::yield();
    dropped = queued.try_recv();
  }
  ASSERT_TRUE(dropped);
  let_go.now();
  stopper.get();
  ASSERT_FALSE(*dropped);
  EXPECT_EQ(dropped->error().message(), "blocking task was cancelled: the runtime shut down before it ran");
  EXPECT_TRUE(busy.try_recv().has_value());
}

// Waits, with a generous bound, until `f` holds.
bool comes_true(const std::function<bool()>& f) {
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// With a keep-alive, blocking threads start as work needs them, never more than the count; a
// thread idle that long ends, and later work starts one again.
TEST(Runtime, BlockingThreadsWithAKeepAliveStartWhenNeededAndEndIdle) {
  BlockingPool pool(2, "keep", 1ms);
  EXPECT_EQ(pool.thread_count(), 0u);
  std::atomic<int> running{0}, most{0}, done{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  struct Open {
    std::promise<void>& p;
    ~Open() {
      try {
        p.set_value();
      } catch (const std::future_error&) {
      }
    }
  } open{release};
  std::vector<OneshotReceiver<std::expected<void, BlockingError>>> answers;
  for (int i = 0; i < 6; ++i) {
    answers.push_back(start_blocking(pool, [&running, &most, &done, gate] {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      gate.wait();
      --running;
      ++done;
    }));
  }
  ASSERT_TRUE(comes_true([&] { return running.load() == 2; }));
  EXPECT_EQ(pool.thread_count(), 2u);
  release.set_value();
  ASSERT_TRUE(comes_true([&] { return done.load() == 6; }));
  EXPECT_EQ(most.load(), 2);
  ASSERT_TRUE(comes_true([&] { return pool.thread_count() == 0; }));
  std::atomic<bool> later{false};
  auto answer = start_blocking(pool, [&later] { later = true; });
  ASSERT_TRUE(comes_true([&] { return later.load(); }));
  EXPECT_LE(pool.thread_count(), 1u);
  pool.stop();
}

// A Soon job is left to a thread awake on a Soon job only while that thread is expected back
// within the wait (one queued job at the start); more than that wakes another thread, and a
// thread busy with a Now job, however long, is never waited for.
TEST(Runtime, SoonJobsWaitOnlyForAThreadExpectedBackShortly) {
  using Wake = BlockingPool::Wake;
  auto held_job = [](std::latch& started, std::shared_future<void> gate) {
    return [&started, gate] {
      started.count_down();
      gate.wait();
    };
  };
  for (Wake first : {Wake::Soon, Wake::Now}) {
    SCOPED_TRACE(first == Wake::Soon ? "first job Soon" : "first job Now");
    // What the jobs touch outlives the pool.
    std::atomic<int> ran{0};
    std::latch started(1);
    BlockingPool pool(3, "soon");
    std::this_thread::sleep_for(20ms);  // every thread asleep
    std::promise<void> release;
    brennoak::testing::LetGo let_go([&] { release.set_value(); });
    auto held = start_blocking(pool, held_job(started, release.get_future().share()), first);
    started.wait();
    auto second = start_blocking(pool, [&ran] { ++ran; }, Wake::Soon);
    if (first == Wake::Soon) {
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(ran.load(), 0) << "a second thread was woken for one job behind a short one";
      auto third = start_blocking(pool, [&ran] { ++ran; }, Wake::Soon);
    }
    EXPECT_TRUE(comes_true([&] { return ran.load() == (first == Wake::Soon ? 2 : 1); }))
        << "Soon jobs waited for a thread that is not back";
    let_go.now();
    EXPECT_TRUE(comes_true([&] { return held.try_recv().has_value(); }));
  }
}

// Whether a post wakes one more thread, from the pool's counts. A thread woken and not up yet
// comes to the queue like one awake: a short job posted behind it wakes no other, unless a Now
// job claims it or the Soon jobs queued would keep the threads coming past the wait.
TEST(Runtime, AJobWakesAThreadOnlyWhenNoneComingTakesItWithinTheWait) {
  using detail::kSoonWaitNs;
  struct Case {
    const char* what;
    std::size_t queued, now_queued, woken, soon;
    std::int64_t soon_ns;
    bool wakes;
  };
  const Case cases[] = {
      {"every job has a woken thread", 2, 1, 2, 0, kSoonWaitNs, false},
      {"a Now job without one", 2, 2, 1, 3, 1'000, true},
      {"a short job behind a woken thread", 2, 0, 1, 0, 1'000, false},
      {"a short job with no thread awake or woken", 1, 0, 0, 0, 1'000, true},
      {"a short job behind a thread woken for a Now job", 2, 1, 1, 0, 1'000, true},
      {"short jobs beside one awake and one woken", 3, 1, 1, 1, 1'000, false},
      {"jobs that would keep the thread coming past the wait", 3, 0, 1, 0, kSoonWaitNs, true},
      {"a job that keeps the thread awake exactly the wait", 1, 0, 0, 1, kSoonWaitNs, false},
      {"many short jobs for one thread awake", 5, 0, 0, 1, kSoonWaitNs / 4, true},
      {"as many as it takes within the wait", 4, 0, 0, 1, kSoonWaitNs / 4, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::wants_thread(c.queued, c.now_queued, c.woken, c.soon, c.soon_ns), c.wakes) << c.what;
  }
}

// Posts of both kinds from several threads, while threads come and go: every job runs.
TEST(Runtime, SoonAndNowJobsFromManyThreadsAllRun) {
  for (std::optional<std::chrono::steady_clock::duration> keep_alive :
       {std::optional<std::chrono::steady_clock::duration>{}, std::optional<std::chrono::steady_clock::duration>{100us}}) {
    SCOPED_TRACE(keep_alive ? "with a keep-alive" : "fixed threads");
    std::atomic<int> ran{0};
    BlockingPool pool(3, "mixed", keep_alive);
    constexpr int kPosters = 4, kEach = 400;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&pool, &ran, p] {
        for (int i = 0; i < kEach; ++i) {
          const auto wake = (i + p) % 3 == 0 ? BlockingPool::Wake::Now : BlockingPool::Wake::Soon;
          (void)start_blocking(pool, [&ran, i] {
            if (i % 50 == 0) std::this_thread::sleep_for(1ms);
            ++ran;
          }, wake);
          if (i % 64 == 0) std::this_thread::sleep_for(300us);  // lets threads sleep and end
        }
      });
    }
    for (auto& t : posters) t.join();
    EXPECT_TRUE(comes_true([&] { return ran.load() == kPosters * kEach; })) << ran.load();
    pool.stop();
  }
}

TEST(Channel, BoundedSendWaitsForRoomAndEndsWhenSendersGo) {
  auto rt = make_runtime();
  auto out = rt->block_on([&]() -> Task<std::vector<int>> {
    auto [tx, rx] = channel<int>(2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    auto full = tx.try_send(3);
    EXPECT_FALSE(full);
    EXPECT_EQ(full.error().kind, TrySendFailure::Full);
    EXPECT_EQ(full.error().value, 3);
    rt->spawn([](Sender<int> tx) -> Task<void> {
      for (int i = 3; i <= 6; ++i) (void)co_await tx.send(i);
    }(std::move(tx)));
    std::vector<int> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
    co_return got;
  }());
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST(Channel, DroppedReceiverFailsSendersAndHandsValueBack) {
  auto rt = make_runtime();
  rt->block_on([&]() -> Task<void> {
    auto [tx, rx] = channel<std::string>(1);
    EXPECT_TRUE(tx.try_send("a"));
    auto [done_tx, done_rx] = oneshot<std::string>();
    rt->spawn([](Sender<std::string> tx, OneshotSender<std::string> done) -> Task<void> {
      auto r = co_await tx.send("b");
      std::move(done).send(r ? "sent" : r.error().value);
    }(tx, std::move(done_tx)));
    co_await sleep_for(10ms);
    { auto gone = std::move(rx); }
    EXPECT_EQ(co_await done_rx.recv(), "b");
    EXPECT_TRUE(tx.is_closed());
    co_await tx.closed();
    auto t = tx.try_send("c");
    EXPECT_EQ(t.error().kind, TrySendFailure::Closed);
  }());
}

TEST(Channel, CloseKeepsBufferedItemsForTheReceiver) {
  auto rt = make_runtime();
  rt->block_on([&]() -> Task<void> {
    auto [tx, rx] = unbounded_channel<int>();
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(tx.try_send(i));
    rx.close();
    EXPECT_FALSE(tx.try_send(1));
    int n = 0;
    while (co_await rx.recv()) ++n;
    EXPECT_EQ(n, 1000);
  }());
}

Task<void> wait_for_item(Receiver<int> rx) { (void)co_await rx.recv(); }
Task<void> hold_sender(Sender<int> tx) {
  (void)tx;
  co_return;
}

// Shutting a context down destroys a queued frame holding the last sender; the receiver it
// wakes waits on a strand that is already shut, so the post destroys the receiver's frame at
// once, and that frame lets go of the same channel. This once deadlocked on the channel's lock.
TEST(Channel, ShuttingDownTheContextUnderAWaitingReceiverDoesNotDeadlock) {
  bool ended = brennoak::testing::ends_within(20s, [] {
    auto [idle_tx, idle_rx] = channel<int>(1);
    {
      asio::io_context io;
      // Something parked before the strands exist, so the strands are shut first.
      asio::co_spawn(io, wait_for_item(std::move(idle_rx)), asio::detached);
      io.run_for(20ms);
      auto [tx, rx] = channel<int>(1);
      asio::co_spawn(asio::make_strand(io), wait_for_item(std::move(rx)), asio::detached);
      io.restart();
      io.run_for(20ms);
      // Queued on a strand and never run: the strand's shutdown destroys it.
      asio::co_spawn(asio::make_strand(io), hold_sender(std::move(tx)), asio::detached);
    }
  });
  EXPECT_TRUE(ended) << "the shutdown deadlocked";
}

struct SetOnDestroy {
  std::atomic<bool>* flag;
  ~SetOnDestroy() { *flag = true; }
};
Task<void> wait_on_itself(Sender<int> tx, Receiver<int> rx, std::atomic<bool>* gone) {
  SetOnDestroy mark{gone};
  (void)co_await rx.recv();
  (void)tx;
}

// A coroutine that waits on a channel only it can feed is in no queue of its context; the
// context's shutdown still destroys it, in place of leaving frame and channel behind.
TEST(Channel, AContextsShutdownDestroysACoroutineParkedOnAChannel) {
  std::atomic<bool> gone{false};
  {
    asio::io_context io;
    auto [tx, rx] = channel<int>(1);
    asio::co_spawn(asio::make_strand(io), wait_on_itself(std::move(tx), std::move(rx), &gone),
                   asio::detached);
    io.run_for(20ms);
    EXPECT_FALSE(gone);
  }
  EXPECT_TRUE(gone);
}

Task<void> wait_through(Receiver<int>* rx) { (void)co_await rx->recv(); }

// The shutdown takes the handler of a coroutine parked on a channel that outlives the context;
// its waiter stays in the channel's list and goes only with the channel, once the context and
// its strands are gone. (Under AddressSanitizer a waiter that kept its strand fails here.)
TEST(Channel, AWaiterLeftInAChannelByAContextThatIsGoneGoesWithTheChannel) {
  auto [tx, rx] = channel<int>(1);
  {
    asio::io_context io;
    asio::co_spawn(asio::make_strand(io), wait_through(&rx), asio::detached);
    io.run_for(20ms);
  }
  // The lingering waiter is claimed: an item sent now stays for the next take.
  ASSERT_TRUE(tx.try_send(7));
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 7);
}

Task<void> take_then_wait(Receiver<int> rx, std::promise<void>* took) {
  (void)co_await rx.recv();
  took->set_value();
  (void)co_await rx.recv();
}

// A receiver parked on a strand of one runtime is woken from another thread by its last sender
// going, while a third thread stops that runtime: the wake must be done with the strand before
// the runtime is gone. (Under AddressSanitizer a wake that still held the strand once fails
// here: the strand was destroyed after its context, a use after free.)
TEST(Channel, ALastSenderGoingWhileTheReceiversRuntimeStopsLeavesNoStrandBehind) {
  constexpr int kRounds = 400;
  for (int round = 0; round < kRounds; ++round) {
    auto rt = make_runtime(1, 1);
    auto [tx, rx] = channel<int>(1);
    std::promise<void> took;
    auto took_done = took.get_future();
    asio::co_spawn(asio::make_strand(rt->executor()), take_then_wait(std::move(rx), &took),
                   asio::detached);
    ASSERT_TRUE(tx.try_send(1));
    took_done.wait();
    std::latch start(2);
    std::thread stopper([&] {
      start.arrive_and_wait();
      rt.reset();
    });
    std::thread dropper([&, tx = std::move(tx)]() mutable {
      start.arrive_and_wait();
      auto last = std::move(tx);
    });
    stopper.join();
    dropper.join();
  }
}

TEST(Channel, AReceiverThatStopsTakingHalfWayStillLetsAParkedSenderIn) {
  // Taken by recv(), or by try_recv() from the receiver's coroutine with its executor.
  for (bool by_try : {false, true}) {
    SCOPED_TRACE(by_try ? "try_recv" : "recv");
    // One worker, so the sender is surely parked on the full queue before anything is taken.
    auto rt = make_runtime(1);
    auto got = rt->block_on([&]() -> Task<std::vector<int>> {
      auto [tx, rx] = channel<int>(8);
      auto [filled_tx, filled_rx] = oneshot<int>();
      auto [next_tx, next_rx] = oneshot<int>();
      rt->spawn([](Sender<int> tx, OneshotSender<int> filled, OneshotSender<int> next) -> Task<void> {
        for (int i = 0; i < 8; ++i) EXPECT_TRUE(tx.try_send(i));
        std::move(filled).send(0);
        // Parks: the queue is full. Told only once this item is in.
        EXPECT_TRUE(co_await tx.send(8));
        std::move(next).send(8);
        for (int i = 9; i < 40; ++i) EXPECT_TRUE(co_await tx.send(i));
      }(std::move(tx), std::move(filled_tx), std::move(next_tx)));
      (void)co_await filled_rx.recv();
      auto ex = co_await asio::this_coro::executor;
      std::vector<int> got;
      for (int i = 0; i < 2; ++i) {
        // Not one conditional expression: GCC 12 evaluates both arms of one holding a co_await.
        if (by_try) {
          got.push_back(*rx.try_recv(ex));
        } else {
          got.push_back(*co_await rx.recv());
        }
      }
      // Above half full the sender is not handed a slot per item taken.
      EXPECT_EQ(rx.len(), 6u);
      // The receiver now waits on something only the parked sender can give.
      auto told = next_rx.recv();
      auto stuck = sleep_for(30s);
      auto waited = co_await select(std::move(told), std::move(stuck));
      EXPECT_EQ(waited.index(), 0u) << "the parked sender never got in";
      while (auto v = co_await rx.recv()) got.push_back(*v);
      co_return got;
    }());
    std::vector<int> want(40);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(got, want);
  }
}

// The receiver sits on a context of its own; the sender's items reach it once the sender
// suspends, also where the sender then waits on something only the receiver can give. A sender on
// a strand has the wake run beside the strand, on its context.
void parked_receiver_gets_items_once_the_sender_suspends(bool on_strand) {
  auto senders = make_runtime(1);
  auto receivers = make_runtime(1);
  auto [tx, rx] = channel<int>(64);
  auto [answer_tx, answer_rx] = oneshot<int>();
  auto [parked_tx, parked_rx] = oneshot<int>();
  auto [done_tx, done_rx] = oneshot<std::vector<int>>();
  receivers->spawn([](Receiver<int> rx, OneshotSender<int> answer, OneshotSender<int> parked,
                      OneshotSender<std::vector<int>> done) -> Task<void> {
    std::vector<int> got;
    std::move(parked).send(0);
    for (int i = 0; i < 3; ++i) got.push_back(*co_await rx.recv());
    std::move(answer).send(got.back());
    while (auto v = co_await rx.recv()) got.push_back(*v);
    std::move(done).send(std::move(got));
  }(std::move(rx), std::move(answer_tx), std::move(parked_tx), std::move(done_tx)));
  auto sending = [](Sender<int> tx, OneshotReceiver<int> answer,
                    OneshotReceiver<int> parked) -> Task<int> {
    (void)co_await parked.recv();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await tx.send(i));
    auto told = answer.recv();
    auto stuck = sleep_for(30s);
    auto waited = co_await select(std::move(told), std::move(stuck));
    EXPECT_EQ(waited.index(), 0u) << "the parked receiver never saw the items";
    for (int i = 3; i < 200; ++i) EXPECT_TRUE(co_await tx.send(i));
    co_return waited.index() == 0 ? *std::get<0>(std::move(waited)) : -1;
  }(std::move(tx), std::move(answer_rx), std::move(parked_rx));
  auto answered = senders->block_on([](Task<int> sending, bool on_strand) -> Task<int> {
    if (!on_strand) co_return co_await std::move(sending);
    auto strand = new_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, std::move(sending), asio::use_awaitable);
  }(std::move(sending), on_strand));
  EXPECT_EQ(answered, 2);
  auto got = receivers->block_on(done_rx.recv());
  ASSERT_TRUE(got);
  std::vector<int> want(200);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(*got, want);
}

TEST(Channel, AParkedReceiverGetsASendersItemsOnceTheSenderSuspends) {
  for (bool on_strand : {false, true}) {
    SCOPED_TRACE(on_strand ? "sender on a strand" : "sender on the context");
    parked_receiver_gets_items_once_the_sender_suspends(on_strand);
  }
}

// The calls that skip a coroutine behave as send() and recv(): a parked receiver gets what was
// sent once the sender suspends, a full queue or a gone receiver keeps the value with the
// caller, and a sender parked on a full queue is let in once takes have half drained it.
TEST(Channel, SendNowAndATryRecvFromAnExecutorKeepTheWakesOfSendAndRecv) {
  auto senders = make_runtime(1);
  auto receivers = make_runtime(1);
  auto [tx, rx] = channel<int>(8);
  auto [parked_tx, parked_rx] = oneshot<int>();
  auto [answer_tx, answer_rx] = oneshot<int>();
  auto [done_tx, done_rx] = oneshot<std::vector<int>>();
  receivers->spawn([](Receiver<int> rx, OneshotSender<int> parked, OneshotSender<int> answer,
                      OneshotSender<std::vector<int>> done) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<int> got;
    EXPECT_FALSE(rx.try_recv(ex));
    std::move(parked).send(0);
    got.push_back(*co_await rx.recv());
    std::move(answer).send(got.back());
    for (;;) {
      std::optional<int> v;
      if (auto now = rx.try_recv(ex)) {
        v = *now;
      } else {
        v = co_await rx.recv();
      }
      if (!v) break;
      got.push_back(*v);
    }
    std::move(done).send(std::move(got));
  }(std::move(rx), std::move(parked_tx), std::move(answer_tx), std::move(done_tx)));
  senders->block_on([](Sender<int> tx, OneshotReceiver<int> parked, OneshotReceiver<int> answer) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    (void)co_await parked.recv();
    int first = 0;
    EXPECT_TRUE(tx.send_now(first, ex));
    auto told = answer.recv();
    auto stuck = sleep_for(30s);
    auto waited = co_await select(std::move(told), std::move(stuck));
    EXPECT_EQ(waited.index(), 0u) << "the parked receiver never saw the item";
    for (int i = 1; i < 200; ++i) {
      int v = i;
      auto now = tx.send_now(v, ex);
      if (now) continue;
      EXPECT_EQ(now.error(), TrySendFailure::Full);
      EXPECT_EQ(v, i);  // still the caller's
      EXPECT_TRUE(co_await tx.send(v));
    }
  }(std::move(tx), std::move(parked_rx), std::move(answer_rx)));
  auto got = receivers->block_on(done_rx.recv());
  ASSERT_TRUE(got);
  std::vector<int> want(200);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(*got, want);

  auto rt = make_runtime(1);
  rt->block_on([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = channel<int>(2);
    { auto gone = std::move(rx); }
    int v = 7;
    auto now = tx.send_now(v, ex);
    EXPECT_FALSE(now);
    if (now) co_return;
    EXPECT_EQ(now.error(), TrySendFailure::Closed);
    EXPECT_EQ(v, 7);
  }());
}

TEST(Channel, ManyParkedSendersAllGetInInTheirOrder) {
  auto rt = make_runtime(4);
  rt->block_on([&]() -> Task<void> {
    auto [tx, rx] = channel<int>(4);
    constexpr int kSenders = 8, kEach = 200;
    for (int p = 0; p < kSenders; ++p) {
      rt->spawn([](Sender<int> tx, int p) -> Task<void> {
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(co_await tx.send(p * kEach + i));
      }(tx, p));
    }
    { auto mine = std::move(tx); }
    std::vector<int> last(kSenders, -1);
    int n = 0;
    while (auto v = co_await rx.recv()) {
      int p = *v / kEach;
      EXPECT_GT(*v, last[p]);  // each sender's items in its order
      last[p] = *v;
      ++n;
    }
    EXPECT_EQ(n, kSenders * kEach);
  }());
}

TEST(Channel, CloseRightAfterATakeHandsAParkedSenderItsValueBack) {
  auto rt = make_runtime(1);
  rt->block_on([&]() -> Task<void> {
    auto [tx, rx] = channel<std::string>(4);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(tx.try_send(std::to_string(i)));
    auto [back_tx, back_rx] = oneshot<std::string>();
    auto [parked_tx, parked_rx] = oneshot<int>();
    rt->spawn([](Sender<std::string> tx, OneshotSender<std::string> back,
                 OneshotSender<int> parked) -> Task<void> {
      std::move(parked).send(0);
      auto r = co_await tx.send("late");
      std::move(back).send(r ? "sent" : r.error().value);
    }(std::move(tx), std::move(back_tx), std::move(parked_tx)));
    (void)co_await parked_rx.recv();
    EXPECT_EQ(co_await rx.recv(), "0");
    rx.close();
    EXPECT_EQ(co_await back_rx.recv(), "late");
    std::vector<std::string> rest;
    while (auto v = co_await rx.recv()) rest.push_back(*v);
    EXPECT_EQ(rest, (std::vector<std::string>{"1", "2", "3"}));
  }());
}

TEST(Channel, APollerNeverSeesTheEndBeforeTheLastSendersValue) {
  // Each thread sends one value and drops its sender while this thread polls: the end is
  // reported only once every value has been taken.
  constexpr int kRounds = 400, kThreads = 4;
  int lost_rounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto [tx, rx] = unbounded_channel<int>();
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([tx = tx, t]() mutable {
        (void)tx.try_send(t);
        auto gone = std::move(tx);
      });
    }
    { auto gone = std::move(tx); }
    int got = 0;
    for (;;) {
      auto r = rx.try_recv();
      if (r) {
        ++got;
      } else if (r.error() == TryRecvError::Disconnected) {
        break;
      } else {
        std::this_thread::yield();
      }
    }
    threads.clear();
    if (got != kThreads) ++lost_rounds;
  }
  EXPECT_EQ(lost_rounds, 0);
}

TEST(Oneshot, DeliversOnceOrReportsTheDroppedSender) {
  auto rt = make_runtime();
  rt->block_on([&]() -> Task<void> {
    auto [tx, rx] = oneshot<int>();
    EXPECT_TRUE(std::move(tx).send(7));
    EXPECT_EQ(co_await rx.recv(), 7);
    auto [tx2, rx2] = oneshot<int>();
    { auto gone = std::move(tx2); }
    EXPECT_FALSE(co_await rx2.recv());
  }());
}

// Jobs of a strand never overlap: a strand of the runtime, one made on it (nested: never beside
// the outer one's jobs either), the arms of a select run from a job of the outer strand and the
// tasks of a set made on it, while jobs keep coming to both.
TEST(Strand, JobsNeverOverlapNestedInTheArmsOfASelectOrInATaskSetOnIt) {
  auto rt = make_runtime(4);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  auto step = [&] {
    if (inside.fetch_add(1) != 0) ++overlaps;
    for (int k = 0; k < 500; ++k) asm volatile("" ::: "memory");
    inside.fetch_sub(1);
  };
  Executor outer = new_strand(rt->executor());
  Executor inner = new_strand(outer);
  EXPECT_FALSE(is_strand(rt->executor()));
  EXPECT_TRUE(is_strand(outer));
  EXPECT_TRUE(is_strand(inner));
  std::promise<void> selected;
  auto arm = [&](int steps) -> Task<int> {
    for (int i = 0; i < steps; ++i) {
      step();
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    co_return steps;
  };
  auto race = [&]() -> Task<void> {
    co_await select(arm(400), arm(300));
    selected.set_value();
  };
  // A set made on the strand runs its tasks on it: they take turns with its other jobs.
  TaskSet<int> set(outer);
  set.spawn(arm(400));
  set.spawn(arm(300));
  std::promise<void> joined;
  auto join = [&]() -> Task<void> {
    while (co_await set.join_next()) {
    }
    joined.set_value();
  };
  asio::co_spawn(outer, join(), asio::detached);
  asio::co_spawn(outer, race(), asio::detached);
  auto done = selected.get_future();
  auto set_done = joined.get_future();
  while (done.wait_for(50us) != std::future_status::ready ||
         set_done.wait_for(0s) != std::future_status::ready) {
    asio::post(outer, step);
    asio::post(inner, step);
  }
  // Both strands' queues run out before the test's state goes.
  std::promise<void> outer_end, inner_end;
  asio::post(outer, [&] { outer_end.set_value(); });
  asio::post(inner, [&] { inner_end.set_value(); });
  outer_end.get_future().wait();
  inner_end.get_future().wait();
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(Select, PicksBothBranchesOverManyRunsAndTakesNoItemFromTheLoser) {
  auto rt = make_runtime(4);
  auto counts = rt->block_on([&]() -> Task<std::array<int, 2>> {
    auto [atx, arx] = unbounded_channel<int>();
    auto [btx, brx] = unbounded_channel<int>();
    std::array<int, 2> wins{};
    for (int i = 0; i < 200; ++i) {
      EXPECT_TRUE(atx.try_send(i));
      EXPECT_TRUE(btx.try_send(i));
      auto r = co_await select(select_recv(arx), select_recv(brx));
      ++wins[r.index()];
      // The loser's item is still there: exactly one item is left between the two.
      if (r.index() == 0) {
        EXPECT_EQ(brx.try_recv(), i);
      } else {
        EXPECT_EQ(arx.try_recv(), i);
      }
    }
    co_return wins;
  }());
  EXPECT_GT(counts[0], 20);
  EXPECT_GT(counts[1], 20);
}

TEST(Select, FourArmsEachWinWhenAllAreReady) {
  auto rt = make_runtime(4);
  auto counts = rt->block_on([&]() -> Task<std::array<int, 4>> {
    auto [atx, arx] = unbounded_channel<int>();
    auto [btx, brx] = unbounded_channel<int>();
    auto [ctx, crx] = unbounded_channel<int>();
    std::array<int, 4> wins{};
    for (int i = 0; i < 200; ++i) {
      EXPECT_TRUE(atx.try_send(i));
      EXPECT_TRUE(btx.try_send(i));
      EXPECT_TRUE(ctx.try_send(i));
      auto ready = []() -> Task<int> { co_return 5; };
      auto r = co_await select(select_recv(arx), select_recv(brx), select_recv(crx), ready());
      ++wins[r.index()];
      if (r.index() == 3) {
        EXPECT_EQ(std::get<3>(r), 5);
      }
      // Every losing channel still holds its item.
      std::size_t left = arx.len() + brx.len() + crx.len();
      EXPECT_EQ(left, r.index() == 3 ? 3u : 2u);
      (void)arx.try_recv();
      (void)brx.try_recv();
      (void)crx.try_recv();
    }
    co_return wins;
  }());
  for (int w : counts) EXPECT_GT(w, 10);
}

TEST(Select, TimeoutCancelsAWaitThatNeverEnds) {
  auto rt = make_runtime();
  rt->block_on([&]() -> Task<void> {
    auto [tx, rx] = channel<int>(1);
    auto r = co_await recv_timeout(rx, 20ms);
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(tx.try_send(5));
    auto again = co_await recv_timeout(rx, 1s);
    EXPECT_EQ(again, std::optional<std::optional<int>>(5));
    auto three = co_await select(sleep_for(1s), select_recv(rx), sleep_for(1ms));
    EXPECT_FALSE(co_await timeout(10ms, sleep_for(1s)));
    EXPECT_EQ(three.index(), 2u);
  }());
}

// The stand-ins a wait leaves in the lists of the sources that did not end it.
std::size_t parked_in(detail::ReadySource source) {
  std::lock_guard lock(*source.mutex);
  return source.list->waiters.size();
}

// ready_any ends for whichever source has something, whether it had it before the wait or got
// it during it, takes nothing from any, and leaves nothing parked behind in the others: a
// stand-in left in a quiet source's list would pile up with every wait.
TEST(ReadyAny, EndsForAnySourceTakesNothingAndLeavesNothingParked) {
  auto rt = make_runtime(2);
  rt->block_on([&]() -> Task<void> {
    auto [atx, arx] = channel<int>(4);
    auto [btx, brx] = channel<int>(4);
    auto [ctx, crx] = unbounded_channel<int>();
    std::array<Sender<int>*, 3> senders{&atx, &btx, &ctx};
    std::array<Receiver<int>*, 3> receivers{&arx, &brx, &crx};
    auto ex = co_await asio::this_coro::executor;
    for (int round = 0; round < 50; ++round) {
      std::size_t which = static_cast<std::size_t>(round) % 3;
      const bool before = round % 2 == 0;
      if (before) {
        EXPECT_TRUE(senders[which]->try_send(round));
      } else {
        asio::post(ex, [s = senders[which], round] { EXPECT_TRUE(s->try_send(round)); });
      }
      co_await ready_any(arx, brx, crx);
      for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(receivers[k]->len(), k == which ? 1u : 0u) << round;
        EXPECT_EQ(parked_in(receivers[k]->ready_source()), 0u) << round;
      }
      EXPECT_EQ(receivers[which]->try_recv(), round);
    }
    // A channel that ends (its last sender gone) ends the wait as well.
    { auto gone = std::move(btx); }
    co_await ready_any(arx, brx);
    EXPECT_EQ(brx.try_recv(), std::unexpected(TryRecvError::Disconnected));
  }());
}

Task<void> park_on_both(Receiver<int>* a, Receiver<int>* b, std::atomic<bool>* gone) {
  SetOnDestroy mark{gone};
  co_await ready_any(*a, *b);
}

// A wait that is cancelled ends and takes its stand-ins along; one parked when its context shuts
// down is destroyed with it, and what it left in the channels goes with them.
TEST(ReadyAny, ACancelledWaitEndsAndAShutdownDestroysAParkedOne) {
  auto rt = make_runtime(2);
  rt->block_on([&]() -> Task<void> {
    auto [atx, arx] = channel<int>(1);
    auto [btx, brx] = channel<int>(1);
    auto wait = [](Receiver<int>& a, Receiver<int>& b) -> Task<bool> {
      co_await ready_any(a, b);
      co_return true;
    };
    auto r = co_await select(wait(arx, brx), sleep_for(20ms));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(parked_in(arx.ready_source()), 0u);
    EXPECT_EQ(parked_in(brx.ready_source()), 0u);
    EXPECT_TRUE(atx.try_send(1));
    EXPECT_EQ(arx.try_recv(), 1);
  }());
  std::atomic<bool> gone{false};
  auto [atx, arx] = channel<int>(1);
  auto [btx, brx] = channel<int>(1);
  {
    asio::io_context io;
    asio::co_spawn(asio::make_strand(io), park_on_both(&arx, &brx, &gone), asio::detached);
    io.run_for(20ms);
    EXPECT_FALSE(gone);
  }
  EXPECT_TRUE(gone);
  // The claimed stand-ins stay harmless: items sent now stay for the next take.
  EXPECT_TRUE(atx.try_send(7));
  EXPECT_TRUE(btx.try_send(8));
  EXPECT_EQ(arx.try_recv(), 7);
  EXPECT_EQ(brx.try_recv(), 8);
}

TEST(TaskSet, JoinsEndsInOrderOfEndingAndAbortsTheRest) {
  auto rt = make_runtime();
  rt->block_on([&]() -> Task<void> {
    TaskSet<int> set(co_await asio::this_coro::executor);
    // The test hands each task its go, so the order of ending is the test's and not the clock's.
    auto [go_two, wait_two] = oneshot<int>();
    auto [go_bad, wait_bad] = oneshot<int>();
    set.spawn([](OneshotReceiver<int> go) -> Task<int> {
      co_await go.recv();
      co_return 2;
    }(std::move(wait_two)));
    set.spawn([]() -> Task<int> { co_return 1; }());
    set.spawn([](OneshotReceiver<int> go) -> Task<int> {
      co_await go.recv();
      throw std::runtime_error("bad");
    }(std::move(wait_bad)));
    auto stuck = set.spawn([]() -> Task<int> {
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      co_await t.async_wait(asio::use_awaitable);
      co_return 99;
    }());
    std::vector<std::string> ends;
    auto next_end = [&set]() -> Task<std::string> {
      auto r = co_await set.join_next();
      co_return !r ? "none" : *r ? std::to_string(**r) : r->error().message();
    };
    ends.push_back(co_await next_end());
    std::move(go_bad).send(0);
    ends.push_back(co_await next_end());
    std::move(go_two).send(0);
    ends.push_back(co_await next_end());
    EXPECT_EQ(ends, (std::vector<std::string>{"1", "task failed: bad", "2"}));
    set.abort(stuck);
    auto last = co_await set.join_next();
    EXPECT_TRUE(last && !*last && last->error().kind == TaskError::Kind::Cancelled);
    EXPECT_FALSE(co_await set.join_next());
  }());
}

// A worker that spawns goes on at once: the task's first steps are not run inside spawn(), on
// the spawner's thread, which would hold a busy actor up for each task it starts. So also for a
// task handed a strand, whose start waits for the spawner's turn to end.
TEST(TaskSet, SpawnReturnsBeforeTheTaskTakesAStep) {
  for (bool on_strand : {false, true}) {
    SCOPED_TRACE(on_strand ? "handed a strand" : "a strand of its own");
    // One worker: no other thread can take the task up meanwhile.
    auto rt = make_runtime(1);
    rt->block_on([&]() -> Task<void> {
      TaskSet<void> set(co_await asio::this_coro::executor);
      std::atomic<bool> stepped{false};
      auto task = [](std::atomic<bool>* s) -> Task<void> {
        s->store(true);
        co_return;
      }(&stepped);
      if (on_strand) {
        set.spawn(std::move(task), new_strand(rt->executor()));
      } else {
        set.spawn(std::move(task));
      }
      EXPECT_FALSE(stepped.load());
      auto end = co_await set.join_next();
      EXPECT_TRUE(end && *end);
      EXPECT_TRUE(stepped.load());
    }());
  }
}

// A task handed a strand runs on it, from its first step to its last, not on one made for it.
TEST(TaskSet, ATaskHandedAStrandRunsOnIt) {
  auto rt = make_runtime(4);
  using Strand = asio::strand<asio::io_context::executor_type>;
  Strand strand = asio::make_strand(rt->io_context());
  rt->block_on([&]() -> Task<void> {
    TaskSet<bool> set(co_await asio::this_coro::executor);
    auto on_it = [](Strand s) -> Task<bool> {
      bool first = s.running_in_this_thread();
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_return first && s.running_in_this_thread();
    };
    set.spawn(on_it(strand), Executor(strand));
    set.spawn(on_it(strand));
    // Ends come in the order the tasks ended: only one of the two was on the strand.
    auto one = co_await set.join_next();
    auto other = co_await set.join_next();
    EXPECT_TRUE(one && *one && other && *other);
    if (one && *one && other && *other) {
      EXPECT_NE(**one, **other) << "one ran on the strand it was handed, the other on its own";
    }
  }());
}

// Every end must come through even when the join arm keeps losing to a timer that fires at
// about the same moment.
TEST(TaskSet, SelectOnItsEndsNeverLosesOne) {
  auto rt = make_runtime(4);
  rt->block_on([&]() -> Task<void> {
    TaskSet<int> set(co_await asio::this_coro::executor);
    constexpr int kTasks = 200;
    for (int i = 0; i < kTasks; ++i) {
      auto delay = std::chrono::microseconds(50 * (i % 40));
      set.spawn([](std::chrono::microseconds d, int v) -> Task<int> {
        co_await sleep_for(d);
        co_return v;
      }(delay, i));
    }
    int sum = 0, ends = 0;
    while (true) {
      auto r = co_await select(select_join(set), sleep_for(std::chrono::microseconds(40)));
      if (r.index() == 1) continue;  // the timer won; the end, if any, waits in the set
      auto& end = std::get<0>(r);
      if (!end) break;  // the set is empty
      EXPECT_TRUE(*end);
      if (*end) sum += **end;
      ++ends;
    }
    EXPECT_EQ(ends, kTasks);
    EXPECT_EQ(sum, kTasks * (kTasks - 1) / 2);
    EXPECT_TRUE(set.empty());
    EXPECT_FALSE(set.try_join_next());
  }());
}

struct Add {
  int amount;
  OneshotSender<int> reply;
};

TEST(Actor, AnswersInOrderAndStopsWhenItsChannelCloses) {
  auto rt = make_runtime(4);
  rt->block_on([&]() -> Task<void> {
    auto [handle, task] = ActorTask::start<Add>(
        co_await asio::this_coro::executor, 4, [](Receiver<Add> inbox) -> Task<void> {
          int total = 0;  // owned by the actor alone
          while (auto cmd = co_await inbox.recv()) {
            total += cmd->amount;
            std::move(cmd->reply).send(total);
          }
        });
    std::vector<int> answers;
    for (int i = 1; i <= 5; ++i) {
      auto r = co_await handle.call<int>([i](OneshotSender<int> reply) { return Add{i, std::move(reply)}; });
      EXPECT_TRUE(r);
      answers.push_back(r.value_or(-1));
    }
    EXPECT_EQ(answers, (std::vector<int>{1, 3, 6, 10, 15}));
    EXPECT_FALSE(co_await task.join(20ms)) << "the actor must keep running while a handle lives";
    { auto gone = std::move(handle); }
    EXPECT_TRUE(co_await task.join(2s));
  }());
}

TEST(Actor, StopCancelsABusyActorWithinTheTimeOut) {
  auto rt = make_runtime();
  rt->block_on([&]() -> Task<void> {
    auto [handle, task] = ActorTask::start<int>(
        co_await asio::this_coro::executor, 1, [](Receiver<int> inbox) -> Task<void> {
          while (co_await inbox.recv()) {
          }
        });
    EXPECT_TRUE(co_await task.stop(2s));
    auto r = co_await handle.tell(1);
    EXPECT_FALSE(r) << "a stopped actor takes no more commands";
  }());
}

TEST(Watch, VersionAdvancesOnlyWhenTheWriterSaysItChanged) {
  auto rt = make_runtime();
  auto [tx, rx] = watch<int>(0);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_FALSE(tx.send_if_modified([](int& v) { return v != 0; }));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.send_if_modified([](int& v) {
    v = 5;
    return true;
  }));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), 5);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(tx.receiver_count(), 1u);
  // A waiting reader is woken by a change, and told when the writer is gone.
  auto woke = rt->block_on([&, &tx = tx, &rx = rx]() -> Task<std::vector<bool>> {
    std::vector<bool> out;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [](WatchSender<int>& tx) -> Task<void> {
      co_await sleep_for(20ms);
      tx.send(7);
    }(tx), asio::detached);
    out.push_back(co_await rx.changed());
    out.push_back(rx.borrow() == 7);
    {
      WatchSender<int> gone = std::move(tx);
    }
    out.push_back(co_await rx.changed());
    co_return out;
  }());
  EXPECT_EQ(woke, (std::vector<bool>{true, true, false}));
}

TEST(Interval, FirstTickAtOnceAndMissedTicksComeInABurst) {
  auto rt = make_runtime();
  auto gaps = rt->block_on([]() -> Task<std::vector<std::chrono::milliseconds>> {
    Interval interval(40ms);
    auto start = std::chrono::steady_clock::now();
    std::vector<std::chrono::milliseconds> out;
    auto first = co_await interval.tick();
    out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start));
    co_await sleep_for(130ms);  // three ticks missed
    std::vector<std::chrono::steady_clock::time_point> due;
    for (int i = 0; i < 3; ++i) due.push_back(co_await interval.tick());
    auto after_burst = std::chrono::steady_clock::now();
    out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(after_burst - start));
    for (auto d : due) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d - first));
    co_return out;
  }());
  ASSERT_EQ(gaps.size(), 5u);
  EXPECT_LT(gaps[0], 30ms);
  EXPECT_LT(gaps[1], 400ms);  // no wait between the missed ticks
  EXPECT_EQ(gaps[2], 40ms);
  EXPECT_EQ(gaps[3], 80ms);
  EXPECT_EQ(gaps[4], 120ms);
}

TEST(TaskHandle, AbortStopsTheTaskAndJoinTellsHow) {
  auto rt = make_runtime();
  auto ends = rt->block_on([&]() -> Task<std::vector<TaskEnd::Kind>> {
    auto ex = co_await asio::this_coro::executor;
    auto sleeper = spawn_task(ex, []() -> Task<void> { co_await sleep_for(std::chrono::hours(1)); }());
    auto quick = spawn_task(ex, []() -> Task<void> { co_return; }());
    auto failing = spawn_task(ex, []() -> Task<void> {
      throw std::runtime_error("boom");
      co_return;
    }());
    sleeper.abort();
    std::vector<TaskEnd::Kind> out;
    out.push_back((co_await sleeper.join()).kind);
    out.push_back((co_await quick.join()).kind);
    auto failed = co_await failing.join();
    out.push_back(failed.kind);
    EXPECT_EQ(failed.message(), "task failed: boom");
    quick.abort();  // already ended: nothing
    out.push_back((co_await quick.join()).kind);
    co_return out;
  }());
  EXPECT_EQ(ends, (std::vector<TaskEnd::Kind>{TaskEnd::Kind::Aborted, TaskEnd::Kind::Finished,
                                              TaskEnd::Kind::Failed, TaskEnd::Kind::Finished}));
}


TEST(AsyncMutex, WaitersAreServedInArrivalOrderAndAGoneWaiterLeavesTheQueue) {
  auto rt = make_runtime(4);
  AsyncMutex mutex;
  std::mutex order_mutex;
  std::vector<int> order;
  std::latch done(5);
  auto first = rt->block_on(mutex.lock());
  ASSERT_TRUE(first);
  for (int i = 0; i < 5; ++i) {
    // Everything is a parameter: a coroutine lambda's captures die with the lambda.
    rt->spawn([](AsyncMutex* m, std::mutex* om, std::vector<int>* o, std::latch* d,
                 int i) -> Task<void> {
      auto g = co_await m->lock();
      {
        std::lock_guard l(*om);
        o->push_back(i);
      }
      d->count_down();
    }(&mutex, &order_mutex, &order, &done, i));
    // Each waiter is queued before the next one asks.
    while (mutex.waiting() != static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  // A waiter that gives up (loses a select against an arm that ends) takes nothing.
  auto gave_up = rt->block_on([&]() -> Task<bool> {
    auto wait = mutex.lock();
    auto other = [&]() -> Task<int> {
      while (mutex.waiting() != 6) co_await sleep_for(1ms);
      co_return 1;
    };
    auto other_task = other();
    auto r = co_await select(std::move(wait), std::move(other_task));
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(gave_up);
  EXPECT_EQ(mutex.waiting(), 5u);
  first = AsyncMutexGuard();
  done.wait();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // The last holder's guard may still be going away on its worker.
  std::optional<AsyncMutexGuard> again;
  while (!(again = mutex.try_lock())) std::this_thread::yield();
  EXPECT_EQ(mutex.waiting(), 0u);
}

TEST(AsyncMutex, AWaiterStoppedAsTheLockReachesItPassesItOnAndAQueuedOneTakesNothing) {
  // One worker, held busy while the stop and the hand-over are both queued: the stop then
  // arrives after the waiter has left the queue holding the lock, the race a woken waiter
  // that drops its wake-up would lose.
  auto rt = make_runtime(1);
  AsyncMutex mutex;
  std::atomic<int> first_held{0};
  std::atomic<bool> second_held{false};
  auto held = rt->block_on(mutex.lock());
  auto first = spawn_task(rt->executor(), [](AsyncMutex* m, std::atomic<int>* got) -> Task<void> {
    auto g = co_await m->lock();
    got->store(1);
    co_await sleep_for(std::chrono::hours(1));  // the stop ends it here, and the guard goes
    got->store(2);
  }(&mutex, &first_held));
  while (mutex.waiting() != 1) std::this_thread::yield();
  auto second = spawn_task(rt->executor(), [](AsyncMutex* m, std::atomic<bool>* got) -> Task<void> {
    auto g = co_await m->lock();
    got->store(true);
  }(&mutex, &second_held));
  while (mutex.waiting() != 2) std::this_thread::yield();

  std::latch busy(1), release(1);
  asio::post(rt->executor(), [&] {
    busy.count_down();
    release.wait();
  });
  busy.wait();
  first.abort();
  held = AsyncMutexGuard();  // handed to the first waiter, which resumes after the stop
  release.count_down();
  EXPECT_EQ(rt->block_on(first.join()).kind, TaskEnd::Kind::Aborted);
  EXPECT_EQ(first_held.load(), 1);
  EXPECT_TRUE(rt->block_on(second.join()).ok());
  EXPECT_TRUE(second_held.load());

  // A waiter stopped while still queued ends with operation_aborted and takes nothing.
  auto again = rt->block_on(mutex.lock());
  auto third = spawn_task(rt->executor(), [](AsyncMutex* m) -> Task<void> {
    auto g = co_await m->lock();
    ADD_FAILURE() << "a stopped waiter took the lock";
  }(&mutex));
  while (mutex.waiting() != 1) std::this_thread::yield();
  third.abort();
  EXPECT_EQ(rt->block_on(third.join()).kind, TaskEnd::Kind::Aborted);
  EXPECT_EQ(mutex.waiting(), 0u);
  again = AsyncMutexGuard();
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace brennoak::runtime
