// The interfaces behind the peer handles, implemented by the QUIC endpoint and by the in-memory
// network. Only implementations include this (through peer.h); callers use the handles.
#pragma once

#include "platform/peer/peer.h"

namespace brennoak::peer::detail {

class SendBackend {
 public:
  virtual ~SendBackend() = default;
  virtual std::uint64_t id() const = 0;
  virtual Task<Result<std::size_t>> write(std::span<const std::uint8_t> data) = 0;
  // Writes every piece, in order; by default one write after another.
  virtual Task<Result<void>> write_pieces(std::span<const std::span<const std::uint8_t>> pieces);
  // What fits at once, without waiting; by default nothing.
  virtual std::size_t write_now(std::span<const std::span<const std::uint8_t>>) { return 0; }
  virtual Result<void> finish() = 0;
  virtual Result<void> reset(std::uint64_t code) = 0;
  virtual Task<Result<std::optional<std::uint64_t>>> stopped() = 0;
  // The handle went away: finish unless finished or reset.
  virtual void drop() = 0;
};

class RecvBackend {
 public:
  virtual ~RecvBackend() = default;
  virtual std::uint64_t id() const = 0;
  virtual Task<Result<std::optional<std::size_t>>> read(std::span<std::uint8_t> into) = 0;
  // By default a read into a buffer of its own.
  virtual Task<Result<std::optional<RecvChunk>>> read_chunk(std::size_t max);
  virtual Result<void> stop(std::uint64_t code) = 0;
  // The handle went away: stop with code 0 unless the stream was read to its end.
  virtual void drop() = 0;
};

class PathWatchBackend {
 public:
  virtual ~PathWatchBackend() = default;
  virtual Task<std::optional<PathEvent>> next() = 0;
};

class ConnectionBackend {
 public:
  virtual ~ConnectionBackend() = default;
  virtual NodeId remote_node_id() const = 0;
  virtual std::uint64_t id() const = 0;
  virtual std::string alpn() const = 0;
  virtual Task<Result<BiStream>> open_bi() = 0;
  virtual Task<Result<BiStream>> accept_bi() = 0;
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
  virtual Task<PeerError> closed() = 0;
  virtual std::optional<PeerError> close_reason() const = 0;
  virtual PathsView paths() const = 0;
  virtual std::shared_ptr<PathWatchBackend> watch_paths() = 0;
  virtual std::chrono::microseconds rtt() const = 0;
  virtual std::chrono::steady_clock::time_point taken_at() const = 0;
  virtual bool awaits_answer() const = 0;
};

class EndpointBackend {
 public:
  virtual ~EndpointBackend() = default;
  virtual NodeId node_id() const = 0;
  virtual EndpointAddr addr() const = 0;
  virtual std::vector<SocketAddr> bound_addresses() const = 0;
  virtual void add_alpn(std::string alpn) = 0;
  virtual std::vector<std::string> alpns() const = 0;
  virtual void set_turn_away(TurnAway turn_away) = 0;
  virtual std::size_t connection_count() const = 0;
  virtual Task<Result<Connection>> connect(EndpointAddr addr, std::string alpn) = 0;
  virtual Task<Result<Connection>> accept() = 0;
  virtual std::vector<asio::ip::address> remote_addresses(const NodeId& node) const = 0;
  virtual Task<void> close() = 0;
  virtual bool is_closed() const = 0;
  virtual Executor executor() const = 0;
};

// A process-unique connection id.
std::uint64_t next_connection_id();

// QUIC connections of this process that hold ngtcp2 and TLS state now, for tests: a closing or
// draining connection holds none.
std::size_t quic_connection_states();

}  // namespace brennoak::peer::detail
