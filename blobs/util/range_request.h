// What a get request asks for: the chunk ranges wanted at each offset of a content (offset 0 is
// the root blob, offset i + 1 child i of a hash sequence), and the request itself (the root hash
// and those ranges) with its wire form on the blob get protocol. Plain values; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "blobs/hash/hash.h"
#include "blobs/util/chunk_set.h"

namespace brennoak::blobs {

// Change points with strictly rising offsets: an entry holds from its offset up to the next
// entry; the last entry holds for every later offset.
class OffsetRanges {
 public:
  using Entry = std::pair<std::uint64_t, ChunkSet>;

  OffsetRanges() = default;
  // Entries in rising offset order; equal neighbours collapse.
  static OffsetRanges from_entries(std::vector<Entry> entries);
  // The whole content of a blob or hash sequence: (0, all), (1, nothing) for Raw, (0, all) for
  // HashSeq.
  static OffsetRanges whole(BlobFormat format);

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  // The ranges in force at `offset` (nothing before the first entry).
  const ChunkSet& ranges_at(std::uint64_t offset) const;
  // Whether the last entry asks for something (then the walk never ends).
  bool is_open() const { return !entries_.empty() && !entries_.back().second.is_empty(); }
  // The root only: exactly (0, …) and (1, nothing).
  bool is_root_only() const;
  bool operator==(const OffsetRanges&) const = default;
  std::string debug_string() const;

  // Walks the offsets whose ranges are not empty, in rising order.
  class Walk {
   public:
    explicit Walk(const OffsetRanges& r) : r_(&r) {}
    std::optional<std::pair<std::uint64_t, const ChunkSet*>> next();
    bool at_end() const { return done_; }

   private:
    const OffsetRanges* r_;
    std::uint64_t next_ = 0;
    std::size_t index_ = 0;
    bool done_ = false;
  };
  Walk walk() const { return Walk(*this); }

 private:
  std::vector<Entry> entries_;
};

// Collects ranges per offset (setting an offset again replaces them). Offsets are mostly set
// in rising order: they are kept in a sorted list, not a tree of nodes.
class RangeRequestBuilder {
 public:
  void set(std::uint64_t offset, ChunkSet ranges);
  // Closed: offsets after the last one set ask for nothing. Open: the last set ranges hold for
  // every later offset. Offsets between set ones that were never set ask for nothing.
  OffsetRanges build_closed() const { return build(false); }
  OffsetRanges build_open() const { return build(true); }

 private:
  OffsetRanges build(bool open) const;
  std::vector<std::pair<std::uint64_t, ChunkSet>> ranges_;  // by rising offset
};

struct RangeRequest {
  Hash hash;
  OffsetRanges ranges;
  bool operator==(const RangeRequest&) const = default;
};

// The wire form of a get request: variant byte 0, the 32 hash bytes, then the ranges (a varint
// count of entries, each an offset difference and a range spec). No length prefix.
void encode_get_request(std::vector<std::uint8_t>& out, const RangeRequest& request);
std::size_t get_request_encoded_size(const RangeRequest& request);
std::expected<RangeRequest, WireError> decode_get_request(std::span<const std::uint8_t> in,
                                                          std::size_t& pos);
// The ranges alone.
void encode_offset_ranges(std::vector<std::uint8_t>& out, const OffsetRanges& ranges);
// The entries as they stand on the wire, with absolute offsets and nothing collapsed (whether a
// request asks for a single blob is read from these).
std::expected<std::vector<OffsetRanges::Entry>, WireError> decode_offset_entries(
    std::span<const std::uint8_t> in, std::size_t& pos);
std::expected<OffsetRanges, WireError> decode_offset_ranges(std::span<const std::uint8_t> in,
                                                            std::size_t& pos);

}  // namespace brennoak::blobs
