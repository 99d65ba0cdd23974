// Command registry of brennoak-probe. Each cmd_<module>.cc registers its commands with a
// static Registration; main() dispatches on the first argument.
#pragma once

#include <asio/ip/address.hpp>
#include <functional>
#include <optional>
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

// The address of a `--from ADDR` option: the one a client binds to (127.0.0.N looks like
// another computer on loopback); none when it is not an IP address.
inline std::optional<asio::ip::address> from_address(const std::string& text) {
  asio::error_code ec;
  auto address = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return address;
}

}  // namespace probe
