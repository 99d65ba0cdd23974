/*
 * Sizes, writes and reads varints, with the byte layout for writing left to the platform encoder.
 */
#include "blobs/util/varint.h"

#include "platform/encoding/compact.h"

namespace brennoak::blobs {

std::size_t varint_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  encoding::encode_varint(out, value);
}

std::optional<std::uint64_t> get_varint(std::span<const std::uint8_t> in, std::size_t& pos) {
  std::uint64_t value = 0;
  std::size_t p = pos;
  for (int n = 0; n < 10; ++n) {
    if (p >= in.size()) return std::nullopt;
    std::uint8_t b = in[p++];
    // The tenth byte is shifted by 63, leaving room for one bit: 2^63 ends in 0x01, while 0x02
    // there is refused with `pos` left unmoved.
    if (n == 9 && b > 1) return std::nullopt;  // past 64 bits
    value |= std::uint64_t{b & 0x7Fu} << (7 * n);
    if ((b & 0x80) == 0) {
      pos = p;
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace brennoak::blobs
