// Start-up of the application (main thread, once).
#pragma once

#include "app/seams/seams.h"

namespace brennoak::app {

// Runs the application; returns only when start-up fails before the shell exists (status 1).
int main_entry(int argc, char** argv, Services services = stand_in_services());

// The window page's configuration.
inline constexpr const char* kAppId = "net.brennoak.Brennoak";
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";

}  // namespace brennoak::app
