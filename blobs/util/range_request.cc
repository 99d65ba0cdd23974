/*
 * Holds, builds and walks the list of change points that says which chunks are wanted at each
 * offset, and turns a request into bytes and back. The builder and the decoder both end in
 * from_entries(), which merges the list into the short form that lookup, walk and encoding read.
 * On the wire each offset is the difference from the one before, so both directions depend on
 * rising order. Decoding moves `pos` forward as it reads and does not put it back on failure.
 */
#include "blobs/util/range_request.h"

#include <algorithm>
#include <cstring>

#include "blobs/util/varint.h"

namespace brennoak::blobs {

// Entries before n are the finished list, i reads ahead. (0, A), (1, A), (2, B) becomes (0, A),
// (2, B). The neighbour check runs after a replacement too, since the new ranges may equal the
// entry before: (0, A), (1, B), (1, A) becomes (0, A). The order of the input is not checked.
OffsetRanges OffsetRanges::from_entries(std::vector<Entry> entries) {
  // Merged in place: the caller's vector becomes the list, no second one is made.
  std::size_t n = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (n > 0 && entries[n - 1].first == entries[i].first) {
      entries[n - 1].second = std::move(entries[i].second);  // a later entry for one offset wins
    } else {
      // Skipped when both are the same place, to avoid moving an entry onto itself.
      if (n != i) entries[n] = std::move(entries[i]);
      ++n;
    }
    // Neighbours that ask for the same ranges are one entry.
    if (n >= 2 && entries[n - 2].second == entries[n - 1].second) --n;
  }
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(n), entries.end());
  OffsetRanges out;
  // A leading entry that asks for nothing says nothing.
  if (entries.size() == 1 && entries[0].second.is_empty()) entries.clear();
  out.entries_ = std::move(entries);
  return out;
}

OffsetRanges OffsetRanges::whole(BlobFormat format) {
  OffsetRanges out;
  out.entries_.reserve(2);
  out.entries_.emplace_back(0, ChunkSet::all());
  if (format == BlobFormat::Raw) out.entries_.emplace_back(1, ChunkSet());
  return out;
}

const ChunkSet& OffsetRanges::ranges_at(std::uint64_t offset) const {
  // Static, so the reference returned for an offset before the first entry stays valid; otherwise
  // it points into this object.
  static const ChunkSet none;
  const ChunkSet* found = &none;
  for (const auto& [o, r] : entries_) {
    if (o > offset) break;
    found = &r;
  }
  return *found;
}

bool OffsetRanges::is_root_only() const {
  return entries_.size() == 2 && entries_[0].first == 0 && entries_[1].first == 1 &&
         entries_[1].second.is_empty();
}

std::string OffsetRanges::debug_string() const {
  std::string out = "[";
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i) out += ", ";
    out += "(" + std::to_string(entries_[i].first) + ", " + entries_[i].second.to_string() + ")";
  }
  return out + "]";
}

// next_ is the lowest offset still to be looked at, index_ the entry in force there. For (0, A),
// (2, nothing), (5, B) it gives 0 and 1, jumps from 2 to 5, then goes on from there without a
// closing entry. The result points into the walked OffsetRanges, which must outlive the walk
// unchanged.
std::optional<std::pair<std::uint64_t, const ChunkSet*>> OffsetRanges::Walk::next() {
  const auto& e = r_->entries_;
  while (!done_) {
    if (e.empty()) {
      done_ = true;
      break;
    }
    if (next_ < e[0].first) {
      next_ = e[0].first;
      index_ = 0;
    }
    while (index_ + 1 < e.size() && e[index_ + 1].first <= next_) ++index_;
    if (!e[index_].second.is_empty()) {
      std::uint64_t offset = next_;
      // Adding 1 to the highest offset would wrap to 0 and start the walk again.
      if (next_ == UINT64_MAX) {
        done_ = true;
      } else {
        ++next_;
      }
      return std::pair{offset, &e[index_].second};
    }
    if (index_ + 1 < e.size()) {
      next_ = e[index_ + 1].first;
    } else {
      done_ = true;
    }
  }
  return std::nullopt;
}

void RangeRequestBuilder::set(std::uint64_t offset, ChunkSet ranges) {
  auto at = ranges_.end();
  // An offset above the last one skips the search and is appended; others are placed by binary
  // search.
  if (!ranges_.empty() && ranges_.back().first >= offset)
    at = std::lower_bound(ranges_.begin(), ranges_.end(), offset,
                          [](const auto& entry, std::uint64_t o) { return entry.first < o; });
  if (at != ranges_.end() && at->first == offset) {
    at->second = std::move(ranges);
    return;
  }
  ranges_.emplace(at, offset, std::move(ranges));
}

// Setting 0 to A and 3 to B gives (0, A), (1, nothing), (3, B) and, when closed, (4, nothing).
// Without the gap entry A would also hold for 1 and 2.
OffsetRanges RangeRequestBuilder::build(bool open) const {
  std::vector<OffsetRanges::Entry> entries;
  // Each set offset, a gap before it at most, and the closing entry.
  entries.reserve(2 * ranges_.size() + 1);
  std::optional<std::uint64_t> prev;
  for (const auto& [offset, ranges] : ranges_) {
    if (prev && *prev + 1 < offset) entries.emplace_back(*prev + 1, ChunkSet());
    entries.emplace_back(offset, ranges);
    prev = offset;
  }
  // After the highest offset there is nothing left to close, and the sum would wrap to 0.
  if (prev && !open && *prev != UINT64_MAX) entries.emplace_back(*prev + 1, ChunkSet());
  return OffsetRanges::from_entries(std::move(entries));
}

void encode_offset_ranges(std::vector<std::uint8_t>& out, const OffsetRanges& ranges) {
  put_varint(out, ranges.entries().size());
  std::uint64_t prev = 0;
  for (const auto& [offset, set] : ranges.entries()) {
    // Offsets 0, 1, 5 are written as 0, 1, 4; a falling offset would wrap to a huge difference.
    put_varint(out, offset - prev);
    prev = offset;
    encode_range_spec(out, set);
  }
}

std::expected<std::vector<OffsetRanges::Entry>, WireError> decode_offset_entries(
    std::span<const std::uint8_t> in, std::size_t& pos) {
  auto count = get_varint(in, pos);
  if (!count) return std::unexpected(WireError{WireError::Kind::Truncated});
  // Every entry takes at least two bytes (its offset difference and its range count): the
  // input bounds the count before anything is read or kept for it.
  if (*count > (in.size() - pos) / 2) return std::unexpected(WireError{WireError::Kind::Truncated});
  std::vector<OffsetRanges::Entry> entries;
  std::uint64_t offset = 0;
  for (std::uint64_t k = 0; k < *count; ++k) {
    auto delta = get_varint(in, pos);
    if (!delta) return std::unexpected(WireError{WireError::Kind::Truncated});
    // Checked before the addition, which would otherwise wrap. A difference of 0 is accepted and
    // repeats the offset; from_entries() then keeps the later entry.
    if (*delta > UINT64_MAX - offset) return std::unexpected(WireError{WireError::Kind::Overflow});
    offset += *delta;
    auto set = decode_range_spec(in, pos);
    if (!set) return std::unexpected(set.error());
    entries.emplace_back(offset, std::move(*set));
  }
  return entries;
}

std::expected<OffsetRanges, WireError> decode_offset_ranges(std::span<const std::uint8_t> in,
                                                            std::size_t& pos) {
  auto entries = decode_offset_entries(in, pos);
  if (!entries) return std::unexpected(entries.error());
  // Merging may shorten the list, so encoding the result again need not give the bytes that were
  // read.
  return OffsetRanges::from_entries(std::move(*entries));
}

// Must follow encode_get_request() step by step: variant byte, hash, count, then each difference
// and range spec.
std::size_t get_request_encoded_size(const RangeRequest& request) {
  std::size_t n = 1 + 32 + varint_size(request.ranges.entries().size());
  std::uint64_t prev = 0;
  for (const auto& [offset, set] : request.ranges.entries()) {
    n += varint_size(offset - prev) + range_spec_encoded_size(set);
    prev = offset;
  }
  return n;
}

void encode_get_request(std::vector<std::uint8_t>& out, const RangeRequest& request) {
  out.push_back(0);
  out.insert(out.end(), request.hash.bytes.begin(), request.hash.bytes.end());
  encode_offset_ranges(out, request.ranges);
}

std::expected<RangeRequest, WireError> decode_get_request(std::span<const std::uint8_t> in,
                                                          std::size_t& pos) {
  if (pos >= in.size()) return std::unexpected(WireError{WireError::Kind::Truncated});
  if (in[pos] != 0) return std::unexpected(WireError{WireError::Kind::BadValue});
  ++pos;
  // The check above leaves pos at most in.size(), so the subtraction cannot wrap.
  if (in.size() - pos < 32) return std::unexpected(WireError{WireError::Kind::Truncated});
  RangeRequest out;
  std::memcpy(out.hash.bytes.data(), in.data() + pos, 32);
  pos += 32;
  auto ranges = decode_offset_ranges(in, pos);
  if (!ranges) return std::unexpected(ranges.error());
  out.ranges = std::move(*ranges);
  // Bytes after the request are not an error; pos stands at the first of them.
  return out;
}

}  // namespace brennoak::blobs
