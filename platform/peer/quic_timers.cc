// Timers of the QUIC endpoint: each connection's ngtcp2 expiry and a stopped writer's grace.

#include "platform/peer/quic_endpoint.h"

namespace brennoak::peer::quic {

// True while a stopped send side still waits for the peer's code.
bool QuicEndpoint::awaiting_stop_code(QuicConn& c, QuicStream& st) {
  if (!st.stopped_by_peer || st.peer_code || st.closed || st.grace_over || c.error || closed) {
    return false;
  }
  if (!st.grace) {
    st.grace = std::make_shared<asio::steady_timer>(io->executor());
    auto pto = c.conn ? ngtcp2_conn_get_pto(c.conn) : NGTCP2_SECONDS / 10;
    st.grace->expires_after(
        std::chrono::nanoseconds(std::max<ngtcp2_duration>(3 * pto, 20 * NGTCP2_MILLISECONDS)));
    ++outstanding;
    st.grace->async_wait(
        [self = shared_from_this(), stream = c.streams.at(st.id)](const std::error_code&) {
          detail::WakeBatch batch;
          detail::Locked lock(self->mu);
          --self->outstanding;
          stream->grace_over = true;
          stream->send_waiters.notify_all();
          self->check_quiet();
        });
  }
  return true;
}

void QuicEndpoint::arm_timer(QuicConn& c) {
  if (!c.conn || closed) return;
  ngtcp2_tstamp at = ngtcp2_conn_get_expiry(c.conn);
  if (at == UINT64_MAX) {
    cancel_timers(c);
    return;
  }
  // A later expiry waits for an armed timer, which looks again when it fires: re-arming on
  // every send costs a system call each.
  for (const auto& t : c.timers) {
    if (t.armed && t.at <= at) return;
  }
  // A free timer takes it; with both armed later, the nearer one moves and the far one stays.
  std::size_t slot = 0;
  if (c.timers[0].armed) slot = !c.timers[1].armed || c.timers[1].at < c.timers[0].at ? 1 : 0;
  start_timer(c, slot, at);
}

void QuicEndpoint::start_timer(QuicConn& c, std::size_t slot, ngtcp2_tstamp at) {
  auto& t = c.timers[slot];
  t.at = at;
  auto gen = ++t.gen;
  t.armed = true;
  t.timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
  ++outstanding;
  t.timer.async_wait([self = shared_from_this(), conn = c.shared_from_this(), slot,
                      gen](const std::error_code&) { self->on_timer(*conn, slot, gen); });
}

void QuicEndpoint::start_closing_timer(QuicConn& c, ngtcp2_tstamp at) {
  cancel_timers(c);
  start_timer(c, 0, at);
}

void QuicEndpoint::cancel_timers(QuicConn& c) {
  for (auto& t : c.timers) {
    if (!t.armed) continue;
    ++t.gen;
    t.timer.cancel();
    t.armed = false;
  }
}

void QuicEndpoint::on_timer(QuicConn& c, std::size_t slot, std::uint64_t gen) {
  detail::WakeBatch batch;
  detail::Locked lock(mu);
  --outstanding;
  auto& t = c.timers[slot];
  if (gen != t.gen || closed) {
    check_quiet();
    return;
  }
  t.armed = false;
  if (c.removal_due) {
    remove(c);
    return;
  }
  if (!c.conn || (c.state != ConnState::Handshaking && c.state != ConnState::Open)) return;
  if (expire(c, now_ts())) flush(c);
}

// Lets ngtcp2 act on its timers; false when that ended the connection.
bool QuicEndpoint::expire(QuicConn& c, ngtcp2_tstamp ts) {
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

}  // namespace brennoak::peer::quic
