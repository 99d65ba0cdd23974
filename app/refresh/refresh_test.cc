#include "app/refresh/refresh.h"

#include <gtest/gtest.h>

#include "app/problems/problems.h"
#include "app/state/state.h"
#include "app/tray/linux.h"
#include "app/words/words.h"
#include "core/disk/turns/clock.h"
#include "core/disk/turns/turns.h"
#include "core/store/sqlite/open.h"
#include "core/store/sqlite/store_test_support.h"
#include "platform/shell/recording.h"
#include "tests/support/temp_dir.h"

namespace brennoak::app::refresh {
namespace {

namespace fs = std::filesystem;
namespace notice = core::watcher::watch_notice;
using core::store::testing::new_vorle_id;
using core::store::testing::owned_row;
using problems::VorleProblem;

// A serving that reports the number it was given. n_ is open to the test, which changes it after
// the serving has been placed in a slot.
class FixedReaders final : public RunningServing {
 public:
  explicit FixedReaders(std::uint64_t n) : n_(n) {}
  std::uint64_t readers() const override { return n_; }
  std::atomic<std::uint64_t> n_;
};

struct RefreshTest : ::testing::Test {
  // Members are built from top to bottom and destroyed the other way round: dir outlives the store
  // opened in it, and rt outlives the app built on it.
  brennoak::testing::TempDir dir;
  std::unique_ptr<runtime::Runtime> rt = *runtime::Runtime::build({.workers = 2});
  shell::RecordingApp app{*rt};
  std::shared_ptr<core::store::StateStore> store;
  std::shared_ptr<state::AppState> st;
  std::shared_ptr<problems::Problems> problems = std::make_shared<problems::Problems>();
  std::shared_ptr<tray::linux::LinuxTray> tray = std::make_shared<tray::linux::LinuxTray>();
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";

  // HOME is pointed into the temporary directory before the store is opened, so that lookups under
  // HOME in the tests stay away from the real one.
  RefreshTest() {
    ::setenv("HOME", (dir.path() / "home").c_str(), 1);
    store = *core::store::open_state_database(dir.path() / "data");
    st = std::make_shared<state::AppState>(
        dir.path() / "data", store, core::disk::new_disk_turns(core::disk::system_turn_clock()),
        false);
    app.states().manage(st);
    app.states().manage(problems);
    app.states().manage(std::make_shared<Services>(stand_in_services()));
  }
  ~RefreshTest() override { ::setenv("HOME", old_home.c_str(), 1); }

  core::VorleId add(const std::string& name, std::uint64_t made_at) {
    auto row = owned_row(new_vorle_id(), made_at);
    row.name = name;
    row.root_path = dir.path() / name;
    EXPECT_TRUE(store->add_owned_vorle(row));
    return row.vorle_id;
  }
  void set(const core::VorleId& id, state::ServingSlot slot) {
    std::lock_guard lock(st->serving_mu);
    st->serving[id] = std::move(slot);
  }
  std::size_t count(const std::string& event) {
    std::size_t n = 0;
    for (auto& e : app.events()) n += e.event == event;
    return n;
  }
};

TEST_F(RefreshTest, KeeperNoticesBecomeEventsAndProblemsByKind) {
  auto id = new_vorle_id();
  core::watcher::ManifestChanges changes;
  core::share::PublishedVersion version;
  core::ShareError layout{core::share_error::LayoutChanged{}};
  std::vector<std::string> none;

  // Neither of these two notices may lead to an event or a problem.
  on_keeper_notice(app, id, notice::NotSettled{});
  on_keeper_notice(app, id, notice::Progress{1, 2});
  EXPECT_TRUE(app.events().empty());
  EXPECT_FALSE(problems::problem_for(*problems, id));

  // For this error the problem is expected to carry the error's own message, unlike the database
  // error in the next test.
  on_keeper_notice(app, id, notice::PublishFailed{layout});
  auto p = problems::problem_for(*problems, id);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, VorleProblem::Kind::Failed);
  EXPECT_EQ(p->message, layout.message());

  on_keeper_notice(app, id, notice::GivingWay{true});
  auto events = app.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, "giving-way");
  EXPECT_EQ(events.back().payload.dump(),
            "{\"vorle_id\":\"" + id.to_hex() + "\",\"giving_way\":true}")
      << "keys in their order";
  EXPECT_EQ(problems::problem_for(*problems, id)->kind, VorleProblem::Kind::Failed)
      << "giving way leaves the problem";

  app.clear_events();
  on_keeper_notice(app, id, notice::Published{changes, version});
  events = app.events();
  // At least one and not exactly one: the order is what is tested, and showing the problem may
  // emit more.
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events[0].event, "vorle-changed") << "the event comes before the problem";
  EXPECT_FALSE(problems::problem_for(*problems, id)) << "cleared";

  on_keeper_notice(app, id, notice::DriveMissing{});
  EXPECT_EQ(problems::problem_for(*problems, id)->kind, VorleProblem::Kind::Ejected);
  on_keeper_notice(app, id, notice::FoldersNotWatched{});
  EXPECT_EQ(problems::problem_for(*problems, id)->kind, VorleProblem::Kind::SeenSlowly);
  on_keeper_notice(app, id, notice::Unchanged{});
  EXPECT_FALSE(problems::problem_for(*problems, id)) << "cleared";
  // Emptied so that the count below sees just what ListingNotes causes.
  app.clear_events();
  on_keeper_notice(app, id, notice::ListingNotes{none, none});
  EXPECT_EQ(count("vorle-changed"), 1u);
}

TEST_F(RefreshTest, AFailedPassOfTheDatabaseIsShownInWords) {
  auto id = new_vorle_id();
  core::ShareError db{core::store::StoreError(core::store::StoreError::Sqlite{{5, "locked"}})};
  // Has to exist before the notice is handled, so that it catches the line logged during that
  // call.
  core::store::testing::LogCapture logs;
  on_keeper_notice(app, id, notice::PublishFailed{db});
  auto p = problems::problem_for(*problems, id);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->message, words::kDatabaseWords);
  EXPECT_EQ(logs.with_message("said in the window in words").size(), 1u);
}

TEST_F(RefreshTest, TrayRowsFollowTheSlotsOnlyWhenATrayIsShown) {
  // The rows are expected in the order of these times: 1000, 2000, 3000.
  auto a = add("Alpha", 1000);
  auto b = add("Beta", 2000);
  auto c = add("Gamma", 3000);
  set(a, {state::ServingSlot::Busy{"Renaming\u2026"}});
  set(b, {state::ServingSlot::Starting{}});
  // Kept by the test as well, so that its count can go from 1 to 0 while the slot still holds it.
  auto serving = std::make_shared<FixedReaders>(1);
  set(c, {state::ServingSlot::On{serving}});

  // Without a tray nothing is kept, and nothing fails.
  rt->block_on(refresh_tray(app));

  app.states().manage(tray);
  rt->block_on(refresh_tray(app));
  auto rows = tray->snapshot().rows;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "Alpha");
  EXPECT_EQ(rows[0].busy, std::optional<std::string>("Renaming\u2026"));
  // A busy slot gives the row its text but does not count as sharing.
  EXPECT_FALSE(rows[0].sharing);
  EXPECT_TRUE(rows[1].sharing) << "a starting vorle counts as sharing";
  EXPECT_TRUE(rows[2].sharing);
  EXPECT_FALSE(rows[2].mounted);
  EXPECT_TRUE(tray->snapshot().active);

  // The one serving with readers drops to 0, so the sum over the three slots is 0 and the active
  // look goes, although the slots are still there.
  serving->n_ = 0;
  rt->block_on(refresh_tray_activity(app));
  EXPECT_FALSE(tray->snapshot().active);
  EXPECT_EQ(tray->snapshot().rows, rows) << "the activity changes no row";
}

TEST_F(RefreshTest, NoOwnVorlesMakeNoRowsAndNoActiveLook) {
  app.states().manage(tray);
  // A leftover row and an active look are set first, so the empty result shows that the refresh
  // replaced them, not that they were never there.
  tray->set_rows({tray::linux::TrayRow{}});
  tray->set_active(true);
  rt->block_on(refresh_tray(app));
  EXPECT_TRUE(tray->snapshot().rows.empty());
  EXPECT_FALSE(tray->snapshot().active);
}

}  // namespace
}  // namespace brennoak::app::refresh
