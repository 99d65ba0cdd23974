// Dials: one attempt per direct address of the peer, started one after another unless an earlier
// one answers first; the first that proves the node id wins and the others are closed.
#include <asio/experimental/awaitable_operators.hpp>

#include "platform/peer/quic_endpoint.h"

namespace brennoak::peer::quic {

namespace {

// Turns a list of peer addresses into one connection through a shared Dial record. dial runs the
// loop: under the endpoint's mutex it has dial_one build each attempt, links it to the record and
// kicks it, then sleeps on the record's waiters. dial_attempt_ended writes an attempt's outcome
// into the record and wakes that loop, which returns the winner, starts the next address or
// reports best_error's choice. dial takes the mutex itself, while the QuicEndpoint methods expect
// it held.
Task<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

Result<std::shared_ptr<QuicConn>> QuicEndpoint::dial_one(const SocketAddr& to, const NodeId& node,
                                                         const std::string& alpn) {
  Socket* s = socket_for(to);
  if (!s) {
    return std::unexpected(
        PeerError::make(Kind::Unreachable, "no socket for the peer's address family"));
  }
  auto c = std::make_shared<QuicConn>(this, io);
  c->sock = s;
  c->expected_node = node;
  c->alpn = alpn;
  // Must precede the copies: it points the path's addresses at the storage's own buffers, which
  // the lines below fill.
  ngtcp2_path_storage_zero(&c->ps);
  std::memcpy(&c->ps.local_addrbuf, &s->local_sa, s->local_len);
  c->ps.path.local.addrlen = s->local_len;
  std::memcpy(&c->ps.remote_addrbuf, to.data(), to.size());
  c->ps.path.remote.addrlen = static_cast<socklen_t>(to.size());

  ngtcp2_cid scid, dcid;
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  // The server has not named an id yet, so the client invents the first destination id; QUIC wants
  // 8 to 20 bytes there.
  dcid.datalen = 18;
  random_bytes(dcid.data, dcid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, false, reinterpret_cast<const sockaddr*>(to.data()));
  auto cb = callbacks(false);
  if (ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &c->ps.path, NGTCP2_PROTO_VER_V1, &cb,
                             &settings, &params, nullptr, c.get()) != 0) {
    c->conn = nullptr;
    return std::unexpected(PeerError::make(Kind::HandshakeFailed, "cannot start QUIC"));
  }
  state_made();
  if (auto r = setup_tls(*c); !r) {
    destroy(*c);
    return std::unexpected(r.error());
  }
  ngtcp2_conn_set_keep_alive_timeout(c->conn, to_ns(opts.transport.keep_alive));
  add_first_path(*c, reinterpret_cast<const sockaddr*>(to.data()));
  // Replies carry scid as their destination id, so it must be registered for them to find c. This
  // and hold come after the last step that can fail, so a failed attempt is left in neither by_cid
  // nor conns.
  register_cid(*c, scid.data, scid.datalen);
  hold(c);
  return c;
}

void QuicEndpoint::dial_attempt_ended(QuicConn& c) {
  auto d = c.dial;
  // Unlinking first lets an attempt report only once, and breaks the reference cycle between the
  // connection and the Dial that lists it.
  c.dial = nullptr;
  if (!d || d->done) return;
  if (c.state == ConnState::Open && !c.error) {
    d->winner = c.shared_from_this();
    d->done = true;
    for (auto& other : d->attempts) {
      if (other && other.get() != &c) {
        // Unlinked before the close, so a loser's end is not counted as an error of this dial.
        other->dial = nullptr;
        close_conn(*other, 0, "");
      }
    }
  } else {
    d->errors.push_back(c.error.value_or(PeerError::make(Kind::ConnectionLost)));
    // With three addresses and two started, two failures make the counts equal, but all_started is
    // still false, so the dial goes on to the third.
    if (d->all_started && d->errors.size() == d->attempts.size()) d->done = true;
  }
  d->waiters.notify_all();
}

PeerError QuicEndpoint::best_error(const std::vector<PeerError>& errors) {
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
  // Needs at least one error. Ties keep the earliest: TimedOut, HandshakeFailed, ConnectionLost
  // rank 4, 1, 3, so HandshakeFailed is returned.
  PeerError best = errors.front();
  for (auto& e : errors) {
    if (rank(e.kind) < rank(best.kind)) best = e;
  }
  return best;
}

Task<Result<std::shared_ptr<QuicConn>>> dial(std::shared_ptr<QuicEndpoint> ep, EndpointAddr addr,
                                             std::string alpn) {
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
  auto keep =
      std::make_shared<std::pair<std::shared_ptr<QuicEndpoint>, std::shared_ptr<Dial>>>(ep, dial);
  std::size_t next = 0;
  // Starts the next address's attempt; false when the endpoint is closed.
  auto start_next = [&]() -> bool {
    detail::Locked lock(ep->mu);
    if (ep->closed) return false;
    // Addresses that fail at once are passed over without a stagger; the loop stops at the first
    // attempt that gets going.
    while (next < targets.size()) {
      auto c = ep->dial_one(targets[next++], addr.node_id, alpn);
      if (c) {
        (*c)->dial = dial;
        dial->attempts.push_back(*c);
        ep->kick(**c);
        break;
      }
      // The null entry keeps attempts in step with errors, whose sizes are compared to tell
      // whether everything failed.
      dial->attempts.push_back(nullptr);
      dial->errors.push_back(c.error());
    }
    if (next == targets.size()) {
      dial->all_started = true;
      // When the last address cannot even start and the others have already failed, no attempt is
      // left to report, so the end is marked here.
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
        // Nothing is in progress but addresses remain: ending the wait here starts the next one
        // without sitting out the stagger.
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
      // Either side of the wait may have ended it, so the state is read afresh under the lock. The
      // winner is looked at first and is returned even if the endpoint has closed meanwhile.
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
        // start_next locks the same mutex itself.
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
    // An exception, such as a cancelled wait, leaves nobody to take a connection, so every attempt
    // is unlinked and closed, even one that had already won.
    detail::Locked lock(ep->mu);
    dial->done = true;
    for (auto& c : dial->attempts) {
      if (!c) continue;
      c->dial = nullptr;
      ep->close_conn(*c, 0, "");
    }
    throw;
  }
  if (!winner) co_return std::unexpected(*failure);
  co_return winner;
}

}  // namespace brennoak::peer::quic
