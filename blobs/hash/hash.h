// Blob identifiers: the BLAKE3 hash of a blob's bytes, its format, and the two together.
// Plain values; any thread.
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

namespace brennoak::blobs {

struct Hash {
  std::array<std::uint8_t, 32> bytes{};

  std::string to_hex() const { return encoding::to_hex(bytes); }
  static std::optional<Hash> from_hex(std::string_view text) {
    auto b = encoding::from_hex_array<32>(text);
    if (!b) return std::nullopt;
    return Hash{*b};
  }
  auto operator<=>(const Hash&) const = default;
};

enum class BlobFormat : std::uint8_t { Raw = 0, HashSeq = 1 };

struct HashAndFormat {
  Hash hash;
  BlobFormat format = BlobFormat::Raw;
  auto operator<=>(const HashAndFormat&) const = default;
};

}  // namespace brennoak::blobs

template <>
struct std::hash<brennoak::blobs::Hash> {
  std::size_t operator()(const brennoak::blobs::Hash& h) const noexcept {
    std::size_t v;
    std::memcpy(&v, h.bytes.data(), sizeof v);
    return v;
  }
};
