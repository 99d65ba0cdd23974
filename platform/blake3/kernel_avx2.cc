// AVX2 kernel: eight inputs compressed side by side, one input per 32-bit lane.
// Built with -mavx2 and only called when the CPU has it; includes nothing inline elsewhere.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace brennoak::blake3::detail {
namespace {

// These tables repeat the first four words of kIv and all of kMsgSchedule from kernel.h, and must
// stay equal to them or this kernel's output departs from the portable one.
constexpr std::uint32_t kIv4[4] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A};
constexpr std::uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

using V = __m256i;

inline V add(V a, V b) { return _mm256_add_epi32(a, b); }
inline V xor_(V a, V b) { return _mm256_xor_si256(a, b); }
// The rotations go right. Words are little-endian in the register, so 0x11223344 is stored 44 33
// 22 11; picking bytes 2, 3, 0, 1 gives 0x33441122. The index pattern appears twice because the
// shuffle works within each 128-bit half.
inline V rot16(V x) {
  return _mm256_shuffle_epi8(
      x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4,
                          5, 10, 11, 8, 9, 14, 15, 12, 13));
}
inline V rot8(V x) {
  return _mm256_shuffle_epi8(
      x, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0, 5, 6, 7,
                          4, 9, 10, 11, 8, 13, 14, 15, 12));
}
// AVX2 has no 32-bit rotate, and 12 and 7 are not whole bytes, so a pair of shifts adding up to 32
// is used instead of a shuffle.
inline V rot12(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
inline V rot7(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }

inline void g(V* v, int a, int b, int c, int d, V x, V y) {
  v[a] = add(add(v[a], v[b]), x);
  v[d] = rot16(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot12(xor_(v[b], v[c]));
  v[a] = add(add(v[a], v[b]), y);
  v[d] = rot8(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot7(xor_(v[b], v[c]));
}

// The first four calls mix the columns of the 4 x 4 state and the last four its diagonals. Calls
// within a group touch separate words, but the diagonals need the finished columns. The message
// stays in place; the schedule row chooses which words are read.
inline void round_fn(V* v, const V* m, int r) {
  const std::uint8_t* s = kSchedule[r];
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// m[w] gets word w of the block at `offset` of every input: two 8 x 8 transposes.
inline void load_transposed(const std::uint8_t* const* inputs, std::size_t offset, V* m) {
  // One load covers 32 bytes, or eight words, so half 0 fills m[0..7] and half 1 fills m[8..15].
  for (int half = 0; half < 2; ++half) {
    V r[8];
    for (int i = 0; i < 8; ++i) {
      r[i] = _mm256_loadu_si256(reinterpret_cast<const V*>(inputs[i] + offset + 32 * half));
    }
    V u[8];
    for (int a = 0; a < 2; ++a) {
      // For inputs A to D, ab_lo starts A0 B0 A1 B1 and cd_lo starts C0 D0 C1 D1. Joining their
      // low 64 bits gives A0 B0 C0 D0, with word 4 of the same inputs in the upper lane.
      V ab_lo = _mm256_unpacklo_epi32(r[4 * a], r[4 * a + 1]);
      V ab_hi = _mm256_unpackhi_epi32(r[4 * a], r[4 * a + 1]);
      V cd_lo = _mm256_unpacklo_epi32(r[4 * a + 2], r[4 * a + 3]);
      V cd_hi = _mm256_unpackhi_epi32(r[4 * a + 2], r[4 * a + 3]);
      u[4 * a + 0] = _mm256_unpacklo_epi64(ab_lo, cd_lo);
      u[4 * a + 1] = _mm256_unpackhi_epi64(ab_lo, cd_lo);
      u[4 * a + 2] = _mm256_unpacklo_epi64(ab_hi, cd_hi);
      u[4 * a + 3] = _mm256_unpackhi_epi64(ab_hi, cd_hi);
    }
    // u[4a + c], 128-bit lane k, holds word 4k + c (of this half) of inputs 4a..4a+3.
    V* w = m + 8 * half;
    for (int c = 0; c < 4; ++c) {
      // 0x20 joins the two low lanes, giving word c of inputs 0 to 7; 0x31 joins the high lanes,
      // giving word 4 + c.
      w[c] = _mm256_permute2x128_si256(u[c], u[4 + c], 0x20);
      w[4 + c] = _mm256_permute2x128_si256(u[c], u[4 + c], 0x31);
    }
  }
}

}  // namespace

// Reads exactly eight input pointers and writes 256 bytes, so the caller must have at least eight
// inputs left.
void avx2_hash8(const std::uint8_t* const* inputs, std::size_t blocks, const std::uint32_t key[8],
                std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  V h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(static_cast<int>(key[i]));
  const V base_lo = _mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(counter)));
  const V base_hi = _mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(counter >> 32)));
  const V offsets =
      increment_counter ? _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7) : _mm256_setzero_si256();
  const V counter_lo = add(base_lo, offsets);
  // Unsigned lo < base (a carry) through a signed compare of both with the top bit flipped.
  const V sign = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  // With a low half of 0xFFFFFFFE, lanes 2 to 7 wrap to 0 to 5. The compare yields -1 in those
  // lanes, so subtracting it below adds one to their high half.
  const V carry = _mm256_cmpgt_epi32(xor_(base_lo, sign), xor_(counter_lo, sign));
  const V counter_hi = _mm256_sub_epi32(base_hi, carry);
  const V block_len = _mm256_set1_epi32(64);

  std::uint8_t block_flags = flags | flags_start;
  for (std::size_t b = 0; b < blocks; ++b) {
    // With a single block, this adds the end flag on top of the start flag, so that block carries
    // both.
    if (b + 1 == blocks) block_flags |= flags_end;
    V m[16];
    load_transposed(inputs, 64 * b, m);
    V v[16] = {h[0],
               h[1],
               h[2],
               h[3],
               h[4],
               h[5],
               h[6],
               h[7],
               _mm256_set1_epi32(static_cast<int>(kIv4[0])),
               _mm256_set1_epi32(static_cast<int>(kIv4[1])),
               _mm256_set1_epi32(static_cast<int>(kIv4[2])),
               _mm256_set1_epi32(static_cast<int>(kIv4[3])),
               counter_lo,
               counter_hi,
               block_len,
               _mm256_set1_epi32(block_flags)};
    for (int r = 0; r < 7; ++r) round_fn(v, m, r);
    // Folding the two state halves together gives the chaining value that the next block starts
    // from.
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
    // Drops the start flag after the first block.
    block_flags = flags;
  }

  // h[i] holds word i of all eight inputs, so the digests are gathered by reading across the rows.
  // The aligned store needs the 32-byte alignment.
  alignas(32) std::uint32_t words[8][8];
  for (int i = 0; i < 8; ++i) _mm256_store_si256(reinterpret_cast<V*>(words[i]), h[i]);
  for (int lane = 0; lane < 8; ++lane) {
    for (int i = 0; i < 8; ++i) {
      std::uint32_t w = words[i][lane];
      // Word 2 of lane 3, for example, lands at byte 32 * 3 + 4 * 2 = 104.
      std::uint8_t* p = out + 32 * lane + 4 * i;
      p[0] = static_cast<std::uint8_t>(w);
      p[1] = static_cast<std::uint8_t>(w >> 8);
      p[2] = static_cast<std::uint8_t>(w >> 16);
      p[3] = static_cast<std::uint8_t>(w >> 24);
    }
  }
}

}  // namespace brennoak::blake3::detail
