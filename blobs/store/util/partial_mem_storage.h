// A blob held in memory: while it arrives, sparse data and outboard buffers with a record of what
// was written, a size record and its Bitfield; once whole, two contiguous shared buffers. Both
// stores use the partial form (the file-system store for an entry its database does not have
// yet). The outboard is the pre-order list of the parent pairs of the tree over 16 KiB chunk
// groups. Plain values: the owner serialises access (the entry's state cell).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "blobs/api/proto.h"
#include "blobs/hash/hash.h"
#include "blobs/util/bitfield.h"
#include "blobs/util/bytes.h"
#include "blobs/util/chunk_set.h"
#include "blobs/util/io_error.h"

namespace brennoak::blobs::store {

// Bytes by offset, with the set of byte ranges written; bytes never written read as 0.
class SparseMemFile {
 public:
  // Grows with zeros up to `offset` when needed; fails (writing nothing) when offset + length
  // passes 64 bits or memory.
  std::expected<std::size_t, IoError> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Copies [offset, offset + length); "failed to fill whole buffer" past the end.
  std::expected<Bytes, IoError> read_at(std::uint64_t offset, std::uint64_t length) const;
  std::uint64_t size() const { return buffer_.size(); }
  const ChunkSet& written() const { return written_; }
  std::span<const std::uint8_t> buffer() const { return buffer_; }
  std::vector<std::uint8_t> take_buffer() && { return std::move(buffer_); }

 private:
  std::vector<std::uint8_t> buffer_;
  ChunkSet written_;  // counts bytes
};

// The buffer as plain bytes when the written ranges cover it without gaps; else the invalid
// data error "SparseMemFile has gaps".
std::expected<Bytes, IoError> sparse_into_bytes(SparseMemFile file);

// Which size a partial blob claims, and from which leaf.
struct SizeRecord {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  // The size announced with the farthest leaf wins.
  void set(std::uint64_t o, std::uint64_t s) {
    if (o >= offset) {
      offset = o;
      size = s;
    }
  }
  bool operator==(const SizeRecord&) const = default;
};

struct PartialBlobStorage {
  SparseMemFile data;
  SparseMemFile outboard;
  SizeRecord size;
  Bitfield bitfield;
};

struct CompleteBlobStorage {
  Bytes data;
  Bytes outboard;
};

using BlobStorage = std::variant<PartialBlobStorage, CompleteBlobStorage>;

// The entry's current size: the data's length when complete, the bitfield's size when partial.
std::uint64_t current_size(const BlobStorage& storage);
// What the entry reports: every chunk with the data's length, or the stored bitfield.
Bitfield entry_bitfield(const BlobStorage& storage);

// Reads data at an offset ("failed to fill whole buffer" past the end).
std::expected<Bytes, IoError> mem_read_data_at(const BlobStorage& storage, std::uint64_t offset,
                                               std::uint64_t length);

// The place of a parent in the pre-order outboard of a `size`-byte blob, for a node numbered at
// chunk level; none for a node inside a chunk group or one that is no parent of that tree.
std::optional<std::uint64_t> outboard_place(std::uint64_t node, std::uint64_t size);
// Chunk-level node number of a node numbered over chunk groups, and back.
inline std::uint64_t chunk_level_node(std::uint64_t group_node) { return group_node * 8 + 7; }

// The 64-byte pair of a node from the outboard, for a tree of `tree_size` bytes; none for a node
// the outboard does not hold; "short read" when the buffer ends before the pair.
std::expected<std::optional<std::array<std::uint8_t, 64>>, IoError> mem_load_pair(
    const BlobStorage& storage, std::uint64_t node, std::uint64_t tree_size);

struct HashAndOutboard {
  Hash hash;
  std::vector<std::uint8_t> outboard;
};
// The root hash and pre-order outboard of a whole blob.
HashAndOutboard compute_outboard(std::span<const std::uint8_t> data);

// Writes verified items into a partial storage: leaves into the data (moving the size record),
// parent pairs that have a place into the outboard. Stops at the first failed write.
std::expected<void, IoError> partial_mem_write_batch(PartialBlobStorage& storage,
                                                     std::uint64_t size,
                                                     std::span<const api::BaoContentItem> items);

// The chunks a leaf of `length` bytes at `offset` fills: from ⌈offset / 1024⌉ to
// ⌈(offset + length) / 1024⌉, none when that is empty.
ChunkSet leaf_chunks(std::uint64_t offset, std::uint64_t length);

}  // namespace brennoak::blobs::store
