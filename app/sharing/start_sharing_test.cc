/*
 * Runs start_sharing, record_start, finish_waiting_work and mount_vorle against the fixture's
 * state, then checks the slot's word, the events sent, the tray refreshes and the share lock. A
 * test usually puts a slot in place, runs the task to its end with block_on and reads the slot
 * back under serving_mu. Some tests replace a function in the shared Services object, either to
 * change the slot in the middle of a start or to note a call instead of really serving. Servings
 * that do start hold a lock, so a test stops them or lets them end by themselves.
 */
#include "app/sharing/start_sharing.h"

#include <gtest/gtest.h>
#include <atomic>
#include <fstream>

#include "app/drive/drive.h"
#include "app/problems/problems.h"
#include "app/serving/test_fixture.h"
#include "app/sharing/sharing.h"
#include "app/words/words.h"

namespace brennoak::app::sharing {
namespace {

using brennoak::testing::LockHolder;
using serving::testing::ServingFixture;

// Each helper here takes serving_mu itself, so a test must not call one while it holds that mutex:
// it is not recursive.
struct StartSharingTest : ServingFixture {
  std::string word(const core::VorleId& id) {
    // Uses find, not operator[], so that asking does not create a slot: "none" means no entry at
    // all, which differs from an Off slot.
    std::lock_guard lock(st->serving_mu);
    auto it = st->serving.find(id);
    return it == st->serving.end() ? "none" : it->second.word();
  }
  void set(const core::VorleId& id, state::ServingSlot slot) {
    std::lock_guard lock(st->serving_mu);
    st->serving[id] = std::move(slot);
  }
  // Turns the slot Off under the lock but waits for the stop only after releasing it. The local
  // pointer keeps the serving alive once the slot has dropped its own.
  void stop(const core::VorleId& id) {
    std::shared_ptr<RunningServing> s;
    {
      std::lock_guard lock(st->serving_mu);
      auto* on = std::get_if<state::ServingSlot::On>(&st->serving[id].value);
      if (on) s = on->serving;
      st->serving[id].value = state::ServingSlot::Off{};
    }
    if (s) rt->block_on(serving::stop_serving(s));
  }
};

TEST_F(StartSharingTest, AStartingOnOrBusySlotIsLeftAsItIs) {
  auto id = core::store::testing::new_vorle_id();
  // The On slot holds a null serving. That is enough here, because the start has to turn back on
  // the kind of slot alone.
  std::vector<state::ServingSlot> slots = {{state::ServingSlot::Starting{}},
                                           {state::ServingSlot::On{}},
                                           {state::ServingSlot::Busy{"Removing\u2026"}}};
  for (auto& slot : slots) {
    auto before = slot.word();
    set(id, slot);
    rt->block_on(start_sharing(app, id));
    EXPECT_EQ(word(id), before);
  }
  // A start that goes ahead sends an event and refreshes the tray as soon as it begins, so zero of
  // both shows that the slot was not changed even for a moment.
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(tray_refreshes.load(), 0);
}

TEST_F(StartSharingTest, AVorleWithoutASlotStartsThenIsOn) {
  auto id = make_vorle();
  rt->block_on(start_sharing(app, id));
  EXPECT_EQ(word(id), "on");
  // One event and one tray refresh come when the start begins, and one more of each when its
  // outcome is stored.
  EXPECT_EQ(count("sharing-changed"), 2u);
  EXPECT_EQ(tray_refreshes.load(), 2);
  // The lock's status differs from 0 while the serving runs and is 0 after the stop, so
  // stop_serving finishes only once the lock is free.
  EXPECT_EQ(flock_status(id), 99);
  stop(id);
  EXPECT_EQ(flock_status(id), 0);
}

TEST_F(StartSharingTest, AFailedStartShowsItsWordsAndALaterStartReplacesThem) {
  auto id = make_vorle();
  {
    // Holding the vorle's share lock makes the start fail. The inner scope ends before the second
    // start, which then finds the lock free.
    LockHolder other(core::share_lock_path(st->data_folder, id));
    core::store::testing::LogCapture logs;
    rt->block_on(start_sharing(app, id));
    EXPECT_EQ(word(id), "failed");
    EXPECT_EQ(logs.with_message("sharing did not start").size(), 1u);
    auto events = app.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].event, "sharing-changed");
  }
  // Failed is not one of the slots that turn a start away, so the same call tries again without
  // anyone clearing the slot first.
  rt->block_on(start_sharing(app, id));
  EXPECT_EQ(word(id), "on");
  stop(id);
}

TEST_F(StartSharingTest, SharingStoppedDuringTheStartStopsTheNewServingAndStaysOff) {
  auto id = make_vorle();
  // The first refresh falls between the slot turning Starting and the outcome being stored, which
  // is the moment a stop has to hit. The counter goes from 0 to 1 and the slot turns Off; the
  // outcome then finds no Starting slot and is not stored, so no second event or refresh follows.
  services->refresh_tray = [this, id](shell::App&) -> runtime::Task<void> {
    // The user stops sharing while the serving starts.
    if (++tray_refreshes == 1) set(id, {state::ServingSlot::Off{}});
    co_return;
  };
  rt->block_on(start_sharing(app, id));
  EXPECT_EQ(word(id), "off");
  EXPECT_EQ(count("sharing-changed"), 1u);
  EXPECT_EQ(tray_refreshes.load(), 1);
  EXPECT_EQ(flock_status(id), 0) << "the serving that started was stopped at once";
}

// The real folder watcher of the serving, kept by the test so that it can end its wake stream.
struct WatcherKept : StartSharingTest {
  // Not owned: the factory hands the watcher itself to its caller, so this pointer is good only
  // while the serving keeps that watcher. A later start replaces it.
  std::atomic<core::watcher::FolderWatcher*> made{nullptr};
  WatcherKept() {
    settings->make_watcher = [this](const std::filesystem::path& root) {
      auto w = core::watcher::make_folder_watcher(root);
      if (w) made = w->get();
      return w;
    };
  }
  // The watcher's stream ends, as when nothing can feed it any more.
  void end_watcher_stream() {
    // A fatal assertion leaves only this helper, not the test that called it.
    ASSERT_NE(made.load(), nullptr);
    made.load()->wakes().close();
  }
  std::string failed_text(const core::VorleId& id) {
    std::lock_guard lock(st->serving_mu);
    auto* failed = std::get_if<state::ServingSlot::Failed>(&st->serving[id].value);
    return failed ? failed->text : "not failed";
  }
};

TEST_F(WatcherKept, AServingWhoseWatcherStreamEndsTurnsItsSlotFailedAndFreesItsLock) {
  auto id = make_vorle();
  rt->block_on(start_sharing(app, id));
  ASSERT_EQ(word(id), "on");
  std::shared_ptr<RunningServing> running;
  {
    // The test keeps its own pointer because the slot drops its one on turning Failed, and the
    // serving's task and ended_by_itself are still read after that.
    std::lock_guard lock(st->serving_mu);
    running = std::get<state::ServingSlot::On>(st->serving[id].value).serving;
  }
  auto* serving = dynamic_cast<serving::Serving*>(running.get());
  ASSERT_NE(serving, nullptr);
  ASSERT_EQ(count("sharing-changed"), 2u);
  ASSERT_EQ(tray_refreshes.load(), 2);

  end_watcher_stream();
  // The end is handled by the runtime's tasks, not by this thread, so the test has to poll. The
  // start made two events; the third belongs to the change to Failed.
  ASSERT_TRUE(eventually_long([&] { return count("sharing-changed") == 3; }));
  EXPECT_EQ(word(id), "failed");
  EXPECT_EQ(failed_text(id), serving::kStoppedByItself);
  EXPECT_EQ(tray_refreshes.load(), 3);
  EXPECT_TRUE(eventually_long([&] { return serving->task.is_finished(); }));
  EXPECT_EQ(flock_status(id), 0) << "the locks are closed before the slot turns";
  EXPECT_TRUE(serving->ended_by_itself());
}

TEST_F(WatcherKept, AServingThatEndedBeforeItsStartWasRecordedIsStoredFailedNotOn) {
  auto id = make_vorle();
  set(id, {state::ServingSlot::Starting{}});
  // Starts the serving without storing the outcome, so the slot stays at Starting. This opens the
  // gap between a start and its record_start, in which the serving can end unnoticed.
  StartOutcome started = start(id);
  ASSERT_TRUE(started) << started.error().chain_text();
  end_watcher_stream();
  ASSERT_TRUE(eventually_long([&] { return (*started)->task.is_finished(); }));
  EXPECT_EQ(word(id), "starting") << "its own end found no On slot to turn";
  EXPECT_EQ(count("sharing-changed"), 0u);

  // True means that the outcome was stored, not that the vorle is being served: here what is
  // stored is Failed.
  EXPECT_TRUE(record_start(*st, id, started));
  EXPECT_EQ(failed_text(id), serving::kStoppedByItself);
  EXPECT_EQ(flock_status(id), 0);

  // A serving still running is stored On; a slot another command changed is left alone.
  auto other = make_vorle();
  set(other, {state::ServingSlot::Starting{}});
  StartOutcome running = start(other);
  ASSERT_TRUE(running) << running.error().chain_text();
  EXPECT_TRUE(record_start(*st, other, running));
  EXPECT_EQ(word(other), "on");
  set(other, {state::ServingSlot::Off{}});
  EXPECT_FALSE(record_start(*st, other, running));
  EXPECT_EQ(word(other), "off");
  // The slot was set to Off without a stop and record_start refused the outcome, so nothing else
  // will end this serving.
  rt->block_on(serving::stop_serving(*running));
}

TEST_F(StartSharingTest, WaitingWorkKeepsItsMessagesWhenALaterStepFailsAsAWhole) {
  auto open_keys = services->open_keys;
  // The step itself succeeds and returns two failures, so each becomes a message of its own. The
  // error marked Words::Database is shown with the fixed database words instead of its own text
  // "db".
  ForgettingFn two = [](core::store::StateStore&, core::SecretStore&,
                        const std::filesystem::path&) -> std::expected<WaitingFailures, AppError> {
    return WaitingFailures{{"Holiday", AppError("the folder is gone")},
                           {"Work", AppError("db", Words::Database)}};
  };
  auto r = finish_waiting_work(*store, st->data_folder, open_keys, two);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{
                    "Forgetting \u201cHoliday\u201d is not finished: the folder is gone",
                    std::string("Forgetting \u201cWork\u201d is not finished: ") +
                        words::kDatabaseWords}));

  auto nothing = finish_waiting_work(*store, st->data_folder, open_keys, no_forgetting());
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());

  ForgettingFn whole = [](core::store::StateStore&, core::SecretStore&,
                          const std::filesystem::path&) -> std::expected<WaitingFailures, AppError> {
    return std::unexpected(AppError("db", Words::Database));
  };
  // An error of the forgetting step does not become an error of the call. Nothing was gathered
  // before it, so the list holds only that error's words.
  auto failed = finish_waiting_work(*store, st->data_folder, open_keys, whole);
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, (std::vector<std::string>{words::kDatabaseWords}));
}

// A serving with nothing behind it, for slots that must be On with a pointer that is not null.
class StillServing final : public RunningServing {
 public:
  std::uint64_t readers() const override { return 0; }
};

// Mounting: the drive, then sharing again only where it is wanted and not running.
TEST_F(StartSharingTest, MountingStartsSharingOnlyWhereItIsWantedAndNotRunning) {
  // The bookmarks file lies below XDG_CONFIG_HOME, so the variable is pointed into the temporary
  // folder. The old value is copied to a string first, since setenv may invalidate what getenv
  // returned.
  std::string old_config = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  std::vector<core::VorleId> started;
  // mount_vorle reaches the start through Services, so this replacement notes the vorle and leaves
  // its slot as the case set it.
  services->start_sharing = [&started](shell::App&, core::store::OwnedVorle row) -> runtime::Task<void> {
    started.push_back(row.vorle_id);
    co_return;
  };
  struct Case {
    const char* what;
    bool wanted;
    // nullopt leaves the vorle without any entry in the map, which is not the same as an Off slot.
    std::optional<state::ServingSlot> slot;
    bool starts;
  } cases[] = {
      {"not wanted", false, std::nullopt, false},
      {"wanted, no slot", true, std::nullopt, true},
      {"wanted, failed", true, state::ServingSlot{state::ServingSlot::Failed{"no"}}, true},
      {"wanted, on", true, state::ServingSlot{state::ServingSlot::On{std::make_shared<StillServing>()}},
       false},
      {"wanted, starting", true, state::ServingSlot{state::ServingSlot::Starting{}}, false},
  };
  for (const auto& c : cases) {
    // A new vorle for each case keeps bookmarks and slots apart. The tray counter runs on through
    // the cases, so it is compared with its value before the mount.
    auto id = make_vorle();
    ASSERT_TRUE(store->set_sharing_wanted(id, c.wanted));
    if (c.slot) set(id, *c.slot);
    started.clear();
    app.clear_events();
    int refreshes = tray_refreshes.load();
    rt->block_on(mount_vorle(app, id));
    EXPECT_TRUE(drive::has_bookmark(folder(id))) << c.what;
    EXPECT_EQ(count("mount-changed"), 1u) << c.what;
    EXPECT_EQ(tray_refreshes.load(), refreshes + 1) << c.what;
    // Comparing whole vectors also catches a vorle that is started twice.
    EXPECT_EQ(started, c.starts ? std::vector<core::VorleId>{id} : std::vector<core::VorleId>{})
        << c.what;
  }

  // A busy vorle is only told.
  auto busy = make_vorle();
  set(busy, {state::ServingSlot::Busy{"Renaming\u2026"}});
  app.clear_events();
  started.clear();
  rt->block_on(mount_vorle(app, busy));
  auto shown = problems::problem_for(app.state<problems::Problems>(), busy);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->message, kBusyMountText);
  // The missing bookmark shows that a busy vorle is turned away before the drive is touched, not
  // just before the sharing step.
  EXPECT_FALSE(drive::has_bookmark(folder(busy)));
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(word(busy), "busy");
  ::setenv("XDG_CONFIG_HOME", old_config.c_str(), 1);
}

// A mount that fails restarts a sharing that is on: it may stand on a folder that is not there.
TEST_F(StartSharingTest, AFailedMountRestartsSharingThatIsOn) {
  std::string old_config = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  std::vector<core::VorleId> started;
  services->start_sharing = [&started](shell::App&, core::store::OwnedVorle row) -> runtime::Task<void> {
    started.push_back(row.vorle_id);
    co_return;
  };
  std::atomic<int> stopped{0};
  // StillServing has no running task to end, so the stop is only counted.
  services->stop_serving = [&stopped](std::shared_ptr<RunningServing>) -> runtime::Task<void> {
    ++stopped;
    co_return;
  };
  auto id = make_vorle();
  ASSERT_TRUE(store->set_sharing_wanted(id, true));
  set(id, {state::ServingSlot::On{std::make_shared<StillServing>()}});
  const auto gtk = dir.path() / "config" / "gtk-3.0" / "bookmarks";
  std::filesystem::create_directories(gtk.parent_path());
  std::ofstream(gtk) << "\xff";  // unreadable as text: the bookmarks cannot be written

  rt->block_on(mount_vorle(app, id));
  auto shown = problems::problem_for(app.state<problems::Problems>(), id);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->message.starts_with(kMountFailedPrefix)) << shown->message;
  // In the table above a slot that is On is left alone; here the failed mount alone causes one
  // stop followed by one start.
  EXPECT_EQ(stopped.load(), 1) << "the old serving is stopped";
  EXPECT_EQ(started, std::vector<core::VorleId>{id});
  ::setenv("XDG_CONFIG_HOME", old_config.c_str(), 1);
}

}  // namespace
}  // namespace brennoak::app::sharing
