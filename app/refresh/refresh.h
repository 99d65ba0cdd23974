// Keeping window and tray in step with what happens outside the commands: the tray's rows and
// its active look, the drives noticed every 3 seconds, and the notices of a served vorle's
// passes turned into window events and problems. Log target brennoak_app::refresh.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ids/ids.h"
#include "core/watcher/watcher.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/shell.h"

namespace brennoak::app::refresh {

struct TrayRow {
  std::string name;
  core::VorleId vorle_id;
  std::optional<std::string> busy_text;
  bool mounted = false;
  bool sharing = false;
  bool operator==(const TrayRow&) const = default;
};

// What the refresh knows of the tray; managed only while a tray is shown (none: rows dropped).
struct TrayRows {
  static constexpr const char* kShellName = "brennoak_app::refresh::TrayRows";
  std::mutex mutex;  // the tray state lock
  std::vector<TrayRow> rows;
  bool active = false;
  // Redraws the menu from the rows; sets the active look. Either may be empty.
  std::function<void()> spawn_update;
  std::function<void(bool)> set_active;
};

runtime::Task<void> refresh_tray(shell::App& app);
runtime::Task<void> refresh_tray_activity(shell::App& app);
// Every `period`, notices drives added to or taken from the file manager.
runtime::Task<void> refresh_loop(shell::App& app,
                                 std::chrono::steady_clock::duration period = std::chrono::seconds(3));

void on_keeper_notice(shell::App& app, const core::VorleId& id,
                      const core::watcher::WatchNotice& notice);

}  // namespace brennoak::app::refresh
