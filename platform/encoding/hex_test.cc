/*
 * Pins the exact hex output, reading in either case, empty text as a success, and refusal of odd
 * lengths, non-digits and a wrong array size.
 */
#include "platform/encoding/hex.h"

#include <gtest/gtest.h>

namespace brennoak::encoding {

TEST(Hex, RoundTripsAndRefusesBadText) {
  std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa5ff");
  EXPECT_EQ(from_hex("000FA5ff"), bytes);
  EXPECT_EQ(from_hex(""), std::vector<std::uint8_t>{});
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
  EXPECT_FALSE(from_hex_array<2>("000102"));
  EXPECT_EQ((from_hex_array<2>("0102")), (std::array<std::uint8_t, 2>{1, 2}));
}

}  // namespace brennoak::encoding
