// The peer layer's node id check must draw the same line as the system's own key decoding:
// every point encoding passes (small and mixed order too), nothing else does.
#include <gtest/gtest.h>
#include <sodium.h>

#include "core/ed25519/ed25519.h"
#include "platform/encoding/hex.h"
#include "platform/peer/peer.h"

namespace brennoak::peer {
namespace {

NodeId id(std::string_view hex) { return NodeId{*encoding::from_hex_array<32>(hex)}; }

bool core_says(const NodeId& n) { return core::decodes_to_point(n.bytes); }

TEST(NodeIdRule, EdgeEncodingsAsTheSystemDecodesThem) {
  struct Case {
    const char* hex;
    bool valid;
  } cases[] = {
      {"0100000000000000000000000000000000000000000000000000000000000000", true},   // identity
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},   // (0, -1)
      {"0000000000000000000000000000000000000000000000000000000000000000", true},   // order 4
      {"0000000000000000000000000000000000000000000000000000000000000080", true},   // its negation
      {"0100000000000000000000000000000000000000000000000000000000000080", false},  // x=0, signed
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},  // x=0, signed
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p + 1
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},  // 2^255 - 1
      {"0200000000000000000000000000000000000000000000000000000000000000", false},  // no x
  };
  for (const auto& c : cases) {
    EXPECT_EQ(id(c.hex).is_valid_key(), c.valid) << c.hex;
    EXPECT_EQ(core_says(id(c.hex)), c.valid) << c.hex;
  }
  // Every value of y from p up, with either sign bit.
  for (int k = 0xed; k <= 0xff; ++k) {
    for (int top : {0x7f, 0xff}) {
      NodeId n = id("00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff00");
      n.bytes[0] = static_cast<std::uint8_t>(k);
      n.bytes[31] = static_cast<std::uint8_t>(top);
      EXPECT_FALSE(n.is_valid_key()) << n.to_hex();
      EXPECT_EQ(core_says(n), false) << n.to_hex();
    }
  }
}

TEST(NodeIdRule, AgreesWithTheSystemOnKeysMixedOrderPointsAndRandomBytes) {
  ASSERT_GE(sodium_init(), 0);
  auto order2 = id("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  for (int i = 0; i < 200; ++i) {
    NodeId key = SecretKey::generate().public_key();
    EXPECT_TRUE(key.is_valid_key());
    NodeId mixed;
    ASSERT_EQ(crypto_core_ed25519_add(mixed.bytes.data(), key.bytes.data(), order2.bytes.data()),
              0);
    EXPECT_TRUE(mixed.is_valid_key()) << mixed.to_hex();
    EXPECT_TRUE(core_says(mixed));
  }
  int valid = 0;
  for (int i = 0; i < 20000; ++i) {
    NodeId n;
    randombytes_buf(n.bytes.data(), n.bytes.size());
    bool ours = n.is_valid_key();
    valid += ours;
    ASSERT_EQ(ours, core_says(n)) << n.to_hex();
  }
  // About half of all y values have a square root for x.
  EXPECT_GT(valid, 9000);
  EXPECT_LT(valid, 11000);
}

}  // namespace
}  // namespace brennoak::peer
