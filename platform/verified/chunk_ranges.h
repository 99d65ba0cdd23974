// ChunkRanges: a set of 1024-byte chunk numbers of one blob, held as its strictly ascending list
// of boundaries: [b0, b1) ∪ [b2, b3) ∪ …, and with an odd count the last run has no end. The
// empty list is the empty set; the single boundary 0 is every chunk. A plain value; any thread.
//
// Nearly every set a blob's work makes is one run or none (a leaf's chunks, a bitfield, all), and
// several are made per small blob: two boundaries are kept in place, more on the heap.
#pragma once

#include <cstddef>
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
  ChunkRanges(const ChunkRanges& other) { assign(other.boundaries()); }
  ChunkRanges(ChunkRanges&& other) noexcept { take(other); }
  ChunkRanges& operator=(const ChunkRanges& other) {
    if (this != &other) {
      size_ = 0;
      assign(other.boundaries());
    }
    return *this;
  }
  ChunkRanges& operator=(ChunkRanges&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~ChunkRanges() { release(); }
  static ChunkRanges all();
  // [start, end); empty when end <= start.
  static ChunkRanges range(std::uint64_t start, std::uint64_t end);
  // [start, unbounded).
  static ChunkRanges from(std::uint64_t start);
  // nullopt unless the boundaries ascend strictly.
  static std::optional<ChunkRanges> from_boundaries(std::vector<std::uint64_t> boundaries);

  std::span<const std::uint64_t> boundaries() const { return {data(), size_}; }
  bool is_empty() const { return size_ == 0; }
  bool is_all() const { return size_ == 1 && data()[0] == 0; }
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
  bool operator==(const ChunkRanges& other) const;

  // "RangeSet{0..16, 32..}": the debug form used in log records.
  std::string to_string() const;

 private:
  static constexpr std::size_t kInPlace = 2;

  ChunkRanges(std::initializer_list<std::uint64_t> boundaries) {
    assign({boundaries.begin(), boundaries.size()});
  }
  template <typename Op>
  ChunkRanges combine(const ChunkRanges& other, Op op) const;

  bool on_heap() const { return capacity_ > kInPlace; }
  const std::uint64_t* data() const { return on_heap() ? heap_ : in_place_; }
  std::uint64_t* data() { return on_heap() ? heap_ : in_place_; }
  // Replaces the boundaries with `values` (which must not be this set's own).
  void assign(std::span<const std::uint64_t> values);
  void push_back(std::uint64_t value);
  void reserve(std::size_t n);
  // Moves `other`'s boundaries in (this holds none on the heap); `other` is left empty.
  void take(ChunkRanges& other) noexcept;
  void release() noexcept;

  std::size_t size_ = 0;
  std::size_t capacity_ = kInPlace;
  union {
    std::uint64_t in_place_[kInPlace] = {};
    std::uint64_t* heap_;
  };
};

}  // namespace brennoak::verified
