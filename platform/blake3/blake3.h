// BLAKE3: plain hashing, keyed hashing and key derivation, one-shot and incremental, with
// extendable output; and the tree internals that verified streaming builds on (chaining values
// of chunk groups at a chunk offset, parent compression, the left-balanced tree shape).
//
// Every function here is pure and may be called from any thread. A Hasher is a plain value: one
// thread at a time, copy it to fork a hash. SIMD kernels are chosen once at run time from the
// CPU's features; every kernel gives the same bytes as the portable one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace brennoak::blake3 {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kOutLen = 32;
inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kChunkLen = 1024;
// Verified streaming works on groups of 16 chunks.
inline constexpr std::size_t kChunkGroupLog = 4;
inline constexpr std::size_t kChunkGroupChunks = std::size_t{1} << kChunkGroupLog;
inline constexpr std::size_t kChunkGroupLen = kChunkGroupChunks * kChunkLen;  // 16,384

using Digest = std::array<std::uint8_t, kOutLen>;
using Key = std::array<std::uint8_t, kKeyLen>;
// A subtree's 32-byte chaining value (root or non-root form).
using ChainingValue = std::array<std::uint8_t, kOutLen>;

// One-shot hashing in the three modes.
Digest hash(std::span<const std::uint8_t> input);
Digest hash(std::string_view input);
Digest keyed_hash(const Key& key, std::span<const std::uint8_t> input);
// Key derivation: a fixed, application-chosen context string and the key material.
Digest derive_key(std::string_view context, std::span<const std::uint8_t> key_material);

class OutputReader;

// Incremental hasher. Feeding input in any split gives the same output as one-shot hashing.
class Hasher {
 public:
  Hasher();  // plain hashing
  static Hasher keyed(const Key& key);
  static Hasher derive_key(std::string_view context);

  Hasher& update(std::span<const std::uint8_t> input);
  Hasher& update(std::string_view input);
  // The 32-byte hash of everything fed so far; the hasher can go on taking input afterwards.
  Digest finalize() const;
  // Extendable output: any number of bytes, the first 32 equal to finalize().
  OutputReader finalize_xof() const;
  void finalize_xof(std::span<std::uint8_t> out) const;
  // Back to the state right after construction (same mode and key).
  void reset();
  // Bytes fed so far.
  std::uint64_t count() const;

 private:
  struct ChunkState {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t counter = 0;
    std::array<std::uint8_t, kBlockLen> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;
    std::size_t len() const { return kBlockLen * blocks_compressed + block_len; }
  };
  struct Output;

  Hasher(const std::array<std::uint32_t, 8>& key, std::uint8_t flags);
  void feed(std::span<const std::uint8_t> input);
  void reset_chunk(std::uint64_t counter);
  void chunk_update(std::span<const std::uint8_t> input);
  Output chunk_output() const;
  void push_cv(const ChainingValue& cv, std::uint64_t chunk_counter);
  void merge_stack(std::uint64_t chunks);
  Output final_output() const;

  std::array<std::uint32_t, 8> key_;
  std::uint8_t flags_;
  ChunkState chunk_;
  // Chaining values of complete subtrees, left to right; the last one may wait to be merged.
  std::array<ChainingValue, 55> stack_;
  std::uint8_t stack_len_ = 0;
  // Input not yet fed to the tree, kept until a whole group is there so that small updates
  // still reach the widest kernel. While it holds bytes the chunk state is empty.
  std::array<std::uint8_t, kChunkGroupLen> pending_;
  std::size_t pending_len_ = 0;
};

// Reads extendable output from any position.
class OutputReader {
 public:
  void fill(std::span<std::uint8_t> out);
  // Moves to a byte position of the output stream.
  void seek(std::uint64_t position) { position_ = position; }
  std::uint64_t position() const { return position_; }

 private:
  friend class Hasher;
  std::array<std::uint32_t, 8> cv_{};
  std::array<std::uint8_t, kBlockLen> block_{};
  std::uint8_t block_len_ = 0;
  std::uint64_t counter_ = 0;
  std::uint8_t flags_ = 0;
  std::uint64_t position_ = 0;
};

// ---- Tree internals (plain hashing mode) ----

// Chaining value of the subtree over `data`, whose first chunk is chunk number `start_chunk` of
// the whole input. `data` must be one subtree of the left-balanced tree: `start_chunk` a multiple
// of the power of two at or above its chunk count, or a tail that ends the input. With `is_root`
// the answer is the hash of an input that is exactly `data` (start_chunk must then be 0).
ChainingValue subtree_cv(std::span<const std::uint8_t> data, std::uint64_t start_chunk,
                         bool is_root);
// Chaining value of one chunk group (at most 16,384 bytes) starting at `start_chunk` (a multiple
// of 16). The root form is the hash of an input of one group.
ChainingValue chunk_group_cv(std::span<const std::uint8_t> data, std::uint64_t start_chunk,
                             bool is_root);
// Chaining values of whole consecutive chunk groups (`data` a multiple of 16,384 bytes long, none
// of them the root), written to `out` (one per group). Uses the widest kernel.
void chunk_group_cvs(std::span<const std::uint8_t> data, std::uint64_t start_chunk,
                     std::span<ChainingValue> out);
// The same for whole chunk groups anywhere in memory: group i is the 16,384 bytes at groups[i],
// starting at chunk start_chunks[i] (a multiple of 16), none of them the root.
void chunk_group_cvs(std::span<const std::uint8_t* const> groups,
                     std::span<const std::uint64_t> start_chunks, std::span<ChainingValue> out);
// Non-root parent chaining values side by side: pair i is the 64 bytes at pairs[i], the left
// child's chaining value then the right one's.
void parent_cvs(std::span<const std::uint8_t* const> pairs, std::span<ChainingValue> out);
// Parent node compression of two children; the root form is the hash of the whole input.
ChainingValue parent_cv(const ChainingValue& left, const ChainingValue& right, bool is_root);

// Left-balanced tree shape: with `n` leaves (n >= 2), the left subtree holds the largest power
// of two strictly below n leaves.
std::uint64_t left_leaves(std::uint64_t n);

// Which kernel this CPU runs: "avx512", "avx2", "sse41" or "portable".
std::string_view kernel_name();

}  // namespace brennoak::blake3
