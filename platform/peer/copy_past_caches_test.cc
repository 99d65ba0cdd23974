#include "platform/peer/copy_past_caches.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace brennoak::peer::detail {
namespace {

// Every length around the point where the copy changes its way, from and to every alignment:
// each byte lands once, in order, and nothing around the destination is touched.
TEST(CopyPastCaches, CopiesEveryByteWhateverTheLengthAndAlignment) {
  constexpr std::size_t kGuard = 64;
  for (std::size_t n : std::initializer_list<std::size_t>{0, 1, 63, 4095, 4096, 4097, 4096 + 63, 4096 + 64, 65'000, 65'536 + 17}) {
    for (std::size_t from_at : std::initializer_list<std::size_t>{0, 1, 15}) {
      for (std::size_t to_at : std::initializer_list<std::size_t>{0, 1, 8, 15, 16}) {
        std::vector<std::uint8_t> from(n + from_at);
        for (std::size_t i = 0; i < from.size(); ++i) from[i] = static_cast<std::uint8_t>(i * 131 + 7);
        std::vector<std::uint8_t> to(kGuard + to_at + n + kGuard, 0xA5);
        copy_past_caches(to.data() + kGuard + to_at, from.data() + from_at, n);
        for (std::size_t i = 0; i < kGuard + to_at; ++i) ASSERT_EQ(to[i], 0xA5) << n << " " << from_at << " " << to_at;
        for (std::size_t i = 0; i < n; ++i)
          ASSERT_EQ(to[kGuard + to_at + i], from[from_at + i]) << n << " " << from_at << " " << to_at << " at " << i;
        for (std::size_t i = kGuard + to_at + n; i < to.size(); ++i) ASSERT_EQ(to[i], 0xA5) << n << " " << to_at;
      }
    }
  }
}

}  // namespace
}  // namespace brennoak::peer::detail
