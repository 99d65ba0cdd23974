// Connections of the QUIC endpoint: their set-up, their input, their paths and their ends.

#include <malloc.h>

#include <asio/post.hpp>

#include "platform/peer/quic_endpoint.h"

namespace brennoak::peer::quic {

namespace {
// Takes connections from their set-up through their input to their end. read_packet gives a
// datagram to ngtcp2, whose callbacks queue streams in readable and acked; after_input works those
// queues off once per batch and sends. A connection goes from Handshaking or Open to Closing
// (ended here) or Draining (ended by the peer), and then to Gone. On that way the error is
// recorded by fail() before drop_state frees the ngtcp2 and TLS state, so code that finds no
// ngtcp2 object can rely on the error. The by_cid and conns tables are shared and need the
// endpoint's mutex.
std::atomic<std::size_t> g_states{0};
}  // namespace

// Counts live ngtcp2 objects and is paired with the decrement in destroy(). Relaxed order is
// enough, since the number guards no other data.
void QuicEndpoint::state_made() { g_states.fetch_add(1, std::memory_order_relaxed); }

// settings steers what this side does, while params is what it announces to the peer. The initial
// windows in params may grow up to the maxima in settings.
void QuicEndpoint::fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params,
                                 bool server, const sockaddr* remote) {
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
  // Zero here and in initial_max_streams_uni means that the peer can open no unidirectional
  // streams; this endpoint works with bidirectional ones alone.
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = t.connection_window_initial;
  params.initial_max_streams_bidi = t.max_concurrent_bidi_streams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = to_ns(t.idle_timeout);
  params.max_udp_payload_size = t.max_recv_udp_payload;
  params.active_connection_id_limit = 4;
  (void)server;
  if (t.loopback_udp_payload > t.max_udp_payload && is_loopback(remote)) {
    // Both ends see a loopback peer, so both announce and send the large size from the start;
    // path MTU discovery would never probe past the sizes of real links.
    const std::size_t size = std::min(t.loopback_udp_payload, kTxBufSize);
    // The size was capped at kTxBufSize above, so the loopback setting cannot exceed that however
    // large it is configured.
    settings.max_tx_udp_payload_size = size;
    // Without this ngtcp2 would hold packets to 1200 bytes until path MTU discovery raised the
    // limit, and discovery is switched off on the next line.
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.no_pmtud = 1;
    // The announced size is raised if need be but does not drop below the normal receive size.
    params.max_udp_payload_size = std::max(size, t.max_recv_udp_payload);
  }
}

// Keeps both directions: by_cid leads from a packet's id to the connection, and c.cids lets
// remove() find the entries again. by_cid shares ownership, so a forgotten entry would keep the
// connection alive.
void QuicEndpoint::register_cid(QuicConn& c, const std::uint8_t* data, std::size_t len) {
  auto key = cid_key(data, len);
  by_cid[key] = c.shared_from_this();
  c.cids.push_back(std::move(key));
}

void QuicEndpoint::unregister_cid(QuicConn& c, const std::uint8_t* data, std::size_t len) {
  auto key = cid_key(data, len);
  auto it = by_cid.find(key);
  // The owner is compared because the id may since have been registered for another connection,
  // whose entry must stay.
  if (it != by_cid.end() && it->second.get() == &c) by_cid.erase(it);
  std::erase(c.cids, key);
}

// Selects the path directly and emits no event; follow_path reports later changes.
void QuicEndpoint::add_first_path(QuicConn& c, const sockaddr* remote) {
  PathInfo p;
  p.id = c.next_path_id++;
  p.kind = PathKind::Direct;
  p.remote = to_endpoint(remote);
  c.paths.push_back(p);
  c.selected = p.id;
}

// Builds the server side of a new connection and returns null on failure. Ids, hold() and the
// handshake count come last, so the error returns before them have no registration to undo.
std::shared_ptr<QuicConn> QuicEndpoint::accept_new(Socket* s, sockaddr* from, socklen_t fromlen,
                                                   const ngtcp2_pkt_hd& hd,
                                                   const ngtcp2_cid* odcid) {
  if (closed) return nullptr;
  auto c = std::make_shared<QuicConn>(this, io);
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
  fill_settings(settings, params, true, from);
  if (odcid) {
    // The peer proved its address: the Retry's id is what it dials now.
    params.original_dcid = *odcid;
    // After a Retry the client checks both ids in the transport parameters: the one it dialled
    // first, recovered from its token, and the one the Retry gave it. A mismatch would make it
    // abandon the connection.
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  } else {
    params.original_dcid = hd.dcid;
  }
  params.stateless_reset_token_present = 1;
  // The token is derived from reset_secret and the id, as in on_new_cid, so it can be computed
  // again from the id alone.
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret.data(),
                                               reset_secret.size(), &scid);
  auto cb = callbacks(true);
  // ngtcp2 keeps the raw pointer c.get() and passes it to the callbacks, so the connection object
  // has to outlive conn.
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &c->ps.path, hd.version, &cb, &settings,
                             &params, nullptr, c.get()) != 0) {
    c->conn = nullptr;
    return nullptr;
  }
  state_made();
  if (!setup_tls(*c)) {
    destroy(*c);
    return nullptr;
  }
  ngtcp2_conn_set_keep_alive_timeout(c->conn, to_ns(opts.transport.keep_alive));
  add_first_path(*c, from);
  register_cid(*c, scid.data, scid.datalen);
  // The client keeps sending to the id it made up until it has learned ours, so both must lead
  // here.
  register_cid(*c, hd.dcid.data, hd.dcid.datalen);
  hold(c);
  count_handshake(*c, from);
  return c;
}

void QuicEndpoint::read_packet(QuicConn& c, sockaddr* from, socklen_t fromlen, std::uint8_t* data,
                               std::size_t len, ngtcp2_tstamp ts) {
  // In this state the ngtcp2 object is already deleted. The saved close packet answers up to eight
  // further datagrams; a ninth gets no reply, which bounds what a busy peer can draw out.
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
  // Comes before the byte count, so that a packet which moves the connection to a new path is
  // counted on that path.
  if (rv == 0) follow_path(c);
  for (auto& p : c.paths) {
    if (same_addr(reinterpret_cast<const sockaddr*>(p.remote.data()), from)) {
      p.bytes_received += len;
      break;
    }
  }
  if (rv == 0) return;
  // Stays last because it may remove the connection.
  on_read_error(c, rv);
}

void QuicEndpoint::on_read_error(QuicConn& c, int rv) {
  if (rv == NGTCP2_ERR_DRAINING) {
    enter_draining(c);
    return;
  }
  // The connection is to vanish without a word: no close packet and no closing period, just the
  // error and the removal.
  if (rv == NGTCP2_ERR_DROP_CONN) {
    fail(c, PeerError::make(Kind::ConnectionLost, "dropped"));
    remove(c);
    return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  PeerError err;
  // A callback that fails gives ngtcp2 only a general error, so the two flags carry the real cause
  // from on_handshake_completed to here.
  if (rv == NGTCP2_ERR_CRYPTO || c.identity_failed || c.alpn_failed) {
    std::uint8_t alert = ngtcp2_conn_get_tls_alert(c.conn);
    if (c.alpn_failed) alert = 120;                   // no_application_protocol
    // An alert that TLS raised itself is kept; bad_certificate fills in only where there is none.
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
  // The order matters: write_close needs the live ngtcp2 object, fail() must record the error, and
  // enter_closing then frees the object.
  write_close(c, ccerr);
  fail(c, err);
  enter_closing(c);
}

// After a batch of input: apply deferred credit, follow path changes, send.
void QuicEndpoint::after_input(QuicConn& c) {
  for (auto& st : c.readable) {
    st->recv_pending = false;
    st->recv_waiters.notify_all();
  }
  c.readable.clear();
  std::size_t limit = opts.transport.send_buffer;
  // What the input changed is counted once; each stream given a limit is counted again alone.
  recount(c);
  for (auto& st : c.acked) {
    st->ack_pending = false;
    // Writers wake when at least a quarter of the buffer is free. With a limit of 1,048,576 bytes
    // that is at 786,432 unacknowledged bytes or fewer, which spares a wake-up for each small
    // acknowledgement. A finished stream wakes them regardless.
    if (st->fin_acked || st->unacked() <= limit - limit / 4) st->send_waiters.notify_all();
    settle_stalled(c, *st);
    if (st->tx_open.load(std::memory_order_relaxed)) {
      set_tx_limit(c, *st);
    } else {
      recount(c, *st);
    }
  }
  c.acked.clear();
  // What these acknowledgements freed may be what writers of other connections wait for.
  wake_budget_waiters();
  // The input may have ended the connection. The queues above are still worked off, but what
  // follows needs a live ngtcp2 object.
  if (!c.conn || (c.state != ConnState::Handshaking && c.state != ConnState::Open)) return;
  if (c.pending_stream_credit) {
    // on_stream_close only counts closed peer streams; the credit for the whole batch is given
    // back here in one step.
    ngtcp2_conn_extend_max_streams_bidi(c.conn, c.pending_stream_credit);
    c.pending_stream_credit = 0;
  }
  follow_path(c);
  flush(c);
}

// Compares ngtcp2's current remote address with the selected path and returns early when they
// agree. A known address is selected again with one event; an unknown one becomes a new path and
// emits Opened, then Selected.
void QuicEndpoint::follow_path(QuicConn& c) {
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
    emit(c,
         PathEvent{PathEvent::Kind::Opened, found->id, PathKind::Direct, stat.smoothed_rtt / 1000});
  }
  c.selected = found->id;
  emit(c, PathEvent{PathEvent::Kind::Selected, found->id, PathKind::Direct, 0});
}

void QuicEndpoint::emit(QuicConn& c, const PathEvent& ev) {
  detail::emit_path_event(c.watchers, ev);
}

// Records why the connection ended and wakes everything waiting on it.
void QuicEndpoint::fail(QuicConn& c, PeerError err) {
  // The first error wins, so a later failure or removal does not hide why the connection ended.
  if (!c.error) c.error = std::move(err);
  for (auto& [id, st] : c.streams) close_tx(*st);
  wake_all(c);
  // A dial attempt that fails has to be reported too, or its caller would not learn of it.
  if (c.dial) dial_attempt_ended(c);
}

void QuicEndpoint::wake_all(QuicConn& c) {
  c.accept_waiters.notify_all();
  c.open_waiters.notify_all();
  c.closed_waiters.notify_all();
  for (auto& [id, st] : c.streams) {
    st->send_waiters.notify_all();
    st->recv_waiters.notify_all();
  }
  detail::end_path_watches(c.watchers);
}

ngtcp2_duration QuicEndpoint::closing_period(QuicConn& c) {
  // Three probe timeouts, as QUIC asks: a timeout of 100 ms gives 300 ms. Without an ngtcp2 object
  // to ask, one second stands in.
  return c.conn ? 3 * ngtcp2_conn_get_pto(c.conn) : NGTCP2_SECONDS;
}

void QuicEndpoint::enter_closing(QuicConn& c) {
  c.state = ConnState::Closing;
  c.removal_due = true;
  // The timer is set before drop_state, because closing_period reads the probe timeout from the
  // object that drop_state deletes.
  start_closing_timer(c, now_ts() + closing_period(c));
  drop_state(c);
}

// Here the peer has closed, so nothing is written back. Its close is translated into a PeerError,
// unless an earlier error is on record, and the connection lingers for the closing period.
void QuicEndpoint::enter_draining(QuicConn& c) {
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
        // Must happen before fail() below, which would otherwise report the dial as ended while
        // still Handshaking.
        c.state = ConnState::Open;
        if (c.dial) dial_attempt_ended(c);
      }
    } else if (!c.server && ccerr.error_code == NGTCP2_CONNECTION_REFUSED) {
      // Turned away at the door, before any handshake (quic_admit.cc): the acceptor's refusal,
      // read as the close its application gives a connection it has no place for.
      err = PeerError::make(Kind::ApplicationClosed, reason, 0);
    } else if (ccerr.error_code == (NGTCP2_CRYPTO_ERROR | 120)) {
      err = PeerError::make(Kind::HandshakeFailed, "the peer accepts no such protocol");
    } else if ((ccerr.error_code & ~0xffULL) == NGTCP2_CRYPTO_ERROR) {
      err = PeerError::make(Kind::HandshakeFailed, "the peer refused: TLS alert " +
                                                       std::to_string(ccerr.error_code & 0xff));
    } else if (ccerr.error_code == NGTCP2_NO_ERROR && c.state == ConnState::Open) {
      err = PeerError::make(Kind::ApplicationClosed, reason, 0);
    } else {
      err = PeerError::make(
          Kind::ConnectionLost,
          reason.empty() ? "transport error " + std::to_string(ccerr.error_code) : reason);
    }
    fail(c, std::move(err));
  }
  c.state = ConnState::Draining;
  c.removal_due = true;
  start_closing_timer(c, now_ts() + closing_period(c));
  drop_state(c);
}

void QuicEndpoint::drop_state(QuicConn& c) {
  // The handshake slot is freed at once rather than after the closing period, so ending
  // connections do not hold back new ones. A second call finds handshake_from empty and does
  // nothing.
  handshake_over(c);
  // Nothing more is sent: what the streams held for sending goes back, and their budgets with it.
  for (auto& [id, st] : c.streams) {
    absorb_staged(c, *st);
    reset_send(c, *st, std::nullopt);
  }
  uncount(c);
  if (!c.budget_waiters.empty()) std::erase(budget_waiting, c.shared_from_this());
  c.budget_waiters.clear();
  destroy(c);
  // Comes after the streams have given back their budgets, so that writers of other connections
  // find the room.
  wake_budget_waiters();
}

void QuicEndpoint::destroy(QuicConn& c) {
  // Both drop_state and remove() call this, so the pointers are nulled: a second call neither
  // frees twice nor lowers the counter twice.
  if (c.conn) {
    ngtcp2_conn_del(c.conn);
    g_states.fetch_sub(1, std::memory_order_relaxed);
  }
  c.conn = nullptr;
  if (c.tls) gnutls_deinit(c.tls);
  c.tls = nullptr;
}

// Forgets the connection: its ids, its timer, its ngtcp2 and TLS state.
void QuicEndpoint::remove(QuicConn& c) {
  if (c.state == ConnState::Gone) return;
  // Waiters must find a reason, so a removal without one is recorded as a lost connection.
  if (!c.error) fail(c, PeerError::make(Kind::ConnectionLost));
  c.state = ConnState::Gone;
  handshake_over(c);
  for (auto& key : c.cids) {
    auto it = by_cid.find(key);
    if (it != by_cid.end() && it->second.get() == &c) by_cid.erase(it);
  }
  c.cids.clear();
  cancel_timers(c);
  destroy(c);
  wake_all(c);
  // Keeps the object alive past the erase from conns, which may drop the last other reference.
  auto self = c.shared_from_this();
  uncount(c);
  if (!c.budget_waiters.empty()) std::erase(budget_waiting, self);
  conns.erase(self);
  if (conns.empty() && crowd_held) {
    // The allocator keeps what a crowd's connections freed spread over its arenas (hundreds of
    // MiB after tens of thousands of handshakes); once they are all gone it is given back, once,
    // off the lock.
    crowd_held = false;
    asio::post(io->executor(), [] { malloc_trim(0); });
  }
  check_quiet();
}

void QuicEndpoint::check_quiet() {
  // Both conditions are needed: an open endpoint may well have nothing outstanding for a while.
  if (closed && outstanding == 0) quiet_waiters.notify_all();
}

// Closes with an application code; the connection stays to answer for a closing period.
void QuicEndpoint::close_conn(QuicConn& c, std::uint64_t code, std::string_view reason) {
  // The first close decides. After a close with code 7, the handle's destructor asks for code 0
  // and is ignored here.
  if (c.state != ConnState::Handshaking && c.state != ConnState::Open) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  write_close(c, ccerr);
  fail(c, PeerError::make(Kind::LocallyClosed, std::string(reason), code));
  enter_closing(c);
}

}  // namespace brennoak::peer::quic

namespace brennoak::peer::detail {

// Covers the endpoints of the whole process. Connections in their closing period no longer count,
// since their ngtcp2 object is already deleted.
std::size_t quic_connection_states() { return quic::g_states.load(std::memory_order_relaxed); }

}  // namespace brennoak::peer::detail
