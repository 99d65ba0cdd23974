// The QUIC endpoint on ngtcp2 with GnuTLS, over non-blocking UDP sockets driven by asio: the
// handles callers hold and the binding of an endpoint. The endpoint's work lives in the quic_*.cc
// files beside this one (quic_endpoint.h says which does what).
//
// Socket readiness and connection timers complete on the endpoint's own I/O thread (io_thread.h),
// take the mutex and drive ngtcp2; callers' operations take the same mutex, leave their data or
// credit and hand the sending to that thread. Waiting operations sleep on a WaitList and poll
// again when woken.
#include <ifaddrs.h>
#include <net/if.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/peer/quic_endpoint.h"

namespace brennoak::peer::quic {

namespace {

// Turns an endpoint and its connections into the handle objects that callers hold, and binds new
// endpoints. One handle class stands for a connection, the other for the endpoint, and both share
// ownership of state that the endpoint's mutex guards. The waiting coroutines give wait_for a
// waiter list and a lambda that yields a result, or nullopt to go on waiting. Destroying a handle
// closes what it stands for, so a coroutine that waits keeps its own shared pointer. bind_now
// opens the sockets first, then starts reading and wraps the endpoint in its handle.
class QuicConnHandle final : public detail::ConnectionBackend,
                             public std::enable_shared_from_this<QuicConnHandle> {
 public:
  QuicConnHandle(std::shared_ptr<QuicEndpoint> ep, std::shared_ptr<QuicConn> c)
      : ep_(std::move(ep)), c_(std::move(c)) {}
  // Dropping the handle closes the connection with code 0. After an explicit close this changes
  // nothing, because close_conn returns at once unless the state is Handshaking or Open.
  ~QuicConnHandle() override {
    detail::Locked lock(ep_->mu);
    ep_->close_conn(*c_, 0, "");
  }

  // Gives a default NodeId while the peer's identity is not known.
  NodeId remote_node_id() const override { return c_->remote_node.value_or(NodeId{}); }
  std::uint64_t id() const override { return c_->id; }
  std::string alpn() const override { return c_->alpn; }

  Task<Result<BiStream>> open_bi() override {
    auto self = shared_from_this();
    co_return co_await wait_for<Result<BiStream>>(
        self, ep_->mu, c_->open_waiters, [&]() -> std::optional<Result<BiStream>> {
          // This check has to come first: an ended connection has had its ngtcp2 object deleted,
          // and the call below needs a live one.
          if (auto e = conn_error(*ep_, *c_)) return std::unexpected(*e);
          std::int64_t sid = -1;
          int rv = ngtcp2_conn_open_bidi_stream(c_->conn, &sid, nullptr);
          // Running out of stream credit is no error. The caller stays on open_waiters, which
          // on_extend_max_local_streams wakes when the peer allows more streams.
          if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::nullopt;
          if (rv != 0) {
            return std::unexpected(PeerError::make(Kind::ConnectionLost, ngtcp2_strerror(rv)));
          }
          auto st = std::make_shared<QuicStream>();
          st->id = sid;
          st->local = true;
          // The stream goes into the map under its id so that the ngtcp2 callbacks, which look
          // streams up there, find it.
          c_->streams[sid] = st;
          return halves(st);
        });
  }

  Task<Result<BiStream>> accept_bi() override {
    auto self = shared_from_this();
    co_return co_await wait_for<Result<BiStream>>(self, ep_->mu, c_->accept_waiters,
                                                  [&]() -> std::optional<Result<BiStream>> {
                                                    // The queue is drained before the connection's error
                                                    // is looked at, the reverse of open_bi, so streams
                                                    // that arrived before the end are still handed out.
                                                    // An id whose stream has left the map is skipped.
                                                    while (!c_->incoming.empty()) {
                                                      auto sid = c_->incoming.front();
                                                      c_->incoming.pop_front();
                                                      auto it = c_->streams.find(sid);
                                                      if (it == c_->streams.end()) continue;
                                                      return halves(it->second);
                                                    }
                                                    if (auto e = conn_error(*ep_, *c_))
                                                      return std::unexpected(*e);
                                                    return std::nullopt;
                                                  });
  }

  void close(std::uint64_t code, std::string_view reason) override {
    detail::Locked lock(ep_->mu);
    ep_->close_conn(*c_, code, reason);
  }

  // Polls the recorded error, so it returns at once for a connection that has already ended and
  // otherwise waits for the wake-up in wake_all.
  Task<PeerError> closed() override {
    auto self = shared_from_this();
    co_return co_await wait_for<PeerError>(
        self, ep_->mu, c_->closed_waiters,
        [&]() -> std::optional<PeerError> { return conn_error(*ep_, *c_); });
  }

  std::optional<PeerError> close_reason() const override {
    detail::Locked lock(ep_->mu);
    return conn_error(*ep_, *c_);
  }

  PathsView paths() const override {
    detail::Locked lock(ep_->mu);
    PathsView v;
    v.paths = c_->paths;
    v.selected = c_->selected;
    return v;
  }

  std::shared_ptr<detail::PathWatchBackend> watch_paths() override {
    detail::Locked lock(ep_->mu);
    auto w = std::make_shared<detail::PathWatch>();
    // fail() has already ended the watches that existed when the error was recorded. One made
    // later missed that, so it starts out ended.
    if (c_->error) w->ended = true;
    c_->watchers.push_back(w);
    return std::make_shared<detail::PathWatchHandle>(ep_, ep_->mu, w);
  }

  std::chrono::microseconds rtt() const override {
    detail::Locked lock(ep_->mu);
    // The ngtcp2 object is gone once the connection is closing or draining, and the answer is then
    // zero.
    if (!c_->conn) return std::chrono::microseconds(0);
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(c_->conn, &stat);
    // ngtcp2 counts in nanoseconds: a smoothed_rtt of 25,000,000 becomes 25,000 microseconds.
    return std::chrono::microseconds(stat.smoothed_rtt / 1000);
  }

  // The stored count is nanoseconds, read as steady-clock time. The callbacks renew it when stream
  // data arrives, a stream opens or the handshake completes, and when acknowledgements or credit
  // show that the peer reads what it is sent.
  std::chrono::steady_clock::time_point taken_at() const override {
    detail::Locked lock(ep_->mu);
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(c_->taken_at));
  }

  // True when at least one stream holds a complete request and nothing but this side keeps its
  // answer from starting. Streams already answered, reset or stopped do not count, nor do those
  // the peer's flow control holds back.
  bool awaits_answer() const override {
    detail::Locked lock(ep_->mu);
    auto& c = *c_;
    if (c.conn && !c.error) {
      const bool conn_room = ngtcp2_conn_get_max_data_left(c.conn) > 0;
      for (auto& [id, st] : c.streams) {
        // A whole request whose answer this side has not begun or has sent and seen taken.
        if (st->closed || !st->fin_received || st->reset_sent || st->stopped_by_peer || st->fin_wanted ||
            st->tx_fin.load())
          continue;
        // Unsent or unacknowledged bytes mean that an answer is already on its way.
        if (st->has_unsent() || st->unacked() > 0 || st->tx_taken.load() > st->send_end) continue;
        // Without stream or connection credit the answer waits for the peer, not for this side, so
        // such a stream is passed over.
        if (st->blocked || st->window_waiting || !conn_room) continue;
        if (ngtcp2_conn_get_max_stream_data_left(c.conn, st->id) == 0) continue;
        return true;
      }
    }
    return false;
  }

 private:
  // Marks the stream as handed out with both handles live. on_stream_close reads these two fields:
  // it erases a handed-out stream when no handle is left, and otherwise leaves it in the map.
  BiStream halves(const std::shared_ptr<QuicStream>& st) {
    st->handed_out = true;
    st->handles.store(QuicStream::kSendHandle | QuicStream::kRecvHandle);
    return stream_halves(ep_, c_, st, shared_from_this());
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

  // Lists where peers may reach this endpoint: relay URLs unless it is local only, then the
  // mapper's outside address, then the socket addresses, with loopback ones found on interfaces at
  // the end.
  EndpointAddr addr() const override {
    EndpointAddr a;
    a.node_id = ep_->node;
    if (!ep_->opts.local_only) a.relay_urls = ep_->opts.relay_urls;
    std::shared_ptr<detail::PortMapper> mapper;
    {
      detail::Locked lock(ep_->mu);
      // The pointer is copied under the lock and external() is called after its release, so the
      // endpoint's mutex is not held during that call.
      mapper = ep_->mapper;
    }
    // The router's address comes first, so a link that keeps only some addresses keeps it.
    if (mapper) {
      if (auto outside = mapper->external()) a.direct_addresses.push_back(*outside);
    }
    detail::Locked lock(ep_->mu);
    std::vector<SocketAddr> loopback;
    for (auto& s : ep_->sockets) {
      // A socket bound to one concrete address is listed as it is. One bound to the unspecified
      // address is spelled out per interface: bound to port 4433 on a machine with two running
      // IPv4 interfaces, it gives two entries, both with port 4433.
      if (!s->local.address().is_unspecified()) {
        a.direct_addresses.push_back(s->local);
        continue;
      }
      bool v6 = s->local.address().is_v6();
      ifaddrs* list = nullptr;
      if (getifaddrs(&list) != 0) continue;
      for (ifaddrs* i = list; i; i = i->ifa_next) {
        // getifaddrs may list interfaces without an address, so the null test has to precede the
        // family test.
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
        if (i->ifa_addr->sa_family != (v6 ? AF_INET6 : AF_INET)) continue;
        SocketAddr ep = to_endpoint(i->ifa_addr);
        ep.port(s->local.port());
        // A link-local IPv6 address means something only together with an interface of the host
        // that uses it, so it is of no use to send to others.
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
    detail::Locked lock(ep_->mu);
    std::vector<SocketAddr> out;
    for (auto& s : ep_->sockets) out.push_back(s->local);
    return out;
  }

  void add_alpn(std::string alpn) override {
    detail::Locked lock(ep_->mu);
    auto& v = ep_->opts.alpns;
    // An added protocol counts for handshakes that complete from now on, because
    // on_handshake_completed checks the peer's choice against this list. A duplicate is not stored
    // twice.
    if (std::find(v.begin(), v.end(), alpn) == v.end()) v.push_back(std::move(alpn));
    ep_->map_port();
  }

  std::vector<std::string> alpns() const override {
    detail::Locked lock(ep_->mu);
    return ep_->opts.alpns;
  }

  void set_turn_away(TurnAway turn_away) override {
    detail::Locked lock(ep_->mu);
    ep_->opts.turn_away = std::move(turn_away);
  }

  std::size_t connection_count() const override {
    detail::Locked lock(ep_->mu);
    return ep_->conns.size();
  }

  Task<Result<Connection>> connect(EndpointAddr addr, std::string alpn) override {
    // The local copy keeps the endpoint alive and reachable even if this handle is destroyed while
    // the dial is under way.
    auto ep = ep_;
    auto c = co_await dial(ep, std::move(addr), std::move(alpn));
    if (!c) co_return std::unexpected(c.error());
    co_return Connection(std::make_shared<QuicConnHandle>(ep, *c));
  }

  Task<Result<Connection>> accept() override {
    auto ep = ep_;
    std::shared_ptr<QuicConn> got;
    auto r = co_await wait_for<Result<bool>>(
        ep, ep->mu, ep->accept_waiters, [&]() -> std::optional<Result<bool>> {
          while (!ep->incoming.empty()) {
            auto c = ep->incoming.front();
            ep->incoming.pop_front();
            // A connection may have ended while it sat in the queue. It is dropped here and the
            // next one is tried.
            if (c->state != ConnState::Open) continue;
            c->handed_out = true;
            got = c;
            return true;
          }
          // close_now leaves its connections in state Gone, so the loop above discards what was
          // queued and the accept ends with this error.
          if (ep->closed) return std::unexpected(PeerError::make(Kind::EndpointClosed));
          return std::nullopt;
        });
    if (!r) co_return std::unexpected(r.error());
    co_return Connection(std::make_shared<QuicConnHandle>(ep, got));
  }

  // Collects addresses without ports, each once, from the open connections to that node. Two paths
  // that differ in port alone give one entry.
  std::vector<asio::ip::address> remote_addresses(const NodeId& node) const override {
    detail::Locked lock(ep_->mu);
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
    // close_now has done its part by now, but the endpoint counts as quiet only when outstanding
    // reaches zero; check_quiet then wakes this wait.
    co_await wait_for<bool>(ep, ep->mu, ep->quiet_waiters, [&]() -> std::optional<bool> {
      if (ep->outstanding == 0) return true;
      return std::nullopt;
    });
    std::shared_ptr<detail::PortMapper> mapper;
    {
      detail::Locked lock(ep->mu);
      mapper = ep->mapper;
    }
    // The mapping is deleted on the router, but a router that is gone holds nobody up long.
    if (mapper && mapper->asking()) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      // Polls every 5 ms, so a mapper that ends quickly delays the close by little, and gives up
      // after one second.
      while (!mapper->ended() && std::chrono::steady_clock::now() < until) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
  }

  bool is_closed() const override {
    detail::Locked lock(ep_->mu);
    return ep_->closed;
  }

  Executor executor() const override { return ep_->ex; }

 private:
  // Runs once: the closed flag makes later calls return, so an explicit close followed by the
  // handle's destructor is harmless.
  void close_now() {
    detail::Locked lock(ep_->mu);
    if (ep_->closed) return;
    // A copy is needed because remove() erases from conns while the loops below still run.
    std::vector<std::shared_ptr<QuicConn>> all(ep_->conns.begin(), ep_->conns.end());
    for (auto& c : all) {
      // Read before close_conn, which records LocallyClosed itself. A connection that had already
      // failed keeps its own error. The mutex is held throughout, so woken waiters see the final
      // value.
      bool was_live = !c->error;
      ep_->close_conn(*c, 0, "");
      // What still uses the connection learns that its endpoint went away.
      if (was_live) c->error = PeerError::make(Kind::EndpointClosed);
    }
    // Set before the removals, because remove() ends in check_quiet, which does nothing until the
    // endpoint is closed.
    ep_->closed = true;
    if (ep_->mapper) ep_->mapper->stop(std::chrono::milliseconds(0));
    for (auto& c : all) ep_->remove(*c);
    for (auto& s : ep_->sockets) {
      std::error_code ec;
      // Cancelling completes the pending socket waits; the sockets themselves stay in place.
      s->sock.cancel(ec);
    }
    ep_->accept_waiters.notify_all();
    ep_->check_quiet();
  }

  std::shared_ptr<QuicEndpoint> ep_;
};

}  // namespace
}  // namespace brennoak::peer::quic

namespace brennoak::peer {

using quic::Kind;
using quic::QuicEndpoint;

Result<Endpoint> Endpoint::bind_now(Executor executor, BindOptions options) {
  if (!options.bind_v4 && !options.bind_v6) {
    return std::unexpected(PeerError::make(Kind::Bind, "no address to bind"));
  }
  auto ep = std::make_shared<QuicEndpoint>(std::move(executor), std::move(options));
  auto tls = detail::TlsIdentity::make(ep->opts.secret_key);
  if (!tls) return std::unexpected(tls.error());
  ep->tls = *tls;
  detail::Locked lock(ep->mu);
  std::optional<std::uint16_t> port;
  if (ep->opts.bind_v4) {
    if (auto r = ep->open_socket(*ep->opts.bind_v4, false); !r) return std::unexpected(r.error());
    // Remembered so that the IPv6 socket can ask for the same number, also when the system chose
    // it.
    port = ep->sockets.back()->local.port();
  }
  if (ep->opts.bind_v6) {
    auto at = *ep->opts.bind_v6;
    // The same port on both families where the caller left the choice to us.
    if (at.port() == 0 && port) at.port(*port);
    auto r = ep->open_socket(at, true);
    // The two differ only if the IPv4 port was put in above. Say IPv4 got 50000 and that port is
    // taken on IPv6: the second try uses port 0 again and takes whatever is free.
    if (!r && at != *ep->opts.bind_v6) r = ep->open_socket(*ep->opts.bind_v6, true);
    // A machine without IPv6 still gets an endpoint on IPv4.
    if (!r && !ep->opts.bind_v4) return std::unexpected(r.error());
  }
  // Reading starts after the last error return, so a bind that fails leaves no read armed.
  for (auto& s : ep->sockets) ep->arm_read(s.get());
  ep->map_port();
  return Endpoint(std::make_shared<quic::QuicEndpointHandle>(ep));
}

}  // namespace brennoak::peer
