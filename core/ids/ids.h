// Identifiers shared by every core module: a vorle's id and a peer endpoint's node id, both
// 32-byte Ed25519 public keys, written as 64 lower-case hex digits. Plain values; any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/encoding/hex.h"

namespace brennoak::core {

template <class Tag>
struct Key32 {
  std::array<std::uint8_t, 32> bytes{};

  std::string to_hex() const { return encoding::to_hex(bytes); }
  static std::optional<Key32> from_hex(std::string_view text) {
    auto b = encoding::from_hex_array<32>(text);
    if (!b) return std::nullopt;
    return Key32{*b};
  }
  auto operator<=>(const Key32&) const = default;
};

struct VorleIdTag {};
struct NodeIdTag {};
// The public half of a vorle's signing key.
using VorleId = Key32<VorleIdTag>;
// The public key of a peer endpoint (the device's or a vorle's own).
using NodeId = Key32<NodeIdTag>;

}  // namespace brennoak::core

template <class Tag>
struct std::hash<brennoak::core::Key32<Tag>> {
  std::size_t operator()(const brennoak::core::Key32<Tag>& k) const noexcept {
    std::size_t h;
    std::memcpy(&h, k.bytes.data(), sizeof h);
    return h;
  }
};
