/*
 * Runs a peer network inside one process: endpoints find each other in a map by node id, and a
 * dial makes a link object that both sides share. A write appends to a deque in that link and the
 * other side's read takes from it. What changes is kept under the one mutex of MemNet. Handles
 * hold shared pointers to that state and wait by giving wait_for a condition; whoever changes the
 * state wakes the wait lists. Every link ends through MemNet::end, which sets both sides' reasons
 * before waking anyone.
 */
#include "platform/peer/memory.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "platform/peer/path_watch.h"
#include "platform/peer/wait.h"

namespace brennoak::peer {

using Kind = PeerError::Kind;
using detail::WaitList;
using detail::wait_for;

namespace detail {

struct MemEp;
struct MemLink;

// One direction of a stream. Readers wait for bytes or an end; the writers list serves both writes
// waiting for room and stopped(). Once set, fin, reset and stop are not taken back. fin leaves the
// buffered bytes readable, while reset and stop discard them.
struct MemPipe {
  std::deque<std::uint8_t> data;
  bool fin = false;
  std::optional<std::uint64_t> reset;  // by the writer
  std::optional<std::uint64_t> stop;   // by the reader
  bool end_seen = false;               // the reader read the end
  bool writer_gone = false;
  bool reader_gone = false;
  WaitList readers;
  WaitList writers;
};

// Both sides work on the same object: a side sends into pipe[side] and receives from pipe[1 -
// side].
struct MemStream {
  std::uint64_t id = 0;
  MemPipe pipe[2];  // pipe[i] carries side i's bytes to the other side
};

using MemWatch = PathWatch;

// A path only labels and counts traffic. Bytes go through the stream's pipe whatever paths exist,
// so closing or switching one holds nothing up.
struct MemPath {
  std::uint64_t id = 0;
  PathKind kind = PathKind::Direct;
  std::optional<RelayUrl> relay;
  bool open = true;
  // Only arrivals are counted; what one side sent is the other side's figure.
  std::uint64_t received[2] = {0, 0};  // by side
};

// Arrays are indexed by side. The link and its endpoints own each other through ep and
// MemEp::links, and that cycle lasts until MemNet::end takes the link out of the sets, so a link
// has to be ended there, not merely let go.
struct MemLink {
  std::shared_ptr<MemEp> ep[2];  // 0 the dialler, 1 the acceptor
  // One id for each side, so the two handles of a link can be told apart; either id finds the
  // link.
  std::uint64_t conn_id[2] = {next_connection_id(), next_connection_id()};
  std::string alpn;
  // Both empty while the link lives, both set together by MemNet::end.
  std::optional<PeerError> error[2];
  std::deque<std::shared_ptr<MemStream>> incoming[2];
  std::uint64_t next_stream[2] = {0, 1};
  WaitList accept_waiters[2];
  WaitList closed_waiters[2];
  std::vector<MemPath> paths;
  // The path that bytes are counted on; empty when none is selected.
  std::optional<std::uint64_t> selected;
  std::uint64_t next_path = 0;
  std::vector<std::shared_ptr<MemStream>> streams;
  // Weak, so the link does not keep a watch alive for a handle that is gone.
  std::vector<std::weak_ptr<MemWatch>> watchers[2];
};

// Node, address, relays and local_only are set in bind() before a handle exists and stay as they
// are, so handles read them without the lock. The other fields need it.
struct MemEp {
  NodeId node;
  SocketAddr addr;
  std::vector<std::string> alpns;
  std::vector<RelayUrl> relays;
  bool local_only = false;
  bool closed = false;
  TurnAway turn_away;
  std::deque<std::shared_ptr<MemLink>> incoming;
  WaitList accept_waiters;
  std::set<std::shared_ptr<MemLink>> links;
};

struct MemNet : std::enable_shared_from_this<MemNet> {
  explicit MemNet(Executor e) : ex(std::move(e)) {}
  // One mutex for the whole network: ending a link changes both endpoints and every stream on it,
  // and a single lock leaves no lock order to keep.
  mutable detail::Mutex mu;
  Executor ex;
  std::map<NodeId, std::shared_ptr<MemEp>> endpoints;
  std::set<NodeId> unreachable;
  PathKind first_kind = PathKind::Direct;
  // The most bytes one pipe buffers before its writer waits. Each write looks at it afresh, so a
  // change also reaches streams already open.
  std::size_t window = 64 * 1024;
  std::uint32_t next_host = 1;
  std::set<std::shared_ptr<MemLink>> links;

  // --- under mu ------------------------------------------------------------------------------

  void emit(MemLink& l, const PathEvent& ev) {
    for (auto& side : l.watchers) emit_path_event(side, ev);
  }

  // Wakes everything that can wait on the link. The errors must be set before this: a woken waiter
  // tests its condition again, and without an error it would find no answer and go on waiting.
  void wake(MemLink& l) {
    for (int i = 0; i < 2; ++i) {
      l.accept_waiters[i].notify_all();
      l.closed_waiters[i].notify_all();
      end_path_watches(l.watchers[i]);
    }
    for (auto& st : l.streams) {
      for (auto& p : st->pipe) {
        p.readers.notify_all();
        p.writers.notify_all();
      }
    }
  }

  // Ends the link with the given reasons for each side.
  void end(MemLink& l, PeerError side0, PeerError side1) {
    // The first reason stands. A handle's destructor closes too, so a later close must not replace
    // what the sides were already told.
    if (l.error[0] || l.error[1]) return;
    l.error[0] = std::move(side0);
    l.error[1] = std::move(side1);
    wake(l);
    // The sets and queues hold shared pointers, so erasing needs the owning pointer. Holding it
    // here also keeps the link alive while its entries go.
    auto self = find_link(l);
    for (auto& ep : l.ep) {
      ep->links.erase(self);
      std::erase(ep->incoming, self);
    }
    links.erase(self);
  }

  std::shared_ptr<MemLink> find_link(MemLink& l) {
    for (auto& x : links) {
      if (x.get() == &l) return x;
    }
    for (auto& ep : l.ep) {
      for (auto& x : ep->links) {
        if (x.get() == &l) return x;
      }
    }
    return nullptr;
  }

  // Gives the link and the side the id belongs to, or a null link. An ended link is no longer in
  // the set, so its ids find nothing.
  std::pair<std::shared_ptr<MemLink>, int> by_conn_id(std::uint64_t id) {
    for (auto& l : links) {
      if (l->conn_id[0] == id) return {l, 0};
      if (l->conn_id[1] == id) return {l, 1};
    }
    return {nullptr, 0};
  }

  void close_endpoint(MemEp& ep) {
    if (ep.closed) return;
    ep.closed = true;
    // A copy, because end() erases from ep.links while this loop runs.
    auto links_now = ep.links;
    for (auto& l : links_now) {
      int me = l->ep[0].get() == &ep ? 0 : 1;
      PeerError mine = PeerError::make(Kind::EndpointClosed);
      // The peer can't tell this from an ordinary close with code 0.
      PeerError theirs = PeerError::make(Kind::ApplicationClosed, "", 0);
      if (me == 0) {
        end(*l, mine, theirs);
      } else {
        end(*l, theirs, mine);
      }
    }
    ep.incoming.clear();
    // Waiting accepts wake to an empty queue and a closed endpoint, and return EndpointClosed.
    ep.accept_waiters.notify_all();
    auto it = endpoints.find(ep.node);
    if (it != endpoints.end() && it->second.get() == &ep) endpoints.erase(it);
  }
};

std::optional<PeerError> link_error(const MemLink& l, int side) { return l.error[side]; }

// --- stream halves ---------------------------------------------------------------------------

class MemSend final : public SendBackend, public std::enable_shared_from_this<MemSend> {
 public:
  // conn holds the connection handle. That handle closes the link when destroyed, so a stream half
  // must keep it alive for as long as the half is in use.
  MemSend(std::shared_ptr<MemNet> net, std::shared_ptr<MemLink> l, int side,
          std::shared_ptr<MemStream> st, std::shared_ptr<void> conn)
      : net_(std::move(net)), l_(std::move(l)), side_(side), st_(std::move(st)),
        conn_(std::move(conn)) {}

  std::uint64_t id() const override { return st_->id; }

  // May take only part of the data and returns how much. The bytes are copied when there is room,
  // not before, so the caller's buffer must stay valid until the task is done.
  Task<Result<std::size_t>> write(std::span<const std::uint8_t> data) override {
    if (data.empty()) co_return std::size_t{0};
    auto self = shared_from_this();
    co_return co_await wait_for<Result<std::size_t>>(
        self, net_->mu, pipe().writers, [&]() -> std::optional<Result<std::size_t>> {
          auto& p = pipe();
          if (p.fin || p.reset) return std::unexpected(PeerError::make(Kind::ClosedStream));
          if (p.stop) return std::unexpected(PeerError::make(Kind::Stopped, {}, *p.stop));
          if (auto e = link_error(*l_, side_)) return std::unexpected(*e);
          // An empty optional means keep waiting; here until a read makes room.
          if (p.data.size() >= net_->window) return std::nullopt;
          // With a window of 65536 and 65000 bytes buffered, a write of 1000 takes 536.
          std::size_t n = std::min(data.size(), net_->window - p.data.size());
          p.data.insert(p.data.end(), data.begin(), data.begin() + n);
          for (auto& path : l_->paths) {
            // Counted on writing, whether or not the peer ever reads the bytes. With no path
            // selected they are counted nowhere.
            if (l_->selected && path.id == *l_->selected) path.received[1 - side_] += n;
          }
          p.readers.notify_all();
          return n;
        });
  }

  Result<void> finish() override {
    detail::Locked lock(net_->mu);
    auto& p = pipe();
    if (p.fin || p.reset) return std::unexpected(PeerError::make(Kind::ClosedStream));
    if (auto e = link_error(*l_, side_)) return std::unexpected(*e);
    p.fin = true;
    p.readers.notify_all();
    // A write still waiting for room has to wake and fail with ClosedStream.
    p.writers.notify_all();
    return {};
  }

  Result<void> reset(std::uint64_t code) override {
    detail::Locked lock(net_->mu);
    auto& p = pipe();
    // A finished stream can still be reset until the reader has read its end; after that there is
    // nothing left to abandon.
    if (p.reset || (p.fin && p.end_seen)) {
      return std::unexpected(PeerError::make(Kind::ClosedStream));
    }
    if (auto e = link_error(*l_, side_)) return std::unexpected(*e);
    p.reset = code;
    p.data.clear();
    p.readers.notify_all();
    p.writers.notify_all();
    return {};
  }

  // Completes with the reader's stop code, or with no code once the stream was reset or its end
  // was read. Finishing alone is not enough, since the reader may still stop before it gets to the
  // end.
  Task<Result<std::optional<std::uint64_t>>> stopped() override {
    auto self = shared_from_this();
    co_return co_await wait_for<Result<std::optional<std::uint64_t>>>(
        self, net_->mu, pipe().writers,
        [&]() -> std::optional<Result<std::optional<std::uint64_t>>> {
          auto& p = pipe();
          if (p.stop) return std::optional<std::uint64_t>(*p.stop);
          if (p.reset || (p.fin && p.end_seen)) return std::optional<std::uint64_t>();
          if (auto e = link_error(*l_, side_)) return std::unexpected(*e);
          return std::nullopt;
        });
  }

  void drop() override {
    detail::Locked lock(net_->mu);
    auto& p = pipe();
    p.writer_gone = true;
    // Bytes already buffered stay, so the reader gets them and then the end.
    if (!p.fin && !p.reset && !link_error(*l_, side_)) {
      p.fin = true;
      p.readers.notify_all();
    }
  }

 private:
  MemPipe& pipe() { return st_->pipe[side_]; }

  std::shared_ptr<MemNet> net_;
  std::shared_ptr<MemLink> l_;
  int side_;
  std::shared_ptr<MemStream> st_;
  std::shared_ptr<void> conn_;
};

class MemRecv final : public RecvBackend, public std::enable_shared_from_this<MemRecv> {
 public:
  MemRecv(std::shared_ptr<MemNet> net, std::shared_ptr<MemLink> l, int side,
          std::shared_ptr<MemStream> st, std::shared_ptr<void> conn)
      : net_(std::move(net)), l_(std::move(l)), side_(side), st_(std::move(st)),
        conn_(std::move(conn)) {}

  std::uint64_t id() const override { return st_->id; }

  Task<Result<std::optional<std::size_t>>> read(std::span<std::uint8_t> into) override {
    // Zero bytes is not the end of the stream: the end is an empty optional.
    if (into.empty()) co_return std::optional<std::size_t>(0);
    auto self = shared_from_this();
    co_return co_await wait_for<Result<std::optional<std::size_t>>>(
        self, net_->mu, pipe().readers,
        [&]() -> std::optional<Result<std::optional<std::size_t>>> {
          auto& p = pipe();
          if (p.stop) return std::unexpected(PeerError::make(Kind::ClosedStream));
          if (p.reset) return std::unexpected(PeerError::make(Kind::Reset, {}, *p.reset));
          // Buffered bytes come before the end and before a link error, so what was written before
          // the link closed can still be read. A reset or stop has emptied the buffer and is
          // reported above.
          if (!p.data.empty()) {
            std::size_t n = std::min(into.size(), p.data.size());
            std::copy_n(p.data.begin(), n, into.begin());
            p.data.erase(p.data.begin(), p.data.begin() + static_cast<std::ptrdiff_t>(n));
            p.writers.notify_all();
            return std::optional<std::size_t>(n);
          }
          if (p.fin) {
            // Lets the writer's stopped() complete, and from now on reset() is refused.
            p.end_seen = true;
            p.writers.notify_all();
            return std::optional<std::size_t>();
          }
          if (auto e = link_error(*l_, side_)) return std::unexpected(*e);
          return std::nullopt;
        });
  }

  Result<void> stop(std::uint64_t code) override {
    detail::Locked lock(net_->mu);
    return stop_locked(code);
  }

  void drop() override {
    detail::Locked lock(net_->mu);
    auto& p = pipe();
    p.reader_gone = true;
    // Finished with nothing left in the buffer counts as read to the end, even if no read has
    // returned that end yet, so no stop is sent.
    bool at_end = p.end_seen || (p.fin && p.data.empty());
    if (!at_end && !p.stop && !p.reset && !link_error(*l_, side_)) stop_locked(0);
  }

 private:
  // Needs mu held; drop() calls it with the lock it already has. A second stop gives ClosedStream
  // and leaves the first code in place.
  Result<void> stop_locked(std::uint64_t code) {
    auto& p = pipe();
    if (p.stop) return std::unexpected(PeerError::make(Kind::ClosedStream));
    if (auto e = link_error(*l_, side_)) return std::unexpected(*e);
    p.stop = code;
    // Nobody will read these. Emptying the buffer and waking the writers makes a waiting write
    // fail with Stopped.
    p.data.clear();
    p.readers.notify_all();
    p.writers.notify_all();
    return {};
  }

  // The other side's bytes.
  MemPipe& pipe() { return st_->pipe[1 - side_]; }

  std::shared_ptr<MemNet> net_;
  std::shared_ptr<MemLink> l_;
  int side_;
  std::shared_ptr<MemStream> st_;
  std::shared_ptr<void> conn_;
};

// --- connections -----------------------------------------------------------------------------

class MemConnHandle final : public ConnectionBackend,
                            public std::enable_shared_from_this<MemConnHandle> {
 public:
  MemConnHandle(std::shared_ptr<MemNet> net, std::shared_ptr<MemLink> l, int side)
      : net_(std::move(net)), l_(std::move(l)), side_(side) {}
  // Runs once the connection's last holder is gone, stream halves included. After an earlier close
  // it changes nothing.
  ~MemConnHandle() override { close(0, ""); }

  NodeId remote_node_id() const override { return l_->ep[1 - side_]->node; }
  std::uint64_t id() const override { return l_->conn_id[side_]; }
  std::string alpn() const override { return l_->alpn; }

  // Does not wait for the peer: the stream is queued on the other side at once, even before
  // anything is written to it.
  Task<Result<BiStream>> open_bi() override {
    detail::Locked lock(net_->mu);
    if (auto e = link_error(*l_, side_)) co_return std::unexpected(*e);
    auto st = std::make_shared<MemStream>();
    st->id = l_->next_stream[side_];
    // Steps of 4 from the side's start keep the two sides' ids apart: the dialler opens 0, 4, 8
    // and the acceptor 1, 5, 9.
    l_->next_stream[side_] += 4;
    l_->streams.push_back(st);
    l_->incoming[1 - side_].push_back(st);
    l_->accept_waiters[1 - side_].notify_all();
    co_return halves(st);
  }

  Task<Result<BiStream>> accept_bi() override {
    auto self = shared_from_this();
    co_return co_await wait_for<Result<BiStream>>(
        self, net_->mu, l_->accept_waiters[side_], [&]() -> std::optional<Result<BiStream>> {
          auto& q = l_->incoming[side_];
          // Queued streams are handed out before a link error is reported, so streams opened
          // before the close are not lost.
          if (!q.empty()) {
            auto st = q.front();
            q.pop_front();
            return halves(st);
          }
          if (auto e = link_error(*l_, side_)) return std::unexpected(*e);
          return std::nullopt;
        });
  }

  // Both sides get the same code and reason, this one as LocallyClosed and the peer as
  // ApplicationClosed. end() takes the dialler's error first, hence the swap for side 1.
  void close(std::uint64_t code, std::string_view reason) override {
    detail::Locked lock(net_->mu);
    PeerError mine = PeerError::make(Kind::LocallyClosed, std::string(reason), code);
    PeerError theirs = PeerError::make(Kind::ApplicationClosed, std::string(reason), code);
    if (side_ == 0) {
      net_->end(*l_, mine, theirs);
    } else {
      net_->end(*l_, theirs, mine);
    }
  }

  Task<PeerError> closed() override {
    auto self = shared_from_this();
    co_return co_await wait_for<PeerError>(
        self, net_->mu, l_->closed_waiters[side_],
        [&]() -> std::optional<PeerError> { return link_error(*l_, side_); });
  }

  std::optional<PeerError> close_reason() const override {
    detail::Locked lock(net_->mu);
    return link_error(*l_, side_);
  }

  PathsView paths() const override {
    detail::Locked lock(net_->mu);
    PathsView v;
    for (auto& p : l_->paths) {
      PathInfo info;
      info.id = p.id;
      info.kind = p.kind;
      info.relay = p.relay;
      // A relayed path has no peer address to show, only its relay.
      if (p.kind == PathKind::Direct) info.remote = l_->ep[1 - side_]->addr;
      info.bytes_received = p.received[side_];
      info.bytes_sent = p.received[1 - side_];
      info.open = p.open;
      v.paths.push_back(info);
    }
    v.selected = l_->selected;
    return v;
  }

  std::shared_ptr<PathWatchBackend> watch_paths() override {
    detail::Locked lock(net_->mu);
    auto w = std::make_shared<MemWatch>();
    // The watches were ended when the link was; one added later missed that and has to start out
    // ended.
    if (l_->error[side_]) w->ended = true;
    l_->watchers[side_].push_back(w);
    return std::make_shared<PathWatchHandle>(net_, net_->mu, w);
  }

  std::chrono::microseconds rtt() const override { return std::chrono::microseconds(0); }
  // No acknowledgements here: a connection of the in-memory network always counts as taking.
  std::chrono::steady_clock::time_point taken_at() const override { return std::chrono::steady_clock::now(); }
  bool awaits_answer() const override { return false; }

 private:
  BiStream halves(const std::shared_ptr<MemStream>& st) {
    // Both halves share ownership of this handle, so the link stays up while either is held, even
    // if the caller drops the connection.
    auto keep = shared_from_this();
    BiStream bi;
    bi.send = SendStream(std::make_shared<MemSend>(net_, l_, side_, st, keep));
    bi.recv = RecvStream(std::make_shared<MemRecv>(net_, l_, side_, st, keep));
    return bi;
  }

  std::shared_ptr<MemNet> net_;
  std::shared_ptr<MemLink> l_;
  int side_;
};

// --- endpoints -------------------------------------------------------------------------------

class MemEpHandle final : public EndpointBackend {
 public:
  MemEpHandle(std::shared_ptr<MemNet> net, std::shared_ptr<MemEp> ep)
      : net_(std::move(net)), ep_(std::move(ep)) {}
  // Ends every link of the endpoint, also when connections made from it are still held.
  ~MemEpHandle() override {
    detail::Locked lock(net_->mu);
    net_->close_endpoint(*ep_);
  }

  NodeId node_id() const override { return ep_->node; }

  EndpointAddr addr() const override {
    EndpointAddr a;
    a.node_id = ep_->node;
    if (!ep_->local_only) a.relay_urls = ep_->relays;
    a.direct_addresses.push_back(ep_->addr);
    return a;
  }

  std::vector<SocketAddr> bound_addresses() const override { return {ep_->addr}; }

  void add_alpn(std::string alpn) override {
    detail::Locked lock(net_->mu);
    // A name is listed once. Dials look at the list when they are made, so an addition counts from
    // the next dial on.
    if (std::find(ep_->alpns.begin(), ep_->alpns.end(), alpn) == ep_->alpns.end()) {
      ep_->alpns.push_back(std::move(alpn));
    }
  }

  std::vector<std::string> alpns() const override {
    detail::Locked lock(net_->mu);
    return ep_->alpns;
  }

  void set_turn_away(TurnAway turn_away) override {
    detail::Locked lock(net_->mu);
    ep_->turn_away = std::move(turn_away);
  }

  // Includes links that were dialled to this endpoint but not accepted yet.
  std::size_t connection_count() const override {
    detail::Locked lock(net_->mu);
    return ep_->links.size();
  }

  // Settles the dial in one go under the lock, failures included: TimedOut is returned at once,
  // with no time spent. Success does not wait for the peer to accept; the link is live and queued
  // there, and streams can be opened on it straight away.
  Task<Result<Connection>> connect(EndpointAddr addr, std::string alpn) override {
    auto net = net_;
    std::shared_ptr<MemLink> link;
    {
      detail::Locked lock(net->mu);
      if (ep_->closed) co_return std::unexpected(PeerError::make(Kind::EndpointClosed));
      if (alpn.empty()) {
        co_return std::unexpected(
            PeerError::make(Kind::InvalidArgument, "a protocol name has 1 to 255 bytes"));
      }
      if (addr.direct_addresses.empty() && addr.relay_urls.empty()) {
        co_return std::unexpected(
            PeerError::make(Kind::Unreachable, "the peer has no direct address to dial"));
      }
      std::shared_ptr<MemEp> target;
      if (auto it = net->endpoints.find(addr.node_id); it != net->endpoints.end()) {
        target = it->second;
      }
      // The node id alone is not enough to reach a peer. A dial must name the address it is bound
      // at, or carry some relay URL, whichever one.
      bool addressed = target && (!addr.relay_urls.empty() ||
                                  std::find(addr.direct_addresses.begin(),
                                            addr.direct_addresses.end(),
                                            target->addr) != addr.direct_addresses.end());
      if (!target || !addressed || net->unreachable.contains(addr.node_id)) {
        // Another node at one of the addresses proves its own key.
        for (auto& [node, ep] : net->endpoints) {
          if (node != addr.node_id &&
              std::find(addr.direct_addresses.begin(), addr.direct_addresses.end(), ep->addr) !=
                  addr.direct_addresses.end() &&
              !net->unreachable.contains(node)) {
            co_return std::unexpected(PeerError::make(Kind::WrongNode));
          }
        }
        co_return std::unexpected(PeerError::make(Kind::TimedOut));
      }
      if (std::find(target->alpns.begin(), target->alpns.end(), alpn) == target->alpns.end()) {
        co_return std::unexpected(
            PeerError::make(Kind::HandshakeFailed, "the peer accepts no such protocol"));
      }
      // Asked about the dialler's IP address, with mu held, before a link exists; a refused dial
      // therefore leaves nothing to undo.
      if (target->turn_away && target->turn_away(ep_->addr.address()))
        co_return std::unexpected(PeerError::make(Kind::ApplicationClosed, "busy", 0));
      link = std::make_shared<MemLink>();
      link->ep[0] = ep_;
      link->ep[1] = target;
      link->alpn = alpn;
      MemPath first;
      first.id = link->next_path++;
      first.kind = net->first_kind;
      if (first.kind == PathKind::Relay) {
        // A relay path must name a relay, so a dial without one gets a made-up URL.
        first.relay = addr.relay_urls.empty() ? *RelayUrl::parse("https://relay.mem.invalid/")
                                              : addr.relay_urls.front();
      }
      link->paths.push_back(first);
      link->selected = first.id;
      // The link goes into all its sets and the queue under one lock, so an accept or a close
      // finds it everywhere or nowhere.
      net->links.insert(link);
      ep_->links.insert(link);
      target->links.insert(link);
      target->incoming.push_back(link);
      target->accept_waiters.notify_all();
    }
    co_return Connection(std::make_shared<MemConnHandle>(net, link, 0));
  }

  Task<Result<Connection>> accept() override {
    auto net = net_;
    auto ep = ep_;
    std::shared_ptr<MemLink> got;
    // This handle may be destroyed during the wait. The wait gets its own hold on the network and
    // endpoint, which own the mutex and the wait list, and the condition uses the local copies
    // instead of the members.
    auto keep = std::make_shared<std::pair<std::shared_ptr<MemNet>, std::shared_ptr<MemEp>>>(
        net, ep);
    auto r = co_await wait_for<Result<bool>>(
        keep, net->mu, ep->accept_waiters, [&]() -> std::optional<Result<bool>> {
          // Queued links go out in the order they were dialled.
          while (!ep->incoming.empty()) {
            got = ep->incoming.front();
            ep->incoming.pop_front();
            if (!got->error[1]) return true;
          }
          if (ep->closed) return std::unexpected(PeerError::make(Kind::EndpointClosed));
          return std::nullopt;
        });
    if (!r) co_return std::unexpected(r.error());
    co_return Connection(std::make_shared<MemConnHandle>(net, got, 1));
  }

  // Each IP address is given once, however many links lead to it. A link counts while it has an
  // open direct path, selected or not.
  std::vector<asio::ip::address> remote_addresses(const NodeId& node) const override {
    detail::Locked lock(net_->mu);
    std::vector<asio::ip::address> out;
    for (auto& l : ep_->links) {
      int other = l->ep[0] == ep_ ? 1 : 0;
      if (l->ep[other]->node != node) continue;
      bool direct = std::any_of(l->paths.begin(), l->paths.end(),
                                [](auto& p) { return p.open && p.kind == PathKind::Direct; });
      auto a = l->ep[other]->addr.address();
      if (direct && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    return out;
  }

  Task<void> close() override {
    detail::Locked lock(net_->mu);
    net_->close_endpoint(*ep_);
    co_return;
  }

  bool is_closed() const override {
    detail::Locked lock(net_->mu);
    return ep_->closed;
  }

  Executor executor() const override { return net_->ex; }

 private:
  std::shared_ptr<MemNet> net_;
  std::shared_ptr<MemEp> ep_;
};

}  // namespace detail

MemNetwork::MemNetwork(Executor executor)
    : net_(std::make_shared<detail::MemNet>(std::move(executor))) {}

// Handles share the network's state, so endpoints and connections go on working after this object
// is gone.
MemNetwork::~MemNetwork() = default;

Result<Endpoint> MemNetwork::bind(BindOptions options) {
  detail::Locked lock(net_->mu);
  auto node = options.secret_key.public_key();
  // Closing an endpoint removes its entry, so a key can be bound again afterwards, then at a new
  // address.
  if (auto it = net_->endpoints.find(node); it != net_->endpoints.end() && !it->second->closed) {
    return std::unexpected(
        PeerError::make(Kind::Bind, "an endpoint with this key is bound already"));
  }
  auto ep = std::make_shared<detail::MemEp>();
  ep->node = node;
  std::uint32_t host = net_->next_host++;
  ep->addr = SocketAddr(asio::ip::address_v4((10u << 24) | (99u << 16) | host), 7842);
  ep->alpns = std::move(options.alpns);
  ep->relays = std::move(options.relay_urls);
  ep->local_only = options.local_only;
  ep->turn_away = std::move(options.turn_away);
  net_->endpoints[node] = ep;
  return Endpoint(std::make_shared<detail::MemEpHandle>(net_, ep));
}

// Applies to later dials; links that exist keep their paths.
void MemNetwork::set_first_path(PathKind kind) {
  detail::Locked lock(net_->mu);
  net_->first_kind = kind;
}

// Decides only whether new dials to the node succeed. Links already up carry on; vanish() ends
// those as well.
void MemNetwork::set_reachable(const NodeId& node, bool reachable) {
  detail::Locked lock(net_->mu);
  if (reachable) {
    net_->unreachable.erase(node);
  } else {
    net_->unreachable.insert(node);
  }
}

// Both sides see TimedOut, as if packets had stopped arriving. The endpoint stays bound, and
// set_reachable(node, true) lets it be dialled again.
void MemNetwork::vanish(const NodeId& node) {
  detail::Locked lock(net_->mu);
  net_->unreachable.insert(node);
  // A copy, because end() erases from the network's set.
  auto links = net_->links;
  for (auto& l : links) {
    if (l->ep[0]->node == node || l->ep[1]->node == node) {
      net_->end(*l, PeerError::make(Kind::TimedOut), PeerError::make(Kind::TimedOut));
    }
  }
}

void MemNetwork::set_stream_window(std::size_t bytes) {
  detail::Locked lock(net_->mu);
  // With a window of 0 an empty pipe would already count as full and every write would wait for
  // good.
  net_->window = std::max<std::size_t>(bytes, 1);
}

// Adds the path without selecting it. Watchers on both sides hear of it, whichever side's id was
// given.
std::optional<std::uint64_t> MemNetwork::open_path(std::uint64_t connection_id, PathKind kind) {
  detail::Locked lock(net_->mu);
  auto [l, side] = net_->by_conn_id(connection_id);
  if (!l) return std::nullopt;
  detail::MemPath p;
  p.id = l->next_path++;
  p.kind = kind;
  if (kind == PathKind::Relay) p.relay = *RelayUrl::parse("https://relay.mem.invalid/");
  l->paths.push_back(p);
  net_->emit(*l, PathEvent{PathEvent::Kind::Opened, p.id, kind, 0});
  return p.id;
}

// An unknown or closed path gives false and leaves the selection as it was.
bool MemNetwork::select_path(std::uint64_t connection_id, std::optional<std::uint64_t> path_id) {
  detail::Locked lock(net_->mu);
  auto [l, side] = net_->by_conn_id(connection_id);
  if (!l) return false;
  if (path_id) {
    auto it = std::find_if(l->paths.begin(), l->paths.end(),
                           [&](auto& p) { return p.id == *path_id && p.open; });
    if (it == l->paths.end()) return false;
    l->selected = path_id;
    net_->emit(*l, PathEvent{PathEvent::Kind::Selected, it->id, it->kind, 0});
  } else {
    // Clearing the selection sends no event.
    l->selected.reset();
  }
  return true;
}

// The path stays in the list, marked closed, so paths() still shows its byte counts. Closing it a
// second time gives false.
bool MemNetwork::close_path(std::uint64_t connection_id, std::uint64_t path_id) {
  detail::Locked lock(net_->mu);
  auto [l, side] = net_->by_conn_id(connection_id);
  if (!l) return false;
  for (auto& p : l->paths) {
    if (p.id == path_id && p.open) {
      p.open = false;
      // No other path takes over; one has to be selected for bytes to be counted again.
      if (l->selected == path_id) l->selected.reset();
      net_->emit(*l, PathEvent{PathEvent::Kind::Closed, p.id, p.kind, 0});
      return true;
    }
  }
  return false;
}

// A link counts once, not once for each side.
std::size_t MemNetwork::live_connections() const {
  detail::Locked lock(net_->mu);
  return net_->links.size();
}

}  // namespace brennoak::peer
