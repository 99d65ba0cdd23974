// Built with -mavx512f and only called when the CPU has it; it includes nothing that the rest of
// the program might inline with those instructions.
#include "core/blob/chacha_wide.h"

#include <immintrin.h>

#include <cstring>

namespace brennoak::core::detail {

bool wide_chacha_available() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
  }();
  return has;
}

std::size_t wide_chacha_xor(std::uint8_t* out, const std::uint8_t* in, std::size_t len, const std::uint8_t key[32],
                            const std::uint8_t nonce[12], std::uint32_t counter) {
  std::uint32_t k[8], n[3];
  std::memcpy(k, key, 32);
  std::memcpy(n, nonce, 12);
  // Row i of the state, one lane per block.
  __m512i init[16] = {_mm512_set1_epi32(0x61707865), _mm512_set1_epi32(0x3320646e),
                      _mm512_set1_epi32(0x79622d32), _mm512_set1_epi32(0x6b206574)};
  for (int i = 0; i < 8; ++i) init[4 + i] = _mm512_set1_epi32(static_cast<int>(k[i]));
  for (int i = 0; i < 3; ++i) init[13 + i] = _mm512_set1_epi32(static_cast<int>(n[i]));
  const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);

  std::size_t done = 0;
  for (; len - done >= 1024; done += 1024, counter += 16) {
    init[12] = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(counter)), lanes);
    __m512i x[16];
    for (int i = 0; i < 16; ++i) x[i] = init[i];
    auto quarter = [&x](int a, int b, int c, int d) {
      x[a] = _mm512_add_epi32(x[a], x[b]);
      x[d] = _mm512_rol_epi32(_mm512_xor_si512(x[d], x[a]), 16);
      x[c] = _mm512_add_epi32(x[c], x[d]);
      x[b] = _mm512_rol_epi32(_mm512_xor_si512(x[b], x[c]), 12);
      x[a] = _mm512_add_epi32(x[a], x[b]);
      x[d] = _mm512_rol_epi32(_mm512_xor_si512(x[d], x[a]), 8);
      x[c] = _mm512_add_epi32(x[c], x[d]);
      x[b] = _mm512_rol_epi32(_mm512_xor_si512(x[b], x[c]), 7);
    };
    for (int r = 0; r < 10; ++r) {
      quarter(0, 4, 8, 12);
      quarter(1, 5, 9, 13);
      quarter(2, 6, 10, 14);
      quarter(3, 7, 11, 15);
      quarter(0, 5, 10, 15);
      quarter(1, 6, 11, 12);
      quarter(2, 7, 8, 13);
      quarter(3, 4, 9, 14);
    }
    for (int i = 0; i < 16; ++i) x[i] = _mm512_add_epi32(x[i], init[i]);
    // Lanes to blocks: each group of four rows transposed inside its 128-bit lanes, which leaves
    // block 4j + r's sixteen bytes of that group in lane j of q[4g + r]; then the lanes.
    __m512i q[16];
    for (int g = 0; g < 4; ++g) {
      const __m512i t0 = _mm512_unpacklo_epi32(x[4 * g], x[4 * g + 1]);
      const __m512i t1 = _mm512_unpackhi_epi32(x[4 * g], x[4 * g + 1]);
      const __m512i t2 = _mm512_unpacklo_epi32(x[4 * g + 2], x[4 * g + 3]);
      const __m512i t3 = _mm512_unpackhi_epi32(x[4 * g + 2], x[4 * g + 3]);
      q[4 * g] = _mm512_unpacklo_epi64(t0, t2);
      q[4 * g + 1] = _mm512_unpackhi_epi64(t0, t2);
      q[4 * g + 2] = _mm512_unpacklo_epi64(t1, t3);
      q[4 * g + 3] = _mm512_unpackhi_epi64(t1, t3);
    }
    for (int r = 0; r < 4; ++r) {
      const __m512i t0 = _mm512_shuffle_i32x4(q[r], q[4 + r], 0x44);
      const __m512i t1 = _mm512_shuffle_i32x4(q[r], q[4 + r], 0xEE);
      const __m512i t2 = _mm512_shuffle_i32x4(q[8 + r], q[12 + r], 0x44);
      const __m512i t3 = _mm512_shuffle_i32x4(q[8 + r], q[12 + r], 0xEE);
      const __m512i block[4] = {_mm512_shuffle_i32x4(t0, t2, 0x88), _mm512_shuffle_i32x4(t0, t2, 0xDD),
                                _mm512_shuffle_i32x4(t1, t3, 0x88), _mm512_shuffle_i32x4(t1, t3, 0xDD)};
      for (int j = 0; j < 4; ++j) {
        const std::size_t at = done + static_cast<std::size_t>(4 * j + r) * 64;
        const __m512i m = _mm512_loadu_si512(in + at);
        _mm512_storeu_si512(out + at, _mm512_xor_si512(m, block[j]));
      }
    }
  }
  return done;
}

}  // namespace brennoak::core::detail
