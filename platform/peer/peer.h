// The peer endpoint: QUIC connections between endpoints that are addressed by the Ed25519
// public key of their secret key (the node id), with bidirectional streams, a watcher of each
// connection's network paths and a protocol router (router.h).
//
// Two implementations stand behind the same handles: the real one on ngtcp2, GnuTLS and UDP
// sockets (Endpoint::bind), and an in-memory twin for tests (memory.h). Handles are cheap to
// copy (Endpoint, Connection) or move-only (the stream halves) and may be used from any thread;
// every operation that waits is an asio awaitable that honours cancellation (a cancelled wait
// throws operation_aborted like any asio operation). Failures are PeerError values.
//
// Identity: each side presents a certificate made at bind time from its node key; a dialler
// only accepts the node id it dialled, an acceptor learns the dialler's node id, and nothing
// that did not prove its key gets a connection. Paths are direct UDP paths: relay URLs are kept
// where addresses carry them but no relay is spoken.
#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/io/io_kind.h"
#include "platform/peer/defaults.h"

namespace brennoak::peer {

using Executor = asio::any_io_executor;
template <class T = void>
using Task = asio::awaitable<T>;
using SocketAddr = asio::ip::udp::endpoint;

// ---------------------------------------------------------------------------------------------
// Keys and ids

// The public key of an endpoint: 32 bytes, shown as 64 lower-case hex digits.
struct NodeId {
  std::array<std::uint8_t, 32> bytes{};
  std::string to_hex() const;
  // First 10 hex digits, for logs and messages.
  std::string short_hex() const;
  // Whether the bytes are a node id at all: the canonical encoding of a point of the Ed25519
  // curve (small-order points pass). Handshakes refuse a peer key that is not.
  bool is_valid_key() const;
  auto operator<=>(const NodeId&) const = default;
};

// An endpoint's Ed25519 secret key (its 32-byte seed). Never printed; wiped when destroyed.
class SecretKey {
 public:
  explicit SecretKey(std::span<const std::uint8_t, 32> seed);
  // 32 fresh bytes from the operating system's random source.
  static SecretKey generate();
  SecretKey(const SecretKey&);
  SecretKey& operator=(const SecretKey&);
  ~SecretKey();

  NodeId public_key() const { return public_; }
  std::span<const std::uint8_t, 32> seed() const { return seed_; }
  // The 64-byte signing key (seed then public key), as libsodium takes it.
  std::array<std::uint8_t, 64> signing_key() const;

 private:
  std::array<std::uint8_t, 32> seed_{};
  NodeId public_{};
};

// A relay server's URL as carried in options and address hints: an http or https URL with a
// host. The endpoint keeps these but speaks no relay protocol.
struct RelayUrl {
  std::string text;  // normalised: scheme and host in lower case, a path of at least "/"
  static std::optional<RelayUrl> parse(std::string_view text);
  auto operator<=>(const RelayUrl&) const = default;
};

// How to reach an endpoint: its node id, relay URLs and direct socket addresses.
struct EndpointAddr {
  NodeId node_id;
  std::vector<RelayUrl> relay_urls;
  std::vector<SocketAddr> direct_addresses;
};

// ---------------------------------------------------------------------------------------------
// Errors

struct PeerError {
  enum class Kind {
    Bind,               // the endpoint could not be made (socket, TLS set-up); reason says why
    InvalidArgument,    // a call the endpoint cannot honour (no protocol name, ...)
    Unreachable,        // a dial had no usable address, or no address answered
    WrongNode,          // the peer that answered proved another key than the node id dialled
    HandshakeFailed,    // TLS or QUIC refused the handshake (for instance an unknown protocol)
    TimedOut,           // no answer within the handshake or idle time-out
    ApplicationClosed,  // the peer closed the connection: code and reason are the peer's
    LocallyClosed,      // this side closed the connection: code and reason are ours
    ConnectionLost,     // the transport failed (protocol error, reset by the peer's stack)
    EndpointClosed,     // the endpoint was closed
    Reset,              // the peer reset the stream it sends: code is the peer's
    Stopped,            // the peer stopped reading the stream we send: code is the peer's
    ClosedStream,       // this side already finished, reset or stopped that stream half
    TooLong,            // the stream holds more than the caller's limit
  };
  // How a stream read or write failure shows to byte-stream code.
  using IoKind = io::IoKind;

  Kind kind = Kind::ConnectionLost;
  std::uint64_t code = 0;
  std::string reason;

  static PeerError make(Kind kind, std::string reason = {}, std::uint64_t code = 0) {
    return PeerError{kind, code, std::move(reason)};
  }
  // The words shown for this error (they name no key and no secret).
  std::string message() const;
  IoKind io_kind() const;
  // The application code with which the peer reset or stopped a stream or closed the
  // connection; none for every other kind.
  std::optional<std::uint64_t> application_code() const;
  bool operator==(const PeerError&) const = default;
};

template <class T>
using Result = std::expected<T, PeerError>;

// ---------------------------------------------------------------------------------------------
// Paths

enum class PathKind : std::uint8_t { Relay = 0, Direct = 1 };

struct PathInfo {
  std::uint64_t id = 0;  // stable while the connection lives; the first path is 0
  PathKind kind = PathKind::Direct;
  SocketAddr remote;                     // for direct paths
  std::optional<RelayUrl> relay;         // for relay paths
  std::uint64_t bytes_received = 0;      // UDP payload bytes that arrived on this path
  std::uint64_t bytes_sent = 0;
  bool open = true;
};

struct PathsView {
  std::vector<PathInfo> paths;
  std::optional<std::uint64_t> selected;
  // The selected path's entry, when one is selected and listed.
  const PathInfo* selected_path() const;
};

struct PathEvent {
  enum class Kind { Opened, Selected, Closed };
  Kind kind = Kind::Opened;
  std::uint64_t path_id = 0;
  PathKind path_kind = PathKind::Direct;
  // Carried beside an opened path's address: the round-trip time in microseconds measured when
  // the path was opened (0 when none was measured yet).
  std::uint64_t detail = 0;
};

namespace detail {
class EndpointBackend;
class ConnectionBackend;
class SendBackend;
class RecvBackend;
class PathWatchBackend;
}  // namespace detail

// The path events of one connection from the moment of subscribing. next() gives none once the
// connection has ended and every event was taken.
class PathWatcher {
 public:
  explicit PathWatcher(std::shared_ptr<detail::PathWatchBackend> backend);
  Task<std::optional<PathEvent>> next();

 private:
  std::shared_ptr<detail::PathWatchBackend> backend_;
};

// ---------------------------------------------------------------------------------------------
// Streams

// The sending half of a bidirectional stream. Dropping it finishes the stream unless it was
// finished or reset.
class SendStream {
 public:
  SendStream() = default;
  explicit SendStream(std::shared_ptr<detail::SendBackend> backend);
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();

  // The QUIC stream id (bidirectional streams of the dialler are 0, 4, 8, ...).
  std::uint64_t id() const;
  // Writes what flow control and the send buffer take now (at least one byte, waiting while
  // none fits) and tells how much; an empty buffer writes nothing.
  Task<Result<std::size_t>> write(std::span<const std::uint8_t> data);
  Task<Result<void>> write_all(std::span<const std::uint8_t> data);
  // write_all of each piece in turn, as one write where the stream takes them at once.
  Task<Result<void>> write_all_pieces(std::span<const std::span<const std::uint8_t>> pieces);
  // Takes what the stream takes of the pieces at once, in order, without waiting, and tells how
  // many bytes (0 when it would have to wait, or is ending); the rest is the caller's to write.
  std::size_t write_now(std::span<const std::span<const std::uint8_t>> pieces);
  // Ends the stream after what was written. ClosedStream when already finished or reset.
  Result<void> finish();
  // Abandons the stream: unsent data is dropped and the peer's reads fail with Reset(code).
  Result<void> reset(std::uint64_t code);
  // Waits until the peer stopped the stream (its code) or the stream ended cleanly (none).
  Task<Result<std::optional<std::uint64_t>>> stopped();
  explicit operator bool() const { return backend_ != nullptr; }

 private:
  std::shared_ptr<detail::SendBackend> backend_;
};

// Received bytes handed over where they lie, without a copy: they stay as they are while
// `owner`, or a copy of it, is held.
struct RecvChunk {
  std::shared_ptr<const void> owner;
  std::span<const std::uint8_t> bytes;
};

// The receiving half of a bidirectional stream. Dropping it before the end tells the peer to
// stop sending (code 0).
class RecvStream {
 public:
  RecvStream() = default;
  explicit RecvStream(std::shared_ptr<detail::RecvBackend> backend);
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();

  std::uint64_t id() const;
  // Reads what has arrived into `into` (waiting until something has) and tells how much; none
  // at the end of the stream. An empty buffer reads nothing.
  Task<Result<std::optional<std::size_t>>> read(std::span<std::uint8_t> into);
  // As read, without copying: up to `max` of the bytes that have arrived, in one piece; none at
  // the end of the stream. They count as read once handed over.
  Task<Result<std::optional<RecvChunk>>> read_chunk(std::size_t max);
  // Everything up to the end; TooLong when the stream holds more than `limit` bytes.
  Task<Result<std::vector<std::uint8_t>>> read_to_end(std::size_t limit);
  // Asks the peer to stop sending; reads then fail with ClosedStream.
  Result<void> stop(std::uint64_t code);
  explicit operator bool() const { return backend_ != nullptr; }

 private:
  std::shared_ptr<detail::RecvBackend> backend_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

// ---------------------------------------------------------------------------------------------
// Connections

// One authenticated connection. Copies share it; when the last copy and the last stream half
// are dropped it is closed with code 0.
class Connection {
 public:
  Connection() = default;
  explicit Connection(std::shared_ptr<detail::ConnectionBackend> backend);

  NodeId remote_node_id() const;
  // Unique in this process and stable while the connection lives.
  std::uint64_t id() const;
  // The application protocol both sides agreed on.
  std::string alpn() const;

  Task<Result<BiStream>> open_bi();
  // The next stream the peer opened; fails with the close reason once the connection ended.
  Task<Result<BiStream>> accept_bi();

  // Closes at once with an application code and a reason the peer can read. Streams fail with
  // LocallyClosed; a second close does nothing.
  void close(std::uint64_t code, std::string_view reason);
  // Waits until the connection has ended, by either side or the transport, and tells why.
  Task<PeerError> closed();
  // Why it ended; none while it lives.
  std::optional<PeerError> close_reason() const;

  // The connection's network paths now.
  PathsView paths() const;
  PathWatcher watch_paths() const;
  // The round-trip time of the selected path.
  std::chrono::microseconds rtt() const;
  // The last moment the peer took something of this side: opened a stream, sent stream bytes,
  // gave new credit for what was sent (its reader took it), or acknowledged new bytes of a stream
  // it gave credit on. Bare acknowledgements do not count: a stalled reader's stack acknowledges
  // a whole window into its buffer. A reader that stopped reading, vanished or sits idle falls
  // behind; one being answered does not.
  std::chrono::steady_clock::time_point taken_at() const;
  // True while one of the peer's whole requests waits on this side's answer (nothing of it left
  // unsent or unacknowledged, room in its windows): this side, not the peer, holds it.
  bool awaits_answer() const;

  explicit operator bool() const { return backend_ != nullptr; }
  bool operator==(const Connection& other) const { return backend_ == other.backend_; }

 private:
  std::shared_ptr<detail::ConnectionBackend> backend_;
};

// ---------------------------------------------------------------------------------------------
// Endpoints

// Asked about the first packet of each new incoming connection, before any TLS work, with its
// remote IP address (an IPv4 one mapped into IPv6 as IPv4): true turns the connection away with a
// close "busy", keeping nothing of it, so a peer that keeps coming back costs no handshakes. The
// dialler reads it as a close by the peer, code 0, reason "busy". Called on the endpoint's own
// thread with its state locked: it must not wait or call the endpoint.
using TurnAway = std::function<bool(const asio::ip::address&)>;

struct BindOptions {
  explicit BindOptions(SecretKey key) : secret_key(std::move(key)) {}
  SecretKey secret_key;
  // Application protocols accepted from the first moment; a router adds its own later.
  std::vector<std::string> alpns;
  // Relay servers to keep in this endpoint's addresses (none is contacted), unless local_only.
  std::vector<RelayUrl> relay_urls;
  // No relays and no address lookup: reachable only at the direct addresses.
  bool local_only = false;
  // Sockets to bind; an empty optional leaves that family out. Port 0 picks one.
  std::optional<SocketAddr> bind_v4 = SocketAddr(asio::ip::address_v4::any(), 0);
  std::optional<SocketAddr> bind_v6 = SocketAddr(asio::ip::address_v6::any(), 0);
  TransportConfig transport;
  // None: every connection is let in to its handshake (Endpoint::set_turn_away sets it later).
  TurnAway turn_away;
};

// Copies share the endpoint; it closes when the last copy is dropped.
class Endpoint {
 public:
  Endpoint() = default;
  explicit Endpoint(std::shared_ptr<detail::EndpointBackend> backend);

  // Binds the QUIC endpoint now: its sockets, its certificate. Its sockets and timers run on a
  // thread of its own; `executor` is what executor() hands out for the callers' own work.
  static Result<Endpoint> bind_now(Executor executor, BindOptions options);
  static Task<Result<Endpoint>> bind(Executor executor, BindOptions options);

  NodeId node_id() const;
  // Node id, relay URLs and the direct addresses where this endpoint can be reached now.
  EndpointAddr addr() const;
  // The addresses the sockets are bound to (a wildcard address where bound to one).
  std::vector<SocketAddr> bound_addresses() const;

  // The application protocols accepted from now on (the router extends them).
  void add_alpn(std::string alpn);
  std::vector<std::string> alpns() const;
  // The hook asked at each new incoming connection from now on (BindOptions::turn_away).
  void set_turn_away(TurnAway turn_away);
  // The connections the endpoint holds now, dialled or accepted, those still closing among them.
  std::size_t connection_count() const;

  // Dials `addr.node_id` with the protocol `alpn`: every direct address is tried at once and
  // the first handshake that proves that node id wins; the others are dropped.
  Task<Result<Connection>> connect(EndpointAddr addr, std::string alpn);
  // The next incoming connection whose handshake completed.
  Task<Result<Connection>> accept();

  // The IP addresses this endpoint knows for a node: the remote addresses of its connections.
  std::vector<asio::ip::address> remote_addresses(const NodeId& node) const;

  // Closes every connection (code 0) and the sockets, and waits until nothing runs any more.
  Task<void> close();
  bool is_closed() const;

  Executor executor() const;
  explicit operator bool() const { return backend_ != nullptr; }

 private:
  std::shared_ptr<detail::EndpointBackend> backend_;
};

}  // namespace brennoak::peer

#include "platform/peer/backend.h"
