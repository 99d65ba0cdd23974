/*
 * Hashes a blob as a binary tree over chunk groups, stores the parent records in pre-order, and
 * streams chosen chunk ranges so that a receiver holding the root hash can check them.
 * OutboardBuilder makes the records while data is fed in; StreamEncoder reads them back and sends
 * the size, then each parent ahead of its left and right subtrees. StreamDecoder derives the same
 * walk from the size and the ranges, and compares each parent or leaf with a hash taken from the
 * root or a parent already matched. valid_ranges makes that walk over local data. These walks
 * share the geometry functions and the right-then-left push order, so a change to either must
 * reach them together.
 */
#include "platform/verified/verified.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cstring>

namespace brennoak::verified {

namespace {

class VerifiedCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "verified"; }
  std::string message(int) const override { return "unexpected end of data"; }
};

const VerifiedCategory kCategory;

// Rounds up after dividing, because adding b - 1 first could overflow for a large a.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Reads little-endian, the order append_wire writes the size in: p[7] goes in first and ends up as
// the top byte.
std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

ChainingValue cv_at(const std::uint8_t* p) {
  ChainingValue cv;
  std::memcpy(cv.data(), p, cv.size());
  return cv;
}

// Length of chunk group `group` of a `size`-byte blob.
std::size_t group_len(std::uint64_t size, std::uint64_t group) {
  std::uint64_t offset = group * kGroupLen;
  // Zero covers a group past the end and also group 0 of an empty blob.
  if (offset >= size) return 0;
  return static_cast<std::size_t>(std::min(kGroupLen, size - offset));
}

// Whether the chunks under groups [first_group, first_group + groups) meet `ranges`.
bool wanted(const ChunkRanges& ranges, std::uint64_t size, std::uint64_t first_group,
            std::uint64_t groups) {
  // An empty blob still counts as one chunk, so its group 0 can be wanted.
  std::uint64_t end = std::min((first_group + groups) * kGroupChunks, chunk_count(size));
  return ranges.intersects(first_group * kGroupChunks, end);
}

}  // namespace

// The code is 1 because an error_code of 0 would test as success.
std::error_code unexpected_end_error() { return {1, kCategory}; }

// The meaning of value depends on the kind: a node number for a parent, a byte offset for a leaf,
// the count received for a length or size error, where expected holds the count wanted. The I/O
// kinds use error instead.
std::string VerifiedError::message() const {
  switch (kind) {
    case Kind::kParentMismatch:
      return "parent node " + std::to_string(value) +
             " of the verified stream does not match its hash";
    case Kind::kLeafMismatch:
      return "the chunk group at byte " + std::to_string(value) + " does not match its hash";
    case Kind::kStreamEnded:
      return "the verified stream ended early";
    case Kind::kTrailingBytes:
      return "the verified stream goes on after its last item";
    case Kind::kItemLength:
      return "a verified-stream item of " + std::to_string(expected) + " bytes was given " +
             std::to_string(value);
    case Kind::kSizeMismatch:
      return "expected " + std::to_string(expected) + " bytes of data, got " +
             std::to_string(value);
    case Kind::kReadData:
      return "cannot read the data: " + error.message();
    case Kind::kReadOutboard:
      return "cannot read the outboard: " + error.message();
    case Kind::kWriteOutboard:
      return "cannot write the outboard: " + error.message();
  }
  return "verified streaming failed";
}

// ---- Tree geometry ----

int TreeNode::level() const { return std::countr_one(value); }

// Inverts parent_node: value = 2 * first + 2^level - 1. Node 5 is 101 in binary, so its level is 1
// and its first group is (5 + 1 - 2) / 2 = 2. The early return keeps the shift below 64, the width
// at which it is undefined.
std::uint64_t TreeNode::first_group() const {
  int l = level();
  if (l >= 63) return 0;
  return (value + 1 - (std::uint64_t{1} << l)) / 2;
}

// An empty blob has one group, so there is a leaf to hash and group_count(size) - 1 cannot wrap.
std::uint64_t group_count(std::uint64_t size) {
  return std::max<std::uint64_t>(1, ceil_div(size, kGroupLen));
}

std::uint64_t chunk_count(std::uint64_t size) {
  return std::max<std::uint64_t>(1, ceil_div(size, kChunkLen));
}

// A binary tree with n leaves has n - 1 parents, so a blob of one group has an empty outboard.
std::uint64_t outboard_size(std::uint64_t size) { return (group_count(size) - 1) * kRecordLen; }

TreeNode parent_node(std::uint64_t first_group, std::uint64_t groups) {
  assert(groups >= 2);
  // The level is log2 of the group count rounded up, so a subtree cut short by the blob's end gets
  // the number the full one would have. Groups 0 to 4 give level 3 and node 7; groups 4 to 6 give
  // level 2 and node 8 + 4 - 1 = 11.
  int level = std::bit_width(groups - 1);
  return TreeNode{2 * first_group + (std::uint64_t{1} << level) - 1};
}

// Descends from the root towards the node, adding up the parents that pre-order puts ahead of it.
// With 5 groups, node 5 (groups 2 and 3) is reached by going left from node 7, index 1, then right
// from node 3 past two more, index 3. The result is nullopt for a leaf or a node this blob's tree
// lacks.
std::optional<std::uint64_t> pre_order_index(TreeNode node, std::uint64_t size) {
  std::uint64_t groups = group_count(size);
  if (node.is_leaf() || groups < 2 || node.level() >= 63) return std::nullopt;
  const std::uint64_t target = node.first_group();
  if (target >= groups) return std::nullopt;
  std::uint64_t first = 0, count = groups, index = 0;
  for (;;) {
    TreeNode here = parent_node(first, count);
    if (here == node) return index;
    // Levels fall on the way down, so the node cannot lie deeper. With 6 groups, looking for node
    // 11 arrives at node 9 in its place.
    if (here.level() <= node.level()) return std::nullopt;
    std::uint64_t left = blake3::left_leaves(count);
    if (target < first + left) {
      count = left;
      // Going left passes just the parent itself.
      index += 1;
    } else {
      first += left;
      count -= left;
      // Going right passes the parent and the left - 1 parents of the left subtree, left in total.
      index += left;
    }
    if (count < 2) return std::nullopt;
  }
}

// Lists the parents in the order pre_order_index numbers them; 5 groups give 7, 3, 1, 5. Single
// groups are not pushed, since they have no record.
std::vector<TreeNode> stored_parents(std::uint64_t size) {
  std::vector<TreeNode> out;
  std::uint64_t groups = group_count(size);
  out.reserve(groups - 1);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stack;
  if (groups >= 2) stack.emplace_back(0, groups);
  while (!stack.empty()) {
    auto [first, count] = stack.back();
    stack.pop_back();
    out.push_back(parent_node(first, count));
    std::uint64_t left = blake3::left_leaves(count);
    // The right side goes on first so that the left one is popped first.
    if (count - left >= 2) stack.emplace_back(first + left, count - left);
    if (left >= 2) stack.emplace_back(first, left);
  }
  return out;
}

ChunkRanges truncate_ranges(const ChunkRanges& ranges, std::uint64_t size) {
  std::uint64_t chunks = chunk_count(size);
  // Every chunk, the rule for a whole blob: the blob's own chunks (the last among them).
  if (ranges.is_all()) return ChunkRanges::range(0, chunks);
  ChunkRanges out = ranges & ChunkRanges::range(0, chunks);
  // A request past the end is turned into the last chunk. With 10 chunks, {4, 6, 20} becomes {4,
  // 6, 9, 10}. An empty request stays empty.
  if (!(ranges & ChunkRanges::from(chunks)).is_empty())
    out |= ChunkRanges::range(chunks - 1, chunks);
  return out;
}

// ---- Readers ----

std::expected<std::span<const std::uint8_t>, std::error_code> ReadAt::view_exact_at(
    std::uint64_t offset, std::size_t length, std::vector<std::uint8_t>& scratch) const {
  // The view returned points into scratch, so it holds only until scratch is next changed.
  scratch.resize(length);
  if (auto read = read_exact_at(offset, scratch); !read) return std::unexpected(read.error());
  return std::span<const std::uint8_t>(scratch);
}

std::expected<void, std::error_code> MemoryReadAt::read_exact_at(
    std::uint64_t offset, std::span<std::uint8_t> out) const {
  // Comparing with the bytes left avoids offset + out.size(), which could wrap.
  if (offset > bytes_.size() || bytes_.size() - offset < out.size()) {
    return std::unexpected(unexpected_end_error());
  }
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return {};
}

// pread may give fewer bytes than asked, so this loops until out is full. After a failure, out may
// be partly written.
std::expected<void, std::error_code> FileReadAt::read_exact_at(std::uint64_t offset,
                                                               std::span<std::uint8_t> out) const {
  while (!out.empty()) {
    ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    // No bytes while some are still wanted means the file ends too soon.
    if (n == 0) return std::unexpected(unexpected_end_error());
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// ---- Outboard ----

OutboardBuilder::OutboardBuilder(std::uint64_t size, Sink sink)
    : size_(size), groups_(group_count(size)), sink_(std::move(sink)) {}

// Joins the top two subtrees into one and hands their parent record to the sink. The stack must
// hold at least two entries, and the top one lies to the right.
std::expected<void, VerifiedError> OutboardBuilder::merge_top(bool is_root) {
  Entry right = stack_.back();
  stack_.pop_back();
  Entry left = stack_.back();
  stack_.pop_back();
  std::array<std::uint8_t, kRecordLen> record;
  std::memcpy(record.data(), left.cv.data(), 32);
  std::memcpy(record.data() + 32, right.cv.data(), 32);
  std::uint64_t groups = left.groups + right.groups;
  // Children merge before their parents, so records do not reach the sink in index order: 4 groups
  // give 1, 2, 0. The sink has to place each by its index.
  auto index = pre_order_index(parent_node(left.first_group, groups), size_);
  assert(index.has_value());
  if (auto written = sink_(*index, record); !written) {
    return std::unexpected(VerifiedError::io(VerifiedError::Kind::kWriteOutboard, written.error()));
  }
  stack_.push_back({blake3::parent_cv(left.cv, right.cv, is_root), left.first_group, groups});
  return {};
}

// Subtrees merge as soon as they are complete, except at the end, where the remaining ones merge
// right to left and the last merge is the root: the left-balanced shape.
std::expected<void, VerifiedError> OutboardBuilder::push_group(const ChainingValue& cv) {
  stack_.push_back({cv, next_group_, 1});
  ++next_group_;
  if (next_group_ < groups_) {
    // Before the last group, the finished subtrees match the set bits of the group count. After 6
    // groups (110 in binary) the stack holds one of 4 and one of 2, so merging goes on until two
    // entries are left.
    while (stack_.size() > static_cast<std::size_t>(std::popcount(next_group_))) {
      if (auto merged = merge_top(false); !merged) return merged;
    }
    return {};
  }
  while (stack_.size() > 1) {
    // Two entries left means this merge makes the root, which is hashed in a form of its own.
    if (auto merged = merge_top(stack_.size() == 2); !merged) return merged;
  }
  // A lone group passes through no merge, so its value must already be in root form when it is
  // pushed.
  root_ = stack_.back().cv;
  return {};
}

std::expected<void, VerifiedError> OutboardBuilder::update(std::span<const std::uint8_t> data) {
  // fed_ stays within size_, so the subtraction cannot wrap. Data beyond the declared size is
  // refused before any of it is hashed.
  if (data.size() > size_ - fed_) {
    return std::unexpected(
        VerifiedError{VerifiedError::Kind::kSizeMismatch, fed_ + data.size(), size_});
  }
  fed_ += data.size();
  constexpr std::size_t kBulk = 64;
  std::array<ChainingValue, kBulk> cvs;
  while (!data.empty()) {
    // The bulk path needs data to start on a group boundary, hence the empty pending_. It leaves
    // out the last group, which may be short or, if alone, the root.
    if (pending_.empty() && next_group_ + 1 < groups_ && data.size() >= kGroupLen) {
      // Whole groups before the last one: never the root, so hash them side by side.
      std::size_t n =
          std::min<std::uint64_t>({data.size() / kGroupLen, groups_ - 1 - next_group_, kBulk});
      blake3::chunk_group_cvs(data.first(n * kGroupLen), next_group_ * kGroupChunks,
                              std::span(cvs).first(n));
      for (std::size_t i = 0; i < n; ++i) {
        if (auto pushed = push_group(cvs[i]); !pushed) return pushed;
      }
      data = data.subspan(n * kGroupLen);
      continue;
    }
    // Other bytes gather in pending_ until the group has its full length, which for the last group
    // may be shorter. This lets callers feed data in pieces of any size.
    std::size_t len = group_len(size_, next_group_);
    std::size_t take = std::min(len - pending_.size(), data.size());
    pending_.insert(pending_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data = data.subspan(take);
    if (pending_.size() == len) {
      ChainingValue cv = blake3::chunk_group_cv(pending_, next_group_ * kGroupChunks, groups_ == 1);
      pending_.clear();
      if (auto pushed = push_group(cv); !pushed) return pushed;
    }
  }
  return {};
}

std::expected<Digest, VerifiedError> OutboardBuilder::finalize() {
  if (fed_ != size_) {
    return std::unexpected(VerifiedError{VerifiedError::Kind::kSizeMismatch, fed_, size_});
  }
  if (!root_) {
    // Only the empty blob gets here: its one group has no bytes to complete it.
    ChainingValue cv = blake3::chunk_group_cv({}, 0, true);
    if (auto pushed = push_group(cv); !pushed) return std::unexpected(pushed.error());
  }
  // root_ is kept, so a second call gives the same digest.
  return *root_;
}

HashAndOutboard hash_and_outboard(std::span<const std::uint8_t> data) {
  HashAndOutboard out;
  // The full size is set up front because records are written by index, not appended.
  out.outboard.resize(outboard_size(data.size()));
  OutboardBuilder builder(data.size(),
                          [&](std::uint64_t index, std::span<const std::uint8_t, kRecordLen> record)
                              -> std::expected<void, std::error_code> {
                            std::memcpy(out.outboard.data() + index * kRecordLen, record.data(),
                                        kRecordLen);
                            return {};
                          });
  auto fed = builder.update(data);
  assert(fed.has_value());
  (void)fed;
  out.hash = *builder.finalize();
  return out;
}

// ---- Verified stream ----

void append_wire(const StreamItem& item, std::vector<std::uint8_t>& out) {
  // The wire form has no tags or lengths: the decoder knows from the size and the ranges which
  // item comes next and how long it is.
  if (const auto* size = std::get_if<SizeItem>(&item)) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(size->size >> (8 * i)));
  } else if (const auto* parent = std::get_if<ParentItem>(&item)) {
    out.insert(out.end(), parent->left.begin(), parent->left.end());
    out.insert(out.end(), parent->right.begin(), parent->right.end());
  } else {
    const auto& leaf = std::get<LeafItem>(item);
    out.insert(out.end(), leaf.data.begin(), leaf.data.end());
  }
}

StreamEncoder::StreamEncoder(std::uint64_t size, const ChunkRanges& ranges, const ReadAt& data,
                             const ReadAt& outboard)
    : size_(size), ranges_(truncate_ranges(ranges, size)), data_(data), outboard_(outboard) {
  // Starts the walk at the whole tree. If no chunk is asked for, the stack stays empty and the
  // stream is the size alone.
  push_if_wanted(0, group_count(size));
}

void StreamEncoder::push_if_wanted(std::uint64_t first_group, std::uint64_t groups) {
  // A subtree with no wanted chunk is skipped whole; its hash still travels in its parent's
  // record.
  if (wanted(ranges_, size_, first_group, groups)) stack_.push_back({first_group, groups});
}

std::expected<std::optional<StreamItem>, VerifiedError> StreamEncoder::next() {
  if (!size_sent_) {
    size_sent_ = true;
    return StreamItem{SizeItem{size_}};
  }
  if (stack_.empty()) return std::nullopt;
  Pending p = stack_.back();
  stack_.pop_back();
  if (p.groups == 1) {
    std::uint64_t offset = p.first_group * kGroupLen;
    // The group is sent whole even if just one of its chunks is wanted, since its hash covers the
    // group. The view may point into buffer_, which a later leaf read can overwrite.
    auto read = data_.view_exact_at(offset, group_len(size_, p.first_group), buffer_);
    if (!read) return std::unexpected(VerifiedError::io(VerifiedError::Kind::kReadData, read.error()));
    return StreamItem{LeafItem{offset, *read}};
  }
  TreeNode node = parent_node(p.first_group, p.groups);
  std::array<std::uint8_t, kRecordLen> record;
  // The walk produces nodes of this blob's own tree, so the index exists. The record is passed on
  // as read; comparing hashes is the decoder's work.
  if (auto read = outboard_.read_exact_at(*pre_order_index(node, size_) * kRecordLen, record);
      !read) {
    return std::unexpected(VerifiedError::io(VerifiedError::Kind::kReadOutboard, read.error()));
  }
  std::uint64_t left = blake3::left_leaves(p.groups);
  // The stack is last in, first out: pushing the right side first sends the whole left subtree
  // before it.
  push_if_wanted(p.first_group + left, p.groups - left);
  push_if_wanted(p.first_group, left);
  return StreamItem{ParentItem{node, cv_at(record.data()), cv_at(record.data() + 32)}};
}

std::expected<std::vector<std::uint8_t>, VerifiedError> encode_stream(std::uint64_t size,
                                                                      const ChunkRanges& ranges,
                                                                      const ReadAt& data,
                                                                      const ReadAt& outboard) {
  std::vector<std::uint8_t> out;
  StreamEncoder encoder(size, ranges, data, outboard);
  for (;;) {
    auto item = encoder.next();
    if (!item) return std::unexpected(item.error());
    // The outer result carries an error, the inner optional the end of the stream.
    if (!*item) return out;
    append_wire(**item, out);
  }
}

// The ranges can be cut to the blob only once its size has arrived, so asked_ is kept until the
// first step.
StreamDecoder::StreamDecoder(const Digest& root, const ChunkRanges& ranges)
    : root_(root), asked_(ranges) {}

// Records what the subtree must hash to, for the comparison when its item arrives.
void StreamDecoder::push_if_wanted(std::uint64_t first_group, std::uint64_t groups,
                                   const ChainingValue& cv, bool is_root) {
  if (wanted(ranges_, *size_, first_group, groups))
    stack_.push_back({first_group, groups, cv, is_root});
}

std::size_t StreamDecoder::group_len(std::uint64_t group) const {
  return verified::group_len(*size_, group);
}

std::size_t StreamDecoder::bytes_needed() const {
  if (state_ != State::kRunning) return 0;
  if (!size_) return 8;
  // A running decoder that knows the size has a non-empty stack, because step() moves to kDone
  // when it empties. An empty blob's leaf also needs 0 bytes, so 0 alone does not mean the end.
  const Pending& p = stack_.back();
  return p.groups == 1 ? group_len(p.first_group) : kRecordLen;
}

std::expected<StreamItem, VerifiedError> StreamDecoder::next(std::span<const std::uint8_t> bytes) {
  return step(bytes, nullptr, nullptr);
}

// leaf_cv must be the hash of these bytes as a non-root group; step() compares it in place of
// hashing them again. A root leaf is hashed regardless.
std::expected<StreamItem, VerifiedError> StreamDecoder::next(std::span<const std::uint8_t> bytes,
                                                             const ChainingValue& leaf_cv) {
  return step(bytes, &leaf_cv, nullptr);
}

// Takes as many whole items as bytes holds, up to a limit, and returns the byte count accepted. It
// plans where the items lie, hashes them in batches, then passes them through step() in order. On
// a mismatch error is set, while the items accepted before it stay in out. Zero without an error
// means too few bytes or a decoder no longer running.
std::size_t StreamDecoder::next_run(std::span<const std::uint8_t> bytes,
                                    std::vector<StreamItem>& out,
                                    std::optional<VerifiedError>& error) {
  error.reset();
  std::size_t taken = 0;
  if (state_ == State::kRunning && !size_) {
    if (bytes.size() < 8) return 0;
    auto item = step(bytes.first(8), nullptr, nullptr);
    if (!item) {
      error = item.error();
      return 0;
    }
    out.push_back(*item);
    taken = 8;
  }
  if (state_ != State::kRunning) return taken;
  if (stack_.size() == 1 && stack_.back().groups == 1) {
    // One leaf is all that is left (a small blob's only one): nothing to walk or hash together.
    const std::size_t need = bytes_needed();
    if (bytes.size() - taken < need) return taken;
    auto item = step(bytes.subspan(taken, need), nullptr, nullptr);
    if (!item) {
      error = item.error();
      return taken;
    }
    out.push_back(*item);
    return taken + need;
  }
  // The stream's shape follows from the size and the ranges alone, so where the next items lie
  // is walked ahead on a copy of the stack, before any of them is checked.
  constexpr std::size_t kMaxRun = 256;
  // stack_ itself is left for step() to pop. Children added to the copy carry blank hashes, since
  // planning uses just their position and length.
  shape_.assign(stack_.begin(), stack_.end());
  planned_.clear();
  std::size_t at = taken;
  while (!shape_.empty() && planned_.size() < kMaxRun) {
    const Pending p = shape_.back();
    const bool leaf = p.groups == 1;
    const std::size_t len = leaf ? group_len(p.first_group) : kRecordLen;
    // The run stops at the first item that is not there in full; the caller offers it again with
    // more bytes.
    if (bytes.size() - at < len) break;
    shape_.pop_back();
    // The root and a short last group are left to step(), which hashes them in their own form.
    planned_.push_back({at, len, p.first_group, leaf, !p.is_root && (!leaf || len == kGroupLen)});
    at += len;
    if (!leaf) {
      std::uint64_t left_groups = blake3::left_leaves(p.groups);
      // The tests and the push order must match step(), or the planned offsets would belong to
      // other items.
      if (wanted(ranges_, *size_, p.first_group + left_groups, p.groups - left_groups))
        shape_.push_back({p.first_group + left_groups, p.groups - left_groups, {}, false});
      if (wanted(ranges_, *size_, p.first_group, left_groups))
        shape_.push_back({p.first_group, left_groups, {}, false});
    }
  }
  cvs_.resize(planned_.size());
  // Leaves and parents go to different batch hashers, so each kind has its own pass.
  for (const bool leaves : {true, false}) {
    ptrs_.clear();
    starts_.clear();
    where_.clear();
    for (std::size_t i = 0; i < planned_.size(); ++i) {
      const Planned& p = planned_[i];
      if (!p.hashed || p.leaf != leaves) continue;
      ptrs_.push_back(bytes.data() + p.at);
      starts_.push_back(p.first_group * kGroupChunks);
      where_.push_back(i);
    }
    values_.resize(ptrs_.size());
    if (leaves) {
      blake3::chunk_group_cvs(ptrs_, starts_, values_);
    } else {
      blake3::parent_cvs(ptrs_, values_);
    }
    // where_ leads from a batch slot back to the plan. For parent, leaf, leaf the leaf pass has
    // where_ = {1, 2}, so values_[0] lands in cvs_[1].
    for (std::size_t k = 0; k < where_.size(); ++k) cvs_[where_[k]] = values_[k];
  }
  for (std::size_t i = 0; i < planned_.size(); ++i) {
    const Planned& p = planned_[i];
    const ChainingValue* known = p.hashed ? &cvs_[i] : nullptr;
    // Hashing ahead accepts nothing by itself: step() still compares each value with the one its
    // parent gave, and a failed parent ends the loop before its children.
    auto item = step(bytes.subspan(p.at, p.len), p.leaf ? known : nullptr, p.leaf ? nullptr : known);
    if (!item) {
      error = item.error();
      break;
    }
    out.push_back(*item);
    taken += p.len;
  }
  return taken;
}

std::expected<StreamItem, VerifiedError> StreamDecoder::step(std::span<const std::uint8_t> bytes,
                                                             const ChainingValue* leaf_cv,
                                                             const ChainingValue* parent_cv) {
  std::size_t need = bytes_needed();
  // This comes before the length check, so a call after the end reports trailing bytes whatever it
  // was given.
  if (state_ == State::kDone)
    return std::unexpected(VerifiedError{VerifiedError::Kind::kTrailingBytes});
  // A wrong length ends the decoder for good, and later calls land here too.
  if (bytes.size() != need || state_ == State::kFailed) {
    state_ = State::kFailed;
    return std::unexpected(VerifiedError{VerifiedError::Kind::kItemLength, bytes.size(), need});
  }
  auto fail = [&](VerifiedError e) -> std::expected<StreamItem, VerifiedError> {
    state_ = State::kFailed;
    stack_.clear();
    return std::unexpected(e);
  };
  if (!size_) {
    size_ = load64(bytes.data());
    // From here on the tree's shape is fixed. The root hash is the one value known beforehand, so
    // it is what the first item must match.
    ranges_ = truncate_ranges(asked_, *size_);
    push_if_wanted(0, group_count(*size_), root_, true);
    if (stack_.empty()) state_ = State::kDone;
    return StreamItem{SizeItem{*size_}};
  }
  Pending p = stack_.back();
  if (p.groups == 1) {
    std::uint64_t offset = p.first_group * kGroupLen;
    // A hash worked out ahead is in non-root form, so it cannot stand in for the root's.
    const bool known = leaf_cv != nullptr && !p.is_root;
    if ((known ? *leaf_cv : blake3::chunk_group_cv(bytes, p.first_group * kGroupChunks, p.is_root)) !=
        p.expected) {
      return fail(VerifiedError::leaf_mismatch(offset));
    }
    stack_.pop_back();
    // The last group's place and length come from the size item, so its match also bears out that
    // size.
    if (p.first_group + 1 == group_count(*size_)) last_verified_ = true;
    if (stack_.empty()) state_ = State::kDone;
    return StreamItem{LeafItem{offset, bytes}};
  }
  TreeNode node = parent_node(p.first_group, p.groups);
  ChainingValue left = cv_at(bytes.data());
  ChainingValue right = cv_at(bytes.data() + 32);
  const bool known_parent = parent_cv != nullptr && !p.is_root;
  if ((known_parent ? *parent_cv : blake3::parent_cv(left, right, p.is_root)) != p.expected) {
    return fail(VerifiedError::parent_mismatch(node.value));
  }
  // The children go on the stack only after their parent has matched, so the hashes later items
  // are held to are themselves checked.
  stack_.pop_back();
  std::uint64_t left_groups = blake3::left_leaves(p.groups);
  push_if_wanted(p.first_group + left_groups, p.groups - left_groups, right, false);
  push_if_wanted(p.first_group, left_groups, left, false);
  if (stack_.empty()) state_ = State::kDone;
  return StreamItem{ParentItem{node, left, right}};
}

std::expected<std::vector<StreamItem>, VerifiedError> decode_stream(
    const Digest& root, const ChunkRanges& ranges, std::span<const std::uint8_t> bytes) {
  std::vector<StreamItem> items;
  StreamDecoder decoder(root, ranges);
  while (!decoder.finished()) {
    std::size_t need = decoder.bytes_needed();
    // Items are wanted but the bytes have run out, which differs from a hash mismatch.
    if (bytes.size() < need)
      return std::unexpected(VerifiedError{VerifiedError::Kind::kStreamEnded});
    auto item = decoder.next(bytes.first(need));
    if (!item) return std::unexpected(item.error());
    items.push_back(*item);
    bytes = bytes.subspan(need);
  }
  // The walk is complete, so bytes still left belong to no item.
  if (!bytes.empty()) return std::unexpected(VerifiedError{VerifiedError::Kind::kTrailingBytes});
  return items;
}

// ---- Valid ranges ----

ChunkRanges valid_ranges(const ReadAt& data, const ReadAt& outboard, const Digest& root,
                         std::uint64_t size) {
  // A subtree still to be checked, with the hash its parent's record gave for it.
  struct Pending {
    std::uint64_t first_group;
    std::uint64_t groups;
    ChainingValue expected;
    bool is_root;
  };
  const std::uint64_t groups = group_count(size);
  const std::uint64_t chunks = ceil_div(size, kChunkLen);
  std::vector<std::uint64_t> boundaries;
  std::vector<std::uint8_t> buffer;
  std::vector<Pending> stack{{0, groups, root, true}};
  while (!stack.empty()) {
    Pending p = stack.back();
    stack.pop_back();
    if (p.groups == 1) {
      buffer.resize(group_len(size, p.first_group));
      // A group that cannot be read or does not match is left out, and the walk goes on with the
      // others.
      if (!data.read_exact_at(p.first_group * kGroupLen, buffer)) continue;
      if (blake3::chunk_group_cv(buffer, p.first_group * kGroupChunks, p.is_root) != p.expected) {
        continue;
      }
      // An empty blob has chunks == 0, which would give an empty run from 0 to 0, so it is
      // answered here.
      if (size == 0) return ChunkRanges::all();
      // Groups come left to right, so runs only ever grow at the end.
      std::uint64_t start = p.first_group * kGroupChunks;
      std::uint64_t end = std::min(start + kGroupChunks, chunks);
      // Touching runs must be joined, because from_boundaries refuses two equal neighbours.
      if (!boundaries.empty() && boundaries.back() == start) {
        boundaries.back() = end;
      } else {
        boundaries.push_back(start);
        boundaries.push_back(end);
      }
      continue;
    }
    TreeNode node = parent_node(p.first_group, p.groups);
    std::array<std::uint8_t, kRecordLen> record;
    // Without a matching record there are no hashes to hold the children to, so the whole subtree
    // is left out.
    if (!outboard.read_exact_at(*pre_order_index(node, size) * kRecordLen, record)) continue;
    ChainingValue left = cv_at(record.data());
    ChainingValue right = cv_at(record.data() + 32);
    if (blake3::parent_cv(left, right, p.is_root) != p.expected) continue;
    std::uint64_t left_groups = blake3::left_leaves(p.groups);
    // Right goes on before left; the joining of runs above relies on groups arriving in ascending
    // order.
    stack.push_back({p.first_group + left_groups, p.groups - left_groups, right, false});
    stack.push_back({p.first_group, left_groups, left, false});
  }
  // The runs were added in ascending order and joined where they touch, so the list passes the
  // check and the optional has a value.
  return *ChunkRanges::from_boundaries(std::move(boundaries));
}

}  // namespace brennoak::verified
