/*
 * Parses IP addresses into fixed-size entries and judges from two lists of them whether their
 * owners share a local network. The judgement first compares public IPv4 addresses, which can only
 * rule a shared network out, then looks for one pair of different addresses with a common prefix.
 * The helpers sort addresses into public, private and usable ones by their leading bytes. Nothing
 * here keeps state.
 */
#include "core/local_network/local_network.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace brennoak::core {
namespace {

bool is_v4(const AddressEntry& e) { return e.family == 0; }
bool is_v6(const AddressEntry& e) { return e.family == 1; }

// Public means whatever is left once the private, loopback, link-local, carrier-grade NAT,
// all-zero and broadcast addresses are taken out.
bool is_public_v4(const AddressEntry& e) {
  if (!is_v4(e)) return false;
  const auto* a = e.bytes.data();
  if (a[0] == 10 || a[0] == 127) return false;
  // The mask keeps the high four bits, so 172.16 to 172.31 match: 31 & 0xf0 is 16, while 32 & 0xf0
  // is 32.
  if (a[0] == 172 && (a[1] & 0xf0) == 16) return false;
  if (a[0] == 192 && a[1] == 168) return false;
  if (a[0] == 169 && a[1] == 254) return false;
  if (a[0] == 100 && (a[1] & 0xc0) == 64) return false;
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return false;
  if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return false;
  return true;
}

bool is_private_v4(const AddressEntry& e) {
  if (!is_v4(e)) return false;
  const auto* a = e.bytes.data();
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
}

bool is_usable_v6(const AddressEntry& e) {
  if (!is_v6(e)) return false;
  const auto* a = e.bytes.data();
  static constexpr std::uint8_t kZero[16] = {};
  static constexpr std::uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(a, kZero, 16) == 0 || std::memcmp(a, kLoopback, 16) == 0) return false;
  if (a[0] == 0xff) return false;
  // Link-local addresses, fe80::/10, have the same prefix on every link, so a match between two of
  // them would prove nothing.
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;
  return true;
}

}  // namespace

AddressEntry AddressEntry::ipv4(std::array<std::uint8_t, 4> a) {
  AddressEntry e;
  e.family = 0;
  std::copy(a.begin(), a.end(), e.bytes.begin());
  return e;
}

AddressEntry AddressEntry::ipv6(const std::array<std::uint8_t, 16>& a) {
  AddressEntry e;
  e.family = 1;
  e.bytes = a;
  return e;
}

std::optional<AddressEntry> AddressEntry::parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  std::array<std::uint8_t, 16> buf{};
  if (inet_pton(AF_INET, s.c_str(), buf.data()) == 1)
    return ipv4({buf[0], buf[1], buf[2], buf[3]});
  if (inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) return ipv6(buf);
  return std::nullopt;
}

bool AddressEntry::same_address(const AddressEntry& other) const {
  if (family != other.family) return false;
  // IPv4 entries may differ in the 12 bytes they don't use, so those stay out of the comparison.
  const std::size_t n = is_v4(*this) ? 4 : 16;
  return std::equal(bytes.begin(), bytes.begin() + n, other.bytes.begin());
}

bool same_local_network(std::span<const AddressEntry> first, std::span<const AddressEntry> second) {
  if (first.empty() || second.empty()) return false;

  const bool first_public = std::any_of(first.begin(), first.end(), is_public_v4);
  const bool second_public = std::any_of(second.begin(), second.end(), is_public_v4);
  // Applies only when both ends list a public address; one common address among several is enough
  // to go on.
  if (first_public && second_public) {
    const bool shared = std::any_of(second.begin(), second.end(), [&](const AddressEntry& x) {
      return is_public_v4(x) && std::any_of(first.begin(), first.end(), [&](const AddressEntry& y) {
               return is_public_v4(y) && x.same_address(y);
             });
    });
    if (!shared) return false;
  }

  for (const AddressEntry& x : second) {
    if (std::any_of(first.begin(), first.end(),
                    [&](const AddressEntry& y) { return x.same_address(y); }))
      continue;
    if (is_private_v4(x)) {
      if (std::any_of(first.begin(), first.end(), [&](const AddressEntry& y) {
            // Any IPv4 entry will do for y: the three equal bytes already make it private, as x
            // is.
            return is_v4(y) && std::equal(x.bytes.begin(), x.bytes.begin() + 3, y.bytes.begin());
          }))
        return true;
    } else if (is_usable_v6(x)) {
      if (std::any_of(first.begin(), first.end(), [&](const AddressEntry& y) {
            return is_usable_v6(y) &&
                   std::equal(x.bytes.begin(), x.bytes.begin() + 8, y.bytes.begin());
          }))
        return true;
    }
  }
  return false;
}

}  // namespace brennoak::core
