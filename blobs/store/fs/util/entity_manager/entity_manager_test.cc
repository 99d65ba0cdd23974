/*
 * Tests the entity manager with real actors on a four-worker runtime. The fixture plays the main
 * actor: it spawns the runs that the manager hands back and, through pump(), feeds notifications
 * into tick(), so a test decides when an actor's shutdown and completion are seen. Tasks and the
 * shutdown hook write what happened to one shared Probe, and the tests compare that record with
 * the order they expect. Gates, which are one-slot channels, hold a task until the test sends a
 * value or drops the sender.
 */
#include "blobs/store/fs/util/entity_manager/entity_manager.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task_set.h"

namespace brennoak::blobs::fs::entity_manager {
namespace {

using namespace std::chrono_literals;
using runtime::Task;

// What the tasks and the hook did, in order.
struct Probe {
  std::mutex m;
  std::vector<std::string> events;
  std::map<std::string, const void*> cells;  // task name -> the state cell it ran with
  std::map<std::string, Hash> ids;

  void add(std::string e) {
    std::lock_guard l(m);
    events.push_back(std::move(e));
  }
  std::vector<std::string> get() {
    std::lock_guard l(m);
    return events;
  }
  bool has(const std::string& e) {
    std::lock_guard l(m);
    return std::find(events.begin(), events.end(), e) != events.end();
  }
  std::size_t count_prefix(const std::string& p) {
    std::lock_guard l(m);
    // rfind from position 0 can match only at the start, so it tests for a prefix: "queued" counts
    // both "queued3 active" and "queued3 done".
    return std::count_if(events.begin(), events.end(),
                         [&](const std::string& e) { return e.rfind(p, 0) == 0; });
  }
};

struct TestGlobal {
  std::shared_ptr<Probe> probe;
};

// 0: initial, -1: taken out by the hook, anything else: set by a task.
struct TestCell {
  std::atomic<int> value{0};
  std::atomic<int> resets{0};
};

// Only the first byte is shown: hash_of(5) becomes "5", giving events such as "hook 5 Soft".
// Hashes that differ only in later bytes share a name.
std::string short_name(const Hash& h) { return std::to_string(h.bytes[0]); }

struct TestEntity {
  using Global = TestGlobal;
  using State = TestCell;
  static void reset_state(TestCell& cell) {
    cell.value = 0;
    ++cell.resets;
  }
  static Task<void> on_shutdown(EntityContext<TestEntity> ctx, ShutdownCause cause) {
    ctx.global->probe->add("hook " + short_name(ctx.id) + " " + std::string(debug_name(cause)));
    ctx.state->value = -1;
    co_return;
  }
};
static_assert(EntityParams<TestEntity>);

using P = TestEntity;
using Manager = EntityManager<P>;
using Gate = runtime::Receiver<int>;

Hash hash_of(std::uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

// A task that records how it was called, then (when Active) waits for its gate to open or
// close, and records how it ended.
Task<bool> stop_with(Manager& m, NotificationReceiver<P> rx) {
  co_await m.shutdown(std::move(rx));
  co_return true;
}

// The arguments are taken by value because the coroutine frame must own them: the task goes on
// after the call that made it has returned.
Task<void> gated_task(SpawnArg<P> arg, std::shared_ptr<Probe> probe, std::string name,
                      std::optional<Gate> gate, bool throws) {
  if (std::holds_alternative<Busy>(arg)) {
    probe->add(name + " busy");
    co_return;
  }
  if (std::holds_alternative<Dead>(arg)) {
    probe->add(name + " dead");
    co_return;
  }
  auto& ctx = std::get<Active<P>>(arg).context;
  {
    std::lock_guard l(probe->m);
    probe->cells[name] = ctx.state.get();
    probe->ids[name] = ctx.id;
  }
  // Added after the cell and id are stored, so whoever sees this event finds both. The block above
  // must end first, since add() locks the same non-recursive mutex.
  probe->add(name + " active");
  ctx.state->value = 7;
  if (gate) {
    auto v = co_await gate->recv();
    // No value means that the sender is gone or the task was cancelled. Only cancellation stops it
    // here; a dropped sender lets it go on to "done", which the pool test uses to end 1025 tasks.
    if (!v && co_await runtime::detail::cancelled()) {
      probe->add(name + " cancelled");
      co_return;
    }
  }
  if (throws) throw std::runtime_error("task broke");
  probe->add(name + " done");
}

TaskFn<P> task(std::shared_ptr<Probe> probe, std::string name, std::optional<Gate> gate = {},
               bool throws = false) {
  // The lambda is mutable because the call moves the gate out of it; the function is thus good for
  // one call.
  return [probe, name, gate = std::move(gate), throws](SpawnArg<P> arg) mutable {
    return gated_task(std::move(arg), probe, name, std::move(gate), throws);
  };
}

class EntityManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::reset_for_tests();
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    ASSERT_TRUE(log::init_with(*log::Filter::parse("trace"), false, sink_));
    auto rt = runtime::Runtime::build({.workers = 4, .thread_name = "em-test"});
    ASSERT_TRUE(rt);
    rt_ = std::move(*rt);
    make_manager();
  }
  void TearDown() override {
    // The runs and the manager use the runtime's executor, so they go before the runtime is shut
    // down. The log is reset last, while log_, which the sink writes to, still exists.
    runs_.reset();
    manager_.reset();
    rx_.reset();
    rt_->shutdown();
    log::reset_for_tests();
  }

  // Also called in the middle of a test to start over with a new manager, channel and run set; the
  // probe and the runtime are kept. The channel and the manager get the same settings.
  void make_manager(EntityManagerSettings settings = {}) {
    auto [tx, rx] = notification_channel<P>(settings);
    global_ = std::make_shared<TestGlobal>(TestGlobal{probe_});
    manager_ = std::make_unique<Manager>(rt_->executor(), global_, std::move(tx), settings);
    rx_.emplace(std::move(rx));
    runs_ = std::make_unique<runtime::TaskSet<void>>(rt_->executor());
  }

  // The main actor's part: spawn, and spawn the returned run.
  Task<void> spawn(Hash id, TaskFn<P> fn) {
    auto run = co_await manager_->spawn(id, std::move(fn));
    // A run comes back only when an actor has to be started, and that actor does nothing until it
    // is spawned here on its strand. Without a run, the function went to an existing inbox or was
    // answered at once.
    if (run) runs_->spawn(std::move(run->task), std::move(run->strand));
  }
  // Takes one notification and applies it; tells which kind it was.
  Task<std::string> pump() {
    auto note = co_await rx_->recv();
    if (!note) co_return "none";
    // Read before the note is moved into tick(). Index 0 is the shutdown note, whose id another
    // test takes with std::get<0>.
    std::string kind = note->index() == 0 ? "shutdown" : "complete";
    auto run = manager_->tick(std::move(*note));
    if (run) {
      runs_->spawn(std::move(run->task), std::move(run->strand));
      kind += "+restart";
    }
    co_return kind;
  }
  Task<bool> eventually(std::function<bool()> pred) {
    // Up to 5000 sleeps of 1 ms give at least five seconds. Sleeping in the coroutine leaves the
    // worker free for the actors, and the check after the loop covers a change during the last
    // sleep.
    for (int i = 0; i < 5000; ++i) {
      if (pred()) co_return true;
      co_await runtime::sleep_for(1ms);
    }
    co_return pred();
  }
  // Waits for every run to end; false when one is still running after the time-out.
  Task<std::vector<runtime::TaskSet<void>::Result>> join_runs() {
    std::vector<runtime::TaskSet<void>::Result> out;
    while (!runs_->empty()) {
      auto r = co_await runtime::timeout(10s, runs_->join_next());
      if (!r) {
        // Not an ASSERT macro: those use a plain return, which a coroutine cannot contain. The
        // test bodies that are coroutines use EXPECT for the same reason.
        ADD_FAILURE() << "an actor never ended";
        co_return out;
      }
      out.push_back(std::move(**r));
    }
    co_return out;
  }

  template <class F>
  void run(F body) {
    // The coroutine reads its captures through the closure in body. block_on returns after the
    // coroutine ends, so body outlives it.
    rt_->block_on(body());
  }

  std::string logs() { return log_.str(); }
  Task<bool> stop(NotificationReceiver<P> rx) { return stop_with(*manager_, std::move(rx)); }

  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  std::shared_ptr<TestGlobal> global_;
  std::unique_ptr<Manager> manager_;
  // Optional so that a test can move the receiver out for shutdown() and leave none behind.
  std::optional<NotificationReceiver<P>> rx_;
  std::unique_ptr<runtime::TaskSet<void>> runs_;
};

TEST_F(EntityManagerTest, OneActorPerHashGoesIdleAndIsReusedFromThePool) {
  run([&]() -> Task<void> {
    auto [open_a, gate_a] = runtime::channel<int>(1);
    auto first = co_await manager_->spawn(hash_of(1), task(probe_, "a1", std::move(gate_a)));
    EXPECT_TRUE(first.has_value()) << "the first spawn starts an actor";
    if (first) runs_->spawn(std::move(first->task), std::move(first->strand));
    auto second = co_await manager_->spawn(hash_of(1), task(probe_, "a2"));
    EXPECT_FALSE(second.has_value()) << "a second spawn goes to the running actor";
    EXPECT_TRUE(co_await eventually([&] { return probe_->has("a2 done"); }));
    EXPECT_FALSE(probe_->has("hook 1 Idle")) << "a1 still runs";
    EXPECT_EQ(probe_->cells["a1"], probe_->cells["a2"]);
    const void* cell = probe_->cells["a1"];

    (void)co_await open_a.send(1);
    // An idle actor gives two notes: the first moves the entry to ShuttingDown, the second removes
    // it and puts the actor in the pool.
    EXPECT_EQ(co_await pump(), "shutdown");
    EXPECT_EQ(manager_->handle_kind(hash_of(1)), Manager::HandleKind::ShuttingDown);
    EXPECT_EQ(co_await pump(), "complete");
    EXPECT_TRUE(probe_->has("hook 1 Idle"));
    EXPECT_EQ(manager_->live_count(), 0u);
    EXPECT_EQ(manager_->pool_size(), 1u);

    // Another hash takes the pooled actor, with its cell reset and its own id.
    co_await spawn(hash_of(2), task(probe_, "b1"));
    EXPECT_EQ(manager_->pool_size(), 0u);
    EXPECT_EQ(co_await pump(), "shutdown");
    EXPECT_EQ(co_await pump(), "complete");
    EXPECT_EQ(probe_->cells["b1"], cell);
    EXPECT_EQ(probe_->ids["b1"], hash_of(2));
    auto ends = co_await join_runs();
    EXPECT_EQ(ends.size(), 2u);
    for (auto& e : ends) EXPECT_TRUE(e.has_value());
  });
  auto ev = probe_->get();
  std::vector<std::string> want = {"a1 active",   "a2 active", "a2 done", "a1 done",
                                   "hook 1 Idle", "b1 active", "b1 done", "hook 2 Idle"};
  EXPECT_EQ(ev, want);
}

// Holds the thread for a while between suspensions, counting how many such tasks are inside at
// once: tasks of one hash must only interleave, tasks of different hashes may overlap.
// `company`: until two were seen inside at once, a task holds its thread up to a second waiting
// for another, so that a loaded machine's scheduler cannot hide the overlap.
Task<void> busy_task(SpawnArg<P> arg, std::shared_ptr<std::atomic<int>> inside,
                     std::shared_ptr<std::atomic<int>> most, bool company) {
  if (!std::holds_alternative<Active<P>>(arg)) co_return;
  for (int round = 0; round < 3; ++round) {
    int now = ++*inside;
    int seen = most->load();
    // Raises most to now unless it is already that high. A failed exchange reloads seen, so with
    // now 2 and most changed to 3 by another thread, the loop ends without writing.
    while (now > seen && !most->compare_exchange_weak(seen, now)) {
    }
    // Blocks the thread and does not suspend, so a task of the same hash cannot come in meanwhile.
    std::this_thread::sleep_for(3ms);
    for (auto until = std::chrono::steady_clock::now() + 1s;
         company && most->load() < 2 && std::chrono::steady_clock::now() < until;) {
      now = inside->load();
      seen = most->load();
      while (now > seen && !most->compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(100us);
    }
    // Must come before the suspension below: tasks of one hash interleave there and would
    // otherwise be counted as inside together.
    --*inside;
    co_await runtime::sleep_for(1ms);
  }
}

TEST_F(EntityManagerTest, TasksOfOneHashInterleaveAndHashesRunInParallel) {
  auto most_for = [&](int hashes) {
    auto inside = std::make_shared<std::atomic<int>>(0);
    auto most = std::make_shared<std::atomic<int>>(0);
    run([&]() -> Task<void> {
      for (int i = 0; i < 8; ++i) {
        TaskFn<P> fn = [inside, most, hashes](SpawnArg<P> arg) {
          // company is off for a single hash: no second task could join, and 8 tasks with 3 rounds
          // of a second each would take 24 seconds.
          return busy_task(std::move(arg), inside, most, hashes > 1);
        };
        co_await spawn(hash_of(static_cast<std::uint8_t>(20 + i % hashes)), std::move(fn));
      }
      // Two notes per hash holds only if an actor goes idle once, so its tasks must all be queued
      // before the earlier ones finish. One task takes at least 12 ms, 3 rounds of 3 + 1.
      for (int i = 0; i < 2 * hashes; ++i) (void)co_await pump();
      (void)co_await join_runs();
    });
    return most->load();
  };
  EXPECT_EQ(most_for(1), 1);
  EXPECT_GT(most_for(4), 1);
}

TEST_F(EntityManagerTest, WorkForAShuttingDownHashWaitsRestartsTheActorAndOverflowsToBusy) {
  const void* cell = nullptr;
  run([&]() -> Task<void> {
    Hash h = hash_of(3);
    co_await spawn(h, task(probe_, "first"));
    // Only the first note is taken. The completion stays unread, which keeps the hash in
    // ShuttingDown for the steps below.
    EXPECT_EQ(co_await pump(), "shutdown");
    // Between the actor's shutdown and its completion: the inbox is nobody's to read.
    for (int i = 0; i < 32; ++i) {
      auto run = co_await manager_->spawn(h, task(probe_, "queued" + std::to_string(i)));
      EXPECT_FALSE(run.has_value());
    }
    EXPECT_EQ(probe_->count_prefix("queued"), 0u);
    co_await spawn(h, task(probe_, "overflow"));
    // Checked without waiting: the function has already been called with Busy when spawn()
    // returns.
    EXPECT_TRUE(probe_->has("overflow busy")) << "the 33rd answers busy at once";
    EXPECT_EQ(manager_->handle_kind(h), Manager::HandleKind::ShuttingDown);

    // The queued commands make the completion start the actor again instead of pooling it.
    EXPECT_EQ(co_await pump(), "complete+restart");
    EXPECT_EQ(manager_->handle_kind(h), Manager::HandleKind::Live);
    // 32 tasks with two events each, "active" and "done".
    EXPECT_TRUE(co_await eventually([&] { return probe_->count_prefix("queued") == 64; }));
    EXPECT_EQ(co_await pump(), "shutdown");
    EXPECT_EQ(co_await pump(), "complete");
    cell = probe_->cells["first"];
    (void)co_await join_runs();
  });
  EXPECT_NE(logs().find("Entity actor inbox is full, cannot send command to entity actor " +
                        debug_string(hash_of(3)) + "."),
            std::string::npos);
  auto ev = probe_->get();
  // The waiting commands ran in their order, with the cell reset before the restart.
  std::vector<std::string> actives;
  for (auto& e : ev) {
    if (e.rfind("queued", 0) == 0 && e.find("active") != std::string::npos) actives.push_back(e);
  }
  ASSERT_EQ(actives.size(), 32u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(actives[i], "queued" + std::to_string(i) + " active");
  EXPECT_EQ(probe_->cells["queued0"], cell);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "hook 3 Idle"), 2);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "overflow busy"), 1);
  EXPECT_FALSE(probe_->has("overflow active"));
}

TEST_F(EntityManagerTest, PoolKeepsAtMostItsCapacityAndDropsTheRest) {
  run([&]() -> Task<void> {
    // 1025 actors live at once, then all idle and recycled.
    std::vector<runtime::Sender<int>> gates;
    for (int i = 0; i < 1025; ++i) {
      Hash h;
      // Two bytes are needed for 1025 distinct ids, as hash_of() can make only 256: i = 256
      // becomes bytes 0 and 1.
      h.bytes[0] = static_cast<std::uint8_t>(i);
      h.bytes[1] = static_cast<std::uint8_t>(i >> 8);
      auto [open, gate] = runtime::channel<int>(1);
      gates.push_back(std::move(open));
      co_await spawn(h, task(probe_, "t" + std::to_string(i), std::move(gate)));
    }
    EXPECT_EQ(manager_->live_count(), 1025u);
    gates.clear();  // every task ends
    for (int i = 0; i < 2 * 1025; ++i) (void)co_await pump();
    EXPECT_EQ(manager_->live_count(), 0u);
    // One of the 1025 actors finds the pool full and is dropped. It still ran its hook, as the
    // count at the end shows.
    EXPECT_EQ(manager_->pool_size(), 1024u);
    (void)co_await join_runs();
  });
  EXPECT_EQ(probe_->count_prefix("hook"), 1025u);
}

TEST_F(EntityManagerTest, AnActorWhoseTaskThrowsIsDeadForLaterWork) {
  run([&]() -> Task<void> {
    Hash h = hash_of(4);
    co_await spawn(h, task(probe_, "breaks", std::nullopt, true));
    auto end = co_await runtime::timeout(10s, runs_->join_next());
    EXPECT_TRUE(end && *end && !**end) << "the actor's run ends with the failure";
    if (end && *end && !**end) {
      EXPECT_NE((**end).error().reason.find("task broke"), std::string::npos);
    }
    // No notification was pumped, so the manager still holds the entry. The sends below find a
    // closed inbox, and their functions get Dead.
    EXPECT_EQ(manager_->handle_kind(h), Manager::HandleKind::Live) << "its entry stays";
    for (int i = 0; i < 2; ++i) {
      auto run = co_await manager_->spawn(h, task(probe_, "later" + std::to_string(i)));
      EXPECT_FALSE(run.has_value());
    }
  });
  EXPECT_TRUE(probe_->has("later0 dead"));
  EXPECT_TRUE(probe_->has("later1 dead"));
  EXPECT_FALSE(probe_->has("hook 4 Idle"));
  EXPECT_NE(logs().find("Entity actor inbox is closed, cannot send command to entity actor " +
                        debug_string(hash_of(4)) + "."),
            std::string::npos);
}

TEST_F(EntityManagerTest, StoreStopFinishesTasksBeforeTheHookAndClosedInboxDropsThem) {
  run([&]() -> Task<void> {
    auto [open_a, gate_a] = runtime::channel<int>(1);
    co_await spawn(hash_of(5), task(probe_, "slow", std::move(gate_a)));
    EXPECT_TRUE(co_await eventually([&] { return probe_->has("slow active"); }));
    auto rx = std::move(*rx_);
    rx_.reset();
    // shutdown() comes back while the task still waits at its gate; it does not wait for the
    // actors to end.
    EXPECT_TRUE((co_await runtime::timeout(10s, stop(std::move(rx)))).has_value());
    co_await runtime::sleep_for(20ms);
    EXPECT_FALSE(probe_->has("hook 5 Soft")) << "the hook waits for the running task";
    (void)co_await open_a.send(1);
    auto ends = co_await join_runs();
    EXPECT_EQ(ends.size(), 1u);
  });
  std::vector<std::string> want = {"slow active", "slow done", "hook 5 Soft"};
  EXPECT_EQ(probe_->get(), want);

  // The manager goes away while a task runs: the inbox closes, the hook runs at once and the
  // task is stopped unfinished.
  probe_->events.clear();
  // The receiver went into the shutdown above, so the second part needs a new manager and channel.
  make_manager();
  std::optional<runtime::Sender<int>> keep_open;
  run([&]() -> Task<void> {
    auto [open, gate] = runtime::channel<int>(1);
    // Kept outside the body so that the gate cannot close: the task could otherwise run on to
    // "done" instead of being stopped.
    keep_open.emplace(std::move(open));
    co_await spawn(hash_of(6), task(probe_, "stuck", std::move(gate)));
    EXPECT_TRUE(co_await eventually([&] { return probe_->has("stuck active"); }));
    manager_.reset();
    (void)co_await join_runs();
  });
  auto ev = probe_->get();
  // At least two, since the stopped task may also record "stuck cancelled".
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[0], "stuck active");
  EXPECT_EQ(ev[1], "hook 6 Drop");
  EXPECT_FALSE(probe_->has("stuck done"));
}

TEST_F(EntityManagerTest, StopNeverHangsOnFullInboxesOrAFullNotificationChannel) {
  run([&]() -> Task<void> {
    // 40 actors go idle while nobody reads notifications: 32 notes fill the channel, the other
    // actors wait in their idle shutdown, their entries still live. Every inbox then fills up.
    for (int i = 0; i < 40; ++i) co_await spawn(hash_of(100 + i), task(probe_, "w"));
    EXPECT_TRUE(co_await eventually([&] { return rx_->len() == 32; }));
    co_await runtime::sleep_for(20ms);
    // One hash is shutting down with a full inbox that nobody reads.
    auto note = co_await rx_->recv();
    Hash down = std::get<0>(*note).id;
    (void)manager_->tick(std::move(*note));
    EXPECT_EQ(manager_->handle_kind(down), Manager::HandleKind::ShuttingDown);
    for (int i = 0; i < 40; ++i) {
      // 32 commands fill an inbox, so nothing more fits into it when the stop begins.
      for (int k = 0; k < 32; ++k) {
        auto run = co_await manager_->spawn(hash_of(100 + i), task(probe_, "queued"));
        EXPECT_FALSE(run.has_value());
      }
    }
    auto rx = std::move(*rx_);
    rx_.reset();
    auto stopped = co_await runtime::timeout(10s, stop(std::move(rx)));
    EXPECT_TRUE(stopped.has_value()) << "shutdown waited forever";
    (void)co_await join_runs();
  });
  EXPECT_EQ(probe_->count_prefix("w active"), 40u);
  // The prefix would also match "queued busy" and "queued dead", so the waiting functions were not
  // called at all.
  EXPECT_EQ(probe_->count_prefix("queued"), 0u)
      << "work waiting behind an idle shutdown is dropped";
}

}  // namespace
}  // namespace brennoak::blobs::fs::entity_manager
