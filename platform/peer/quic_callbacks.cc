// The ngtcp2 callbacks: they run inside ngtcp2 calls made under the endpoint's mutex.

#include "platform/peer/copy_past_caches.h"
#include "platform/peer/quic_endpoint.h"

namespace brennoak::peer::quic {

namespace {

QuicConn& of(void* user_data) { return *static_cast<QuicConn*>(user_data); }

std::shared_ptr<QuicStream> remote_stream(QuicConn& c, std::int64_t sid) {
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

int on_stream_open(ngtcp2_conn*, std::int64_t sid, void* ud) {
  auto& c = of(ud);
  c.taken_at = now_ts();
  if (ngtcp2_is_bidi_stream(sid)) remote_stream(c, sid);
  return 0;
}

// Under the stream's rx_mu: a block of `cap` bytes the reader lent and has let go of, emptied.
// Those of another size go.
std::optional<Block> reclaim_lent(QuicStream& st, std::size_t cap) {
  auto& lent = st.recv_lent;
  for (std::size_t i = 0; i < lent.size();) {
    if (lent[i].lent()) {
      ++i;
      continue;
    }
    std::atomic_thread_fence(std::memory_order_acquire);  // the holder's last reads are done
    Block b = std::move(lent[i]);
    lent[i] = std::move(lent.back());
    lent.pop_back();
    if (b.cap != cap) continue;
    b.len = 0;
    return b;
  }
  return std::nullopt;
}

// Under the stream's rx_mu: the block its next received bytes go into. A stream that has taken
// in a lot gets large blocks, so a reader that reads them where they lie copies fewer items that
// cross from one block into the next.
Block next_recv_block(QuicConn& c, QuicStream& st, std::size_t len) {
  const std::size_t cap = st.recv_total >= kLargeRecvAfter ? kLargeRecvBlock : kBlock;
  while (!st.recv_free.empty()) {
    Block b = std::move(st.recv_free.back());
    st.recv_free.pop_back();
    if (b.cap == cap) return b;
    c.ep->give_block(std::move(b));
  }
  if (auto b = reclaim_lent(st, cap)) return std::move(*b);
  if (!st.recv_small_made) {
    st.recv_small_made = true;
    return small_block(len);
  }
  if (cap == kBlock) return c.ep->take_block();
  Block b;
  b.cap = cap;
  b.data = new_block_bytes(cap);
  return b;
}

int on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t sid, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* ud, void*) {
  auto& c = of(ud);
  c.taken_at = now_ts();
  auto st = remote_stream(c, sid);
  if (!st || st->stop_sent || st->reset_received) {
    ngtcp2_conn_extend_max_stream_offset(conn, sid, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  std::lock_guard rx(st->rx_mu);
  while (len) {
    if (st->recv_chunks.empty() || st->recv_chunks.back().room() == 0) {
      st->recv_chunks.push_back(next_recv_block(c, *st, len));
    }
    auto& b = st->recv_chunks.back();
    std::size_t n = std::min(len, b.room());
    detail::copy_past_caches(b.data.get() + b.len, data, n);
    b.len += n;
    data += n;
    len -= n;
    st->recv_buffered += n;
    st->recv_total += n;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
    st->fin_received = true;
    if (st->recv_buffered == 0) c.ep->give_recv_blocks(*st);
  }
  // Readers wake once per batch of datagrams, not once per packet.
  if (!st->recv_pending) {
    st->recv_pending = true;
    c.readable.push_back(st);
  }
  return 0;
}

int on_acked(ngtcp2_conn*, std::int64_t sid, std::uint64_t offset, std::uint64_t len, void* ud,
             void*) {
  auto& c = of(ud);
  auto it = c.streams.find(sid);
  if (it == c.streams.end()) return 0;
  auto& st = *it->second;
  // A stalled reader's stack acknowledges whatever lands in its buffer: acknowledgements count
  // only once the peer has shown, by giving credit, that it reads what it is sent.
  if (offset + len > st.send_acked && st.credit_given) c.taken_at = now_ts();
  st.send_acked = std::max(st.send_acked, offset + len);
  while (!st.chunks.empty() && st.send_base + st.chunks.front().len <= st.send_acked &&
         st.unsent_idx > 0 && st.chunks.front().room() == 0) {
    st.send_base += st.chunks.front().len;
    c.ep->give_block(std::move(st.chunks.front()));
    st.chunks.pop_front();
    --st.unsent_idx;
  }
  if (st.fin_written && st.send_acked >= st.send_end) {
    st.fin_acked = true;
    // Everything was acknowledged: the last block, never filled, goes too.
    c.ep->give_all(st.chunks);
    st.send_base = st.send_end;
    st.unsent_idx = 0;
    st.unsent_pos = 0;
  }
  // Writers wake once per batch of input, when a good part of their buffer came free.
  if (!st.ack_pending) {
    st.ack_pending = true;
    c.acked.push_back(it->second);
  }
  return 0;
}

int on_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t sid, std::uint64_t code,
                    void* ud, void*) {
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
    QuicEndpoint::close_tx(*st);
    st->send_waiters.notify_all();
    st->recv_waiters.notify_all();
    if (st->handles.load() == 0 && st->handed_out) c.streams.erase(it);
  }
  if (!ngtcp2_conn_is_local_stream(conn, sid) && ngtcp2_is_bidi_stream(sid)) {
    ++c.pending_stream_credit;
  }
  return 0;
}

int on_stream_reset(ngtcp2_conn* conn, std::int64_t sid, std::uint64_t, std::uint64_t code,
                    void* ud, void*) {
  auto& c = of(ud);
  auto it = c.streams.find(sid);
  if (it == c.streams.end()) return 0;
  auto& st = *it->second;
  if (!st.reset_received) {
    std::lock_guard rx(st.rx_mu);
    st.reset_received = true;
    st.reset_code = code;
    if (st.recv_buffered) ngtcp2_conn_extend_max_offset(conn, st.recv_buffered);
    c.ep->give_recv_blocks(st);
    st.recv_buffered = 0;
  }
  st.recv_waiters.notify_all();
  return 0;
}

int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t sid, std::uint64_t, void* ud, void*) {
  auto& c = of(ud);
  auto it = c.streams.find(sid);
  if (it == c.streams.end()) return 0;
  auto& st = *it->second;
  // New credit for what was sent: the peer's reader took it out of its buffer.
  if (st.send_written > 0) {
    c.taken_at = now_ts();
    st.credit_given = true;
  }
  st.blocked = false;
  if (st.window_waiting) {
    st.window_waiting = false;
    st.send_waiters.notify_all();
  }
  if (st.has_unsent() && !st.in_sendq) {
    st.in_sendq = true;
    c.sendq.push_back(sid);
  }
  return 0;
}

int on_extend_max_local_streams(ngtcp2_conn*, std::uint64_t, void* ud) {
  of(ud).open_waiters.notify_all();
  return 0;
}

int on_handshake_completed(ngtcp2_conn*, void* ud) {
  auto& c = of(ud);
  c.taken_at = now_ts();  // a slow handshake is not the peer taking nothing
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
    c.ep->handshake_over(c);
    c.ep->incoming.push_back(c.shared_from_this());
    c.ep->accept_waiters.notify_all();
  } else if (selected != c.alpn) {
    c.alpn_failed = true;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int on_handshake_confirmed(ngtcp2_conn*, void* ud) {
  auto& c = of(ud);
  if (!c.server && c.state == ConnState::Handshaking) {
    c.state = ConnState::Open;
    if (c.dial) c.ep->dial_attempt_ended(c);
  }
  return 0;
}

void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  random_bytes(dest, len);
}

int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud) {
  auto& c = of(ud);
  cid->datalen = len;
  random_bytes(cid->data, len);
  ngtcp2_crypto_generate_stateless_reset_token(token, c.ep->reset_secret.data(),
                                               c.ep->reset_secret.size(), cid);
  c.ep->register_cid(c, cid->data, cid->datalen);
  return 0;
}

int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto& c = of(ud);
  c.ep->unregister_cid(c, cid->data, cid->datalen);
  return 0;
}

}  // namespace

ngtcp2_callbacks crypto_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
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
  cb.rand = &on_rand;
  return cb;
}

ngtcp2_callbacks QuicEndpoint::callbacks(bool server) const {
  ngtcp2_callbacks cb = crypto_callbacks(server);
  if (!server) cb.handshake_confirmed = &on_handshake_confirmed;
  cb.get_new_connection_id = &on_new_cid;
  cb.remove_connection_id = &on_remove_cid;
  cb.handshake_completed = &on_handshake_completed;
  cb.stream_open = &on_stream_open;
  cb.recv_stream_data = &on_recv_stream_data;
  cb.acked_stream_data_offset = &on_acked;
  cb.stream_close = &on_stream_close;
  cb.stream_reset = &on_stream_reset;
  cb.extend_max_stream_data = &on_extend_max_stream_data;
  cb.extend_max_local_streams_bidi = &on_extend_max_local_streams;
  return cb;
}

// ---------------------------------------------------------------------------------------------
// Handles

}  // namespace brennoak::peer::quic
