/*
 * Compares the 2-4 variant with libsodium over lengths 0 to 80, both in one pass and in pieces,
 * then checks that the round counts change the result and that integers are fed lowest byte first.
 */
#include "platform/siphash/siphash.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

namespace brennoak::siphash {
namespace {

std::uint64_t le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

TEST(SipHash, TwoFourEqualsLibsodiumForEveryLengthAndSplit) {
  ASSERT_GE(sodium_init(), 0);
  unsigned char key[crypto_shorthash_siphash24_KEYBYTES];
  for (std::size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  std::uint64_t k0 = le64(key), k1 = le64(key + 8);
  std::vector<std::uint8_t> msg(80);
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i * 31 + 5);
  for (std::size_t len = 0; len <= msg.size(); ++len) {
    unsigned char out[8];
    crypto_shorthash_siphash24(out, msg.data(), len, key);
    std::span<const std::uint8_t> whole(msg.data(), len);
    EXPECT_EQ(siphash(k0, k1, 2, 4, whole), le64(out)) << len;
    // Fed in uneven pieces, the same answer.
    SipHasher h(k0, k1, 2, 4);
    std::size_t at = 0, step = 1;
    while (at < len) {
      std::size_t n = std::min(step, len - at);
      h.update(whole.subspan(at, n));
      at += n;
      // Piece sizes run 1, 3, 5, 7, 9, 2, 4, 6, 8, 10 and then from 3 again, so pieces start and
      // end at varied places within a block.
      step = step % 9 + 2;
    }
    EXPECT_EQ(h.finish(), le64(out)) << len;
  }
}

TEST(SipHash, OneThreeIsItsOwnFunctionAndIntegersAreFedLittleEndian) {
  // The 4-byte and the 8-byte integer laid out by hand; the second one straddles the first block's
  // end.
  std::uint8_t bytes[] = {0x78, 0x56, 0x34, 0x12, 1, 0, 0, 0, 0, 0, 0, 0};
  SipHasher h(0, 0, 1, 3);
  h.update_u32_le(0x12345678);
  h.update_u64_le(1);
  EXPECT_EQ(h.finish(), siphash(0, 0, 1, 3, bytes));
  EXPECT_NE(siphash(0, 0, 1, 3, bytes), siphash(0, 0, 2, 4, bytes));
}

}  // namespace
}  // namespace brennoak::siphash
