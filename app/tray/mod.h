// The tray menu's actions: the click handler, which only starts a thread, and that thread's
// wait for the desktop's activation token, the main window's focus and the action itself. The
// tray reaches the rest of the application only through TrayPorts; the shell's implementation
// hands every window operation to the main thread and waits for it there.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/errors/app_error.h"
#include "core/ids/ids.h"
#include "platform/runtime/runtime.h"

namespace brennoak::app::tray {

using Clock = std::chrono::steady_clock;

namespace linux {
class LinuxTray;
}

struct TrayAction {
  enum class Kind { Open, Share, MountOrEject, StopSharing, StartSharing, NewVorle, Quit };
  Kind kind = Kind::Open;
  core::VorleId vorle{};  // for the vorle's actions
  bool operator==(const TrayAction&) const = default;
};

// What the tray's own vorle needs to know of its row.
struct VorleFolder {
  std::string name;
  std::filesystem::path root;
};

// What the tray uses of the shell, the window commands and the sharing service. Any thread;
// window operations must not be called on the main thread by the action thread's callers.
class TrayPorts {
 public:
  virtual ~TrayPorts() = default;
  virtual runtime::Runtime& runtime() = 0;
  // The registered tray state, or none before the setup step.
  virtual std::shared_ptr<linux::LinuxTray> linux_tray() = 0;
  // Registers `tray` unless one is registered; answers the registered one.
  virtual std::shared_ptr<linux::LinuxTray> register_linux_tray(
      std::shared_ptr<linux::LinuxTray> tray) = 0;

  virtual Clock::time_point now() = 0;
  virtual void sleep_for(Clock::duration d) = 0;
  virtual void remember_activation_token(std::string token) = 0;
  // Whether a token is held that arrived at or after `since` (read, not taken).
  virtual bool token_fresh_since(Clock::time_point since) = 0;
  virtual bool keys_waiting() = 0;

  virtual void show_main_window() = 0;
  virtual bool has_window(const std::string& label) = 0;
  virtual std::expected<bool, std::string> window_has_focus(const std::string& label) = 0;
  virtual bool bring_share_window_forward(const core::VorleId& id) = 0;
  virtual std::expected<void, AppError> open_share_window(const core::VorleId& id,
                                                          const std::string& name) = 0;
  // None: the quit dialog.
  virtual std::expected<void, AppError> open_confirm_window(
      const std::optional<core::VorleId>& stop) = 0;
  // To "main" only when `to_main`, else to every window.
  virtual std::expected<void, AppError> emit(const std::string& event, bool to_main) = 0;

  virtual std::expected<VorleFolder, AppError> find_owned_vorle(const core::VorleId& id) = 0;
  virtual runtime::Task<bool> is_busy(core::VorleId id) = 0;
  virtual runtime::Task<std::expected<VorleFolder, AppError>> core_blocking_vorle(
      core::VorleId id) = 0;
  virtual runtime::Task<std::expected<void, AppError>> core_blocking_sharing(core::VorleId id,
                                                                             bool wanted) = 0;
  virtual std::string window_text_for_error(const AppError& e) = 0;
  virtual void show_problem(const core::VorleId& id, const std::string& text) = 0;
  // Blocking file work; the tray calls these on the blocking pool.
  virtual bool has_bookmark(const std::filesystem::path& folder) = 0;
  virtual std::expected<void, AppError> remove_bookmarks(const std::filesystem::path& folder) = 0;
  virtual void spawn_mount(const core::VorleId& id) = 0;
  virtual runtime::Task<void> start_sharing(core::VorleId id) = 0;
  virtual runtime::Task<void> refresh_tray() = 0;
};

inline constexpr const char* kTarget = "brennoak_app::tray";
inline constexpr const char* kBusyText = "The vorle is busy; try again in a moment.";
inline constexpr auto kTokenWait = std::chrono::milliseconds(300);
inline constexpr auto kTokenFreshness = std::chrono::milliseconds(500);
inline constexpr auto kFocusWait = std::chrono::milliseconds(500);

struct TrayClick {
  std::shared_ptr<TrayPorts> app;
  TrayAction action;
  Clock::time_point clicked_at;
  Clock::time_point fresh_after;
};

// `clicked_at` less 500 ms, or `clicked_at` when the clock cannot go back that far.
Clock::time_point fresh_after(Clock::time_point clicked_at);

// Starts the action thread and returns; never throws. A thread that cannot be made is a
// warning "tray menu action failed".
void on_tray_click(std::shared_ptr<TrayPorts> app, const TrayAction& action) noexcept;
// The action thread's body.
void tray_menu_action(TrayClick click);
runtime::Task<void> tray_eject_action(std::shared_ptr<TrayPorts> app, core::VorleId id);
runtime::Task<void> tray_start_sharing_action(std::shared_ptr<TrayPorts> app, core::VorleId id);

// The warning's `error` field: the text, then ": " and each cause.
std::string error_field(const AppError& e);

}  // namespace brennoak::app::tray
