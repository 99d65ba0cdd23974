// What only the in-memory network does: scripted paths, vanishing and unreachable nodes.
#include "platform/peer/memory.h"

#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include "platform/peer/test_util.h"
#include "tests/support/ends_within.h"

namespace brennoak::peer {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Kind = PeerError::Kind;

// Drives the in-memory network through scripted events and checks that both ends of a connection
// see them. The fixture holds one loop and one network on its executor; a test binds a server and
// a client, then runs a single coroutine that dials, accepts and plays the script. Checks inside
// coroutines are EXPECT followed by co_return, since the plain return in ASSERT does not compile
// there. The shutdown test builds its own io_context instead, because it must destroy the context
// while the network and the handles live on.
class MemoryTest : public ::testing::Test {
 protected:
  // An endpoint that only dials passes an empty protocol list; the default lets the peer dial it
  // with "p/1".
  Endpoint bind(std::vector<std::string> alpns = {"p/1"}) {
    BindOptions o(SecretKey::generate());
    o.alpns = std::move(alpns);
    auto ep = net.bind(std::move(o));
    EXPECT_TRUE(ep);
    return *ep;
  }
  // Declared before the network, which takes its executor, and so destroyed after it.
  Loop loop{2};
  MemNetwork net{loop.executor()};
};

TEST_F(MemoryTest, ScriptedRelayPathThenDirectPathReachBothWatchers) {
  // Must come before the dial: it affects only connections dialled afterwards.
  net.set_first_path(PathKind::Relay);
  auto server = bind();
  auto cl = bind({});
  loop.run([&]() -> Task<void> {
    auto addr = server.addr();
    addr.relay_urls.push_back(*RelayUrl::parse("https://relay.example.org"));
    auto c = co_await cl.connect(addr, "p/1");
    EXPECT_TRUE(c);
    auto s = co_await server.accept();
    EXPECT_TRUE(s);
    if (!c || !s) co_return;
    EXPECT_EQ(s->remote_node_id(), cl.node_id());
    auto first = c->paths();
    EXPECT_NE(first.selected_path(), nullptr);
    if (auto* p = first.selected_path()) {
      EXPECT_EQ(p->kind, PathKind::Relay);
      // The URL was added without its final slash and is compared with one, so parsing has to make
      // both forms equal.
      EXPECT_EQ(p->relay, RelayUrl::parse("https://relay.example.org/"));
    }
    // Subscribed after the dial and before open_path, so the first event in each queue is the
    // opening of the direct path, not that of the relay path.
    auto dialler_watch = c->watch_paths();
    auto acceptor_watch = s->watch_paths();

    // Opened through the acceptor's id and selected through the dialler's: either id names the
    // same connection.
    auto direct = net.open_path(s->id(), PathKind::Direct);
    EXPECT_TRUE(direct);
    EXPECT_TRUE(net.select_path(c->id(), *direct));
    for (auto* w : {&dialler_watch, &acceptor_watch}) {
      auto opened = co_await w->next();
      auto selected = co_await w->next();
      EXPECT_TRUE(opened && selected);
      if (opened && selected) {
        EXPECT_EQ(opened->kind, PathEvent::Kind::Opened);
        EXPECT_EQ(opened->path_kind, PathKind::Direct);
        EXPECT_EQ(selected->kind, PathEvent::Kind::Selected);
        EXPECT_EQ(selected->path_id, *direct);
      }
    }
    // Bytes count on the path selected when they travel.
    auto bi = co_await c->open_bi();
    (void)co_await bi->send.write_all(bytes_of("12345"));
    // The five bytes of "12345" count on the direct path alone; the relay path, still first in the
    // list, stays at 0.
    auto now = s->paths();
    EXPECT_EQ(now.paths.size(), 2u);
    if (auto* p = now.selected_path()) {
      EXPECT_EQ(p->kind, PathKind::Direct);
      EXPECT_EQ(p->bytes_received, 5u);
      EXPECT_EQ(p->remote, cl.addr().direct_addresses[0]);
    }
    EXPECT_EQ(s->paths().paths[0].bytes_received, 0u);
    EXPECT_EQ(cl.remote_addresses(server.node_id()),
              std::vector{server.addr().direct_addresses[0].address()});

    EXPECT_TRUE(net.close_path(c->id(), *direct));
    auto closed = co_await dialler_watch.next();
    EXPECT_TRUE(closed && closed->kind == PathEvent::Kind::Closed);
    // Closing the selected path leaves none selected; there is no fallback to the relay path,
    // which nobody closed.
    EXPECT_FALSE(c->paths().selected);

    // Takes the Closed event off this queue first. Queued events are handed out even after the
    // connection ended, so the next() after close would otherwise return this one instead of
    // nothing.
    auto also_closed = co_await acceptor_watch.next();
    EXPECT_TRUE(also_closed && also_closed->kind == PathEvent::Kind::Closed);
    c->close(0, "bye");
    auto ended = co_await acceptor_watch.next();
    EXPECT_FALSE(ended);  // the connection ended: no more events
    auto why = co_await s->closed();
    EXPECT_EQ(why, PeerError::make(Kind::ApplicationClosed, "bye", 0));
  }());
}

TEST_F(MemoryTest, VanishedAndUnreachableNodes) {
  auto server = bind();
  auto cl = bind({});
  loop.run([&]() -> Task<void> {
    auto c = co_await cl.connect(server.addr(), "p/1");
    auto s = co_await server.accept();
    EXPECT_TRUE(c && s);
    if (!c || !s) co_return;
    EXPECT_EQ(net.live_connections(), 1u);
    // Opened while the connection lives, so the later write tests a stream that existed before its
    // peer vanished.
    auto bi = co_await c->open_bi();
    net.vanish(server.node_id());
    auto why = co_await c->closed();
    EXPECT_EQ(why.kind, Kind::TimedOut);
    auto w = co_await bi->send.write(bytes_of("x"));
    EXPECT_FALSE(w);
    EXPECT_EQ(net.live_connections(), 0u);
    auto again = co_await cl.connect(server.addr(), "p/1");
    EXPECT_FALSE(again);
    if (!again) {
      EXPECT_EQ(again.error().kind, Kind::TimedOut);
    }
    // Vanishing also made the node unreachable. This lifts that for new dials; the old connection
    // stays ended.
    net.set_reachable(server.node_id(), true);
    auto back = co_await cl.connect(server.addr(), "p/1");
    EXPECT_TRUE(back);
  }());
}

TEST_F(MemoryTest, DroppedHandlesCloseTheirConnection) {
  auto server = bind();
  auto cl = bind({});
  loop.run([&]() -> Task<void> {
    {
      auto c = co_await cl.connect(server.addr(), "p/1");
      EXPECT_TRUE(c);
    }
    // The dialler dropped its only handle: the connection is gone before anyone took it.
    EXPECT_EQ(net.live_connections(), 0u);
    auto c2 = co_await cl.connect(server.addr(), "p/1");
    auto s2 = co_await server.accept();
    EXPECT_TRUE(s2);
    if (!s2) co_return;
    EXPECT_EQ(s2->remote_node_id(), cl.node_id());
    // Overwriting the result destroys the dialler's only handle. The error put in its place is
    // mere filler: the acceptor sees ApplicationClosed, not LocallyClosed.
    c2 = std::unexpected(PeerError::make(Kind::LocallyClosed));
    auto why = co_await s2->closed();
    EXPECT_EQ(why.kind, Kind::ApplicationClosed);
    EXPECT_EQ(net.live_connections(), 0u);
  }());
}


// Takes the stream by value, so the coroutine frame owns it and destroying the frame releases it.
Task<void> read_one(RecvStream rx) {
  std::uint8_t b[4];
  (void)co_await rx.read(b);
}
Task<void> hold_send(SendStream tx) {
  (void)tx;
  // Makes this a coroutine, whose frame keeps the stream even if the body never runs.
  co_return;
}

// Shutting a context down destroys a queued frame holding one end of a stream; the reader of the
// other end waits on a strand that is already shut, so its wake destroys the reader's frame at
// once, and that frame lets go of its stream under the same lock. This once deadlocked.
TEST(MemoryShutdown, ShuttingDownTheContextUnderAWaitingReaderDoesNotDeadlock) {
  bool ended = brennoak::testing::ends_within(20s, [] {
    // The network outlives the context, so what the shutdown destroys is all that moves.
    std::optional<MemNetwork> net;
    // These outlive the context but go before the network, which is declared above them.
    std::optional<Endpoint> server, cl;
    std::optional<Connection> dialled, accepted;
    std::optional<SendStream> theirs;
    {
      asio::io_context io;
      net.emplace(io.get_executor());
      BindOptions o(SecretKey::generate());
      o.alpns = {"p/1"};
      server = *net->bind(std::move(o));
      cl = *net->bind(BindOptions(SecretKey::generate()));
      asio::co_spawn(
          io,
          [&]() -> Task<void> {
            auto c = co_await cl->connect(server->addr(), "p/1");
            auto bi = co_await c->open_bi();
            std::uint8_t one = 1;
            (void)co_await bi->send.write_all(std::span<const std::uint8_t>(&one, 1));
            auto s = co_await server->accept();
            auto other = co_await s->accept_bi();
            // The copies keep the connection open once this coroutine's own handles are gone;
            // otherwise it would end and wake the reader before the shutdown.
            dialled = *c;
            accepted = *s;
            theirs.emplace(std::move(other->send));
            // Nothing is ever written to the other end, so this reader is still waiting when the
            // context goes.
            asio::co_spawn(asio::make_strand(io), read_one(std::move(bi->recv)), asio::detached);
          },
          asio::detached);
      // Bounded, and long enough for the reader to start waiting. After it returns no handler
      // runs, so whatever is spawned next stays queued.
      io.run_for(200ms);
      ASSERT_TRUE(theirs);
      // Queued on a strand and never run: the strand's shutdown destroys it.
      asio::co_spawn(asio::make_strand(io), hold_send(std::move(*theirs)), asio::detached);
    }
  });
  EXPECT_TRUE(ended) << "the shutdown deadlocked";
}

}  // namespace
}  // namespace brennoak::peer
