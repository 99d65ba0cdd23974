// The QUIC endpoint between two network namespaces joined by a veth pair: two hosts as far as
// the kernel is concerned. Made by the test itself; skipped where the machine refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>

#include "platform/peer/peer.h"
#include "platform/peer/router.h"
#include "platform/peer/test_util.h"
#include "tests/support/temp_dir.h"

namespace brennoak::peer::netns_test {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Kind = PeerError::Kind;

// Runs the QUIC endpoint between two network namespaces, so that packets cross a real kernel link.
// TwoHosts builds the namespaces and the veth pair, or records why it could not; the fixture then
// skips the test, or binds the server in one namespace and the client in the other. Each test
// first installs a protocol handler with serve() and then drives the client from the loop. One
// checks identity, parallel echoes and the codes of resets and closes; the other takes the link
// down and expects both sides to time out. The server's protocol list and every dial share this
// name.
constexpr const char* kAlpn = "test/netns/1";

// Only exit status 0 counts as success, so a chain joined with && stops at the first command that
// fails.
bool run(const std::vector<std::string>& argv) {
  return brennoak::testing::run_command(argv).status == 0;
}

// Two namespaces "a" and "b", 10.201.0.1 and 10.201.0.2 (and fd00:b0::1, ::2) on a veth pair.
class TwoHosts {
 public:
  // A failure does not throw: it leaves ready_ false and the reason in why_, which SetUp turns
  // into a skip.
  TwoHosts() {
    // The process id keeps concurrent runs apart. For 12345 the names are bo12345a and vo12345a,
    // well within the 15 characters Linux allows an interface name.
    auto tag = std::to_string(::getpid());
    a_ = "bo" + tag + "a";
    b_ = "bo" + tag + "b";
    va_ = "vo" + tag + "a";
    vb_ = "vo" + tag + "b";
    if (::geteuid() != 0) {
      why_ = "needs root to make network namespaces";
      return;
    }
    if (!brennoak::testing::have_program("ip")) {
      why_ = "needs the ip program (iproute2)";
      return;
    }
    if (!run({"ip", "netns", "add", a_})) {
      why_ = "the machine refuses to make a network namespace";
      return;
    }
    // Set as soon as the first namespace exists, so the destructor cleans up even when a later
    // step fails. Deleting a second namespace that was never made just fails, and that result is
    // ignored.
    made_ = true;
    // The order matters: moving an interface to another namespace drops its addresses, so each end
    // is moved first, then given its address and brought up.
    bool ok = run({"ip", "netns", "add", b_}) &&
              run({"ip", "link", "add", va_, "type", "veth", "peer", "name", vb_}) &&
              run({"ip", "link", "set", va_, "netns", a_}) &&
              run({"ip", "link", "set", vb_, "netns", b_}) &&
              run({"ip", "-n", a_, "addr", "add", "10.201.0.1/24", "dev", va_}) &&
              run({"ip", "-n", b_, "addr", "add", "10.201.0.2/24", "dev", vb_}) &&
              run({"ip", "-n", a_, "link", "set", va_, "up"}) &&
              run({"ip", "-n", b_, "link", "set", vb_, "up"}) &&
              run({"ip", "-n", a_, "link", "set", "lo", "up"}) &&
              run({"ip", "-n", b_, "link", "set", "lo", "up"});
    if (!ok) {
      why_ = "the veth pair between the namespaces could not be made";
      return;
    }
    // IPv6 is optional: a failure here only leaves v6_ false. With nodad the addresses skip
    // duplicate address detection and can be bound at once.
    v6_ = run({"ip", "-n", a_, "addr", "add", "fd00:b0::1/64", "dev", va_, "nodad"}) &&
          run({"ip", "-n", b_, "addr", "add", "fd00:b0::2/64", "dev", vb_, "nodad"});
    ready_ = true;
  }
  // Deleting a namespace also removes the veth end inside it.
  ~TwoHosts() {
    if (made_) {
      run({"ip", "netns", "del", a_});
      run({"ip", "netns", "del", b_});
    }
  }
  bool ready() const { return ready_; }
  bool has_v6() const { return v6_; }
  const std::string& why() const { return why_; }

  // Binds an endpoint with its sockets inside namespace `ns`.
  Result<Endpoint> bind_in(const std::string& ns, Executor ex, BindOptions o) {
    // The ip program keeps a file for each named namespace here; opening it gives the descriptor
    // setns needs.
    int target = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    // setns moves only the calling thread, and a socket stays in the namespace it was created in.
    // The thread can therefore return home after the bind while the endpoint goes on working in
    // the other namespace.
    if (target < 0 || home < 0 || ::setns(target, CLONE_NEWNET) != 0) {
      if (target >= 0) ::close(target);
      if (home >= 0) ::close(home);
      return std::unexpected(PeerError::make(Kind::Bind, "cannot enter the namespace"));
    }
    auto ep = Endpoint::bind_now(std::move(ex), std::move(o));
    ::setns(home, CLONE_NEWNET);
    ::close(target);
    ::close(home);
    return ep;
  }
  // Takes host b off the wire without telling anyone.
  void cut() { run({"ip", "-n", b_, "link", "set", vb_, "down"}); }

  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

 private:
  std::string a_, b_, va_, vb_, why_;
  bool made_ = false;
  bool ready_ = false;
  bool v6_ = false;
};

class NetnsTest : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT returns from here with client, and perhaps server, still empty;
  // TearDown runs all the same.
  void SetUp() override {
    if (!hosts.ready()) GTEST_SKIP() << hosts.why();
    auto so = options();
    so.alpns = {kAlpn};
    auto s = hosts.bind_in(hosts.a(), loop.executor(), std::move(so));
    ASSERT_TRUE(s) << s.error().message();
    server = *s;
    auto c = hosts.bind_in(hosts.b(), loop.executor(), options());
    ASSERT_TRUE(c) << c.error().message();
    client = *c;
  }
  // Tests each handle before use, because SetUp may have stopped early. The router goes first,
  // while the endpoint it serves is still open.
  void TearDown() override {
    if (router) loop.run(router->shutdown());
    if (client) loop.run(client.close());
    if (server) loop.run(server.close());
  }
  BindOptions options() {
    BindOptions o(SecretKey::generate());
    if (!hosts.has_v6()) o.bind_v6.reset();
    // Five keep-alives fit into one idle timeout (5 x 300 ms = 1500 ms), so a quiet connection
    // stays up, while a dead one is noticed in a second or two.
    o.transport.idle_timeout = 1500ms;
    o.transport.keep_alive = 300ms;
    return o;
  }
  // Pairs the fixed veth addresses with the port the server really bound; the IPv6 entry reuses
  // the port of the first bound address.
  EndpointAddr server_addr() {
    EndpointAddr a;
    a.node_id = server.node_id();
    auto port = server.bound_addresses()[0].port();
    a.direct_addresses.emplace_back(asio::ip::make_address("10.201.0.1"), port);
    if (hosts.has_v6()) a.direct_addresses.emplace_back(asio::ip::make_address("fd00:b0::1"), port);
    return a;
  }
  void serve(std::shared_ptr<ProtocolHandler> h) {
    router = Router::Builder(server).accept(kAlpn, std::move(h)).spawn();
  }

  // Declared first and so destroyed last: the namespaces go only after the endpoints and the loop.
  TwoHosts hosts;
  Loop loop;
  Endpoint server;
  Endpoint client;
  std::optional<Router> router;
};

TEST_F(NetnsTest, IdentityStreamsCodesAndALargeTransferAcrossHosts) {
  // The first byte of each stream picks what the server does: 'e' echoes the rest, 'r' resets the
  // stream with code 5, 'c' closes the whole connection with code 11.
  serve(handler([](Connection c) -> Task<Result<void>> {
    for (;;) {
      auto bi = co_await c.accept_bi();
      if (!bi) co_return Result<void>{};
      // Each stream gets its own coroutine, so a long echo does not hold up accepting the next
      // one.
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [](Connection c, BiStream s) -> Task<void> {
            // One byte long, so the read takes the operation alone and leaves the data behind it
            // for the echo loop.
            std::array<std::uint8_t, 1> op{};
            auto n = co_await s.recv.read(op);
            if (!n || !*n) co_return;
            if (op[0] == 'e') {  // echo the rest
              std::vector<std::uint8_t> buf(256 * 1024);
              for (;;) {
                auto m = co_await s.recv.read(buf);
                // Two layers: a failed result is an error, an empty value inside it the end of the
                // stream. Either ends the echo.
                if (!m || !*m) break;
                if (!co_await s.send.write_all(std::span(buf).first(**m))) break;
              }
              (void)s.send.finish();
            } else if (op[0] == 'r') {
              (void)s.send.reset(5);
            } else if (op[0] == 'c') {
              c.close(11, "bye from a");
            }
          }(c, std::move(*bi)),
          [](std::exception_ptr) {});
    }
  }));
  loop.run(
      [&]() -> Task<void> {
        // The real server's addresses with a key made up on the spot: the dial reaches a node that
        // cannot prove this identity and must fail.
        auto wrong = server_addr();
        wrong.node_id = SecretKey::generate().public_key();
        auto w = co_await client.connect(wrong, kAlpn);
        EXPECT_FALSE(w);
        if (!w) {
          EXPECT_EQ(w.error().kind, Kind::WrongNode);
        }

        auto c = co_await client.connect(server_addr(), kAlpn);
        EXPECT_TRUE(c) << c.error().message();
        if (!c) co_return;
        EXPECT_EQ(c->remote_node_id(), server.node_id());
        auto known = client.remote_addresses(server.node_id());
        EXPECT_FALSE(known.empty());

        // Several echoes at once, one of them large.
        std::vector<std::future<bool>> done;
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 6; ++i) {
          auto p = std::make_shared<std::promise<bool>>();
          done.push_back(p->get_future());
          // The first echo carries 32 MiB and the other five 1 MiB each, 37 MiB in each direction
          // over one connection.
          std::size_t size = i == 0 ? (32u << 20) : (1u << 20);
          asio::co_spawn(
              ex,
              [](Connection c, int i, std::size_t size,
                 std::shared_ptr<std::promise<bool>> p) -> Task<void> {
                auto bi = co_await c.open_bi();
                if (!bi) {
                  p->set_value(false);
                  co_return;
                }
                auto data = pattern(size, 77 + i);
                // Captures nothing and takes its arguments by value, so they live in the coroutine
                // frame after this lambda is gone.
                auto writer = [](SendStream s, std::vector<std::uint8_t> d) -> Task<void> {
                  std::array<std::uint8_t, 1> op{'e'};
                  (void)co_await s.write_all(op);
                  (void)co_await s.write_all(d);
                  (void)s.finish();
                };
                // Writes while the code below reads. The server echoes as it goes, so writing all
                // 32 MiB before reading could fill the flow-control windows both ways and leave
                // each side waiting for the other.
                asio::co_spawn(co_await asio::this_coro::executor,
                               writer(std::move(bi->send), data), [](std::exception_ptr) {});
                auto back = co_await bi->recv.read_to_end(size);
                p->set_value(back && *back == data);
              }(*c, i, size, p),
              [](std::exception_ptr) {});
        }
        // Polls with a short sleep, since blocking on the future would hold a loop thread that the
        // echoes may need.
        for (auto& f : done) {
          while (f.wait_for(0s) != std::future_status::ready) co_await sleep_for(20ms);
          EXPECT_TRUE(f.get());
        }

        auto r = co_await c->open_bi();
        (void)co_await r->send.write_all(bytes_of("r"));
        auto rr = co_await r->recv.read_to_end(10);
        EXPECT_FALSE(rr);
        if (!rr) {
          EXPECT_EQ(rr.error().kind, Kind::Reset);
          EXPECT_EQ(rr.error().code, 5u);
        }

        // Has to be the last step, because it ends the connection that all the streams share.
        auto cl = co_await c->open_bi();
        (void)co_await cl->send.write_all(bytes_of("c"));
        auto why = co_await c->closed();
        EXPECT_EQ(why, PeerError::make(Kind::ApplicationClosed, "bye from a", 11));
      }(),
      60s);
}

TEST_F(NetnsTest, AHostThatDropsOffTheWireIsNoticed) {
  // Can be set only once, which suffices as the test makes a single connection.
  std::promise<PeerError> server_saw;
  serve(handler([&](Connection c) -> Task<Result<void>> {
    server_saw.set_value(co_await c.closed());
    co_return Result<void>{};
  }));
  loop.run([&]() -> Task<void> {
    auto c = co_await client.connect(server_addr(), kAlpn);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) co_return;
    co_await sleep_for(200ms);
    // No close is sent, so each side can learn of the loss only from its own idle timeout.
    hosts.cut();
    auto start = std::chrono::steady_clock::now();
    auto why = co_await c->closed();
    EXPECT_EQ(why.kind, Kind::TimedOut);
    // The timeout is 1.5 s; the rest of the 4 s is slack for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  }());
  auto f = server_saw.get_future();
  // The server's timer runs separately and may fire after the client's. The bounded wait also
  // keeps get() from blocking for ever if the handler never reports.
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto why = f.get();
  EXPECT_EQ(why.kind, Kind::TimedOut) << why.message();
}

}  // namespace
}  // namespace brennoak::peer::netns_test
