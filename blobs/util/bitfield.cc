/*
 * Keeps a blob's size and its present chunks in one canonical form, so values can be compared
 * directly. Combining two values ends in make(), which canonicalises; an update combines, then
 * compares the result with the old value to classify the change.
 */
#include "blobs/util/bitfield.h"

namespace brennoak::blobs {

namespace {
// Rounds up without adding to size first, which could overflow: 1024 gives 1, 1025 gives 2.
std::uint64_t chunks_of(std::uint64_t size) { return size / 1024 + (size % 1024 != 0 ? 1 : 0); }

// Whether chunks [0, n) are all in the set, read off its boundaries (ascending, touching runs
// merged): its first run starts at 0 and reaches n. Asked for every batch a store lands, so no
// set is built for it.
bool holds_first(const ChunkSet& ranges, std::uint64_t n) {
  auto b = ranges.boundaries();
  // A single boundary is an open run and covers any n. Otherwise b[1] is the first chunk missing:
  // boundaries 0, 3 hold the first 3 chunks but not the first 4.
  return !b.empty() && b[0] == 0 && (b.size() == 1 || b[1] >= n);
}
}  // namespace

Bitfield Bitfield::make(ChunkSet ranges, std::uint64_t size) {
  // With size 0 only the full set counts as complete, so the ranges stay as given; c - 1 below
  // would also wrap.
  if (size == 0) return {0, std::move(ranges)};
  std::uint64_t c = chunks_of(size);
  if (holds_first(ranges, c)) {
    if (!ranges.is_all()) ranges = ChunkSet::all();
    return {size, std::move(ranges)};
  }
  // Holding the last chunk opens the run to infinity: for size 3000 (3 chunks), boundaries 2, 3
  // become just 2.
  if (ranges.contains(c - 1)) ranges |= ChunkSet::from(c);
  return {size, std::move(ranges)};
}

bool Bitfield::is_complete() const {
  if (size == 0) return ranges.is_all();
  return holds_first(ranges, chunks_of(size));
}

std::optional<std::uint64_t> Bitfield::validated_size() const {
  if (size == 0) return ranges.is_all() ? std::optional<std::uint64_t>(0) : std::nullopt;
  if (ranges.contains((size - 1) / 1024)) return size;
  return std::nullopt;
}

std::string Bitfield::debug_string() const {
  return "Bitfield { size: " + std::to_string(size) + ", ranges: " + ranges.to_string() + " }";
}

Bitfield bitfield_combine(const Bitfield& a, const Bitfield& b) {
  auto ua = a.ranges.upper_bound();
  auto ub = b.ranges.upper_bound();
  std::uint64_t size;
  if (ua && ub) {
    // The side reaching further supplies the size; a missing bound outranks any bound, and ties
    // take the larger size.
    if (*ua != *ub) {
      size = *ua > *ub ? a.size : b.size;
    } else {
      size = std::max(a.size, b.size);
    }
  } else if (!ua && ub) {
    size = a.size;
  } else if (ua && !ub) {
    size = b.size;
  } else {
    size = std::max(a.size, b.size);
  }
  return Bitfield::make(a.ranges | b.ranges, size);
}

BitfieldUpdate bitfield_update(Bitfield& self, const Bitfield& update) {
  BitfieldState s0 = self.state();
  Bitfield n = bitfield_combine(self, update);
  if (n.size == self.size && n.ranges == self.ranges) {
    return {BitfieldUpdate::Kind::Unchanged, s0, s0};
  }
  BitfieldState s1 = n.state();
  self = std::move(n);
  // Chunks can arrive without completing the blob or validating its size; self has still changed
  // then, unlike in the Unchanged case.
  if (s0 == s1) return {BitfieldUpdate::Kind::SameState, s1, s1};
  return {BitfieldUpdate::Kind::StateChanged, s0, s1};
}

}  // namespace brennoak::blobs
