// Lower-case hexadecimal text of bytes, and its strict reading. Any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brennoak::encoding {

std::string to_hex(std::span<const std::uint8_t> bytes);

// Reads hex digits (either case); nullopt when the text has an odd length or a non-hex digit.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

// Reads exactly N bytes of hex; nullopt for any other length.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> from_hex_array(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  auto bytes = from_hex(text);
  if (!bytes) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = (*bytes)[i];
  return out;
}

}  // namespace brennoak::encoding
