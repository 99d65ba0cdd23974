// The connection limit's caps: places of each kind, per remote node and per remote address, and
// places given back when dropped; and which connection gives its place to a newcomer.
#include "core/transport/peer/connection_limit/connection_limit.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace brennoak::core::transport::peer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using K = ConnectionKind;

net::NodeId node(std::uint8_t n) {
  net::NodeId id;
  id.bytes.fill(n);
  return id;
}

asio::ip::address addr(const char* text) { return asio::ip::make_address(text); }

// Places held for the test, each with the moment its connection last took something.
struct Held {
  explicit Held(ConnectionCaps caps) : limit(caps) {}
  ConnectionLimit limit;
  struct One {
    std::shared_ptr<Clock::time_point> taken;
    std::shared_ptr<int> closed;
    std::optional<ConnectionLimit::Place> place;
  };
  std::vector<One> held;

  // The index of the new place, or -1 when refused.
  // `awaits`: this side holds one of its requests.
  int enter(K kind, std::uint8_t n, std::optional<asio::ip::address> a, Clock::duration idle = 0s,
            bool awaits = false) {
    auto taken = std::make_shared<Clock::time_point>(Clock::now() - idle);
    auto closed = std::make_shared<int>(0);
    ConnectionLimit::Holder holder{[taken] { return *taken; }, [closed] { ++*closed; }, [awaits] { return awaits; }};
    auto place = limit.try_enter(kind, node(n), a, std::move(holder));
    if (!place) return -1;
    held.push_back(One{taken, closed, std::move(place)});
    return static_cast<int>(held.size() - 1);
  }
  bool closed(int i) const { return *held.at(static_cast<std::size_t>(i)).closed > 0; }
};

TEST(ConnectionLimitTest, EachCapRefusesOnlyWhatItCounts) {
  Held h(ConnectionCaps{.blob = 3, .exchange = 2, .per_node = 2, .per_address = 2,
                        .exchange_per_address = 1});
  auto& limit = h.limit;
  auto enter = [&](K kind, std::uint8_t n, std::optional<asio::ip::address> a) { return h.enter(kind, n, a) >= 0; };
  // One node: two places, whatever their kind.
  EXPECT_TRUE(enter(K::Blob, 1, addr("10.0.0.1")));
  EXPECT_TRUE(enter(K::Exchange, 1, addr("10.0.0.1")));
  EXPECT_FALSE(enter(K::Blob, 1, addr("10.0.0.9")));
  // One address: two blob places over its nodes, one exchange place.
  EXPECT_TRUE(enter(K::Blob, 2, addr("10.0.0.1")));
  EXPECT_FALSE(enter(K::Blob, 3, addr("10.0.0.1")));
  EXPECT_FALSE(enter(K::Exchange, 3, addr("10.0.0.1")));
  // Blob connections at their cap; exchanges still have their own room.
  EXPECT_TRUE(enter(K::Blob, 4, addr("10.0.0.2")));
  EXPECT_FALSE(enter(K::Blob, 5, addr("10.0.0.3")));
  EXPECT_TRUE(enter(K::Exchange, 5, addr("10.0.0.3")));
  EXPECT_FALSE(enter(K::Exchange, 6, addr("10.0.0.4")));
  EXPECT_EQ(limit.open(K::Blob), 3u);
  EXPECT_EQ(limit.open(K::Exchange), 2u);
  EXPECT_EQ(limit.decided(), 10u);
  EXPECT_EQ(limit.given_way(), 0u) << "readers that take bytes never give way";
  // Dropped places are given back to every count they took.
  h.held.clear();
  EXPECT_EQ(limit.open(K::Blob), 0u);
  EXPECT_TRUE(enter(K::Blob, 1, addr("10.0.0.1")));
  EXPECT_TRUE(enter(K::Blob, 1, std::nullopt));  // no direct address: counted by its node only
  EXPECT_FALSE(enter(K::Exchange, 1, std::nullopt));
  EXPECT_TRUE(enter(K::Blob, 3, addr("10.0.0.1")));
  EXPECT_TRUE(enter(K::Exchange, 7, addr("10.0.0.1")));
  EXPECT_FALSE(enter(K::Exchange, 8, addr("10.0.0.1")));
}

TEST(ConnectionLimitTest, ANewcomerTakesThePlaceOfOneThatTookNothing) {
  const ConnectionCaps caps{.blob = 4, .exchange = 2, .per_node = 8, .per_address = 3,
                            .exchange_per_address = 2, .give_way_after = 5s, .come_back_after = 1h};
  {
    // The idle one of the address holding most places goes, even before one idle for longer.
    Held h(caps);
    int a1 = h.enter(K::Blob, 1, addr("10.0.0.1"), 10s);
    int a2 = h.enter(K::Blob, 2, addr("10.0.0.1"), 0s);
    int b1 = h.enter(K::Blob, 3, addr("10.0.0.2"), 1h);
    int c1 = h.enter(K::Blob, 4, addr("10.0.0.3"), 4s);  // not idle long enough
    ASSERT_TRUE(a1 >= 0 && a2 >= 0 && b1 >= 0 && c1 >= 0);
    int d = h.enter(K::Blob, 5, addr("10.0.0.4"));
    ASSERT_GE(d, 0);
    EXPECT_TRUE(h.closed(a1));
    EXPECT_FALSE(h.closed(a2) || h.closed(b1) || h.closed(c1));
    EXPECT_EQ(h.limit.open(K::Blob), 4u);
    EXPECT_EQ(h.limit.given_way(), 1u);
    // Then the one idle longest; then none is left that took nothing, and the next is refused.
    EXPECT_GE(h.enter(K::Blob, 6, addr("10.0.0.5")), 0);
    EXPECT_TRUE(h.closed(b1));
    EXPECT_EQ(h.enter(K::Blob, 7, addr("10.0.0.6")), -1);
    EXPECT_FALSE(h.closed(a2) || h.closed(c1));
    // The one that gave way is dropped later without giving its place back twice.
    h.held[static_cast<std::size_t>(a1)].place.reset();
    EXPECT_EQ(h.limit.open(K::Blob), 4u);
    h.held.clear();
    EXPECT_EQ(h.limit.open(K::Blob), 0u);
  }
  {
    // A newcomer whose address is at its cap takes the place of an idle one of its own address
    // only; exchanges give way among themselves.
    Held h(caps);
    int a1 = h.enter(K::Blob, 1, addr("10.0.0.1"), 10s);
    int a2 = h.enter(K::Blob, 2, addr("10.0.0.1"), 10s);
    int a3 = h.enter(K::Blob, 3, addr("10.0.0.1"), 0s);
    int b = h.enter(K::Blob, 4, addr("10.0.0.2"), 1h);
    ASSERT_TRUE(a1 >= 0 && a2 >= 0 && a3 >= 0 && b >= 0);
    EXPECT_GE(h.enter(K::Blob, 5, addr("10.0.0.1")), 0);
    EXPECT_TRUE(h.closed(a1) || h.closed(a2));
    EXPECT_FALSE(h.closed(b) || h.closed(a3));
    int x1 = h.enter(K::Exchange, 6, addr("10.0.0.3"), 1h);
    int x2 = h.enter(K::Exchange, 7, addr("10.0.0.4"), 0s);
    ASSERT_TRUE(x1 >= 0 && x2 >= 0);
    EXPECT_GE(h.enter(K::Exchange, 8, addr("10.0.0.5")), 0);
    EXPECT_TRUE(h.closed(x1));
    EXPECT_FALSE(h.closed(b));
  }
}

TEST(ConnectionLimitTest, AnAddressMadeToGiveWayWaitsBehindTheOthers) {
  Held h(ConnectionCaps{.blob = 2, .exchange = 2, .per_node = 8, .per_address = 2,
                        .exchange_per_address = 2, .give_way_after = 5s, .come_back_after = 300ms});
  int a1 = h.enter(K::Blob, 1, addr("10.0.0.1"), 1h);
  int a2 = h.enter(K::Blob, 2, addr("10.0.0.1"), 1h);
  ASSERT_TRUE(a1 >= 0 && a2 >= 0);
  // A newcomer from elsewhere takes the place of one; the address that gave way, coming straight
  // back, may not take the other's place; another address may.
  ASSERT_GE(h.enter(K::Blob, 3, addr("10.0.0.2")), 0);
  EXPECT_EQ(h.enter(K::Blob, 4, addr("10.0.0.1")), -1);
  EXPECT_FALSE(h.closed(a2));
  int b = h.enter(K::Blob, 5, addr("10.0.0.3"), 1h);
  ASSERT_GE(b, 0);
  EXPECT_TRUE(h.closed(a2));
  // After its wait it may.
  std::this_thread::sleep_for(350ms);
  EXPECT_GE(h.enter(K::Blob, 4, addr("10.0.0.1")), 0);
  EXPECT_TRUE(h.closed(b));
  // A refused address is not held back: readers behind one NAT are not shut out by one refusal.
  h.held.clear();
  int c1 = h.enter(K::Blob, 6, addr("10.0.0.4"), 0s);
  int c2 = h.enter(K::Blob, 7, addr("10.0.0.5"), 0s);
  ASSERT_TRUE(c1 >= 0 && c2 >= 0);
  EXPECT_EQ(h.enter(K::Blob, 8, addr("10.0.0.6")), -1);
  *h.held[static_cast<std::size_t>(c1)].taken -= 1h;
  EXPECT_GE(h.enter(K::Blob, 8, addr("10.0.0.6")), 0);
  EXPECT_TRUE(h.closed(c1));
  EXPECT_FALSE(h.closed(c2));
}

// The door the endpoint asks before a handshake: an address refused a blob place or made to give
// way one is turned away for a while, only while it could not get in anyway (its share held, or
// the house full); the door remembers a bounded number of addresses and outlives the limit.
TEST(ConnectionLimitTest, TheDoorTurnsAwayOnlyWhomTheLimitJustRefused) {
  const ConnectionCaps caps{.blob = 4, .exchange = 2, .per_node = 8, .per_address = 2,
                            .exchange_per_address = 2, .give_way_after = 5s, .come_back_after = 300ms};
  auto h = std::make_unique<Held>(caps);
  auto& limit = h->limit;
  const auto door = limit.door();
  int a1 = h->enter(K::Blob, 1, addr("10.0.0.1"));
  ASSERT_GE(h->enter(K::Blob, 2, addr("10.0.0.1")), 0);
  EXPECT_FALSE(door(addr("10.0.0.1"))) << "holding its share, never refused";
  EXPECT_EQ(h->enter(K::Blob, 3, addr("10.0.0.1")), -1);
  EXPECT_TRUE(door(addr("10.0.0.1")));
  EXPECT_FALSE(door(addr("10.0.0.2"))) << "an address that holds no place and was not refused";
  // An exchange refused does not close the door.
  ASSERT_GE(h->enter(K::Exchange, 4, addr("10.0.0.3")), 0);
  ASSERT_GE(h->enter(K::Exchange, 5, addr("10.0.0.3")), 0);
  EXPECT_EQ(h->enter(K::Exchange, 6, addr("10.0.0.3")), -1);
  EXPECT_FALSE(door(addr("10.0.0.3")));
  // Below its share beside free places, the refused address is let in again at once.
  h->held[static_cast<std::size_t>(a1)].place.reset();
  EXPECT_FALSE(door(addr("10.0.0.1")));
  ASSERT_GE(h->enter(K::Blob, 7, addr("10.0.0.1")), 0);
  // A full house: who was refused, holding nothing, waits at the door until a place is free.
  int b1 = h->enter(K::Blob, 8, addr("10.0.0.2"));
  ASSERT_GE(h->enter(K::Blob, 9, addr("10.0.0.2")), 0);
  EXPECT_EQ(h->enter(K::Blob, 10, addr("10.0.0.4")), -1);
  EXPECT_TRUE(door(addr("10.0.0.4")));
  EXPECT_FALSE(door(addr("10.0.0.5")));
  h->held[static_cast<std::size_t>(b1)].place.reset();
  EXPECT_FALSE(door(addr("10.0.0.4")));
  // One made to give way waits at the door while the house stays full; then its time runs out.
  *h->held.back().taken -= 1h;
  ASSERT_GE(h->enter(K::Blob, 11, addr("10.0.0.4")), 0);
  ASSERT_GE(h->enter(K::Blob, 12, addr("10.0.0.5")), 0);
  EXPECT_EQ(limit.given_way(), 1u);
  EXPECT_TRUE(door(addr("10.0.0.2")));
  std::this_thread::sleep_for(350ms);
  EXPECT_FALSE(door(addr("10.0.0.2")));
  EXPECT_FALSE(door(addr("10.0.0.1")));
  // A crowd refused from thousands of addresses: the door keeps a bounded number of them.
  std::size_t away = 0;
  for (std::uint32_t i = 0; i < 5000; ++i) {
    const auto a = asio::ip::address(asio::ip::address_v4((11u << 24) | i));
    EXPECT_EQ(h->enter(K::Blob, 13, a), -1);
    away += door(a) ? 1 : 0;
  }
  EXPECT_GT(away, 1000u);
  EXPECT_LT(away, 5000u);
  // The endpoint's hook outlives the limit, and then turns nobody away.
  h.reset();
  EXPECT_FALSE(door(asio::ip::address(asio::ip::address_v4(11u << 24))));
}

// An address at the door sends only as many newcomers to their handshakes as places could take
// them (here one) when a place might, so a crowd of diallers behind it costs the owner one
// handshake a place, not one each; its wait is over once one got in while its address was not
// behind the others.
TEST(ConnectionLimitTest, TheDoorLetsOneNewcomerAtATimeTryForAPlace) {
  const ConnectionCaps caps{.blob = 4, .exchange = 2, .per_node = 8, .per_address = 2,
                            .exchange_per_address = 2, .give_way_after = 5s, .come_back_after = 600ms,
                            .door_try = 150ms};
  Held h(caps);
  const auto door = h.limit.door();
  int a1 = h.enter(K::Blob, 1, addr("10.0.0.1"));
  ASSERT_GE(h.enter(K::Blob, 2, addr("10.0.0.1")), 0);
  ASSERT_GE(h.enter(K::Blob, 3, addr("10.0.0.2")), 0);
  ASSERT_GE(h.enter(K::Blob, 4, addr("10.0.0.2")), 0);
  // Refused at a full house: every dialler waits at the door.
  EXPECT_EQ(h.enter(K::Blob, 5, addr("10.0.0.3")), -1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(door(addr("10.0.0.3")));
  // A place comes free: one newcomer tries, the others wait for its answer.
  h.held[static_cast<std::size_t>(a1)].place.reset();
  EXPECT_FALSE(door(addr("10.0.0.3")));
  EXPECT_TRUE(door(addr("10.0.0.3")));
  EXPECT_TRUE(door(addr("10.0.0.3")));
  // A try that never comes to the limit (its dialler vanished) holds the others only so long.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(door(addr("10.0.0.3")));
  EXPECT_TRUE(door(addr("10.0.0.3")));
  // The try gets the place and fills the house: its wait is over, but the others go on trying
  // one at a time, as each could only take the place of one that took nothing.
  ASSERT_GE(h.enter(K::Blob, 5, addr("10.0.0.3")), 0);
  EXPECT_FALSE(door(addr("10.0.0.3")));
  EXPECT_TRUE(door(addr("10.0.0.3"))) << "a handshake for each dialler at the full house";
  // Its wait over while the house is still full: one newcomer at a time tries, and a refused
  // one closes the door again for the whole wait.
  EXPECT_EQ(h.enter(K::Blob, 6, addr("10.0.0.4")), -1);
  std::this_thread::sleep_for(650ms);
  EXPECT_FALSE(door(addr("10.0.0.4")));
  EXPECT_TRUE(door(addr("10.0.0.4")));
  EXPECT_EQ(h.enter(K::Blob, 6, addr("10.0.0.4")), -1);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(door(addr("10.0.0.4"))) << "refused again: its wait begins anew";
  // An address made to give way that gets a place while behind the others stays at the door:
  // its next newcomer waits while the house is full again.
  *h.held[1].taken -= 1h;
  ASSERT_GE(h.enter(K::Blob, 7, addr("10.0.0.5")), 0);
  EXPECT_TRUE(h.closed(1));
  EXPECT_TRUE(door(addr("10.0.0.1")));
  h.held[2].place.reset();
  EXPECT_FALSE(door(addr("10.0.0.1")));
  ASSERT_GE(h.enter(K::Blob, 8, addr("10.0.0.1")), 0);
  EXPECT_TRUE(door(addr("10.0.0.1")));
}

// Refused for another cap (one reader's node holding too many) beside many free places, an
// address's newcomers are not held to one at a time: as many try at once as places could take.
TEST(ConnectionLimitTest, TheDoorLetsAsManyNewcomersTryAsPlacesCouldTakeThem) {
  const ConnectionCaps caps{.blob = 16, .exchange = 2, .per_node = 2, .per_address = 8,
                            .exchange_per_address = 2, .give_way_after = 5s, .come_back_after = 600ms,
                            .door_try = 150ms};
  Held h(caps);
  const auto door = h.limit.door();
  ASSERT_GE(h.enter(K::Blob, 1, addr("10.0.0.1")), 0);
  ASSERT_GE(h.enter(K::Blob, 1, addr("10.0.0.1")), 0);
  EXPECT_EQ(h.enter(K::Blob, 1, addr("10.0.0.1")), -1);
  // Six places of its share left: six newcomers try, the seventh waits for one of them.
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(door(addr("10.0.0.1"))) << i;
  EXPECT_TRUE(door(addr("10.0.0.1")));
  // One of them gets in (another node of the address): the door opens to it again.
  ASSERT_GE(h.enter(K::Blob, 2, addr("10.0.0.1")), 0);
  EXPECT_FALSE(door(addr("10.0.0.1")));
}

// A connection whose request this side holds (waiting for a window place) gives way after those
// that stopped taking, and only to an address holding fewer places than its own.
TEST(ConnectionLimitTest, AConnectionWhoseRequestThisSideHoldsGivesWayLast) {
  Held h(ConnectionCaps{.blob = 4, .exchange = 2, .per_node = 8, .per_address = 3,
                        .exchange_per_address = 2, .give_way_after = 5s, .come_back_after = 1h});
  int held1 = h.enter(K::Blob, 1, addr("10.0.0.1"), 1h, true);
  int held2 = h.enter(K::Blob, 2, addr("10.0.0.1"), 2h, true);
  int stalled1 = h.enter(K::Blob, 3, addr("10.0.0.1"), 10s);
  int stalled2 = h.enter(K::Blob, 4, addr("10.0.0.2"), 10s);
  ASSERT_TRUE(held1 >= 0 && held2 >= 0 && stalled1 >= 0 && stalled2 >= 0);
  // The stalled ones go first, though the held ones took nothing for longer.
  ASSERT_GE(h.enter(K::Blob, 5, addr("10.0.0.3")), 0);
  EXPECT_TRUE(h.closed(stalled1));
  ASSERT_GE(h.enter(K::Blob, 6, addr("10.0.0.4")), 0);
  EXPECT_TRUE(h.closed(stalled2));
  EXPECT_FALSE(h.closed(held1) || h.closed(held2));
  // Then the one held longest, for an address holding none.
  ASSERT_GE(h.enter(K::Blob, 7, addr("10.0.0.5")), 0);
  EXPECT_TRUE(h.closed(held2));
  EXPECT_FALSE(h.closed(held1));
  // Not for an address holding as many as its own.
  EXPECT_EQ(h.enter(K::Blob, 8, addr("10.0.0.3")), -1);
  EXPECT_FALSE(h.closed(held1));
  EXPECT_GE(h.enter(K::Blob, 9, addr("10.0.0.6")), 0);
  EXPECT_TRUE(h.closed(held1));
}

}  // namespace
}  // namespace brennoak::core::transport::peer
