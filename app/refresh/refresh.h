// Keeping window and tray in step with what happens outside the commands: the tray's rows and
// its active look, the drives noticed every 3 seconds, and the notices of a served vorle's
// passes turned into window events and problems. Log target brennoak_app::refresh.
#pragma once

#include <chrono>
#include "core/ids/ids.h"
#include "core/watcher/watcher.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/shell.h"

namespace brennoak::app::refresh {

runtime::Task<void> refresh_tray(shell::App& app);
runtime::Task<void> refresh_tray_activity(shell::App& app);
// Every `period`, notices drives added to or taken from the file manager.
runtime::Task<void> refresh_loop(shell::App& app,
                                 std::chrono::steady_clock::duration period = std::chrono::seconds(3));

void on_keeper_notice(shell::App& app, const core::VorleId& id,
                      const core::watcher::WatchNotice& notice);

}  // namespace brennoak::app::refresh
