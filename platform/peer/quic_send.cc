// Sending: stream data handed to ngtcp2 as far as congestion control and pacing allow, packets
// sent as trains, round robin between streams.

#include <sys/socket.h>

#include <cerrno>

#include "platform/peer/quic_endpoint.h"

namespace brennoak::peer::quic {

// Hands the streams' data to ngtcp2 and sends the packets it makes, as far as congestion
// control, pacing and the socket allow; then sets the connection's timer.
void QuicEndpoint::kick(QuicConn& c) {
  if (closed) return;
  if (!c.flush_wanted) {
    c.flush_wanted = true;
    kicked.push_back(c.shared_from_this());
  }
  if (kick_posted) return;
  kick_posted = true;
  ++outstanding;
  asio::post(io->executor(), [self = shared_from_this()] { self->on_kick(); });
}

void QuicEndpoint::on_kick() {
  detail::WakeBatch batch;
  detail::Locked lock(mu);
  --outstanding;
  kick_posted = false;
  auto now = std::move(kicked);
  kicked.clear();
  for (auto& c : now) {
    c->flush_wanted = false;
    if (!closed) flush(*c);
  }
  check_quiet();
}

void QuicEndpoint::grant_due_credit(QuicConn& c) {
  if (!c.conn) return;
  std::uint64_t total = c.credit_due.exchange(0);
  if (total == 0) return;
  for (auto& [id, st] : c.streams) {
    if (std::uint64_t n = st->credit_due.exchange(0)) ngtcp2_conn_extend_max_stream_offset(c.conn, id, n);
  }
  ngtcp2_conn_extend_max_offset(c.conn, total);
}

void QuicEndpoint::credit_read(QuicConn& c, QuicStream& st, std::size_t n) {
  st.credit_due.fetch_add(n);
  std::uint64_t due = c.credit_due.fetch_add(n) + n;
  if (due < credit_kick() || c.credit_flush_posted.exchange(true)) return;
  asio::post(io->executor(), [self = shared_from_this(), conn = c.shared_from_this()] {
    detail::WakeBatch batch;
    detail::Locked lock(self->mu);
    conn->credit_flush_posted = false;
    if (self->closed || !conn->conn) return;
    if (conn->state != ConnState::Handshaking && conn->state != ConnState::Open) return;
    self->flush(*conn);
  });
}

void QuicEndpoint::flush(QuicConn& c) {
  c.credit_unflushed = 0;
  grant_due_credit(c);
  bool short_handled = false;
  for (int round = 0; round < kFlushRounds; ++round) {
    const bool full = send_quantum(c);
    send_made();
    // The lock was let go while the packets went out: the connection may have ended meanwhile.
    if (closed || !c.conn || (c.state != ConnState::Handshaking && c.state != ConnState::Open)) return;
    if (!full) {
      // Less than a quantum went out, and ngtcp2's deadline may already have passed (pacing
      // marks even a short burst, a delayed acknowledgement falls due): a timer set for it would
      // fire at once, a wake and two timer system calls for what is done here. Once per flush.
      if (short_handled || !c.sock->blocked.empty()) break;
      short_handled = true;
    }
    // Where pacing already lets the next quantum go, send it now rather than through the
    // timer, which costs a wake on some thread per burst.
    ngtcp2_tstamp ts = now_ts();
    if (ngtcp2_conn_get_expiry(c.conn) > ts) break;
    if (!expire(c, ts)) return;
  }
  if (c.conn && (c.state == ConnState::Handshaking || c.state == ConnState::Open)) arm_timer(c);
}

// Makes one send quantum of packets; true when it is whole, so more may follow.
bool QuicEndpoint::send_quantum(QuicConn& c) {
  if (!c.conn || (c.state != ConnState::Handshaking && c.state != ConnState::Open)) return false;
  if (!c.sock->blocked.empty()) return false;  // the writable wake flushes again
  ngtcp2_tstamp ts = now_ts();
  std::size_t max_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn);
  // Loopback-sized packets start once the handshake is confirmed (Open): ngtcp2 pads datagrams
  // with Initials to the room it is given, and a handshake of 64 KiB datagrams took far longer.
  if (c.state != ConnState::Open) max_payload = std::min(max_payload, opts.transport.max_udp_payload);
  std::size_t quantum = ngtcp2_conn_get_send_quantum(c.conn);
  std::size_t max_pkts = std::clamp<std::size_t>(quantum / max_payload, 1, kMaxGsoSegments);
  if (max_payload > opts.transport.max_udp_payload) max_pkts = std::max(max_pkts, kLoopbackQuantumPackets);

  // The quantum's packets lie one behind the other in txbuf, each train noted in `made`, and go
  // out once the whole quantum is made (send_made).
  if (txbuf.size() < max_pkts * max_payload) txbuf.resize(max_pkts * max_payload);
  std::size_t base = 0;  // where the train being filled starts
  std::uint8_t* buf = txbuf.data();
  std::size_t off = 0, segment = 0, npkts_batch = 0, sent = 0;
  SocketAddr batch_to;
  auto send_batch = [&] {
    if (off) made.push_back({c.sock, batch_to, base, off, npkts_batch > 1 ? segment : 0});
    base += off;
    buf = txbuf.data() + base;
    off = 0;
    segment = 0;
    npkts_batch = 0;
  };

  // Streams whose reset waited for their first frame: it is reset once the packet is made, as
  // ngtcp2 takes no other call while a packet is being filled.
  std::vector<std::shared_ptr<QuicStream>> opened;
  auto first_frames = [&](QuicStream& s) {
    if (!s.reset_after_first_frame || s.send_written == 0) return;
    s.in_sendq = false;
    std::erase(c.sendq, s.id);
    opened.push_back(c.streams.at(s.id));
  };

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  while (sent < max_pkts) {
    std::shared_ptr<QuicStream> st;
    while (!c.sendq.empty() && !st) {
      auto it = c.streams.find(c.sendq.front());
      // A finish staged since the stream was scheduled goes with its last bytes.
      if (it != c.streams.end() && it->second->tx_fin.load(std::memory_order_relaxed)) absorb_staged(c, *it->second);
      if (it == c.streams.end() || !it->second->has_unsent() || it->second->blocked ||
          (it->second->reset_sent && !it->second->reset_after_first_frame) ||
          it->second->stopped_by_peer) {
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
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, buf + off, destlen, &ndatalen,
                                               flags, sid, vec.data(), nvec, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        advance(*st, static_cast<std::size_t>(ndatalen), flags);
        first_frames(*st);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        st->blocked = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
        if (st->reset_after_first_frame) {
          // The peer stopped it first: ngtcp2 has reset it already.
          reset_send(c, *st, std::nullopt);
        } else if (!st->reset_sent) {
          st->stopped_by_peer = true;
          close_tx(*st);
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
      // What the quantum made goes before the close.
      send_batch();
      send_made_locked();
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(n), nullptr,
                                                               0);
      write_close(c, ccerr);
      fail(c, PeerError::make(Kind::ConnectionLost, ngtcp2_strerror(static_cast<int>(n))));
      enter_closing(c);
      return false;
    }
    if (st && ndatalen >= 0) {
      advance(*st, static_cast<std::size_t>(ndatalen), flags);
      first_frames(*st);
    }
    if (n == 0) break;
    SocketAddr to = to_endpoint(reinterpret_cast<const sockaddr*>(ps.path.remote.addr));
    if (npkts_batch && to != batch_to) {
      // A packet for another path: what came before it is a train of its own, and the packet,
      // right behind it, starts the next.
      send_batch();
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
  for (auto& s : opened) {
    reset_send(c, *s, *s->reset_after_first_frame);
    kick(c);
  }
  return sent >= max_pkts;
}

void QuicEndpoint::send_made() {
  if (made.empty()) return;
  std::size_t done = 0;
  std::array<mmsghdr, kMaxGsoSegments> msgs;
  std::array<iovec, kMaxGsoSegments> iov;
  std::array<SegmentControl, kMaxGsoSegments> ctrl;
  mu.unlock();
  while (done < made.size()) {
    Socket* s = made[done].sock;
    std::size_t k = 0;
    for (; k < msgs.size() && done + k < made.size() && made[done + k].sock == s; ++k) {
      const auto& m = made[done + k];
      iov[k] = {txbuf.data() + m.off, m.len};
      msgs[k] = {};
      address_datagram(msgs[k].msg_hdr, iov[k], ctrl[k], m.to, m.segment);
    }
    int n = ::sendmmsg(s->sock.native_handle(), msgs.data(), static_cast<unsigned>(k), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < k) break;
  }
  mu.lock();
  made.erase(made.begin(), made.begin() + static_cast<std::ptrdiff_t>(done));
  send_made_locked();
}

void QuicEndpoint::send_made_locked() {
  for (const auto& m : made) send_datagram(m.sock, m.to, txbuf.data() + m.off, m.len, m.segment);
  made.clear();
}

void QuicEndpoint::reset_send(QuicConn& c, QuicStream& st, std::optional<std::uint64_t> code) {
  st.reset_after_first_frame.reset();
  if (code && !st.closed && c.conn) ngtcp2_conn_shutdown_stream_write(c.conn, st.id, *code);
  // ngtcp2 drops every reference to unacknowledged data on a reset.
  give_all(st.chunks);
  st.send_base = st.send_end;
  st.unsent_idx = 0;
  st.unsent_pos = 0;
}

void QuicEndpoint::advance(QuicStream& st, std::size_t n, std::uint32_t flags) {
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

void QuicEndpoint::absorb_staged(QuicConn& c, QuicStream& st) {
  std::lock_guard tx(st.tx_mu);
  absorb_staged_bytes(c, st);
  // A finish staged behind those bytes, taken while staging was open: the side had not ended.
  if (st.tx_fin.load(std::memory_order_relaxed)) {
    st.tx_fin.store(false);
    if (!st.fin_wanted && !st.reset_sent) {
      st.fin_wanted = true;
      schedule(c, st);
    }
  }
}

void QuicEndpoint::absorb_staged_bytes(QuicConn& c, QuicStream& st) {
  if (!st.tx_open.load(std::memory_order_relaxed) || st.fin_wanted || st.reset_sent ||
      st.stopped_by_peer || st.closed || conn_error(*this, c)) {
    for (auto& b : st.tx_free) give_block(std::move(b));
    st.tx_free.clear();
    if (st.tx_stage.empty()) return;
    if (st.fin_wanted || st.reset_sent || st.stopped_by_peer || st.closed || conn_error(*this, c)) {
      // Taken while the side was ending: they would never be sent.
      give_all(st.tx_stage);
      st.tx_taken.store(st.send_end);
      return;
    }
  } else {
    // Blocks for the next staged writes, as many as staging used since the last time, taken
    // here under the lock (the endpoint's warm spares first): staging itself never allocates.
    const std::uint64_t taken = st.tx_taken.load(std::memory_order_relaxed);
    const std::uint64_t limit = st.tx_limit.load(std::memory_order_relaxed);
    std::size_t want =
        stage_spares_wanted(st.tx_stage.size(), limit > taken ? limit - taken : 0, kBlock, stalled(c, st));
    while (st.tx_free.size() < want) st.tx_free.push_back(take_block());
    while (st.tx_free.size() > want) {
      give_block(std::move(st.tx_free.back()));
      st.tx_free.pop_back();
    }
  }
  if (st.tx_stage.empty()) return;
  if (!st.chunks.empty() && st.chunks.back().room() > 0) st.chunks.back().sealed = true;
  for (auto& b : st.tx_stage) {
    st.send_end += b.len;
    st.chunks.push_back(std::move(b));
  }
  st.tx_stage.clear();
  schedule(c, st);
}

void QuicEndpoint::settle_stalled(QuicConn& c, QuicStream& st) {
  if (!stalled(c, st)) return;
  // What writes staged goes behind the chunks first; its spare blocks go back (none kept now).
  absorb_staged(c, st);
  const std::uint64_t unsent = st.send_end - st.send_written;
  const std::size_t need = static_cast<std::size_t>((unsent + kBlock - 1) / kBlock);
  if (st.chunks.size() <= need) return;
  // ngtcp2 points into no byte of these blocks: every byte it was handed was acknowledged.
  std::deque<Block> packed;
  for (std::size_t idx = st.unsent_idx, pos = st.unsent_pos; idx < st.chunks.size(); ++idx, pos = 0) {
    const auto& ch = st.chunks[idx];
    for (std::size_t at = pos; at < ch.len;) {
      if (packed.empty() || packed.back().room() == 0) packed.push_back(take_block());
      auto& b = packed.back();
      const std::size_t k = std::min(ch.len - at, b.room());
      std::memcpy(b.data.get() + b.len, ch.data.get() + at, k);
      b.len += k;
      at += k;
    }
  }
  give_all(st.chunks);
  st.chunks = std::move(packed);
  st.send_base = st.send_written;
  st.unsent_idx = 0;
  st.unsent_pos = 0;
}

void QuicEndpoint::set_tx_limit(QuicConn& c, QuicStream& st) {
  recount(c, st);
  // Streams staging at once each take a share of what is free, not all of it.
  std::uint64_t cap = send_cap(c, st, true);
  st.tx_limit.store(std::max(st.send_base, st.send_acked) + cap);
  recount(c, st);
}

void QuicEndpoint::wake_budget_waiters() {
  const auto& t = opts.transport;
  if (!budget_eased(counted_held, t.endpoint_send_buffer)) return;
  std::erase_if(budget_waiting, [&](const std::shared_ptr<QuicConn>& c) {
    if (!budget_eased(c->send_held(t), t.connection_send_buffer)) return false;
    for (auto& st : c->budget_waiters) st->send_waiters.notify_all();
    c->budget_waiters.clear();
    return true;
  });
}

void QuicEndpoint::write_close(QuicConn& c, const ngtcp2_connection_close_error& ccerr) {
  if (!c.conn) return;
  std::array<std::uint8_t, 1500> buf{};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr,
                                              now_ts());
  if (n > 0) {
    c.close_packet.assign(buf.data(), buf.data() + n);
    auto to = ps.path.remote.addrlen
                  ? to_endpoint(reinterpret_cast<const sockaddr*>(ps.path.remote.addr))
                  : to_endpoint(reinterpret_cast<const sockaddr*>(&c.ps.remote_addrbuf));
    send_datagram(c.sock, to, c.close_packet.data(), c.close_packet.size(), 0);
  }
}

}  // namespace brennoak::peer::quic
