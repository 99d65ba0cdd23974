/*
 * Set algebra on an ascending list of boundaries that lives in two in-place slots until it
 * outgrows them. capacity_ alone decides which union member is live, so the storage methods keep
 * it in step with heap_. Queries count boundaries by binary search, and union, intersection and
 * difference share the sweep in combine, which builds its result through push_back.
 */
#include "platform/verified/chunk_ranges.h"

#include <algorithm>
#include <cstring>

namespace brennoak::verified {

void ChunkRanges::reserve(std::size_t n) {
  if (n <= capacity_) return;
  // Doubling keeps repeated push_back cheap: the third boundary asks for 3 and gets max(3, 4) = 4
  // slots.
  const std::size_t grown = std::max(n, 2 * capacity_);
  auto* fresh = new std::uint64_t[grown];
  if (size_ > 0) std::memcpy(fresh, data(), size_ * sizeof(std::uint64_t));
  // The old boundaries must be copied out first: release frees the block, and writing heap_
  // overwrites the in-place slots it shares bytes with.
  release();
  heap_ = fresh;
  capacity_ = grown;
}

void ChunkRanges::assign(std::span<const std::uint64_t> values) {
  // With no size, reserve has no old boundaries to copy.
  size_ = 0;
  reserve(values.size());
  if (!values.empty()) std::memcpy(data(), values.data(), values.size() * sizeof(std::uint64_t));
  size_ = values.size();
}

void ChunkRanges::push_back(std::uint64_t value) {
  if (size_ == capacity_) reserve(size_ + 1);
  data()[size_++] = value;
}

void ChunkRanges::take(ChunkRanges& other) noexcept {
  size_ = other.size_;
  capacity_ = other.capacity_;
  if (other.on_heap()) {
    heap_ = other.heap_;
  } else {
    std::copy_n(other.in_place_, kInPlace, in_place_);
  }
  // Resetting capacity_ hands the block over: other's destructor then finds nothing on the heap to
  // delete.
  other.size_ = 0;
  other.capacity_ = kInPlace;
}

void ChunkRanges::release() noexcept {
  if (on_heap()) delete[] heap_;
  capacity_ = kInPlace;
}

bool ChunkRanges::operator==(const ChunkRanges& other) const {
  return std::ranges::equal(boundaries(), other.boundaries());
}

ChunkRanges ChunkRanges::all() { return ChunkRanges{0}; }

ChunkRanges ChunkRanges::range(std::uint64_t start, std::uint64_t end) {
  if (end <= start) return ChunkRanges();
  return ChunkRanges{start, end};
}

ChunkRanges ChunkRanges::from(std::uint64_t start) { return ChunkRanges{start}; }

std::optional<ChunkRanges> ChunkRanges::from_boundaries(std::vector<std::uint64_t> boundaries) {
  for (std::size_t i = 1; i < boundaries.size(); ++i) {
    if (boundaries[i] <= boundaries[i - 1]) return std::nullopt;
  }
  ChunkRanges out;
  out.assign(boundaries);
  return out;
}

std::optional<std::uint64_t> ChunkRanges::upper_bound() const {
  if (size_ == 0) return 0;
  if (size_ % 2 != 0) return std::nullopt;
  return data()[size_ - 1];
}

bool ChunkRanges::contains(std::uint64_t chunk) const {
  // Inside exactly when an odd number of boundaries are at or below the chunk.
  const auto b = boundaries();
  // For {2, 5, 9}, chunk 5 has two at or below it and is outside; chunk 9 has three and is inside.
  auto above = std::upper_bound(b.begin(), b.end(), chunk);
  return (above - b.begin()) % 2 != 0;
}

bool ChunkRanges::intersects(std::uint64_t start, std::uint64_t end) const {
  if (end <= start) return false;
  if (contains(start)) return true;
  // Not inside at start: some run must begin within (start, end).
  const auto b = boundaries();
  auto next = std::upper_bound(b.begin(), b.end(), start);
  return next != b.end() && *next < end;
}

bool ChunkRanges::is_subset_of(const ChunkRanges& other) const {
  // The answers that need no difference worked out (and no list made for it).
  if (is_empty() || other.is_all()) return true;
  if (other.is_empty()) return false;
  return (*this - other).is_empty();
}

// Walks both lists in order, flips the membership flags at each boundary and writes one only where
// op's answer changes. The result thus ascends strictly and touching runs join: [0, 16) | [16, 32)
// flips both flags at 16, stays inside and gives {0, 32}. op must answer false for (false, false),
// since in_out starts false.
template <typename Op>
ChunkRanges ChunkRanges::combine(const ChunkRanges& other, Op op) const {
  ChunkRanges out;
  const auto a = boundaries();
  const auto b = other.boundaries();
  std::size_t i = 0, j = 0;
  bool in_a = false, in_b = false, in_out = false;
  while (i < a.size() || j < b.size()) {
    std::uint64_t at;
    if (j >= b.size() || (i < a.size() && a[i] <= b[j])) {
      at = a[i];
    } else {
      at = b[j];
    }
    if (i < a.size() && a[i] == at) {
      in_a = !in_a;
      ++i;
    }
    if (j < b.size() && b[j] == at) {
      in_b = !in_b;
      ++j;
    }
    bool now = op(in_a, in_b);
    if (now != in_out) {
      out.push_back(at);
      in_out = now;
    }
  }
  return out;
}

ChunkRanges ChunkRanges::operator|(const ChunkRanges& other) const {
  return combine(other, [](bool a, bool b) { return a || b; });
}
ChunkRanges ChunkRanges::operator&(const ChunkRanges& other) const {
  return combine(other, [](bool a, bool b) { return a && b; });
}
ChunkRanges ChunkRanges::operator-(const ChunkRanges& other) const {
  return combine(other, [](bool a, bool b) { return a && !b; });
}

std::string ChunkRanges::to_string() const {
  std::string out = "RangeSet{";
  const auto b = boundaries();
  for (std::size_t i = 0; i < b.size(); i += 2) {
    if (i > 0) out += ", ";
    out += std::to_string(b[i]) + "..";
    if (i + 1 < b.size()) out += std::to_string(b[i + 1]);
  }
  return out + "}";
}

}  // namespace brennoak::verified
