// Whether two ends' IP addresses look like one local network: a pure test the peer transport
// uses when it decides how a remote node is reached. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace brennoak::core {

// A family byte (0 IPv4, 1 IPv6) and 16 address bytes; IPv4 uses the first 4.
struct AddressEntry {
  std::uint8_t family = 0;
  std::array<std::uint8_t, 16> bytes{};

  static AddressEntry ipv4(std::array<std::uint8_t, 4> a);
  static AddressEntry ipv6(const std::array<std::uint8_t, 16>& a);
  // "a.b.c.d" or an IPv6 text; nullopt for anything else.
  static std::optional<AddressEntry> parse(std::string_view text);
  // Same family and the same address bytes (only 4 for IPv4).
  bool same_address(const AddressEntry& other) const;
};

// Not symmetric: an address present in both lists proves nothing, a different one in the same
// /24 (private IPv4) or /64 (usable IPv6) does, unless the ends leave through different public
// IPv4 addresses.
bool same_local_network(std::span<const AddressEntry> first, std::span<const AddressEntry> second);

}  // namespace brennoak::core
