/*
 * Runs whole runners on a real runtime and a real state database in a temporary folder, with a
 * scripted driver in place of the download side. The fixture hands start_receivers its managed
 * parts; each test first scripts the driver, then adds a runner entry, starts it and watches the
 * status, the events and the recorded waits from the test thread. Runner tasks run on other
 * threads, so what both sides touch during a run is either atomic or behind a mutex. Waits are
 * recorded and not slept, which lets a test compare whole back-off sequences in milliseconds.
 */
#include "app/receiving/mod.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "app/state/state.h"
#include "core/disk/turns/clock.h"
#include "core/disk/turns/turns.h"
#include "core/store/sqlite/open.h"
#include "core/store/sqlite/store_test_support.h"
#include "platform/runtime/select.h"
#include "platform/shell/recording.h"
#include "tests/support/let_go.h"
#include "tests/support/lock_holder.h"
#include "tests/support/temp_dir.h"

namespace brennoak::app::receiving {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace te = core::transport_error;
namespace de = core::download_error;
using core::download::ReceiveEvent;
using Result = std::expected<std::uint64_t, core::DownloadError>;

// A latch a blocking thread or a task can wait on.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  // The predicate covers a release that came before the wait: the gate stays open once released,
  // so a late waiter passes at once.
  void wait() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return open; });
  }
};

// Stands for work that does not end within a test. The 24 hours are far beyond each test's limits,
// and the Cancelled result is there only because the coroutine must return something.
runtime::Task<Result> hang_forever() {
  (void)co_await runtime::sleep_for(24h);
  co_return std::unexpected(core::DownloadError(de::Cancelled{}));
}

// The download side as a test scripts it.
struct StandIn : ReceiveDriver {
  // Guards downloads and reports while a runner is alive. The scripts themselves are set before
  // start(), so the tests fill them without it.
  std::mutex mu;
  std::function<bool()> mark = [] { return true; };
  // One script per download call, taken from the front. Once the queue is empty a further call
  // hangs, so a runner that downloads more often than scripted stays there until it is stopped.
  std::deque<std::function<runtime::Task<Result>(Sink)>> downloads;
  // Left empty, following hangs, which keeps a runner resting at up_to_date.
  std::function<runtime::Task<Result>(std::uint64_t, FollowCheck)> following;
  std::optional<std::string> open_error;
  std::vector<std::pair<std::uint64_t, core::ReportState>> reports;
  std::atomic<int> give_backs{0}, closes{0}, download_calls{0};
  // When set, settled() does not end before the gate opens, as if a dropped download were still
  // writing.
  std::shared_ptr<Gate> settle_gate;
  std::atomic<bool> settled_done{false};

  runtime::Task<std::expected<void, std::string>> open() override {
    if (open_error) co_return std::unexpected(*open_error);
    co_return std::expected<void, std::string>{};
  }
  runtime::Task<std::expected<void, std::string>> close() override {
    ++closes;
    co_return std::expected<void, std::string>{};
  }
  bool has_mark() override { return mark(); }
  runtime::Task<Result> download(Sink sink) override {
    ++download_calls;
    // The script is moved into this local and the lock is dropped before anything is awaited. The
    // local also has to outlive the await: a coroutine lambda reads its captures from its closure
    // object, and here that object lives in this coroutine's frame.
    std::function<runtime::Task<Result>(Sink)> next;
    {
      std::lock_guard l(mu);
      if (!downloads.empty()) {
        next = std::move(downloads.front());
        downloads.pop_front();
      }
    }
    if (!next) {
      auto hanging = hang_forever();
      co_return co_await std::move(hanging);
    }
    auto running = next(sink);
    co_return co_await std::move(running);
  }
  runtime::Task<Result> follow(std::uint64_t seq, FollowCheck check) override {
    if (following) {
      auto f = following(seq, check);
      co_return co_await std::move(f);
    }
    auto hanging = hang_forever();
    co_return co_await std::move(hanging);
  }
  std::optional<core::space::SpaceError> take_room_shortfall() override { return std::nullopt; }
  void give_back_room() override { ++give_backs; }
  runtime::Task<std::expected<void, std::string>> send_report(std::uint64_t seq,
                                                              core::ReportState s) override {
    std::lock_guard l(mu);
    reports.emplace_back(seq, s);
    co_return std::expected<void, std::string>{};
  }
  // The gate is waited for on the blocking pool, since a condition variable would hold one of the
  // runtime's two workers. settled_done turns true only after the gate has opened, so a test can
  // tell that the runner saw the landings end.
  runtime::Task<void> settled() override {
    if (settle_gate) {
      auto gate = settle_gate;
      auto& rt_pool = *pool;
      auto waiting = [gate] { gate->wait(); };
      auto blocking = runtime::spawn_blocking(rt_pool, waiting);
      (void)co_await std::move(blocking);
    }
    settled_done = true;
  }
  // Not owned; the fixture points it at its runtime's pool before any runner starts.
  runtime::BlockingPool* pool = nullptr;
};

Result fails_with(core::DownloadError e) { return std::unexpected(std::move(e)); }
// Makes a script that answers with r at once and sends nothing to the sink. The result is copied
// into the closure, so one Result can serve several scripts.
std::function<runtime::Task<Result>(Sink)> gives(Result r) {
  return [r](Sink) -> runtime::Task<Result> { co_return r; };
}

// Members are destroyed in reverse order, so the temporary folder outlives the database in it and
// the runtime outlives the app that refers to it.
struct RunnerTest : ::testing::Test {
  brennoak::testing::TempDir dir;
  std::unique_ptr<runtime::Runtime> rt = *runtime::Runtime::build({.workers = 2});
  shell::RecordingApp app{*rt};
  fs::path data = dir.path() / "data";
  std::shared_ptr<core::store::StateStore> store = *core::store::open_state_database(data);
  std::shared_ptr<Receivers> receivers = std::make_shared<Receivers>();
  std::shared_ptr<ReceivingParts> parts = std::make_shared<ReceivingParts>();
  std::shared_ptr<Services> services = std::make_shared<Services>(stand_in_services());
  std::shared_ptr<core::MemorySecretStore> secrets = std::make_shared<core::MemorySecretStore>();
  std::shared_ptr<StandIn> driver = std::make_shared<StandIn>();
  // Guards sleeps and inhibits, which runner tasks append to while the test thread reads them.
  std::mutex mu;
  std::vector<Duration> sleeps;
  std::vector<bool> inhibits;
  core::store::JoinedVorle row = core::store::testing::joined_row(core::store::testing::new_vorle_id());
  core::Ticket ticket;

  RunnerTest() {
    auto st = std::make_shared<state::AppState>(
        data, store, core::disk::new_disk_turns(core::disk::system_turn_clock()), false);
    app.states().manage(st);
    app.states().manage(receivers);
    app.states().manage(parts);
    app.states().manage(services);
    // Each opening of the keys gives the same in-memory store, so a test can look up what a runner
    // saved there.
    services->open_keys = [this](core::store::StateStore&, const fs::path&)
        -> std::expected<std::shared_ptr<core::SecretStore>, AppError> { return secrets; };
    driver->pool = &rt->blocking_pool();
    // Each runner of a test gets this one driver, so its counters and reports add up over
    // restarts.
    parts->make_driver = [this](shell::App&, const RunnerInputs&) { return driver; };
    parts->new_inhibitor_slot = [this] {
      return std::function<void(bool)>([this](bool b) {
        std::lock_guard l(mu);
        inhibits.push_back(b);
      });
    };
    // Waits are recorded, not waited out; a stop still ends them.
    parts->sleep_or_woken = [this](Duration d, std::shared_ptr<StopSignal> stop) -> runtime::Task<bool> {
      {
        // The inner block ends the lock before the await below, so the mutex is not held while the
        // task is suspended.
        std::lock_guard l(mu);
        sleeps.push_back(d);
      }
      co_await runtime::sleep_for(1ms);
      // Keeps the real wait's contract: true after a full wait, false once the stop is raised.
      co_return !stop->stopped();
    };
    // Shorter than the default of 10 seconds, so a test can outwait the grace in half a second.
    parts->stop_grace = 300ms;
    row.output_dir = dir.path() / "out";
    fs::create_directories(row.output_dir);
    EXPECT_TRUE(store->add_joined_vorle(row));
    ticket.vorle_id = row.vorle_id;
  }
  // Runners must end before the members go: the closures in parts capture this fixture and write
  // to its vectors.
  ~RunnerTest() override {
    rt->block_on(stop_all_receivers(*receivers, 5s));
  }
  // Returns when start_receivers has finished, so a test may read task() or the status straight
  // afterwards.
  void start(bool unpause = false) {
    rt->block_on(start_receivers(app, row.vorle_id, ticket, row.output_dir, unpause));
  }
  ReceiverStatus status() { return receiver_status(*receivers, row.vorle_id); }
  std::shared_ptr<RunnerTask> task() {
    std::lock_guard l(receivers->runners_mu);
    return receivers->runners[row.vorle_id].task;
  }
  // Polls every 2 ms and asks once more after the limit, so a condition that came true during the
  // last sleep still counts.
  template <class P>
  bool eventually(P pred, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return pred();
  }
  std::vector<Duration> recorded_sleeps() {
    std::lock_guard l(mu);
    return sleeps;
  }
};

// Two refusals in turn: first the vorle has no entry, then it has one but stopping is set. Neither
// may leave a task, change the status or send an event.
TEST_F(RunnerTest, NothingStartsWithoutAnEntryOrWhileExiting) {
  start();
  EXPECT_TRUE(receivers->runners.empty());
  EXPECT_EQ(status(), ReceiverStatus{});
  insert_runner(*receivers, row.vorle_id, std::nullopt);
  receivers->stopping = true;
  start();
  EXPECT_EQ(task(), nullptr);
  EXPECT_EQ(status(), ReceiverStatus{});
  EXPECT_TRUE(app.events().empty());
}

TEST_F(RunnerTest, ALockAnotherProgramHoldsStopsTheStart) {
  {
    // The holder must be alive during start(), as it takes the lock path the runner needs. The
    // status is read after the lock is free again, so the stop is seen to last.
    brennoak::testing::LockHolder other(core::download_lock_path(data, row.vorle_id));
    insert_runner(*receivers, row.vorle_id, std::nullopt);
    start();
  }
  EXPECT_EQ(status(), (ReceiverStatus{"stopped", kOtherProgramWords}));
  EXPECT_EQ(task(), nullptr);
}

TEST_F(RunnerTest, AMissingMarkWaitsOnceInWordsUntilItIsBack) {
  std::atomic<int> checks{0};
  // Checks 1, 2 and 3 find no mark and the fourth does, which makes three waits of 15 seconds and
  // then one download.
  driver->mark = [&] { return ++checks > 3; };
  driver->downloads.push_back(gives(Result(5)));
  insert_runner(*receivers, row.vorle_id, std::nullopt);
  start();
  auto changes = [&] {
    std::size_t n = 0;
    for (auto& e : app.events()) n += e.event == "received-changed";
    return n;
  };
  // The status is set before its event goes out: wait for both.
  ASSERT_TRUE(eventually([&] { return status().state == "up_to_date" && changes() >= 3; }));
  EXPECT_EQ(driver->download_calls, 1);
  auto s = recorded_sleeps();
  ASSERT_EQ(s.size(), 3u);
  for (auto d : s) EXPECT_EQ(d, 15s);
  // starting, one waiting, up to date
  EXPECT_EQ(changes(), 3u);
}

TEST_F(RunnerTest, UnreachableWaitsDoubleAndStartOverOnAnotherKindOrSuccess) {
  // Seven times unreachable gives 15, 30, 60, 120 and 240 seconds, then 300 twice, because 480 is
  // cut to the cap. Refused is another kind and starts over at 15; the next two unreachable ones
  // give 15 and 30.
  auto away = fails_with(core::TransportError(te::Unreachable{"gone"}));
  for (int i = 0; i < 7; ++i) driver->downloads.push_back(gives(away));
  driver->downloads.push_back(gives(fails_with(core::TransportError(te::Refused{}))));
  driver->downloads.push_back(gives(away));
  driver->downloads.push_back(gives(away));
  driver->downloads.push_back(gives(Result(3)));
  // Following fails once with the owner gone, then waits.
  std::atomic<int> follows{0};
  driver->following = [&](std::uint64_t, FollowCheck) -> runtime::Task<Result> {
    // The download before this succeeded, so the owner going away during following waits 15
    // seconds again and not 60.
    if (follows++ == 0) co_return away;
    auto h = hang_forever();
    co_return co_await std::move(h);
  };
  driver->downloads.push_back(gives(Result(3)));
  insert_runner(*receivers, row.vorle_id, std::nullopt);
  start();
  // up_to_date already shows after the first success, when only 7 + 1 + 2 = 10 waits are recorded.
  // Asking for 11 makes the test wait for the failed following too.
  ASSERT_TRUE(eventually([&] { return recorded_sleeps().size() >= 11 && status().state == "up_to_date"; }));
  std::vector<Duration> expected = {15s, 30s, 60s, 120s, 240s, 300s, 300s, 15s, 15s, 30s, 15s};
  EXPECT_EQ(recorded_sleeps(), expected);
}

TEST_F(RunnerTest, AFatalErrorStopsWithWordsAndOneLastReport) {
  driver->downloads.push_back([](Sink sink) -> runtime::Task<Result> {
    // The offered version 4 is the seq that the last report must carry, although nothing of it was
    // completed.
    sink(core::download::Step(core::download::step::VersionOffered{4}));
    sink(core::download::Step(core::download::step::RoundBegins{10}));
    co_return std::unexpected(core::DownloadError(de::RecordRejected{{core::ManifestRecordError::Kind::BadSignature}}));
  });
  insert_runner(*receivers, row.vorle_id, std::nullopt);
  start();
  auto t = task();
  ASSERT_TRUE(t);
  // Waits for the runner's body to end, so that the reports and the close count below are final.
  rt->block_on(t->wait());
  EXPECT_EQ(status(), (ReceiverStatus{"stopped",
                                      "What came does not belong to this sharing link. Ask the sender for a new one."}));
  std::lock_guard l(driver->mu);
  ASSERT_FALSE(driver->reports.empty());
  EXPECT_EQ(driver->reports.back(), (std::pair<std::uint64_t, core::ReportState>{
                                        4, core::ReportState::waiting(core::WaitReason::Other)}));
  EXPECT_EQ(driver->closes, 1);
  EXPECT_GE(driver->give_backs, 1);
  EXPECT_TRUE(secrets->get(core::SecretName::reader_key(row.vorle_id)).value()) << "made by the runner";
}

TEST_F(RunnerTest, NetworkThatCannotStartStopsAtOnce) {
  // No download is scripted: a runner that went on regardless would hang in the wait below. A
  // driver whose open failed is not closed either, hence the 0.
  driver->open_error = "could not start networking: no";
  insert_runner(*receivers, row.vorle_id, std::nullopt);
  start();
  rt->block_on(task()->wait());
  EXPECT_EQ(status(), (ReceiverStatus{"stopped", kNetworkWords}));
  EXPECT_EQ(driver->closes, 0);
}

TEST_F(RunnerTest, AStopDuringADownloadEndsWithinTheGraceAfterItsLandings) {
  // A download that ignores the stop, with a blocking landing still writing once it is dropped.
  driver->settle_gate = std::make_shared<Gate>();
  brennoak::testing::LetGo let_go([gate = driver->settle_gate] { gate->release(); });
  driver->downloads.push_back([](Sink sink) -> runtime::Task<Result> {
    sink(core::download::Step(core::download::step::RoundBegins{100}));
    auto h = hang_forever();
    co_return co_await std::move(h);
  });
  insert_runner(*receivers, row.vorle_id, std::nullopt);
  start();
  ASSERT_TRUE(eventually([&] { return status().state == "downloading"; }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return !inhibits.empty() && inhibits.back();
  }));
  auto t = task();
  auto began = std::chrono::steady_clock::now();
  t->stop();
  std::atomic<bool> ended{false};
  // The wait needs a thread of its own, because this one must still check that the runner has not
  // ended and then open the gate.
  std::thread waiter([&] {
    rt->block_on(t->wait());
    ended = true;
  });
  // 500 ms is past the 300 ms grace, so the hanging download has been given up by now and only
  // settled() can hold the runner back.
  ASSERT_TRUE(eventually([&] { return std::chrono::steady_clock::now() - began > 500ms; }));
  EXPECT_FALSE(ended) << "the landings still write";
  // Has to come before the join; the runner ends only after the gate is open.
  let_go.now();
  waiter.join();
  EXPECT_TRUE(driver->settled_done);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  std::lock_guard l(mu);
  EXPECT_FALSE(inhibits.back()) << "the inhibitor was given back";
}

TEST_F(RunnerTest, AStopEndsARunnerStuckInTheMarkCheck) {
  auto gate = std::make_shared<Gate>();
  brennoak::testing::LetGo let_go([gate] { gate->release(); });
  std::atomic<bool> in_check{false};
  driver->mark = [gate, &in_check] {
    in_check = true;
    gate->wait();
    return true;
  };
  insert_runner(*receivers, row.vorle_id, std::nullopt);
  start();
  // Makes sure the check is already blocked when the stop comes. The gate is still shut during the
  // removal, so the runner has to end without the check's answer.
  ASSERT_TRUE(eventually([&] { return in_check.load(); }));
  auto began = std::chrono::steady_clock::now();
  rt->block_on(remove_runner(*receivers, row.vorle_id));  // stops and waits without a limit
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST_F(RunnerTest, StartingAgainStopsTheOldRunnerAndKeepsTheLock) {
  insert_runner(*receivers, row.vorle_id, std::nullopt);
  // Paused in the database first, so that the check after start(true) proves the unpause was
  // saved.
  ASSERT_TRUE(store->update_joined(row.vorle_id, core::store::JoinedChange{core::store::JoinedChange::Paused{true}}));
  start(true);
  auto first = task();
  ASSERT_TRUE(first);
  EXPECT_FALSE(store->joined_vorle(row.vorle_id).value()->paused);
  auto lock_path = core::download_lock_path(data, row.vorle_id);
  // An empty value means someone holds the lock. value() throws when the lock call itself failed,
  // so such a failure cannot pass for a held lock.
  EXPECT_FALSE(core::try_lock_file(lock_path).value()) << "held";
  // Only the second start's events are left for the last check.
  app.clear_events();
  start();
  auto second = task();
  EXPECT_NE(first, second);
  rt->block_on(first->wait());  // ended
  EXPECT_FALSE(core::try_lock_file(lock_path).value()) << "still held";
  EXPECT_FALSE(app.events().empty());
}

TEST(SavedTicket, MissingAndDamagedLinks) {
  core::MemorySecretStore secrets;
  core::VorleId id{{1}};
  auto gone = saved_ticket(secrets, id);
  ASSERT_FALSE(gone);
  // The saved words begin in lower case and have no full stop; receiving_error_words adds both.
  EXPECT_EQ(receiving_error_words(gone.error()),
            "Its sharing link is no longer saved on this computer; forget it and add it again.");
  // 0xff cannot occur in UTF-8, so this link fails as text. The next one is good text that does
  // not parse as a ticket; both must end in the same words.
  std::vector<std::uint8_t> not_utf8 = {0xff, 0xfe, 0x41};
  ASSERT_TRUE(secrets.set(core::SecretName::vorle_ticket(id), not_utf8));
  EXPECT_EQ(saved_ticket(secrets, id).error().message(), kLinkDamaged);
  std::string text = "not a ticket";
  ASSERT_TRUE(secrets.set(core::SecretName::vorle_ticket(id),
                          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  EXPECT_EQ(saved_ticket(secrets, id).error().message(), kLinkDamaged);
}

}  // namespace
}  // namespace brennoak::app::receiving
