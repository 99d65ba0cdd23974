// RFC 4648 base32 without padding: written in lower case, read in either case, canonically
// (no padding, no impossible length, no stray bits in the last character). Private to tickets.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brennoak::core::base32 {

std::string encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);
bool is_alphabet(char c);

}  // namespace brennoak::core::base32
