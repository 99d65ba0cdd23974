/*
 * Passes bytes between two connection ends in one process. Each stream is a pair of Pipes, one per
 * direction, and a Pipe is shared by the MemSend that fills it and the MemRecv that drains it;
 * opening a stream queues the far half in Shared for accept_bi(). Reads, writes and accepts look
 * at the state under a mutex and, with nothing to do, release it, sleep on a Signal and look
 * again, so a change they wait for must be followed by a notify(). Closing either end marks both
 * sides and the pipes still alive.
 */
#include "blobs/util/memory_stream.h"

#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <deque>
#include <mutex>
#include <variant>

#include "platform/runtime/channel.h"

namespace brennoak::blobs {

namespace {

using peer::PeerError;
using peer::Result;
using peer::Task;
using K = PeerError::Kind;

// A one-slot wake-up: a waiter that finds nothing to do sleeps on it; every change signals it.
struct Signal {
  Signal() {
    auto [t, r] = runtime::channel<std::monostate>(1);
    tx.emplace(std::move(t));
    rx.emplace(std::move(r));
  }
  // A full slot drops the new token without loss, since the waiter rereads the whole state when it
  // wakes. A token sent between a waiter's check and its wait() stays in the slot, so that wait()
  // returns at once.
  void notify() { (void)tx->try_send(std::monostate{}); }
  Task<void> wait() {
    auto v = co_await rx->recv();
    // No value means the channel has ended; returning normally would leave the callers' loops
    // spinning.
    if (!v) throw asio::system_error(asio::error::operation_aborted);
  }
  std::optional<runtime::Sender<std::monostate>> tx;
  std::optional<runtime::Receiver<std::monostate>> rx;
};

// One direction of a stream.
struct Pipe {
  explicit Pipe(std::size_t c, std::uint64_t i) : cap(c), id(i) {}
  std::mutex mutex;
  std::deque<std::uint8_t> buffer;
  std::size_t cap;
  std::uint64_t id;
  // Set by finish() or by dropping the sender. It and reset_code exclude each other: whichever
  // comes first bars the other.
  bool finished = false;
  std::optional<std::uint64_t> reset_code;
  std::optional<std::uint64_t> stop_code;
  // Set once read() has reported the end; from then on stop() fails and stopped() answers with no
  // code.
  bool read_to_end = false;
  std::optional<PeerError> writer_error;  // the connection ended
  std::optional<PeerError> reader_error;
  Signal data;  // wakes the reader
  Signal room;  // wakes the writer
};

class MemSend final : public peer::detail::SendBackend {
 public:
  explicit MemSend(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  std::uint64_t id() const override { return p_->id; }
  // May take only part of `data`: with cap 8 and 6 bytes buffered, a 5-byte write stores 2 and
  // returns 2, and the caller must offer the other 3 again. It waits only when the buffer is full.
  Task<Result<std::size_t>> write(std::span<const std::uint8_t> data) override {
    if (data.empty()) co_return std::size_t{0};
    for (;;) {
      {
        std::lock_guard lock(p_->mutex);
        // The connection's end is checked first, so it hides a stop code that is also set.
        if (p_->writer_error) co_return std::unexpected(*p_->writer_error);
        if (p_->finished || p_->reset_code) co_return std::unexpected(PeerError::make(K::ClosedStream));
        if (p_->stop_code) co_return std::unexpected(PeerError::make(K::Stopped, {}, *p_->stop_code));
        std::size_t room = p_->cap - std::min(p_->cap, p_->buffer.size());
        if (room > 0) {
          std::size_t n = std::min(room, data.size());
          p_->buffer.insert(p_->buffer.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
          p_->data.notify();
          co_return n;
        }
      }
      // The inner block has released the mutex by now; holding it while suspended would keep the
      // reader from making room.
      co_await p_->room.wait();
    }
  }
  Result<void> finish() override {
    std::lock_guard lock(p_->mutex);
    if (p_->finished || p_->reset_code) return std::unexpected(PeerError::make(K::ClosedStream));
    // Bytes already buffered stay readable; read() reports the end only after they are drained.
    p_->finished = true;
    p_->data.notify();
    return {};
  }
  Result<void> reset(std::uint64_t code) override {
    std::lock_guard lock(p_->mutex);
    if (p_->finished || p_->reset_code) return std::unexpected(PeerError::make(K::ClosedStream));
    p_->reset_code = code;
    // Unlike finish(), a reset throws away what the reader has not yet taken.
    p_->buffer.clear();
    p_->data.notify();
    return {};
  }
  // Completes with the stop code, with no code once the reader has seen the end, or with the
  // connection's error. It sleeps on the writer's signal, which is why stop() and the end of a
  // read notify `room`.
  Task<Result<std::optional<std::uint64_t>>> stopped() override {
    for (;;) {
      {
        std::lock_guard lock(p_->mutex);
        if (p_->stop_code) co_return std::optional<std::uint64_t>(*p_->stop_code);
        if (p_->read_to_end) co_return std::optional<std::uint64_t>();
        if (p_->writer_error) co_return std::unexpected(*p_->writer_error);
      }
      co_await p_->room.wait();
    }
  }
  void drop() override {
    std::lock_guard lock(p_->mutex);
    // A sender let go without finish() or reset() ends its stream normally, so the reader still
    // gets the buffered bytes and then the end.
    if (!p_->finished && !p_->reset_code) {
      p_->finished = true;
      p_->data.notify();
    }
  }

 private:
  std::shared_ptr<Pipe> p_;
};

class MemRecv final : public peer::detail::RecvBackend {
 public:
  explicit MemRecv(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  std::uint64_t id() const override { return p_->id; }
  // The order of the checks is the contract: a stop or reset wins over buffered bytes, but bytes
  // and a normal end win over a closed connection, so data written before the close can still be
  // drained. An empty optional is the end of the stream; 0 is returned only for an empty `into`.
  Task<Result<std::optional<std::size_t>>> read(std::span<std::uint8_t> into) override {
    if (into.empty()) co_return std::optional<std::size_t>(0);
    for (;;) {
      {
        std::lock_guard lock(p_->mutex);
        if (p_->stop_code) co_return std::unexpected(PeerError::make(K::ClosedStream));
        if (p_->reset_code) co_return std::unexpected(PeerError::make(K::Reset, {}, *p_->reset_code));
        if (!p_->buffer.empty()) {
          std::size_t n = std::min(into.size(), p_->buffer.size());
          std::copy_n(p_->buffer.begin(), n, into.begin());
          p_->buffer.erase(p_->buffer.begin(), p_->buffer.begin() + static_cast<std::ptrdiff_t>(n));
          p_->room.notify();
          co_return std::optional<std::size_t>(n);
        }
        if (p_->finished) {
          p_->read_to_end = true;
          // Nothing was freed here; this wakes a sender waiting in stopped().
          p_->room.notify();
          co_return std::optional<std::size_t>();
        }
        if (p_->reader_error) co_return std::unexpected(*p_->reader_error);
      }
      co_await p_->data.wait();
    }
  }
  Result<void> stop(std::uint64_t code) override {
    std::lock_guard lock(p_->mutex);
    if (p_->stop_code || p_->read_to_end) return std::unexpected(PeerError::make(K::ClosedStream));
    p_->stop_code = code;
    p_->room.notify();
    p_->data.notify();  // a read waiting now fails, as on a real stream
    return {};
  }
  void drop() override {
    std::lock_guard lock(p_->mutex);
    if (!p_->stop_code && !p_->read_to_end) {
      // Letting go of a receiver before its end counts as a stop with code 0, so a writer waiting
      // for room fails instead of waiting on.
      p_->stop_code = 0;
      p_->room.notify();
    }
  }

 private:
  std::shared_ptr<Pipe> p_;
};

struct Shared {
  std::mutex mutex;
  std::size_t buffer;
  std::uint64_t id;
  // Each side steps by 4 from its own start: side 0 opens 0, 4, 8 and side 1 opens 1, 5, 9, so the
  // ids never meet.
  std::uint64_t next_stream[2] = {0, 1};
  std::optional<PeerError> closed[2];  // as each side sees it
  // Weak, so that the stream halves alone own their pipes; close() skips those already gone.
  std::vector<std::weak_ptr<Pipe>> pipes;
  // Streams opened by side s wait in accept[1 - s].
  std::deque<peer::BiStream> accept[2];
  Signal accept_signal[2];
};

class MemConnection final : public peer::detail::ConnectionBackend {
 public:
  MemConnection(std::shared_ptr<Shared> s, int side, peer::Executor ex)
      : s_(std::move(s)), side_(side), ex_(std::move(ex)) {}
  // Destroying either end closes the connection for both, unless it was closed before.
  ~MemConnection() override { close(0, ""); }

  peer::NodeId remote_node_id() const override { return {}; }
  std::uint64_t id() const override { return s_->id + static_cast<std::uint64_t>(side_); }
  std::string alpn() const override { return "memory"; }

  // Both pipes carry the same stream id, and the two ends hold them crosswise. The far half is
  // queued at once, before a byte is written.
  Task<Result<peer::BiStream>> open_bi() override {
    std::lock_guard lock(s_->mutex);
    if (s_->closed[side_]) co_return std::unexpected(*s_->closed[side_]);
    std::uint64_t sid = s_->next_stream[side_];
    s_->next_stream[side_] += 4;
    auto out = std::make_shared<Pipe>(s_->buffer, sid);   // this side writes
    auto back = std::make_shared<Pipe>(s_->buffer, sid);  // this side reads
    s_->pipes.push_back(out);
    s_->pipes.push_back(back);
    peer::BiStream mine{peer::SendStream(std::make_shared<MemSend>(out)),
                        peer::RecvStream(std::make_shared<MemRecv>(back))};
    peer::BiStream theirs{peer::SendStream(std::make_shared<MemSend>(back)),
                          peer::RecvStream(std::make_shared<MemRecv>(out))};
    s_->accept[1 - side_].push_back(std::move(theirs));
    s_->accept_signal[1 - side_].notify();
    co_return std::move(mine);
  }

  Task<Result<peer::BiStream>> accept_bi() override {
    for (;;) {
      {
        std::lock_guard lock(s_->mutex);
        // The queue comes before the close check: streams opened before the close are still handed
        // out after it.
        if (!s_->accept[side_].empty()) {
          auto b = std::move(s_->accept[side_].front());
          s_->accept[side_].pop_front();
          co_return std::move(b);
        }
        if (s_->closed[side_]) co_return std::unexpected(*s_->closed[side_]);
      }
      co_await s_->accept_signal[side_].wait();
    }
  }

  void close(std::uint64_t code, std::string_view reason) override {
    std::lock_guard lock(s_->mutex);
    // The first close wins. Both entries are set together, so looking at this side's own is
    // enough.
    if (s_->closed[side_]) return;
    s_->closed[side_] = PeerError::make(K::LocallyClosed, std::string(reason), code);
    s_->closed[1 - side_] = PeerError::make(K::ApplicationClosed, std::string(reason), code);
    for (auto& w : s_->pipes) {
      if (auto p = w.lock()) {
        // The connection's mutex is taken before a pipe's; code that takes both must keep this
        // order or it can deadlock. The guard is declared after `p`, so it unlocks before what may
        // be the last reference goes.
        std::lock_guard pl(p->mutex);
        // Which end of the pipe is which side is not kept; both ends see the close as the peer's.
        p->writer_error = p->reader_error = *s_->closed[1 - side_];
        p->data.notify();
        p->room.notify();
      }
    }
    s_->accept_signal[0].notify();
    s_->accept_signal[1].notify();
  }

  Task<PeerError> closed() override {
    for (;;) {
      {
        std::lock_guard lock(s_->mutex);
        if (s_->closed[side_]) co_return *s_->closed[side_];
      }
      // Polls every 5 ms instead of waiting on accept_signal, whose single token accept_bi()
      // needs, so a close may be noticed that much later.
      asio::steady_timer t(ex_, std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
  }
  std::optional<PeerError> close_reason() const override {
    std::lock_guard lock(s_->mutex);
    return s_->closed[side_];
  }
  peer::PathsView paths() const override { return {}; }
  std::shared_ptr<peer::detail::PathWatchBackend> watch_paths() override { return nullptr; }
  std::chrono::microseconds rtt() const override { return std::chrono::microseconds(0); }
  std::chrono::steady_clock::time_point taken_at() const override { return std::chrono::steady_clock::now(); }
  bool awaits_answer() const override { return false; }

 private:
  std::shared_ptr<Shared> s_;
  int side_;
  peer::Executor ex_;
};

}  // namespace

std::pair<peer::Connection, peer::Connection> memory_connection_pair(peer::Executor executor,
                                                                     std::size_t buffer) {
  auto shared = std::make_shared<Shared>();
  // With a capacity of 0, write() would never find room and would wait forever.
  shared->buffer = buffer == 0 ? 1 : buffer;
  shared->id = peer::detail::next_connection_id();
  return {peer::Connection(std::make_shared<MemConnection>(shared, 0, executor)),
          peer::Connection(std::make_shared<MemConnection>(shared, 1, executor))};
}

}  // namespace brennoak::blobs
