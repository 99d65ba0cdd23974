/*
 * Turns bytes into a short string of symbols: the BLAKE3 digest's leading bytes each index a fixed
 * table, and the chosen code points are written as UTF-8. An address takes the same path once it
 * is spelled out as bytes.
 */
#include "blobs/fingerprint/fingerprint.h"

#include <array>

#include "platform/blake3/blake3.h"

namespace brennoak::blobs {
namespace {

// Reordering or resizing the table changes existing fingerprints, as an index is a digest byte
// modulo its length.
constexpr std::array<char32_t, 63> kEmoji = {
    0x1F600, 0x1F602, 0x1F60D, 0x1F60E, 0x1F622, 0x1F621, 0x1F631, 0x1F634, 0x1F913,
    0x1F914, 0x1F917, 0x1F922, 0x1F921, 0x1F916, 0x1F47D, 0x1F47E, 0x1F47B, 0x1F480,
    0x1F4A9, 0x2665,  0x1F4A5, 0x1F4A6, 0x1F4A8, 0x1F4AB, 0x1F4AC, 0x1F4AD, 0x1F4B0,
    0x1F4B3, 0x1F4BC, 0x1F4C8, 0x1F4C9, 0x1F4CD, 0x1F4E2, 0x1F4E6, 0x1F4F1, 0x1F4F7,
    0x1F4FA, 0x1F383, 0x1F384, 0x1F389, 0x1F38B, 0x1F38D, 0x1F392, 0x1F393, 0x1F396,
    0x1F3A4, 0x1F3A7, 0x1F3AE, 0x1F3B0, 0x1F3B2, 0x1F3B3, 0x1F3B4, 0x1F3B5, 0x1F3B7,
    0x1F3B8, 0x1F3B9, 0x1F3BA, 0x1F3BB, 0x1F3BC, 0x1F3C0, 0x1F3C1, 0x1F3C6, 0x1F3C8,
};

// Covers code points from 0x800 up, which the table keeps to; 0x2665 becomes E2 99 A5.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::string emoji_fingerprint(std::span<const std::uint8_t> bytes) {
  auto digest = blake3::hash(bytes);
  std::string out;
  // Byte 0x49 is 73, and 73 % 63 gives index 10; symbols may repeat.
  for (int i = 0; i < 3; ++i) append_utf8(out, kEmoji[digest[i] % kEmoji.size()]);
  return out;
}

std::string address_fingerprint(const void* address) {
  auto value = reinterpret_cast<std::uintptr_t>(address);
  std::array<std::uint8_t, 8> le{};
  // Shifting the value makes the byte order independent of the host's.
  for (std::size_t i = 0; i < le.size(); ++i) le[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return emoji_fingerprint(le);
}

}  // namespace brennoak::blobs
