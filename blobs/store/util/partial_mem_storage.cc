/*
 * Collects the pieces of a blob in growable memory buffers and reads data and parent pairs back
 * from either the partial or the complete form. partial_mem_write_batch sends leaves to the data
 * buffer and hash pairs to the outboard. mem_load_pair finds a pair through the same
 * outboard_place mapping, so reader and writer must pass the same blob size to agree on its
 * position. Failed bounds checks come back as IoError values.
 */
#include "blobs/store/util/partial_mem_storage.h"

#include <cstring>
#include <new>

#include "platform/verified/verified.h"

namespace brennoak::blobs::store {

namespace {
// Adds the remainder's carry after dividing, because a + b - 1 could wrap for a near UINT64_MAX.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }
}  // namespace

std::expected<std::size_t, IoError> SparseMemFile::write_at(std::uint64_t offset,
                                                            std::span<const std::uint8_t> bytes) {
  if (bytes.size() > UINT64_MAX - offset) {
    return std::unexpected(IoError::custom(IoKind::InvalidInput, "offset plus length overflows"));
  }
  std::uint64_t end = offset + bytes.size();
  // Keeps resize from throwing length_error, which the handler below does not catch, and makes the
  // cast to size_t lossless.
  if (end > buffer_.max_size()) {
    return std::unexpected(IoError::custom(IoKind::InvalidInput, "write past the addressable end"));
  }
  if (end > buffer_.size()) {
    try {
      buffer_.resize(static_cast<std::size_t>(end));
    } catch (const std::bad_alloc&) {
      return std::unexpected(IoError::custom(IoKind::OutOfMemory, "out of memory"));
    }
  }
  if (!bytes.empty()) std::memcpy(buffer_.data() + offset, bytes.data(), bytes.size());
  // Recorded only once the bytes are in place. An empty write past the end still grows the buffer
  // but adds no range, so sparse_into_bytes then sees a gap.
  if (!bytes.empty()) written_ |= ChunkSet::range(offset, end);
  return bytes.size();
}

std::expected<Bytes, IoError> SparseMemFile::read_at(std::uint64_t offset, std::uint64_t length) const {
  // Comes before the bounds check, so an empty read succeeds at any offset.
  if (length == 0) return Bytes();
  // Subtracting instead of adding offset and length avoids wrap-around; the first test keeps the
  // subtraction from going below zero.
  if (offset > buffer_.size() || buffer_.size() - offset < length) {
    return std::unexpected(IoError::custom(IoKind::UnexpectedEof, "failed to fill whole buffer"));
  }
  return Bytes::copy_from(std::span(buffer_).subspan(static_cast<std::size_t>(offset),
                                                     static_cast<std::size_t>(length)));
}

std::expected<Bytes, IoError> sparse_into_bytes(SparseMemFile file) {
  std::uint64_t n = file.size();
  ChunkSet expected = n == 0 ? ChunkSet() : ChunkSet::range(0, n);
  // The written set must equal exactly [0, n), since the buffer's length alone cannot tell written
  // zeros from the zeros that fill a gap.
  if (!(file.written() == expected)) {
    return std::unexpected(IoError::custom(IoKind::InvalidData, "SparseMemFile has gaps"));
  }
  return Bytes(std::move(file).take_buffer());
}

std::uint64_t current_size(const BlobStorage& storage) {
  if (auto* c = std::get_if<CompleteBlobStorage>(&storage)) return c->data.size();
  return std::get<PartialBlobStorage>(storage).bitfield.size;
}

Bitfield entry_bitfield(const BlobStorage& storage) {
  if (auto* c = std::get_if<CompleteBlobStorage>(&storage)) return Bitfield{c->data.size(), ChunkSet::all()};
  return std::get<PartialBlobStorage>(storage).bitfield;
}

std::expected<Bytes, IoError> mem_read_data_at(const BlobStorage& storage, std::uint64_t offset,
                                               std::uint64_t length) {
  if (auto* c = std::get_if<CompleteBlobStorage>(&storage)) {
    if (length == 0) return Bytes();
    if (offset > c->data.size() || c->data.size() - offset < length) {
      return std::unexpected(IoError::custom(IoKind::UnexpectedEof, "failed to fill whole buffer"));
    }
    return Bytes::copy_from(c->data.span().subspan(static_cast<std::size_t>(offset),
                                                   static_cast<std::size_t>(length)));
  }
  return std::get<PartialBlobStorage>(storage).data.read_at(offset, length);
}

std::optional<std::uint64_t> outboard_place(std::uint64_t node, std::uint64_t size) {
  if ((node & 0xF) != 0xF) return std::nullopt;  // inside one chunk group
  // Undoes chunk_level_node to get the number over chunk groups: 15 becomes 1 and 31 becomes 3.
  // Nodes such as 7 and 23 would become 0 and 2, the groups themselves, and were turned away
  // above.
  return verified::pre_order_index(verified::TreeNode{(node - 7) / 8}, size);
}

std::expected<std::optional<std::array<std::uint8_t, 64>>, IoError> mem_load_pair(
    const BlobStorage& storage, std::uint64_t node, std::uint64_t tree_size) {
  auto place = outboard_place(node, tree_size);
  // A node without a place is a successful empty result, distinct from the error for a pair that
  // lies past the buffer's end.
  if (!place) return std::optional<std::array<std::uint8_t, 64>>();
  std::span<const std::uint8_t> ob;
  if (auto* c = std::get_if<CompleteBlobStorage>(&storage)) {
    ob = c->outboard.span();
  } else {
    ob = std::get<PartialBlobStorage>(storage).outboard.buffer();
  }
  std::uint64_t at = *place * 64;
  if (at > ob.size() || ob.size() - at < 64) {
    return std::unexpected(IoError::custom(IoKind::UnexpectedEof, "short read"));
  }
  std::array<std::uint8_t, 64> pair;
  std::memcpy(pair.data(), ob.data() + at, 64);
  return std::optional(pair);
}

HashAndOutboard compute_outboard(std::span<const std::uint8_t> data) {
  auto r = verified::hash_and_outboard(data);
  return HashAndOutboard{Hash{r.hash}, std::move(r.outboard)};
}

ChunkSet leaf_chunks(std::uint64_t offset, std::uint64_t length) {
  // Rounding the start up leaves out a chunk whose beginning the leaf lacks, while rounding the
  // end up counts a short last chunk: 100 bytes at 1024 give chunk 1 alone.
  std::uint64_t start = ceil_div(offset, 1024);
  std::uint64_t end = length > UINT64_MAX - offset ? ceil_div(UINT64_MAX, 1024) : ceil_div(offset + length, 1024);
  return ChunkSet::range(start, end);
}

// Leaves storage.bitfield untouched, so current_size and entry_bitfield do not change through this
// call. Items ahead of a failed write stay written.
std::expected<void, IoError> partial_mem_write_batch(PartialBlobStorage& storage, std::uint64_t size,
                                                     std::span<const api::BaoContentItem> items) {
  for (const auto& item : items) {
    if (const auto* leaf = std::get_if<api::BaoLeaf>(&item)) {
      // Moves before the write, so the size record may have advanced even when the write fails.
      storage.size.set(leaf->offset, size);
      auto w = storage.data.write_at(leaf->offset, leaf->data.span());
      if (!w) return std::unexpected(w.error());
    } else {
      const auto& parent = std::get<api::BaoParent>(item);
      auto place = outboard_place(parent.node, size);
      if (!place) continue;
      std::array<std::uint8_t, 64> pair;
      // Left hash first, then right, 32 bytes each; mem_load_pair returns the pair in this same
      // layout.
      std::memcpy(pair.data(), parent.left.data(), 32);
      std::memcpy(pair.data() + 32, parent.right.data(), 32);
      auto w = storage.outboard.write_at(*place * 64, pair);
      if (!w) return std::unexpected(w.error());
    }
  }
  return {};
}

}  // namespace brennoak::blobs::store
