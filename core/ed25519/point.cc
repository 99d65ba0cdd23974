// Decoding of an Ed25519 point encoding (RFC 8032, 5.1.3) over GF(2^255 - 19), in five limbs
// of 51 bits. Only validity is answered, so variable time is fine: the input is public.
#include <cstdint>
#include <cstring>

#include "core/ed25519/ed25519.h"

namespace brennoak::core {
namespace {

using u128 = unsigned __int128;
constexpr std::uint64_t kMask = (std::uint64_t{1} << 51) - 1;

// The value is the sum of v[i] * 2^(51 i). One field element can have several limb forms, so
// compare with fe_equal and not limb by limb.
struct Fe {
  std::uint64_t v[5];
};

Fe fe_from_bytes(const std::uint8_t* s) {
  std::uint64_t w[4];
  for (int i = 0; i < 4; ++i) {
    w[i] = 0;
    for (int j = 7; j >= 0; --j) w[i] = (w[i] << 8) | s[8 * i + j];
  }
  // Limb 1 starts at bit 51, so it takes the top 13 bits of w[0] and the low 38 of w[1]; the
  // others straddle words in the same way. The last mask drops bit 255. Nothing is reduced here,
  // so a value from p to 2^255 - 1 stays as it was given.
  return Fe{{w[0] & kMask, ((w[0] >> 51) | (w[1] << 13)) & kMask,
             ((w[1] >> 38) | (w[2] << 26)) & kMask, ((w[2] >> 25) | (w[3] << 39)) & kMask,
             (w[3] >> 12) & kMask}};
}

Fe fe_carry(Fe a) {
  std::uint64_t c;
  for (int i = 0; i < 4; ++i) {
    c = a.v[i] >> 51;
    a.v[i] &= kMask;
    a.v[i + 1] += c;
  }
  c = a.v[4] >> 51;
  a.v[4] &= kMask;
  // 2^255 is 19 modulo p, so what leaves the top limb comes back into limb 0 times 19. The short
  // second carry may leave limb 1 slightly above 51 bits.
  a.v[0] += 19 * c;
  c = a.v[0] >> 51;
  a.v[0] &= kMask;
  a.v[1] += c;
  return a;
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return fe_carry(r);
}

// a - b, computed as a + 2p - b; limbs of b stay below 2^52 after every carry.
Fe fe_sub(const Fe& a, const Fe& b) {
  // 2p in limb form: 2^52 - 38 here and 2^52 - 2 in the other four. Adding it first leaves the
  // value unchanged modulo p and keeps the unsigned limbs from wrapping below zero.
  constexpr std::uint64_t two_p0 = 0xfffffffffffdaULL;
  constexpr std::uint64_t two_pi = 0xffffffffffffeULL;
  Fe r;
  r.v[0] = a.v[0] + two_p0 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + two_pi - b.v[i];
  return fe_carry(r);
}

Fe fe_mul(const Fe& a, const Fe& b) {
  // Products whose limb indexes add up to 5 or more weigh at least 2^255 and fold back times 19.
  // For example a1 * b4 weighs 2^255 and lands in t[0] as 19 * a1 * b4.
  const std::uint64_t b1 = 19 * b.v[1], b2 = 19 * b.v[2], b3 = 19 * b.v[3], b4 = 19 * b.v[4];
  u128 t[5];
  t[0] = (u128)a.v[0] * b.v[0] + (u128)a.v[1] * b4 + (u128)a.v[2] * b3 + (u128)a.v[3] * b2 +
         (u128)a.v[4] * b1;
  t[1] = (u128)a.v[0] * b.v[1] + (u128)a.v[1] * b.v[0] + (u128)a.v[2] * b4 + (u128)a.v[3] * b3 +
         (u128)a.v[4] * b2;
  t[2] = (u128)a.v[0] * b.v[2] + (u128)a.v[1] * b.v[1] + (u128)a.v[2] * b.v[0] +
         (u128)a.v[3] * b4 + (u128)a.v[4] * b3;
  t[3] = (u128)a.v[0] * b.v[3] + (u128)a.v[1] * b.v[2] + (u128)a.v[2] * b.v[1] +
         (u128)a.v[3] * b.v[0] + (u128)a.v[4] * b4;
  t[4] = (u128)a.v[0] * b.v[4] + (u128)a.v[1] * b.v[3] + (u128)a.v[2] * b.v[2] +
         (u128)a.v[3] * b.v[1] + (u128)a.v[4] * b.v[0];
  Fe r;
  u128 c = 0;
  for (int i = 0; i < 5; ++i) {
    t[i] += c;
    r.v[i] = (std::uint64_t)t[i] & kMask;
    c = t[i] >> 51;
  }
  // With carried inputs c stays below 2^54 here, so 19 times it still fits in 64 bits.
  r.v[0] += (std::uint64_t)c * 19;
  return fe_carry(r);
}

// Exponent given as 32 little-endian bytes.
Fe fe_pow(const Fe& base, const std::uint8_t* e) {
  Fe r{{1, 0, 0, 0, 0}};
  // Square and multiply from the top bit down. For exponent 5, binary 101, r goes from 1 to base,
  // base^2, and then base^4 * base. Leading zero bits only square 1.
  for (int bit = 255; bit >= 0; --bit) {
    r = fe_mul(r, r);
    if ((e[bit / 8] >> (bit % 8)) & 1) r = fe_mul(r, base);
  }
  return r;
}

void fe_to_bytes(std::uint8_t* out, Fe a) {
  a = fe_carry(fe_carry(a));
  // Now a < 2^255 + small; subtract p once when a >= p.
  std::uint64_t q = (a.v[0] + 19) >> 51;
  // Follows the carry of a + 19 through the limbs. It reaches 2^255 exactly when a >= p, so q ends
  // as 1 then and as 0 otherwise.
  for (int i = 1; i < 5; ++i) q = (a.v[i] + q) >> 51;
  a.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    a.v[i + 1] += a.v[i] >> 51;
    a.v[i] &= kMask;
  }
  // Dropping bit 255 completes the subtraction of p: for a = p + 1, adding 19 gives 2^255 + 1, and
  // the mask leaves 1.
  a.v[4] &= kMask;
  const std::uint64_t w[4] = {a.v[0] | (a.v[1] << 51), (a.v[1] >> 13) | (a.v[2] << 38),
                              (a.v[2] >> 26) | (a.v[3] << 25), (a.v[3] >> 39) | (a.v[4] << 12)};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j) out[8 * i + j] = (std::uint8_t)(w[i] >> (8 * j));
}

bool fe_equal(const Fe& a, const Fe& b) {
  std::uint8_t x[32], y[32];
  fe_to_bytes(x, a);
  fe_to_bytes(y, b);
  return std::memcmp(x, y, 32) == 0;
}

bool fe_is_zero(const Fe& a) { return fe_equal(a, Fe{{0, 0, 0, 0, 0}}); }

// Exponents, little-endian: p - 2, (p - 5) / 8 and (p - 1) / 4.
constexpr std::uint8_t kPMinus2[32] = {0xeb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
constexpr std::uint8_t kPMinus5Over8[32] = {0xfd, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                            0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                            0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                            0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f};
constexpr std::uint8_t kPMinus1Over4[32] = {0xfb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                            0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                            0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                            0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x1f};

Fe small(std::uint64_t n) { return Fe{{n, 0, 0, 0, 0}}; }

struct Constants {
  Fe d;
  Fe sqrt_m1;
};

// Built on the first call; the language makes the initialisation of a local static safe between
// threads. The division in d is a multiplication by 121666^(p-2), the inverse by Fermat's theorem.
const Constants& constants() {
  static const Constants c = [] {
    const Fe zero = small(0);
    // d = -121665 / 121666
    const Fe d = fe_mul(fe_sub(zero, small(121665)), fe_pow(small(121666), kPMinus2));
    // 2 is not a square modulo p, so 2^((p-1)/2) is -1 and 2^((p-1)/4) is a square root of -1.
    return Constants{d, fe_pow(small(2), kPMinus1Over4)};
  }();
  return c;
}

}  // namespace

bool decodes_to_point(std::span<const std::uint8_t, 32> bytes) {
  std::uint8_t y_bytes[32];
  std::memcpy(y_bytes, bytes.data(), 32);
  const bool x_sign = (y_bytes[31] >> 7) != 0;
  // The sign bit must go before the comparison below, because the canonical form of y never has
  // bit 255 set.
  y_bytes[31] &= 0x7f;
  const Fe y = fe_from_bytes(y_bytes);
  // y must be below p: its canonical form must be the bytes given.
  std::uint8_t canonical[32];
  fe_to_bytes(canonical, y);
  if (std::memcmp(canonical, y_bytes, 32) != 0) return false;

  const Constants& k = constants();
  const Fe one = small(1);
  const Fe y2 = fe_mul(y, y);
  const Fe u = fe_sub(y2, one);
  const Fe v = fe_add(fe_mul(k.d, y2), one);
  // x = u v^3 (u v^7)^((p-5)/8)
  const Fe v3 = fe_mul(fe_mul(v, v), v);
  const Fe v7 = fe_mul(fe_mul(v3, v3), v);
  // One power gives the candidate root without a separate inversion. v x^2 then equals u times a
  // fourth root of unity, so only u and -u can lead to a valid x.
  Fe x = fe_mul(fe_mul(u, v3), fe_pow(fe_mul(u, v7), kPMinus5Over8));
  const Fe vx2 = fe_mul(v, fe_mul(x, x));
  if (fe_equal(vx2, u)) {
  } else if (fe_equal(vx2, fe_sub(small(0), u))) {
    // Multiplying x by the root of -1 flips the sign of x^2, which turns v x^2 = -u into u.
    x = fe_mul(x, k.sqrt_m1);
  } else {
    // u / v has no square root, so no point has this y; y = 2 is such a case.
    return false;
  }
  // x is 0 only for y = 1 and y = -1. Zero has no distinct negative, so a set sign bit would be a
  // second encoding of the same point. For other x the bit only chooses between x and -x and
  // cannot make the encoding invalid.
  if (fe_is_zero(x) && x_sign) return false;
  return true;
}

}  // namespace brennoak::core
