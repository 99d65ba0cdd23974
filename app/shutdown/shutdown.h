// How the application ends: an exit request without a confirmed quit opens the quit dialog
// instead; the exit itself stops every serving, then every receiver, on the main thread.
// Also the window-event listener that only minimises "main" when it is closed.
#pragma once

#include "platform/shell/shell.h"

namespace brennoak::app::shutdown {

// Main thread, for every run event.
void run_event_handler(shell::App& app, shell::RunEvent& event);
// Main thread: closing "main" minimises it.
void window_event_listener(shell::App& app, const std::string& label, shell::CloseRequested& close);

}  // namespace brennoak::app::shutdown
