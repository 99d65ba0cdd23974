// The stream halves of QUIC connections as the application holds them: writes buffer into the
// stream's blocks within its send budget, reads take what arrived and grant the peer more.
#include "platform/peer/quic_endpoint.h"

namespace brennoak::peer::quic {

namespace {

class QuicSend final : public detail::SendBackend, public std::enable_shared_from_this<QuicSend> {
 public:
  QuicSend(std::shared_ptr<QuicEndpoint> ep, std::shared_ptr<QuicConn> c,
           std::shared_ptr<QuicStream> st, std::shared_ptr<void> handle)
      : ep_(std::move(ep)), c_(std::move(c)), st_(std::move(st)), handle_(std::move(handle)) {}

  std::uint64_t id() const override { return static_cast<std::uint64_t>(st_->id); }

  Task<Result<std::size_t>> write(std::span<const std::uint8_t> data) override {
    if (data.empty()) co_return std::size_t{0};
    if (std::size_t n = stage(data)) co_return n;
    auto self = shared_from_this();
    co_return co_await wait_for<Result<std::size_t>>(
        self, ep_->mu, st_->send_waiters, [&]() -> std::optional<Result<std::size_t>> {
          // What was staged goes first, so bytes keep their order.
          ep_->absorb_staged(*c_, *st_);
          if (ep_->awaiting_stop_code(*c_, *st_)) return std::nullopt;
          if (auto e = error()) return std::unexpected(*e);
          auto& st = *st_;
          const auto& t = ep_->opts.transport;
          std::uint64_t held = st.unacked();
          if (held >= t.send_buffer) return std::nullopt;
          // The connection's budget and the endpoint's bound what their streams buffer
          // together; each may still hold a floor of its own, so a stalled stream never
          // starves the others.
          ep_->recount(*c_);
          const std::uint64_t budget = ep_->budget_cap(*c_, st, false);
          std::uint64_t cap = ep_->within_window(*c_, st, budget);
          std::uint64_t room = cap > held ? cap - held : 0;
          if (room == 0) {
            if (budget > held) {
              st.window_waiting = true;
              return std::nullopt;
            }
            auto& w = c_->budget_waiters;
            if (w.empty()) ep_->budget_waiting.push_back(c_);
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
          {
            std::lock_guard tx(st.tx_mu);
            st.tx_taken.store(st.send_end);
            st.tx_open.store(true);
          }
          ep_->set_tx_limit(*c_, st);
          schedule();
          ep_->kick(*c_);
          return n;
        });
  }

  Task<Result<void>> write_pieces(std::span<const std::span<const std::uint8_t>> pieces) override {
    std::size_t i = 0, off = 0;
    stage_pieces(pieces, i, off);
    if (i == pieces.size()) co_return Result<void>{};
    // What did not fit goes write by write, as any backend's pieces do.
    std::vector<std::span<const std::uint8_t>> rest(pieces.begin() + static_cast<std::ptrdiff_t>(i), pieces.end());
    rest.front() = rest.front().subspan(off);
    co_return co_await detail::SendBackend::write_pieces(rest);
  }

  std::size_t write_now(std::span<const std::span<const std::uint8_t>> pieces) override {
    std::size_t i = 0, off = 0;
    return stage_pieces(pieces, i, off);
  }

  Result<void> finish() override {
    if (stage_finish()) return {};
    detail::Locked lock(ep_->mu);
    // Closed first, so the staged bytes go behind the sent ones and the spare blocks go back.
    QuicEndpoint::close_tx(*st_);
    ep_->absorb_staged(*c_, *st_);
    auto& st = *st_;
    if (st.fin_wanted || st.reset_sent) {
      return std::unexpected(PeerError::make(Kind::ClosedStream));
    }
    if (auto e = conn_error(*ep_, *c_)) return std::unexpected(*e);
    st.fin_wanted = true;
    schedule();
    ep_->kick(*c_);
    return {};
  }

  Result<void> reset(std::uint64_t code) override {
    detail::Locked lock(ep_->mu);
    // Closed first, so the staged bytes go behind the sent ones and the spare blocks go back.
    QuicEndpoint::close_tx(*st_);
    ep_->absorb_staged(*c_, *st_);
    auto& st = *st_;
    if (st.reset_sent || st.fin_acked) {
      return std::unexpected(PeerError::make(Kind::ClosedStream));
    }
    if (auto e = conn_error(*ep_, *c_)) return std::unexpected(*e);
    st.reset_sent = true;
    if (st.local && st.send_written == 0 && st.send_end > 0 && !st.closed) {
      st.reset_after_first_frame = code;
      schedule();
    } else {
      ep_->reset_send(*c_, st, code);
    }
    st.send_waiters.notify_all();
    ep_->kick(*c_);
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
    detail::Locked lock(ep_->mu);
    // Closed first, so the staged bytes go behind the sent ones and the spare blocks go back.
    QuicEndpoint::close_tx(*st_);
    ep_->absorb_staged(*c_, *st_);
    auto& st = *st_;
    st.handles.fetch_and(~QuicStream::kSendHandle);
    if (!st.fin_wanted && !st.reset_sent && !conn_error(*ep_, *c_)) {
      st.fin_wanted = true;
      schedule();
      ep_->kick(*c_);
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

  void schedule() { ep_->schedule(*c_, *st_); }

  // Without the endpoint's lock: takes what fits under the stream's staging limit, 0 when the
  // write must go through the endpoint's lock (no room, or the side is ending).
  std::size_t stage(std::span<const std::uint8_t> data) {
    const std::span<const std::uint8_t> one[1] = {data};
    std::size_t i = 0, off = 0;
    return stage_pieces(one, i, off);
  }

  // The same for pieces in order, from byte `off` of pieces[i]: one lock and at most one
  // hand-off to the I/O thread for all of them. `i` and `off` tell where it stopped.
  std::size_t stage_pieces(std::span<const std::span<const std::uint8_t>> pieces, std::size_t& i,
                           std::size_t& off) {
    auto& st = *st_;
    if (!st.tx_open.load(std::memory_order_acquire)) return 0;
    std::size_t n = 0;
    {
      std::lock_guard tx(st.tx_mu);
      if (!st.tx_open.load(std::memory_order_relaxed)) return 0;
      std::uint64_t taken = st.tx_taken.load(std::memory_order_relaxed);
      std::uint64_t limit = st.tx_limit.load(std::memory_order_acquire);
      if (taken >= limit) return 0;
      const std::uint64_t budget = limit - taken;
      while (i < pieces.size() && n < budget) {
        const auto data = pieces[i];
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(data.size() - off, budget - n));
        std::size_t done = 0;
        while (done < want) {
          if (st.tx_stage.empty() || st.tx_stage.back().room() == 0) {
            // Out of blocks: the rest goes through the endpoint's lock.
            if (st.tx_free.empty()) break;
            Block b = std::move(st.tx_free.back());
            st.tx_free.pop_back();
            b.len = 0;
            b.sealed = false;
            st.tx_stage.push_back(std::move(b));
          }
          auto& b = st.tx_stage.back();
          std::size_t k = std::min(want - done, b.room());
          std::memcpy(b.data.get() + b.len, data.data() + off + done, k);
          b.len += k;
          done += k;
        }
        off += done;
        n += done;
        if (off < data.size()) break;
        ++i;
        off = 0;
      }
      if (n == 0) return 0;
      st.tx_taken.store(taken + n, std::memory_order_relaxed);
    }
    post_staged();
    return n;
  }

  // Without the endpoint's lock, while writes stage: the end goes behind the staged bytes and
  // staging ends, so what follows takes the endpoint's lock and finds the side ending. False
  // when the finish must go through the endpoint's lock.
  bool stage_finish() {
    auto& st = *st_;
    if (!st.tx_open.load(std::memory_order_acquire)) return false;
    {
      std::lock_guard tx(st.tx_mu);
      if (!st.tx_open.load(std::memory_order_relaxed)) return false;
      st.tx_fin.store(true);
      st.tx_open.store(false);
    }
    post_staged();
    return true;
  }

  // Asks the I/O thread to take what was staged, unless it was asked and has not yet begun.
  void post_staged() {
    if (st_->tx_posted.exchange(true)) return;
    asio::post(ep_->io->executor(), [ep = ep_, c = c_, s = st_] {
      detail::WakeBatch batch;
      detail::Locked lock(ep->mu);
      s->tx_posted.store(false);
      ep->absorb_staged(*c, *s);
      if (ep->closed || !c->conn) return;
      if (c->state != ConnState::Handshaking && c->state != ConnState::Open) return;
      if (s->tx_open.load(std::memory_order_relaxed)) {
        ep->recount(*c);
        ep->set_tx_limit(*c, *s);
      }
      ep->flush(*c);
    });
  }

  void forget_if_done() {
    if (st_->handles.load() == 0 && st_->closed) c_->streams.erase(st_->id);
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
    using R = Result<std::optional<std::size_t>>;
    if (into.empty()) co_return std::optional<std::size_t>(0);
    // Bytes already here, or the end, are taken under the stream's own lock; the endpoint's lock
    // is needed only to wait, or for what else a read may meet (a stop, a reset, a failure).
    auto ready = [&]() -> std::optional<R> {
      std::size_t n = 0;
      {
        std::lock_guard rx(st_->rx_mu);
        n = take(into);
        if (!n && ended()) return R(std::optional<std::size_t>());
      }
      if (!n) return std::nullopt;
      ep_->credit_read(*c_, *st_, n);
      return R(std::optional<std::size_t>(n));
    };
    if (auto now = ready()) co_return std::move(*now);
    auto self = shared_from_this();
    co_return co_await wait_for<R>(
        self, ep_->mu, st_->recv_waiters,
        [&]() -> std::optional<R> {
          auto& st = *st_;
          if (st.stop_sent) return std::unexpected(PeerError::make(Kind::ClosedStream));
          std::size_t n = 0;
          {
            std::lock_guard rx(st.rx_mu);
            n = take(into);
          }
          if (n) {
            grant_now(n);
            return std::optional<std::size_t>(n);
          }
          if (auto end = at_end()) {
            if (!*end) return std::unexpected(end->error());
            return std::optional<std::size_t>();
          }
          return std::nullopt;
        },
        ready);
  }

  Task<Result<std::optional<RecvChunk>>> read_chunk(std::size_t max) override {
    using R = Result<std::optional<RecvChunk>>;
    if (max == 0) co_return std::optional<RecvChunk>(RecvChunk{});
    auto ready = [&]() -> std::optional<R> {
      std::optional<RecvChunk> got;
      {
        std::lock_guard rx(st_->rx_mu);
        got = lend(max);
        if (!got && ended()) return R(std::optional<RecvChunk>());
      }
      if (!got) return std::nullopt;
      ep_->credit_read(*c_, *st_, got->bytes.size());
      return R(std::move(got));
    };
    if (auto now = ready()) co_return std::move(*now);
    auto self = shared_from_this();
    co_return co_await wait_for<R>(
        self, ep_->mu, st_->recv_waiters,
        [&]() -> std::optional<R> {
          auto& st = *st_;
          if (st.stop_sent) return std::unexpected(PeerError::make(Kind::ClosedStream));
          std::optional<RecvChunk> got;
          {
            std::lock_guard rx(st.rx_mu);
            got = lend(max);
          }
          if (got) {
            grant_now(got->bytes.size());
            return got;
          }
          if (auto end = at_end()) {
            if (!*end) return std::unexpected(end->error());
            return std::optional<RecvChunk>();
          }
          return std::nullopt;
        },
        ready);
  }

  Result<void> stop(std::uint64_t code) override {
    detail::Locked lock(ep_->mu);
    return stop_locked(code);
  }

  void drop() override {
    auto read_to_end = [&] {
      std::lock_guard rx(st_->rx_mu);
      return st_->end_read || (st_->fin_received && st_->recv_buffered == 0);
    };
    // Read to its end, there is nothing to stop; with the send half still held, what lets go of
    // that half forgets the stream. So the reader that took the end lets go without meeting the
    // I/O thread on the endpoint's lock. An end once reached stays reached.
    bool at_end = read_to_end();
    if (at_end && (st_->handles.fetch_and(~QuicStream::kRecvHandle) & QuicStream::kSendHandle)) return;
    detail::Locked lock(ep_->mu);
    st_->handles.fetch_and(~QuicStream::kRecvHandle);
    if (!at_end) at_end = read_to_end();
    if (!at_end && !st_->stop_sent && !st_->reset_received && !conn_error(*ep_, *c_)) {
      stop_locked(0);
    }
    if (st_->handles.load() == 0 && st_->closed) c_->streams.erase(st_->id);
  }

 private:
  Result<void> stop_locked(std::uint64_t code) {
    auto& st = *st_;
    if (st.stop_sent) return std::unexpected(PeerError::make(Kind::ClosedStream));
    if (auto e = conn_error(*ep_, *c_)) return std::unexpected(*e);
    std::lock_guard rx(st.rx_mu);
    st.stop_sent = true;
    if (!st.closed && !st.end_read && !st.reset_received) {
      ngtcp2_conn_shutdown_stream_read(c_->conn, st.id, code);
    }
    if (st.recv_buffered && c_->conn) ngtcp2_conn_extend_max_offset(c_->conn, st.recv_buffered);
    ep_->give_recv_blocks(st);
    st.recv_buffered = 0;
    st.recv_waiters.notify_all();
    ep_->kick(*c_);
    return {};
  }

  // Under the endpoint's lock: `n` bytes were taken, the peer may send as many more.
  void grant_now(std::size_t n) {
    if (!c_->conn) return;
    ngtcp2_conn_extend_max_stream_offset(c_->conn, st_->id, n);
    ngtcp2_conn_extend_max_offset(c_->conn, n);
    c_->credit_unflushed += n;
    if (c_->credit_unflushed >= ep_->credit_kick()) ep_->kick(*c_);
  }

  // Under the endpoint's lock, with nothing left to read: the end of the stream (true), its
  // failure, or none while more may come.
  std::optional<Result<bool>> at_end() {
    auto& st = *st_;
    if (st.reset_received) return std::unexpected(PeerError::make(Kind::Reset, {}, st.reset_code));
    if (st.fin_received) {
      std::lock_guard rx(st.rx_mu);
      st.end_read = true;
      return true;
    }
    if (auto e = conn_error(*ep_, *c_)) return std::unexpected(*e);
    return std::nullopt;
  }

  // Under the stream's lock, with nothing left to read: whether the stream ended with its last
  // byte, as at_end finds it (a reset or a stop is for the endpoint's lock to tell).
  bool ended() {
    auto& st = *st_;
    if (!st.fin_received || st.reset_received || st.stop_sent || st.recv_buffered) return false;
    st.end_read = true;
    return true;
  }

  // Under the stream's lock. Emptied blocks stay with the stream for the bytes that follow.
  std::size_t take(std::span<std::uint8_t> into) {
    auto& st = *st_;
    std::size_t done = 0;
    while (done < into.size() && !st.recv_chunks.empty()) {
      auto& ch = st.recv_chunks.front();
      std::size_t n = std::min(into.size() - done, ch.len - st.recv_pos);
      std::memcpy(into.data() + done, ch.data.get() + st.recv_pos, n);
      done += n;
      st.recv_pos += n;
      if (st.recv_pos == ch.len && !front_read()) break;
    }
    taken(done);
    return done;
  }

  // Under the stream's lock: up to `max` bytes of the front block, lent to the caller rather
  // than copied; none when nothing is buffered.
  std::optional<RecvChunk> lend(std::size_t max) {
    auto& st = *st_;
    if (st.recv_chunks.empty()) return std::nullopt;
    auto& ch = st.recv_chunks.front();
    std::size_t n = std::min(max, ch.len - st.recv_pos);
    if (n == 0) return std::nullopt;
    RecvChunk out{ch.data, std::span<const std::uint8_t>(ch.data.get() + st.recv_pos, n)};
    st.recv_pos += n;
    if (st.recv_pos == ch.len) front_read();
    taken(n);
    return out;
  }

  // Under the stream's lock, the front block read to its end: false when it stays the front,
  // the block the next bytes go into. Blocks that were lent wait among the lent ones until the
  // reader lets go of them; the others stay with the stream for the bytes that follow.
  bool front_read() {
    auto& st = *st_;
    auto& ch = st.recv_chunks.front();
    if (st.recv_chunks.size() == 1) {
      if (!ch.lent()) {
        // The only block: start it over rather than hand it back.
        ch.len = 0;
        st.recv_pos = 0;
        return false;
      }
      // What was lent stays as it is; the next bytes go behind it while it has room.
      if (ch.room() > 0) return false;
    }
    if (ch.cap >= kBlock) {
      if (ch.lent()) {
        if (st.recv_lent.size() < kRecvKeptBytes / ch.cap) st.recv_lent.push_back(std::move(ch));
      } else if (st.recv_free.size() < kRecvKeptBytes / ch.cap) {
        ch.len = 0;
        st.recv_free.push_back(std::move(ch));
      }
    }
    st.recv_chunks.pop_front();
    st.recv_pos = 0;
    return true;
  }

  // Under the stream's lock: `n` bytes left the stream's buffers.
  void taken(std::size_t n) {
    auto& st = *st_;
    st.recv_buffered -= n;
    if (st.fin_received && st.recv_buffered == 0) {
      // Nothing more comes: the blocks go back to the heap (the endpoint's spares need its lock).
      st.recv_chunks.clear();
      st.recv_free.clear();
      st.recv_lent.clear();
      st.recv_pos = 0;
    }
  }

  std::shared_ptr<QuicEndpoint> ep_;
  std::shared_ptr<QuicConn> c_;
  std::shared_ptr<QuicStream> st_;
  std::shared_ptr<void> handle_;
};

}  // namespace

BiStream stream_halves(std::shared_ptr<QuicEndpoint> ep, std::shared_ptr<QuicConn> c,
                       std::shared_ptr<QuicStream> st, std::shared_ptr<void> keep) {
  BiStream bi;
  bi.send = SendStream(std::make_shared<QuicSend>(ep, c, st, keep));
  bi.recv = RecvStream(
      std::make_shared<QuicRecv>(std::move(ep), std::move(c), std::move(st), std::move(keep)));
  return bi;
}

}  // namespace brennoak::peer::quic
