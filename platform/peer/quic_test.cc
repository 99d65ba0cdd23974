// The QUIC endpoint on loopback: identities, streams, resets, closes, time-outs.
#include <gtest/gtest.h>

#include "platform/peer/peer.h"
#include "platform/peer/router.h"
#include "platform/peer/test_util.h"

namespace brennoak::peer {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Kind = PeerError::Kind;

constexpr const char* kAlpn = "test/echo/1";

// Port 0 lets the system pick a free port, so endpoints bound side by side in one test don't
// collide.
BindOptions loopback_options(SecretKey key = SecretKey::generate()) {
  BindOptions o(std::move(key));
  o.bind_v4 = SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
  o.bind_v6.reset();
  return o;
}

// Takes an endpoint that is already bound: with port 0 in the options, the port to dial is known
// only afterwards.
EndpointAddr addr_of(const Endpoint& ep) {
  EndpointAddr a;
  a.node_id = ep.node_id();
  a.direct_addresses = ep.bound_addresses();
  return a;
}

class QuicTest : public ::testing::Test {
 protected:
  Endpoint bind(BindOptions o) {
    auto ep = Endpoint::bind_now(loop.executor(), std::move(o));
    EXPECT_TRUE(ep) << ep.error().message();
    return *ep;
  }
  // Shutting a router down also closes the endpoint it serves, so the list of endpoints needs only
  // the clients.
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

  // Declared first and so destroyed last, after the routers and endpoints that were bound to its
  // executor.
  Loop loop;
  std::vector<Router> routers;
  std::vector<Endpoint> endpoints;
};

TEST_F(QuicTest, EchoOverOneStreamWithIdentities) {
  auto server = bind(loopback_options());
  std::optional<NodeId> seen_by_server;
  std::mutex mu;
  serve(server, kAlpn, handler([&](Connection c) -> Task<Result<void>> {
          {
            // The guard's block ends before the co_await below, so the mutex is not held while the
            // coroutine is suspended. The id is read here because the connection is moved away
            // next.
            std::lock_guard lock(mu);
            seen_by_server = c.remote_node_id();
          }
          co_return co_await echo_connection(std::move(c));
        }));
  auto cl = client();
  loop.run([&]() -> Task<void> {
    auto c = co_await cl.connect(addr_of(server), kAlpn);
    EXPECT_TRUE(c) << c.error().message();
    // The ASSERT macros leave with a plain return, which a coroutine can't contain, so checks in
    // here use EXPECT and guard the dereference by hand.
    if (!c) co_return;
    EXPECT_EQ(c->remote_node_id(), server.node_id());
    EXPECT_EQ(c->alpn(), kAlpn);
    auto bi = co_await c->open_bi();
    EXPECT_TRUE(bi);
    // QUIC keeps the initiator and the direction in an id's two low bits; both are zero for a
    // client's bidirectional stream, so its first one is 0.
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
  // This is the plain test body again, so ASSERT works and stops before an empty optional is
  // dereferenced.
  ASSERT_TRUE(seen_by_server);
  EXPECT_EQ(*seen_by_server, cl.node_id());
}

TEST_F(QuicTest, DialRefusesAnotherKeyAndAnUnknownProtocol) {
  auto server = bind(loopback_options());
  serve(server, kAlpn, handler([](Connection c) { return echo_connection(std::move(c)); }));
  auto cl = client();
  loop.run([&]() -> Task<void> {
    auto wrong = addr_of(server);
    // The addresses stay right and only the key differs, so the dial reaches the server and has to
    // fail on the identity check.
    wrong.node_id = SecretKey::generate().public_key();
    auto c = co_await cl.connect(wrong, kAlpn);
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_EQ(c.error().kind, Kind::WrongNode) << c.error().message();
    }

    // The key is right this time. Both sides set ALPN as mandatory, so having no protocol in
    // common fails the handshake instead of connecting without one.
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

}  // namespace
}  // namespace brennoak::peer
