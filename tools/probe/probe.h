// Command registry of brennoak-probe. Each cmd_<module>.cc registers its commands with a
// static Registration; main() dispatches on the first argument.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace probe {

// Arguments after the command word. Returns the exit status: 0 ok, 1 error (message already
// on standard error), 2 usage.
using Handler = std::function<int(std::span<const std::string> args)>;

struct Registration {
  Registration(std::string name, std::string usage, Handler handler);
};

// Prints "error message" to stderr and returns 1: the common way a command fails.
int fail(std::string_view message);
// Prints the usage line of a command to stderr and returns 2.
int usage(std::string_view usage_line);

}  // namespace probe
