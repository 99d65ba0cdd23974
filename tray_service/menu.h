// The menu model a tray object builds (a tree of MenuItem), its flattening into the numbered
// entries the dbusmenu interface publishes, each entry's property map, and how ids name entries.
// Plain values; a tree and its flattened list may move between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace brennoak::tray_service {

class TrayObject;

enum class Disposition { Normal, Informative, Warning, Alert };
enum class ToggleType { Checkmark, Radio, NoToggle };
enum class ToggleState : std::int8_t { Off = 0, On = 1, Indeterminate = -1 };
enum class ItemType { Standard, Separator };

using Shortcut = std::vector<std::vector<std::string>>;

struct StandardItem {
  std::string label;
  bool enabled = true;
  bool visible = true;
  std::string icon_name = {};
  std::vector<std::uint8_t> icon_data = {};
  Shortcut shortcut = {};
  Disposition disposition = Disposition::Normal;
  std::function<void(TrayObject&)> on_click = {};
};

struct Separator {};

struct CheckmarkItem {
  std::string label;
  bool enabled = true;
  bool visible = true;
  std::string icon_name = {};
  std::vector<std::uint8_t> icon_data = {};
  Shortcut shortcut = {};
  Disposition disposition = Disposition::Normal;
  bool checked = false;
  std::function<void(TrayObject&)> on_click = {};
};

struct RadioItem {
  std::string label;
  bool enabled = true;
  bool visible = true;
  std::string icon_name = {};
  std::vector<std::uint8_t> icon_data = {};
  Shortcut shortcut = {};
  Disposition disposition = Disposition::Normal;
};

struct RadioGroup {
  std::size_t selected = 0;
  std::function<void(TrayObject&, std::size_t)> on_select;
  std::vector<RadioItem> options;
};

struct SubMenu;
using MenuItem = std::variant<StandardItem, Separator, CheckmarkItem, SubMenu, RadioGroup>;

struct SubMenu {
  std::string label;
  bool enabled = true;
  bool visible = true;
  std::string icon_name = {};
  std::vector<std::uint8_t> icon_data = {};
  Shortcut shortcut = {};
  Disposition disposition = Disposition::Normal;
  std::vector<MenuItem> submenu;
};

// One entry of the flattened menu; index 0 is the root.
struct FlatMenuItem {
  ItemType item_type = ItemType::Standard;
  std::string label;
  bool enabled = true;
  bool visible = true;
  std::string icon_name = {};
  std::vector<std::uint8_t> icon_data = {};
  Shortcut shortcut = {};
  ToggleType toggle_type = ToggleType::NoToggle;
  ToggleState toggle_state = ToggleState::Indeterminate;
  Disposition disposition = Disposition::Normal;
  // Called with the tray object and this entry's index.
  std::function<void(TrayObject&, std::size_t)> click_action;
  std::vector<std::size_t> children;
};

// A dbusmenu property value: b, i, s, ay or aas.
using PropertyValue =
    std::variant<bool, std::int32_t, std::string, std::vector<std::uint8_t>, Shortcut>;
using PropertyMap = std::vector<std::pair<std::string, PropertyValue>>;

// Depth-first pre-order, root first; a radio group's options take consecutive indexes at its
// place. Consumes the tree.
std::vector<FlatMenuItem> flatten_menu(std::vector<MenuItem> items);

// The entry's published properties among `wanted` (all when empty), compared byte for byte;
// a property at its plain value is left out.
PropertyMap menu_item_properties(const FlatMenuItem& item, const std::vector<std::string>& wanted,
                                 bool has_children);

// The id of an index: 0 for the root, else id_offset + index.
std::int32_t id_of_index(std::int32_t id_offset, std::size_t index);
// The index an id names, if any, with the arithmetic done wide.
std::optional<std::size_t> index_of_id(std::int32_t id_offset, std::size_t count, std::int32_t id);

const char* disposition_name(Disposition d);

}  // namespace brennoak::tray_service
