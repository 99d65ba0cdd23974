/*
 * Checks three parts of the app state: what a serving slot reports for each variant, which stored
 * rows the lookups return, and how long a copy registration blocks a second one. The lookup test
 * adds rows straight to the store and reads them back both through runtime tasks and through
 * direct calls, so both paths must agree on which vorles count as gone.
 */
#include "app/state/state.h"

#include <gtest/gtest.h>

#include "core/disk/turns/clock.h"
#include "core/store/sqlite/open.h"
#include "core/store/sqlite/store_test_support.h"
#include "tests/support/temp_dir.h"

namespace brennoak::app::state {
namespace {

using core::store::testing::new_vorle_id;
using core::store::testing::owned_row;

class Readers : public RunningServing {
 public:
  std::uint64_t readers() const override { return 3; }
};

TEST(AppStateSlots, ReadersAndStateByVariant) {
  std::unordered_map<core::VorleId, ServingSlot> serving;
  core::VorleId off{{1}}, starting{{2}}, on{{3}}, failed{{4}}, busy{{5}}, unknown{{6}};
  serving[off] = {ServingSlot::Off{}};
  serving[starting] = {ServingSlot::Starting{}};
  serving[on] = {ServingSlot::On{std::make_shared<Readers>()}};
  serving[failed] = {ServingSlot::Failed{"x"}};
  serving[busy] = {ServingSlot::Busy{"Removing…"}};
  struct Case {
    core::VorleId id;
    std::uint64_t readers;
    bool running;
  };
  // Starting already counts as running although it has no readers, and the 3 can only come from
  // the Readers stub held by On. The id unknown was never put in the map, so a missing entry must
  // read like Off.
  for (auto c : {Case{off, 0, false}, Case{starting, 0, true}, Case{on, 3, true},
                 Case{failed, 0, false}, Case{busy, 0, false}, Case{unknown, 0, false}}) {
    EXPECT_EQ(hold_vorle_entry(serving, c.id), c.readers) << c.id.to_hex();
    EXPECT_EQ(vorle_entry_state(serving, c.id), c.running) << c.id.to_hex();
  }
  EXPECT_EQ(serving[busy].word(), "busy");
}

TEST(AppStateLookups, OnlyThisProgramsVorlesOldestFirst) {
  testing::TempDir dir;
  auto store = *core::store::open_state_database(dir.path());
  auto rt = *runtime::Runtime::build({.workers = 1});
  AppState st(dir.path(), store, nullptr, false);
  EXPECT_TRUE(rt->block_on(core_blocking(*rt, st))->empty()) << "no rows is no error";
  // The later row is inserted first, so a listing in insertion order would fail. The Cli row is
  // the oldest and would lead the list if its kind were not filtered out.
  auto later = owned_row(new_vorle_id(), 2000), earlier = owned_row(new_vorle_id(), 1000);
  auto cli = owned_row(new_vorle_id(), 500);
  cli.kind = core::store::OwningProgram::Cli;
  for (auto* r : {&later, &earlier, &cli}) ASSERT_TRUE(store->add_owned_vorle(*r));
  auto listed = rt->block_on(core_blocking(*rt, st));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].vorle_id, earlier.vorle_id);
  EXPECT_EQ((*listed)[1].vorle_id, later.vorle_id);
  EXPECT_EQ(rt->block_on(core_blocking_vorle(*rt, st, cli.vorle_id)).error().message(), kVorleGone);
  EXPECT_EQ(find_owned_vorle(*store, new_vorle_id()).error().message(), kVorleGone);
  ASSERT_TRUE(store->mark_removing(earlier.vorle_id));
  EXPECT_EQ(find_owned_vorle(*store, earlier.vorle_id).error().message(), kVorleGone);
  ASSERT_TRUE(rt->block_on(core_blocking_sharing(*rt, st, later.vorle_id, false)));
  EXPECT_FALSE(find_owned_vorle(*store, later.vorle_id)->sharing_wanted);
}

TEST(AppStateCopies, OneCopyPerVorle) {
  AppState st("/nowhere", nullptr, nullptr, false);
  core::VorleId id{{7}};
  {
    // The registration must stay alive for the second call to be refused; the end of this block
    // destroys it and frees the id.
    auto first = begin_copy(st, id);
    ASSERT_TRUE(first);
    EXPECT_EQ(begin_copy(st, id).error(), "Wait until the copy is done.");
  }
  EXPECT_TRUE(begin_copy(st, id)) << "released with its registration";
}

}  // namespace
}  // namespace brennoak::app::state
