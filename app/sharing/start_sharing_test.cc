#include "app/sharing/start_sharing.h"

#include <gtest/gtest.h>

#include "app/drive/drive.h"
#include "app/problems/problems.h"
#include "app/serving/test_fixture.h"
#include "app/words/words.h"

namespace brennoak::app::sharing {
namespace {

using brennoak::testing::LockHolder;
using serving::testing::ServingFixture;

struct StartSharingTest : ServingFixture {
  std::string word(const core::VorleId& id) {
    std::lock_guard lock(st->serving_mu);
    auto it = st->serving.find(id);
    return it == st->serving.end() ? "none" : it->second.word();
  }
  void set(const core::VorleId& id, state::ServingSlot slot) {
    std::lock_guard lock(st->serving_mu);
    st->serving[id] = std::move(slot);
  }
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
  std::vector<state::ServingSlot> slots = {{state::ServingSlot::Starting{}},
                                           {state::ServingSlot::On{}},
                                           {state::ServingSlot::Busy{"Removing\u2026"}}};
  for (auto& slot : slots) {
    auto before = slot.word();
    set(id, slot);
    rt->block_on(start_sharing(app, id));
    EXPECT_EQ(word(id), before);
  }
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(tray_refreshes.load(), 0);
}

TEST_F(StartSharingTest, AVorleWithoutASlotStartsThenIsOn) {
  auto id = make_vorle();
  rt->block_on(start_sharing(app, id));
  EXPECT_EQ(word(id), "on");
  EXPECT_EQ(count("sharing-changed"), 2u);
  EXPECT_EQ(tray_refreshes.load(), 2);
  EXPECT_EQ(flock_status(id), 99);
  stop(id);
  EXPECT_EQ(flock_status(id), 0);
}

TEST_F(StartSharingTest, AFailedStartShowsItsWordsAndALaterStartReplacesThem) {
  auto id = make_vorle();
  {
    LockHolder other(core::share_lock_path(st->data_folder, id));
    core::store::testing::LogCapture logs;
    rt->block_on(start_sharing(app, id));
    EXPECT_EQ(word(id), "failed");
    EXPECT_EQ(logs.with_message("sharing did not start").size(), 1u);
    auto events = app.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].event, "sharing-changed");
  }
  rt->block_on(start_sharing(app, id));
  EXPECT_EQ(word(id), "on");
  stop(id);
}

TEST_F(StartSharingTest, SharingStoppedDuringTheStartStopsTheNewServingAndStaysOff) {
  auto id = make_vorle();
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

TEST_F(StartSharingTest, WaitingWorkKeepsItsMessagesWhenALaterStepFailsAsAWhole) {
  auto open_keys = services->open_keys;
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
  auto failed = finish_waiting_work(*store, st->data_folder, open_keys, whole);
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, (std::vector<std::string>{words::kDatabaseWords}));
}

class StillServing final : public RunningServing {
 public:
  std::uint64_t readers() const override { return 0; }
};

// Mounting: the drive, then sharing again only where it is wanted and not running.
TEST_F(StartSharingTest, MountingStartsSharingOnlyWhereItIsWantedAndNotRunning) {
  std::string old_config = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  std::vector<core::VorleId> started;
  services->start_sharing = [&started](shell::App&, core::store::OwnedVorle row) -> runtime::Task<void> {
    started.push_back(row.vorle_id);
    co_return;
  };
  struct Case {
    const char* what;
    bool wanted;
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
  EXPECT_FALSE(drive::has_bookmark(folder(busy)));
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(word(busy), "busy");
  ::setenv("XDG_CONFIG_HOME", old_config.c_str(), 1);
}

}  // namespace
}  // namespace brennoak::app::sharing
