/*
 * Turns the menu tree into a flat list of entries and gives those entries their dbusmenu
 * properties and ids. flatten_menu numbers the entries, links parents to children by index and
 * wraps the items' callbacks in click actions of one signature. id_of_index and index_of_id then
 * translate between list indexes and the ids clients use, and must stay each other's inverse.
 */
#include "tray_service/menu.h"

#include <limits>
#include <mutex>

#include "tray_service/tray.h"

namespace brennoak::tray_service {
namespace {

// Copies the fields the labelled item types share by name. Toggle, click action and children keep
// their defaults for the caller to fill.
template <class Item>
FlatMenuItem entry_from(const Item& item) {
  FlatMenuItem e;
  e.label = item.label;
  e.enabled = item.enabled;
  e.visible = item.visible;
  e.icon_name = item.icon_name;
  e.icon_data = item.icon_data;
  e.shortcut = item.shortcut;
  e.disposition = item.disposition;
  return e;
}

// One per radio group, shared by the click actions of its options. The mutex lets one selection
// run at a time and is not recursive, so on_select must not click an option of its own group.
struct RadioHolder {
  std::mutex mutex;
  std::function<void(TrayObject&, std::size_t)> on_select;
};

struct Run {
  std::vector<MenuItem> items;
  std::size_t next = 0;
  std::size_t parent = 0;
};

}  // namespace

// An explicit stack of half-read lists stands in for recursion. [A, Sub[B, C], D] becomes root 0,
// A 1, Sub 2, B 3, C 4, D 5, with children 1, 2, 5 for the root and 3, 4 for Sub.
std::vector<FlatMenuItem> flatten_menu(std::vector<MenuItem> items) {
  std::vector<FlatMenuItem> out(1);
  std::vector<Run> stack;
  stack.push_back(Run{std::move(items), 0, 0});
  // Parents are named by index because push_back may move the entries and leave a reference
  // dangling.
  auto append = [&out](std::size_t parent, FlatMenuItem e) {
    std::size_t index = out.size();
    out.push_back(std::move(e));
    out[parent].children.push_back(index);
    return index;
  };
  while (!stack.empty()) {
    Run& run = stack.back();
    if (run.next == run.items.size()) {
      stack.pop_back();
      continue;
    }
    MenuItem item = std::move(run.items[run.next++]);
    std::size_t parent = run.parent;
    if (auto* s = std::get_if<StandardItem>(&item)) {
      FlatMenuItem e = entry_from(*s);
      auto click = std::move(s->on_click);
      e.click_action = [click = std::move(click)](TrayObject& tray, std::size_t) {
        if (click) click(tray);
      };
      append(parent, std::move(e));
    } else if (std::holds_alternative<Separator>(item)) {
      FlatMenuItem e;
      e.item_type = ItemType::Separator;
      append(parent, std::move(e));
    } else if (auto* c = std::get_if<CheckmarkItem>(&item)) {
      FlatMenuItem e = entry_from(*c);
      e.toggle_type = ToggleType::Checkmark;
      e.toggle_state = c->checked ? ToggleState::On : ToggleState::Off;
      auto click = std::move(c->on_click);
      e.click_action = [click = std::move(click)](TrayObject& tray, std::size_t) {
        if (click) click(tray);
      };
      append(parent, std::move(e));
    } else if (auto* m = std::get_if<SubMenu>(&item)) {
      std::size_t index = append(parent, entry_from(*m));
      if (!m->submenu.empty()) {
        // `run` may move when the stack grows; nothing of it is used after this push.
        stack.push_back(Run{std::move(m->submenu), 0, index});
      }
    } else if (auto* g = std::get_if<RadioGroup>(&item)) {
      auto holder = std::make_shared<RadioHolder>();
      holder->on_select = std::move(g->on_select);
      // The options are appended one after another, so an entry's index less first is its place in
      // the group: with first at 4, index 6 is option 2. A selected past the end leaves them all
      // off.
      std::size_t first = out.size();
      for (std::size_t i = 0; i < g->options.size(); ++i) {
        FlatMenuItem e = entry_from(g->options[i]);
        e.toggle_type = ToggleType::Radio;
        e.toggle_state = i == g->selected ? ToggleState::On : ToggleState::Off;
        e.click_action = [holder, first](TrayObject& tray, std::size_t index) {
          std::lock_guard lock(holder->mutex);
          if (holder->on_select) holder->on_select(tray, index - first);
        };
        append(parent, std::move(e));
      }
    }
  }
  return out;
}

const char* disposition_name(Disposition d) {
  switch (d) {
    case Disposition::Informative: return "informative";
    case Disposition::Warning: return "warning";
    case Disposition::Alert: return "alert";
    default: return "normal";
  }
}

PropertyMap menu_item_properties(const FlatMenuItem& item, const std::vector<std::string>& wanted,
                                 bool has_children) {
  auto want = [&wanted](std::string_view name) {
    if (wanted.empty()) return true;
    for (const auto& w : wanted) {
      if (w == name) return true;
    }
    return false;
  };
  PropertyMap map;
  if (has_children && want("children-display")) map.emplace_back("children-display", std::string("submenu"));
  if (item.item_type == ItemType::Separator && want("type")) map.emplace_back("type", std::string("separator"));
  if (!item.label.empty() && want("label")) map.emplace_back("label", item.label);
  if (!item.enabled && want("enabled")) map.emplace_back("enabled", false);
  if (!item.visible && want("visible")) map.emplace_back("visible", false);
  if (!item.icon_name.empty() && want("icon-name")) map.emplace_back("icon-name", item.icon_name);
  if (!item.icon_data.empty() && want("icon-data")) map.emplace_back("icon-data", item.icon_data);
  if (!item.shortcut.empty() && want("shortcut")) map.emplace_back("shortcut", item.shortcut);
  if (item.toggle_type != ToggleType::NoToggle && want("toggle-type")) {
    map.emplace_back("toggle-type",
                     std::string(item.toggle_type == ToggleType::Checkmark ? "checkmark" : "radio"));
  }
  // Off is published as 0 and only Indeterminate is left out, so an unchecked checkmark item still
  // shows a state.
  if (item.toggle_state != ToggleState::Indeterminate && want("toggle-state")) {
    map.emplace_back("toggle-state", std::int32_t{item.toggle_state == ToggleState::On ? 1 : 0});
  }
  if (item.disposition != Disposition::Normal && want("disposition")) {
    map.emplace_back("disposition", std::string(disposition_name(item.disposition)));
  }
  return map;
}

std::int32_t id_of_index(std::int32_t id_offset, std::size_t index) {
  if (index == 0) return 0;
  return static_cast<std::int32_t>(std::int64_t{id_offset} + static_cast<std::int64_t>(index));
}

std::optional<std::size_t> index_of_id(std::int32_t id_offset, std::size_t count, std::int32_t id) {
  if (id == 0) return 0;
  if (id < 0) return std::nullopt;
  // With an offset of 10 and 4 entries, ids 11 to 13 give indexes 1 to 3; 10 and 14 are refused.
  // The root is reached by id 0 alone.
  std::int64_t d = std::int64_t{id} - std::int64_t{id_offset};
  if (d < 1 || static_cast<std::uint64_t>(d) >= count) return std::nullopt;
  return static_cast<std::size_t>(d);
}

}  // namespace brennoak::tray_service
