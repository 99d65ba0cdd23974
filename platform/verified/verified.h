// BLAKE3 verified streaming over chunk groups of 16 chunks (16,384 bytes): the pre-order
// outboard of a blob, the verified stream of chosen chunk ranges (encoding from data + outboard,
// decoding against the root hash), and the valid ranges of data against its outboard.
//
// The tree's leaves are chunk groups; a blob of S bytes has G = max(1, ceil(S / 16384)) of them
// (the empty blob has one empty group). Its outboard holds, for each of the G − 1 parent nodes
// in pre-order, the left child's chaining value then the right child's: (G − 1) × 64 bytes, no
// header. A verified stream is the 8-byte little-endian size, then in pre-order every parent pair
// and every whole chunk group whose span meets the asked ranges; nothing else.
//
// Everything here is synchronous and keeps no shared state: any thread, one caller per object.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "platform/blake3/blake3.h"
#include "platform/verified/chunk_ranges.h"

namespace brennoak::verified {

using blake3::ChainingValue;
using blake3::Digest;

inline constexpr std::uint64_t kChunkLen = blake3::kChunkLen;
inline constexpr std::uint64_t kGroupChunks = blake3::kChunkGroupChunks;
inline constexpr std::uint64_t kGroupLen = blake3::kChunkGroupLen;
inline constexpr std::uint64_t kRecordLen = 64;

// ---- Errors ----

class VerifiedError {
 public:
  enum class Kind {
    kParentMismatch,  // `value` is the node number
    kLeafMismatch,    // `value` is the byte offset of the chunk group
    kStreamEnded,     // the stream stopped before its last item
    kTrailingBytes,   // bytes follow the last item
    kItemLength,      // a decoder step was given `value` bytes instead of `expected`
    kSizeMismatch,    // an outboard builder got `value` bytes for a blob of `expected`
    kReadData,        // `io` says why
    kReadOutboard,
    kWriteOutboard,
  };
  static VerifiedError parent_mismatch(std::uint64_t node) { return {Kind::kParentMismatch, node}; }
  static VerifiedError leaf_mismatch(std::uint64_t offset) { return {Kind::kLeafMismatch, offset}; }
  static VerifiedError io(Kind kind, std::error_code ec) { return {kind, 0, 0, ec}; }

  Kind kind;
  std::uint64_t value = 0;
  std::uint64_t expected = 0;
  std::error_code error{};

  std::string message() const;
};

// The error code of reading past the end of a file or buffer.
std::error_code unexpected_end_error();

// ---- Tree geometry ----

// A node of the tree over chunk groups, numbered in order: chunk group i is 2i, and a parent whose
// leftmost group is s at level l (it spans up to 2^l groups) is 2s + 2^l − 1.
struct TreeNode {
  std::uint64_t value = 0;
  bool is_leaf() const { return value % 2 == 0; }
  int level() const;
  // First chunk group under the node.
  std::uint64_t first_group() const;
  bool operator==(const TreeNode&) const = default;
};

// Chunk groups of a blob of `size` bytes (1 for the empty blob).
std::uint64_t group_count(std::uint64_t size);
// Chunks of a blob of `size` bytes, counting the empty blob's one empty chunk.
std::uint64_t chunk_count(std::uint64_t size);
// Length of the outboard: (G − 1) × 64.
std::uint64_t outboard_size(std::uint64_t size);
// The parent over groups [first_group, first_group + groups), groups >= 2.
TreeNode parent_node(std::uint64_t first_group, std::uint64_t groups);
// Position among the outboard's records of a parent that the outboard of a `size`-byte blob
// stores; none for a leaf or a node that is not a parent of that tree.
std::optional<std::uint64_t> pre_order_index(TreeNode node, std::uint64_t size);
// The parents the outboard of a `size`-byte blob stores, in pre-order (its record order).
std::vector<TreeNode> stored_parents(std::uint64_t size);
// The ranges a stream actually serves for `size`: those within the blob, plus the last chunk when
// anything at or past it was asked for (so the asker can prove the size).
ChunkRanges truncate_ranges(const ChunkRanges& ranges, std::uint64_t size);

// ---- Random access to data and outboard ----

class ReadAt {
 public:
  virtual ~ReadAt() = default;
  // Exactly out.size() bytes from `offset`; fewer available is unexpected_end_error().
  virtual std::expected<void, std::error_code> read_exact_at(std::uint64_t offset,
                                                             std::span<std::uint8_t> out) const = 0;
  // The same bytes as a view, valid until the next call on this reader or a change of
  // `scratch`. By default they are read into `scratch`; a reader that holds them already can
  // answer a view of its own buffer and save the copy.
  virtual std::expected<std::span<const std::uint8_t>, std::error_code> view_exact_at(
      std::uint64_t offset, std::size_t length, std::vector<std::uint8_t>& scratch) const;
};

class MemoryReadAt final : public ReadAt {
 public:
  explicit MemoryReadAt(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::expected<void, std::error_code> read_exact_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> out) const override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// Positioned reads of an open file descriptor (not owned); interrupted reads are retried.
class FileReadAt final : public ReadAt {
 public:
  explicit FileReadAt(int fd) : fd_(fd) {}
  std::expected<void, std::error_code> read_exact_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> out) const override;

 private:
  int fd_;
};

// ---- Outboard ----

// Builds the hash and outboard of a blob of known size in one front-to-back pass. The records go
// to `sink` as each parent completes (post-order, so not in file order), with their pre-order
// index: the record belongs at index × 64.
class OutboardBuilder {
 public:
  using Sink = std::function<std::expected<void, std::error_code>(
      std::uint64_t pre_order_index, std::span<const std::uint8_t, kRecordLen> record)>;

  OutboardBuilder(std::uint64_t size, Sink sink);
  // Feeds the next bytes, in any split. More bytes than the size is kSizeMismatch.
  std::expected<void, VerifiedError> update(std::span<const std::uint8_t> data);
  // The root hash (BLAKE3 of the blob); fewer bytes than the size is kSizeMismatch.
  std::expected<Digest, VerifiedError> finalize();
  std::uint64_t bytes_fed() const { return fed_; }

 private:
  struct Entry {
    ChainingValue cv;
    std::uint64_t first_group;
    std::uint64_t groups;
  };
  std::expected<void, VerifiedError> push_group(const ChainingValue& cv);
  std::expected<void, VerifiedError> merge_top(bool is_root);

  std::uint64_t size_;
  std::uint64_t groups_;
  Sink sink_;
  std::uint64_t fed_ = 0;
  std::uint64_t next_group_ = 0;
  std::vector<std::uint8_t> pending_;  // bytes of a group not yet complete
  std::vector<Entry> stack_;
  std::optional<Digest> root_;
};

struct HashAndOutboard {
  Digest hash;
  std::vector<std::uint8_t> outboard;
};
// Hash and whole outboard of bytes in memory.
HashAndOutboard hash_and_outboard(std::span<const std::uint8_t> data);

// ---- Verified stream ----

struct SizeItem {
  std::uint64_t size;
  bool operator==(const SizeItem&) const = default;
};
struct ParentItem {
  TreeNode node;
  ChainingValue left;
  ChainingValue right;
  bool operator==(const ParentItem&) const = default;
};
// `data` is a whole chunk group (the blob's last one may be shorter); it points into a buffer of
// whoever produced the item and stays valid until that one's next call.
struct LeafItem {
  std::uint64_t offset;
  std::span<const std::uint8_t> data;
};
using StreamItem = std::variant<SizeItem, ParentItem, LeafItem>;

// Appends the wire bytes of one item.
void append_wire(const StreamItem& item, std::vector<std::uint8_t>& out);

// Produces the items of the verified stream of `ranges` of a blob from its data and outboard, in
// stream order. The data and outboard are trusted (they are the store's own).
class StreamEncoder {
 public:
  StreamEncoder(std::uint64_t size, const ChunkRanges& ranges, const ReadAt& data,
                const ReadAt& outboard);
  // The next item, or nullopt after the last one.
  std::expected<std::optional<StreamItem>, VerifiedError> next();

 private:
  struct Pending {
    std::uint64_t first_group;
    std::uint64_t groups;
  };
  void push_if_wanted(std::uint64_t first_group, std::uint64_t groups);

  std::uint64_t size_;
  ChunkRanges ranges_;
  const ReadAt& data_;
  const ReadAt& outboard_;
  bool size_sent_ = false;
  std::vector<Pending> stack_;
  std::vector<std::uint8_t> buffer_;
};

// The whole verified stream as bytes.
std::expected<std::vector<std::uint8_t>, VerifiedError> encode_stream(std::uint64_t size,
                                                                      const ChunkRanges& ranges,
                                                                      const ReadAt& data,
                                                                      const ReadAt& outboard);

// Decodes a verified stream for a root hash and the ranges asked for, one item at a time: the
// caller reads bytes_needed() bytes from its stream and hands them to next(). Every parent and
// leaf is checked before it is answered; the first one that does not verify is an error, and the
// decoder answers nothing after it. The size item comes first and unproven: it is proven once a
// leaf holding the blob's last chunk has verified (last_chunk_verified()).
class StreamDecoder {
 public:
  StreamDecoder(const Digest& root, const ChunkRanges& ranges);
  // Bytes the next item takes: 8 for the size, 64 for a parent, a group's length for a leaf;
  // 0 once the stream is complete (or failed).
  std::size_t bytes_needed() const;
  bool finished() const { return state_ != State::kRunning; }
  // Exactly bytes_needed() bytes. A leaf's data points into `bytes`.
  std::expected<StreamItem, VerifiedError> next(std::span<const std::uint8_t> bytes);
  // The same, for a caller that already worked out the chaining value of these bytes as the
  // next leaf (chunk_group_cv of them at its chunk offset, in the non-root form): the leaf is
  // checked with it instead of hashing the bytes again. Ignored for anything but a non-root leaf.
  std::expected<StreamItem, VerifiedError> next(std::span<const std::uint8_t> bytes,
                                                const ChainingValue& leaf_cv);
  // Every item that lies whole at the start of `bytes` (the stream from here on): their chunk
  // groups and parents are hashed side by side, then each is checked in stream order as next()
  // checks it. Appends the items that verified to `out` and answers the bytes they took; the
  // first that does not verify ends the run with its error in `error`, and the decoder answers
  // nothing after it. Leaf data points into `bytes`.
  std::size_t next_run(std::span<const std::uint8_t> bytes, std::vector<StreamItem>& out,
                       std::optional<VerifiedError>& error);
  // The announced size, once read.
  std::optional<std::uint64_t> size() const { return size_; }
  bool last_chunk_verified() const { return last_verified_; }

 private:
  enum class State { kRunning, kDone, kFailed };
  struct Pending {
    std::uint64_t first_group;
    std::uint64_t groups;
    ChainingValue expected;
    bool is_root;
  };
  // Where an item of a run lies in its bytes, and whether its value was hashed in the batch.
  struct Planned {
    std::size_t at;
    std::size_t len;
    std::uint64_t first_group;
    bool leaf;
    bool hashed;
  };
  void push_if_wanted(std::uint64_t first_group, std::uint64_t groups, const ChainingValue& cv,
                      bool is_root);
  std::size_t group_len(std::uint64_t group) const;
  std::expected<StreamItem, VerifiedError> step(std::span<const std::uint8_t> bytes,
                                                const ChainingValue* leaf_cv,
                                                const ChainingValue* parent_cv);

  Digest root_;
  ChunkRanges asked_;
  ChunkRanges ranges_;
  std::optional<std::uint64_t> size_;
  State state_ = State::kRunning;
  std::vector<Pending> stack_;
  bool last_verified_ = false;
  // Scratch of next_run, kept between calls.
  std::vector<Pending> shape_;
  std::vector<Planned> planned_;
  std::vector<ChainingValue> cvs_;
  std::vector<const std::uint8_t*> ptrs_;
  std::vector<std::uint64_t> starts_;
  std::vector<std::size_t> where_;
  std::vector<ChainingValue> values_;
};

// Decodes a whole stream held in memory; leaf data points into `bytes`.
std::expected<std::vector<StreamItem>, VerifiedError> decode_stream(
    const Digest& root, const ChunkRanges& ranges, std::span<const std::uint8_t> bytes);

// ---- Valid ranges ----

// The chunks of a `size`-byte blob whose chunk groups verify against the outboard and the root
// hash, reading the data one chunk group at a time. A group or subtree that cannot be read or does
// not verify is left out; nothing aborts the walk. A verified empty blob answers every chunk.
ChunkRanges valid_ranges(const ReadAt& data, const ReadAt& outboard, const Digest& root,
                         std::uint64_t size);

}  // namespace brennoak::verified
