// An in-memory network of peer endpoints: the same Endpoint, Connection and stream handles as
// the QUIC endpoint, for tests that need events at chosen moments (a relay path, a switch to a
// direct path, a peer that vanishes) or many endpoints without sockets. Dials succeed at once
// when the node is bound, reachable and accepts the protocol; each stream direction has a small
// flow-control window so writes are partial as on a real link. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/peer/peer.h"

namespace brennoak::peer {

namespace detail {
struct MemNet;
}

class MemNetwork {
 public:
  explicit MemNetwork(Executor executor);
  ~MemNetwork();
  MemNetwork(const MemNetwork&) = delete;
  MemNetwork& operator=(const MemNetwork&) = delete;

  // Binds an endpoint with its own made-up direct address (10.99.0.n:7842). The bind addresses
  // of the options are not used.
  Result<Endpoint> bind(BindOptions options);

  // The kind of the first path of connections dialled from now on (Direct unless set). A relay
  // path runs through the first relay URL of the dial, or "https://relay.mem.invalid/".
  void set_first_path(PathKind kind);
  // Dials of an unreachable node fail at once with TimedOut.
  void set_reachable(const NodeId& node, bool reachable);
  // Every connection of the node ends with TimedOut on both sides, and the node becomes
  // unreachable: as if it dropped off the network.
  void vanish(const NodeId& node);
  // Bytes one stream direction holds unread before writes wait (64 KiB unless set).
  void set_stream_window(std::size_t bytes);

  // Scripted path changes of a live connection, named by either side's connection id; both
  // sides' path watchers see them. open_path answers the new path's id.
  std::optional<std::uint64_t> open_path(std::uint64_t connection_id, PathKind kind);
  bool select_path(std::uint64_t connection_id, std::optional<std::uint64_t> path_id);
  bool close_path(std::uint64_t connection_id, std::uint64_t path_id);

  // Connections that have not ended yet.
  std::size_t live_connections() const;

 private:
  std::shared_ptr<detail::MemNet> net_;
};

}  // namespace brennoak::peer
