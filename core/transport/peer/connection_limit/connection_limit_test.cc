// The connection limit's caps: places of each kind, per remote node and per remote address, and
// places given back when dropped.
#include "core/transport/peer/connection_limit/connection_limit.h"

#include <gtest/gtest.h>

#include <vector>

namespace brennoak::core::transport::peer {
namespace {

net::NodeId node(std::uint8_t n) {
  net::NodeId id;
  id.bytes.fill(n);
  return id;
}

asio::ip::address addr(const char* text) { return asio::ip::make_address(text); }

TEST(ConnectionLimitTest, EachCapRefusesOnlyWhatItCounts) {
  ConnectionLimit limit(ConnectionCaps{.blob = 3, .exchange = 2, .per_node = 2, .per_address = 3,
                                       .first_stream = std::chrono::seconds(10)});
  using K = ConnectionKind;
  std::vector<ConnectionLimit::Place> held;
  auto enter = [&](K kind, std::uint8_t n, std::optional<asio::ip::address> a) {
    auto place = limit.try_enter(kind, node(n), a);
    if (!place) return false;
    held.push_back(std::move(*place));
    return true;
  };
  // One node: two places, whatever their kind.
  EXPECT_TRUE(enter(K::Blob, 1, addr("10.0.0.1")));
  EXPECT_TRUE(enter(K::Exchange, 1, addr("10.0.0.1")));
  EXPECT_FALSE(enter(K::Blob, 1, addr("10.0.0.9")));
  // One address: three places over its nodes.
  EXPECT_TRUE(enter(K::Blob, 2, addr("10.0.0.1")));
  EXPECT_FALSE(enter(K::Blob, 3, addr("10.0.0.1")));
  // Blob connections at their cap; exchanges still have their own room.
  EXPECT_TRUE(enter(K::Blob, 4, addr("10.0.0.2")));
  EXPECT_FALSE(enter(K::Blob, 5, addr("10.0.0.3")));
  EXPECT_TRUE(enter(K::Exchange, 5, addr("10.0.0.3")));
  EXPECT_FALSE(enter(K::Exchange, 6, addr("10.0.0.4")));
  EXPECT_EQ(limit.open(K::Blob), 3u);
  EXPECT_EQ(limit.open(K::Exchange), 2u);
  EXPECT_EQ(limit.decided(), 9u);
  // Dropped places are given back to every count they took.
  held.clear();
  EXPECT_EQ(limit.open(K::Blob), 0u);
  EXPECT_TRUE(enter(K::Blob, 1, addr("10.0.0.1")));
  EXPECT_TRUE(enter(K::Blob, 1, std::nullopt));  // no direct address: counted by its node only
  EXPECT_FALSE(enter(K::Exchange, 1, std::nullopt));
  EXPECT_TRUE(enter(K::Blob, 3, addr("10.0.0.1")));
  EXPECT_TRUE(enter(K::Exchange, 7, addr("10.0.0.1")));
  EXPECT_FALSE(enter(K::Exchange, 8, addr("10.0.0.1")));
}

}  // namespace
}  // namespace brennoak::core::transport::peer
