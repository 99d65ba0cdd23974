// Where the endpoint asks a router for a mapping, and which of a router's external addresses
// it hands out. The mapping with a real router is tools/probe/cmd_share_port_mapping_test.sh.
#include "platform/peer/port_map.h"

#include <gtest/gtest.h>

namespace brennoak::peer::detail {
namespace {

using asio::ip::make_address_v4;

// Checks the two decisions that can be tested without a router: which routing table leads to a
// mapping request, and which external addresses may be handed out. Route tables are fed as text to
// lan_default_route_in together with a fixed interface lookup, so neither the machine's real
// routes nor its interfaces matter.
constexpr const char* kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// The lookup given to the parser. Any other interface has no address, which the usb0 case relies
// on.
std::optional<asio::ip::address_v4> home_address(const std::string& iface) {
  if (iface == "wlan0") return make_address_v4("192.168.1.20");
  if (iface == "eth0") return make_address_v4("192.0.2.2");
  if (iface == "wg0") return make_address_v4("10.8.0.2");
  return std::nullopt;
}

TEST(PortMapRoute, OnlyAHomeNetworkBehindAPrivateGatewayIsAsked) {
  struct Case {
    const char* name;
    std::string table;
    std::optional<LanRoute> want;
  };
  // The gateway is 0101A8C0 in the tables, its bytes reversed as a little-endian machine prints
  // them.
  const LanRoute home{make_address_v4("192.168.1.1"), make_address_v4("192.168.1.20")};
  // Flags 0003 mean up and via a gateway; 0002 lacks the up bit. In the metric case wg0 is valid
  // and listed first, so wlan0 must displace it with 600 against 700.
  const std::vector<Case> cases = {
      {"home router", "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n", home},
      {"no default route", "wlan0\t0001A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n", std::nullopt},
      // A public address of ours (this machine's kind): nothing to map through.
      {"public address", "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", std::nullopt},
      {"route down", "wlan0\t00000000\t0101A8C0\t0002\t0\t0\t600\t00000000\t0\t0\t0\n", std::nullopt},
      {"interface without address", "usb0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n", std::nullopt},
      {"lowest metric wins",
       "wg0\t00000000\t0100080A\t0003\t0\t0\t700\t00000000\t0\t0\t0\n"
       "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n",
       home},
      {"rubbish lines", "wlan0\tzz\n\n\t\t\nwlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n", home},
  };
  for (const auto& c : cases) {
    // The header goes in front because the parser discards the first line.
    EXPECT_EQ(lan_default_route_in(kHeader + c.table, home_address), c.want) << c.name;
  }
}

TEST(PortMapRoute, OnlyPublicExternalAddressesGoIntoLinks) {
  // Includes addresses at or near the edges of the refused ranges, such as 172.31.255.255.
  for (const char* bad : {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.0.1", "100.64.0.1",
                          "100.127.255.254", "127.0.0.1", "169.254.1.1", "0.0.0.0", "0.1.2.3", "224.0.0.1",
                          "239.255.255.250", "255.255.255.255", "240.0.0.1"})
    EXPECT_FALSE(usable_external(make_address_v4(bad))) << bad;
  for (const char* good : {"198.51.100.1", "203.0.113.7", "8.8.8.8", "172.32.0.1", "100.128.0.1", "11.0.0.1"})
    EXPECT_TRUE(usable_external(make_address_v4(good))) << good;
}

}  // namespace
}  // namespace brennoak::peer::detail
