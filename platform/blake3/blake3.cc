#include "platform/blake3/blake3.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "platform/blake3/kernel.h"

namespace brennoak::blake3 {

using detail::compress_in_place;
using detail::compress_xof;
using detail::load32;
using detail::store32;
using Words = std::array<std::uint32_t, 8>;

namespace {

Words words_of(const std::uint8_t* bytes) {
  Words w;
  for (int i = 0; i < 8; ++i) w[i] = load32(bytes + 4 * i);
  return w;
}

ChainingValue bytes_of(const Words& w) {
  ChainingValue out;
  for (int i = 0; i < 8; ++i) store32(out.data() + 4 * i, w[i]);
  return out;
}

Words iv_words() {
  Words w;
  std::copy(std::begin(detail::kIv), std::end(detail::kIv), w.begin());
  return w;
}

// The last compression of a node, kept uncompressed so that it can become either a chaining
// value or root output.
struct NodeOutput {
  Words cv;
  std::array<std::uint8_t, kBlockLen> block;
  std::uint8_t block_len;
  std::uint64_t counter;
  std::uint8_t flags;

  Words chaining_value() const {
    Words out = cv;
    compress_in_place(out.data(), block.data(), block_len, counter, flags);
    return out;
  }
  void root_bytes(std::uint64_t position, std::span<std::uint8_t> out) const {
    std::uint64_t block_index = position / kBlockLen;
    std::size_t skip = position % kBlockLen;
    std::uint8_t buf[kBlockLen];
    while (!out.empty()) {
      compress_xof(cv.data(), block.data(), block_len, block_index, flags | detail::kRoot, buf);
      std::size_t take = std::min(out.size(), kBlockLen - skip);
      std::memcpy(out.data(), buf + skip, take);
      out = out.subspan(take);
      skip = 0;
      ++block_index;
    }
  }
};

NodeOutput parent_output(const ChainingValue& left, const ChainingValue& right, const Words& key,
                         std::uint8_t flags) {
  NodeOutput out{key, {}, kBlockLen, 0, static_cast<std::uint8_t>(flags | detail::kParent)};
  std::memcpy(out.block.data(), left.data(), 32);
  std::memcpy(out.block.data() + 32, right.data(), 32);
  return out;
}

// Output of one chunk (at most kChunkLen bytes).
NodeOutput chunk_output(std::span<const std::uint8_t> data, const Words& key, std::uint64_t counter,
                        std::uint8_t flags) {
  Words cv = key;
  std::uint8_t start = detail::kChunkStart;
  while (data.size() > kBlockLen) {
    compress_in_place(cv.data(), data.data(), kBlockLen, counter, flags | start);
    start = 0;
    data = data.subspan(kBlockLen);
  }
  NodeOutput out{cv,
                 {},
                 static_cast<std::uint8_t>(data.size()),
                 counter,
                 static_cast<std::uint8_t>(flags | start | detail::kChunkEnd)};
  if (!data.empty()) std::memcpy(out.block.data(), data.data(), data.size());
  return out;
}

// Most chunks hashed side by side before their parents are reduced; bounds stack use.
constexpr std::size_t kBatchChunks = 256;

// Reduces `n` adjacent chaining values (n >= 2) pairwise, one tree level at a time, down to two;
// an odd last value rises unchanged, which is exactly the left-balanced shape. `cvs` and
// `scratch` hold kBatchChunks values each; answers where the two values are.
std::uint8_t* reduce_to_two(std::uint8_t* cvs, std::uint8_t* scratch, std::size_t n,
                            const Words& key, std::uint8_t flags) {
  const std::uint8_t* inputs[kBatchChunks / 2];
  while (n > 2) {
    std::size_t pairs = n / 2;
    for (std::size_t i = 0; i < pairs; ++i) inputs[i] = cvs + 64 * i;
    detail::hash_many(inputs, pairs, 1, key.data(), 0, false, flags | detail::kParent, 0, 0,
                      scratch);
    if (n % 2 != 0) std::memcpy(scratch + 32 * pairs, cvs + 32 * (n - 1), 32);
    n = (n + 1) / 2;
    std::swap(cvs, scratch);
  }
  return cvs;
}

// Output of the subtree over `data` (at most kBatchChunks chunks, at least two).
NodeOutput batch_output(std::span<const std::uint8_t> data, const Words& key, std::uint64_t counter,
                        std::uint8_t flags) {
  alignas(64) std::uint8_t cvs[32 * kBatchChunks];
  alignas(64) std::uint8_t scratch[32 * kBatchChunks];
  const std::uint8_t* inputs[kBatchChunks] = {};
  std::size_t whole = data.size() / kChunkLen;
  std::size_t n = whole;
  for (std::size_t i = 0; i < whole; ++i) inputs[i] = data.data() + kChunkLen * i;
  detail::hash_many(inputs, whole, kChunkLen / kBlockLen, key.data(), counter, true, flags,
                    detail::kChunkStart, detail::kChunkEnd, cvs);
  if (data.size() % kChunkLen != 0) {
    Words cv =
        chunk_output(data.subspan(whole * kChunkLen), key, counter + whole, flags).chaining_value();
    std::memcpy(cvs + 32 * n, bytes_of(cv).data(), 32);
    ++n;
  }
  const std::uint8_t* two = reduce_to_two(cvs, scratch, n, key, flags);
  ChainingValue left, right;
  std::memcpy(left.data(), two, 32);
  std::memcpy(right.data(), two + 32, 32);
  return parent_output(left, right, key, flags);
}

NodeOutput subtree_output(std::span<const std::uint8_t> data, const Words& key,
                          std::uint64_t counter, std::uint8_t flags);

Words subtree_words(std::span<const std::uint8_t> data, const Words& key, std::uint64_t counter,
                    std::uint8_t flags) {
  return subtree_output(data, key, counter, flags).chaining_value();
}

NodeOutput subtree_output(std::span<const std::uint8_t> data, const Words& key,
                          std::uint64_t counter, std::uint8_t flags) {
  if (data.size() <= kChunkLen) return chunk_output(data, key, counter, flags);
  std::uint64_t chunks = (data.size() + kChunkLen - 1) / kChunkLen;
  if (chunks <= kBatchChunks) return batch_output(data, key, counter, flags);
  std::uint64_t left_chunks = left_leaves(chunks);
  std::size_t left_len = left_chunks * kChunkLen;
  ChainingValue left = bytes_of(subtree_words(data.first(left_len), key, counter, flags));
  ChainingValue right =
      bytes_of(subtree_words(data.subspan(left_len), key, counter + left_chunks, flags));
  return parent_output(left, right, key, flags);
}

}  // namespace

std::uint64_t left_leaves(std::uint64_t n) {
  assert(n >= 2);
  return std::bit_floor(n - 1);
}

// ---- Hasher ----

struct Hasher::Output : NodeOutput {};

Hasher::Hasher() : Hasher(iv_words(), 0) {}

Hasher::Hasher(const std::array<std::uint32_t, 8>& key, std::uint8_t flags)
    : key_(key), flags_(flags) {
  reset_chunk(0);
}

Hasher Hasher::keyed(const Key& key) { return Hasher(words_of(key.data()), detail::kKeyedHash); }

Hasher Hasher::derive_key(std::string_view context) {
  Hasher context_hasher(iv_words(), detail::kDeriveKeyContext);
  context_hasher.update(context);
  Digest context_key = context_hasher.finalize();
  return Hasher(words_of(context_key.data()), detail::kDeriveKeyMaterial);
}

void Hasher::reset_chunk(std::uint64_t counter) {
  chunk_.cv = key_;
  chunk_.counter = counter;
  chunk_.block.fill(0);
  chunk_.block_len = 0;
  chunk_.blocks_compressed = 0;
}

void Hasher::reset() {
  reset_chunk(0);
  stack_len_ = 0;
  pending_len_ = 0;
}

std::uint64_t Hasher::count() const {
  return chunk_.counter * kChunkLen + chunk_.len() + pending_len_;
}

void Hasher::chunk_update(std::span<const std::uint8_t> input) {
  while (!input.empty()) {
    if (chunk_.block_len == kBlockLen) {
      std::uint8_t start = chunk_.blocks_compressed == 0 ? detail::kChunkStart : 0;
      compress_in_place(chunk_.cv.data(), chunk_.block.data(), kBlockLen, chunk_.counter,
                        flags_ | start);
      ++chunk_.blocks_compressed;
      chunk_.block_len = 0;
      chunk_.block.fill(0);
    }
    std::size_t take = std::min(input.size(), kBlockLen - chunk_.block_len);
    std::memcpy(chunk_.block.data() + chunk_.block_len, input.data(), take);
    chunk_.block_len += static_cast<std::uint8_t>(take);
    input = input.subspan(take);
  }
}

Hasher::Output Hasher::chunk_output() const {
  std::uint8_t start = chunk_.blocks_compressed == 0 ? detail::kChunkStart : 0;
  return Output{{chunk_.cv, chunk_.block, chunk_.block_len, chunk_.counter,
                 static_cast<std::uint8_t>(flags_ | start | detail::kChunkEnd)}};
}

// Merging is lazy: before a value starting at chunk `chunk_counter` is pushed, the values below
// it merge down to one per set bit of `chunk_counter`. The value pushed last therefore stays
// unmerged until something follows it, and can still become (part of) the root.
void Hasher::push_cv(const ChainingValue& cv, std::uint64_t chunk_counter) {
  merge_stack(chunk_counter);
  stack_[stack_len_++] = cv;
}

void Hasher::merge_stack(std::uint64_t chunks) {
  auto keep = static_cast<std::size_t>(std::popcount(chunks));
  while (stack_len_ > keep) {
    ChainingValue parent =
        bytes_of(parent_output(stack_[stack_len_ - 2], stack_[stack_len_ - 1], key_, flags_)
                     .chaining_value());
    stack_len_ -= 2;
    stack_[stack_len_++] = parent;
  }
}

Hasher& Hasher::update(std::string_view input) {
  return update(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

// Only whole groups reach the tree, so the chunk state stays empty and the counter a multiple
// of a group; the tail waits in the pending buffer.
Hasher& Hasher::update(std::span<const std::uint8_t> input) {
  if (input.empty()) return *this;
  if (pending_len_ > 0) {
    std::size_t take = std::min(input.size(), kChunkGroupLen - pending_len_);
    std::memcpy(pending_.data() + pending_len_, input.data(), take);
    pending_len_ += take;
    input = input.subspan(take);
    if (pending_len_ < kChunkGroupLen) return *this;
    feed(pending_);
    pending_len_ = 0;
  }
  std::size_t whole = input.size() / kChunkGroupLen * kChunkGroupLen;
  if (whole > 0) feed(input.first(whole));
  input = input.subspan(whole);
  if (!input.empty()) {
    std::memcpy(pending_.data(), input.data(), input.size());
    pending_len_ = input.size();
  }
  return *this;
}

void Hasher::feed(std::span<const std::uint8_t> input) {
  while (!input.empty()) {
    if (chunk_.len() == kChunkLen) {
      push_cv(bytes_of(chunk_output().chaining_value()), chunk_.counter);
      reset_chunk(chunk_.counter + 1);
    }
    if (chunk_.len() == 0 && input.size() > kChunkLen) {
      // Whole subtrees straight from the input, as large as the input and the alignment of the
      // chunk counter allow.
      std::uint64_t chunks = std::bit_floor(input.size() / kChunkLen);
      while (chunk_.counter % chunks != 0) chunks /= 2;
      std::size_t len = chunks * kChunkLen;
      const std::uint64_t counter = chunk_.counter;
      if (len < input.size()) {
        push_cv(bytes_of(subtree_words(input.first(len), key_, counter, flags_)), counter);
      } else {
        // It ends the input so far and might be the root, so its two halves are pushed apart;
        // its top node holds both their values. (The input is longer than one chunk here.)
        assert(chunks >= 2);
        NodeOutput top = subtree_output(input.first(len), key_, counter, flags_);
        ChainingValue left, right;
        std::memcpy(left.data(), top.block.data(), 32);
        std::memcpy(right.data(), top.block.data() + 32, 32);
        push_cv(left, counter);
        push_cv(right, counter + chunks / 2);
      }
      reset_chunk(counter + chunks);
      input = input.subspan(len);
      continue;
    }
    std::size_t take = std::min(input.size(), kChunkLen - chunk_.len());
    chunk_update(input.first(take));
    input = input.subspan(take);
  }
}

// The root is a roll-up from the right. With bytes in the chunk state, every stacked value is
// followed by them, so the stack first merges as far as the chunk counter allows; without, the
// last pushed value is the right edge of the tree itself.
Hasher::Output Hasher::final_output() const {
  if (pending_len_ > 0) {
    Hasher rest = *this;
    rest.pending_len_ = 0;
    rest.feed(std::span(pending_).first(pending_len_));
    return rest.final_output();
  }
  std::array<ChainingValue, 55> stack = stack_;
  std::size_t len = stack_len_;
  Output out;
  if (chunk_.len() > 0 || len == 0) {
    auto keep = static_cast<std::size_t>(std::popcount(chunk_.counter));
    while (len > keep) {
      stack[len - 2] =
          bytes_of(parent_output(stack[len - 2], stack[len - 1], key_, flags_).chaining_value());
      --len;
    }
    out = chunk_output();
  } else {
    out = Output{parent_output(stack[len - 2], stack[len - 1], key_, flags_)};
    len -= 2;
  }
  for (std::size_t i = len; i-- > 0;) {
    out = Output{parent_output(stack[i], bytes_of(out.chaining_value()), key_, flags_)};
  }
  return out;
}

Digest Hasher::finalize() const {
  Digest out;
  final_output().root_bytes(0, out);
  return out;
}

OutputReader Hasher::finalize_xof() const {
  Output out = final_output();
  OutputReader reader;
  reader.cv_ = out.cv;
  reader.block_ = out.block;
  reader.block_len_ = out.block_len;
  reader.counter_ = out.counter;
  reader.flags_ = out.flags;
  return reader;
}

void Hasher::finalize_xof(std::span<std::uint8_t> out) const { finalize_xof().fill(out); }

void OutputReader::fill(std::span<std::uint8_t> out) {
  NodeOutput node{cv_, block_, block_len_, counter_, flags_};
  node.root_bytes(position_, out);
  position_ += out.size();
}

// ---- One-shot ----

Digest hash(std::span<const std::uint8_t> input) {
  Digest out;
  subtree_output(input, iv_words(), 0, 0).root_bytes(0, out);
  return out;
}

Digest hash(std::string_view input) {
  return hash(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

Digest keyed_hash(const Key& key, std::span<const std::uint8_t> input) {
  Digest out;
  subtree_output(input, words_of(key.data()), 0, detail::kKeyedHash).root_bytes(0, out);
  return out;
}

Digest derive_key(std::string_view context, std::span<const std::uint8_t> key_material) {
  return Hasher::derive_key(context).update(key_material).finalize();
}

// ---- Tree internals ----

ChainingValue subtree_cv(std::span<const std::uint8_t> data, std::uint64_t start_chunk,
                         bool is_root) {
  NodeOutput out = subtree_output(data, iv_words(), start_chunk, 0);
  if (!is_root) return bytes_of(out.chaining_value());
  ChainingValue root;
  out.root_bytes(0, root);
  return root;
}

ChainingValue chunk_group_cv(std::span<const std::uint8_t> data, std::uint64_t start_chunk,
                             bool is_root) {
  assert(data.size() <= kChunkGroupLen);
  return subtree_cv(data, start_chunk, is_root);
}

void chunk_group_cvs(std::span<const std::uint8_t> data, std::uint64_t start_chunk,
                     std::span<ChainingValue> out) {
  assert(data.size() == out.size() * kChunkGroupLen);
  constexpr std::size_t kGroups = kBatchChunks / kChunkGroupChunks;
  const std::uint8_t* groups[kGroups];
  std::uint64_t starts[kGroups];
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t n = std::min(kGroups, out.size() - done);
    for (std::size_t g = 0; g < n; ++g) {
      groups[g] = data.data() + (done + g) * kChunkGroupLen;
      starts[g] = start_chunk + (done + g) * kChunkGroupChunks;
    }
    chunk_group_cvs(std::span(groups, n), std::span(starts, n), out.subspan(done, n));
    done += n;
  }
}

void chunk_group_cvs(std::span<const std::uint8_t* const> groups,
                     std::span<const std::uint64_t> start_chunks, std::span<ChainingValue> out) {
  assert(groups.size() == start_chunks.size() && groups.size() == out.size());
  constexpr std::size_t kGroups = kBatchChunks / kChunkGroupChunks;
  const Words key = iv_words();
  alignas(64) std::uint8_t buf_a[32 * kBatchChunks];
  alignas(64) std::uint8_t buf_b[32 * kBatchChunks];
  const std::uint8_t* inputs[kBatchChunks];
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t n = std::min(kGroups, out.size() - done);
    // A group's chunks count on from its own start; groups need not be next to each other.
    for (std::size_t g = 0; g < n; ++g) {
      for (std::size_t i = 0; i < kChunkGroupChunks; ++i)
        inputs[i] = groups[done + g] + kChunkLen * i;
      detail::hash_many(inputs, kChunkGroupChunks, kChunkLen / kBlockLen, key.data(),
                        start_chunks[done + g], true, 0, detail::kChunkStart, detail::kChunkEnd,
                        buf_a + 32 * kChunkGroupChunks * g);
    }
    // Whole groups are perfect subtrees, so four pairwise levels reduce each to its value; the
    // pairs of all groups go through the kernel together, as wide as it takes them.
    std::uint8_t* cvs = buf_a;
    std::uint8_t* next = buf_b;
    for (std::size_t k = n * kChunkGroupChunks; k > n; k /= 2) {
      for (std::size_t i = 0; i < k / 2; ++i) inputs[i] = cvs + 64 * i;
      detail::hash_many(inputs, k / 2, 1, key.data(), 0, false, detail::kParent, 0, 0, next);
      std::swap(cvs, next);
    }
    for (std::size_t g = 0; g < n; ++g) std::memcpy(out[done + g].data(), cvs + 32 * g, 32);
    done += n;
  }
}

void parent_cvs(std::span<const std::uint8_t* const> pairs, std::span<ChainingValue> out) {
  assert(pairs.size() == out.size());
  constexpr std::size_t kAtOnce = 64;
  const Words key = iv_words();
  alignas(64) std::uint8_t buf[32 * kAtOnce];
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t n = std::min(kAtOnce, out.size() - done);
    detail::hash_many(pairs.data() + done, n, 1, key.data(), 0, false, detail::kParent, 0, 0, buf);
    for (std::size_t i = 0; i < n; ++i) std::memcpy(out[done + i].data(), buf + 32 * i, 32);
    done += n;
  }
}

ChainingValue parent_cv(const ChainingValue& left, const ChainingValue& right, bool is_root) {
  NodeOutput out = parent_output(left, right, iv_words(), 0);
  if (!is_root) return bytes_of(out.chaining_value());
  ChainingValue root;
  out.root_bytes(0, root);
  return root;
}

std::string_view kernel_name() { return detail::level_name(detail::active_level()); }

}  // namespace brennoak::blake3
