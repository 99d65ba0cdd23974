/*
 * Encodes and decodes the fixed-size signed manifest record, checks reader names and tests whether
 * 32 bytes are a curve point. Encoding copies what it is given, while decoding refuses a wrong
 * size, a version other than 1 or an id that is_ed25519_point rejects. That test rests on the
 * field helpers in the second unnamed namespace, where fold brings sums and products under 2^256
 * and canon gives the one form fit for comparison.
 */
#include "core/store/sqlite/record_types.h"

#include <unicode/uchar.h>

#include <cstring>

#include "core/store/sqlite/store_error.h"

namespace brennoak::core::store {

// Byte 0 is the version, 1-32 the id, 33-40 seq with its high byte first, 41-72 the manifest hash
// and 73-136 the signature. A seq of 258 ends in the bytes 1, 2. decode_manifest_record uses the
// same offsets, so change both together.
std::array<std::uint8_t, kManifestRecordSize> encode_manifest_record(
    const SignedManifestRecord& record) {
  std::array<std::uint8_t, kManifestRecordSize> out{};
  out[0] = 1;
  std::memcpy(out.data() + 1, record.record.vorle_id.bytes.data(), 32);
  for (int i = 0; i < 8; ++i) out[33 + i] = static_cast<std::uint8_t>(record.record.seq >> (56 - 8 * i));
  std::memcpy(out.data() + 41, record.record.manifest_hash.bytes.data(), 32);
  std::memcpy(out.data() + 73, record.signature.data(), 64);
  return out;
}

std::expected<SignedManifestRecord, std::string> decode_manifest_record(
    std::span<const std::uint8_t> bytes) {
  // The size check comes first because the reads and copies below use fixed offsets.
  if (bytes.size() != kManifestRecordSize) {
    return std::unexpected("manifest record has " + std::to_string(bytes.size()) +
                           " bytes, expected " + std::to_string(kManifestRecordSize));
  }
  if (bytes[0] != 1) {
    return std::unexpected("unsupported manifest record version " + std::to_string(bytes[0]));
  }
  if (!is_ed25519_point(bytes.subspan<1, 32>())) {
    return std::unexpected(std::string("manifest record has an invalid vorle id"));
  }
  SignedManifestRecord r;
  std::memcpy(r.record.vorle_id.bytes.data(), bytes.data() + 1, 32);
  for (int i = 0; i < 8; ++i) r.record.seq = (r.record.seq << 8) | bytes[33 + i];
  std::memcpy(r.record.manifest_hash.bytes.data(), bytes.data() + 41, 32);
  std::memcpy(r.signature.data(), bytes.data() + 73, 64);
  return r;
}

namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Both ends of a range are included. U+200D, the zero width joiner, lies in 200B-200F, so a name
// with a joined emoji sequence is refused.
bool is_invisible(char32_t c) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kRanges[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const auto& r : kRanges) {
    if (c >= r.lo && c <= r.hi) return true;
  }
  return false;
}

// Decodes text already known to be valid UTF-8.
template <class F>
void for_each_char(std::string_view s, F f) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t n;
    if (c < 0x80) {
      cp = c, n = 1;
    } else if (c < 0xE0) {
      cp = c & 0x1F, n = 2;
    } else if (c < 0xF0) {
      cp = c & 0x0F, n = 3;
    } else {
      cp = c & 0x07, n = 4;
    }
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    // Reading s[i + k] stays in range only because the text is valid UTF-8.
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    f(cp);
    i += n;
  }
}

}  // namespace

bool valid_reader_name(std::string_view name) {
  if (!is_valid_utf8(name)) return false;
  std::size_t count = 0;
  bool all_space = true, bad = false;
  for_each_char(name, [&](char32_t c) {
    ++count;
    if (!u_isUWhiteSpace(static_cast<UChar32>(c))) all_space = false;
    if (is_control(c) || is_invisible(c)) bad = true;
  });
  // The limit of 40 counts code points, not bytes, so 40 two-byte letters pass.
  return count > 0 && !all_space && count <= 40 && !bad;
}

// Arithmetic modulo p = 2^255 - 19 on four 64-bit limbs, enough to decide whether a compressed
// point decodes. Values are kept below 2^256 and brought below p only to be compared.
namespace {

using u128 = unsigned __int128;
struct Fe {
  std::uint64_t v[4];
};

constexpr Fe kP = {{0xFFFFFFFFFFFFFFEDull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull,
                    0x7FFFFFFFFFFFFFFFull}};

// Equal values give true, so canon turns p itself into 0.
bool ge(const Fe& a, const Fe& b) {
  for (int i = 3; i >= 0; --i) {
    if (a.v[i] != b.v[i]) return a.v[i] > b.v[i];
  }
  return true;
}

// Needs a >= b, or the result wraps modulo 2^256. A limb that goes below zero wraps the 128-bit d
// and leaves its upper half non-zero, which marks the borrow.
Fe sub_raw(const Fe& a, const Fe& b) {
  Fe r;
  std::uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    u128 d = static_cast<u128>(a.v[i]) - b.v[i] - borrow;
    r.v[i] = static_cast<std::uint64_t>(d);
    borrow = (d >> 64) ? 1 : 0;
  }
  return r;
}

// 2^256 is 2p + 38, so at most two subtractions are needed.
Fe canon(Fe a) {
  while (ge(a, kP)) a = sub_raw(a, kP);
  return a;
}

// Folds a carry out of bit 256 back in: 2^256 = 38 (mod p).
Fe fold(std::uint64_t r[4], u128 carry) {
  // Adding the folded carry can itself overflow bit 256 and need a second round: four all-ones
  // limbs with carry 1 become 37 with carry 1, then 75.
  while (carry != 0) {
    u128 cur = carry * 38 + r[0];
    r[0] = static_cast<std::uint64_t>(cur);
    carry = cur >> 64;
    for (int k = 1; k < 4 && carry != 0; ++k) {
      cur = static_cast<u128>(r[k]) + carry;
      r[k] = static_cast<std::uint64_t>(cur);
      carry = cur >> 64;
    }
  }
  return Fe{{r[0], r[1], r[2], r[3]}};
}

Fe add(const Fe& a, const Fe& b) {
  std::uint64_t r[4];
  u128 carry = 0;
  for (int i = 0; i < 4; ++i) {
    u128 cur = static_cast<u128>(a.v[i]) + b.v[i] + carry;
    r[i] = static_cast<std::uint64_t>(cur);
    carry = cur >> 64;
  }
  return fold(r, carry);
}

// b is reduced first so that p - b cannot go below zero.
Fe sub(const Fe& a, const Fe& b) { return add(a, sub_raw(kP, canon(b))); }

Fe mul(const Fe& a, const Fe& b) {
  std::uint64_t t[8] = {};
  for (int i = 0; i < 4; ++i) {
    u128 carry = 0;
    for (int j = 0; j < 4; ++j) {
      // The largest case, (2^64 - 1)^2 + 2(2^64 - 1), is exactly 2^128 - 1, so cur cannot
      // overflow.
      u128 cur = static_cast<u128>(a.v[i]) * b.v[j] + t[i + j] + carry;
      t[i + j] = static_cast<std::uint64_t>(cur);
      carry = cur >> 64;
    }
    t[i + 4] = static_cast<std::uint64_t>(carry);
  }
  std::uint64_t r[4];
  u128 carry = 0;
  for (int k = 0; k < 4; ++k) {
    u128 cur = static_cast<u128>(t[k + 4]) * 38 + t[k] + carry;
    r[k] = static_cast<std::uint64_t>(cur);
    carry = cur >> 64;
  }
  return fold(r, carry);
}

// Squares and multiplies from the top bit down: for e = 5 (binary 101) r goes 1, a, a^2, a^5.
Fe pow(const Fe& a, const Fe& e) {
  Fe r{{1, 0, 0, 0}};
  for (int i = 255; i >= 0; --i) {
    r = mul(r, r);
    if ((e.v[i / 64] >> (i % 64)) & 1) r = mul(r, a);
  }
  return r;
}

bool is_zero(const Fe& a) {
  Fe c = canon(a);
  return (c.v[0] | c.v[1] | c.v[2] | c.v[3]) == 0;
}

bool is_one(const Fe& a) {
  Fe c = canon(a);
  return c.v[0] == 1 && (c.v[1] | c.v[2] | c.v[3]) == 0;
}

}  // namespace

bool is_ed25519_point(std::span<const std::uint8_t, 32> bytes) {
  Fe y{};
  for (int i = 0; i < 32; ++i) y.v[i / 8] |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i % 8));
  bool sign = (y.v[3] >> 63) != 0;
  y.v[3] &= 0x7FFFFFFFFFFFFFFFull;
  if (ge(y, kP)) return false;  // not canonical

  const Fe one{{1, 0, 0, 0}};
  const Fe p_minus_2 = sub_raw(kP, Fe{{2, 0, 0, 0}});
  // (p - 1) / 2 = 2^254 - 10
  const Fe half{{0xFFFFFFFFFFFFFFF6ull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull,
                 0x3FFFFFFFFFFFFFFFull}};
  // d = -121665 / 121666
  Fe d = sub(Fe{{0, 0, 0, 0}}, mul(Fe{{121665, 0, 0, 0}}, pow(Fe{{121666, 0, 0, 0}}, p_minus_2)));

  Fe y2 = mul(y, y);
  Fe u = sub(y2, one);
  Fe v = add(mul(d, y2), one);
  // The curve equation gives x^2 = u / v, and v^(p - 2) is the inverse of v by Fermat's little
  // theorem.
  Fe x2 = mul(u, pow(v, p_minus_2));
  if (is_zero(x2)) return !sign;  // x = 0 has no negative
  // By Euler's criterion the power is 1 for a non-zero square and p - 1 for a non-square. The sign
  // bit plays no part here, since a non-zero x has a root of either sign.
  return is_one(pow(x2, half));   // x^2 must be a square
}

}  // namespace brennoak::core::store
