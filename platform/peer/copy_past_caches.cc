/*
 * Copies 4096 bytes or more on x86-64 with streaming 16-byte stores, and everything else, the ends
 * of a long copy included, with memcpy.
 */
#include "platform/peer/copy_past_caches.h"

#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace brennoak::peer::detail {

void copy_past_caches(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
  if (n == 0) return;
#if defined(__x86_64__)
  constexpr std::size_t kPastCachesFrom = 4096;
  if (n >= kPastCachesFrom) {
    // Streaming stores need a 16-byte aligned destination; the loads do not. A destination 5 past
    // a boundary gets (16 - 5) & 15 = 11 plain bytes first, an aligned one 0.
    const std::size_t head = (16 - (reinterpret_cast<std::uintptr_t>(to) & 15)) & 15;
    std::memcpy(to, from, head);
    to += head;
    from += head;
    n -= head;
    for (; n >= 64; n -= 64, to += 64, from += 64) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 32));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 48));
      _mm_stream_si128(reinterpret_cast<__m128i*>(to), a);
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + 16), b);
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + 32), c);
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + 48), d);
    }
    // Such stores are not ordered with later ones: fenced before the block is handed on.
    _mm_sfence();
  }
#endif
  // The whole of a short copy, or the at most 63 bytes the loop left.
  std::memcpy(to, from, n);
}

}  // namespace brennoak::peer::detail
