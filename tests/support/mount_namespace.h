// Runs a piece of a test in a child process with a private mount namespace, where it may mount a
// tmpfs or a bind mount without touching the machine's mounts.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace brennoak::testing {

// Runs body in a child process with a private mount namespace (a user namespace too when this
// process may not make one alone). nullopt when the machine refuses; else what body answered
// (empty: all went well).
std::optional<std::string> in_private_mount_namespace(const std::function<std::string()>& body);

}  // namespace brennoak::testing
