// Compression kernels behind the hasher (private to this module and its tests).
//
// The portable kernel is the reference; the SIMD kernels compress several inputs of equal length
// side by side and must give exactly the same bytes. Which ones run is decided once from the CPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brennoak::blake3::detail {

inline constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

enum Flag : std::uint8_t {
  kChunkStart = 1 << 0,
  kChunkEnd = 1 << 1,
  kParent = 1 << 2,
  kRoot = 1 << 3,
  kKeyedHash = 1 << 4,
  kDeriveKeyContext = 1 << 5,
  kDeriveKeyMaterial = 1 << 6,
};

// Message word order of each of the seven rounds.
inline constexpr std::uint8_t kMsgSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
inline void store32(std::uint8_t* p, std::uint32_t w) {
  p[0] = static_cast<std::uint8_t>(w);
  p[1] = static_cast<std::uint8_t>(w >> 8);
  p[2] = static_cast<std::uint8_t>(w >> 16);
  p[3] = static_cast<std::uint8_t>(w >> 24);
}

// Compresses one block into the chaining value `cv`.
void compress_in_place(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                       std::uint64_t counter, std::uint8_t flags);
// The full 64-byte output of one compression (extendable output and root blocks).
void compress_xof(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                  std::uint64_t counter, std::uint8_t flags, std::uint8_t out[64]);

// Hashes `num_inputs` inputs of `blocks` whole blocks each, from chaining value `key`. Input i
// uses counter + i when `increment_counter`, else `counter`. The first block adds `flags_start`,
// the last `flags_end`. Writes 32 bytes per input to `out`, in order.
void hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
               const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
               std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
               std::uint8_t* out);

// Signature of a kernel that hashes exactly its lane count of inputs at once.
using HashLanes = void (*)(const std::uint8_t* const* inputs, std::size_t blocks,
                           const std::uint32_t key[8], std::uint64_t counter,
                           bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                           std::uint8_t flags_end, std::uint8_t* out);

void portable_hash_one(const std::uint8_t* input, std::size_t blocks, const std::uint32_t key[8],
                       std::uint64_t counter, std::uint8_t flags, std::uint8_t flags_start,
                       std::uint8_t flags_end, std::uint8_t out[32]);

// The kernels this CPU can run, widest first, ending with "portable".
enum class Level { kPortable = 0, kSse41 = 1, kAvx2 = 2, kAvx512 = 3 };
Level detected_level();
Level active_level();
// Caps the kernels used (tests compare every level against the portable one). Levels above what
// the CPU has are lowered to it. Not for concurrent use with hashing.
void set_level_for_testing(Level level);
std::string_view level_name(Level level);
// Widest number of inputs the active kernels hash at once.
std::size_t simd_degree();

}  // namespace brennoak::blake3::detail
