#include "core/local_network/local_network.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace brennoak::core {
namespace {

std::vector<AddressEntry> list(std::initializer_list<const char*> texts) {
  std::vector<AddressEntry> out;
  for (const char* t : texts) {
    auto e = AddressEntry::parse(t);
    EXPECT_TRUE(e.has_value()) << t;
    if (e) out.push_back(*e);
  }
  return out;
}

TEST(SameLocalNetwork, Cases) {
  struct Case {
    std::initializer_list<const char*> first, second;
    bool expected;
  } cases[] = {
      {{"192.168.1.5"}, {"192.168.1.9"}, true},
      {{"192.168.1.5"}, {"192.168.1.5"}, false},
      {{"192.168.1.5", "203.0.113.7"}, {"192.168.1.9", "198.51.100.2"}, false},
      {{"192.168.1.5", "203.0.113.7"}, {"192.168.1.9", "198.51.100.2", "203.0.113.7"}, true},
      {{"10.0.0.1"}, {"10.0.1.1"}, false},
      {{"10.0.0.1"}, {"10.0.0.200"}, true},
      {{"172.16.4.1"}, {"172.16.4.2"}, true},
      {{"172.32.4.1"}, {"172.32.4.2"}, false},  // not private
      {{"2001:db8:1:2::10"}, {"2001:db8:1:2::20"}, true},
      {{"2001:db8:1:2::10"}, {"2001:db8:1:3::20"}, false},
      {{"fe80::1"}, {"fe80::2"}, false},
      {{"ff02::1"}, {"ff02::2"}, false},
      {{}, {"192.168.1.9"}, false},
      {{"192.168.1.9"}, {}, false},
      // Carrier-grade NAT addresses are not public, so they do not separate the ends.
      {{"192.168.1.5", "100.64.0.1"}, {"192.168.1.9", "100.127.255.255"}, true},
      // 100.128.0.1 is public and differs from the other end's public address.
      {{"192.168.1.5", "100.128.0.1"}, {"192.168.1.9", "198.51.100.2"}, false},
      // Only one end has a public address: the public test does not apply.
      {{"192.168.1.5", "203.0.113.7"}, {"192.168.1.9"}, true},
      // Not symmetric: an address of the second list found in the first is skipped, even when
      // the first also holds a neighbour of it; the other way round the neighbour counts.
      {{"192.168.1.5", "192.168.1.9"}, {"192.168.1.9"}, false},
      {{"192.168.1.9"}, {"192.168.1.5", "192.168.1.9"}, true},
      {{"192.168.1.9"}, {"192.168.1.9", "10.0.0.1"}, false},
      // A mapped family mismatch counts for nothing.
      {{"::ffff:192.168.1.5"}, {"192.168.1.9"}, false},
  };
  for (const Case& c : cases) {
    auto first = list(c.first);
    auto second = list(c.second);
    std::ostringstream label;
    for (auto* t : c.first) label << t << ' ';
    label << "-- ";
    for (auto* t : c.second) label << t << ' ';
    EXPECT_EQ(same_local_network(first, second), c.expected) << label.str();
  }
}

TEST(SameLocalNetwork, Ipv4IgnoresTheUnusedBytes) {
  auto a = AddressEntry::ipv4({192, 168, 1, 5});
  auto b = a;
  b.bytes[10] = 0xff;  // noise in the bytes an IPv4 entry does not use
  EXPECT_TRUE(a.same_address(b));
  std::vector<AddressEntry> first{a}, second{b};
  EXPECT_FALSE(same_local_network(first, second));
}

}  // namespace
}  // namespace brennoak::core
