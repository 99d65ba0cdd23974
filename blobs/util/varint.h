// Unsigned LEB128 varints: 7 bits per byte, least significant group first, the top bit set on
// every byte but the last; 1 to 10 bytes for a u64. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace brennoak::blobs {

std::size_t varint_size(std::uint64_t value);
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t value);
// Reads one varint at `pos` and moves `pos` past it; none for a truncated varint, one longer
// than 10 bytes, or one whose value does not fit in 64 bits.
std::optional<std::uint64_t> get_varint(std::span<const std::uint8_t> in, std::size_t& pos);

}  // namespace brennoak::blobs
