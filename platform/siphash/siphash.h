// SipHash with the number of compression and finalization rounds as parameters: 1-3 for the
// tray's property hashes, 2-4 is the classic one. Incremental, so a value can be fed piece by
// piece; the result equals one pass over all the bytes. Not for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace brennoak::siphash {

class SipHasher {
 public:
  SipHasher(std::uint64_t k0, std::uint64_t k1, int compression_rounds, int finalization_rounds);

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text) {
    update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  void update_u8(std::uint8_t v) { update(std::span<const std::uint8_t>(&v, 1)); }
  void update_u32_le(std::uint32_t v);
  void update_u64_le(std::uint64_t v);
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);
  std::uint64_t v0_, v1_, v2_, v3_;
  int c_rounds_, d_rounds_;
  std::uint64_t tail_ = 0;     // bytes not yet a whole block, little-endian
  std::size_t tail_len_ = 0;
  std::uint64_t total_ = 0;    // bytes fed
};

// One pass over `bytes`.
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, int c, int d,
                      std::span<const std::uint8_t> bytes);

}  // namespace brennoak::siphash
