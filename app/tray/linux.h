// The application's tray state (one LinuxTray per process: the rows and the active flag under
// the "tray state lock", and the running service's handle set once), the tray object AppTray
// that answers the tray service from it, the menu, the two icons and the start. The tray state
// lock only copies or replaces values; it is always taken inside the service's lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/tray/mod.h"
#include "core/ids/ids.h"
#include "tray_service/lib.h"
#include "tray_service/tray.h"

namespace brennoak::app::tray::linux {

inline constexpr const char* kTarget = "brennoak_app::tray::linux";

struct TrayRow {
  std::string name;
  core::VorleId vorle_id{};
  std::optional<std::string> busy;
  bool mounted = false;
  bool sharing = false;
  bool operator==(const TrayRow&) const = default;
};

struct TrayContent {
  std::vector<TrayRow> rows;
  bool active = false;
};

class LinuxTray {
 public:
  static constexpr const char* kShellName = "brennoak_app::tray::linux::LinuxTray";
  TrayContent snapshot() const;
  void set_rows(std::vector<TrayRow> rows);
  void set_active(bool active);
  // Keeps the first handle given; answers whether this one was kept.
  bool set_handle(tray_service::TrayHandle handle);
  std::optional<tray_service::TrayHandle> handle() const;

 private:
  mutable std::mutex mu_;  // "tray state lock"
  TrayContent content_;
  std::once_flag once_;
  std::atomic<bool> handle_set_{false};
  std::optional<tray_service::TrayHandle> handle_;
};

TrayContent tray_snapshot(TrayPorts& app);
void set_tray_rows(const std::shared_ptr<TrayPorts>& app, std::vector<TrayRow> rows);
void set_tray_active(const std::shared_ptr<TrayPorts>& app, bool active);
void spawn_tray_update(const std::shared_ptr<TrayPorts>& app);

class AppTray final : public tray_service::TrayObject {
 public:
  AppTray(std::shared_ptr<TrayPorts> app, std::vector<tray_service::Icon> icons,
          std::vector<tray_service::Icon> active_icons)
      : app_(std::move(app)), icons_(std::move(icons)), active_icons_(std::move(active_icons)) {}
  std::string id() const override { return "brennoak"; }
  std::string title() const override { return "Brennoak"; }
  std::vector<tray_service::Icon> icon_pixmap() const override;
  tray_service::ToolTip tool_tip() const override { return {{}, {}, "Brennoak", {}}; }
  std::vector<tray_service::MenuItem> menu() const override;
  bool menu_on_activate() const override { return true; }
  void activate(std::int32_t, std::int32_t) override {}
  void provide_xdg_activation_token(std::string token) override;
  const std::shared_ptr<TrayPorts>& app() const { return app_; }

 private:
  std::shared_ptr<TrayPorts> app_;
  std::vector<tray_service::Icon> icons_;
  std::vector<tray_service::Icon> active_icons_;
};

// The menu for a tray content, its items carrying on_tray_click with their actions.
std::vector<tray_service::MenuItem> tray_menu(const std::shared_ptr<TrayPorts>& app,
                                              const TrayContent& content);
// "_" doubled, nothing else changed.
std::string menu_label(const std::string& text);

// One stored image as a pixmap list: one 64x64 ARGB icon, or none and a warning.
std::vector<tray_service::Icon> tray_icon_pixmap(const unsigned char* bytes, std::size_t size);
std::vector<tray_service::Icon> idle_icons();
std::vector<tray_service::Icon> active_icons();

inline constexpr const char* kNoTrayWarning =
    "no tray icon: this desktop shows no StatusNotifierItem (on GNOME it needs the AppIndicator "
    "extension)";

void setup_tray(const std::shared_ptr<TrayPorts>& app);
runtime::Task<void> start_tray_service(std::shared_ptr<TrayPorts> app,
                                       std::unique_ptr<AppTray> tray);

}  // namespace brennoak::app::tray::linux
