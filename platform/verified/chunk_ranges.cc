#include "platform/verified/chunk_ranges.h"

#include <algorithm>

namespace brennoak::verified {

ChunkRanges ChunkRanges::all() { return ChunkRanges(std::vector<std::uint64_t>{0}); }

ChunkRanges ChunkRanges::range(std::uint64_t start, std::uint64_t end) {
  if (end <= start) return ChunkRanges();
  return ChunkRanges(std::vector<std::uint64_t>{start, end});
}

ChunkRanges ChunkRanges::from(std::uint64_t start) {
  return ChunkRanges(std::vector<std::uint64_t>{start});
}

std::optional<ChunkRanges> ChunkRanges::from_boundaries(std::vector<std::uint64_t> boundaries) {
  for (std::size_t i = 1; i < boundaries.size(); ++i) {
    if (boundaries[i] <= boundaries[i - 1]) return std::nullopt;
  }
  return ChunkRanges(std::move(boundaries));
}

std::optional<std::uint64_t> ChunkRanges::upper_bound() const {
  if (boundaries_.empty()) return 0;
  if (boundaries_.size() % 2 != 0) return std::nullopt;
  return boundaries_.back();
}

bool ChunkRanges::contains(std::uint64_t chunk) const {
  // Inside exactly when an odd number of boundaries are at or below the chunk.
  auto above = std::upper_bound(boundaries_.begin(), boundaries_.end(), chunk);
  return (above - boundaries_.begin()) % 2 != 0;
}

bool ChunkRanges::intersects(std::uint64_t start, std::uint64_t end) const {
  if (end <= start) return false;
  if (contains(start)) return true;
  // Not inside at start: some run must begin within (start, end).
  auto next = std::upper_bound(boundaries_.begin(), boundaries_.end(), start);
  return next != boundaries_.end() && *next < end;
}

bool ChunkRanges::is_subset_of(const ChunkRanges& other) const {
  // The answers that need no difference worked out (and no list made for it).
  if (is_empty() || other.is_all()) return true;
  if (other.is_empty()) return false;
  return (*this - other).is_empty();
}

template <typename Op>
ChunkRanges ChunkRanges::combine(const ChunkRanges& other, Op op) const {
  std::vector<std::uint64_t> out;
  const auto& a = boundaries_;
  const auto& b = other.boundaries_;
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
  return ChunkRanges(std::move(out));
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
  for (std::size_t i = 0; i < boundaries_.size(); i += 2) {
    if (i > 0) out += ", ";
    out += std::to_string(boundaries_[i]) + "..";
    if (i + 1 < boundaries_.size()) out += std::to_string(boundaries_[i + 1]);
  }
  return out + "}";
}

}  // namespace brennoak::verified
