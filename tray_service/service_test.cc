/*
 * Tests the tray service's state logic without a bus: property hashes, change signals, menu clicks
 * and layout replies. A test edits a fake tray object, calls the service functions on the locked
 * state and compares the signals that a recording sink kept as text. A new state already holds the
 * tray's first values, so an update reports what differs from the last recorded ones. Many tests
 * run several updates on one fixture, so the signals expected at a step depend on the steps before
 * it.
 */
#include "tray_service/service.h"

#include <gtest/gtest.h>

#include "platform/siphash/siphash.h"
#include "tray_service/dbus_interface.h"

namespace brennoak::tray_service {
namespace {

// A tray object whose every answer a test can change.
class FakeTray final : public TrayObject {
 public:
  Category category_ = Category::ApplicationStatus;
  std::string title_ = "T";
  Status status_ = Status::Active;
  std::int32_t window_id_ = 0;
  std::string icon_theme_path_, icon_name_, attention_name_;
  std::vector<Icon> pixmap_ = {Icon{1, 1, {0, 0, 0, 0}}};
  std::vector<std::string> labels = {"A", "B", "C"};
  // Not owned. When null, clicks go unrecorded; otherwise the vector must outlive every menu entry
  // built while it was set.
  std::vector<std::string>* clicks = nullptr;

  Category category() const override { return category_; }
  std::string id() const override { return "fake"; }
  std::string title() const override { return title_; }
  Status status() const override { return status_; }
  std::int32_t window_id() const override { return window_id_; }
  std::string icon_theme_path() const override { return icon_theme_path_; }
  std::string icon_name() const override { return icon_name_; }
  std::vector<Icon> icon_pixmap() const override { return pixmap_; }
  std::string attention_icon_name() const override { return attention_name_; }
  // Carries title_, so a changed title also changes the tooltip, and tests that edit the title
  // expect NewToolTip as well.
  ToolTip tool_tip() const override { return {"", {}, title_, ""}; }
  std::vector<MenuItem> menu() const override {
    std::vector<MenuItem> out;
    for (const auto& l : labels) {
      StandardItem s;
      s.label = l;
      // Renaming "C" therefore changes two properties at once, the label and the enabled flag.
      s.enabled = l != "C";
      // Copied to a local so that the action captures the pointer and its label by value and does
      // not depend on this object.
      auto* log = clicks;
      s.on_click = [log, l](TrayObject&) {
        if (log) log->push_back(l);
      };
      out.push_back(std::move(s));
    }
    return out;
  }
  bool menu_on_activate() const override { return true; }
  void activate(std::int32_t, std::int32_t) override {}
  void provide_xdg_activation_token(std::string) override {}
};

// Records every signal as "path interface.member body"; fails the sends it is told to.
class RecordingSink final : public SignalSink {
 public:
  std::vector<std::string> sent;
  // The default of -1 matches no send, because sends counts up from 0.
  int fail_at = -1;  // the number of the send (from 0) that fails
  int sends = 0;
  std::expected<void, DbusError> served(std::string_view) const override { return {}; }
  std::expected<void, DbusError> emit(const std::string& path, const std::string& interface,
                                      const std::string& member, Variant body) override {
    // The counter moves on for a failed send too, so a test that sets fail_at after earlier sends
    // first puts sends back to 0. The failed signal is not recorded.
    if (sends++ == fail_at) return std::unexpected(DbusError::failure("send failed"));
    sent.push_back(path + " " + interface + "." + member + " " + body.print());
    return {};
  }
  // Leaves sent empty, so each call returns the signals since the previous one.
  std::vector<std::string> take() { return std::exchange(sent, {}); }
};

// Holds the state lock for the whole test, so edits to the tray and service calls need no further
// locking. The guard is declared after the handle and is thus destroyed first, releasing the lock
// while the state still exists.
struct Fixture {
  StateHandle shared;
  runtime::AsyncMutexGuard guard;
  // Points into the object that the state owns; valid while the state keeps that object.
  FakeTray* tray;
  RecordingSink sink;
  explicit Fixture(std::unique_ptr<FakeTray> t = std::make_unique<FakeTray>()) {
    // Taken before the move below, which empties t.
    tray = t.get();
    shared = new_service_state(std::move(t));
    // Nobody else has the new state yet, so the lock is free and the result can be dereferenced
    // unchecked.
    guard = std::move(*shared->lock.try_lock());
  }
  TrayServiceState& state() { return shared->locked(guard); }
  // For updates that should succeed. Tests of failing sends call announce_changes directly to look
  // at the error.
  std::vector<std::string> announce() {
    EXPECT_TRUE(announce_changes(state(), sink));
    return sink.take();
  }
};

using Lines = std::vector<std::string>;

TEST(PropertyHash, FeedsValuesAsSpecifiedIntoSipHashOneThree) {
  // A string is fed as its bytes followed by one 0xFF byte.
  std::vector<std::uint8_t> text = {'h', 'i', 0xFF};
  EXPECT_EQ(property_hash(std::string_view("hi")), siphash::siphash(0, 0, 1, 3, text));
  // An enum value is fed as eight bytes, lowest first.
  std::vector<std::uint8_t> one = {2, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(property_hash_enum(2), siphash::siphash(0, 0, 1, 3, one));
  // The list count 1 in eight bytes, width 2 and height 3 in four bytes each, the data length 1 in
  // eight, then the data byte 9.
  std::vector<std::uint8_t> icons = {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0,
                                     1, 0, 0, 0, 0, 0, 0, 0, 9};
  EXPECT_EQ(property_hash(std::vector<Icon>{Icon{2, 3, {9}}}), siphash::siphash(0, 0, 1, 3, icons));
  // The same text in another field must give another hash, so moving "a" from the icon name to the
  // title counts as a change.
  EXPECT_NE(property_hash(ToolTip{"a", {}, "", ""}), property_hash(ToolTip{"", {}, "a", ""}));
}

TEST(ChangeSignals, OnlyWhatChangedIsAnnouncedInTheTablesOrder) {
  Fixture f;
  EXPECT_EQ(f.announce(), Lines{});
  EXPECT_EQ(f.state().revision, 0u);
  // Only the icon list.
  f.tray->pixmap_[0].data[0] = 1;
  EXPECT_EQ(f.announce(), (Lines{"/StatusNotifierItem org.kde.StatusNotifierItem.NewIcon ()"}));
  // Name and list together: one NewIcon, and the list's cell waits for the next update.
  f.tray->icon_name_ = "n";
  f.tray->pixmap_[0].data[0] = 2;
  EXPECT_EQ(f.announce().size(), 1u);
  EXPECT_EQ(f.announce(), (Lines{"/StatusNotifierItem org.kde.StatusNotifierItem.NewIcon ()"}));
  EXPECT_EQ(f.announce(), Lines{});
  // Category, window id and theme path: one map for the item, one for the menu.
  f.tray->category_ = Category::Hardware;
  f.tray->window_id_ = 7;
  f.tray->icon_theme_path_ = "/p";
  // The theme path is a plain string for the item but a list of strings for the menu, so one edit
  // appears in both maps. The order inside a map is not the order in which the fields were edited.
  EXPECT_EQ(f.announce(),
            (Lines{"/StatusNotifierItem org.freedesktop.DBus.Properties.PropertiesChanged "
                   "('org.kde.StatusNotifierItem', {'IconThemePath': <'/p'>, 'Category': "
                   "<'Hardware'>, 'WindowId': <7>}, [])",
                   "/MenuBar org.freedesktop.DBus.Properties.PropertiesChanged "
                   "('com.canonical.dbusmenu', {'IconThemePath': <['/p']>}, [])"}));
  // A status change: NewStatus at once, the menu's Status at the end.
  f.tray->status_ = Status::NeedsAttention;
  f.tray->title_ = "U";
  EXPECT_EQ(f.announce(),
            (Lines{"/StatusNotifierItem org.kde.StatusNotifierItem.NewStatus ('NeedsAttention',)",
                   "/StatusNotifierItem org.kde.StatusNotifierItem.NewTitle ()",
                   "/StatusNotifierItem org.kde.StatusNotifierItem.NewToolTip ()",
                   "/MenuBar org.freedesktop.DBus.Properties.PropertiesChanged "
                   "('com.canonical.dbusmenu', {'Status': <'notice'>}, [])"}));
}

TEST(ChangeSignals, AReadBeforeTheUpdateRecordsTheValueItAnswered) {
  Fixture f;
  f.tray->title_ = "read";
  f.tray->status_ = Status::Passive;
  read_property_locked(f.state(), Property::Title);
  // This read also covers the item's own Status: the update below is expected to send no
  // NewStatus. NewToolTip remains because reading the title does not record the tooltip.
  read_property_locked(f.state(), Property::MenuStatus);
  EXPECT_EQ(f.announce(), (Lines{"/StatusNotifierItem org.kde.StatusNotifierItem.NewToolTip ()"}));
  auto id_before = f.state().property_cache;
  read_property_locked(f.state(), Property::Id);
  EXPECT_EQ(f.state().property_cache, id_before);
}

TEST(ChangeSignals, AChangeWhoseSignalWasNotSentIsAnnouncedLater) {
  Fixture f;
  f.tray->category_ = Category::Communications;  // gathered for PropertiesChanged
  f.tray->title_ = "new";                        // NewTitle, which fails
  f.tray->icon_name_ = "later";                  // not reached
  f.sink.fail_at = 0;
  auto r = announce_changes(f.state(), f.sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "send failed");
  EXPECT_EQ(f.sink.take(), Lines{});
  f.sink.fail_at = -1;
  // The map with Category comes last because gathered properties go out after the single signals.
  // That is why the failing NewTitle kept it from being sent.
  EXPECT_EQ(f.announce(),
            (Lines{"/StatusNotifierItem org.kde.StatusNotifierItem.NewTitle ()",
                   "/StatusNotifierItem org.kde.StatusNotifierItem.NewIcon ()",
                   "/StatusNotifierItem org.kde.StatusNotifierItem.NewToolTip ()",
                   "/StatusNotifierItem org.freedesktop.DBus.Properties.PropertiesChanged "
                   "('org.kde.StatusNotifierItem', {'Category': <'Communications'>}, [])"}));
  // A failed PropertiesChanged of the menu gives its cells back too.
  f.tray->icon_theme_path_ = "/q";
  // The counter has run on through the updates above. From 0 again, send 0 is the item's map,
  // which goes out, and send 1 is the menu's, which fails.
  f.sink.sends = 0;
  f.sink.fail_at = 1;
  EXPECT_FALSE(announce_changes(f.state(), f.sink));
  f.sink.take();
  f.sink.fail_at = -1;
  // Two signals, although the item's map had already gone out: both maps depend on the theme path,
  // so giving it back for the menu announces it for the item again.
  EXPECT_EQ(f.announce().size(), 2u);
}

TEST(ChangeSignals, MenuPropertiesLayoutAndIds) {
  Fixture f;
  f.state().id_offset = 5;
  // Ids are the offset plus the position, with the root at position 0: "B2" is 5 + 2 = 7 and the
  // third entry 5 + 3 = 8. The third entry's empty label and its enabled flag are now both
  // defaults, so they are listed as removed rather than sent with values.
  f.tray->labels = {"A", "B2", ""};
  EXPECT_EQ(f.announce(),
            (Lines{"/MenuBar com.canonical.dbusmenu.ItemsPropertiesUpdated ([(7, {'label': "
                   "<'B2'>})], [(8, ['label', 'enabled'])])"}));
  // An entry added: a layout change, and no property list even though a label changed too.
  f.tray->labels = {"A2", "B2", "", "D"};
  EXPECT_EQ(f.announce(), (Lines{"/MenuBar com.canonical.dbusmenu.LayoutUpdated (1, 0)"}));
  // The offset grows by the old entry count, root included: 5 + 4 = 9. New ids thus start beyond
  // the old ones, and a late event with an old id such as 6 finds nothing instead of hitting
  // another entry.
  EXPECT_EQ(f.state().id_offset, 9);
  EXPECT_EQ(index_of_id(9, f.state().flattened_menu.size(), 6), std::nullopt);
  // The root keeps id 0 whatever the offset is.
  EXPECT_EQ(index_of_id(9, f.state().flattened_menu.size(), 0), 0u);
  // A failed LayoutUpdated keeps the old menu: the next update finds the change again.
  f.tray->labels.push_back("E");
  f.sink.sends = 0;
  f.sink.fail_at = 0;
  EXPECT_FALSE(announce_changes(f.state(), f.sink));
  f.sink.fail_at = -1;
  // Revision 3, not 2: the failed attempt used up a number.
  EXPECT_EQ(f.announce(), (Lines{"/MenuBar com.canonical.dbusmenu.LayoutUpdated (3, 0)"}));
}

TEST(ChangeSignals, IdsStartAgainAtZeroBeforeTheyWouldPassThirtyTwoBits) {
  Fixture f;
  f.state().id_offset = INT32_MAX - 6;  // 4 entries now; the next ids would reach past the top
  f.tray->labels.push_back("D");
  // Moving on by the 4 old entries would give INT32_MAX - 2, and the last of the 5 new entries
  // would need that plus 4, so the offset returns to 0.
  f.announce();
  EXPECT_EQ(f.state().id_offset, 0);
  EXPECT_EQ(id_of_index(f.state().id_offset, 4), 4);
  f.state().id_offset = INT32_MAX - 12;
  f.tray->labels.push_back("E");
  // Here 5 old entries move the offset to INT32_MAX - 7, and the last new id is that plus 5, or
  // INT32_MAX - 2, which is still in range.
  f.announce();
  EXPECT_EQ(f.state().id_offset, INT32_MAX - 7);  // the next 6 entries still fit
}

TEST(MenuEvents, ClicksRunActionsAndTheUpdateFollowsAnyClickThatRan) {
  // Declared before the fixture so that it outlives the tray and the actions that point to it.
  std::vector<std::string> clicks;
  auto tray = std::make_unique<FakeTray>();
  tray->clicks = &clicks;
  Fixture f(std::move(tray));
  // The id matters for "clicked" alone: "hovered" succeeds even for the unknown id 99.
  struct Case {
    std::int32_t id;
    const char* event;
    std::string error;  // empty: success
  } cases[] = {{0, "hovered", ""}, {99, "hovered", ""}, {0, "clicked", "root menu item is not clickable"},
               {99, "clicked", "id not found"}, {-1, "clicked", "id not found"}, {3, "clicked", ""}};
  for (const auto& c : cases) {
    auto r = menu_item_event(f.state(), f.sink, c.id, c.event, true);
    EXPECT_EQ(r ? "" : r.error().text, c.error) << c.id << c.event;
  }
  EXPECT_EQ(clicks, Lines{"C"});  // a disabled entry's action runs
  clicks.clear();
  // A then B: both in order, one update after B.
  f.tray->labels = {"A", "B", "C2"};
  auto r = event_group(f.state(), f.sink, {{1, "clicked"}, {2, "clicked"}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(clicks, (Lines{"A", "B"}));
  EXPECT_EQ(f.sink.take().size(), 1u);
  // A click that ran, then a non-click as the last event: the update still runs.
  f.tray->labels = {"A", "B", "C3"};
  r = event_group(f.state(), f.sink, {{1, "clicked"}, {2, "hovered"}, {99, "clicked"}, {99, "clicked"}});
  ASSERT_TRUE(r);
  // An id that fails twice is listed twice.
  EXPECT_EQ(*r, (std::vector<std::int32_t>{99, 99}));
  EXPECT_EQ(f.sink.take().size(), 1u);
  // A failing update counts against the last click that ran.
  f.tray->labels = {"A", "B", "C4"};
  f.sink.sends = 0;
  f.sink.fail_at = 0;
  // Both actions run before the update fails. The error is charged to id 2, not to the later
  // "hovered" event with id 3.
  r = event_group(f.state(), f.sink, {{1, "clicked"}, {2, "clicked"}, {3, "hovered"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::int32_t>{2}));
  f.sink.fail_at = -1;
  // Unresolved clicks only: no update; every event failed: the error.
  f.sink.take();
  // The ignored "hovered" event counts as a success, so the group as a whole succeeds and reports
  // just the failed id.
  r = event_group(f.state(), f.sink, {{99, "clicked"}, {5, "hovered"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::int32_t>{99}));
  r = event_group(f.state(), f.sink, {{99, "clicked"}, {98, "clicked"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "None of the id in the events can be found");
  EXPECT_EQ(f.sink.take(), Lines{});
}

// Ids follow a depth-first walk: root 0, "O" 1, "I" 2, "deep" 3, "leaf" 4.
TEST(Layout, DepthLimitsAndWantedNamesShapeTheTree) {
  class Tree final : public TrayObject {
   public:
    std::string id() const override { return ""; }
    std::string title() const override { return ""; }
    std::vector<Icon> icon_pixmap() const override { return {}; }
    ToolTip tool_tip() const override { return {}; }
    bool menu_on_activate() const override { return true; }
    void activate(std::int32_t, std::int32_t) override {}
    void provide_xdg_activation_token(std::string) override {}
    std::vector<MenuItem> menu() const override {
      SubMenu inner;
      inner.label = "I";
      inner.submenu.push_back(StandardItem{.label = "deep"});
      SubMenu outer;
      outer.label = "O";
      outer.enabled = false;
      outer.submenu.push_back(std::move(inner));
      outer.submenu.push_back(StandardItem{.label = "leaf"});
      std::vector<MenuItem> top;
      top.push_back(std::move(outer));
      return top;
    }
  };
  auto shared = new_service_state(std::make_unique<Tree>());
  auto guard = *shared->lock.try_lock();
  auto& s = shared->locked(guard);
  // Returns the error text on failure, so that replies and errors can both be compared as strings.
  auto print = [&](std::int32_t parent, std::int32_t depth, std::vector<std::string> names) {
    auto r = get_layout(s, parent, depth, names);
    return r ? r->print() : r.error().text;
  };
  // Depth 0 gives the entry without its children, and an empty name list asks for all properties.
  // The root still says that it has a submenu.
  EXPECT_EQ(print(0, 0, {}), "(0, (0, {'children-display': <'submenu'>}, []))");
  // Depth 1 stops at the direct children, ids 2 and 4, so "deep" is left out below "I".
  EXPECT_EQ(print(1, 1, {"label"}),
            "(0, (1, {'label': <'O'>}, [<(2, {'label': <'I'>}, @av [])>, <(4, {'label': "
            "<'leaf'>}, @av [])>]))");
  // Depth -1 sets no limit. A wanted property that has its default value is still omitted:
  // "enabled" appears for "O" alone.
  EXPECT_EQ(print(0, -1, {"enabled", "children-display"}),
            "(0, (0, {'children-display': <'submenu'>}, [<(1, {'children-display': <'submenu'>, "
            "'enabled': <false>}, [<(2, {'children-display': <'submenu'>}, [<(3, @a{sv} {}, @av "
            "[])>])>, <(4, @a{sv} {}, @av [])>])>]))");
  // The tree uses ids 0 to 4, so 5 is the first one past the end.
  EXPECT_EQ(print(5, -1, {}), "parentId not found");
  EXPECT_EQ(print(-1, -1, {}), "parentId not found");
}

}  // namespace
}  // namespace brennoak::tray_service
