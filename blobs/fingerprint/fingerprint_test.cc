/*
 * Pins the fingerprint of empty input, its length bound and its use on addresses.
 */
#include "blobs/fingerprint/fingerprint.h"

#include <gtest/gtest.h>

#include <vector>

namespace brennoak::blobs {
namespace {

TEST(EmojiFingerprint, EmptyInputGivesTheKnownTriple) {
  // BLAKE3 of nothing begins af 13 49: indexes 49, 19, 10.
  EXPECT_EQ(emoji_fingerprint({}), "\U0001F3B2\u2665\U0001F917");
  // Two four-byte symbols and the three-byte U+2665 make 11.
  EXPECT_EQ(emoji_fingerprint({}).size(), 11u);
}

TEST(EmojiFingerprint, NeverLongerThanTwelveBytes) {
  for (std::uint8_t b = 0; b < 200; ++b) {
    std::vector<std::uint8_t> input{b};
    EXPECT_LE(emoji_fingerprint(input).size(), 12u);
  }
}

TEST(EmojiFingerprint, AddressesTellBuffersApart) {
  // Both vectors are alive together, so their storage lies at different addresses.
  std::vector<std::uint8_t> a(4), b(4);
  EXPECT_EQ(address_fingerprint(a.data()), address_fingerprint(a.data()));
  EXPECT_NE(address_fingerprint(a.data()), address_fingerprint(b.data()));
}

}  // namespace
}  // namespace brennoak::blobs
