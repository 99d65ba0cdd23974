// Portable compression: the reference every SIMD kernel is checked against.
#include <cstring>

#include "platform/blake3/kernel.h"

namespace brennoak::blake3::detail {
namespace {

// c must stay within 1 to 31, since 0 or 32 would shift a 32-bit word by its full width, which is
// undefined. The callers pass 16, 12, 8 and 7.
inline std::uint32_t rotr(std::uint32_t w, int c) { return (w >> c) | (w << (32 - c)); }

// Each line feeds on the one before, so the order is fixed. The unsigned sums wrap modulo 2^32, as
// BLAKE3 requires.
inline void g(std::uint32_t* v, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

// Leaves the raw 16-word state in v; folding its halves together is left to the two callers, which
// do it differently.
void compress_state(std::uint32_t v[16], const std::uint32_t cv[8], const std::uint8_t block[64],
                    std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  for (int i = 0; i < 8; ++i) v[i] = cv[i];
  v[8] = kIv[0];
  v[9] = kIv[1];
  v[10] = kIv[2];
  v[11] = kIv[3];
  // The counter is split low word first: 0x100000002 gives v[12] = 2 and v[13] = 1.
  v[12] = static_cast<std::uint32_t>(counter);
  v[13] = static_cast<std::uint32_t>(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
  // One row of the schedule drives one round: four calls on the columns, then four on the
  // diagonals.
  for (const auto& s : kMsgSchedule) {
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
}

}  // namespace

void compress_in_place(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                       std::uint64_t counter, std::uint8_t flags) {
  std::uint32_t v[16];
  compress_state(v, cv, block, block_len, counter, flags);
  for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

void compress_xof(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                  std::uint64_t counter, std::uint8_t flags, std::uint8_t out[64]) {
  std::uint32_t v[16];
  compress_state(v, cv, block, block_len, counter, flags);
  for (int i = 0; i < 8; ++i) {
    store32(out + 4 * i, v[i] ^ v[i + 8]);
    // The upper half mixes in the input cv, so cv must still be unchanged here; compress_in_place
    // overwrites its own.
    store32(out + 32 + 4 * i, v[i + 8] ^ cv[i]);
  }
}

void portable_hash_one(const std::uint8_t* input, std::size_t blocks, const std::uint32_t key[8],
                       std::uint64_t counter, std::uint8_t flags, std::uint8_t flags_start,
                       std::uint8_t flags_end, std::uint8_t out[32]) {
  std::uint32_t cv[8];
  std::memcpy(cv, key, sizeof cv);
  // For three blocks the flags are flags|start, flags, flags|end; a single block gets both extras.
  // With zero blocks the loop is skipped and out receives the key words.
  std::uint8_t block_flags = flags | flags_start;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    compress_in_place(cv, input + 64 * b, 64, counter, block_flags);
    block_flags = flags;
  }
  for (int i = 0; i < 8; ++i) store32(out + 4 * i, cv[i]);
}

}  // namespace brennoak::blake3::detail
