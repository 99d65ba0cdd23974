// The application's own start-up and exit around `brennoak-probe invoke ... --app`, and the
// stop signal that ends the reading of its input lines.
#pragma once

#include "platform/runtime/runtime.h"
#include "platform/shell/shell.h"

namespace probe::invoke_app {

// Blocks SIGTERM in this thread and in every thread made after it; its signal descriptor.
int block_stop_signal();
// Fills the receiving parts of the managed state and the services before the shell is used.
void manage_receiving(brennoak::shell::App& app, brennoak::runtime::Runtime& rt);
// The sharing service's parts of the services, as the program has them; after open_keys is set.
void manage_sharing(brennoak::shell::App& app);
// The application's start-up task, to its end.
void start(brennoak::shell::App& app, brennoak::runtime::Runtime& rt);
// The exit: every serving stopped, then the receivers.
void exit(brennoak::shell::App& app, brennoak::runtime::Runtime& rt);

}  // namespace probe::invoke_app
