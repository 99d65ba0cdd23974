// The application's side of TrayPorts: the shell, the window commands and the sharing service.
// Window questions and sends go through the shell's main-thread dispatch; the action thread
// waits for their answers there. Any thread but the main thread for the waiting calls.
#pragma once

#include <memory>
#include <vector>

#include "app/seams/seams.h"
#include "app/tray/linux.h"
#include "platform/shell/shell.h"

namespace brennoak::app::tray {

std::shared_ptr<TrayPorts> shell_tray_ports(shell::App& app);

// For the sharing service's tray refresh and activity watch.
void set_tray_rows(shell::App& app, std::vector<linux::TrayRow> rows);
void set_tray_active(shell::App& app, bool active);
// The setup step's call.
void setup_tray(shell::App& app);
// The tray's part of the seams: it runs setup_tray when the setup step calls it, not inside the
// task it hands back, so the tray state exists before the start-up task or any refresh runs.
decltype(Services::start_tray_service) tray_setup_part();

}  // namespace brennoak::app::tray
