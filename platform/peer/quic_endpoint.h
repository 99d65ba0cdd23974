// The state of one QUIC endpoint and what acts on it, shared by the files that each do one part
// of its work: sockets (quic_socket.cc), TLS (quic_tls.cc), connection input and ends
// (quic_conn.cc), sending and pacing (quic_send.cc), timers (quic_timers.cc), dials
// (quic_dial.cc), the ngtcp2 callbacks (quic_callbacks.cc), stream halves (quic_streams.cc), the
// admission of new peers with Retry (quic_admit.cc) and the handles (quic.cc); its thread is
// io_thread.h. Private to the peer layer.
//
// All state of one endpoint (its sockets, connections and streams) is guarded by the endpoint's
// mutex; every member function of QuicEndpoint is called with it held.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/peer/io_thread.h"
#include "platform/peer/path_watch.h"
#include "platform/peer/port_map.h"
#include "platform/peer/send_budget.h"
#include "platform/peer/peer.h"
#include "platform/peer/tls.h"
#include "platform/peer/wait.h"

namespace brennoak::peer::quic {

using detail::wait_for;
using detail::WaitList;
using Kind = PeerError::Kind;

constexpr std::size_t kCidLen = 16;
constexpr std::size_t kRecvBatch = 8;
constexpr std::size_t kRecvBufSize = 65536;
constexpr std::size_t kTxBufSize = 65000;  // one GSO train stays under the UDP limit
constexpr std::size_t kMaxGsoSegments = 64;
// Packets of loopback size one send quantum holds at least. ngtcp2 sizes its quantum for
// ordinary packets (64 KiB), which one loopback packet fills: every packet then waited for a
// pacing wake of its own, and those wakes, not the link, set the rate. Pacing spaces quanta by
// their length, so the rate congestion control allows is kept; 8 packets are an eighth of the
// socket buffers.
constexpr std::size_t kLoopbackQuantumPackets = 8;
// Datagrams taken in one readiness wake before the socket is given back to the executor.
constexpr std::size_t kRecvBudget = 512;
// Send quanta one flush may send back to back before it lets input (acknowledgements) in.
constexpr int kFlushRounds = 16;
// Connections held at once past which their going is worth giving the freed heap back.
constexpr std::size_t kCrowdConnections = 64;

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

inline ngtcp2_duration to_ns(std::chrono::milliseconds ms) {
  return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

inline SocketAddr to_endpoint(const sockaddr* sa) {
  SocketAddr ep;
  if (sa->sa_family == AF_INET) {
    std::memcpy(ep.data(), sa, sizeof(sockaddr_in));
  } else if (sa->sa_family == AF_INET6) {
    std::memcpy(ep.data(), sa, sizeof(sockaddr_in6));
  }
  return ep;
}

inline bool same_addr(const sockaddr* a, const sockaddr* b) {
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET) {
    auto* x = reinterpret_cast<const sockaddr_in*>(a);
    auto* y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6) {
    auto* x = reinterpret_cast<const sockaddr_in6*>(a);
    auto* y = reinterpret_cast<const sockaddr_in6*>(b);
    return x->sin6_port == y->sin6_port &&
           std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

// 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6.
inline bool is_loopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;
}

inline std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}
// The same bytes as a key to look up with: a datagram's connection is found without making a
// string (a heap allocation for ids of our length) per datagram.
inline std::string_view cid_view(const std::uint8_t* data, std::size_t len) {
  return {reinterpret_cast<const char*>(data), len};
}
struct CidHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

inline void random_bytes(std::uint8_t* dest, std::size_t len) { randombytes_buf(dest, len); }

struct QuicEndpoint;
struct QuicConn;

// Stream bytes live in fixed blocks that are never moved or grown past their capacity, so
// ngtcp2 may point into sent data while more is appended; the endpoint keeps spare blocks.
constexpr std::size_t kBlock = 64 * 1024;
// The receive blocks of a stream that has taken in kLargeRecvAfter bytes; few streams do.
constexpr std::size_t kLargeRecvBlock = 256 * 1024;
constexpr std::uint64_t kLargeRecvAfter = 1 << 20;
// Emptied receive blocks a stream keeps for its next bytes, and blocks it lent to its reader
// that it takes back once the reader let go of them: this many bytes of each.
constexpr std::size_t kRecvKeptBytes = 4 << 20;
inline std::shared_ptr<std::uint8_t[]> new_block_bytes(std::size_t cap) {
  return std::make_shared_for_overwrite<std::uint8_t[]>(cap);
}
struct Block {
  std::shared_ptr<std::uint8_t[]> data;
  std::size_t len = 0;
  bool sealed = false;  // a block followed by others takes no more bytes, so acks can free it
  std::size_t cap = kBlock;  // less for a stream's first received bytes (small_block), more
                             // for a stream that took in a lot (kLargeRecvBlock)
  std::size_t room() const { return sealed ? 0 : cap - len; }
  // A reader still holds some of its bytes (RecvStream::read_chunk): they are not written
  // again until it lets go.
  bool lent() const { return data.use_count() > 1; }
};
// The first block of a receive side that is handed `len` bytes: a request of a few bytes gets
// a block its size, not 64 KiB; thousands of open streams each hold one while they are served.
inline Block small_block(std::size_t len) {
  Block b;
  b.cap = std::clamp<std::size_t>((len + 1023) / 1024 * 1024, 1024, kBlock);
  b.data = new_block_bytes(b.cap);
  return b;
}

// ---------------------------------------------------------------------------------------------
// State

// One of a connection's two timers for ngtcp2's expiry.
struct ConnTimer {
  explicit ConnTimer(asio::io_context::executor_type ex) : timer(ex) {}
  asio::steady_timer timer;
  std::uint64_t gen = 0;
  ngtcp2_tstamp at = UINT64_MAX;
  bool armed = false;
};

struct QuicStream {
  std::int64_t id = 0;
  bool local = false;
  bool handed_out = false;
  // The halves the application holds (kSendHandle, kRecvHandle). A receive half dropped at its
  // end while the send half is held lets go without the endpoint's lock; whatever lets go of
  // the last half, or closes the stream after that, forgets the stream under the lock.
  static constexpr unsigned kSendHandle = 1, kRecvHandle = 2;
  std::atomic<unsigned> handles{0};
  bool closed = false;  // ngtcp2 has forgotten the stream

  // Send side: chunks hold bytes from send_base up to send_end; ngtcp2 may point into any of
  // them until they are acknowledged.
  std::deque<Block> chunks;
  std::uint64_t send_base = 0;     // stream offset of chunks.front()[0]
  std::uint64_t send_acked = 0;    // acknowledged without a gap
  std::uint64_t send_written = 0;  // handed to ngtcp2
  std::uint64_t send_end = 0;      // taken from the application
  std::size_t unsent_idx = 0;      // chunk holding offset send_written
  std::size_t unsent_pos = 0;
  bool fin_wanted = false;
  bool fin_written = false;
  bool fin_acked = false;
  bool reset_sent = false;
  // A reset of a stream of ours that has put no frame on the wire yet waits for its first one:
  // the peer learns of a stream from its first frame and forgets, answer side and all, one that
  // a reset alone announces, so a request reset with its bytes would never be answered.
  std::optional<std::uint64_t> reset_after_first_frame;
  bool stopped_by_peer = false;
  std::optional<std::uint64_t> peer_code;  // from the stream's close, when it names one
  // ngtcp2 tells a peer's stop-sending code only when the stream closes, which normally follows
  // within a round trip; a stopped writer waits that long for it before reporting code 0.
  std::shared_ptr<asio::steady_timer> grace;
  bool grace_over = false;
  bool in_sendq = false;
  bool blocked = false;  // by flow control; waits for extend_max_stream_data
  bool credit_given = false;  // the peer widened the window after bytes were sent
  // A writer waits for the peer to open the stream's window, not for a budget: only the
  // peer's MAX_STREAM_DATA (or the stream's end) wakes it, so a reader that takes nothing
  // costs no wake-ups as other streams' acknowledgements ease the budgets.
  bool window_waiting = false;
  WaitList send_waiters;

  // A write that finds room takes it under the stream's own lock (tx_mu, taken under the
  // endpoint's lock, never the other way round) into tx_stage, and the I/O thread moves the
  // staged blocks behind `chunks`: the writer never waits on the lock the I/O thread holds while
  // it seals and sends. tx_taken is send_end plus the staged bytes; tx_limit is the stream
  // offset such writes stop at, set from the budgets under the endpoint's lock; tx_open is
  // cleared by whatever ends the send side, so later writes take the endpoint's lock.
  std::mutex tx_mu;
  std::deque<Block> tx_stage;             // tx_mu
  std::vector<Block> tx_free;             // tx_mu; empty blocks for the next staged bytes
  std::atomic<std::uint64_t> tx_taken{0};  // written under tx_mu
  std::atomic<std::uint64_t> tx_limit{0};
  std::atomic<bool> tx_open{false};        // written under tx_mu
  std::atomic<bool> tx_posted{false};      // the I/O thread is asked to take the staged bytes
  std::atomic<bool> tx_fin{false};         // written under tx_mu; a finish staged behind them

  // Receive side. The received bytes have a lock of their own, taken under the endpoint's
  // (never the other way round): a read that finds bytes takes them without the endpoint's lock,
  // which the I/O thread holds while it decrypts, and leaves the credit for the I/O thread.
  std::mutex rx_mu;
  std::deque<Block> recv_chunks;  // rx_mu
  std::size_t recv_pos = 0;       // rx_mu; read position in recv_chunks.front()
  std::uint64_t recv_buffered = 0;  // rx_mu
  std::vector<Block> recv_free;     // rx_mu; blocks such reads emptied, for the next bytes
  std::vector<Block> recv_lent;     // rx_mu; read blocks a reader may still hold bytes of
  bool recv_small_made = false;    // rx_mu; the stream's small first block was made
  std::uint64_t recv_total = 0;    // rx_mu; bytes received
  std::atomic<std::uint64_t> credit_due{0};  // read that way, not yet granted to the peer
  // Written under both locks, so a read that finds no bytes can tell the end under rx_mu alone.
  bool fin_received = false;
  bool end_read = false;  // rx_mu
  bool reset_received = false;
  std::uint64_t reset_code = 0;
  bool stop_sent = false;
  WaitList recv_waiters;

  bool recv_pending = false;  // readers are woken after the current input
  bool ack_pending = false;   // writers are woken after the current input

  std::uint64_t unacked() const { return send_end - std::max(send_base, send_acked); }
  // Sent and not yet acknowledged.
  std::uint64_t in_flight() const { return send_written - std::min(send_written, std::max(send_base, send_acked)); }
  // What counts against the send budgets it shares, when its peer's window has `room` left:
  // nothing once the side ended, and none of what that window holds back (shared_part).
  std::uint64_t budgeted(const TransportConfig& t, std::uint64_t room) const {
    return reset_sent || stopped_by_peer || closed ? 0 : shared_part(t, unacked(), in_flight() + room);
  }
  // What the stream takes of the budgets: what it holds, or, while writes may stage without the
  // endpoint's lock, the room its staging limit leaves them, whichever is more (as budgeted); so
  // the limits handed to streams add up to the budget instead of each seeing all of it free.
  std::uint64_t reserved(const TransportConfig& t, std::uint64_t room) const {
    if (reset_sent || stopped_by_peer || closed) return 0;
    std::uint64_t held = unacked();
    if (tx_open.load(std::memory_order_relaxed)) {
      const std::uint64_t base = std::max(send_base, send_acked);
      const std::uint64_t limit = tx_limit.load(std::memory_order_relaxed);
      if (limit > base) held = std::max(held, limit - base);
    }
    return shared_part(t, held, in_flight() + room);
  }

  bool has_unsent() const { return send_written < send_end || (fin_wanted && !fin_written); }

  // What it added to its connection's counts when it was last counted (QuicEndpoint::recount).
  std::uint64_t counted_reserved = 0;
  std::uint64_t counted_budgeted = 0;
  bool counted_writer = false;
};

struct Dial {
  std::vector<std::shared_ptr<QuicConn>> attempts;  // null where an attempt could not start
  bool all_started = false;
  std::shared_ptr<QuicConn> winner;
  std::vector<PeerError> errors;
  bool done = false;
  WaitList waiters;
};

// Room for the control message that gives a GSO train its segment size.
struct SegmentControl {
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))> bytes{};
};

// Sets `msg` to send `iov` to `to`: one datagram, or a train of `segment`-byte datagrams when
// `segment` is set and shorter than the bytes, its segment size written into `ctrl`.
void address_datagram(msghdr& msg, iovec& iov, SegmentControl& ctrl, const SocketAddr& to, std::size_t segment);

struct Socket {
  explicit Socket(std::shared_ptr<detail::IoThread> t) : io(std::move(t)), sock(io->executor()) {}
  std::shared_ptr<detail::IoThread> io;  // outlives the socket
  asio::ip::udp::socket sock;
  SocketAddr local;
  sockaddr_storage local_sa{};
  socklen_t local_len = 0;
  bool gso = false;
  bool gro = false;
  bool write_waiting = false;
  bool reading = false;
  // Datagrams that met a full socket buffer, sent again when it has room.
  struct Pending {
    SocketAddr to;
    std::vector<std::uint8_t> bytes;
    std::size_t segment = 0;
  };
  std::deque<Pending> blocked;
  std::vector<std::uint8_t> rxbuf;
};

enum class ConnState { Handshaking, Open, Closing, Draining, Gone };

struct QuicConn : std::enable_shared_from_this<QuicConn> {
  QuicConn(QuicEndpoint* e, std::shared_ptr<detail::IoThread> t)
      : io(std::move(t)), ep(e), timers{ConnTimer(io->executor()), ConnTimer(io->executor())} {}

  std::shared_ptr<detail::IoThread> io;  // outlives the timer
  QuicEndpoint* ep;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  Socket* sock = nullptr;
  ngtcp2_path_storage ps{};
  bool server = false;
  std::uint64_t id = detail::next_connection_id();
  std::optional<NodeId> expected_node;  // what a dial accepts
  std::optional<NodeId> remote_node;    // what the peer proved
  bool identity_failed = false;
  bool alpn_failed = false;
  std::string alpn;
  ConnState state = ConnState::Handshaking;
  std::optional<PeerError> error;
  bool handed_out = false;
  std::shared_ptr<Dial> dial;
  std::vector<std::string> cids;
  // The remote address it counts against among the acceptor's handshakes, while it does.
  std::optional<std::string> handshake_from;
  // When the peer last took something: opened a stream, sent stream bytes, gave new credit for
  // bytes sent, or acknowledged new ones on a stream it gave credit on (Connection::taken_at).
  ngtcp2_tstamp taken_at = now_ts();

  // ngtcp2's expiry swings between a far deadline (idle, keep-alive) and near ones (a delayed
  // acknowledgement tens of microseconds away, pacing, loss detection): with one timer each
  // near deadline moved the far one in and the next far one out again, a timer system call
  // and a cancelled wait each time. The far one stays armed on one timer while the other
  // takes the near ones, and whichever fires first looks again.
  std::array<ConnTimer, 2> timers;
  bool removal_due = false;  // the timer now counts down the closing or draining period
  bool flush_wanted = false;  // a caller's operation left something for the I/O thread

  std::unordered_map<std::int64_t, std::shared_ptr<QuicStream>> streams;
  std::deque<std::int64_t> incoming;
  std::deque<std::int64_t> sendq;
  std::uint64_t pending_stream_credit = 0;
  // Flow-control credit readers gave since the connection last flushed: the I/O thread is
  // kicked for it only past credit_kick(), since every flush sends what ngtcp2 wants anyway.
  std::uint64_t credit_unflushed = 0;
  // Bytes taken by reads outside the endpoint's lock, granted at the next flush; a flush is
  // posted for them once they pass credit_kick().
  std::atomic<std::uint64_t> credit_due{0};
  std::atomic<bool> credit_flush_posted{false};
  std::vector<std::shared_ptr<QuicStream>> readable;
  std::vector<std::shared_ptr<QuicStream>> acked;
  std::vector<std::shared_ptr<QuicStream>> budget_waiters;  // writers held by the send budget

  // What the peer's window of `st` lets it send beyond what is in flight.
  std::uint64_t peer_room(const QuicStream& st) const {
    return conn && !st.closed ? ngtcp2_conn_get_max_stream_data_left(conn, st.id) : 0;
  }
  std::uint64_t send_held(const TransportConfig& t) const {
    std::uint64_t total = 0;
    for (auto& [id, st] : streams) total += st->budgeted(t, peer_room(*st));
    return total;
  }
  // What its streams take and hold, and how many stage, as last counted (QuicEndpoint::recount);
  // also what it added to the endpoint's totals.
  SendShare counted_share{0, 0};
  std::uint64_t counted_held = 0;
  // The budget the other streams take, plus what `self` holds; writers are the streams that
  // may stage without the endpoint's lock. From the counts, so `self` and the others must have
  // been counted since they last changed.
  SendShare send_share(const QuicStream& self) const {
    return {counted_share.held - self.counted_reserved + self.counted_budgeted, counted_share.writers};
  }
  WaitList accept_waiters;
  WaitList open_waiters;
  WaitList closed_waiters;

  std::vector<std::uint8_t> close_packet;
  int close_resends = 0;

  std::vector<PathInfo> paths;
  std::optional<std::uint64_t> selected;
  std::uint64_t next_path_id = 0;
  std::vector<std::weak_ptr<detail::PathWatch>> watchers;
};

// ---------------------------------------------------------------------------------------------
// The endpoint

struct QuicEndpoint : std::enable_shared_from_this<QuicEndpoint> {
  QuicEndpoint(Executor e, BindOptions o)
      : io(detail::IoThread::start("brennoak-quic")),
        ex(std::move(e)),
        opts(std::move(o)),
        node(opts.secret_key.public_key()) {
    random_bytes(reset_secret.data(), reset_secret.size());
    random_bytes(token_secret.data(), token_secret.size());
    txbuf.resize(kTxBufSize);
  }

  // Sockets and timers complete here; callers' operations hand their sends to it (kick).
  std::shared_ptr<detail::IoThread> io;
  mutable detail::Mutex mu;
  Executor ex;  // the caller's, handed out by Endpoint::executor()
  BindOptions opts;
  NodeId node;
  std::shared_ptr<detail::TlsIdentity> tls;
  std::vector<std::unique_ptr<Socket>> sockets;
  std::unordered_map<std::string, std::shared_ptr<QuicConn>, CidHash, std::equal_to<>> by_cid;
  std::set<std::shared_ptr<QuicConn>> conns;
  // A crowd of connections was held since the set last emptied (hold, remove).
  bool crowd_held = false;
  void hold(std::shared_ptr<QuicConn> c) {
    conns.insert(std::move(c));
    crowd_held = crowd_held || conns.size() >= kCrowdConnections;
  }
  // Connections with writers held by a send budget: what an easing budget looks through.
  std::vector<std::shared_ptr<QuicConn>> budget_waiting;
  std::deque<std::shared_ptr<QuicConn>> incoming;
  WaitList accept_waiters;
  bool closed = false;
  int outstanding = 0;  // socket waits, timers and kicks not yet completed
  std::vector<std::shared_ptr<QuicConn>> kicked;  // connections the next kick flushes
  bool kick_posted = false;
  WaitList quiet_waiters;
  std::array<std::uint8_t, 32> reset_secret{};
  std::array<std::uint8_t, 32> token_secret{};  // Retry tokens
  // Accepted connections still in their handshake, in all and by remote IP address.
  std::size_t handshakes = 0;
  std::unordered_map<std::string, std::size_t> handshakes_from;
  // The packets of the send quantum being made, and where each train of them lies in txbuf.
  // Only the I/O thread makes and sends them, so send_made reads both without the lock.
  std::vector<std::uint8_t> txbuf;
  struct Made {
    Socket* sock;
    SocketAddr to;
    std::size_t off = 0;
    std::size_t len = 0;
    std::size_t segment = 0;
  };
  std::vector<Made> made;
  std::vector<std::shared_ptr<std::uint8_t[]>> spare_blocks;
  // The router's mapping of the IPv4 port, once the endpoint accepts connections.
  std::shared_ptr<detail::PortMapper> mapper;

  // Starts the mapping of the IPv4 port when the endpoint accepts connections and may be
  // reached from beyond its own network.
  void map_port() {
    if (mapper || closed || opts.local_only || opts.alpns.empty()) return;
    for (auto& s : sockets) {
      auto a = s->local.address();
      if (!a.is_v4() || a.is_loopback()) continue;
      detail::PortMapTimes times;
      times.lease = opts.transport.port_map_lease;
      mapper = detail::PortMapper::start(s->local.port(), a.to_v4(), times);
      return;
    }
  }

  Block take_block() {
    Block b;
    if (!spare_blocks.empty()) {
      b.data = std::move(spare_blocks.back());
      spare_blocks.pop_back();
    } else {
      b.data = new_block_bytes(kBlock);
    }
    return b;
  }
  // A block still lent to a reader is left to it: its last holder frees it.
  void give_block(Block&& b) {
    if (b.data && b.cap == kBlock && !b.lent() &&
        spare_blocks.size() < spare_blocks_kept(opts.transport, kBlock))
      spare_blocks.push_back(std::move(b.data));
  }

  // What all connections' streams take of the endpoint's send budget and hold, and how many
  // stage, as last counted for each connection: a connection is counted again whenever one of
  // its streams gets a limit or an acknowledgement, so the sums follow without walking every
  // stream of the endpoint each time; between counts they can only be too high
  // (acknowledgements and ends shrink what streams take), never too low.
  SendShare counted_share{0, 0};
  std::uint64_t counted_held = 0;
  // Counts every stream of `c` as it is now. An operation under the lock counts once, then
  // counts again only the streams it changes (below): walking all of them for every share
  // asked for cost a walk per stream per write.
  void recount(QuicConn& c) {
    SendShare now{0, 0};
    std::uint64_t held = 0;
    for (auto& [id, st] : c.streams) {
      count_stream(c, *st);
      now.held += st->counted_reserved;
      held += st->counted_budgeted;
      if (st->counted_writer) ++now.writers;
    }
    counted_share.held += now.held - c.counted_share.held;
    counted_share.writers += now.writers - c.counted_share.writers;
    counted_held += held - c.counted_held;
    c.counted_share = now;
    c.counted_held = held;
  }
  // Counts `st`, one of c's streams counted before (or new), again after it changed. One the
  // connection forgot since (closed while its acknowledgements waited) is in no count.
  void recount(QuicConn& c, QuicStream& st) {
    if (auto it = c.streams.find(st.id); it == c.streams.end() || it->second.get() != &st) return;
    const std::uint64_t reserved = st.counted_reserved, budgeted = st.counted_budgeted;
    const bool writer = st.counted_writer;
    count_stream(c, st);
    c.counted_share.held += st.counted_reserved - reserved;
    counted_share.held += st.counted_reserved - reserved;
    c.counted_held += st.counted_budgeted - budgeted;
    counted_held += st.counted_budgeted - budgeted;
    const std::uint64_t writers = (st.counted_writer ? 1 : 0) - (writer ? 1 : 0);  // wraps as it should
    c.counted_share.writers += writers;
    counted_share.writers += writers;
  }
  void count_stream(QuicConn& c, QuicStream& st) {
    const std::uint64_t room = c.peer_room(st);
    st.counted_reserved = st.reserved(opts.transport, room);
    st.counted_budgeted = st.budgeted(opts.transport, room);
    st.counted_writer = st.tx_open.load(std::memory_order_relaxed);
  }
  void uncount(QuicConn& c) {
    counted_share.held -= c.counted_share.held;
    counted_share.writers -= c.counted_share.writers;
    counted_held -= c.counted_held;
    c.counted_share = {0, 0};
    c.counted_held = 0;
  }
  // The endpoint's share for `self` of connection `c`, from the counts (as QuicConn::send_share).
  SendShare send_share(QuicConn& c, const QuicStream& self) {
    const SendShare mine = c.send_share(self);
    return {counted_share.held - c.counted_share.held + mine.held,
            counted_share.writers - c.counted_share.writers + mine.writers};
  }
  // What `st` may hold: its share of its connection's budget and the endpoint's (`writers` of
  // them staging, or 1 for a write under the lock), within what its peer lets it send. From
  // the counts, as send_share.
  std::uint64_t send_cap(QuicConn& c, QuicStream& st, bool staging) {
    return within_window(c, st, budget_cap(c, st, staging));
  }
  // What the budgets alone let the stream hold.
  std::uint64_t budget_cap(QuicConn& c, QuicStream& st, bool staging) {
    SendShare conn = c.send_share(st), all = send_share(c, st);
    if (!staging) conn.writers = all.writers = 1;
    return stream_send_cap(opts.transport, st.unacked(), conn, all);
  }
  // `cap` bounded by what the peer's window of the stream lets it send.
  std::uint64_t within_window(QuicConn& c, QuicStream& st, std::uint64_t cap) {
    return within_peer_window(opts.transport, cap, st.in_flight(), c.peer_room(st));
  }
  // Wakes writers held by a budget once both their connection's and the endpoint's eased.
  void wake_budget_waiters();
  void give_all(std::deque<Block>& q) {
    for (auto& b : q) give_block(std::move(b));
    q.clear();
  }
  // A receive side that will take no more bytes keeps no blocks: a request stream stays open
  // while its answer is sent, and would otherwise hold a block for a few bytes read long ago.
  // Under the stream's rx_mu.
  void give_recv_blocks(QuicStream& st) {
    give_all(st.recv_chunks);
    for (auto& b : st.recv_free) give_block(std::move(b));
    st.recv_free.clear();
    for (auto& b : st.recv_lent) give_block(std::move(b));
    st.recv_lent.clear();
    st.recv_pos = 0;
  }

  // --- sockets (quic_socket.cc) ------------------------------------------------------------

  Result<void> open_socket(const SocketAddr& at, bool v6);

  Socket* socket_for(const SocketAddr& remote);

  void arm_read(Socket* s);

  void on_readable(Socket* s, const std::error_code& ec);

  void drain(Socket* s);

  void on_datagram(Socket* s, sockaddr* from, socklen_t fromlen, std::uint8_t* data,
                   std::size_t len, ngtcp2_tstamp ts, std::vector<std::shared_ptr<QuicConn>>& touched);

  void send_version_negotiation(Socket* s, sockaddr* from, const ngtcp2_version_cid& vc);

  // An answer that keeps no state (a Retry, a version negotiation): sent now if the socket
  // takes it, else dropped, as the peer asks again; so a flood queues nothing.
  void send_stateless(Socket* s, const sockaddr* to, const std::uint8_t* data, std::size_t len);

  // Sends one datagram, or a train of equal segments with GSO when `segment` is set. A full
  // socket buffer keeps the bytes for when it has room.
  void send_datagram(Socket* s, const SocketAddr& to, const std::uint8_t* data, std::size_t len,
                     std::size_t segment);

  // False when the socket has no room now.
  bool try_send(Socket* s, const SocketAddr& to, const std::uint8_t* data, std::size_t len,
                std::size_t segment);

  void arm_write(Socket* s);

  void on_writable(Socket* s, const std::error_code& ec);

  // --- TLS (quic_tls.cc) ---------------------------------------------------------------------

  Result<void> setup_tls(QuicConn& c);

  static int verify_peer(gnutls_session_t session);

  // --- connections and input (quic_conn.cc) --------------------------------------------------

  ngtcp2_callbacks callbacks(bool server) const;  // quic_callbacks.cc

  // `remote` is the first path's peer address: a loopback one gets loopback-sized packets.
  void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params, bool server,
                     const sockaddr* remote);

  void register_cid(QuicConn& c, const std::uint8_t* data, std::size_t len);

  void unregister_cid(QuicConn& c, const std::uint8_t* data, std::size_t len);

  void add_first_path(QuicConn& c, const sockaddr* remote);

  // --- new peers (quic_admit.cc) ------------------------------------------------------------

  // The connection a first packet from an unknown peer opens, or none: not an Initial, more
  // handshakes than the caps allow, or answered with a Retry or a close instead.
  std::shared_ptr<QuicConn> admit(Socket* s, sockaddr* from, socklen_t fromlen,
                                  const std::uint8_t* data, std::size_t len);

  void send_retry(Socket* s, const sockaddr* from, socklen_t fromlen, const ngtcp2_pkt_hd& hd);
  // A connection close answering `hd`'s first packet, keeping nothing of it.
  void send_stateless_close(Socket* s, const sockaddr* to, const ngtcp2_pkt_hd& hd, std::uint64_t code,
                            std::string_view reason);

  // Counts `c` among the handshakes until handshake_over.
  void count_handshake(QuicConn& c, const sockaddr* from);
  void handshake_over(QuicConn& c);

  // `odcid` is the first destination id the peer used, from its Retry token; none without one.
  std::shared_ptr<QuicConn> accept_new(Socket* s, sockaddr* from, socklen_t fromlen,
                                       const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid);

  void read_packet(QuicConn& c, sockaddr* from, socklen_t fromlen, std::uint8_t* data,
                   std::size_t len, ngtcp2_tstamp ts);

  void on_read_error(QuicConn& c, int rv);

  // After a batch of input: apply deferred credit, follow path changes, send.
  void after_input(QuicConn& c);

  void follow_path(QuicConn& c);

  void emit(QuicConn& c, const PathEvent& ev);

  // Records why the connection ended and wakes everything waiting on it.
  void fail(QuicConn& c, PeerError err);

  void wake_all(QuicConn& c);

  ngtcp2_duration closing_period(QuicConn& c);

  void enter_closing(QuicConn& c);

  void enter_draining(QuicConn& c);

  // A closing or draining connection keeps only what its closing period needs: its close
  // packet, its ids, the peer's address and its deadline. Its ngtcp2 and TLS state (tens of
  // KiB) and its streams' unsent bytes go at once, so connections refused as fast as a crowd
  // dials hold little while they close. What its streams received stays readable.
  void drop_state(QuicConn& c);

  // Frees the ngtcp2 and TLS state; state_made counts each ngtcp2 connection made.
  void destroy(QuicConn& c);
  static void state_made();

  // Forgets the connection: its ids, its timer, its ngtcp2 and TLS state.
  void remove(QuicConn& c);

  void check_quiet();

  // Closes with an application code; the connection stays to answer for a closing period.
  void close_conn(QuicConn& c, std::uint64_t code, std::string_view reason);

  // --- output (quic_send.cc) -----------------------------------------------------------------

  // From a caller's thread: what the caller left on `c` is sent by the I/O thread, for every
  // connection kicked before it runs in one pass.
  void kick(QuicConn& c);
  void on_kick();

  // Hands the streams' data to ngtcp2 and sends the packets it makes, as far as congestion
  // control, pacing and the socket allow; then sets the connection's timer.
  void flush(QuicConn& c);

  // Makes one send quantum of packets (sent by send_made); true when it is whole, so more may
  // follow.
  bool send_quantum(QuicConn& c);

  // Sends what the last quantum made with the lock let go for the system call, the longest part
  // of a flush, while workers' reads and writes wait on that lock; so the state may change
  // meanwhile. From the I/O thread, under the lock, which is held again on return. What the
  // socket did not take goes through send_datagram.
  void send_made();
  // The same without letting the lock go.
  void send_made_locked();

  void advance(QuicStream& st, std::size_t n, std::uint32_t flags);

  // Resets the send side of `st` with `code` now (none: ngtcp2 already did); the bytes not
  // acknowledged go back.
  void reset_send(QuicConn& c, QuicStream& st, std::optional<std::uint64_t> code);

  // Moves what writes staged on `st` behind its chunks (drops it when the side has ended), and
  // the finish staged behind them.
  void absorb_staged(QuicConn& c, QuicStream& st);
  // Under the stream's tx_mu: the staged bytes alone, without the finish behind them.
  void absorb_staged_bytes(QuicConn& c, QuicStream& st);

  // Sets how far writes may stage on `st` without the endpoint's lock, from the same budgets a
  // write under the lock obeys; c's other streams counted since they last changed.
  void set_tx_limit(QuicConn& c, QuicStream& st);

  // A send side whose reader took every byte it was sent and opens no more window, with at most
  // its floor unsent: it waits on the reader. (One with more unsent has a reader that took it
  // fast until now; its staging room is shut by the window anyway.)
  bool stalled(QuicConn& c, const QuicStream& st) const {
    return c.conn && !st.closed && !st.reset_sent && !st.stopped_by_peer && st.in_flight() == 0 &&
           st.send_end - st.send_written <= opts.transport.stream_send_floor && c.peer_room(st) == 0;
  }
  // A stalled send side keeps no spare blocks, and its unsent bytes in as few blocks as they
  // fill: the acknowledged head of the block where its reader stopped would otherwise keep a
  // second block beside the floor, for as long as the reader stays.
  void settle_stalled(QuicConn& c, QuicStream& st);

  // Ends staging on `st`: later writes go through the endpoint's lock.
  static void close_tx(QuicStream& st) {
    std::lock_guard tx(st.tx_mu);
    st.tx_open.store(false);
  }

  void schedule(QuicConn& c, QuicStream& st) {
    if (!st.in_sendq) {
      st.in_sendq = true;
      c.sendq.push_back(st.id);
    }
  }

  // Grants the peer what reads outside the endpoint's lock took since the last flush.
  void grant_due_credit(QuicConn& c);

  // From a reader outside the endpoint's lock: `n` bytes taken from `st`.
  void credit_read(QuicConn& c, QuicStream& st, std::size_t n);

  // Credit worth a kick of its own: ngtcp2 announces more only once the unannounced part is
  // half a window, and windows never shrink below their start, so a kick every eighth of the
  // smallest starting window reaches a blocked peer long before it could stall.
  std::uint64_t credit_kick() const {
    const auto& t = opts.transport;
    return std::max<std::uint64_t>(1, std::min(t.stream_window_initial, t.connection_window_initial) / 8);
  }

  void write_close(QuicConn& c, const ngtcp2_connection_close_error& ccerr);

  // --- timers (quic_timers.cc) ---------------------------------------------------------------

  // True while a stopped send side still waits for the peer's code.
  bool awaiting_stop_code(QuicConn& c, QuicStream& st);

  // Sets a timer for ngtcp2's expiry unless one armed fires at or before it.
  void arm_timer(QuicConn& c);

  void start_timer(QuicConn& c, std::size_t slot, ngtcp2_tstamp at);

  // Only the closing or draining period's deadline stays armed.
  void start_closing_timer(QuicConn& c, ngtcp2_tstamp at);

  void cancel_timers(QuicConn& c);

  void on_timer(QuicConn& c, std::size_t slot, std::uint64_t gen);

  // Lets ngtcp2 act on its timers; false when that ended the connection.
  bool expire(QuicConn& c, ngtcp2_tstamp ts);

  // --- dials (quic_dial.cc) ------------------------------------------------------------------

  Result<std::shared_ptr<QuicConn>> dial_one(const SocketAddr& to, const NodeId& node,
                                             const std::string& alpn);

  void dial_attempt_ended(QuicConn& c);

  static PeerError best_error(const std::vector<PeerError>& errors);
};

// What every connection takes from ngtcp2's crypto helpers, and the random source; the
// endpoint's own callbacks come on top (quic_callbacks.cc).
ngtcp2_callbacks crypto_callbacks(bool server);

inline std::optional<PeerError> conn_error(const QuicEndpoint& ep, const QuicConn& c) {
  if (c.error) return c.error;
  if (ep.closed || !c.conn) return PeerError::make(Kind::EndpointClosed);
  return std::nullopt;
}

// Dials `addr.node_id` at every direct address, staggered, and gives the first connection that
// proved that node id (quic_dial.cc).
Task<Result<std::shared_ptr<QuicConn>>> dial(std::shared_ptr<QuicEndpoint> ep, EndpointAddr addr,
                                             std::string alpn);

// The two halves of a stream handed to the application (quic_streams.cc); `keep` holds the
// connection handle while they live.
BiStream stream_halves(std::shared_ptr<QuicEndpoint> ep, std::shared_ptr<QuicConn> c,
                       std::shared_ptr<QuicStream> st, std::shared_ptr<void> keep);

}  // namespace brennoak::peer::quic
