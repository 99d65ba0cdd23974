// Bitfield: what a store holds of one blob, its size as the store knows it and the chunks whose
// bytes are present and verified, always in canonical form (a complete blob's ranges are
// everything; one that holds its last chunk has its last run open-ended). Plain value; any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "blobs/util/chunk_set.h"

namespace brennoak::blobs {

struct BitfieldState {
  bool complete = false;
  std::optional<std::uint64_t> validated_size;
  bool operator==(const BitfieldState&) const = default;
};

struct Bitfield {
  std::uint64_t size = 0;
  ChunkSet ranges;

  // Canonicalises the ranges for the size.
  static Bitfield make(ChunkSet ranges, std::uint64_t size);
  static Bitfield empty() { return {}; }
  static Bitfield complete_of(std::uint64_t size) { return make(ChunkSet::all(), size); }

  bool is_complete() const;
  // The size, once the last chunk is present (0 for a complete empty blob); else none.
  std::optional<std::uint64_t> validated_size() const;
  BitfieldState state() const { return {is_complete(), validated_size()}; }
  bool operator==(const Bitfield&) const = default;
  // "Bitfield { size: 10, ranges: RangeSet{0..} }"
  std::string debug_string() const;
};

Bitfield bitfield_combine(const Bitfield& a, const Bitfield& b);

struct BitfieldUpdate {
  enum class Kind { Unchanged, SameState, StateChanged };
  Kind kind;
  BitfieldState before;
  BitfieldState after;
};

// Merges `update` into `self` (unless nothing changes) and tells what changed.
BitfieldUpdate bitfield_update(Bitfield& self, const Bitfield& update);

}  // namespace brennoak::blobs
