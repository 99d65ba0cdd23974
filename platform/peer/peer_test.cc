// The peer endpoint's behaviour, from the QUIC endpoint on loopback and from the in-memory
// network alike; then what only the QUIC endpoint does (time-outs, moved and vanished peers).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <future>
#include <mutex>

#include "platform/peer/memory.h"
#include "platform/peer/peer.h"
#include "platform/peer/router.h"
#include "platform/peer/test_util.h"
#include "platform/peer/tls.h"
#include "tests/support/handshake_flood.h"
#include "tests/support/heap_in_use.h"

namespace brennoak::peer {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Kind = PeerError::Kind;

constexpr const char* kAlpn = "test/echo/1";

BindOptions loopback_options(SecretKey key = SecretKey::generate()) {
  BindOptions o(std::move(key));
  o.bind_v4 = SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
  o.bind_v6.reset();
  return o;
}

EndpointAddr addr_of(const Endpoint& ep) {
  EndpointAddr a;
  a.node_id = ep.node_id();
  a.direct_addresses = ep.bound_addresses();
  return a;
}

// A UDP relay between one dialler and a server, standing in for the network between them: it
// can drop everything (the peer vanished) or move to a new source port (a NAT rebinding).
class UdpProxy {
 public:
  explicit UdpProxy(SocketAddr server) : server_(server) {
    front_ = open(0);
    back_ = open(0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~UdpProxy() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_.load());
  }
  SocketAddr address() const { return SocketAddr(asio::ip::make_address("127.0.0.1"), port_); }
  void drop_all(bool on) { drop_ = on; }
  // While on, datagrams from the server that open with a short-header packet (everything after
  // its handshake flight) are held back; turning it off passes on the last of them alone.
  void hold_server_short(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    if (!on) release_ = true;
  }
  std::size_t held() {
    std::lock_guard lock(mu_);
    return held_count_;
  }
  // Retry packets the server sent through the proxy.
  int retries() const { return retries_.load(); }
  // The largest datagram passed on towards the server, and towards the client.
  std::size_t largest_to_server() const { return largest_to_server_.load(); }
  std::size_t largest_to_client() const { return largest_to_client_.load(); }
  // The largest datagram that opened with an Initial packet, either way.
  std::size_t largest_initial() const { return largest_initial_.load(); }
  // Later datagrams to the server leave from a new port.
  void rebind() {
    int fresh = open(0);
    int old = back_.exchange(fresh);
    std::lock_guard lock(mu_);
    retired_.push_back(old);
  }

 private:
  static int open(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  void run() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      {
        std::lock_guard lock(mu_);
        if (release_ && !last_held_.empty() && client_.sin_port) {
          ::sendto(front_, last_held_.data(), last_held_.size(), 0,
                   reinterpret_cast<const sockaddr*>(&client_), sizeof client_);
          last_held_.clear();
        }
        release_ = false;
      }
      int back = back_.load();
      pollfd fds[2] = {{front_, POLLIN, 0}, {back, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(front_, buf.data(), buf.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          client_ = from;
          largest_to_server_ = std::max(largest_to_server_.load(), static_cast<std::size_t>(n));
          if ((buf[0] & 0xb0) == 0x80) largest_initial_ = std::max(largest_initial_.load(), static_cast<std::size_t>(n));
          if (!drop_) {
            ::sendto(back, buf.data(), static_cast<std::size_t>(n), 0,
                     reinterpret_cast<const sockaddr*>(server_.data()), server_.size());
          }
        }
      }
      if (fds[1].revents & POLLIN) {
        ssize_t n = ::recv(back, buf.data(), buf.size(), 0);
        if (n > 0 && (buf[0] & 0xf0) == 0xf0) ++retries_;  // long header, type Retry
        if (n > 0 && (buf[0] & 0x80) == 0) {
          std::lock_guard lock(mu_);
          if (hold_) {
            last_held_.assign(buf.begin(), buf.begin() + n);
            ++held_count_;
            continue;
          }
        }
        if (n > 0) largest_to_client_ = std::max(largest_to_client_.load(), static_cast<std::size_t>(n));
        if (n > 0 && (buf[0] & 0xb0) == 0x80) largest_initial_ = std::max(largest_initial_.load(), static_cast<std::size_t>(n));
        if (n > 0 && !drop_ && client_.sin_port) {
          ::sendto(front_, buf.data(), static_cast<std::size_t>(n), 0,
                   reinterpret_cast<const sockaddr*>(&client_), sizeof client_);
        }
      }
    }
    std::lock_guard lock(mu_);
    for (int fd : retired_) ::close(fd);
  }

  SocketAddr server_;
  int front_ = -1;
  std::atomic<int> back_{-1};
  std::uint16_t port_ = 0;
  sockaddr_in client_{};
  std::atomic<bool> drop_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> retries_{0};
  std::atomic<std::size_t> largest_to_server_{0};
  std::atomic<std::size_t> largest_to_client_{0};
  std::atomic<std::size_t> largest_initial_{0};
  std::mutex mu_;
  std::vector<int> retired_;
  bool hold_ = false;
  bool release_ = false;
  std::vector<std::uint8_t> last_held_;
  std::size_t held_count_ = 0;
  std::thread thread_;
};

enum class Backend { Quic, Memory };

// The same behaviour from both implementations; tests of what only one has follow below.
class Fixture : public ::testing::Test {
 protected:
  virtual Backend backend() const = 0;
  Endpoint bind(BindOptions o) {
    auto ep = backend() == Backend::Quic ? Endpoint::bind_now(loop.executor(), std::move(o))
                                          : net.bind(std::move(o));
    EXPECT_TRUE(ep) << ep.error().message();
    return *ep;
  }
  void TearDown() override {
    for (auto& r : routers) loop.run(r.shutdown());
    for (auto& e : endpoints) loop.run(e.close());
  }
  Router serve(Endpoint ep, std::string alpn, std::shared_ptr<ProtocolHandler> h) {
    auto r = Router::Builder(ep).accept(std::move(alpn), std::move(h)).spawn();
    routers.push_back(r);
    return r;
  }
  Endpoint client(BindOptions o = loopback_options()) {
    auto e = bind(std::move(o));
    endpoints.push_back(e);
    return e;
  }
  // A client whose streams' receive window stays at `window` bytes.
  Endpoint client_with_stream_window(std::uint64_t window) {
    auto o = loopback_options();
    o.transport.stream_window_initial = window;
    o.transport.stream_window_max = window;
    return client(std::move(o));
  }
  // Serves kAlpn on `ep`: every stream the peer opens goes, one after another, to `on_stream`,
  // which ends the connection's serving by answering false.
  template <class F>
  void serve_streams(Endpoint ep, F on_stream) {
    serve(std::move(ep), kAlpn, handler([on_stream](Connection c) -> Task<Result<void>> {
            for (;;) {
              auto bi = co_await c.accept_bi();
              if (!bi) co_return Result<void>{};
              if (!co_await on_stream(*bi, c)) co_return Result<void>{};
            }
          }));
  }
  // Every stream the peer opens gets what `answer` writes on it, then its end.
  template <class F>
  void serve_answers(Endpoint ep, F answer) {
    serve_streams(std::move(ep), [answer](BiStream& bi, Connection&) -> Task<bool> {
      co_await answer(bi.send);
      (void)bi.send.finish();
      co_return true;
    });
  }
  // Every stream the peer opens goes with its first byte to `act`, which ends the connection's
  // serving by answering false; a stream that ends before its first byte is passed over.
  template <class F>
  void serve_by_first_byte(Endpoint ep, F act) {
    serve_streams(std::move(ep), [act](BiStream& bi, Connection& c) -> Task<bool> {
      std::array<std::uint8_t, 1> op{};
      auto n = co_await bi.recv.read(op);
      if (!n || !*n) co_return true;
      co_return co_await act(op[0], bi, c);
    });
  }
  // Opens a stream on `c` and asks with "go"; the answer is the caller's to read.
  static Task<Result<BiStream>> open_asking(Connection& c) {
    auto bi = co_await c.open_bi();
    if (bi) (void)co_await bi->send.write_all(bytes_of("go"));
    co_return bi;
  }
  // Opens a stream on `c`, asks with "go" and reads the answer to its end, at most `limit` bytes.
  static Task<Result<std::vector<std::uint8_t>>> ask(Connection& c, std::size_t limit) {
    auto bi = co_await open_asking(c);
    if (!bi) co_return std::unexpected(bi.error());
    co_return co_await bi->recv.read_to_end(limit);
  }

  Loop loop;
  MemNetwork net{loop.executor()};
  std::vector<Router> routers;
  std::vector<Endpoint> endpoints;
};

class PeerTest : public Fixture, public ::testing::WithParamInterface<Backend> {
 protected:
  Backend backend() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Backends, PeerTest, ::testing::Values(Backend::Quic, Backend::Memory),
                         [](const auto& info) {
                           return info.param == Backend::Quic ? std::string("Quic")
                                                              : std::string("Memory");
                         });

class QuicTest : public Fixture {
 protected:
  Backend backend() const override { return Backend::Quic; }
};

TEST_P(PeerTest, EchoOverOneStreamWithIdentities) {
  auto server = bind(loopback_options());
  std::optional<NodeId> seen_by_server;
  std::mutex mu;
  serve(server, kAlpn, handler([&](Connection c) -> Task<Result<void>> {
          {
            std::lock_guard lock(mu);
            seen_by_server = c.remote_node_id();
          }
          co_return co_await echo_connection(std::move(c));
        }));
  auto cl = client();
  loop.run([&]() -> Task<void> {
    auto c = co_await cl.connect(addr_of(server), kAlpn);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) co_return;
    EXPECT_EQ(c->remote_node_id(), server.node_id());
    EXPECT_EQ(c->alpn(), kAlpn);
    auto bi = co_await c->open_bi();
    EXPECT_TRUE(bi);
    EXPECT_EQ(bi->send.id(), 0u);
    auto w = co_await bi->send.write_all(bytes_of("hello, peer"));
    EXPECT_TRUE(w);
    EXPECT_TRUE(bi->send.finish());
    auto back = co_await bi->recv.read_to_end(1024);
    EXPECT_TRUE(back) << back.error().message();
    if (back) {
      EXPECT_EQ(text_of(*back), "hello, peer");
    }
    auto paths = c->paths();
    EXPECT_NE(paths.selected_path(), nullptr);
    if (auto* p = paths.selected_path()) {
      EXPECT_EQ(p->kind, PathKind::Direct);
      EXPECT_GT(p->bytes_received, 0u);
    }
    c->close(0, "done");
  }());
  std::lock_guard lock(mu);
  ASSERT_TRUE(seen_by_server);
  EXPECT_EQ(*seen_by_server, cl.node_id());
}

TEST_P(PeerTest, DialRefusesAnotherKeyAndAnUnknownProtocol) {
  auto server = bind(loopback_options());
  serve(server, kAlpn, handler([](Connection c) { return echo_connection(std::move(c)); }));
  auto cl = client();
  loop.run([&]() -> Task<void> {
    auto wrong = addr_of(server);
    wrong.node_id = SecretKey::generate().public_key();
    auto c = co_await cl.connect(wrong, kAlpn);
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_EQ(c.error().kind, Kind::WrongNode) << c.error().message();
    }

    auto d = co_await cl.connect(addr_of(server), "test/other/1");
    EXPECT_FALSE(d);
    if (!d) {
      EXPECT_EQ(d.error().kind, Kind::HandshakeFailed) << d.error().message();
    }

    // The endpoint still serves its own protocol afterwards.
    auto e = co_await cl.connect(addr_of(server), kAlpn);
    EXPECT_TRUE(e) << e.error().message();
  }());
}

TEST_P(PeerTest, ManyStreamsAtOnceInBothDirections) {
  auto server = bind(loopback_options());
  constexpr int kStreams = 24;
  constexpr std::size_t kSize = 200 * 1024;
  std::atomic<int> server_checked{0};
  // The server echoes the dialler's streams and opens as many of its own.
  serve(server, kAlpn, handler([&](Connection c) -> Task<Result<void>> {
          auto ex = co_await asio::this_coro::executor;
          for (int i = 0; i < kStreams; ++i) {
            asio::co_spawn(
                ex,
                [](Connection c, int i, std::atomic<int>& checked) -> Task<void> {
                  auto bi = co_await c.open_bi();
                  if (!bi) co_return;
                  auto data = pattern(kSize, 1000 + i);
                  (void)co_await bi->send.write_all(data);
                  (void)bi->send.finish();
                  auto back = co_await bi->recv.read_to_end(kSize);
                  if (back && *back == data) ++checked;
                }(c, i, server_checked),
                [](std::exception_ptr) {});
          }
          co_return co_await echo_connection(std::move(c));
        }));
  auto cl = client();
  loop.run([&]() -> Task<void> {
    auto c = co_await cl.connect(addr_of(server), kAlpn);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) co_return;
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> ours{0};
    std::atomic<int> theirs{0};
    // Echo what the server opens, each stream in a task of its own.
    asio::co_spawn(
        ex,
        [](Connection c, std::atomic<int>* theirs) -> Task<void> {
          for (int i = 0; i < kStreams; ++i) {
            auto bi = co_await c.accept_bi();
            if (!bi) co_return;
            asio::co_spawn(
                co_await asio::this_coro::executor,
                [](BiStream s, std::atomic<int>* theirs) -> Task<void> {
                  auto all = co_await s.recv.read_to_end(kSize);
                  if (!all) co_return;
                  (void)co_await s.send.write_all(*all);
                  (void)s.send.finish();
                  ++*theirs;
                }(std::move(*bi), theirs),
                [](std::exception_ptr) {});
          }
        }(*c, &theirs),
        [](std::exception_ptr) {});
    std::vector<std::uint64_t> ids;
    std::mutex mu;
    for (int i = 0; i < kStreams; ++i) {
      asio::co_spawn(
          ex,
          [](Connection c, int i, std::mutex* mu, std::vector<std::uint64_t>* ids,
             std::atomic<int>* ours) -> Task<void> {
            auto bi = co_await c.open_bi();
            if (!bi) co_return;
            {
              std::lock_guard lock(*mu);
              ids->push_back(bi->send.id());
            }
            auto data = pattern(kSize, i);
            auto writer = [](SendStream s, std::vector<std::uint8_t> d) -> Task<void> {
              (void)co_await s.write_all(d);
              (void)s.finish();
            };
            asio::co_spawn(co_await asio::this_coro::executor, writer(std::move(bi->send), data),
                           [](std::exception_ptr) {});
            auto back = co_await bi->recv.read_to_end(kSize);
            if (back && *back == data) ++*ours;
          }(*c, i, &mu, &ids, &ours),
          [](std::exception_ptr) {});
    }
    for (int i = 0; i < 400 && (ours < kStreams || theirs < kStreams ||
                                server_checked < kStreams);
         ++i) {
      co_await sleep_for(25ms);
    }
    EXPECT_EQ(ours.load(), kStreams);
    EXPECT_EQ(theirs.load(), kStreams);
    EXPECT_EQ(server_checked.load(), kStreams);
    std::lock_guard lock(mu);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    for (auto id : ids) EXPECT_EQ(id % 4, 0u);  // the dialler's bidirectional streams
  }());
}

TEST_P(PeerTest, ResetStopAndCloseArriveWithTheirCodes) {
  auto server = bind(loopback_options());
  // Per stream, the first byte tells the server what to do.
  serve_by_first_byte(server, [](std::uint8_t op, BiStream& bi, Connection& c) -> Task<bool> {
    if (op == 'r') {
      (void)co_await bi.send.write_all(bytes_of("partial"));
      (void)bi.send.reset(42);
    } else if (op == 's') {
      (void)bi.recv.stop(7);
      (void)bi.send.finish();
    } else if (op == 'c') {
      c.close(9, "closing for a test");
      co_return false;
    }
    co_return true;
  });
  auto cl = client();
  loop.run([&]() -> Task<void> {
    auto c = co_await cl.connect(addr_of(server), kAlpn);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) co_return;

    auto reset = co_await c->open_bi();
    (void)co_await reset->send.write_all(bytes_of("r"));
    (void)reset->send.finish();
    auto r = co_await reset->recv.read_to_end(1 << 20);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().kind, Kind::Reset);
      EXPECT_EQ(r.error().application_code(), 42u);
      EXPECT_EQ(r.error().io_kind(), PeerError::IoKind::ConnectionReset);
    }

    auto stop = co_await c->open_bi();
    (void)co_await stop->send.write_all(bytes_of("s"));
    // Keep writing until the stop arrives.
    auto chunk = pattern(64 * 1024, 3);
    Result<void> w;
    for (int i = 0; i < 2000 && w; ++i) {
      w = co_await stop->send.write_all(chunk);
      if (w) co_await sleep_for(1ms);
    }
    EXPECT_FALSE(w);
    if (!w) {
      EXPECT_EQ(w.error().kind, Kind::Stopped) << w.error().message();
      EXPECT_EQ(w.error().io_kind(), PeerError::IoKind::ConnectionReset);
    }
    auto stopped = co_await stop->send.stopped();
    EXPECT_TRUE(stopped);
    if (stopped) {
      EXPECT_EQ(*stopped, std::optional<std::uint64_t>(7));
    }

    auto close = co_await c->open_bi();
    (void)co_await close->send.write_all(bytes_of("c"));
    auto why = co_await c->closed();
    EXPECT_EQ(why.kind, Kind::ApplicationClosed);
    EXPECT_EQ(why.code, 9u);
    EXPECT_EQ(why.reason, "closing for a test");
    EXPECT_EQ(why.application_code(), 9u);
    auto after = co_await close->recv.read_to_end(10);
    EXPECT_FALSE(after);
    if (!after) {
      EXPECT_EQ(after.error().kind, Kind::ApplicationClosed);
      EXPECT_EQ(after.error().io_kind(), PeerError::IoKind::NotConnected);
    }
    auto more = co_await c->open_bi();
    EXPECT_FALSE(more);
  }());
}

// A dialler that resets its side right after writing (its bytes may never leave, or leave in
// the same packet as the reset) still gives the acceptor the stream: its read fails with the
// reset's code, and the answer it resets with comes back.
TEST_P(PeerTest, AStreamResetWithItsRequestIsAcceptedAndAnswered) {
  auto server = bind(loopback_options());
  std::mutex mu;
  std::vector<std::string> seen;
  serve(server, kAlpn, handler([&](Connection c) -> Task<Result<void>> {
          for (;;) {
            auto bi = co_await c.accept_bi();
            if (!bi) co_return Result<void>{};
            auto r = co_await bi->recv.read_to_end(100);
            {
              std::lock_guard lock(mu);
              seen.push_back(r ? "read " + text_of(*r)
                               : r.error().kind == Kind::Reset
                                     ? "reset " + std::to_string(r.error().code)
                                     : r.error().message());
            }
            (void)bi->send.reset(1);
          }
        }));
  auto cl = client();
  loop.run([&]() -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    auto c = co_await cl.connect(addr_of(server), kAlpn);
    EXPECT_TRUE(c);
    if (!c) co_return;
    // Bytes and reset at once; bytes that surely left before the reset.
    for (int round = 0; round < 2; ++round) {
      auto bi = co_await c->open_bi();
      (void)co_await bi->send.write_all(bytes_of("request"));
      if (round == 1) co_await sleep_for(50ms);
      (void)bi->send.reset(9);
      auto answer = co_await (bi->recv.read_to_end(100) || sleep_for(3s));
      EXPECT_EQ(answer.index(), 0u) << "round " << round << ": no answer";
      if (answer.index() != 0) continue;
      auto& r = std::get<0>(answer);
      EXPECT_FALSE(r) << "round " << round;
      if (!r) {
        EXPECT_EQ(r.error().kind, Kind::Reset) << r.error().message();
        EXPECT_EQ(r.error().code, 1u);
      }
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"reset 9", "reset 9"}));
  }());
}

TEST_P(PeerTest, StreamHalvesFinishStopAndRefuseReuse) {
  auto server = bind(loopback_options());
  std::atomic<bool> saw_stop_from_drop{false};
  serve(server, kAlpn, handler([&](Connection c) -> Task<Result<void>> {
          auto bi = co_await c.accept_bi();
          if (!bi) co_return Result<void>{};
          // The dialler drops its send side without finishing: that finishes it.
          auto all = co_await bi->recv.read_to_end(100);
          if (all && text_of(*all) == "dropped") {
            (void)co_await bi->send.write_all(bytes_of("ok"));
          }
          // The dialler drops its receive side early: our writes get stopped with code 0.
          auto chunk = pattern(64 * 1024, 5);
          for (int i = 0; i < 2000; ++i) {
            auto w = co_await bi->send.write_all(chunk);
            if (!w) {
              saw_stop_from_drop = w.error().kind == Kind::Stopped && w.error().code == 0;
              break;
            }
            co_await sleep_for(1ms);
          }
          co_await c.closed();
          co_return Result<void>{};
        }));
  auto cl = client();
  loop.run([&]() -> Task<void> {
    auto c = co_await cl.connect(addr_of(server), kAlpn);
    EXPECT_TRUE(c);
    if (!c) co_return;
    auto bi = co_await c->open_bi();
    {
      SendStream send = std::move(bi->send);
      (void)co_await send.write_all(bytes_of("dropped"));
    }
    std::array<std::uint8_t, 2> ok{};
    std::size_t got = 0;
    while (got < 2) {
      auto n = co_await bi->recv.read(std::span(ok).subspan(got));
      if (!n || !*n) break;
      got += **n;
    }
    EXPECT_EQ(got, 2u);
    bi->recv = RecvStream();
    for (int i = 0; i < 200 && !saw_stop_from_drop; ++i) co_await sleep_for(10ms);
    EXPECT_TRUE(saw_stop_from_drop);

    // A finish with nothing written, and one behind written bytes (which a stream may take
    // without the endpoint's lock): either ends the side once.
    for (bool written : {false, true}) {
      auto second = co_await c->open_bi();
      if (written) {
        EXPECT_TRUE(co_await second->send.write_all(bytes_of("first")));
      }
      EXPECT_TRUE(second->send.finish()) << written;
      auto again = second->send.finish();
      EXPECT_FALSE(again) << written;
      if (!again) {
        EXPECT_EQ(again.error().message(), "closed stream") << written;
      }
      auto w = co_await second->send.write(bytes_of("late"));
      EXPECT_FALSE(w) << written;
      EXPECT_TRUE(second->recv.stop(3)) << written;
      auto r = co_await second->recv.read_to_end(10);
      EXPECT_FALSE(r) << written;
    }
    c->close(0, "bye");
  }());
}

// Once every byte up to the peer's end has been read, each further read answers the end, by
// either kind of read; a stop made after the end arrived still refuses the reads, and the
// connection closing after it does not take the end away.
TEST_P(PeerTest, TheEndIsReadOnceTheBytesAreTakenUnlessTheReadStopped) {
  auto server = bind(loopback_options());
  // The first byte of a request: 'c' closes the connection once the answer went out.
  serve_by_first_byte(server, [](std::uint8_t op, BiStream& bi, Connection& c) -> Task<bool> {
    (void)co_await bi.send.write_all(bytes_of("answer"));
    (void)bi.send.finish();
    if (op != 'c') co_return true;
    co_await sleep_for(50ms);
    c.close(5, "done");
    co_return false;
  });
  enum class After { Nothing, Stop, Close };
  struct Case {
    const char* name;
    bool chunks;  // read_chunk rather than read
    After after;
  };
  const Case cases[] = {
      {"read", false, After::Nothing},       {"read_chunk", true, After::Nothing},
      {"read, stopped", false, After::Stop}, {"read_chunk, stopped", true, After::Stop},
      {"read, closed", false, After::Close}, {"read_chunk, closed", true, After::Close},
  };
  auto cl = client();
  loop.run([&]() -> Task<void> {
    for (const auto& k : cases) {
      auto c = co_await cl.connect(addr_of(server), kAlpn);
      EXPECT_TRUE(c) << k.name;
      if (!c) co_return;
      auto bi = co_await c->open_bi();
      EXPECT_TRUE(bi) << k.name;
      if (!bi) co_return;
      (void)co_await bi->send.write_all(bytes_of(k.after == After::Close ? "c" : "g"));
      (void)bi->send.finish();
      std::array<std::uint8_t, 6> got{};
      std::size_t have = 0;
      while (have < got.size()) {
        auto n = co_await bi->recv.read(std::span(got).subspan(have));
        if (!n || !*n) break;
        have += **n;
      }
      EXPECT_EQ(text_of(std::vector<std::uint8_t>(got.begin(), got.end())), "answer") << k.name;
      // The end arrives meanwhile, unread.
      if (k.after == After::Close) {
        EXPECT_EQ((co_await c->closed()).code, 5u) << k.name;
      } else {
        co_await sleep_for(50ms);
      }
      if (k.after == After::Stop) {
        EXPECT_TRUE(bi->recv.stop(3)) << k.name;
      }
      for (int i = 0; i < 2; ++i) {
        Result<bool> end = true;
        if (k.chunks) {
          auto r = co_await bi->recv.read_chunk(100);
          end = r ? Result<bool>(!r->has_value()) : std::unexpected(r.error());
        } else {
          std::array<std::uint8_t, 8> more{};
          auto r = co_await bi->recv.read(more);
          end = r ? Result<bool>(!r->has_value()) : std::unexpected(r.error());
        }
        if (k.after == After::Stop) {
          EXPECT_FALSE(end) << k.name;
          if (!end) {
            EXPECT_EQ(end.error().kind, Kind::ClosedStream) << k.name;
          }
        } else {
          EXPECT_TRUE(end && *end) << k.name << ": " << (end ? "bytes after the end" : end.error().message());
        }
      }
      if (k.after != After::Close) c->close(0, "next");
    }
  }());
}

TEST_P(PeerTest, ReadToEndKeepsToItsLimitAndWritesArePartial) {
  auto opts = loopback_options();
  opts.transport.send_buffer = 64 * 1024;
  auto server = bind(opts);
  serve_answers(server, [](SendStream& send) -> Task<void> {
    auto big = pattern(1 << 20, 9);
    auto n = co_await send.write(big);
    // Nothing read yet: one write takes no more than the send buffer.
    if (n && *n <= 64 * 1024) {
      (void)co_await send.write_all(std::span(big).subspan(*n));
    }
  });
  auto cl = client();
  loop.run([&]() -> Task<void> {
    auto c = co_await cl.connect(addr_of(server), kAlpn);
    EXPECT_TRUE(c);
    if (!c) co_return;
    auto exact = co_await ask(*c, 1 << 20);
    EXPECT_TRUE(exact) << exact.error().message();
    if (exact) {
      EXPECT_EQ(*exact, pattern(1 << 20, 9));
    }

    auto shorter = co_await ask(*c, (1 << 20) - 1);
    EXPECT_FALSE(shorter);
    if (!shorter) {
      EXPECT_EQ(shorter.error().message(), "stream too long");
    }
  }());
}

TEST_P(PeerTest, PiecesWrittenAsOneArriveInTheirOrderPastTheSendBuffer) {
  // Under a small send buffer the pieces are taken part by part; empty ones and pieces cut by
  // the buffer's end must not change the bytes or their order. The last write begins with
  // what the stream takes at once (write_now), as the provider writes, and the rest follows.
  auto opts = loopback_options();
  opts.transport.send_buffer = 64 * 1024;
  auto server = bind(opts);
  const auto whole = pattern(1 << 20, 3);
  serve_answers(server, [&whole](SendStream& send) -> Task<void> {
    std::span<const std::uint8_t> rest(whole);
    std::vector<std::span<const std::uint8_t>> pieces;
    for (std::size_t len : {0, 1, 63, 70000, 0, 16384, 200000, 64, 16384}) {
      pieces.push_back(rest.first(len));
      rest = rest.subspan(len);
    }
    auto first = co_await send.write_all_pieces(pieces);
    EXPECT_TRUE(first);
    const std::span<const std::uint8_t> last[] = {rest.first(1), rest.subspan(1)};
    std::size_t now = send.write_now(last);
    EXPECT_LE(now, rest.size());
    const std::span<const std::uint8_t> after[] = {rest.subspan(now)};
    auto second = co_await send.write_all_pieces(after);
    EXPECT_TRUE(second);
  });
  auto cl = client();
  loop.run([&]() -> Task<void> {
    auto c = co_await cl.connect(addr_of(server), kAlpn);
    EXPECT_TRUE(c);
    if (!c) co_return;
    auto got = co_await ask(*c, 1 << 20);
    EXPECT_TRUE(got) << got.error().message();
    if (got) {
      EXPECT_EQ(*got, whole);
    }
  }());
}

// Bytes lent by read_chunk lie in the stream's own buffers: while a reader holds them they must
// stay as they were, however much more the stream receives behind them in the same block or in
// blocks it takes back from the reader. The reader keeps every other chunk to the end, lets go of
// the rest at once (so blocks come back to the stream), mixes in copying reads, and takes a
// small window's worth many times over, so the stream cycles through its blocks while it holds
// some of them.
TEST_P(PeerTest, ChunksLentByAReadStayAsTheyWereWhileHeld) {
  auto server = bind(loopback_options());
  const auto whole = pattern(6 << 20, 17);
  serve_answers(server, [&whole](SendStream& send) -> Task<void> {
    // Writes of uneven sizes, so blocks are read while they still fill and end inside reads.
    std::span<const std::uint8_t> rest(whole);
    for (std::size_t i = 0; !rest.empty(); ++i) {
      const std::size_t len = std::min(rest.size(), std::size_t{1000} + (i * 7919) % 90000);
      if (!co_await send.write_all(rest.first(len))) co_return;
      rest = rest.subspan(len);
    }
  });
  auto cl = client_with_stream_window(256 * 1024);
  loop.run([&]() -> Task<void> {
    auto c = co_await cl.connect(addr_of(server), kAlpn);
    EXPECT_TRUE(c);
    if (!c) co_return;
    auto bi = co_await open_asking(*c);
    EXPECT_TRUE(bi);
    if (!bi) co_return;
    struct Held {
      std::size_t at;
      RecvChunk chunk;
    };
    std::vector<Held> held;
    std::vector<std::uint8_t> copied(70000);
    std::size_t at = 0;
    bool ended = false;
    for (std::size_t i = 0; !ended; ++i) {
      if (i % 5 == 4) {
        // A copying read between lending ones takes from the same blocks.
        const std::size_t want = 1 + (i * 131) % copied.size();
        auto n = co_await bi->recv.read(std::span(copied).first(want));
        EXPECT_TRUE(n) << n.error().message();
        if (!n) co_return;
        if (!*n) break;
        EXPECT_TRUE(std::equal(copied.begin(), copied.begin() + static_cast<std::ptrdiff_t>(**n),
                               whole.begin() + static_cast<std::ptrdiff_t>(at)))
            << "copied at " << at;
        at += **n;
        continue;
      }
      const std::size_t max = std::array<std::size_t, 4>{1, 100, 70000, std::size_t{1} << 20}[i % 4];
      auto got = co_await bi->recv.read_chunk(max);
      EXPECT_TRUE(got) << got.error().message();
      if (!got) co_return;
      if (!*got) {
        ended = true;
        break;
      }
      const auto& bytes = (*got)->bytes;
      EXPECT_GE(bytes.size(), 1u);
      EXPECT_LE(bytes.size(), max);
      EXPECT_LE(at + bytes.size(), whole.size());
      if (at + bytes.size() > whole.size()) co_return;
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), whole.begin() + static_cast<std::ptrdiff_t>(at)))
          << "lent at " << at;
      if (i % 2 == 0) held.push_back({at, std::move(**got)});
      at += bytes.size();
    }
    EXPECT_EQ(at, whole.size());
    for (const auto& h : held) {
      EXPECT_TRUE(std::equal(h.chunk.bytes.begin(), h.chunk.bytes.end(),
                             whole.begin() + static_cast<std::ptrdiff_t>(h.at)))
          << "held from " << h.at << ", " << h.chunk.bytes.size() << " bytes";
    }
    // The end stays the end.
    auto after = co_await bi->recv.read_chunk(10);
    EXPECT_TRUE(after && !*after);
  }());
}

// What the owner's connection places go by (Connection::taken_at): a reader that reads what it
// is sent gives new credit and keeps taking; one that read a little and stopped has its stack
// acknowledge whatever lands in its buffer, and that is not taking. The answers go out slowly,
// as under load, so the stalled reader's first window is still filling when it is looked at.
TEST_F(QuicTest, AcknowledgementsOfAReaderThatReadsNothingAreNotTaking) {
  auto server = bind(loopback_options());
  std::mutex mu;
  std::vector<Connection> seen;
  serve(server, kAlpn, handler([&](Connection c) -> Task<Result<void>> {
          {
            std::lock_guard lock(mu);
            seen.push_back(c);
          }
          auto bi = co_await c.accept_bi();
          if (!bi) co_return Result<void>{};
          auto piece = pattern(8 * 1024, 3);
          for (int i = 0; i < 125; ++i) {  // 400 KB/s: less than a first window in 2 s
            if (!co_await bi->send.write_all(piece)) break;
            co_await sleep_for(20ms);
          }
          (void)bi->send.finish();
          (void)co_await c.closed();
          co_return Result<void>{};
        }));
  auto stalled = client();
  auto reading = client_with_stream_window(32 * 1024);
  loop.run([&]() -> Task<void> {
    std::vector<Connection> conns;
    std::vector<BiStream> streams;
    for (auto* e : {&stalled, &reading}) {
      auto c = co_await e->connect(addr_of(server), kAlpn);
      EXPECT_TRUE(c);
      if (!c) co_return;
      auto bi = co_await open_asking(*c);
      EXPECT_TRUE(bi);
      if (!bi) co_return;
      conns.push_back(*c);
      streams.push_back(std::move(*bi));
    }
    std::array<std::uint8_t, 8> first{};
    (void)co_await streams[0].recv.read(first);  // a little, then nothing
    const auto asked = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> buf(4096);
    while (std::chrono::steady_clock::now() - asked < 2s) {
      auto n = co_await streams[1].recv.read(buf);
      EXPECT_TRUE(n && *n);
      if (!n || !*n) break;
    }
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(seen.size(), 2u);
      for (auto& s : seen) {
        const auto since = now - s.taken_at();
        if (s.remote_node_id() == stalled.node_id()) {
          EXPECT_GT(since, 1500ms) << "a stalled reader counted as taking";
        } else {
          EXPECT_LT(since, 500ms) << "a reader that reads counted as taking nothing";
        }
      }
    }
    for (auto& c : conns) c.close(0, "done");
  }());
}

TEST_F(QuicTest, SmallReadsUnderSmallWindowsKeepTheSenderGoing) {
  // Windows of 16 and 32 KiB and reads of a few hundred bytes: the peer is held by flow
  // control again and again, and the credit the reads give must reach it every time.
  auto opts = loopback_options();
  opts.transport.stream_window_initial = 16 * 1024;
  opts.transport.stream_window_max = 16 * 1024;
  opts.transport.connection_window_initial = 32 * 1024;
  opts.transport.connection_window_max = 32 * 1024;
  auto server = bind(opts);
  serve_answers(server, [](SendStream& send) -> Task<void> {
    auto big = pattern(1 << 20, 5);
    (void)co_await send.write_all(big);
  });
  auto cl = client(opts);
  loop.run([&]() -> Task<void> {
    auto c = co_await cl.connect(addr_of(server), kAlpn);
    EXPECT_TRUE(c);
    if (!c) co_return;
    for (std::size_t piece : {std::size_t{333}, std::size_t{700}, std::size_t{16 * 1024}}) {
      auto bi = co_await c->open_bi();
      (void)co_await bi->send.write_all(bytes_of("go"));
      std::vector<std::uint8_t> got, buf(piece);
      for (;;) {
        auto n = co_await bi->recv.read(buf);
        EXPECT_TRUE(n) << piece;
        if (!n || !*n) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**n));
      }
      EXPECT_EQ(got, pattern(1 << 20, 5)) << piece;
    }
  }());
}

// A server holds a thousand streams open, as an owner does while it sends each answer or
// waits to begin it: the few bytes of a request, read or not yet, must not keep a 64 KiB block
// each, whether the request came in one packet or in several.
TEST_F(QuicTest, StreamsHeldOpenKeepNoFullBlockForTheirRequest) {
  constexpr int kConnections = 8;
  constexpr int kStreams = 125;  // each connection's, below its concurrent-stream limit
  struct Case {
    std::size_t request_len;
    bool read;
  };
  for (auto [request_len, read] : {Case{40, true}, Case{3000, true}, Case{40, false}}) {
    SCOPED_TRACE(::testing::Message() << request_len << (read ? " bytes read" : " bytes unread"));
    struct Held {
      std::mutex mu;
      std::vector<BiStream> streams;
      std::atomic<int> count{0};
    };
    auto held = std::make_shared<Held>();
    auto server = bind(loopback_options());
    serve(server, kAlpn, handler([held, request_len, read](Connection c) -> Task<Result<void>> {
            for (;;) {
              auto bi = co_await c.accept_bi();
              if (!bi) co_return Result<void>{};
              if (read) {
                auto request = co_await bi->recv.read_to_end(request_len);
                if (!request || request->size() != request_len) continue;
              }
              std::lock_guard lock(held->mu);
              held->streams.push_back(std::move(*bi));
              held->count.fetch_add(1);
            }
          }));
    auto cl = client();
    loop.run([&]() -> Task<void> {
      std::vector<Connection> conns;
      for (int i = 0; i < kConnections; ++i) {
        auto c = co_await cl.connect(addr_of(server), kAlpn);
        EXPECT_TRUE(c) << c.error().message();
        if (!c) co_return;
        conns.push_back(*c);
      }
      const std::size_t before = brennoak::testing::heap_in_use();
      std::vector<BiStream> ours;
      const auto request = pattern(request_len, 9);
      for (auto& c : conns)
        for (int i = 0; i < kStreams; ++i) {
          auto bi = co_await c.open_bi();
          EXPECT_TRUE(bi);
          if (!bi) co_return;
          EXPECT_TRUE(co_await bi->send.write_all(request));
          EXPECT_TRUE(bi->send.finish());
          ours.push_back(std::move(*bi));
        }
      constexpr int kAll = kConnections * kStreams;
      for (int i = 0; i < 3000 && held->count.load() < kAll; ++i) co_await sleep_for(10ms);
      EXPECT_EQ(held->count.load(), kAll);
      // What both ends hold per stream, once the requests' acknowledgements let the dialler's
      // send blocks go; the endpoints' spare blocks are counted in.
      std::size_t per_stream = 0;
      for (int i = 0; i < 1000; ++i) {
        const std::size_t now = brennoak::testing::heap_in_use();
        per_stream = now > before ? (now - before) / kAll : 0;
        if (per_stream < 24 * 1024) break;
        co_await sleep_for(10ms);
      }
      EXPECT_LT(per_stream, 24 * 1024u);
      for (auto& c : conns) c.close(0, "done");
    }(), 60s);
    std::lock_guard lock(held->mu);
    held->streams.clear();
  }
}

// An acceptor past its handshake threshold answers a new peer with a Retry; our dialler sends
// the token back and the connection works as any other.
TEST_F(QuicTest, DialAnsweredWithARetryConnects) {
  auto opts = loopback_options();
  opts.transport.handshakes_before_retry = 0;
  auto server = bind(std::move(opts));
  serve(server, kAlpn, handler([](Connection c) { return echo_connection(std::move(c)); }));
  UdpProxy proxy(server.bound_addresses()[0]);
  auto cl = client();
  loop.run([&]() -> Task<void> {
    auto a = addr_of(server);
    a.direct_addresses = {proxy.address()};
    auto c = co_await cl.connect(a, kAlpn);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) co_return;
    auto bi = co_await c->open_bi();
    EXPECT_TRUE(bi);
    if (!bi) co_return;
    EXPECT_TRUE(co_await bi->send.write_all(bytes_of("after a retry")));
    EXPECT_TRUE(bi->send.finish());
    auto back = co_await bi->recv.read_to_end(1024);
    EXPECT_TRUE(back);
    if (back) {
      EXPECT_EQ(text_of(*back), "after a retry");
    }
    c->close(0, "done");
  }());
  EXPECT_GE(proxy.retries(), 1);
}

// 20,000 first flights with real ClientHellos, each from a new port and never followed up, from
// the dialler's own address and others: the acceptor keeps state for a bounded number of them
// (the rest get a Retry nobody answers), so its heap stays near its idle figure, and a dial
// made meanwhile from the same address gets through and exchanges a stream.
TEST_F(QuicTest, HandshakeFloodKeepsTheAcceptorsMemoryAndLetsADialIn) {
  auto server = bind(loopback_options());
  serve(server, kAlpn, handler([](Connection c) { return echo_connection(std::move(c)); }));
  auto cl = client();
  auto exchange = [&](std::string text) -> Task<void> {
    auto c = co_await cl.connect(addr_of(server), kAlpn);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) co_return;
    auto bi = co_await c->open_bi();
    EXPECT_TRUE(bi);
    if (!bi) co_return;
    EXPECT_TRUE(co_await bi->send.write_all(bytes_of(text)));
    EXPECT_TRUE(bi->send.finish());
    auto back = co_await bi->recv.read_to_end(1024);
    EXPECT_TRUE(back) << back.error().message();
    if (back) {
      EXPECT_EQ(text_of(*back), text);
    }
    c->close(0, "done");
  };
  loop.run(exchange("before"));
  brennoak::testing::HeapPeak peak;  // above the idle figure
  brennoak::testing::HandshakeFloodOptions flood_options;
  flood_options.to = server.bound_addresses()[0];
  flood_options.alpn = kAlpn;
  for (int i = 1; i <= 16; ++i)
    flood_options.from.push_back(asio::ip::make_address("127.0.4." + std::to_string(i)));
  flood_options.count = 20'000;
  flood_options.threads = 2;
  {
    brennoak::testing::HandshakeFlood flood(flood_options);
    for (int i = 0; i < 3000 && flood.sent() < 4000; ++i) std::this_thread::sleep_for(5ms);
    loop.run(exchange("during"));
    flood.join();
    EXPECT_EQ(flood.sent(), 20'000u);
    EXPECT_EQ(flood.failed(), 0u);
  }
  loop.run(exchange("after"));
  const std::size_t grew = peak.above_start();
  RecordProperty("heap_growth_KiB", std::to_string(grew >> 10));
  EXPECT_LT(grew, std::size_t{64} << 20) << "the acceptor grew by " << (grew >> 20) << " MiB";
}

// Sends `text` on a stream of its own on `c`, ends it, and expects the same text back.
Task<void> expect_echo(Connection& c, std::string text) {
  auto bi = co_await c.open_bi();
  EXPECT_TRUE(bi);
  if (!bi) co_return;
  EXPECT_TRUE(co_await bi->send.write_all(bytes_of(text)));
  EXPECT_TRUE(bi->send.finish());
  auto back = co_await bi->recv.read_to_end(1024);
  EXPECT_TRUE(back && text_of(*back) == text);
}

// The turn-away hook is asked before any handshake: a dial it turns away reads a close by the
// peer, code 0, "busy", and the acceptor holds nothing of it; one it lets in connects.
TEST_F(QuicTest, ADialTheHookTurnsAwayIsClosedBusyBeforeItsHandshake) {
  auto opts = loopback_options();
  auto asked = std::make_shared<std::atomic<int>>(0);
  opts.turn_away = [asked](const asio::ip::address& from) {
    ++*asked;
    return from == asio::ip::make_address("127.0.0.2");
  };
  auto server = bind(std::move(opts));
  std::atomic<int> accepted{0};
  serve(server, kAlpn, handler([&](Connection c) -> Task<Result<void>> {
          ++accepted;
          co_return co_await echo_connection(std::move(c));
        }));
  auto turned = loopback_options();
  turned.bind_v4 = SocketAddr(asio::ip::make_address("127.0.0.2"), 0);
  auto away = client(std::move(turned));
  auto let_in = client();
  loop.run([&]() -> Task<void> {
    auto c = co_await away.connect(addr_of(server), kAlpn);
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_EQ(c.error().kind, Kind::ApplicationClosed) << c.error().message();
      EXPECT_EQ(c.error().code, 0u);
      EXPECT_EQ(c.error().message(), "closed by peer: busy (code 0)");
    }
    EXPECT_EQ(server.connection_count(), 0u) << "the acceptor kept state of a connection it turned away";
    auto d = co_await let_in.connect(addr_of(server), kAlpn);
    EXPECT_TRUE(d) << d.error().message();
    if (!d) co_return;
    co_await expect_echo(*d, "let in");
    d->close(0, "done");
  }());
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_GE(asked->load(), 2);
}

// Connections refused as soon as they arrive, as an owner refuses a crowd: while they close,
// neither side keeps their ngtcp2 and TLS state (the closing period needs only the close packet,
// the ids and the peer's address), and each dialler still reads the refusal.
TEST_F(QuicTest, ClosingConnectionsKeepNoQuicState) {
  constexpr int kDials = 32;
  auto server = bind(loopback_options());
  serve(server, kAlpn, handler([](Connection c) -> Task<Result<void>> {
          c.close(3, "busy");
          co_return Result<void>{};
        }));
  auto cl = client();
  const std::size_t before = detail::quic_connection_states();
  loop.run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    struct Seen {
      std::mutex mu;
      std::vector<PeerError> closes;
    };
    auto seen = std::make_shared<Seen>();
    for (int i = 0; i < kDials; ++i) {
      asio::co_spawn(
          ex,
          [](Endpoint cl, EndpointAddr a, std::shared_ptr<Seen> seen) -> Task<void> {
            auto c = co_await cl.connect(a, kAlpn);
            PeerError why;
            if (c) {
              why = co_await c->closed();
            } else {
              why = c.error();
            }
            std::lock_guard lock(seen->mu);
            seen->closes.push_back(why);
          }(cl, addr_of(server), seen),
          [](std::exception_ptr) {});
    }
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(seen->mu);
        if (seen->closes.size() == kDials) break;
      }
      co_await sleep_for(2ms);
    }
    // At once: each closing period (three probe timeouts) is still running on both sides.
    const std::size_t states = detail::quic_connection_states();
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->closes.size(), std::size_t{kDials});
    for (auto& why : seen->closes) {
      EXPECT_EQ(why.kind, Kind::ApplicationClosed) << why.message();
      EXPECT_EQ(why.reason, "busy");
    }
    EXPECT_EQ(states, before) << "closing connections kept their QUIC state";
  }());
}

// The sessions of an endpoint share its TLS priorities, parsed once when it is bound and freed
// when it ends: a crowd of connections costs no parse of its own each.
TEST_F(QuicTest, ConnectionsShareTheirEndpointsTlsPriorities) {
  constexpr int kConnections = 16;
  const std::size_t before = detail::tls_priorities();
  {
    auto server = Endpoint::bind_now(loop.executor(), loopback_options());
    auto dialler = Endpoint::bind_now(loop.executor(), loopback_options());
    ASSERT_TRUE(server && dialler);
    EXPECT_EQ(detail::tls_priorities(), before + 2);
    auto router = Router::Builder(*server)
                      .accept(kAlpn, handler([](Connection c) { return echo_connection(std::move(c)); }))
                      .spawn();
    loop.run([&]() -> Task<void> {
      std::vector<Connection> open;
      for (int i = 0; i < kConnections; ++i) {
        auto c = co_await dialler->connect(addr_of(*server), kAlpn);
        EXPECT_TRUE(c) << c.error().message();
        if (!c) co_return;
        co_await expect_echo(*c, "hi");
        open.push_back(*c);
      }
      EXPECT_EQ(detail::tls_priorities(), before + 2) << "a parse of its own per connection";
      for (auto& c : open) c.close(0, "done");
    }());
    loop.run(router.shutdown());
    loop.run(server->close());
    loop.run(dialler->close());
  }
  for (int i = 0; i < 500 && detail::tls_priorities() != before; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(detail::tls_priorities(), before) << "the endpoints' priorities outlived them";
}

// Opens `n` streams on `c`, each asking with a few bytes, whose answers are never read: fewer
// if one cannot be opened.
Task<std::vector<BiStream>> open_unread_streams(Connection& c, int n) {
  std::vector<BiStream> held;
  for (int i = 0; i < n; ++i) {
    auto bi = co_await c.open_bi();
    EXPECT_TRUE(bi);
    if (!bi) break;
    (void)co_await bi->send.write_all(bytes_of("stall"));
    (void)bi->send.finish();
    held.push_back(std::move(*bi));
  }
  co_return held;
}

// Streams whose readers take nothing, each holding its floor, fill the endpoint's send budget
// many times over; a stream whose reader opens its window still gets a share of the budget, not
// only the floor.
TEST_F(QuicTest, StalledStreamsLeaveTheSendBudgetToAReaderThatTakes) {
  constexpr int kStalled = 32;
  auto opts = loopback_options();
  opts.transport.endpoint_send_buffer = 1 << 20;
  opts.transport.connection_send_buffer = 1 << 20;
  const std::uint64_t floor = opts.transport.stream_send_floor;
  ASSERT_LE(opts.transport.endpoint_send_buffer, kStalled * floor);
  struct Seen {
    std::array<std::atomic<std::uint64_t>, kStalled> written{};
    std::atomic<int> next{0};
    std::promise<std::size_t> first_write;  // of the stream that takes
  };
  auto seen = std::make_shared<Seen>();
  auto server = bind(opts);
  serve(server, kAlpn, handler([seen](Connection c) -> Task<Result<void>> {
          for (;;) {
            auto bi = co_await c.accept_bi();
            if (!bi) co_return Result<void>{};
            asio::co_spawn(
                co_await asio::this_coro::executor,
                [](BiStream s, std::shared_ptr<Seen> seen) -> Task<void> {
                  auto ask = co_await s.recv.read_to_end(16);
                  if (!ask) co_return;
                  const auto big = pattern(4 << 20, 7);
                  if (text_of(*ask) == "take") {
                    auto n = co_await s.send.write(big);
                    seen->first_write.set_value(n ? *n : 0);
                    if (n) (void)co_await s.send.write_all(std::span(big).subspan(*n));
                    (void)s.send.finish();
                    co_return;
                  }
                  auto& written = seen->written[static_cast<std::size_t>(seen->next.fetch_add(1))];
                  for (;;) {
                    auto n = co_await s.send.write(big);
                    if (!n) co_return;
                    written += *n;
                  }
                }(std::move(*bi), seen),
                [](std::exception_ptr) {});
          }
        }));
  auto stalled = client_with_stream_window(16 * 1024);
  auto taking = client();
  loop.run([&]() -> Task<void> {
    auto c = co_await stalled.connect(addr_of(server), kAlpn);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) co_return;
    auto held = co_await open_unread_streams(*c, kStalled);
    if (held.size() != std::size_t{kStalled}) co_return;
    auto all_at_floor = [&] {
      for (auto& w : seen->written)
        if (w.load() < floor) return false;
      return true;
    };
    for (int i = 0; i < 2000 && !all_at_floor(); ++i) co_await sleep_for(2ms);
    EXPECT_TRUE(all_at_floor());
    co_await sleep_for(50ms);  // their windows' bytes acknowledged: each holds its floor unsent

    auto t = co_await taking.connect(addr_of(server), kAlpn);
    EXPECT_TRUE(t) << t.error().message();
    if (!t) co_return;
    auto bi = co_await t->open_bi();
    EXPECT_TRUE(bi);
    if (!bi) co_return;
    (void)co_await bi->send.write_all(bytes_of("take"));
    (void)bi->send.finish();
    auto got = co_await bi->recv.read_to_end(4 << 20);
    EXPECT_TRUE(got) << got.error().message();
    if (got) {
      EXPECT_EQ(*got, pattern(4 << 20, 7));
    }
    auto first = seen->first_write.get_future();
    EXPECT_EQ(first.wait_for(0s), std::future_status::ready);
    if (first.wait_for(0s) == std::future_status::ready) {
      EXPECT_GE(first.get(), 4 * floor) << "the stream that takes was held to the floor";
    }
    c->close(0, "done");
    t->close(0, "done");
  }(), 60s);
}

// A stream whose reader takes nothing holds its floor of unsent bytes and nothing more: no
// spare block for bytes its shut window will not let it stage, and no second block for the
// acknowledged head of the one where the reader stopped, whether its answer is written in
// pieces (as blobs are, a group at a time) or in big writes. What the answers held is what the
// heap gives back when they are reset; the reader's side keeps what it received.
TEST_F(QuicTest, StreamsBehindAShutWindowHoldOnlyTheirFloor) {
  constexpr int kStalled = 48;
  constexpr std::uint64_t kWindow = 16 * 1024;  // the reader's, for each stream
  auto opts = loopback_options();
  // A small budget keeps few spare blocks on the endpoint (a quarter of what the budget fills),
  // so the figure below is the streams' own.
  opts.transport.endpoint_send_buffer = 1 << 20;
  opts.transport.connection_send_buffer = 1 << 20;
  const std::uint64_t floor = opts.transport.stream_send_floor;
  for (std::size_t piece : {std::size_t{16 * 1024 + 72}, std::size_t{1} << 20}) {
    SCOPED_TRACE(::testing::Message() << "written " << piece << " bytes at a time");
    struct Seen {
      std::mutex mu;
      std::vector<SendStream*> sends;  // of the writers still writing
      std::array<std::atomic<std::uint64_t>, kStalled> written{};
      std::atomic<int> next{0};
      std::atomic<int> ended{0};
    };
    auto seen = std::make_shared<Seen>();
    // One buffer for every writer, made before the heap is first looked at.
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(pattern(piece, 3));
    auto server = bind(opts);
    serve(server, kAlpn, handler([seen, bytes](Connection c) -> Task<Result<void>> {
            for (;;) {
              auto bi = co_await c.accept_bi();
              if (!bi) co_return Result<void>{};
              asio::co_spawn(
                  co_await asio::this_coro::executor,
                  [](BiStream s, std::shared_ptr<Seen> seen,
                     std::shared_ptr<const std::vector<std::uint8_t>> bytes) -> Task<void> {
                    auto ask = co_await s.recv.read_to_end(16);
                    if (!ask) co_return;
                    auto& written = seen->written[static_cast<std::size_t>(seen->next.fetch_add(1))];
                    {
                      std::lock_guard lock(seen->mu);
                      seen->sends.push_back(&s.send);
                    }
                    for (;;) {
                      auto n = co_await s.send.write(*bytes);
                      if (!n) break;
                      written += *n;
                    }
                    std::lock_guard lock(seen->mu);
                    std::erase(seen->sends, &s.send);
                    seen->ended.fetch_add(1);
                  }(std::move(*bi), seen, bytes),
                  [](std::exception_ptr) {});
            }
          }));
    auto stalled = client_with_stream_window(kWindow);
    loop.run([&]() -> Task<void> {
      auto c = co_await stalled.connect(addr_of(server), kAlpn);
      EXPECT_TRUE(c) << c.error().message();
      if (!c) co_return;
      auto held = co_await open_unread_streams(*c, kStalled);
      if (held.size() != std::size_t{kStalled}) co_return;
      // Each has written its window's bytes and its floor behind them: all it may.
      auto all_written = [&] {
        for (auto& w : seen->written)
          if (w.load() < kWindow + floor) return false;
        return true;
      };
      for (int i = 0; i < 4000 && !all_written(); ++i) co_await sleep_for(2ms);
      EXPECT_TRUE(all_written());
      co_await sleep_for(300ms);  // their windows' bytes acknowledged: each holds its floor unsent
      const std::size_t stalled_heap = brennoak::testing::heap_in_use();
      {
        std::lock_guard lock(seen->mu);
        EXPECT_EQ(seen->sends.size(), std::size_t{kStalled});
        for (auto* send : seen->sends) (void)send->reset(1);
      }
      for (int i = 0; i < 2000 && seen->ended.load() < kStalled; ++i) co_await sleep_for(2ms);
      EXPECT_EQ(seen->ended.load(), kStalled);
      co_await sleep_for(50ms);
      const std::size_t after = brennoak::testing::heap_in_use();
      const std::size_t per_stream = stalled_heap > after ? (stalled_heap - after) / kStalled : 0;
      EXPECT_GE(per_stream, floor) << "the answers held less than their floor: nothing was stalled";
      // Its floor, its streams' state and its writer: well short of a second block.
      EXPECT_LT(per_stream, floor + 48 * 1024) << "a stalled stream held more than its floor";
      c->close(0, "done");
    }(), 60s);
  }
}

TEST_F(QuicTest, DialOfAnAddressThatNeverAnswersTimesOut) {
  // A socket that takes datagrams and never answers.
  asio::ip::udp::socket silent(loop.executor(), SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
  auto opts = loopback_options();
  opts.transport.handshake_timeout = 400ms;
  auto cl = client(std::move(opts));
  loop.run([&]() -> Task<void> {
    EndpointAddr a;
    a.node_id = SecretKey::generate().public_key();
    a.direct_addresses = {silent.local_endpoint()};
    auto start = std::chrono::steady_clock::now();
    auto c = co_await cl.connect(a, kAlpn);
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_EQ(c.error().kind, Kind::TimedOut);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    EndpointAddr none;
    none.node_id = a.node_id;
    auto d = co_await cl.connect(none, kAlpn);
    EXPECT_FALSE(d);
    if (!d) {
      EXPECT_EQ(d.error().kind, Kind::Unreachable);
    }
  }());
}

TEST_F(QuicTest, FirstAddressThatAnswersWins) {
  auto server = bind(loopback_options());
  serve(server, kAlpn, handler([](Connection c) { return echo_connection(std::move(c)); }));
  asio::ip::udp::socket silent(loop.executor(), SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
  auto cl = client();
  loop.run([&]() -> Task<void> {
    auto a = addr_of(server);
    a.direct_addresses.insert(a.direct_addresses.begin(), silent.local_endpoint());
    a.relay_urls.push_back(*RelayUrl::parse("https://relay.example.org"));
    auto c = co_await cl.connect(a, kAlpn);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) co_return;
    auto paths = c->paths();
    EXPECT_EQ(paths.paths.size(), 1u);
    if (auto* p = paths.selected_path()) {
      EXPECT_EQ(p->remote, server.bound_addresses()[0]);
    }
    auto known = cl.remote_addresses(server.node_id());
    EXPECT_EQ(known, std::vector{server.bound_addresses()[0].address()});
  }());
}

TEST_P(PeerTest, ClosedEndpointEndsItsConnections) {
  auto server = bind(loopback_options());
  std::promise<PeerError> server_saw;
  std::atomic<bool> accepted{false};
  serve(server, kAlpn, handler([&](Connection c) -> Task<Result<void>> {
          accepted = true;
          server_saw.set_value(co_await c.closed());
          co_return Result<void>{};
        }));
  auto cl = bind(loopback_options());
  loop.run([&]() -> Task<void> {
    auto c = co_await cl.connect(addr_of(server), kAlpn);
    EXPECT_TRUE(c);
    if (!c) co_return;
    auto bi = co_await c->open_bi();
    for (int i = 0; i < 200 && !accepted; ++i) co_await sleep_for(5ms);
    co_await cl.close();
    EXPECT_TRUE(cl.is_closed());
    auto why = co_await c->closed();
    EXPECT_EQ(why.kind, Kind::EndpointClosed);
    auto again = co_await cl.connect(addr_of(server), kAlpn);
    EXPECT_FALSE(again);
    if (!again) {
      EXPECT_EQ(again.error().kind, Kind::EndpointClosed);
    }
  }());
  auto f = server_saw.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto why = f.get();
  EXPECT_EQ(why.kind, Kind::ApplicationClosed);
  EXPECT_EQ(why.code, 0u);
}

TEST_P(PeerTest, WaitsCanBeCancelledByARacingTimer) {
  auto server = bind(loopback_options());
  serve(server, kAlpn, handler([](Connection c) { return echo_connection(std::move(c)); }));
  auto cl = client();
  loop.run([&]() -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    auto c = co_await cl.connect(addr_of(server), kAlpn);
    EXPECT_TRUE(c);
    if (!c) co_return;
    auto bi = co_await c->open_bi();
    std::array<std::uint8_t, 8> buf{};
    auto first = co_await (bi->recv.read(buf) || sleep_for(50ms));
    EXPECT_EQ(first.index(), 1u);  // nothing to read: the timer won
    auto closed = co_await (c->closed() || sleep_for(50ms));
    EXPECT_EQ(closed.index(), 1u);
    // The stream still works after the cancelled read.
    (void)co_await bi->send.write_all(bytes_of("still here"));
    (void)bi->send.finish();
    auto back = co_await bi->recv.read_to_end(100);
    EXPECT_TRUE(back);
    if (back) {
      EXPECT_EQ(text_of(*back), "still here");
    }
  }());
}

TEST_F(QuicTest, VanishedPeerIsNoticedWithinTheIdleTimeout) {
  auto opts = loopback_options();
  opts.transport.idle_timeout = 1000ms;
  opts.transport.keep_alive = 250ms;
  auto server = bind(opts);
  std::promise<PeerError> server_saw;
  serve(server, kAlpn, handler([&](Connection c) -> Task<Result<void>> {
          server_saw.set_value(co_await c.closed());
          co_return Result<void>{};
        }));
  UdpProxy proxy(server.bound_addresses()[0]);
  auto copts = loopback_options();
  copts.transport.idle_timeout = 1000ms;
  copts.transport.keep_alive = 250ms;
  auto cl = client(std::move(copts));
  loop.run([&]() -> Task<void> {
    EndpointAddr a{server.node_id(), {}, {proxy.address()}};
    auto c = co_await cl.connect(a, kAlpn);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) co_return;
    // Quiet but alive: keep-alives carry it past the idle time-out.
    co_await sleep_for(1500ms);
    EXPECT_FALSE(c->close_reason());
    proxy.drop_all(true);
    auto start = std::chrono::steady_clock::now();
    auto why = co_await c->closed();
    EXPECT_EQ(why.kind, Kind::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }());
  auto f = server_saw.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get().kind, Kind::TimedOut);
}

TEST_F(QuicTest, PathWatcherSeesAPeerThatMovedToANewAddress) {
  auto server = bind(loopback_options());
  std::promise<std::vector<PathEvent>> events;
  std::promise<PathsView> final_paths;
  serve(server, kAlpn, handler([&](Connection c) -> Task<Result<void>> {
          auto watch = c.watch_paths();
          std::vector<PathEvent> seen;
          auto bi = co_await c.accept_bi();
          // The dialler moves after its first stream; wait for the move to show.
          while (seen.size() < 2) {
            auto ev = co_await watch.next();
            if (!ev) break;
            seen.push_back(*ev);
          }
          final_paths.set_value(c.paths());
          events.set_value(seen);
          if (bi) {
            (void)co_await bi->send.write_all(bytes_of("moved"));
            (void)bi->send.finish();
          }
          co_await c.closed();
          co_return Result<void>{};
        }));
  UdpProxy proxy(server.bound_addresses()[0]);
  auto cl = client();
  loop.run([&]() -> Task<void> {
    EndpointAddr a{server.node_id(), {}, {proxy.address()}};
    auto c = co_await cl.connect(a, kAlpn);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) co_return;
    auto bi = co_await c->open_bi();
    (void)co_await bi->send.write_all(bytes_of("first"));
    co_await sleep_for(100ms);
    proxy.rebind();
    // Traffic after the move goes out from the new port.
    for (int i = 0; i < 20; ++i) {
      (void)co_await bi->send.write_all(bytes_of("more"));
      co_await sleep_for(20ms);
    }
    (void)bi->send.finish();
    auto back = co_await bi->recv.read_to_end(100);
    EXPECT_TRUE(back) << back.error().message();
  }());
  auto ev = events.get_future();
  ASSERT_EQ(ev.wait_for(5s), std::future_status::ready);
  auto seen = ev.get();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, PathEvent::Kind::Opened);
  EXPECT_EQ(seen[0].path_id, 1u);
  EXPECT_EQ(seen[0].path_kind, PathKind::Direct);
  EXPECT_EQ(seen[1].kind, PathEvent::Kind::Selected);
  EXPECT_EQ(seen[1].path_id, 1u);
  auto paths = final_paths.get_future().get();
  EXPECT_EQ(paths.paths.size(), 2u);
  EXPECT_EQ(paths.selected, std::optional<std::uint64_t>(1));
  ASSERT_NE(paths.selected_path(), nullptr);
  EXPECT_GT(paths.selected_path()->bytes_received, 0u);
  EXPECT_GT(paths.paths[0].bytes_received, 0u);
}

// Between two ends on loopback addresses packets grow past what real links carry, both ways,
// and the bytes still arrive whole; with the loopback size off they keep to the usual limit.
// Initials keep to the usual size either way: ngtcp2 pads them to the room it is given, and a
// handshake of 64 KiB Initials took many times longer.
TEST_F(QuicTest, LoopbackConnectionsSendLargePacketsBothWays) {
  struct Case {
    std::size_t loopback_payload;
    bool large;
  };
  for (const Case& k : {Case{TransportConfig{}.loopback_udp_payload, true}, Case{0, false}}) {
    SCOPED_TRACE(k.loopback_payload);
    auto o = loopback_options();
    o.transport.loopback_udp_payload = k.loopback_payload;
    auto server = bind(o);
    serve(server, kAlpn, handler(echo_connection));
    UdpProxy proxy(server.bound_addresses()[0]);
    auto oc = loopback_options();
    oc.transport.loopback_udp_payload = k.loopback_payload;
    auto cl = client(oc);
    const auto sent = pattern(512 * 1024, 7);
    loop.run([&]() -> Task<void> {
      EndpointAddr a{server.node_id(), {}, {proxy.address()}};
      auto c = co_await cl.connect(a, kAlpn);
      EXPECT_TRUE(c) << c.error().message();
      if (!c) co_return;
      auto bi = co_await c->open_bi();
      EXPECT_TRUE(bi);
      if (!bi) co_return;
      EXPECT_TRUE(co_await bi->send.write_all(sent));
      (void)bi->send.finish();
      auto back = co_await bi->recv.read_to_end(sent.size());
      EXPECT_TRUE(back && *back == sent);
      c->close(0, "done");
    }());
    const std::size_t usual = TransportConfig{}.max_udp_payload;
    EXPECT_LE(proxy.largest_initial(), usual);
    if (k.large) {
      EXPECT_GT(proxy.largest_to_server(), 8 * usual);
      EXPECT_GT(proxy.largest_to_client(), 8 * usual);
    } else {
      EXPECT_LE(proxy.largest_to_server(), usual);
      EXPECT_LE(proxy.largest_to_client(), usual);
    }
  }
}

// A caller closes the connection, or the whole endpoint, while the endpoint's thread sends what
// was written: packets go out with the endpoint's lock let go, so the close may come in between,
// and what the sending finds after it is an ended connection. Rounds close after more and more
// was written, at different points of the sending.
TEST_F(QuicTest, ClosingWhilePacketsGoOutEndsTheConnection) {
  auto server = bind(loopback_options());
  serve(server, kAlpn, handler([](Connection c) -> Task<Result<void>> {
          for (;;) {
            auto bi = co_await c.accept_bi();
            if (!bi) co_return Result<void>{};
            (void)co_await bi->recv.read_to_end(std::size_t{1} << 30);
          }
        }));
  enum class Closing { Connection, Endpoint };
  const auto chunk = pattern(256 * 1024, 3);
  for (const Closing how : {Closing::Connection, Closing::Endpoint}) {
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(::testing::Message() << (how == Closing::Connection ? "connection" : "endpoint")
                                      << " closed in round " << round);
      auto cl = client();
      loop.run([&]() -> Task<void> {
        auto c = co_await cl.connect(addr_of(server), kAlpn);
        EXPECT_TRUE(c) << c.error().message();
        if (!c) co_return;
        auto bi = co_await c->open_bi();
        EXPECT_TRUE(bi);
        if (!bi) co_return;
        for (int i = 0; i <= round; ++i) {
          auto w = co_await bi->send.write_all(chunk);
          EXPECT_TRUE(w) << w.error().message();
        }
        if (how == Closing::Connection) {
          c->close(0, "enough");
        } else {
          co_await cl.close();
        }
        const auto why = co_await c->closed();
        EXPECT_EQ(why.kind, how == Closing::Connection ? Kind::LocallyClosed : Kind::EndpointClosed);
        EXPECT_FALSE(co_await bi->send.write_all(chunk)) << "a write went on after the close";
      }());
    }
  }
}

// The server accepts and at once closes; its close overtakes the frame that confirms the
// handshake to the dialler. The dial still succeeds: only an accepted connection is closed with
// an application code, and the dialler reads that code and reason.
TEST_F(QuicTest, DialToAPeerThatClosesAtOnceSucceedsAndReadsTheClose) {
  auto server = bind(loopback_options());
  std::atomic<bool> closed_by_server{false};
  serve(server, kAlpn, handler([&](Connection c) -> Task<Result<void>> {
          c.close(7, "go away");
          closed_by_server = true;
          co_return Result<void>{};
        }));
  UdpProxy proxy(server.bound_addresses()[0]);
  proxy.hold_server_short(true);
  auto cl = client();
  loop.run([&]() -> Task<void> {
    EndpointAddr a{server.node_id(), {}, {proxy.address()}};
    auto ex = co_await asio::this_coro::executor;
    std::promise<Result<Connection>> tx;
    auto dialled = tx.get_future();
    asio::co_spawn(
        ex,
        [](Endpoint cl, EndpointAddr a, std::promise<Result<Connection>> out) -> Task<void> {
          out.set_value(co_await cl.connect(a, kAlpn));
        }(cl, a, std::move(tx)),
        [](std::exception_ptr) {});
    for (int i = 0; i < 1000 && !(closed_by_server && proxy.held()); ++i) co_await sleep_for(2ms);
    EXPECT_TRUE(closed_by_server);
    EXPECT_GT(proxy.held(), 0u);
    // The close left the server with the confirmation or after it: let it reach the proxy.
    co_await sleep_for(20ms);
    proxy.hold_server_short(false);
    for (int i = 0; i < 1000 && dialled.wait_for(0s) != std::future_status::ready; ++i) {
      co_await sleep_for(2ms);
    }
    EXPECT_EQ(dialled.wait_for(0s), std::future_status::ready);
    if (dialled.wait_for(0s) != std::future_status::ready) co_return;
    auto c = dialled.get();
    EXPECT_TRUE(c) << c.error().message();
    if (!c) co_return;
    auto why = co_await c->closed();
    EXPECT_EQ(why.kind, Kind::ApplicationClosed) << why.message();
    EXPECT_EQ(why.code, 7u);
    EXPECT_EQ(why.reason, "go away");
  }());
}

// A handler that counts its shut-downs and the connections it saw.
class CountingHandler : public ProtocolHandler {
 public:
  explicit CountingHandler(bool fail) : fail_(fail) {}
  Task<Result<void>> accept(Connection c) override {
    ++accepted;
    if (fail_) co_return std::unexpected(PeerError::make(Kind::InvalidArgument, "refused"));
    // Holds its connection until the peer closes it.
    (void)co_await c.closed();
    co_return Result<void>{};
  }
  Task<void> shutdown() override {
    ++shut_down;
    co_return;
  }
  std::atomic<int> accepted{0};
  std::atomic<int> shut_down{0};

 private:
  bool fail_;
};

TEST_P(PeerTest, RouterHandsEachProtocolToItsHandlerAndClosesOnAnAcceptError) {
  auto server = bind(loopback_options());
  EXPECT_TRUE(server.alpns().empty());
  auto holding = std::make_shared<CountingHandler>(false);
  auto failing = std::make_shared<CountingHandler>(true);
  auto router = Router::Builder(server)
                    .accept("test/hold/1", holding)
                    .accept("test/fail/1", failing)
                    .spawn();
  auto alpns = server.alpns();
  std::sort(alpns.begin(), alpns.end());
  EXPECT_EQ(alpns, (std::vector<std::string>{"test/fail/1", "test/hold/1"}));
  auto cl = client();
  loop.run([&]() -> Task<void> {
    // Two held connections: each runs in a task of its own, so the first does not keep the
    // second from being served.
    auto a = co_await cl.connect(addr_of(server), "test/hold/1");
    auto b = co_await cl.connect(addr_of(server), "test/hold/1");
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    EXPECT_NE(a->id(), b->id());
    for (int i = 0; i < 200 && holding->accepted < 2; ++i) co_await sleep_for(5ms);
    EXPECT_EQ(holding->accepted, 2);

    // A handler's error closes that connection only, with code 0.
    auto f = co_await cl.connect(addr_of(server), "test/fail/1");
    EXPECT_TRUE(f) << f.error().message();
    if (f) {
      auto why = co_await f->closed();
      EXPECT_EQ(why.kind, Kind::ApplicationClosed) << why.message();
      EXPECT_EQ(why.code, 0u);
    }
    EXPECT_EQ(failing->accepted, 1);
    EXPECT_FALSE(a->close_reason());
    EXPECT_FALSE(b->close_reason());

    // Shut-down closes the endpoint, which ends the held connections, and then shuts every
    // handler down once.
    co_await router.shutdown();
    EXPECT_TRUE(router.is_shut_down());
    EXPECT_TRUE(server.is_closed());
    EXPECT_EQ(holding->shut_down, 1);
    EXPECT_EQ(failing->shut_down, 1);
    auto why = co_await a->closed();
    EXPECT_EQ(why.kind, Kind::ApplicationClosed) << why.message();
    co_await router.shutdown();
    EXPECT_EQ(holding->shut_down, 1);
  }());
}

TEST_P(PeerTest, AddressesKeepRelayUrlsUnlessLocalOnly) {
  auto relay = *RelayUrl::parse("HTTPS://Relay.Example.org");
  EXPECT_EQ(relay.text, "https://relay.example.org/");
  EXPECT_FALSE(RelayUrl::parse("relay.example.org"));
  EXPECT_FALSE(RelayUrl::parse("ftp://relay.example.org"));

  auto with = loopback_options();
  with.relay_urls = {relay};
  auto a = client(std::move(with));
  EXPECT_EQ(a.addr().relay_urls, std::vector{relay});
  EXPECT_EQ(a.addr().node_id, a.node_id());
  EXPECT_FALSE(a.addr().direct_addresses.empty());

  auto local = loopback_options();
  local.relay_urls = {relay};
  local.local_only = true;
  auto b = client(std::move(local));
  EXPECT_TRUE(b.addr().relay_urls.empty());
  EXPECT_EQ(b.addr().direct_addresses, b.bound_addresses());
}

}  // namespace
}  // namespace brennoak::peer
