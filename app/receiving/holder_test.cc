#include "app/receiving/holder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/lock_file/lock_file.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task_handle.h"
#include "platform/shell/recording.h"
#include "tests/support/ends_within.h"
#include "tests/support/temp_dir.h"

namespace brennoak::app::receiving {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A runner that ends when told to stop, unless it ignores the signal.
class FakeRunner : public RunnerTask {
 public:
  explicit FakeRunner(bool ignores = false) : ignores_(ignores) {
    auto [tx, rx] = runtime::oneshot<int>();
    tx_ = std::make_shared<runtime::OneshotSender<int>>(std::move(tx));
    rx_ = std::make_shared<runtime::OneshotReceiver<int>>(std::move(rx));
  }
  void stop() override {
    ++stops;
    // The sender is used up by its first send and then reset, so a second stop, or a finish after
    // a stop, only counts or does nothing.
    if (!ignores_ && tx_) {
      (void)std::move(*tx_).send(1);
      tx_.reset();
    }
  }
  runtime::Task<void> wait() override {
    // The frame holds its own share of the receiver, so the wait does not depend on this object's
    // member.
    auto rx = rx_;
    (void)co_await rx->recv();
  }
  // Ends it, signal or not.
  void finish() {
    if (tx_) {
      (void)std::move(*tx_).send(1);
      tx_.reset();
    }
  }
  std::atomic<int> stops{0};

 private:
  bool ignores_;
  std::shared_ptr<runtime::OneshotSender<int>> tx_;
  std::shared_ptr<runtime::OneshotReceiver<int>> rx_;
};

struct HolderTest : ::testing::Test {
  // Members are destroyed in reverse order: locks still held in `receivers` close before the
  // runtime and the folder go.
  brennoak::testing::TempDir dir;
  std::unique_ptr<runtime::Runtime> rt = *runtime::Runtime::build({.workers = 2});
  shell::RecordingApp app{*rt};
  Receivers receivers;
  core::VorleId id{{3}};

  // Expects that nobody holds the file yet.
  core::LockFile lock(const char* name) {
    return std::move(**core::try_lock_file(dir.path() / name));
  }
  // Probes by taking the lock; a lock it gets is closed again on return, so a probe leaves the
  // file as it was.
  bool lock_free(const char* name) {
    auto r = core::try_lock_file(dir.path() / name);
    return r && r->has_value();
  }
  // Creates an entry without a lock when the vorle has none, and keeps the lock of an existing
  // one.
  void put_task(const core::VorleId& v, std::shared_ptr<RunnerTask> t) {
    std::lock_guard g(receivers.runners_mu);
    receivers.runners[v].task = std::move(t);
  }
};

TEST_F(HolderTest, InsertReplacesAnEntryClosingItsLockWithoutStoppingItsTask) {
  auto runner = std::make_shared<FakeRunner>();
  insert_runner(receivers, id, lock("a.lock"));
  put_task(id, runner);
  EXPECT_FALSE(lock_free("a.lock"));
  insert_runner(receivers, id, std::nullopt);
  EXPECT_TRUE(lock_free("a.lock"));
  EXPECT_EQ(runner->stops, 0);
  // The new entry has neither lock nor task, yet it counts.
  EXPECT_TRUE(rt->block_on(is_running(receivers, id)));
  EXPECT_FALSE(rt->block_on(is_running(receivers, core::VorleId{{4}})));
}

TEST_F(HolderTest, RemoveStopsTheRunnerClearsTheTablesAndHandsBackTheLock) {
  auto runner = std::make_shared<FakeRunner>();
  insert_runner(receivers, id, lock("a.lock"));
  put_task(id, runner);
  set_status(receivers, id, ReceiverStatus{"downloading"});
  receivers.saved_lines[id].push_back({"a", "b", 1});
  receivers.listings[id] = std::make_shared<core::Manifest>();
  auto handed = rt->block_on(remove_runner(receivers, id));
  EXPECT_EQ(runner->stops, 1);
  ASSERT_TRUE(handed);
  EXPECT_FALSE(lock_free("a.lock")) << "the caller decides when it closes";
  EXPECT_TRUE(receivers.runners.empty());
  EXPECT_TRUE(receivers.status.empty());
  EXPECT_TRUE(receivers.saved_lines.empty());
  EXPECT_TRUE(receivers.listings.empty());

  set_status(receivers, id, ReceiverStatus{"stopped"});
  EXPECT_FALSE(rt->block_on(remove_runner(receivers, id)));
  EXPECT_TRUE(receivers.status.empty()) << "cleared even without an entry";
}

TEST_F(HolderTest, StatusReadsMarksAndReceivingNow) {
  EXPECT_EQ(receiver_status(receivers, id), ReceiverStatus{});
  set_status(receivers, core::VorleId{{1}}, ReceiverStatus{"downloading"});
  set_status(receivers, core::VorleId{{2}}, ReceiverStatus{"getting_more"});
  set_status(receivers, core::VorleId{{5}}, ReceiverStatus{"starting"});
  set_status(receivers, core::VorleId{{6}}, ReceiverStatus{"waiting"});
  // Four vorles have a status, but only "downloading" and "getting_more" count, which gives 2.
  EXPECT_EQ(receiving_now(receivers).size(), 2u);

  set_status(receivers, id, ReceiverStatus{"waiting", "w", 1, 2, 77, true});
  mark_receiver_stopped(app, receivers, id, "Words.");
  // The counts 1 and 2, the time 77 and the network flag must all fall back to their defaults.
  EXPECT_EQ(receiver_status(receivers, id), (ReceiverStatus{"stopped", "Words."}));
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].event, "received-changed");
}

TEST_F(HolderTest, StopAllTellsEveryRunnerFirstAndKeepsTheEntries) {
  auto a = std::make_shared<FakeRunner>();
  auto b = std::make_shared<FakeRunner>();
  insert_runner(receivers, core::VorleId{{1}}, lock("a.lock"));
  put_task(core::VorleId{{1}}, a);
  put_task(core::VorleId{{2}}, b);
  insert_runner(receivers, core::VorleId{{3}}, std::nullopt);  // paused: nothing to wait for
  rt->block_on(stop_all_receivers(receivers));
  EXPECT_EQ(a->stops, 1);
  EXPECT_EQ(b->stops, 1);
  EXPECT_TRUE(receivers.stopping.load());
  EXPECT_EQ(receivers.runners.size(), 3u);
  EXPECT_FALSE(lock_free("a.lock"));
}

TEST_F(HolderTest, RunnersThatIgnoreTheSignalEachCostTheirOwnLimit) {
  put_task(core::VorleId{{1}}, std::make_shared<FakeRunner>(true));
  put_task(core::VorleId{{2}}, std::make_shared<FakeRunner>(true));
  auto began = std::chrono::steady_clock::now();
  rt->block_on(stop_all_receivers(receivers, 150ms));
  // The waits follow one another, 150 ms + 150 ms = 300 ms; a limit shared by both would end after
  // about 150 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
}

// A removal (as a start or a pause) holds the runners lock while its old runner ends, without a
// limit; the exit does not queue behind it.
TEST_F(HolderTest, StopAllDoesNotWaitBehindAHolderOfTheRunnersLock) {
  auto stuck = std::make_shared<FakeRunner>(true);
  auto other = std::make_shared<FakeRunner>(true);
  put_task(core::VorleId{{1}}, stuck);
  put_task(core::VorleId{{2}}, other);
  auto removing = runtime::spawn_task(rt->executor(), [](Receivers& r) -> runtime::Task<void> {
    (void)co_await remove_runner(r, core::VorleId{{1}});
  }(receivers));
  while (stuck->stops.load() == 0) std::this_thread::yield();  // it holds the lock from here on
  // The 60 s are only a ceiling against a hang; two limits of 10 ms should be over far sooner.
  EXPECT_TRUE(brennoak::testing::ends_within(60s, [&] { rt->block_on(stop_all_receivers(receivers, 10ms)); }));
  EXPECT_EQ(other->stops, 1);
  EXPECT_TRUE(receivers.stopping.load());
  // Lets the removal end, so the join below returns before `receivers` is destroyed.
  stuck->finish();
  (void)rt->block_on(removing.join());
}

}  // namespace
}  // namespace brennoak::app::receiving
