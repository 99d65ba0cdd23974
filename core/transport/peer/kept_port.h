// The port of a node key's endpoint, kept in the data folder: an owner's links carry the
// addresses of the endpoint that made them, so the endpoint of each node key binds the same
// port on every start. Blocking file work; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/receive_errors.h"
#include "core/transport/peer/mod.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core::transport::peer {

// "endpoint-{node id in hex}.port" in the data folder.
std::filesystem::path kept_port_path(const std::filesystem::path& data_folder, const net::NodeId& node);
// The port kept for the node key; none when nothing (or nothing readable) is kept.
std::optional<std::uint16_t> kept_port(const std::filesystem::path& data_folder, const net::NodeId& node);
// Keeps the port for the node key, the old file replaced whole.
std::expected<void, IoError> keep_port(const std::filesystem::path& data_folder, const net::NodeId& node,
                                       std::uint16_t port);

// bind_endpoint on the port kept for the options' key (a port the options name stays theirs);
// when that port cannot be had (another program took it), on a new one, with a warning. The
// port bound is kept for the next start; failing to keep it is only a warning.
runtime::Task<std::expected<net::Endpoint, TransportError>> bind_kept_endpoint(
    std::vector<std::string> alpns, EndpointOptions options, std::filesystem::path data_folder);

}  // namespace brennoak::core::transport::peer
