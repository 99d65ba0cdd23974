/*
 * Computes SipHash over input that may arrive in pieces. The constructor mixes the key into four
 * state words, update compresses whole 8-byte blocks and keeps the remainder in tail_, and finish
 * closes a copy of the state. Between calls tail_len_ stays below 8.
 */
#include "platform/siphash/siphash.h"

#include <bit>
#include <cstring>

namespace brennoak::siphash {
namespace {

inline void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

inline std::uint64_t load_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // Going from the highest byte down makes p[0] the lowest byte on any host.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

SipHasher::SipHasher(std::uint64_t k0, std::uint64_t k1, int c, int d)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL),
      c_rounds_(c),
      d_rounds_(d) {}

void SipHasher::compress(std::uint64_t m) {
  v3_ ^= m;
  for (int i = 0; i < c_rounds_; ++i) round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher::update(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  total_ += n;
  // Fills a started block first. With 4 bytes kept and 8 arriving, 4 complete the block and the
  // other 4 become the new tail.
  while (tail_len_ != 0 && n != 0) {
    tail_ |= std::uint64_t{*p++} << (8 * tail_len_);
    --n;
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  for (; n >= 8; n -= 8, p += 8) compress(load_le(p));
  for (std::size_t i = 0; i < n; ++i) tail_ |= std::uint64_t{p[i]} << (8 * i);
  tail_len_ += n;
}

void SipHasher::update_u32_le(std::uint32_t v) {
  std::uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  update(b);
}

void SipHasher::update_u64_le(std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  update(b);
}

std::uint64_t SipHasher::finish() const {
  // Working on a copy leaves this hasher unchanged, so more bytes can be fed afterwards.
  SipHasher h = *this;
  // The tail fills at most 7 bytes, leaving the top one for the length modulo 256: 12 bytes in
  // total give 12 there above 4 tail bytes.
  std::uint64_t last = (h.total_ << 56) | h.tail_;
  h.compress(last);
  h.v2_ ^= 0xff;
  for (int i = 0; i < h.d_rounds_; ++i) round(h.v0_, h.v1_, h.v2_, h.v3_);
  return h.v0_ ^ h.v1_ ^ h.v2_ ^ h.v3_;
}

std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, int c, int d,
                      std::span<const std::uint8_t> bytes) {
  SipHasher h(k0, k1, c, d);
  h.update(bytes);
  return h.finish();
}

}  // namespace brennoak::siphash
