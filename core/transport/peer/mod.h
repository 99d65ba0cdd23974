// The peer transport's endpoints: the options an endpoint is bound with, the process-wide
// local-network probe every endpoint, blob handler and fetcher shares, and bind_endpoint. The
// endpoint itself is the platform's (platform/peer). Any thread; bind_endpoint is a task.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors/receive_errors.h"
#include "platform/peer/peer.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core::transport::peer {

namespace net = brennoak::peer;

// The process-wide local-network probe: the platform's permission check (yes, no, or no answer;
// on Linux always yes) and its last answer with the moment it was taken.
struct SharedProbe {
  using Check = std::function<std::optional<bool>()>;
  using Clock = std::chrono::steady_clock;
  Check check;
  std::mutex mutex;
  std::optional<std::pair<Clock::time_point, std::optional<bool>>> last;  // guarded by mutex
};

// The first call makes the process's probe (its check the platform's); every call answers it.
std::shared_ptr<SharedProbe> init_shared_probe();
// A probe of its own with the given check, for tests.
std::shared_ptr<SharedProbe> make_probe(SharedProbe::Check check);

struct EndpointOptions {
  explicit EndpointOptions(net::SecretKey key) : secret_key(std::move(key)) {}
  // Absent: the default relays; present: the defaults and these. Not read when local_only.
  std::optional<std::vector<std::string>> relays;
  std::shared_ptr<SharedProbe> probe;
  net::SecretKey secret_key;
  bool local_only = false;
  // Where the sockets are bound; none leaves it to the platform (every address, a free port).
  std::optional<net::SocketAddr> bind_addr;
  // The port the sockets bind (of both families), in place of bind_addr's; none: bind_addr's.
  std::optional<std::uint16_t> port;
  // "EndpointOptions { relays: None, probe: SharedProbe, secret_key: <hidden>, local_only: false }"
  std::string debug_string() const;
};

// The relay set of a present list: the defaults, then each listed URL, one entry per URL;
// Bind "invalid relay URL: {url}" at the first text that does not parse.
std::expected<std::vector<net::RelayUrl>, TransportError> relay_set(
    const std::vector<std::string>& listed);

// Binds an endpoint that accepts `alpns` from its first moment; Bind with the platform's words
// when it cannot.
runtime::Task<std::expected<net::Endpoint, TransportError>> bind_endpoint(
    std::vector<std::string> alpns, const EndpointOptions& options);

// The error a reader makes of an owner's reset or close code: 1 Refused, 2 NotReady, 3
// OwnerFailed; any other code, or none, Interrupted with `text`.
TransportError transport_error_of_code(std::optional<std::uint64_t> code, std::string text);

// The error of a dial to the owner that failed: when the owner answered and closed it (turned
// away at its door, "busy"), what a close on a connection gives (transport_error_of_code of no
// code: Interrupted, asked again later); else Unreachable.
TransportError dial_error(const net::PeerError& error);

}  // namespace brennoak::core::transport::peer
