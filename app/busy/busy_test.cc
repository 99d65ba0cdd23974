/*
 * Checks the busy slots against a real state database and a recording shell, with the services
 * that stop a serving, refresh the tray and start sharing replaced by coroutines that write to a
 * log. The tests put slots straight into the serving map, run the call to its end with block_on,
 * then compare the slot and the log. The last one runs commands and tray refreshes on several
 * threads at once to look for a deadlock.
 */
#include "app/busy/busy.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/problems/problems.h"
#include "app/receiving/holder.h"
#include "app/seams/seams.h"
#include "core/disk/turns/clock.h"
#include "core/disk/turns/turns.h"
#include "core/store/sqlite/open.h"
#include "core/store/sqlite/store_test_support.h"
#include "platform/shell/recording.h"
#include "tests/support/temp_dir.h"

namespace brennoak::app::busy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::store::testing::new_vorle_id;
using core::store::testing::owned_row;
using state::ServingSlot;

// Just enough of a serving to fill an On slot; its stop is seen through the log, since
// stop_serving is replaced.
struct FakeServing : RunningServing {
  std::uint64_t readers() const override { return 0; }
};

// Member order matters: app is built from *rt, so rt must be declared before it, and the database
// opens inside dir.
struct BusyTest : ::testing::Test {
  testing::TempDir dir;
  std::unique_ptr<runtime::Runtime> rt = *runtime::Runtime::build({.workers = 2});
  shell::RecordingApp app{*rt};
  std::shared_ptr<core::store::StateStore> store;
  std::shared_ptr<state::AppState> st;
  std::shared_ptr<Services> services = std::make_shared<Services>(stand_in_services());
  // Guards log, which runtime workers and the test's own thread both reach.
  std::mutex mu;
  // What happened, in order: "stop", "tray", "start", and events as "event:<name>".
  std::vector<std::string> log;
  std::atomic<int> tray_reads{0};

  BusyTest() {
    store = *core::store::open_state_database(dir.path() / "data");
    st = std::make_shared<state::AppState>(
        dir.path() / "data", store, core::disk::new_disk_turns(core::disk::system_turn_clock()),
        false);
    // The lambda is itself a coroutine: its captured this lives in the callable stored in
    // services, which must outlive a task still running.
    services->stop_serving = [this](std::shared_ptr<RunningServing>) -> runtime::Task<void> {
      note("stop");
      co_return;
    };
    services->refresh_tray = [this](shell::App&) -> runtime::Task<void> {
      // As the tray does: read every slot under the slot lock.
      {
        std::lock_guard lock(st->serving_mu);
        for (auto& [id, slot] : st->serving) (void)slot.word();
      }
      tray_reads.fetch_add(1);
      note("tray");
      co_return;
    };
    services->start_sharing = [this](shell::App&, core::store::OwnedVorle) -> runtime::Task<void> {
      note("start");
      co_return;
    };
    // turn_off, begin_busy and end_busy find AppState and Services by type through app.state, so
    // both must be registered before the first call.
    app.states().manage(st);
    app.states().manage(services);
    app.states().manage(std::make_shared<problems::Problems>());
    app.states().manage(std::make_shared<receiving::Receivers>());
  }
  void note(std::string what) {
    std::lock_guard lock(mu);
    log.push_back(std::move(what));
  }
  // Events are added after the whole log, so the result does not show when an event went out:
  // begin_busy emits before it refreshes the tray, yet the list reads stop, tray,
  // event:sharing-changed.
  std::vector<std::string> happened() {
    std::lock_guard lock(mu);
    auto out = log;
    for (auto& e : app.events()) out.push_back("event:" + e.event);
    return out;
  }
  void put(const core::VorleId& id, ServingSlot slot) {
    std::lock_guard lock(st->serving_mu);
    st->serving[id] = std::move(slot);
  }
  // None means no entry at all, which a test must tell apart from an entry that is off.
  std::optional<std::string> word(const core::VorleId& id) {
    std::lock_guard lock(st->serving_mu);
    auto it = st->serving.find(id);
    if (it == st->serving.end()) return std::nullopt;
    return it->second.word();
  }
  // Throws unless the id has a Busy slot, which fails the test.
  std::string busy_words(const core::VorleId& id) {
    std::lock_guard lock(st->serving_mu);
    return std::get<ServingSlot::Busy>(st->serving.at(id).value).text;
  }
  std::expected<void, std::string> begin(const core::VorleId& id, const char* words = kRenaming) {
    return rt->block_on(begin_busy(app, id, words));
  }
  // Waits (bounded) for a start of sharing spawned in the background.
  bool started_within(std::chrono::milliseconds limit) {
    // end_busy only spawns the start, so block_on returns before "start" need be in the log; hence
    // the polling.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mu);
        if (std::find(log.begin(), log.end(), "start") != log.end()) return true;
      }
      std::this_thread::yield();
    }
    return false;
  }
};

ServingSlot on() { return ServingSlot{ServingSlot::On{std::make_shared<FakeServing>()}}; }

TEST_F(BusyTest, OnlyABusySlotIsBusy) {
  auto id = new_vorle_id();
  EXPECT_FALSE(is_busy(*st, id)) << "no entry";
  for (auto slot : {ServingSlot{ServingSlot::Off{}}, ServingSlot{ServingSlot::Starting{}}, on(),
                    ServingSlot{ServingSlot::Failed{"no"}}}) {
    put(id, slot);
    EXPECT_FALSE(is_busy(*st, id)) << slot.word();
  }
  put(id, ServingSlot{ServingSlot::Busy{kRemoving}});
  EXPECT_TRUE(is_busy(*st, id));
  // The two states are separate: a Busy slot does not count as a copy, and is_copying looks only
  // at the copies.
  EXPECT_FALSE(is_copying(*st, id));
  auto copy = state::begin_copy(*st, id);
  EXPECT_TRUE(is_copying(*st, id));
}

TEST_F(BusyTest, TurnOffLeavesBusyAloneAndStopsAnOnServing) {
  auto id = new_vorle_id();
  rt->block_on(turn_off(app, id));
  EXPECT_EQ(word(id), "off") << "an entry is made";

  put(id, ServingSlot{ServingSlot::Busy{kRenaming}});
  rt->block_on(turn_off(app, id));
  EXPECT_EQ(busy_words(id), kRenaming);
  EXPECT_TRUE(happened().empty());

  // A Starting slot holds no serving for serving_of to take, so stop returns without calling the
  // service.
  put(id, ServingSlot{ServingSlot::Starting{}});
  rt->block_on(turn_off(app, id));
  EXPECT_EQ(word(id), "off");
  EXPECT_TRUE(happened().empty()) << "a start under way stops its own serving";

  put(id, on());
  rt->block_on(turn_off(app, id));
  EXPECT_EQ(word(id), "off");
  EXPECT_EQ(happened(), std::vector<std::string>{"stop"}) << "no event, no tray";
}

TEST_F(BusyTest, BeginBusyRefusesInItsOrder) {
  struct Case {
    std::optional<ServingSlot> slot;
    bool copying;
    const char* refusal;
  };
  // Where a Starting or Busy slot meets a copy, two refusals apply and the slot's must win. The
  // rows with Off, no entry and On show that the copy alone is enough to refuse.
  const Case cases[] = {
      {ServingSlot{ServingSlot::Starting{}}, true, kStillStarting},
      {ServingSlot{ServingSlot::Starting{}}, false, kStillStarting},
      {ServingSlot{ServingSlot::Busy{kRemoving}}, true, kBusy},
      {ServingSlot{ServingSlot::Off{}}, true, kCopyGoingOn},
      {std::nullopt, true, kCopyGoingOn},
      {on(), true, kCopyGoingOn},
  };
  for (const auto& c : cases) {
    auto id = new_vorle_id();
    if (c.slot) put(id, *c.slot);
    // Declared outside the if, so the registration lives until begin has been called and the slot
    // compared.
    std::optional<state::CopyRegistration> copy;
    if (c.copying) copy.emplace(*state::begin_copy(*st, id));
    // For the row without a slot this is none, so the later comparison also proves that a refusal
    // makes no entry.
    auto before = word(id);
    auto r = begin(id);
    ASSERT_FALSE(r) << c.refusal;
    EXPECT_EQ(r.error(), c.refusal);
    EXPECT_EQ(word(id), before) << "a refusal changes nothing";
  }
  EXPECT_TRUE(happened().empty()) << "no serving stopped, no event";
}

TEST_F(BusyTest, BeginBusyStopsTheServingThenTellsThePageAndTheTray) {
  auto id = new_vorle_id();
  put(id, on());
  ASSERT_TRUE(begin(id, kChangingLink));
  EXPECT_EQ(busy_words(id), kChangingLink);
  EXPECT_EQ(happened(), (std::vector<std::string>{"stop", "tray", "event:sharing-changed"}));
  auto second = begin(id, kRemoving);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kBusy);
  EXPECT_EQ(busy_words(id), kChangingLink) << "the first command's words stay";

  // A Failed slot can be claimed just as an Off one or a missing entry can.
  auto failed = new_vorle_id();
  put(failed, ServingSlot{ServingSlot::Failed{"no"}});
  ASSERT_TRUE(begin(failed, kMovingIn));
  EXPECT_EQ(busy_words(failed), kMovingIn);
}

TEST_F(BusyTest, EndBusyRemovesTheEntryAndRestartsOnlyAWantedVorle) {
  auto wanted = owned_row(new_vorle_id());
  auto unwanted = owned_row(new_vorle_id());
  unwanted.sharing_wanted = false;
  ASSERT_TRUE(store->add_owned_vorle(wanted));
  ASSERT_TRUE(store->add_owned_vorle(unwanted));
  // Never added to the store, so end_busy finds no row for it.
  auto gone = new_vorle_id();

  put(unwanted.vorle_id, ServingSlot{ServingSlot::Failed{"not busy any more"}});
  rt->block_on(end_busy(app, unwanted.vorle_id));
  EXPECT_EQ(word(unwanted.vorle_id), std::nullopt) << "removed whatever it held";
  put(gone, ServingSlot{ServingSlot::Busy{kRemoving}});
  rt->block_on(end_busy(app, gone));
  EXPECT_EQ(word(gone), std::nullopt);
  // One wait covers both calls above. It has to come before the wanted vorle, because the log is
  // never cleared and a "start" would stay in it.
  EXPECT_FALSE(started_within(50ms)) << "nothing starts without a wanting row";

  put(wanted.vorle_id, ServingSlot{ServingSlot::Busy{kRenaming}});
  rt->block_on(end_busy(app, wanted.vorle_id));
  EXPECT_EQ(word(wanted.vorle_id), std::nullopt);
  EXPECT_TRUE(started_within(5000ms));
  EXPECT_TRUE(app.events().empty()) << "end_busy sends nothing itself";
}

// The tray reads the slots under the slot lock while commands take and give back slots: none
// of them may wait on another for ever.
TEST_F(BusyTest, BusySlotsAndTrayRefreshesNeverDeadlock) {
  std::vector<core::VorleId> ids;
  for (int i = 0; i < 4; ++i) {
    auto row = owned_row(new_vorle_id(), 1000 + i);
    // Keeps end_busy from spawning starts of sharing, which would change the slots behind the
    // loop's back.
    row.sharing_wanted = false;
    ASSERT_TRUE(store->add_owned_vorle(row));
    ids.push_back(row.vorle_id);
  }
  // Each round claims the slot, gives it back and turns it off, so the next round finds an Off
  // entry. Every claim that succeeds also refreshes the tray: four ids with 200 rounds give up to
  // 800 refreshes on top of the 400 made by the tray loop.
  auto soak = [this](core::VorleId id) -> runtime::Task<void> {
    for (int round = 0; round < 200; ++round) {
      auto taking = begin_busy(app, id, kRenaming);
      auto taken = co_await std::move(taking);
      if (taken) {
        auto ending = end_busy(app, id);
        co_await std::move(ending);
      }
      auto off = turn_off(app, id);
      co_await std::move(off);
    }
  };
  auto tray = [this]() -> runtime::Task<void> {
    for (int round = 0; round < 400; ++round) {
      auto refreshing = services->refresh_tray(app);
      co_await std::move(refreshing);
    }
  };
  // Declared after the two lambdas and so destroyed before them: a future from std::async waits
  // for its thread in the destructor, and the coroutines still use the lambdas' captures.
  std::vector<std::future<void>> done;
  for (auto id : ids) {
    done.push_back(std::async(std::launch::async, [&, id] { rt->block_on(soak(id)); }));
  }
  done.push_back(std::async(std::launch::async, [&] { rt->block_on(tray()); }));
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready) << "a busy slot deadlocked";
  }
  // The last step of each loop is turn_off, so no slot may be left Busy.
  for (auto id : ids) EXPECT_FALSE(is_busy(*st, id));
}

}  // namespace
}  // namespace brennoak::app::busy
