/*
 * Checks how a nested menu becomes a flat list, which properties an entry publishes and how D-Bus
 * ids map to list positions. Small menus built by hand go through flatten_menu, and the tests then
 * read the result by position, with the root at 0. The click test also passes a recording tray
 * object to the stored actions, so the order and arguments of the calls can be compared.
 */
#include "tray_service/menu.h"

#include <gtest/gtest.h>

#include "tray_service/tray.h"

namespace brennoak::tray_service {
namespace {

StandardItem item(std::string label) {
  StandardItem s;
  s.label = std::move(label);
  return s;
}

// Flattened, this gives root 0, A 1, the separator 2, S 3, X 4, Y 5, P 6, Q 7 and Z 8. The radio
// group gets no entry of its own: its options stand directly under the root.
std::vector<MenuItem> worked_example() {
  std::vector<MenuItem> top;
  top.push_back(item("A"));
  top.push_back(Separator{});
  SubMenu s;
  s.label = "S";
  s.submenu.push_back(item("X"));
  s.submenu.push_back(item("Y"));
  top.push_back(std::move(s));
  RadioGroup g;
  g.options = {RadioItem{.label = "P"}, RadioItem{.label = "Q"}};
  top.push_back(std::move(g));
  top.push_back(item("Z"));
  return top;
}

// Keeps the map's order, so comparing the result checks the order of the properties as well as
// their presence.
std::vector<std::string> names(const PropertyMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

TEST(Menu, WorkedExampleFlattensDepthFirstWithRadioOptionsInPlace) {
  auto flat = flatten_menu(worked_example());
  ASSERT_EQ(flat.size(), 9u);
  EXPECT_EQ(flat[0].children, (std::vector<std::size_t>{1, 2, 3, 6, 7, 8}));
  EXPECT_EQ(flat[3].children, (std::vector<std::size_t>{4, 5}));
  std::vector<std::string> labels;
  for (const auto& e : flat) labels.push_back(e.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"", "A", "", "S", "X", "Y", "P", "Q", "Z"}));
  EXPECT_EQ(flat[2].item_type, ItemType::Separator);
  EXPECT_EQ(flat[6].toggle_type, ToggleType::Radio);
  // The group leaves its selection at the default, which turns on the first option, P.
  EXPECT_EQ(flat[6].toggle_state, ToggleState::On);
  EXPECT_EQ(flat[7].toggle_state, ToggleState::Off);
  // Entries that are not radio options carry Indeterminate, the state that is left out of the
  // property map.
  for (std::size_t i : {1, 2, 3, 4, 5, 8}) EXPECT_EQ(flat[i].toggle_state, ToggleState::Indeterminate);
  // The root alone, and what it publishes.
  auto empty = flatten_menu({});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(menu_item_properties(empty[0], {}, false).empty());
  EXPECT_EQ(names(menu_item_properties(flat[0], {}, true)), (std::vector<std::string>{"children-display"}));
}

TEST(Menu, RadioGroupsNumberTheirOptionsAndPassTheirOwnIndex) {
  // Stands in for a real tray object and records the calls. The actions cast TrayObject& down to
  // Probe, which is valid because this is the one object passed to them.
  struct Probe final : TrayObject {
    std::string id() const override { return ""; }
    std::string title() const override { return ""; }
    std::vector<Icon> icon_pixmap() const override { return {}; }
    ToolTip tool_tip() const override { return {}; }
    std::vector<MenuItem> menu() const override { return {}; }
    bool menu_on_activate() const override { return true; }
    void activate(std::int32_t, std::int32_t) override {}
    void provide_xdg_activation_token(std::string) override {}
    std::vector<std::string> seen;
  } tray;
  std::vector<MenuItem> top;
  for (std::string group : {"first", "second"}) {
    RadioGroup g;
    g.selected = 5;  // beyond the options: none chosen
    g.options = {RadioItem{.label = group + "0"}, RadioItem{.label = group + "1"}};
    // The group name is captured by value because the action runs after the loop variable is gone.
    g.on_select = [group](TrayObject& t, std::size_t i) {
      static_cast<Probe&>(t).seen.push_back(group + std::to_string(i));
    };
    top.push_back(std::move(g));
  }
  top.push_back(RadioGroup{});  // no options: no entry
  StandardItem after = item("after");
  after.on_click = [](TrayObject& t) { static_cast<Probe&>(t).seen.push_back("after"); };
  top.push_back(std::move(after));
  auto flat = flatten_menu(std::move(top));
  ASSERT_EQ(flat.size(), 6u);
  EXPECT_EQ(flat[0].children, (std::vector<std::size_t>{1, 2, 3, 4, 5}));
  for (std::size_t i = 1; i <= 4; ++i) EXPECT_EQ(flat[i].toggle_state, ToggleState::Off);
  // The positions are first0 1, first1 2, second0 3, second1 4 and after 5. Position 3 must
  // therefore reach the second group as its own index 0, whatever position is passed in. Clicking
  // out of order shows that the actions do not depend on each other.
  flat[3].click_action(tray, 3);
  flat[2].click_action(tray, 2);
  flat[5].click_action(tray, 5);
  EXPECT_EQ(tray.seen, (std::vector<std::string>{"second0", "first1", "after"}));
}

TEST(Menu, PropertyMapsHoldOnlyWantedNonPlainValuesComparedByteForByte) {
  FlatMenuItem labelled;
  labelled.label = "L";
  labelled.enabled = false;
  FlatMenuItem separator;
  separator.item_type = ItemType::Separator;
  separator.enabled = false;
  separator.visible = false;
  FlatMenuItem rich;
  rich.label = "R";
  rich.icon_name = "icon";
  rich.icon_data = {1, 2};
  rich.shortcut = {{"Control", "q"}};
  rich.toggle_type = ToggleType::Checkmark;
  rich.toggle_state = ToggleState::Off;
  rich.disposition = Disposition::Alert;
  // An empty wanted list asks for all properties, while a filled one selects by exact name, so
  // "Label" finds nothing and "no-such" is ignored.
  struct Case {
    const FlatMenuItem* item;
    std::vector<std::string> wanted;
    bool children;
    std::vector<std::string> expected;
  } cases[] = {
      {&labelled, {"label", "no-such"}, false, {"label"}},
      {&labelled, {"Label"}, false, {}},
      {&labelled, {}, false, {"label", "enabled"}},
      {&separator, {}, false, {"type", "enabled", "visible"}},
      {&rich, {}, true,
       {"children-display", "label", "icon-name", "icon-data", "shortcut", "toggle-type",
        "toggle-state", "disposition"}},
      {&rich, {"toggle-state", "disposition"}, false, {"toggle-state", "disposition"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(menu_item_properties(*c.item, c.wanted, c.children)), c.expected);
  }
  auto m = menu_item_properties(rich, {"toggle-state"}, false);
  // Off is published as 0, so it stays distinct from Indeterminate, which is not published.
  EXPECT_EQ(std::get<std::int32_t>(m[0].second), 0);
}

// With offset 10 and five entries, positions 1 to 4 have ids 11 to 14. Id 0 is the root under any
// offset, and id 10, the offset itself, names nothing.
TEST(Menu, IdsNameEntriesOnlyAboveTheOffsetAndBelowTheEnd) {
  struct Case {
    std::int32_t id;
    std::optional<std::size_t> index;
  } cases[] = {{0, 0}, {11, 1}, {14, 4}, {1, std::nullopt}, {10, std::nullopt},
               {15, std::nullopt}, {-1, std::nullopt}, {INT32_MIN, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(index_of_id(10, 5, c.id), c.index) << c.id;
  EXPECT_EQ(id_of_index(10, 0), 0);
  EXPECT_EQ(id_of_index(10, 3), 13);
  // The difference is taken in 64 bits, so it cannot wrap into range.
  EXPECT_EQ(index_of_id(INT32_MAX - 1, 5, 1), std::nullopt);
}

}  // namespace
}  // namespace brennoak::tray_service
