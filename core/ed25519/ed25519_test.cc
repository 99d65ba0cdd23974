#include "core/ed25519/ed25519.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "platform/encoding/hex.h"

namespace brennoak::core {
namespace {

std::array<std::uint8_t, 32> b32(std::string_view hex) {
  return *encoding::from_hex_array<32>(hex);
}

TEST(Ed25519Point, SmallOrderPointsDecodeThoughLibsodiumRefusesThem) {
  // Each of these is a point of the curve of small order: decoding accepts them, libsodium's
  // stricter point check does not.
  const char* small_order[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",  // identity
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // (0, -1)
      "0000000000000000000000000000000000000000000000000000000000000000",  // y = 0, order 4
      "0000000000000000000000000000000000000000000000000000000000000080",  // its negation
  };
  ASSERT_GE(sodium_init(), 0);
  for (const char* hex : small_order) {
    auto p = b32(hex);
    EXPECT_TRUE(decodes_to_point(p)) << hex;
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(p.data()), 0) << hex;
    EXPECT_TRUE(node_id_from_bytes(p).has_value()) << hex;
  }
}

TEST(Ed25519Point, MixedOrderPointDecodes) {
  ASSERT_GE(sodium_init(), 0);
  const auto pk = new_signing_key().public_key();
  auto order2 = b32("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  std::array<std::uint8_t, 32> mixed{};
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), pk.data(), order2.data()), 0);
  EXPECT_TRUE(decodes_to_point(mixed));
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(mixed.data()), 0);
}

TEST(Ed25519Point, RefusesNonCanonicalAndSignedZero) {
  const char* refused[] = {
      // y = p + 1 and y = p: not below p
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      // y = 2^255 - 1
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      // x = 0 with the sign bit set
      "0100000000000000000000000000000000000000000000000000000000000080",
  };
  for (const char* hex : refused) {
    auto p = b32(hex);
    EXPECT_FALSE(decodes_to_point(p)) << hex;
    EXPECT_FALSE(vorle_id_from_bytes(p).has_value()) << hex;
  }
}

TEST(Ed25519Point, AgreesWithLibsodiumOnRandomBytes) {
  ASSERT_GE(sodium_init(), 0);
  int ours = 0, theirs = 0, refused_example = 0;
  for (int i = 0; i < 4000; ++i) {
    std::array<std::uint8_t, 32> p{};
    randombytes_buf(p.data(), p.size());
    bool a = decodes_to_point(p);
    bool b = crypto_core_ed25519_is_valid_point(p.data()) != 0;
    // Whatever libsodium takes we take; what we refuse it refuses.
    EXPECT_TRUE(!b || a);
    ours += a;
    theirs += b;
    refused_example += !a;
  }
  // About half of all y values have a square root; an eighth of those lie in the main subgroup.
  EXPECT_GT(ours, 1600);
  EXPECT_LT(ours, 2400);
  EXPECT_GT(refused_example, 1600);
  EXPECT_GT(theirs, 100);
  for (int i = 0; i < 200; ++i) {
    auto pk = new_signing_key().public_key();
    EXPECT_TRUE(decodes_to_point(pk));
  }
}

TEST(Ed25519Sign, MatchesRfc8032VectorAndVerifiesStrictly) {
  auto key = SigningKey::from_seed(b32("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  EXPECT_EQ(encoding::to_hex(key.public_key()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = key.sign({});
  EXPECT_EQ(encoding::to_hex(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e"
            "39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  auto pk = key.public_key();
  EXPECT_TRUE(verify_strict(pk, {}, sig));
  const std::uint8_t other[] = {1};
  EXPECT_FALSE(verify_strict(pk, other, sig));

  // S + L satisfies the equation too, but S must be below the group order.
  const std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                  0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  auto big = sig;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned s = big[32 + i] + order[i] + carry;
    big[32 + i] = static_cast<std::uint8_t>(s);
    carry = s >> 8;
  }
  EXPECT_FALSE(verify_strict(pk, {}, big));
}

TEST(Ed25519Sign, StrictVerifyRefusesSmallOrderKey) {
  // With the identity as key and R, S = 0 satisfies the equation for every message.
  auto pk = b32("0100000000000000000000000000000000000000000000000000000000000000");
  std::array<std::uint8_t, 64> sig{};
  sig[0] = 1;
  const std::uint8_t msg[] = {'h', 'i'};
  EXPECT_FALSE(verify_strict(pk, msg, sig));
}

TEST(Ed25519Sign, SeedRoundTrips) {
  auto key = new_signing_key();
  auto again = SigningKey::from_seed(key.seed());
  EXPECT_EQ(key.public_key(), again.public_key());
  EXPECT_NE(new_signing_key().public_key(), key.public_key());
}

}  // namespace
}  // namespace brennoak::core
