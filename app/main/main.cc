// The process entry: prepares the environment, builds the runtime, installs logging, opens the
// state database and builds the webview shell with the application's state and hooks; then the
// GTK main loop owns the main thread until the exit.
#include <malloc.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/commands/commands.h"
#include "app/commands/vorle_commands.h"
#include "app/main/receiving_wiring.h"
#include "app/main/sharing_parts.h"
#include "app/main/startup.h"

int main(int argc, char** argv) {
  auto services = brennoak::app::stand_in_services();
  services.invoke_dispatcher = brennoak::app::commands::dispatcher_handler();
  services.open_keys = brennoak::app::commands::open_keys;
  services.check_key_place = brennoak::app::commands::check_key_place;
  brennoak::app::fill_sharing_parts(services);
  brennoak::app::wire_receiving(services);
  return brennoak::app::main_entry(argc, argv, std::move(services));
}
