// The tray service's shared state behind its one async lock, the property hashes, the property
// getters, the update step that sends only the signals for what changed, and the menu's click
// steps. Everything that touches the tray object runs with the lock held; the holder passes
// the locked state (TrayServiceState&) on.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/dbus/connection.h"
#include "platform/dbus/variant.h"
#include "platform/runtime/async_mutex.h"
#include "tray_service/menu.h"
#include "tray_service/tray.h"

namespace brennoak::tray_service {

using dbus::DbusError;
using dbus::Variant;

inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";
inline constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
inline constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

// The cells of the property cache, in their order.
enum class Cell {
  category,
  title,
  status,
  window_id,
  icon_theme_path,
  icon_name,
  icon_pixmap,
  overlay_icon_name,
  overlay_icon_pixmap,
  attention_icon_name,
  attention_icon_pixmap,
  attention_movie_name,
  tool_tip,
  text_direction,
};
inline constexpr std::size_t kCellCount = 14;

struct TrayServiceState {
  std::unique_ptr<TrayObject> tray;
  std::vector<FlatMenuItem> flattened_menu;
  std::array<std::uint64_t, kCellCount> property_cache{};
  std::int32_t id_offset = 0;
  std::uint32_t revision = 0;

  std::uint64_t& cell(Cell c) { return property_cache[static_cast<std::size_t>(c)]; }
};

// The state with its lock. menu_on_activate is read once at creation and never changes, so it
// is answered without the lock.
class SharedServiceState {
 public:
  SharedServiceState(TrayServiceState s, bool menu_on_activate)
      : menu_on_activate(menu_on_activate), state_(std::move(s)) {}
  runtime::AsyncMutex lock;
  const bool menu_on_activate;
  // Only with the lock held.
  TrayServiceState& locked(const runtime::AsyncMutexGuard&) { return state_; }

 private:
  TrayServiceState state_;
};
using StateHandle = std::shared_ptr<SharedServiceState>;

// Fills the menu and every cell from the tray object; id_offset and revision 0.
StateHandle new_service_state(std::unique_ptr<TrayObject> tray);

// SipHash-1-3, zero key, over the fed bytes of each kind of value.
std::uint64_t property_hash(std::string_view text);
std::uint64_t property_hash_enum(std::uint64_t position);
std::uint64_t property_hash(std::int32_t window_id);
std::uint64_t property_hash(const std::vector<Icon>& icons);
std::uint64_t property_hash(const ToolTip& tip);
// The hash of the tray object's current answer for the cell.
std::uint64_t current_hash(const TrayObject& tray, Cell c);

// Readable properties that go through the lock.
enum class Property {
  Category, Id, Title, Status, WindowId, IconThemePath, IconName, IconPixmap, OverlayIconName,
  OverlayIconPixmap, AttentionIconName, AttentionIconPixmap, AttentionMovieName, ToolTip,
  MenuTextDirection, MenuStatus, MenuIconThemePath,
};
// Asks the tray object, records the hash in the property's cell (when it has one) and answers
// the D-Bus value. With the lock held.
Variant read_property_locked(TrayServiceState& state, Property p);
// The same, taking and releasing the lock itself.
runtime::Task<Variant> read_property(StateHandle state, Property p);

// Where the update step sends its signals: the service's connection, or a fake in tests.
class SignalSink {
 public:
  virtual ~SignalSink() = default;
  virtual std::expected<void, DbusError> served(std::string_view path) const = 0;
  virtual std::expected<void, DbusError> emit(const std::string& path, const std::string& interface,
                                              const std::string& member, Variant body) = 0;
};

class ConnectionSink final : public SignalSink {
 public:
  explicit ConnectionSink(std::shared_ptr<dbus::DbusConnection> c) : conn_(std::move(c)) {}
  std::expected<void, DbusError> served(std::string_view path) const override;
  std::expected<void, DbusError> emit(const std::string& path, const std::string& interface,
                                      const std::string& member, Variant body) override;

 private:
  std::shared_ptr<dbus::DbusConnection> conn_;
};

std::expected<void, DbusError> item_change_signals(TrayServiceState& state, SignalSink& sink);
std::expected<bool, DbusError> menu_change_signals(TrayServiceState& state, SignalSink& sink);
std::expected<void, DbusError> announce_changes(TrayServiceState& state, SignalSink& sink);

// A click on an entry ("clicked"; other event ids do nothing). Answers whether an action ran.
std::expected<bool, DbusError> menu_item_event(TrayServiceState& state, SignalSink& sink,
                                               std::int32_t id, std::string_view event_id,
                                               bool announce_after);

struct MenuEvent {
  std::int32_t id;
  std::string event_id;
};
// The events in order under one lock hold; the update step runs once after them when any
// click ran its action. Answers the ids whose handling failed.
std::expected<std::vector<std::int32_t>, DbusError> event_group(TrayServiceState& state,
                                                                SignalSink& sink,
                                                                const std::vector<MenuEvent>& events);

// D-Bus forms.
GVariant* property_value_gvariant(const PropertyValue& v);  // floating
GVariant* property_map_gvariant(const PropertyMap& m);      // floating a{sv}

}  // namespace brennoak::tray_service
