// The QUIC endpoint on ngtcp2 with GnuTLS, over non-blocking UDP sockets driven by asio.
//
// All state of one endpoint (its sockets, connections and streams) is guarded by the endpoint's
// mutex. Socket readiness and connection timers complete on the endpoint's executor, take the
// mutex and drive ngtcp2; callers' operations take the same mutex and send what they produced
// at once. Waiting operations sleep on a WaitList and poll again when woken.
#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/ip/v6_only.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "platform/peer/peer.h"
#include "platform/peer/tls.h"
#include "platform/peer/wait.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace brennoak::peer {
namespace {

using detail::WaitList;
using detail::wait_for;
using Kind = PeerError::Kind;

constexpr std::size_t kCidLen = 16;
constexpr std::size_t kRecvBatch = 8;
constexpr std::size_t kRecvBufSize = 65536;
constexpr std::size_t kTxBufSize = 65000;  // one GSO train stays under the UDP limit
constexpr std::size_t kMaxGsoSegments = 64;
// Datagrams taken in one readiness wake before the socket is given back to the executor.
constexpr std::size_t kRecvBudget = 512;
// Send quanta one flush may send back to back before it lets input (acknowledgements) in.
constexpr int kFlushRounds = 16;

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

ngtcp2_duration to_ns(std::chrono::milliseconds ms) {
  return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

SocketAddr to_endpoint(const sockaddr* sa) {
  SocketAddr ep;
  if (sa->sa_family == AF_INET) {
    std::memcpy(ep.data(), sa, sizeof(sockaddr_in));
  } else if (sa->sa_family == AF_INET6) {
    std::memcpy(ep.data(), sa, sizeof(sockaddr_in6));
  }
  return ep;
}

bool same_addr(const sockaddr* a, const sockaddr* b) {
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

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

void random_bytes(std::uint8_t* dest, std::size_t len) { randombytes_buf(dest, len); }

Task<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

struct QuicEndpoint;
struct QuicConn;

// Stream bytes live in fixed blocks that are never moved or grown past their capacity, so
// ngtcp2 may point into sent data while more is appended; the endpoint keeps spare blocks.
constexpr std::size_t kBlock = 64 * 1024;
struct Block {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t len = 0;
  std::size_t room() const { return kBlock - len; }
};

// ---------------------------------------------------------------------------------------------
// State

struct QuicStream {
  std::int64_t id = 0;
  bool local = false;
  bool handed_out = false;
  bool send_handle = false;
  bool recv_handle = false;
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
  bool stopped_by_peer = false;
  std::optional<std::uint64_t> peer_code;  // from the stream's close, when it names one
  // ngtcp2 tells a peer's stop-sending code only when the stream closes, which normally follows
  // within a round trip; a stopped writer waits that long for it before reporting code 0.
  std::shared_ptr<asio::steady_timer> grace;
  bool grace_over = false;
  bool in_sendq = false;
  bool blocked = false;  // by flow control; waits for extend_max_stream_data
  WaitList send_waiters;

  // Receive side.
  std::deque<Block> recv_chunks;
  std::size_t recv_pos = 0;  // read position in recv_chunks.front()
  std::uint64_t recv_buffered = 0;
  bool fin_received = false;
  bool end_read = false;
  bool reset_received = false;
  std::uint64_t reset_code = 0;
  bool stop_sent = false;
  WaitList recv_waiters;

  bool recv_pending = false;  // readers are woken after the current input
  bool ack_pending = false;   // writers are woken after the current input

  std::uint64_t unacked() const { return send_end - std::max(send_base, send_acked); }
  // What counts against the connection's send budget: nothing once the side ended.
  std::uint64_t budgeted() const {
    return reset_sent || stopped_by_peer || closed ? 0 : unacked();
  }

  bool has_unsent() const { return send_written < send_end || (fin_wanted && !fin_written); }
};

struct QuicPathWatch;

struct Dial {
  std::vector<std::shared_ptr<QuicConn>> attempts;  // null where an attempt could not start
  bool all_started = false;
  std::shared_ptr<QuicConn> winner;
  std::vector<PeerError> errors;
  bool done = false;
  WaitList waiters;
};

struct Socket {
  explicit Socket(Executor ex) : sock(std::move(ex)) {}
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
  QuicConn(QuicEndpoint* e, Executor ex) : ep(e), timer(std::move(ex)) {}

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

  asio::steady_timer timer;
  std::uint64_t timer_gen = 0;
  ngtcp2_tstamp timer_at = UINT64_MAX;
  bool timer_armed = false;
  bool removal_due = false;  // the timer now counts down the closing or draining period

  std::unordered_map<std::int64_t, std::shared_ptr<QuicStream>> streams;
  std::deque<std::int64_t> incoming;
  std::deque<std::int64_t> sendq;
  std::uint64_t pending_stream_credit = 0;
  std::vector<std::shared_ptr<QuicStream>> readable;
  std::vector<std::shared_ptr<QuicStream>> acked;
  std::vector<std::shared_ptr<QuicStream>> budget_waiters;  // writers held by the send budget

  std::uint64_t send_held() const {
    std::uint64_t total = 0;
    for (auto& [id, st] : streams) total += st->budgeted();
    return total;
  }
  WaitList accept_waiters;
  WaitList open_waiters;
  WaitList closed_waiters;

  std::vector<std::uint8_t> close_packet;
  int close_resends = 0;

  std::vector<PathInfo> paths;
  std::optional<std::uint64_t> selected;
  std::uint64_t next_path_id = 0;
  std::vector<std::weak_ptr<QuicPathWatch>> watchers;
};

struct QuicPathWatch {
  std::deque<PathEvent> events;
  bool ended = false;
  WaitList waiters;
};

// ---------------------------------------------------------------------------------------------
// The endpoint

struct QuicEndpoint : std::enable_shared_from_this<QuicEndpoint> {
  QuicEndpoint(Executor e, BindOptions o)
      : ex(std::move(e)), opts(std::move(o)), node(opts.secret_key.public_key()) {
    random_bytes(reset_secret.data(), reset_secret.size());
    txbuf.resize(kTxBufSize);
  }

  mutable std::mutex mu;
  Executor ex;
  BindOptions opts;
  NodeId node;
  std::shared_ptr<detail::TlsIdentity> tls;
  std::vector<std::unique_ptr<Socket>> sockets;
  std::unordered_map<std::string, std::shared_ptr<QuicConn>> by_cid;
  std::set<std::shared_ptr<QuicConn>> conns;
  std::deque<std::shared_ptr<QuicConn>> incoming;
  WaitList accept_waiters;
  bool closed = false;
  int outstanding = 0;  // socket waits and timers not yet completed
  WaitList quiet_waiters;
  std::array<std::uint8_t, 32> reset_secret{};
  std::vector<std::uint8_t> txbuf;
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_blocks;

  Block take_block() {
    Block b;
    if (!spare_blocks.empty()) {
      b.data = std::move(spare_blocks.back());
      spare_blocks.pop_back();
    } else {
      b.data.reset(new std::uint8_t[kBlock]);
    }
    return b;
  }
  void give_block(Block&& b) {
    if (b.data && spare_blocks.size() < 512) spare_blocks.push_back(std::move(b.data));
  }
  void give_all(std::deque<Block>& q) {
    for (auto& b : q) give_block(std::move(b));
    q.clear();
  }

  // --- set-up (under mu) -----------------------------------------------------------------

  Result<void> open_socket(const SocketAddr& at, bool v6) {
    auto s = std::make_unique<Socket>(ex);
    std::error_code ec;
    s->sock.open(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
    if (!ec && v6) s->sock.set_option(asio::ip::v6_only(true), ec);
    if (!ec) s->sock.non_blocking(true, ec);
    if (!ec) s->sock.bind(at, ec);
    if (ec) {
      return std::unexpected(PeerError::make(
          Kind::Bind, "cannot bind a UDP socket to " + at.address().to_string() + " port " +
                          std::to_string(at.port()) + ": " + ec.message()));
    }
    int fd = s->sock.native_handle();
    int rcv = opts.transport.socket_receive_buffer;
    int snd = opts.transport.socket_send_buffer;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
    int one = 1;
    s->gro = ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one) == 0;
    int seg = 1200;
    s->gso = ::setsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &seg, sizeof seg) == 0;
    if (s->gso) {
      int zero = 0;
      ::setsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &zero, sizeof zero);
    }
    s->local = s->sock.local_endpoint(ec);
    std::memcpy(&s->local_sa, s->local.data(), s->local.size());
    s->local_len = static_cast<socklen_t>(s->local.size());
    s->rxbuf.resize(kRecvBatch * kRecvBufSize);
    sockets.push_back(std::move(s));
    return {};
  }

  Socket* socket_for(const SocketAddr& remote) {
    bool v6 = remote.address().is_v6();
    for (auto& s : sockets) {
      if (s->local.address().is_v6() == v6) return s.get();
    }
    return nullptr;
  }

  // --- socket reading ----------------------------------------------------------------------

  void arm_read(Socket* s) {
    if (closed || s->reading) return;
    s->reading = true;
    ++outstanding;
    s->sock.async_wait(asio::ip::udp::socket::wait_read,
                       [self = shared_from_this(), s](const std::error_code& ec) {
                         self->on_readable(s, ec);
                       });
  }

  void on_readable(Socket* s, const std::error_code& ec) {
    detail::WakeBatch batch;
    std::lock_guard lock(mu);
    s->reading = false;
    --outstanding;
    if (closed || ec) {
      check_quiet();
      return;
    }
    drain(s);
    arm_read(s);
  }

  void drain(Socket* s) {
    std::set<std::shared_ptr<QuicConn>> touched;
    std::size_t taken = 0;
    while (taken < kRecvBudget) {
      std::array<mmsghdr, kRecvBatch> msgs{};
      std::array<iovec, kRecvBatch> iov{};
      std::array<sockaddr_storage, kRecvBatch> from{};
      std::array<std::array<std::uint8_t, CMSG_SPACE(sizeof(int))>, kRecvBatch> ctrl{};
      for (std::size_t i = 0; i < kRecvBatch; ++i) {
        iov[i].iov_base = s->rxbuf.data() + i * kRecvBufSize;
        iov[i].iov_len = kRecvBufSize;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = ctrl[i].data();
        msgs[i].msg_hdr.msg_controllen = ctrl[i].size();
      }
      int n = ::recvmmsg(s->sock.native_handle(), msgs.data(), kRecvBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      ngtcp2_tstamp ts = now_ts();
      for (int i = 0; i < n; ++i) {
        std::size_t len = msgs[i].msg_len;
        std::size_t segment = len;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm;
             cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
          if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO) {
            int gso_size = 0;
            std::memcpy(&gso_size, CMSG_DATA(cm), sizeof gso_size);
            if (gso_size > 0) segment = static_cast<std::size_t>(gso_size);
          }
        }
        auto* base = s->rxbuf.data() + i * kRecvBufSize;
        for (std::size_t off = 0; off < len; off += segment) {
          std::size_t part = std::min(segment, len - off);
          on_datagram(s, reinterpret_cast<sockaddr*>(&from[i]), msgs[i].msg_hdr.msg_namelen,
                      base + off, part, ts, touched);
          ++taken;
        }
      }
      if (static_cast<std::size_t>(n) < kRecvBatch) break;
    }
    for (auto& c : touched) after_input(*c);
  }

  void on_datagram(Socket* s, sockaddr* from, socklen_t fromlen, std::uint8_t* data,
                   std::size_t len, ngtcp2_tstamp ts, std::set<std::shared_ptr<QuicConn>>& touched) {
    ngtcp2_version_cid vc;
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
      send_version_negotiation(s, from, vc);
      return;
    }
    if (rv != 0) return;
    auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
    std::shared_ptr<QuicConn> c;
    if (it != by_cid.end()) {
      c = it->second;
    } else {
      ngtcp2_pkt_hd hd;
      if (ngtcp2_accept(&hd, data, len) != 0) return;
      c = accept_new(s, from, fromlen, hd);
      if (!c) return;
    }
    touched.insert(c);
    read_packet(*c, from, fromlen, data, len, ts);
  }

  void send_version_negotiation(Socket* s, sockaddr* from, const ngtcp2_version_cid& vc) {
    std::array<std::uint8_t, 256> buf{};
    std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    random_bytes(&unused, 1);
    auto n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid,
                                                  vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) send_datagram(s, to_endpoint(from), buf.data(), static_cast<std::size_t>(n), 0);
  }

  // --- connections ---------------------------------------------------------------------------

  ngtcp2_callbacks callbacks(bool server) const;

  void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params, bool server) {
    const auto& t = opts.transport;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    settings.handshake_timeout = to_ns(t.handshake_timeout);
    settings.max_tx_udp_payload_size = t.max_udp_payload;
    settings.max_window = t.connection_window_max;
    settings.max_stream_window = t.stream_window_max;
    settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = t.stream_window_initial;
    params.initial_max_stream_data_bidi_remote = t.stream_window_initial;
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = t.connection_window_initial;
    params.initial_max_streams_bidi = t.max_concurrent_bidi_streams;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = to_ns(t.idle_timeout);
    params.max_udp_payload_size = t.max_recv_udp_payload;
    params.active_connection_id_limit = 4;
    (void)server;
  }

  void register_cid(QuicConn& c, const std::uint8_t* data, std::size_t len) {
    auto key = cid_key(data, len);
    by_cid[key] = c.shared_from_this();
    c.cids.push_back(std::move(key));
  }

  void unregister_cid(QuicConn& c, const std::uint8_t* data, std::size_t len) {
    auto key = cid_key(data, len);
    auto it = by_cid.find(key);
    if (it != by_cid.end() && it->second.get() == &c) by_cid.erase(it);
    std::erase(c.cids, key);
  }

  Result<void> setup_tls(QuicConn& c) {
    int flags = c.server ? GNUTLS_SERVER : GNUTLS_CLIENT;
    flags |= GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
    if (c.server) flags |= GNUTLS_NO_AUTO_SEND_TICKET;
    int rv = gnutls_init(&c.tls, static_cast<unsigned>(flags));
    if (rv < 0) {
      c.tls = nullptr;
      return std::unexpected(PeerError::make(Kind::HandshakeFailed, gnutls_strerror(rv)));
    }
    rv = c.server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                  : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
    if (rv == 0) rv = gnutls_priority_set_direct(c.tls, detail::kTlsPriority, nullptr);
    if (rv == 0) rv = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, tls->credentials());
    if (rv != 0) return std::unexpected(PeerError::make(Kind::HandshakeFailed, "TLS set-up failed"));
    if (c.server) gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
    gnutls_session_set_verify_function(c.tls, &QuicEndpoint::verify_peer);

    std::vector<std::string> offered;
    if (c.server) {
      offered = opts.alpns;
      // An endpoint that accepts no protocol yet offers one nobody asks for, so a dial fails.
      if (offered.empty()) offered.push_back(std::string("\0", 1));
    } else {
      offered.push_back(c.alpn);
    }
    std::vector<gnutls_datum_t> datums;
    for (auto& a : offered) {
      datums.push_back({reinterpret_cast<unsigned char*>(a.data()),
                        static_cast<unsigned>(a.size())});
    }
    rv = gnutls_alpn_set_protocols(c.tls, datums.data(), static_cast<unsigned>(datums.size()),
                                   GNUTLS_ALPN_MANDATORY);
    if (rv != 0) return std::unexpected(PeerError::make(Kind::HandshakeFailed, "ALPN set-up failed"));

    c.ref.get_conn = [](ngtcp2_crypto_conn_ref* r) {
      return static_cast<QuicConn*>(r->user_data)->conn;
    };
    c.ref.user_data = &c;
    gnutls_session_set_ptr(c.tls, &c.ref);
    ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
    return {};
  }

  static int verify_peer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* c = static_cast<QuicConn*>(ref->user_data);
    auto key = detail::peer_certificate_key(session);
    if (!key || !key->is_valid_key()) {
      c->identity_failed = true;
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    if (c->expected_node && *c->expected_node != *key) {
      c->identity_failed = true;
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    c->remote_node = *key;
    return 0;
  }

  void add_first_path(QuicConn& c, const sockaddr* remote) {
    PathInfo p;
    p.id = c.next_path_id++;
    p.kind = PathKind::Direct;
    p.remote = to_endpoint(remote);
    c.paths.push_back(p);
    c.selected = p.id;
  }

  std::shared_ptr<QuicConn> accept_new(Socket* s, sockaddr* from, socklen_t fromlen,
                                       const ngtcp2_pkt_hd& hd) {
    if (closed) return nullptr;
    auto c = std::make_shared<QuicConn>(this, ex);
    c->server = true;
    c->sock = s;
    ngtcp2_path_storage_zero(&c->ps);
    std::memcpy(&c->ps.local_addrbuf, &s->local_sa, s->local_len);
    c->ps.path.local.addrlen = s->local_len;
    std::memcpy(&c->ps.remote_addrbuf, from, fromlen);
    c->ps.path.remote.addrlen = fromlen;

    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    random_bytes(scid.data, kCidLen);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    fill_settings(settings, params, true);
    params.original_dcid = hd.dcid;
    params.stateless_reset_token_present = 1;
    ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token,
                                                 reset_secret.data(), reset_secret.size(), &scid);
    auto cb = callbacks(true);
    if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &c->ps.path, hd.version, &cb, &settings,
                               &params, nullptr, c.get()) != 0) {
      c->conn = nullptr;
      return nullptr;
    }
    if (!setup_tls(*c)) {
      destroy(*c);
      return nullptr;
    }
    ngtcp2_conn_set_keep_alive_timeout(c->conn, to_ns(opts.transport.keep_alive));
    add_first_path(*c, from);
    register_cid(*c, scid.data, scid.datalen);
    register_cid(*c, hd.dcid.data, hd.dcid.datalen);
    conns.insert(c);
    return c;
  }

  Result<std::shared_ptr<QuicConn>> dial_one(const SocketAddr& to, const NodeId& node,
                                            const std::string& alpn) {
    Socket* s = socket_for(to);
    if (!s) {
      return std::unexpected(
          PeerError::make(Kind::Unreachable, "no socket for the peer's address family"));
    }
    auto c = std::make_shared<QuicConn>(this, ex);
    c->sock = s;
    c->expected_node = node;
    c->alpn = alpn;
    ngtcp2_path_storage_zero(&c->ps);
    std::memcpy(&c->ps.local_addrbuf, &s->local_sa, s->local_len);
    c->ps.path.local.addrlen = s->local_len;
    std::memcpy(&c->ps.remote_addrbuf, to.data(), to.size());
    c->ps.path.remote.addrlen = static_cast<socklen_t>(to.size());

    ngtcp2_cid scid, dcid;
    scid.datalen = kCidLen;
    random_bytes(scid.data, kCidLen);
    dcid.datalen = 18;
    random_bytes(dcid.data, dcid.datalen);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    fill_settings(settings, params, false);
    auto cb = callbacks(false);
    if (ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &c->ps.path, NGTCP2_PROTO_VER_V1, &cb,
                               &settings, &params, nullptr, c.get()) != 0) {
      c->conn = nullptr;
      return std::unexpected(PeerError::make(Kind::HandshakeFailed, "cannot start QUIC"));
    }
    if (auto r = setup_tls(*c); !r) {
      destroy(*c);
      return std::unexpected(r.error());
    }
    ngtcp2_conn_set_keep_alive_timeout(c->conn, to_ns(opts.transport.keep_alive));
    add_first_path(*c, reinterpret_cast<const sockaddr*>(to.data()));
    register_cid(*c, scid.data, scid.datalen);
    conns.insert(c);
    return c;
  }

  // --- input ---------------------------------------------------------------------------------

  void read_packet(QuicConn& c, sockaddr* from, socklen_t fromlen, std::uint8_t* data,
                   std::size_t len, ngtcp2_tstamp ts) {
    if (c.state == ConnState::Closing) {
      if (!c.close_packet.empty() && c.close_resends < 8) {
        ++c.close_resends;
        send_datagram(c.sock, to_endpoint(from), c.close_packet.data(), c.close_packet.size(), 0);
      }
      return;
    }
    if (c.state != ConnState::Handshaking && c.state != ConnState::Open) return;
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c.sock->local_sa);
    path.local.addrlen = c.sock->local_len;
    path.remote.addr = from;
    path.remote.addrlen = fromlen;
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(c.conn, &path, &pi, data, len, ts);
    if (rv == 0) follow_path(c);
    for (auto& p : c.paths) {
      if (same_addr(reinterpret_cast<const sockaddr*>(p.remote.data()), from)) {
        p.bytes_received += len;
        break;
      }
    }
    if (rv == 0) return;
    on_read_error(c, rv);
  }

  void on_read_error(QuicConn& c, int rv) {
    if (rv == NGTCP2_ERR_DRAINING) {
      enter_draining(c);
      return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
      fail(c, PeerError::make(Kind::ConnectionLost, "dropped"));
      remove(c);
      return;
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    PeerError err;
    if (rv == NGTCP2_ERR_CRYPTO || c.identity_failed || c.alpn_failed) {
      std::uint8_t alert = ngtcp2_conn_get_tls_alert(c.conn);
      if (c.alpn_failed) alert = 120;                   // no_application_protocol
      if (c.identity_failed && alert == 0) alert = 42;  // bad_certificate
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      if (c.identity_failed) {
        err = c.expected_node ? PeerError::make(Kind::WrongNode)
                              : PeerError::make(Kind::HandshakeFailed, "the peer proved no key");
      } else if (alert == 120) {
        err = PeerError::make(Kind::HandshakeFailed, "no common application protocol");
      } else {
        err = PeerError::make(Kind::HandshakeFailed, "TLS alert " + std::to_string(alert));
      }
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      err = PeerError::make(Kind::ConnectionLost, ngtcp2_strerror(rv));
    }
    write_close(c, ccerr);
    fail(c, err);
    enter_closing(c);
  }

  // After a batch of input: apply deferred credit, follow path changes, send.
  void after_input(QuicConn& c) {
    for (auto& st : c.readable) {
      st->recv_pending = false;
      st->recv_waiters.notify_all();
    }
    c.readable.clear();
    std::size_t limit = opts.transport.send_buffer;
    for (auto& st : c.acked) {
      st->ack_pending = false;
      if (st->fin_acked || st->unacked() <= limit - limit / 4) st->send_waiters.notify_all();
    }
    c.acked.clear();
    if (!c.budget_waiters.empty()) {
      std::uint64_t budget = opts.transport.connection_send_buffer;
      if (c.send_held() <= budget - budget / 4) {
        for (auto& st : c.budget_waiters) st->send_waiters.notify_all();
        c.budget_waiters.clear();
      }
    }
    if (!c.conn || (c.state != ConnState::Handshaking && c.state != ConnState::Open)) return;
    if (c.pending_stream_credit) {
      ngtcp2_conn_extend_max_streams_bidi(c.conn, c.pending_stream_credit);
      c.pending_stream_credit = 0;
    }
    follow_path(c);
    flush(c);
  }

  void follow_path(QuicConn& c) {
    const ngtcp2_path* cur = ngtcp2_conn_get_path(c.conn);
    if (!cur || !cur->remote.addr) return;
    const auto* remote = reinterpret_cast<const sockaddr*>(cur->remote.addr);
    const PathInfo* sel = nullptr;
    for (auto& p : c.paths) {
      if (c.selected && p.id == *c.selected) sel = &p;
    }
    if (sel && same_addr(reinterpret_cast<const sockaddr*>(sel->remote.data()), remote)) return;
    PathInfo* found = nullptr;
    for (auto& p : c.paths) {
      if (same_addr(reinterpret_cast<const sockaddr*>(p.remote.data()), remote)) found = &p;
    }
    if (!found) {
      PathInfo p;
      p.id = c.next_path_id++;
      p.kind = PathKind::Direct;
      p.remote = to_endpoint(remote);
      c.paths.push_back(p);
      found = &c.paths.back();
      ngtcp2_conn_stat stat;
      ngtcp2_conn_get_conn_stat(c.conn, &stat);
      emit(c, PathEvent{PathEvent::Kind::Opened, found->id, PathKind::Direct,
                        stat.smoothed_rtt / 1000});
    }
    c.selected = found->id;
    emit(c, PathEvent{PathEvent::Kind::Selected, found->id, PathKind::Direct, 0});
  }

  void emit(QuicConn& c, const PathEvent& ev) {
    std::erase_if(c.watchers, [](auto& w) { return w.expired(); });
    for (auto& w : c.watchers) {
      if (auto watch = w.lock()) {
        watch->events.push_back(ev);
        watch->waiters.notify_all();
      }
    }
  }

  // --- output --------------------------------------------------------------------------------

  // Sends one datagram, or a train of equal segments with GSO when `segment` is set. A full
  // socket buffer keeps the bytes for when it has room.
  void send_datagram(Socket* s, const SocketAddr& to, const std::uint8_t* data, std::size_t len,
                     std::size_t segment) {
    if (!s->blocked.empty()) {
      s->blocked.push_back({to, std::vector<std::uint8_t>(data, data + len), segment});
      return;
    }
    if (!try_send(s, to, data, len, segment)) {
      s->blocked.push_back({to, std::vector<std::uint8_t>(data, data + len), segment});
      arm_write(s);
    }
  }

  // False when the socket has no room now.
  bool try_send(Socket* s, const SocketAddr& to, const std::uint8_t* data, std::size_t len,
                std::size_t segment) {
    if (segment && segment < len && !s->gso) {
      for (std::size_t off = 0; off < len; off += segment) {
        std::size_t part = std::min(segment, len - off);
        if (!try_send(s, to, data + off, part, 0)) {
          // What went out stays out; keep the rest.
          s->blocked.push_front({to, std::vector<std::uint8_t>(data + off, data + len), segment});
          arm_write(s);
          return true;
        }
      }
      return true;
    }
    iovec iov{const_cast<std::uint8_t*>(data), len};
    msghdr msg{};
    msg.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))> ctrl{};
    if (segment && segment < len) {
      msg.msg_control = ctrl.data();
      msg.msg_controllen = ctrl.size();
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = IPPROTO_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      auto seg16 = static_cast<std::uint16_t>(segment);
      std::memcpy(CMSG_DATA(cm), &seg16, sizeof seg16);
    }
    for (;;) {
      ssize_t n = ::sendmsg(s->sock.native_handle(), &msg, MSG_DONTWAIT);
      if (n >= 0) return true;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return false;
      if (errno == EIO && segment) {
        // The device refused segmentation offload: fall back to single datagrams.
        s->gso = false;
        return try_send(s, to, data, len, segment);
      }
      // Unreachable destinations and the like: the datagram is lost, as on the wire.
      return true;
    }
  }

  void arm_write(Socket* s) {
    if (closed || s->write_waiting) return;
    s->write_waiting = true;
    ++outstanding;
    s->sock.async_wait(asio::ip::udp::socket::wait_write,
                       [self = shared_from_this(), s](const std::error_code& ec) {
                         self->on_writable(s, ec);
                       });
  }

  void on_writable(Socket* s, const std::error_code& ec) {
    detail::WakeBatch batch;
    std::lock_guard lock(mu);
    s->write_waiting = false;
    --outstanding;
    if (closed || ec) {
      check_quiet();
      return;
    }
    while (!s->blocked.empty()) {
      auto p = std::move(s->blocked.front());
      s->blocked.pop_front();
      if (!try_send(s, p.to, p.bytes.data(), p.bytes.size(), p.segment)) {
        s->blocked.push_front(std::move(p));
        arm_write(s);
        return;
      }
    }
    std::vector<std::shared_ptr<QuicConn>> all(conns.begin(), conns.end());
    for (auto& c : all) {
      if (c->sock == s) flush(*c);
    }
  }

  // Hands the streams' data to ngtcp2 and sends the packets it makes, as far as congestion
  // control, pacing and the socket allow; then sets the connection's timer.
  void flush(QuicConn& c) {
    for (int round = 0; round < kFlushRounds; ++round) {
      if (!send_quantum(c)) break;
      // The quantum went out. Where pacing already lets the next one go, send it now rather
      // than through the timer, which costs a wake on some thread per burst.
      ngtcp2_tstamp ts = now_ts();
      if (ngtcp2_conn_get_expiry(c.conn) > ts) break;
      if (!expire(c, ts)) return;
    }
    if (c.conn && (c.state == ConnState::Handshaking || c.state == ConnState::Open)) arm_timer(c);
  }

  // One send quantum of packets; true when all of it went out, so more may follow.
  bool send_quantum(QuicConn& c) {
    if (!c.conn || (c.state != ConnState::Handshaking && c.state != ConnState::Open)) return false;
    if (!c.sock->blocked.empty()) return false;  // the writable wake flushes again
    ngtcp2_tstamp ts = now_ts();
    std::size_t max_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn);
    std::size_t quantum = ngtcp2_conn_get_send_quantum(c.conn);
    std::size_t max_pkts = std::clamp<std::size_t>(quantum / max_payload, 1, kMaxGsoSegments);

    std::uint8_t* buf = txbuf.data();
    std::size_t off = 0, segment = 0, npkts_batch = 0, sent = 0;
    SocketAddr batch_to;
    auto send_batch = [&] {
      if (off) send_datagram(c.sock, batch_to, buf, off, npkts_batch > 1 ? segment : 0);
      off = 0;
      segment = 0;
      npkts_batch = 0;
    };

    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    while (sent < max_pkts) {
      std::shared_ptr<QuicStream> st;
      while (!c.sendq.empty() && !st) {
        auto it = c.streams.find(c.sendq.front());
        if (it == c.streams.end() || !it->second->has_unsent() || it->second->blocked ||
            it->second->reset_sent || it->second->stopped_by_peer) {
          if (it != c.streams.end()) it->second->in_sendq = false;
          c.sendq.pop_front();
          continue;
        }
        st = it->second;
      }
      std::array<ngtcp2_vec, 16> vec{};
      std::size_t nvec = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      std::int64_t sid = -1;
      if (st) {
        sid = st->id;
        flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
        std::size_t idx = st->unsent_idx;
        std::size_t pos = st->unsent_pos;
        while (idx < st->chunks.size() && nvec < vec.size()) {
          auto& ch = st->chunks[idx];
          if (pos < ch.len) {
            vec[nvec++] = {ch.data.get() + pos, ch.len - pos};
          }
          ++idx;
          pos = 0;
        }
        if (st->fin_wanted && idx >= st->chunks.size()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      std::size_t destlen = npkts_batch ? segment : max_payload;
      if (off + destlen > kTxBufSize) {
        send_batch();
        destlen = max_payload;
      }
      ngtcp2_ssize ndatalen = -1;
      ngtcp2_ssize n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, buf + off, destlen,
                                                 &ndatalen, flags, sid, vec.data(), nvec, ts);
      if (n < 0) {
        if (n == NGTCP2_ERR_WRITE_MORE) {
          advance(*st, static_cast<std::size_t>(ndatalen), flags);
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          st->blocked = true;
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
          if (!st->reset_sent) {
            st->stopped_by_peer = true;
            give_all(st->chunks);
            st->send_waiters.notify_all();
          }
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          st->in_sendq = false;
          std::erase(c.sendq, st->id);
          continue;
        }
        send_batch();
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(n),
                                                                 nullptr, 0);
        write_close(c, ccerr);
        fail(c, PeerError::make(Kind::ConnectionLost, ngtcp2_strerror(static_cast<int>(n))));
        enter_closing(c);
        return false;
      }
      if (st && ndatalen >= 0) advance(*st, static_cast<std::size_t>(ndatalen), flags);
      if (n == 0) break;
      SocketAddr to = to_endpoint(reinterpret_cast<const sockaddr*>(ps.path.remote.addr));
      if (npkts_batch && to != batch_to) {
        // A packet for another path: send what came before it, then move it to the front.
        std::vector<std::uint8_t> pkt(buf + off, buf + off + n);
        send_batch();
        std::memcpy(buf, pkt.data(), pkt.size());
      }
      if (npkts_batch == 0) {
        batch_to = to;
        segment = static_cast<std::size_t>(n);
      }
      off += static_cast<std::size_t>(n);
      ++npkts_batch;
      ++sent;
      for (auto& p : c.paths) {
        if (p.remote == to) p.bytes_sent += static_cast<std::size_t>(n);
      }
      // A train carries full-size packets only (its last may be shorter).
      if (!c.sock->gso || static_cast<std::size_t>(n) < segment || segment < max_payload ||
          npkts_batch >= kMaxGsoSegments) {
        send_batch();
      }
      // Round robin: a stream that filled a packet goes behind the others.
      if (st && c.sendq.size() > 1 && c.sendq.front() == st->id) {
        c.sendq.pop_front();
        c.sendq.push_back(st->id);
      }
    }
    send_batch();
    ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
    return sent >= max_pkts;
  }

  void advance(QuicStream& st, std::size_t n, std::uint32_t flags) {
    st.send_written += n;
    while (n > 0 && st.unsent_idx < st.chunks.size()) {
      auto& ch = st.chunks[st.unsent_idx];
      std::size_t left = ch.len - st.unsent_pos;
      std::size_t take = std::min(left, n);
      st.unsent_pos += take;
      n -= take;
      if (st.unsent_pos == ch.len) {
        ++st.unsent_idx;
        st.unsent_pos = 0;
      }
    }
    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st.send_written == st.send_end) {
      st.fin_written = true;
    }
  }

  void write_close(QuicConn& c, const ngtcp2_connection_close_error& ccerr) {
    if (!c.conn) return;
    std::array<std::uint8_t, 1500> buf{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf.data(), buf.size(),
                                                &ccerr, now_ts());
    if (n > 0) {
      c.close_packet.assign(buf.data(), buf.data() + n);
      auto to = ps.path.remote.addrlen
                    ? to_endpoint(reinterpret_cast<const sockaddr*>(ps.path.remote.addr))
                    : to_endpoint(reinterpret_cast<const sockaddr*>(&c.ps.remote_addrbuf));
      send_datagram(c.sock, to, c.close_packet.data(), c.close_packet.size(), 0);
    }
  }

  // --- timers --------------------------------------------------------------------------------

  // True while a stopped send side still waits for the peer's code.
  bool awaiting_stop_code(QuicConn& c, QuicStream& st) {
    if (!st.stopped_by_peer || st.peer_code || st.closed || st.grace_over || c.error || closed) {
      return false;
    }
    if (!st.grace) {
      st.grace = std::make_shared<asio::steady_timer>(ex);
      auto pto = c.conn ? ngtcp2_conn_get_pto(c.conn) : NGTCP2_SECONDS / 10;
      st.grace->expires_after(std::chrono::nanoseconds(std::max<ngtcp2_duration>(
          3 * pto, 20 * NGTCP2_MILLISECONDS)));
      ++outstanding;
      st.grace->async_wait([self = shared_from_this(), stream = c.streams.at(st.id)](
                               const std::error_code&) {
        detail::WakeBatch batch;
        std::lock_guard lock(self->mu);
        --self->outstanding;
        stream->grace_over = true;
        stream->send_waiters.notify_all();
        self->check_quiet();
      });
    }
    return true;
  }

  void arm_timer(QuicConn& c) {
    if (!c.conn || closed) return;
    ngtcp2_tstamp at = ngtcp2_conn_get_expiry(c.conn);
    if (at == UINT64_MAX) {
      if (c.timer_armed) {
        ++c.timer_gen;
        c.timer.cancel();
      }
      return;
    }
    // A later expiry waits for the armed timer, which looks again when it fires: re-arming on
    // every send costs a system call each.
    if (c.timer_armed && at >= c.timer_at) return;
    start_timer(c, at);
  }

  void start_timer(QuicConn& c, ngtcp2_tstamp at) {
    c.timer_at = at;
    auto gen = ++c.timer_gen;
    c.timer_armed = true;
    c.timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
    ++outstanding;
    c.timer.async_wait([self = shared_from_this(), conn = c.shared_from_this(),
                        gen](const std::error_code&) { self->on_timer(*conn, gen); });
  }

  void on_timer(QuicConn& c, std::uint64_t gen) {
    detail::WakeBatch batch;
    std::lock_guard lock(mu);
    --outstanding;
    if (gen != c.timer_gen || closed) {
      check_quiet();
      return;
    }
    c.timer_armed = false;
    if (c.removal_due) {
      remove(c);
      return;
    }
    if (!c.conn || (c.state != ConnState::Handshaking && c.state != ConnState::Open)) return;
    if (expire(c, now_ts())) flush(c);
  }

  // Lets ngtcp2 act on its timers; false when that ended the connection.
  bool expire(QuicConn& c, ngtcp2_tstamp ts) {
    int rv = ngtcp2_conn_handle_expiry(c.conn, ts);
    if (rv == 0) return true;
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      fail(c, PeerError::make(Kind::TimedOut));
      remove(c);
      return false;
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    write_close(c, ccerr);
    fail(c, PeerError::make(Kind::ConnectionLost, ngtcp2_strerror(rv)));
    enter_closing(c);
    return false;
  }

  // --- ends of connections -------------------------------------------------------------------

  // Records why the connection ended and wakes everything waiting on it.
  void fail(QuicConn& c, PeerError err) {
    if (!c.error) c.error = std::move(err);
    wake_all(c);
    if (c.dial) dial_attempt_ended(c);
  }

  void wake_all(QuicConn& c) {
    c.accept_waiters.notify_all();
    c.open_waiters.notify_all();
    c.closed_waiters.notify_all();
    for (auto& [id, st] : c.streams) {
      st->send_waiters.notify_all();
      st->recv_waiters.notify_all();
    }
    for (auto& w : c.watchers) {
      if (auto watch = w.lock()) {
        watch->ended = true;
        watch->waiters.notify_all();
      }
    }
  }

  ngtcp2_duration closing_period(QuicConn& c) {
    return c.conn ? 3 * ngtcp2_conn_get_pto(c.conn) : NGTCP2_SECONDS;
  }

  void enter_closing(QuicConn& c) {
    c.state = ConnState::Closing;
    c.removal_due = true;
    start_timer(c, now_ts() + closing_period(c));
  }

  void enter_draining(QuicConn& c) {
    if (!c.error) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(c.conn, &ccerr);
      std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      PeerError err;
      if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        err = PeerError::make(Kind::ApplicationClosed, reason, ccerr.error_code);
        // An application close comes only from a peer that finished its handshake, checked our
        // key and handed the connection to its application: a dial whose confirmation the
        // close overtook was still won, and its caller reads the close.
        if (!c.server && c.state == ConnState::Handshaking && c.remote_node &&
            ngtcp2_conn_get_handshake_completed(c.conn)) {
          c.state = ConnState::Open;
          if (c.dial) dial_attempt_ended(c);
        }
      } else if (ccerr.error_code == (NGTCP2_CRYPTO_ERROR | 120)) {
        err = PeerError::make(Kind::HandshakeFailed, "the peer accepts no such protocol");
      } else if ((ccerr.error_code & ~0xffULL) == NGTCP2_CRYPTO_ERROR) {
        err = PeerError::make(Kind::HandshakeFailed,
                              "the peer refused: TLS alert " +
                                  std::to_string(ccerr.error_code & 0xff));
      } else if (ccerr.error_code == NGTCP2_NO_ERROR && c.state == ConnState::Open) {
        err = PeerError::make(Kind::ApplicationClosed, reason, 0);
      } else {
        err = PeerError::make(Kind::ConnectionLost,
                              reason.empty() ? "transport error " + std::to_string(ccerr.error_code)
                                             : reason);
      }
      fail(c, std::move(err));
    }
    c.state = ConnState::Draining;
    c.removal_due = true;
    start_timer(c, now_ts() + closing_period(c));
  }

  void destroy(QuicConn& c) {
    if (c.conn) ngtcp2_conn_del(c.conn);
    c.conn = nullptr;
    if (c.tls) gnutls_deinit(c.tls);
    c.tls = nullptr;
  }

  // Forgets the connection: its ids, its timer, its ngtcp2 and TLS state.
  void remove(QuicConn& c) {
    if (c.state == ConnState::Gone) return;
    if (!c.error) fail(c, PeerError::make(Kind::ConnectionLost));
    c.state = ConnState::Gone;
    for (auto& key : c.cids) {
      auto it = by_cid.find(key);
      if (it != by_cid.end() && it->second.get() == &c) by_cid.erase(it);
    }
    c.cids.clear();
    if (c.timer_armed) {
      ++c.timer_gen;
      c.timer.cancel();
      c.timer_armed = false;
    }
    destroy(c);
    wake_all(c);
    auto self = c.shared_from_this();
    conns.erase(self);
    check_quiet();
  }

  void check_quiet() {
    if (closed && outstanding == 0) quiet_waiters.notify_all();
  }

  // Closes with an application code; the connection stays to answer for a closing period.
  void close_conn(QuicConn& c, std::uint64_t code, std::string_view reason) {
    if (c.state != ConnState::Handshaking && c.state != ConnState::Open) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    write_close(c, ccerr);
    fail(c, PeerError::make(Kind::LocallyClosed, std::string(reason), code));
    enter_closing(c);
  }

  // --- dials ---------------------------------------------------------------------------------

  void dial_attempt_ended(QuicConn& c) {
    auto d = c.dial;
    c.dial = nullptr;
    if (!d || d->done) return;
    if (c.state == ConnState::Open && !c.error) {
      d->winner = c.shared_from_this();
      d->done = true;
      for (auto& other : d->attempts) {
        if (other && other.get() != &c) {
          other->dial = nullptr;
          close_conn(*other, 0, "");
        }
      }
    } else {
      d->errors.push_back(c.error.value_or(PeerError::make(Kind::ConnectionLost)));
      if (d->all_started && d->errors.size() == d->attempts.size()) d->done = true;
    }
    d->waiters.notify_all();
  }

  static PeerError best_error(const std::vector<PeerError>& errors) {
    auto rank = [](Kind k) {
      switch (k) {
        case Kind::WrongNode:
          return 0;
        case Kind::HandshakeFailed:
          return 1;
        case Kind::ApplicationClosed:
          return 2;
        case Kind::ConnectionLost:
          return 3;
        case Kind::TimedOut:
          return 4;
        default:
          return 5;
      }
    };
    PeerError best = errors.front();
    for (auto& e : errors) {
      if (rank(e.kind) < rank(best.kind)) best = e;
    }
    return best;
  }

  // --- ngtcp2 callbacks ------------------------------------------------------------------------

  static QuicConn& of(void* user_data) { return *static_cast<QuicConn*>(user_data); }

  static std::shared_ptr<QuicStream> remote_stream(QuicConn& c, std::int64_t sid) {
    auto it = c.streams.find(sid);
    if (it != c.streams.end()) return it->second;
    if (ngtcp2_conn_is_local_stream(c.conn, sid) || !ngtcp2_is_bidi_stream(sid)) return nullptr;
    auto st = std::make_shared<QuicStream>();
    st->id = sid;
    c.streams[sid] = st;
    c.incoming.push_back(sid);
    c.accept_waiters.notify_all();
    return st;
  }

  static int on_stream_open(ngtcp2_conn*, std::int64_t sid, void* ud) {
    auto& c = of(ud);
    if (ngtcp2_is_bidi_stream(sid)) remote_stream(c, sid);
    return 0;
  }

  static int on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t sid,
                                 std::uint64_t, const std::uint8_t* data, std::size_t len,
                                 void* ud, void*) {
    auto& c = of(ud);
    auto st = remote_stream(c, sid);
    if (!st || st->stop_sent || st->reset_received) {
      ngtcp2_conn_extend_max_stream_offset(conn, sid, len);
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    }
    while (len) {
      if (st->recv_chunks.empty() || st->recv_chunks.back().room() == 0) {
        st->recv_chunks.push_back(c.ep->take_block());
      }
      auto& b = st->recv_chunks.back();
      std::size_t n = std::min(len, b.room());
      std::memcpy(b.data.get() + b.len, data, n);
      b.len += n;
      data += n;
      len -= n;
      st->recv_buffered += n;
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->fin_received = true;
    // Readers wake once per batch of datagrams, not once per packet.
    if (!st->recv_pending) {
      st->recv_pending = true;
      c.readable.push_back(st);
    }
    return 0;
  }

  static int on_acked(ngtcp2_conn*, std::int64_t sid, std::uint64_t offset, std::uint64_t len,
                      void* ud, void*) {
    auto& c = of(ud);
    auto it = c.streams.find(sid);
    if (it == c.streams.end()) return 0;
    auto& st = *it->second;
    st.send_acked = std::max(st.send_acked, offset + len);
    while (!st.chunks.empty() && st.send_base + st.chunks.front().len <= st.send_acked &&
           st.unsent_idx > 0 && st.chunks.front().room() == 0) {
      st.send_base += st.chunks.front().len;
      c.ep->give_block(std::move(st.chunks.front()));
      st.chunks.pop_front();
      --st.unsent_idx;
    }
    if (st.fin_written && st.send_acked >= st.send_end) st.fin_acked = true;
    // Writers wake once per batch of input, when a good part of their buffer came free.
    if (!st.ack_pending) {
      st.ack_pending = true;
      c.acked.push_back(it->second);
    }
    return 0;
  }

  static int on_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t sid,
                             std::uint64_t code, void* ud, void*) {
    auto& c = of(ud);
    auto it = c.streams.find(sid);
    if (it != c.streams.end()) {
      auto st = it->second;
      st->closed = true;
      if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !st->reset_sent) {
        st->peer_code = code;
      }
      // A send side that ends neither acknowledged nor reset by us was stopped by the peer.
      if (!st->fin_acked && !st->reset_sent) st->stopped_by_peer = true;
      st->send_waiters.notify_all();
      st->recv_waiters.notify_all();
      if (!st->send_handle && !st->recv_handle && st->handed_out) c.streams.erase(it);
    }
    if (!ngtcp2_conn_is_local_stream(conn, sid) && ngtcp2_is_bidi_stream(sid)) {
      ++c.pending_stream_credit;
    }
    return 0;
  }

  static int on_stream_reset(ngtcp2_conn* conn, std::int64_t sid, std::uint64_t,
                             std::uint64_t code, void* ud, void*) {
    auto& c = of(ud);
    auto it = c.streams.find(sid);
    if (it == c.streams.end()) return 0;
    auto& st = *it->second;
    if (!st.reset_received) {
      st.reset_received = true;
      st.reset_code = code;
      if (st.recv_buffered) ngtcp2_conn_extend_max_offset(conn, st.recv_buffered);
      c.ep->give_all(st.recv_chunks);
      st.recv_pos = 0;
      st.recv_buffered = 0;
    }
    st.recv_waiters.notify_all();
    return 0;
  }

  static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t sid, std::uint64_t, void* ud,
                                       void*) {
    auto& c = of(ud);
    auto it = c.streams.find(sid);
    if (it == c.streams.end()) return 0;
    auto& st = *it->second;
    st.blocked = false;
    if (st.has_unsent() && !st.in_sendq) {
      st.in_sendq = true;
      c.sendq.push_back(sid);
    }
    return 0;
  }

  static int on_extend_max_local_streams(ngtcp2_conn*, std::uint64_t, void* ud) {
    of(ud).open_waiters.notify_all();
    return 0;
  }

  static int on_handshake_completed(ngtcp2_conn*, void* ud) {
    auto& c = of(ud);
    if (!c.remote_node) {
      c.identity_failed = true;
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(c.tls, &proto) != 0 || proto.size == 0) {
      c.alpn_failed = true;
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    std::string selected(reinterpret_cast<const char*>(proto.data), proto.size);
    if (c.server) {
      auto& alpns = c.ep->opts.alpns;
      if (std::find(alpns.begin(), alpns.end(), selected) == alpns.end()) {
        c.alpn_failed = true;
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      c.alpn = selected;
      c.state = ConnState::Open;
      c.ep->incoming.push_back(c.shared_from_this());
      c.ep->accept_waiters.notify_all();
    } else if (selected != c.alpn) {
      c.alpn_failed = true;
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int on_handshake_confirmed(ngtcp2_conn*, void* ud) {
    auto& c = of(ud);
    if (!c.server && c.state == ConnState::Handshaking) {
      c.state = ConnState::Open;
      if (c.dial) c.ep->dial_attempt_ended(c);
    }
    return 0;
  }

  static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    random_bytes(dest, len);
  }

  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len,
                        void* ud) {
    auto& c = of(ud);
    cid->datalen = len;
    random_bytes(cid->data, len);
    ngtcp2_crypto_generate_stateless_reset_token(token, c.ep->reset_secret.data(),
                                                 c.ep->reset_secret.size(), cid);
    c.ep->register_cid(c, cid->data, cid->datalen);
    return 0;
  }

  static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    auto& c = of(ud);
    c.ep->unregister_cid(c, cid->data, cid->datalen);
    return 0;
  }
};

ngtcp2_callbacks QuicEndpoint::callbacks(bool server) const {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.handshake_confirmed = &QuicEndpoint::on_handshake_confirmed;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = &QuicEndpoint::on_rand;
  cb.get_new_connection_id = &QuicEndpoint::on_new_cid;
  cb.remove_connection_id = &QuicEndpoint::on_remove_cid;
  cb.handshake_completed = &QuicEndpoint::on_handshake_completed;
  cb.stream_open = &QuicEndpoint::on_stream_open;
  cb.recv_stream_data = &QuicEndpoint::on_recv_stream_data;
  cb.acked_stream_data_offset = &QuicEndpoint::on_acked;
  cb.stream_close = &QuicEndpoint::on_stream_close;
  cb.stream_reset = &QuicEndpoint::on_stream_reset;
  cb.extend_max_stream_data = &QuicEndpoint::on_extend_max_stream_data;
  cb.extend_max_local_streams_bidi = &QuicEndpoint::on_extend_max_local_streams;
  return cb;
}

// ---------------------------------------------------------------------------------------------
// Handles

class QuicConnHandle;

std::optional<PeerError> conn_error(const QuicEndpoint& ep, const QuicConn& c) {
  if (c.error) return c.error;
  if (ep.closed || !c.conn) return PeerError::make(Kind::EndpointClosed);
  return std::nullopt;
}

class QuicSend final : public detail::SendBackend, public std::enable_shared_from_this<QuicSend> {
 public:
  QuicSend(std::shared_ptr<QuicEndpoint> ep, std::shared_ptr<QuicConn> c,
           std::shared_ptr<QuicStream> st, std::shared_ptr<void> handle)
      : ep_(std::move(ep)), c_(std::move(c)), st_(std::move(st)), handle_(std::move(handle)) {}

  std::uint64_t id() const override { return static_cast<std::uint64_t>(st_->id); }

  Task<Result<std::size_t>> write(std::span<const std::uint8_t> data) override {
    if (data.empty()) co_return std::size_t{0};
    auto self = shared_from_this();
    co_return co_await wait_for<Result<std::size_t>>(
        self, ep_->mu, st_->send_waiters, [&]() -> std::optional<Result<std::size_t>> {
          if (ep_->awaiting_stop_code(*c_, *st_)) return std::nullopt;
          if (auto e = error()) return std::unexpected(*e);
          auto& st = *st_;
          const auto& t = ep_->opts.transport;
          std::uint64_t held = st.unacked();
          if (held >= t.send_buffer) return std::nullopt;
          std::uint64_t room = t.send_buffer - held;
          // The connection's budget bounds what all its streams buffer together; each may
          // still hold a share of its own, so a stalled stream never starves the others.
          std::uint64_t total = c_->send_held();
          std::uint64_t share = held < t.stream_window_initial ? t.stream_window_initial - held : 0;
          std::uint64_t free = total < t.connection_send_buffer ? t.connection_send_buffer - total : 0;
          room = std::min(room, std::max(free, share));
          if (room == 0) {
            auto& w = c_->budget_waiters;
            if (std::find(w.begin(), w.end(), st_) == w.end()) w.push_back(st_);
            return std::nullopt;
          }
          std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), room));
          for (std::size_t done = 0; done < n;) {
            if (st.chunks.empty() || st.chunks.back().room() == 0) {
              st.chunks.push_back(ep_->take_block());
            }
            auto& b = st.chunks.back();
            // Everything was sent: the unsent mark moves to where these bytes go.
            if (st.unsent_idx == st.chunks.size()) {
              st.unsent_idx = st.chunks.size() - 1;
              st.unsent_pos = b.len;
            }
            std::size_t k = std::min(n - done, b.room());
            std::memcpy(b.data.get() + b.len, data.data() + done, k);
            b.len += k;
            done += k;
          }
          st.send_end += n;
          schedule();
          ep_->flush(*c_);
          return n;
        });
  }

  Result<void> finish() override {
    std::lock_guard lock(ep_->mu);
    auto& st = *st_;
    if (st.fin_wanted || st.reset_sent) {
      return std::unexpected(PeerError::make(Kind::ClosedStream));
    }
    if (auto e = conn_error(*ep_, *c_)) return std::unexpected(*e);
    st.fin_wanted = true;
    schedule();
    ep_->flush(*c_);
    return {};
  }

  Result<void> reset(std::uint64_t code) override {
    std::lock_guard lock(ep_->mu);
    auto& st = *st_;
    if (st.reset_sent || st.fin_acked) {
      return std::unexpected(PeerError::make(Kind::ClosedStream));
    }
    if (auto e = conn_error(*ep_, *c_)) return std::unexpected(*e);
    st.reset_sent = true;
    if (!st.closed) ngtcp2_conn_shutdown_stream_write(c_->conn, st.id, code);
    // ngtcp2 drops every reference to unacknowledged data on a reset.
    ep_->give_all(st.chunks);
    st.send_base = st.send_end;
    st.unsent_idx = 0;
    st.unsent_pos = 0;
    st.send_waiters.notify_all();
    ep_->flush(*c_);
    return {};
  }

  Task<Result<std::optional<std::uint64_t>>> stopped() override {
    auto self = shared_from_this();
    co_return co_await wait_for<Result<std::optional<std::uint64_t>>>(
        self, ep_->mu, st_->send_waiters,
        [&]() -> std::optional<Result<std::optional<std::uint64_t>>> {
          auto& st = *st_;
          if (ep_->awaiting_stop_code(*c_, st)) return std::nullopt;
          if (st.stopped_by_peer) return std::optional<std::uint64_t>(st.peer_code.value_or(0));
          if (st.fin_acked || st.reset_sent) return std::optional<std::uint64_t>();
          if (auto e = conn_error(*ep_, *c_)) return std::unexpected(*e);
          return std::nullopt;
        });
  }

  void drop() override {
    std::lock_guard lock(ep_->mu);
    auto& st = *st_;
    st.send_handle = false;
    if (!st.fin_wanted && !st.reset_sent && !conn_error(*ep_, *c_)) {
      st.fin_wanted = true;
      schedule();
      ep_->flush(*c_);
    }
    forget_if_done();
  }

 private:
  std::optional<PeerError> error() const {
    auto& st = *st_;
    if (st.fin_wanted || st.reset_sent) return PeerError::make(Kind::ClosedStream);
    if (st.stopped_by_peer) return PeerError::make(Kind::Stopped, {}, st.peer_code.value_or(0));
    return conn_error(*ep_, *c_);
  }

  void schedule() {
    auto& st = *st_;
    if (!st.in_sendq) {
      st.in_sendq = true;
      c_->sendq.push_back(st.id);
    }
  }

  void forget_if_done() {
    if (!st_->send_handle && !st_->recv_handle && st_->closed) c_->streams.erase(st_->id);
  }

  std::shared_ptr<QuicEndpoint> ep_;
  std::shared_ptr<QuicConn> c_;
  std::shared_ptr<QuicStream> st_;
  std::shared_ptr<void> handle_;
};

class QuicRecv final : public detail::RecvBackend, public std::enable_shared_from_this<QuicRecv> {
 public:
  QuicRecv(std::shared_ptr<QuicEndpoint> ep, std::shared_ptr<QuicConn> c,
           std::shared_ptr<QuicStream> st, std::shared_ptr<void> handle)
      : ep_(std::move(ep)), c_(std::move(c)), st_(std::move(st)), handle_(std::move(handle)) {}

  std::uint64_t id() const override { return static_cast<std::uint64_t>(st_->id); }

  Task<Result<std::optional<std::size_t>>> read(std::span<std::uint8_t> into) override {
    if (into.empty()) co_return std::optional<std::size_t>(0);
    auto self = shared_from_this();
    co_return co_await wait_for<Result<std::optional<std::size_t>>>(
        self, ep_->mu, st_->recv_waiters,
        [&]() -> std::optional<Result<std::optional<std::size_t>>> {
          auto& st = *st_;
          if (st.stop_sent) return std::unexpected(PeerError::make(Kind::ClosedStream));
          if (st.recv_buffered) {
            std::size_t n = take(into);
            if (c_->conn) {
              ngtcp2_conn_extend_max_stream_offset(c_->conn, st.id, n);
              ngtcp2_conn_extend_max_offset(c_->conn, n);
              ep_->flush(*c_);
            }
            return std::optional<std::size_t>(n);
          }
          if (st.reset_received) {
            return std::unexpected(PeerError::make(Kind::Reset, {}, st.reset_code));
          }
          if (st.fin_received) {
            st.end_read = true;
            return std::optional<std::size_t>();
          }
          if (auto e = conn_error(*ep_, *c_)) return std::unexpected(*e);
          return std::nullopt;
        });
  }

  Result<void> stop(std::uint64_t code) override {
    std::lock_guard lock(ep_->mu);
    return stop_locked(code);
  }

  void drop() override {
    std::lock_guard lock(ep_->mu);
    st_->recv_handle = false;
    bool at_end = st_->end_read || (st_->fin_received && st_->recv_buffered == 0);
    if (!at_end && !st_->stop_sent && !st_->reset_received && !conn_error(*ep_, *c_)) {
      stop_locked(0);
    }
    if (!st_->send_handle && !st_->recv_handle && st_->closed) c_->streams.erase(st_->id);
  }

 private:
  Result<void> stop_locked(std::uint64_t code) {
    auto& st = *st_;
    if (st.stop_sent) return std::unexpected(PeerError::make(Kind::ClosedStream));
    if (auto e = conn_error(*ep_, *c_)) return std::unexpected(*e);
    st.stop_sent = true;
    if (!st.closed && !st.end_read && !st.reset_received) {
      ngtcp2_conn_shutdown_stream_read(c_->conn, st.id, code);
    }
    if (st.recv_buffered && c_->conn) ngtcp2_conn_extend_max_offset(c_->conn, st.recv_buffered);
    ep_->give_all(st.recv_chunks);
    st.recv_pos = 0;
    st.recv_buffered = 0;
    st.recv_waiters.notify_all();
    ep_->flush(*c_);
    return {};
  }

  std::size_t take(std::span<std::uint8_t> into) {
    auto& st = *st_;
    std::size_t done = 0;
    while (done < into.size() && !st.recv_chunks.empty()) {
      auto& ch = st.recv_chunks.front();
      std::size_t n = std::min(into.size() - done, ch.len - st.recv_pos);
      std::memcpy(into.data() + done, ch.data.get() + st.recv_pos, n);
      done += n;
      st.recv_pos += n;
      if (st.recv_pos == ch.len) {
        if (st.recv_chunks.size() == 1) {
          // The only block: start it over rather than hand it back.
          ch.len = 0;
          st.recv_pos = 0;
          break;
        }
        ep_->give_block(std::move(ch));
        st.recv_chunks.pop_front();
        st.recv_pos = 0;
      }
    }
    st.recv_buffered -= done;
    return done;
  }

  std::shared_ptr<QuicEndpoint> ep_;
  std::shared_ptr<QuicConn> c_;
  std::shared_ptr<QuicStream> st_;
  std::shared_ptr<void> handle_;
};

class QuicPathWatchHandle final : public detail::PathWatchBackend,
                                  public std::enable_shared_from_this<QuicPathWatchHandle> {
 public:
  QuicPathWatchHandle(std::shared_ptr<QuicEndpoint> ep, std::shared_ptr<QuicPathWatch> w)
      : ep_(std::move(ep)), w_(std::move(w)) {}

  Task<std::optional<PathEvent>> next() override {
    auto self = shared_from_this();
    co_return co_await wait_for<std::optional<PathEvent>>(
        self, ep_->mu, w_->waiters, [&]() -> std::optional<std::optional<PathEvent>> {
          if (!w_->events.empty()) {
            auto ev = w_->events.front();
            w_->events.pop_front();
            return std::optional<PathEvent>(ev);
          }
          if (w_->ended) return std::optional<PathEvent>();
          return std::nullopt;
        });
  }

 private:
  std::shared_ptr<QuicEndpoint> ep_;
  std::shared_ptr<QuicPathWatch> w_;
};

class QuicConnHandle final : public detail::ConnectionBackend,
                             public std::enable_shared_from_this<QuicConnHandle> {
 public:
  QuicConnHandle(std::shared_ptr<QuicEndpoint> ep, std::shared_ptr<QuicConn> c)
      : ep_(std::move(ep)), c_(std::move(c)) {}
  ~QuicConnHandle() override {
    std::lock_guard lock(ep_->mu);
    ep_->close_conn(*c_, 0, "");
  }

  NodeId remote_node_id() const override { return c_->remote_node.value_or(NodeId{}); }
  std::uint64_t id() const override { return c_->id; }
  std::string alpn() const override { return c_->alpn; }

  Task<Result<BiStream>> open_bi() override {
    auto self = shared_from_this();
    co_return co_await wait_for<Result<BiStream>>(
        self, ep_->mu, c_->open_waiters, [&]() -> std::optional<Result<BiStream>> {
          if (auto e = conn_error(*ep_, *c_)) return std::unexpected(*e);
          std::int64_t sid = -1;
          int rv = ngtcp2_conn_open_bidi_stream(c_->conn, &sid, nullptr);
          if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::nullopt;
          if (rv != 0) {
            return std::unexpected(PeerError::make(Kind::ConnectionLost, ngtcp2_strerror(rv)));
          }
          auto st = std::make_shared<QuicStream>();
          st->id = sid;
          st->local = true;
          c_->streams[sid] = st;
          return halves(st);
        });
  }

  Task<Result<BiStream>> accept_bi() override {
    auto self = shared_from_this();
    co_return co_await wait_for<Result<BiStream>>(
        self, ep_->mu, c_->accept_waiters, [&]() -> std::optional<Result<BiStream>> {
          while (!c_->incoming.empty()) {
            auto sid = c_->incoming.front();
            c_->incoming.pop_front();
            auto it = c_->streams.find(sid);
            if (it == c_->streams.end()) continue;
            return halves(it->second);
          }
          if (auto e = conn_error(*ep_, *c_)) return std::unexpected(*e);
          return std::nullopt;
        });
  }

  void close(std::uint64_t code, std::string_view reason) override {
    std::lock_guard lock(ep_->mu);
    ep_->close_conn(*c_, code, reason);
  }

  Task<PeerError> closed() override {
    auto self = shared_from_this();
    co_return co_await wait_for<PeerError>(self, ep_->mu, c_->closed_waiters,
                                           [&]() -> std::optional<PeerError> {
                                             return conn_error(*ep_, *c_);
                                           });
  }

  std::optional<PeerError> close_reason() const override {
    std::lock_guard lock(ep_->mu);
    return conn_error(*ep_, *c_);
  }

  PathsView paths() const override {
    std::lock_guard lock(ep_->mu);
    PathsView v;
    v.paths = c_->paths;
    v.selected = c_->selected;
    return v;
  }

  std::shared_ptr<detail::PathWatchBackend> watch_paths() override {
    std::lock_guard lock(ep_->mu);
    auto w = std::make_shared<QuicPathWatch>();
    if (c_->error) w->ended = true;
    c_->watchers.push_back(w);
    return std::make_shared<QuicPathWatchHandle>(ep_, w);
  }

  std::chrono::microseconds rtt() const override {
    std::lock_guard lock(ep_->mu);
    if (!c_->conn) return std::chrono::microseconds(0);
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(c_->conn, &stat);
    return std::chrono::microseconds(stat.smoothed_rtt / 1000);
  }

 private:
  BiStream halves(const std::shared_ptr<QuicStream>& st) {
    st->handed_out = true;
    st->send_handle = true;
    st->recv_handle = true;
    auto keep = shared_from_this();
    BiStream bi;
    bi.send = SendStream(std::make_shared<QuicSend>(ep_, c_, st, keep));
    bi.recv = RecvStream(std::make_shared<QuicRecv>(ep_, c_, st, keep));
    return bi;
  }

  std::shared_ptr<QuicEndpoint> ep_;
  std::shared_ptr<QuicConn> c_;
};

// Closing the last handle of an endpoint closes it.
class QuicEndpointHandle final : public detail::EndpointBackend {
 public:
  explicit QuicEndpointHandle(std::shared_ptr<QuicEndpoint> ep) : ep_(std::move(ep)) {}
  ~QuicEndpointHandle() override { close_now(); }

  NodeId node_id() const override { return ep_->node; }

  EndpointAddr addr() const override {
    EndpointAddr a;
    a.node_id = ep_->node;
    if (!ep_->opts.local_only) a.relay_urls = ep_->opts.relay_urls;
    std::lock_guard lock(ep_->mu);
    std::vector<SocketAddr> loopback;
    for (auto& s : ep_->sockets) {
      if (!s->local.address().is_unspecified()) {
        a.direct_addresses.push_back(s->local);
        continue;
      }
      bool v6 = s->local.address().is_v6();
      ifaddrs* list = nullptr;
      if (getifaddrs(&list) != 0) continue;
      for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
        if (i->ifa_addr->sa_family != (v6 ? AF_INET6 : AF_INET)) continue;
        SocketAddr ep = to_endpoint(i->ifa_addr);
        ep.port(s->local.port());
        if (v6 && ep.address().to_v6().is_link_local()) continue;
        if (ep.address().is_loopback()) {
          loopback.push_back(ep);
        } else {
          a.direct_addresses.push_back(ep);
        }
      }
      freeifaddrs(list);
    }
    a.direct_addresses.insert(a.direct_addresses.end(), loopback.begin(), loopback.end());
    return a;
  }

  std::vector<SocketAddr> bound_addresses() const override {
    std::lock_guard lock(ep_->mu);
    std::vector<SocketAddr> out;
    for (auto& s : ep_->sockets) out.push_back(s->local);
    return out;
  }

  void add_alpn(std::string alpn) override {
    std::lock_guard lock(ep_->mu);
    auto& v = ep_->opts.alpns;
    if (std::find(v.begin(), v.end(), alpn) == v.end()) v.push_back(std::move(alpn));
  }

  std::vector<std::string> alpns() const override {
    std::lock_guard lock(ep_->mu);
    return ep_->opts.alpns;
  }

  Task<Result<Connection>> connect(EndpointAddr addr, std::string alpn) override {
    auto ep = ep_;
    if (alpn.empty() || alpn.size() > 255) {
      co_return std::unexpected(
          PeerError::make(Kind::InvalidArgument, "a protocol name has 1 to 255 bytes"));
    }
    std::vector<SocketAddr> targets;
    for (auto& to : addr.direct_addresses) {
      if (std::find(targets.begin(), targets.end(), to) == targets.end()) targets.push_back(to);
    }
    if (targets.empty()) {
      co_return std::unexpected(
          PeerError::make(Kind::Unreachable, "the peer has no direct address to dial"));
    }
    auto dial = std::make_shared<Dial>();
    auto keep = std::make_shared<std::pair<std::shared_ptr<QuicEndpoint>, std::shared_ptr<Dial>>>(
        ep, dial);
    std::size_t next = 0;
    // Starts the next address's attempt; false when the endpoint is closed.
    auto start_next = [&]() -> bool {
      std::lock_guard lock(ep->mu);
      if (ep->closed) return false;
      while (next < targets.size()) {
        auto c = ep->dial_one(targets[next++], addr.node_id, alpn);
        if (c) {
          (*c)->dial = dial;
          dial->attempts.push_back(*c);
          ep->flush(**c);
          break;
        }
        dial->attempts.push_back(nullptr);
        dial->errors.push_back(c.error());
      }
      if (next == targets.size()) {
        dial->all_started = true;
        if (dial->errors.size() == dial->attempts.size()) dial->done = true;
      }
      return true;
    };
    std::shared_ptr<QuicConn> winner;
    std::optional<PeerError> failure;
    try {
      if (!start_next()) co_return std::unexpected(PeerError::make(Kind::EndpointClosed));
      for (;;) {
        // The attempts so far settled: a winner, or every one failed.
        auto settled = [&]() -> std::optional<bool> {
          if (dial->winner || dial->done || ep->closed) return true;
          if (!dial->all_started && dial->errors.size() == dial->attempts.size()) return true;
          return std::nullopt;
        };
        if (dial->all_started) {
          co_await wait_for<bool>(keep, ep->mu, dial->waiters, settled);
        } else {
          // Later addresses start one by one, unless an earlier one answers first.
          using namespace asio::experimental::awaitable_operators;
          co_await (wait_for<bool>(keep, ep->mu, dial->waiters, settled) ||
                    pause(ep->opts.transport.dial_stagger));
        }
        std::unique_lock lock(ep->mu);
        if (dial->winner) {
          winner = dial->winner;
          break;
        }
        if (ep->closed) {
          failure = PeerError::make(Kind::EndpointClosed);
          break;
        }
        if (dial->done) {
          failure = QuicEndpoint::best_error(dial->errors);
          break;
        }
        if (!dial->all_started) {
          lock.unlock();
          bool open = start_next();
          lock.lock();
          if (!open) {
            failure = PeerError::make(Kind::EndpointClosed);
            break;
          }
        }
      }
    } catch (...) {
      std::lock_guard lock(ep->mu);
      dial->done = true;
      for (auto& c : dial->attempts) {
        if (!c) continue;
        c->dial = nullptr;
        ep->close_conn(*c, 0, "");
      }
      throw;
    }
    if (!winner) co_return std::unexpected(*failure);
    co_return Connection(std::make_shared<QuicConnHandle>(ep, winner));
  }

  Task<Result<Connection>> accept() override {
    auto ep = ep_;
    std::shared_ptr<QuicConn> got;
    auto r = co_await wait_for<Result<bool>>(
        ep, ep->mu, ep->accept_waiters, [&]() -> std::optional<Result<bool>> {
          while (!ep->incoming.empty()) {
            auto c = ep->incoming.front();
            ep->incoming.pop_front();
            if (c->state != ConnState::Open) continue;
            c->handed_out = true;
            got = c;
            return true;
          }
          if (ep->closed) return std::unexpected(PeerError::make(Kind::EndpointClosed));
          return std::nullopt;
        });
    if (!r) co_return std::unexpected(r.error());
    co_return Connection(std::make_shared<QuicConnHandle>(ep, got));
  }

  std::vector<asio::ip::address> remote_addresses(const NodeId& node) const override {
    std::lock_guard lock(ep_->mu);
    std::vector<asio::ip::address> out;
    for (auto& c : ep_->conns) {
      if (c->remote_node != node || c->state != ConnState::Open) continue;
      for (auto& p : c->paths) {
        auto a = p.remote.address();
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
      }
    }
    return out;
  }

  Task<void> close() override {
    auto ep = ep_;
    close_now();
    co_await wait_for<bool>(ep, ep->mu, ep->quiet_waiters, [&]() -> std::optional<bool> {
      if (ep->outstanding == 0) return true;
      return std::nullopt;
    });
  }

  bool is_closed() const override {
    std::lock_guard lock(ep_->mu);
    return ep_->closed;
  }

  Executor executor() const override { return ep_->ex; }

 private:
  void close_now() {
    std::lock_guard lock(ep_->mu);
    if (ep_->closed) return;
    std::vector<std::shared_ptr<QuicConn>> all(ep_->conns.begin(), ep_->conns.end());
    for (auto& c : all) {
      bool was_live = !c->error;
      ep_->close_conn(*c, 0, "");
      // What still uses the connection learns that its endpoint went away.
      if (was_live) c->error = PeerError::make(Kind::EndpointClosed);
    }
    ep_->closed = true;
    for (auto& c : all) ep_->remove(*c);
    for (auto& s : ep_->sockets) {
      std::error_code ec;
      s->sock.cancel(ec);
    }
    ep_->accept_waiters.notify_all();
    ep_->check_quiet();
  }

  std::shared_ptr<QuicEndpoint> ep_;
};

}  // namespace

Result<Endpoint> Endpoint::bind_now(Executor executor, BindOptions options) {
  if (!options.bind_v4 && !options.bind_v6) {
    return std::unexpected(PeerError::make(Kind::Bind, "no address to bind"));
  }
  auto ep = std::make_shared<QuicEndpoint>(std::move(executor), std::move(options));
  auto tls = detail::TlsIdentity::make(ep->opts.secret_key);
  if (!tls) return std::unexpected(tls.error());
  ep->tls = *tls;
  std::lock_guard lock(ep->mu);
  std::optional<std::uint16_t> port;
  if (ep->opts.bind_v4) {
    if (auto r = ep->open_socket(*ep->opts.bind_v4, false); !r) return std::unexpected(r.error());
    port = ep->sockets.back()->local.port();
  }
  if (ep->opts.bind_v6) {
    auto at = *ep->opts.bind_v6;
    // The same port on both families where the caller left the choice to us.
    if (at.port() == 0 && port) at.port(*port);
    auto r = ep->open_socket(at, true);
    if (!r && at != *ep->opts.bind_v6) r = ep->open_socket(*ep->opts.bind_v6, true);
    // A machine without IPv6 still gets an endpoint on IPv4.
    if (!r && !ep->opts.bind_v4) return std::unexpected(r.error());
  }
  for (auto& s : ep->sockets) ep->arm_read(s.get());
  return Endpoint(std::make_shared<QuicEndpointHandle>(ep));
}

}  // namespace brennoak::peer
