// ChunkSet: a set of 1,024-byte chunk numbers (or, for byte-range exports, of byte offsets),
// kept as ascending boundaries that alternately open and close runs; with an odd count the last
// run has no end. It is the verified-streaming layer's ChunkRanges under the store's name.
//
// Wire forms: the store's requests write the boundaries themselves (a varint count, then each
// boundary); a get request's range spec writes each boundary as its difference from the one
// before. Readers of either form normalise what they read: empty runs are dropped and touching
// runs merged; a count never sizes an allocation. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "platform/verified/chunk_ranges.h"

namespace brennoak::blobs {

using ChunkSet = verified::ChunkRanges;

struct WireError {
  enum class Kind { Truncated, BadVarint, Overflow, Descending, BadValue };
  Kind kind;
  std::string message() const;
};

// [start, end) of chunks covering bytes [start_byte, end_byte): chunk ⌊start / 1024⌋ to
// ⌈end / 1024⌉.
ChunkSet chunks_of_bytes(std::uint64_t start_byte, std::uint64_t end_byte);

// Boundaries as a run list: non-decreasing values; runs [b0, b1), [b2, b3), …, and an odd last
// value opens a run without end. Empty runs vanish and touching runs merge; a value below its
// predecessor is refused.
std::expected<ChunkSet, WireError> chunk_set_from_runs(std::span<const std::uint64_t> values);

std::size_t boundaries_encoded_size(const ChunkSet& set);
void encode_boundaries(std::vector<std::uint8_t>& out, const ChunkSet& set);
std::expected<ChunkSet, WireError> decode_boundaries(std::span<const std::uint8_t> in,
                                                     std::size_t& pos);

// Range spec: a varint count, then each boundary's difference from the previous (from 0).
std::size_t range_spec_encoded_size(const ChunkSet& set);
void encode_range_spec(std::vector<std::uint8_t>& out, const ChunkSet& set);
std::expected<ChunkSet, WireError> decode_range_spec(std::span<const std::uint8_t> in,
                                                     std::size_t& pos);

}  // namespace brennoak::blobs
