// What the loopback QUIC benchmarks share: the pipes between the owner and its child processes,
// endpoints on a loopback address, a fetcher's connection to the owner, and the owner's vorle
// served by a publisher. Header only; the callers link the core's peer transport.
#pragma once

#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/support/quiet_disk.h"
#include "core/ed25519/ed25519.h"
#include "core/manifest/catalogue/catalogue.h"
#include "core/manifest/record.h"
#include "core/transport/peer/fetcher.h"
#include "core/transport/peer/publisher.h"
#include "platform/blake3/blake3.h"

namespace brennoak::bench {

inline bool read_all(int fd, void* p, std::size_t n) {
  auto* b = static_cast<char*>(p);
  while (n) {
    ssize_t r = ::read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

inline bool write_all(int fd, const void* p, std::size_t n) {
  const auto* b = static_cast<const char*>(p);
  while (n) {
    ssize_t r = ::write(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A fresh key, local only, bound to a free port of `address`.
inline core::transport::peer::EndpointOptions loopback_options(const std::string& address = "127.0.0.1") {
  core::transport::peer::EndpointOptions options(peer::SecretKey::generate());
  options.local_only = true;
  options.bind_addr = peer::SocketAddr(asio::ip::make_address(address), 0);
  return options;
}

inline std::expected<peer::Endpoint, core::TransportError> bind_loopback(
    runtime::Runtime& rt, const core::transport::peer::EndpointOptions& options,
    std::vector<std::string> alpns = {}) {
  return rt.block_on([](std::vector<std::string> a, core::transport::peer::EndpointOptions o)
                         -> runtime::Task<std::expected<peer::Endpoint, core::TransportError>> {
    co_return co_await core::transport::peer::bind_endpoint(a, o);
  }(std::move(alpns), options));
}

// A ticket to the owner at 127.0.0.1:port.
inline core::Ticket owner_ticket(const std::array<std::uint8_t, 32>& node, const std::array<std::uint8_t, 32>& vorle,
                                 std::uint16_t port) {
  core::Ticket ticket;
  ticket.vorle_id.bytes = vorle;
  ticket.node_id.bytes = node;
  core::Ipv4Hint hint;
  hint.address = {127, 0, 0, 1};
  hint.port = port;
  ticket.hints = {hint};
  return ticket;
}

// The fetcher's connection to the owner at 127.0.0.1:port, as a ticket with that hint gives it.
inline std::expected<core::transport::peer::FetchConnection, core::TransportError> connect_to_owner(
    runtime::Runtime& rt, const core::transport::peer::Fetcher& fetcher, const std::array<std::uint8_t, 32>& node,
    const std::array<std::uint8_t, 32>& vorle, std::uint16_t port) {
  auto ticket = owner_ticket(node, vorle, port);
  // In an optional: what block_on answers must be default-constructible.
  auto conn = rt.block_on(
      [](const core::transport::peer::Fetcher& f, core::Ticket t)
          -> runtime::Task<std::optional<std::expected<core::transport::peer::FetchConnection, core::TransportError>>> {
        co_return co_await core::transport::peer::start_fetcher(f, t);
      }(fetcher, ticket));
  return std::move(*conn);
}

struct ServedVorle {
  core::transport::peer::Publisher publisher;
  core::VorleId vorle;
};

// A new vorle (its key made here) served on `endpoint`: the manifest published as its first
// version, its files in `folder` servable as `ready` says, their outboards under `cache`.
inline std::expected<ServedVorle, std::string> serve_vorle(
    runtime::Runtime& rt, peer::Endpoint endpoint, const std::filesystem::path& cache,
    const std::filesystem::path& folder, std::shared_ptr<const core::Manifest> manifest,
    std::unordered_map<core::transport::Hash, core::transport::ReadyFile> ready, std::shared_ptr<const core::Cipher> cipher) {
  namespace tp = core::transport::peer;
  auto key = core::new_signing_key();
  core::VorleId vorle{key.public_key()};
  auto publisher = tp::start_publisher(
      rt, std::move(endpoint), tp::PublisherOptions{vorle, cache, bench_disk_turns(), tp::kRelayOnlyAfter});
  auto encoded = core::encode_manifest(*manifest);
  if (!encoded) return std::unexpected(std::string("the manifest cannot be encoded"));
  core::transport::Hash identity{blake3::hash(std::span<const std::uint8_t>(*encoded))};
  auto served = rt.block_on(
      tp::publish_served_version(publisher, *encoded, manifest, core::sign_manifest_record(key, 1, identity)));
  if (!served) return std::unexpected(served.error().message());
  core::transport::ReadyVersion version;
  version.roots.own.path = folder;
  version.files = *served;
  version.ready = std::move(ready);
  version.identity = identity;
  tp::serve_version_files(publisher, std::move(cipher), std::move(version));
  return ServedVorle{std::move(publisher), vorle};
}

}  // namespace brennoak::bench
