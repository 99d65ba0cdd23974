// The process entry: prepares the environment, builds the runtime, installs logging, opens the
// state database and builds the webview shell with the application's state and hooks; then the
// GTK main loop owns the main thread until the exit.
#include <malloc.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/main/startup.h"

int main(int argc, char** argv) { return brennoak::app::main_entry(argc, argv); }
