// ChunkRanges: a set of 1024-byte chunk numbers of one blob, held as its strictly ascending list
// of boundaries: [b0, b1) ∪ [b2, b3) ∪ …, and with an odd count the last run has no end. The
// empty list is the empty set; the single boundary 0 is every chunk. A plain value; any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brennoak::verified {

class ChunkRanges {
 public:
  ChunkRanges() = default;  // empty
  static ChunkRanges all();
  // [start, end); empty when end <= start.
  static ChunkRanges range(std::uint64_t start, std::uint64_t end);
  // [start, unbounded).
  static ChunkRanges from(std::uint64_t start);
  // nullopt unless the boundaries ascend strictly.
  static std::optional<ChunkRanges> from_boundaries(std::vector<std::uint64_t> boundaries);

  std::span<const std::uint64_t> boundaries() const { return boundaries_; }
  bool is_empty() const { return boundaries_.empty(); }
  bool is_all() const { return boundaries_.size() == 1 && boundaries_[0] == 0; }
  // The end of the last run: 0 for the empty set, none when the last run has no end.
  std::optional<std::uint64_t> upper_bound() const;

  bool contains(std::uint64_t chunk) const;
  // Whether any chunk of [start, end) is in the set.
  bool intersects(std::uint64_t start, std::uint64_t end) const;
  bool is_subset_of(const ChunkRanges& other) const;

  ChunkRanges operator|(const ChunkRanges& other) const;
  ChunkRanges operator&(const ChunkRanges& other) const;
  ChunkRanges operator-(const ChunkRanges& other) const;
  ChunkRanges& operator|=(const ChunkRanges& other) { return *this = *this | other; }
  bool operator==(const ChunkRanges&) const = default;

  // "RangeSet{0..16, 32..}": the debug form used in log records.
  std::string to_string() const;

 private:
  explicit ChunkRanges(std::vector<std::uint64_t> boundaries)
      : boundaries_(std::move(boundaries)) {}
  template <typename Op>
  ChunkRanges combine(const ChunkRanges& other, Op op) const;

  std::vector<std::uint64_t> boundaries_;
};

}  // namespace brennoak::verified
