/*
 * Answers property reads for a tray item and its menu over D-Bus, and sends signals for what has
 * changed. The shared TrayServiceState keeps a hash per property cell, the last flattened menu,
 * and the id offset and revision of its layout. An update asks the tray object again, compares the
 * answers with those hashes and that menu, and stores the new state; hashes whose announcement
 * failed are put back. Clicks find their entry through the id offset, run its action and can then
 * start the same update. Functions taking TrayServiceState& need the lock held by the caller,
 * while read_property takes it itself.
 */
#include "tray_service/service.h"

#include <limits>
#include <optional>

#include "platform/siphash/siphash.h"

namespace brennoak::tray_service {

using siphash::SipHasher;

const char* category_name(Category c) {
  switch (c) {
    case Category::Communications: return "Communications";
    case Category::SystemServices: return "SystemServices";
    case Category::Hardware: return "Hardware";
    // Values without a case of their own, ApplicationStatus among them, get this name, so the
    // result is never null.
    default: return "ApplicationStatus";
  }
}
const char* status_name(Status s) {
  switch (s) {
    case Status::Passive: return "Passive";
    case Status::NeedsAttention: return "NeedsAttention";
    default: return "Active";
  }
}
const char* text_direction_name(TextDirection d) {
  return d == TextDirection::RightToLeft ? "rtl" : "ltr";
}
const char* menu_status_name(MenuStatus s) { return s == MenuStatus::Notice ? "notice" : "normal"; }

namespace {

// Every hash starts from a new hasher with the same parameters, so equal values give equal hashes
// from one call to the next. The property cache depends on that.
SipHasher hasher() { return SipHasher(0, 0, 1, 3); }

void feed_text(SipHasher& h, std::string_view text) {
  h.update(text);
  // The byte 0xFF cannot occur in UTF-8, so it marks where a text ends. Without it, title "ab"
  // with description "c" would feed the same bytes as "a" with "bc".
  h.update_u8(0xFF);
}

void feed_icons(SipHasher& h, const std::vector<Icon>& icons) {
  // The icon count and each data length go in ahead of the data. That keeps the boundaries in the
  // hash, so bytes cannot pass from one icon to the next, or into the text after them, and still
  // give the same input.
  h.update_u64_le(icons.size());
  for (const auto& icon : icons) {
    h.update_u32_le(static_cast<std::uint32_t>(icon.width));
    h.update_u32_le(static_cast<std::uint32_t>(icon.height));
    h.update_u64_le(icon.data.size());
    h.update(icon.data);
  }
}

// Passive needs the user's attention least; the menu shows it as normal too, and only
// NeedsAttention as notice.
MenuStatus menu_status_of(Status s) {
  return s == Status::NeedsAttention ? MenuStatus::Notice : MenuStatus::Normal;
}

GVariant* icons_gvariant(const std::vector<Icon>& icons) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& icon : icons) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon.data.data(),
                                                icon.data.size(), 1);
    // The @ takes the finished array as it is. The builder takes over its floating reference, so
    // there is nothing to release here.
    g_variant_builder_add(&b, "(ii@ay)", icon.width, icon.height, bytes);
  }
  return g_variant_builder_end(&b);
}

GVariant* tool_tip_gvariant(const ToolTip& t) {
  return g_variant_new("(s@a(iiay)ss)", t.icon_name.c_str(), icons_gvariant(t.icon_pixmap),
                       t.title.c_str(), t.description.c_str());
}

GVariant* icon_theme_list(const std::string& path) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  // An empty path gives an empty list, not a list holding one empty string.
  if (!path.empty()) g_variant_builder_add(&b, "s", path.c_str());
  return g_variant_builder_end(&b);
}

// Tells which cell a read must update. Status and icon theme path are each published on both the
// item and the menu but come from one getter, so both forms share one cell. Id has no cell: it is
// read but never compared or announced. That is how 17 properties fit 14 cells.
std::optional<Cell> cell_of(Property p) {
  switch (p) {
    case Property::Category: return Cell::category;
    case Property::Id: return std::nullopt;
    case Property::Title: return Cell::title;
    case Property::Status: return Cell::status;
    case Property::WindowId: return Cell::window_id;
    case Property::IconThemePath: return Cell::icon_theme_path;
    case Property::IconName: return Cell::icon_name;
    case Property::IconPixmap: return Cell::icon_pixmap;
    case Property::OverlayIconName: return Cell::overlay_icon_name;
    case Property::OverlayIconPixmap: return Cell::overlay_icon_pixmap;
    case Property::AttentionIconName: return Cell::attention_icon_name;
    case Property::AttentionIconPixmap: return Cell::attention_icon_pixmap;
    case Property::AttentionMovieName: return Cell::attention_movie_name;
    case Property::ToolTip: return Cell::tool_tip;
    case Property::MenuTextDirection: return Cell::text_direction;
    case Property::MenuStatus: return Cell::status;
    case Property::MenuIconThemePath: return Cell::icon_theme_path;
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t property_hash(std::string_view text) {
  auto h = hasher();
  feed_text(h, text);
  return h.finish();
}
std::uint64_t property_hash_enum(std::uint64_t position) {
  auto h = hasher();
  h.update_u64_le(position);
  return h.finish();
}
std::uint64_t property_hash(std::int32_t window_id) {
  auto h = hasher();
  // The cast keeps the bit pattern, so negative ids are hashed too; -1 feeds four 0xFF bytes.
  h.update_u32_le(static_cast<std::uint32_t>(window_id));
  return h.finish();
}
std::uint64_t property_hash(const std::vector<Icon>& icons) {
  auto h = hasher();
  feed_icons(h, icons);
  return h.finish();
}
std::uint64_t property_hash(const ToolTip& tip) {
  auto h = hasher();
  feed_text(h, tip.icon_name);
  feed_icons(h, tip.icon_pixmap);
  feed_text(h, tip.title);
  feed_text(h, tip.description);
  return h.finish();
}

// Must hash the same getter, with the same overload, as read_property_locked does for this cell.
// If the two differed, each read would leave a hash that the next update takes for a change.
std::uint64_t current_hash(const TrayObject& t, Cell c) {
  switch (c) {
    case Cell::category: return property_hash_enum(static_cast<std::uint64_t>(t.category()));
    case Cell::title: return property_hash(t.title());
    case Cell::status: return property_hash_enum(static_cast<std::uint64_t>(t.status()));
    case Cell::window_id: return property_hash(t.window_id());
    case Cell::icon_theme_path: return property_hash(t.icon_theme_path());
    case Cell::icon_name: return property_hash(t.icon_name());
    case Cell::icon_pixmap: return property_hash(t.icon_pixmap());
    case Cell::overlay_icon_name: return property_hash(t.overlay_icon_name());
    case Cell::overlay_icon_pixmap: return property_hash(t.overlay_icon_pixmap());
    case Cell::attention_icon_name: return property_hash(t.attention_icon_name());
    case Cell::attention_icon_pixmap: return property_hash(t.attention_icon_pixmap());
    case Cell::attention_movie_name: return property_hash(t.attention_movie_name());
    case Cell::tool_tip: return property_hash(t.tool_tip());
    case Cell::text_direction:
      return property_hash_enum(static_cast<std::uint64_t>(t.text_direction()));
  }
  return 0;
}

StateHandle new_service_state(std::unique_ptr<TrayObject> tray) {
  TrayServiceState s;
  // The menu and the hashes are taken before the tray object is moved into the state, since the
  // local pointer is null afterwards. Starting from current hashes means the first update
  // announces only what has changed since creation.
  s.flattened_menu = flatten_menu(tray->menu());
  for (std::size_t i = 0; i < kCellCount; ++i) {
    // The index is cast straight to a cell, so kCellCount must equal the number of Cell values,
    // and these must stay numbered from 0 without gaps.
    s.property_cache[i] = current_hash(*tray, static_cast<Cell>(i));
  }
  bool menu_on_activate = tray->menu_on_activate();
  s.tray = std::move(tray);
  return std::make_shared<SharedServiceState>(std::move(s), menu_on_activate);
}

// Each case asks the tray object once and uses that answer for both hash and value, so the cell
// describes exactly what the caller was told. The next update then compares against this read. The
// value is built with a floating reference, which is handed to Variant::take at the end.
Variant read_property_locked(TrayServiceState& state, Property p) {
  const TrayObject& t = *state.tray;
  GVariant* v = nullptr;
  std::uint64_t hash = 0;
  switch (p) {
    case Property::Category: {
      auto c = t.category();
      hash = property_hash_enum(static_cast<std::uint64_t>(c));
      v = g_variant_new_string(category_name(c));
      break;
    }
    case Property::Id: v = g_variant_new_string(t.id().c_str()); break;
    case Property::Title: {
      auto s = t.title();
      hash = property_hash(s);
      v = g_variant_new_string(s.c_str());
      break;
    }
    case Property::Status:
    case Property::MenuStatus: {
      auto s = t.status();
      hash = property_hash_enum(static_cast<std::uint64_t>(s));
      // Both properties hash the raw status, not the published word, because they share a cell.
      // Passive and Active therefore hash differently although the menu shows both as "normal".
      v = g_variant_new_string(p == Property::Status ? status_name(s)
                                                      : menu_status_name(menu_status_of(s)));
      break;
    }
    case Property::WindowId: {
      auto w = t.window_id();
      hash = property_hash(w);
      v = g_variant_new_int32(w);
      break;
    }
    case Property::IconThemePath:
    case Property::MenuIconThemePath: {
      auto s = t.icon_theme_path();
      hash = property_hash(s);
      // The item publishes the path as one string and the menu as a list of strings. The hash is
      // taken from the path itself, so it is the same for both.
      v = p == Property::IconThemePath ? g_variant_new_string(s.c_str()) : icon_theme_list(s);
      break;
    }
    case Property::IconName:
    case Property::OverlayIconName:
    case Property::AttentionIconName:
    case Property::AttentionMovieName: {
      auto s = p == Property::IconName          ? t.icon_name()
               : p == Property::OverlayIconName ? t.overlay_icon_name()
               : p == Property::AttentionIconName ? t.attention_icon_name()
                                                  : t.attention_movie_name();
      hash = property_hash(s);
      v = g_variant_new_string(s.c_str());
      break;
    }
    case Property::IconPixmap:
    case Property::OverlayIconPixmap:
    case Property::AttentionIconPixmap: {
      auto icons = p == Property::IconPixmap          ? t.icon_pixmap()
                   : p == Property::OverlayIconPixmap ? t.overlay_icon_pixmap()
                                                      : t.attention_icon_pixmap();
      hash = property_hash(icons);
      v = icons_gvariant(icons);
      break;
    }
    case Property::ToolTip: {
      auto tip = t.tool_tip();
      hash = property_hash(tip);
      v = tool_tip_gvariant(tip);
      break;
    }
    case Property::MenuTextDirection: {
      auto d = t.text_direction();
      hash = property_hash_enum(static_cast<std::uint64_t>(d));
      v = g_variant_new_string(text_direction_name(d));
      break;
    }
  }
  if (auto c = cell_of(p)) state.cell(*c) = hash;
  return Variant::take(v);
}

// The handle is taken by value so that the coroutine frame keeps the state alive while it waits
// for the lock. The guard lives in the same frame, and the answer is built before the lock is
// released.
runtime::Task<Variant> read_property(StateHandle state, Property p) {
  auto guard = co_await state->lock.lock();
  co_return read_property_locked(state->locked(guard), p);
}

std::expected<void, DbusError> ConnectionSink::served(std::string_view path) const {
  // Only success or failure matters here; the value the connection returns is dropped.
  auto s = conn_->served(path);
  if (!s) return std::unexpected(s.error());
  return {};
}

std::expected<void, DbusError> ConnectionSink::emit(const std::string& path,
                                                    const std::string& interface,
                                                    const std::string& member, Variant body) {
  return conn_->emit_signal(path, interface, member, std::move(body));
}

namespace {

Variant empty_body() { return Variant::take(g_variant_new_tuple(nullptr, 0)); }

// Cells changed in this update whose announcement has not gone out yet; a failed send gives
// them their previous hash back, so a later update announces them.
struct Pending {
  std::vector<std::pair<Cell, std::uint64_t>> cells;
  void restore(TrayServiceState& s) const {
    // Going backwards lets the earliest recorded hash win if a cell is listed twice.
    for (auto it = cells.rbegin(); it != cells.rend(); ++it) s.cell(it->first) = it->second;
  }
};

struct Changes {
  TrayServiceState& state;
  // The old hash when the cell changed; the new one stays in the cell.
  std::optional<std::uint64_t> compare(Cell c) {
    std::uint64_t now = current_hash(*state.tray, c);
    // The new hash is stored at once, before anything is sent. With h1 in the cell and h2 as the
    // current hash, the cell becomes h2 and h1 is returned. The caller must keep h1 until the
    // signal is out, because it is needed to undo this after a failed send. A second compare with
    // the same answer reports no change.
    std::uint64_t old = std::exchange(state.cell(c), now);
    if (old == now) return std::nullopt;
    return old;
  }
};

GVariant* changed_map(const std::vector<std::pair<std::string, Variant>>& m) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [k, v] : m) g_variant_builder_add(&b, "{sv}", k.c_str(), v.get());
  return g_variant_builder_end(&b);
}

Variant properties_changed(const char* interface,
                           const std::vector<std::pair<std::string, Variant>>& m) {
  // The third part of PropertiesChanged names properties sent without a value. It stays empty
  // because the map carries every changed value.
  GVariant* none = g_variant_new_strv(nullptr, 0);
  return Variant::take(g_variant_new("(s@a{sv}@as)", interface, changed_map(m), none));
}

}  // namespace

// Works in two ways. Status and the icon and text changes send their own signal at once, while the
// rest are gathered into one PropertiesChanged for the item and one for the menu, sent at the end.
std::expected<void, DbusError> item_change_signals(TrayServiceState& state, SignalSink& sink) {
  // Both paths are checked before the first compare, so an error here leaves every cell untouched.
  if (auto s = sink.served(kItemPath); !s) return std::unexpected(s.error());
  if (auto s = sink.served(kMenuPath); !s) return std::unexpected(s.error());
  std::vector<std::pair<std::string, Variant>> item_map, menu_map;
  Pending item_pending, menu_pending;
  Changes changes{state};
  // Puts back the cell whose own signal failed and those still waiting in either map. If NewTitle
  // went out and NewIcon fails, title keeps its new hash and only the icon is announced again.
  auto fail = [&](DbusError e, std::optional<std::pair<Cell, std::uint64_t>> cell)
      -> std::expected<void, DbusError> {
    if (cell) state.cell(cell->first) = cell->second;
    item_pending.restore(state);
    menu_pending.restore(state);
    return std::unexpected(std::move(e));
  };
  auto signal = [&](Cell c, std::uint64_t old, const char* member,
                    Variant body) -> std::optional<DbusError> {
    auto sent = sink.emit(kItemPath, kItemInterface, member, std::move(body));
    if (sent) return std::nullopt;
    (void)c;
    (void)old;
    return sent.error();
  };

  if (auto old = changes.compare(Cell::text_direction)) {
    menu_map.emplace_back("TextDirection", read_property_locked(state, Property::MenuTextDirection));
    menu_pending.cells.emplace_back(Cell::text_direction, *old);
  }
  if (auto old = changes.compare(Cell::status)) {
    auto body = Variant::take(g_variant_new("(s)", status_name(state.tray->status())));
    if (auto e = signal(Cell::status, *old, "NewStatus", std::move(body))) {
      return fail(*e, std::pair{Cell::status, *old});
    }
    menu_map.emplace_back("Status", read_property_locked(state, Property::MenuStatus));
    // Status is announced twice, by NewStatus and in the menu map, and stays pending until the
    // menu map is out. If a later send fails, its old hash returns and the next update sends
    // NewStatus again.
    menu_pending.cells.emplace_back(Cell::status, *old);
  }
  if (auto old = changes.compare(Cell::icon_theme_path)) {
    item_map.emplace_back("IconThemePath", read_property_locked(state, Property::IconThemePath));
    menu_map.emplace_back("IconThemePath", read_property_locked(state, Property::MenuIconThemePath));
    // One cell feeds both maps, so its old hash is recorded in both lists. It then comes back
    // whichever of the two sends fails.
    item_pending.cells.emplace_back(Cell::icon_theme_path, *old);
    menu_pending.cells.emplace_back(Cell::icon_theme_path, *old);
  }
  if (auto old = changes.compare(Cell::category)) {
    item_map.emplace_back("Category", read_property_locked(state, Property::Category));
    item_pending.cells.emplace_back(Cell::category, *old);
  }
  if (auto old = changes.compare(Cell::window_id)) {
    item_map.emplace_back("WindowId", read_property_locked(state, Property::WindowId));
    item_pending.cells.emplace_back(Cell::window_id, *old);
  }
  struct Step {
    std::vector<Cell> cells;
    const char* member;
  };
  // Cells in a row share one signal, and a row sends at most one per update. These signals carry
  // no value, so the host has to read the properties again.
  const Step steps[] = {
      {{Cell::title}, "NewTitle"},
      {{Cell::icon_name, Cell::icon_pixmap}, "NewIcon"},
      {{Cell::overlay_icon_name, Cell::overlay_icon_pixmap}, "NewOverlayIcon"},
      {{Cell::attention_icon_name, Cell::attention_icon_pixmap, Cell::attention_movie_name},
       "NewAttentionIcon"},
      {{Cell::tool_tip}, "NewToolTip"},
  };
  for (const auto& step : steps) {
    for (Cell c : step.cells) {
      auto old = changes.compare(c);
      if (!old) continue;
      if (auto e = signal(c, *old, step.member, empty_body())) return fail(*e, std::pair{c, *old});
      break;  // the cells after the first changed one wait for the next update
    }
  }
  if (!item_map.empty()) {
    auto sent = sink.emit(kItemPath, kPropertiesInterface, "PropertiesChanged",
                          properties_changed(kItemInterface, item_map));
    if (!sent) return fail(sent.error(), std::nullopt);
  }
  // The item map is out, or was empty, so a failure of the menu signal must not bring those cells
  // back. The icon theme path still returns through menu_pending, and then goes out in both maps
  // again.
  item_pending.cells.clear();
  if (!menu_map.empty()) {
    auto sent = sink.emit(kMenuPath, kPropertiesInterface, "PropertiesChanged",
                          properties_changed(kMenuInterface, menu_map));
    if (!sent) return fail(sent.error(), std::nullopt);
  }
  return {};
}

namespace {

// Serves as the old entry for positions the previous menu did not have, so a new entry reports
// just what differs from the defaults.
const FlatMenuItem& plain_entry() {
  static const FlatMenuItem plain;
  return plain;
}

// The ten compared properties: new value into the map, or the name into the removed list.
void compare_entries(const FlatMenuItem& n, const FlatMenuItem& o, PropertyMap& map,
                     std::vector<std::string>& removed) {
  // A property whose new value is the default is not published, so such a change is reported by
  // name as removed. Label "A" to "B" puts "B" into the map; "A" to "" puts "label" into the
  // removed list.
  auto put = [&](const char* name, bool published, auto value) {
    if (published) {
      map.emplace_back(name, std::move(value));
    } else {
      removed.emplace_back(name);
    }
  };
  if (n.item_type != o.item_type) put("type", n.item_type == ItemType::Separator, std::string("separator"));
  if (n.label != o.label) put("label", !n.label.empty(), n.label);
  // Only the non-default value is ever published, so the value can be the constant false; turning
  // an entry back on removes the property instead. The same holds for visible.
  if (n.enabled != o.enabled) put("enabled", !n.enabled, false);
  if (n.visible != o.visible) put("visible", !n.visible, false);
  if (n.icon_name != o.icon_name) put("icon-name", !n.icon_name.empty(), n.icon_name);
  if (n.icon_data != o.icon_data) put("icon-data", !n.icon_data.empty(), n.icon_data);
  if (n.shortcut != o.shortcut) put("shortcut", !n.shortcut.empty(), n.shortcut);
  if (n.toggle_type != o.toggle_type) {
    put("toggle-type", n.toggle_type != ToggleType::NoToggle,
        std::string(n.toggle_type == ToggleType::Checkmark ? "checkmark" : "radio"));
  }
  // On gives 1 and Off gives 0, while Indeterminate removes the property.
  if (n.toggle_state != o.toggle_state) {
    put("toggle-state", n.toggle_state != ToggleState::Indeterminate,
        std::int32_t{n.toggle_state == ToggleState::On ? 1 : 0});
  }
  if (n.disposition != o.disposition) {
    put("disposition", n.disposition != Disposition::Normal,
        std::string(disposition_name(n.disposition)));
  }
}

}  // namespace

// Compares the menus position by position and sends at most one signal: LayoutUpdated if the tree
// changed, else ItemsPropertiesUpdated if some property did. Answers whether a signal was sent.
std::expected<bool, DbusError> menu_change_signals(TrayServiceState& state, SignalSink& sink) {
  auto fresh = flatten_menu(state.tray->menu());
  const auto& old = state.flattened_menu;
  GVariantBuilder updated, removed;
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
  bool any = false, layout_changed = false;
  for (std::size_t p = 0; p < fresh.size(); ++p) {
    const FlatMenuItem& o = p < old.size() ? old[p] : plain_entry();
    PropertyMap map;
    std::vector<std::string> gone;
    compare_entries(fresh[p], o, map, gone);
    // Uses the current offset. That is right for the property lists, because they are sent only
    // when the layout, and with it the ids, stays as it is.
    std::int32_t id = id_of_index(state.id_offset, p);
    if (!map.empty()) {
      g_variant_builder_add(&updated, "(i@a{sv})", id, property_map_gvariant(map));
      any = true;
    }
    if (!gone.empty()) {
      GVariantBuilder names;
      g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
      for (const auto& n : gone) g_variant_builder_add(&names, "s", n.c_str());
      // Passing the builder for "as" ends it and uses up its contents, so it needs no clearing.
      g_variant_builder_add(&removed, "(ias)", id, &names);
      any = true;
    }
    // A changed child list means the host must fetch the layout again, so comparing further
    // entries is pointless. The root comes first: if its children go from {1, 2} to {1, 2, 3}, the
    // loop stops at position 0.
    if (fresh[p].children != o.children) {
      layout_changed = true;
      break;
    }
  }
  // Building this value ends both builders and frees what they hold. It comes before the return
  // below and also when the lists are not sent, so no path leaves a builder open.
  auto lists = Variant::take(g_variant_new("(a(ia{sv})a(ias))", &updated, &removed));
  if (auto s = sink.served(kMenuPath); !s) return std::unexpected(s.error());
  std::expected<void, DbusError> sent;
  bool announced = false;
  if (layout_changed) {
    state.revision += 1;
    // Ids stay within 32 bits: when the next layout's ids would pass the top, they start again.
    std::int64_t next = std::int64_t{state.id_offset} + static_cast<std::int64_t>(old.size());
    if (next + static_cast<std::int64_t>(fresh.size()) > std::numeric_limits<std::int32_t>::max()) {
      next = 0;
    }
    state.id_offset = static_cast<std::int32_t>(next);
    sent = sink.emit(kMenuPath, kMenuInterface, "LayoutUpdated",
                     Variant::take(g_variant_new("(ui)", state.revision, 0)));
    announced = true;
  } else if (any) {
    sent = sink.emit(kMenuPath, kMenuInterface, "ItemsPropertiesUpdated", std::move(lists));
    announced = true;
  }
  // With nothing to send, sent still holds its default, which is success. On failure the kept menu
  // is not replaced, so the next update finds the same differences.
  if (!sent) return std::unexpected(sent.error());
  // Replaced even when nothing was announced: click actions are not compared, so the fresh ones
  // must take over here. The reference old shows the new menu from this point on.
  state.flattened_menu = std::move(fresh);
  return announced;
}

std::expected<void, DbusError> announce_changes(TrayServiceState& state, SignalSink& sink) {
  // An error on the item side ends the update before the menu is looked at; the next update
  // compares the menu then.
  if (auto r = item_change_signals(state, sink); !r) return r;
  auto r = menu_change_signals(state, sink);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<bool, DbusError> menu_item_event(TrayServiceState& state, SignalSink& sink,
                                               std::int32_t id, std::string_view event_id,
                                               bool announce_after) {
  if (event_id != "clicked") return false;
  // Must come before the lookup, because id 0 is a valid id there and gives the root's position.
  if (id == 0) {
    return std::unexpected(DbusError::reply(dbus::kErrorInvalidArgs, "root menu item is not clickable"));
  }
  auto index = index_of_id(state.id_offset, state.flattened_menu.size(), id);
  if (!index) return std::unexpected(DbusError::reply(dbus::kErrorInvalidArgs, "id not found"));
  // The action is kept while it runs: nothing here replaces the menu, but a copy costs little.
  auto action = state.flattened_menu[*index].click_action;
  // The action gets the position in the flat list, not the D-Bus id. An entry without an action is
  // passed over but still counts as handled.
  if (action) action(*state.tray, *index);
  if (announce_after) {
    auto r = announce_changes(state, sink);
    // The action has already run by now, so this error reports the failed update, not a click that
    // was ignored.
    if (!r) return std::unexpected(DbusError::reply(dbus::kErrorFailed, r.error().text));
  }
  return true;
}

std::expected<std::vector<std::int32_t>, DbusError> event_group(
    TrayServiceState& state, SignalSink& sink, const std::vector<MenuEvent>& events) {
  std::vector<std::int32_t> failed;
  failed.reserve(events.size() + 1);
  std::optional<std::int32_t> last_click;
  for (const auto& e : events) {
    // No update runs between the events, so all their ids are looked up in the same menu with the
    // same offset. An update after the first click could move the offset, and the ids after it
    // would no longer be found.
    auto r = menu_item_event(state, sink, e.id, e.event_id, false);
    if (!r) {
      failed.push_back(e.id);
    } else if (*r) {
      last_click = e.id;
    }
  }
  // One update after the loop whenever an action ran; its failure counts against the last click.
  if (last_click) {
    if (!announce_changes(state, sink)) failed.push_back(*last_click);
  }
  // An error is answered only when no event is left without a failure. With three clicks of which
  // two have unknown ids, those two ids are returned as a normal answer. An empty group gives an
  // empty list.
  if (!events.empty() && failed.size() >= events.size()) {
    return std::unexpected(
        DbusError::reply(dbus::kErrorInvalidArgs, "None of the id in the events can be found"));
  }
  return failed;
}

GVariant* property_value_gvariant(const PropertyValue& v) {
  if (auto* b = std::get_if<bool>(&v)) return g_variant_new_boolean(*b);
  if (auto* i = std::get_if<std::int32_t>(&v)) return g_variant_new_int32(*i);
  if (auto* s = std::get_if<std::string>(&v)) return g_variant_new_string(s->c_str());
  if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&v)) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes->data(), bytes->size(), 1);
  }
  // Shortcut is the last alternative left. std::get throws for any other, so a new kind of value
  // needs its own branch above.
  const auto& chords = std::get<Shortcut>(v);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("aas"));
  for (const auto& chord : chords) {
    GVariantBuilder keys;
    g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
    for (const auto& k : chord) g_variant_builder_add(&keys, "s", k.c_str());
    // Each chord becomes one inner list, so {{"Control", "q"}} gives one list of two strings.
    // Adding it ends the inner builder, and the next chord starts a new one.
    g_variant_builder_add(&b, "as", &keys);
  }
  return g_variant_builder_end(&b);
}

GVariant* property_map_gvariant(const PropertyMap& m) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [k, v] : m) g_variant_builder_add(&b, "{sv}", k.c_str(), property_value_gvariant(v));
  return g_variant_builder_end(&b);
}

}  // namespace brennoak::tray_service
