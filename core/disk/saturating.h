// Arithmetic on byte counts and durations that stops at the type's ends in place of wrapping.
#pragma once

#include <cstdint>
#include <limits>

namespace brennoak::core::disk {

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                            : a + b;
}
inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}
inline std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
// `n` rounded up to a whole number of `block`s (a block of 0 or 1: `n` itself).
inline std::uint64_t sat_round_up(std::uint64_t n, std::uint64_t block) {
  if (block <= 1 || n % block == 0) return n;
  return sat_add(n, block - n % block);
}

}  // namespace brennoak::core::disk
