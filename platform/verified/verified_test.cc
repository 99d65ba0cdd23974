/*
 * Exercises the tree geometry, the outboard, the verified stream in both directions, the valid
 * ranges and the chunk range sets beneath them. Synthetic bytes from pattern() go through
 * hash_and_outboard(); Blob keeps both, and its encode() yields the wire bytes that a
 * StreamDecoder or decode_stream() then checks against the root hash. Expected outboards come from
 * a separate recursive reference, so the builder is not judged by its own output. The damage cases
 * change a single bit of data, record, wire or hash and look at which items or chunks are lost.
 * Inputs are fixed patterns or generators with fixed seeds, so a failing case repeats.
 */
#include "platform/verified/verified.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

#include "tests/support/temp_dir.h"

namespace brennoak::verified {
namespace {

// The period of 251 does not divide a chunk or a group, so neighbouring groups differ and a
// swapped or shifted group shows up. Group 1 starts at value 16384 % 251 = 69 where group 0 starts
// at 0. A different `seed` gives different bytes of the same length.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i % 251) ^ seed);
  return v;
}

// Reference outboard, written straight from the definition: a parent's record, then its left
// subtree's, then its right subtree's.
ChainingValue reference_tree(std::span<const std::uint8_t> data, std::uint64_t first,
                             std::uint64_t groups, bool is_root,
                             std::vector<std::uint8_t>& records) {
  // A single group is hashed directly and adds no record. The subspan runs to the end of the blob
  // and is then cut to one group, so the last group may be short and the empty blob hashes an
  // empty span. The chunk offset is first × 16, since the hash depends on a group's position.
  if (groups == 1) {
    auto bytes = data.subspan(first * kGroupLen);
    bytes = bytes.first(std::min<std::size_t>(bytes.size(), kGroupLen));
    return blake3::chunk_group_cv(bytes, first * kGroupChunks, is_root);
  }
  // The slot is reserved before the recursion, which is what puts a parent ahead of its subtrees.
  // With 3 groups the root takes bytes 0 to 63, the left parent over groups 0 and 1 takes 64 to
  // 127, and group 2 on the right adds nothing.
  std::size_t slot = records.size();
  records.resize(slot + 64);
  std::uint64_t left = blake3::left_leaves(groups);
  ChainingValue l = reference_tree(data, first, left, false, records);
  ChainingValue r = reference_tree(data, first + left, groups - left, false, records);
  // The position is worked out from `slot` again here because the recursive calls may have resized
  // the vector, which invalidates earlier iterators.
  std::copy(l.begin(), l.end(), records.begin() + slot);
  std::copy(r.begin(), r.end(), records.begin() + slot + 32);
  return blake3::parent_cv(l, r, is_root);
}

// These give 1, 1, 1, 2, 3, 3, 5, 5, 257 and 258 groups: exact multiples, short last groups and
// the empty blob. With 257 groups the right child of the root is a lone group, with 258 it is a
// parent.
const std::uint64_t kSizes[] = {0,           1,
                                16384,       16385,
                                3 * 16384,   3 * 16384 - 1,
                                5 * 16384,   5 * 16384 - 7,
                                257 * 16384, 258 * 16384 - 1};

TEST(Outboard, MatchesTheTreeForSizesAroundGroupBoundaries) {
  for (std::uint64_t size : kSizes) {
    SCOPED_TRACE(size);
    auto data = pattern(size);
    std::vector<std::uint8_t> expected_records;
    ChainingValue root = reference_tree(data, 0, group_count(size), true, expected_records);
    // The root is compared with two independent results: the plain BLAKE3 hash of the bytes and
    // the recursive reference. Only the reference also says what the records should be.
    HashAndOutboard got = hash_and_outboard(data);
    EXPECT_EQ(got.hash, blake3::hash(data));
    EXPECT_EQ(got.hash, root);
    EXPECT_EQ(got.outboard.size(), outboard_size(size));
    EXPECT_EQ(got.outboard, expected_records);
  }
  EXPECT_EQ(outboard_size(0), 0u);
  EXPECT_EQ(outboard_size(16384), 0u);
  EXPECT_EQ(outboard_size(16385), 64u);
  // 257 groups have 256 parents, so 256 × 64 = 16384 bytes. One more byte of data opens group 258
  // and adds one record, 16448.
  EXPECT_EQ(outboard_size(257 * 16384), 16384u);
  EXPECT_EQ(outboard_size(257 * 16384 + 1), 16448u);
}

TEST(Outboard, BuilderTakesAnySplitAndChecksTheSize) {
  const std::uint64_t size = 37 * 16384 + 100;
  auto data = pattern(size, 9);
  HashAndOutboard whole = hash_and_outboard(data);
  // The pieces are smaller than a group, exactly one group, one byte more than a group so that the
  // cuts drift through the groups, and larger than the whole blob so that a single update carries
  // everything.
  for (std::size_t piece : {1000, 16384, 16385, 1 << 20}) {
    SCOPED_TRACE(piece);
    // The filler byte makes a record that was never written differ from the expected outboard.
    std::vector<std::uint8_t> outboard(outboard_size(size), 0xee);
    std::vector<std::uint64_t> order;
    OutboardBuilder builder(
        size,
        [&](std::uint64_t index,
            std::span<const std::uint8_t, 64> record) -> std::expected<void, std::error_code> {
          // Records arrive in the order parents complete, left subtrees first and the root last,
          // so each has to be placed by its index and cannot be appended.
          std::copy(record.begin(), record.end(), outboard.begin() + 64 * index);
          order.push_back(index);
          return {};
        });
    for (std::size_t at = 0; at < size; at += piece) {
      ASSERT_TRUE(
          builder.update(std::span(data).subspan(at, std::min<std::size_t>(piece, size - at))));
    }
    auto root = builder.finalize();
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, whole.hash);
    EXPECT_EQ(outboard, whole.outboard);
    EXPECT_EQ(order.size(), 37u);  // every record written once
  }

  auto nothing = [](std::uint64_t,
                    std::span<const std::uint8_t, 64>) -> std::expected<void, std::error_code> {
    return {};
  };
  // Too few bytes can only be noticed at the end: every update succeeds and finalize() reports the
  // shortfall. Here 37 × 16384 + 100 = 606308 bytes were promised and one is held back.
  OutboardBuilder short_builder(size, nothing);
  ASSERT_TRUE(short_builder.update(std::span(data).first(size - 1)));
  auto short_root = short_builder.finalize();
  ASSERT_FALSE(short_root);
  EXPECT_EQ(short_root.error().kind, VerifiedError::Kind::kSizeMismatch);
  EXPECT_EQ(short_root.error().message(), "expected 606308 bytes of data, got 606307");

  // Too many bytes are refused by the update that crosses the size, without waiting for
  // finalize().
  OutboardBuilder long_builder(10, nothing);
  auto too_much = long_builder.update(std::span(data).first(11));
  ASSERT_FALSE(too_much);
  EXPECT_EQ(too_much.error().kind, VerifiedError::Kind::kSizeMismatch);

  // With 38 groups, parents complete while data is still being fed, so the sink's failure already
  // comes back from update().
  OutboardBuilder failing(
      size,
      [](std::uint64_t, std::span<const std::uint8_t, 64>) -> std::expected<void, std::error_code> {
        return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
      });
  auto failed = failing.update(data);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, VerifiedError::Kind::kWriteOutboard);
}

TEST(TreeGeometry, StoredParentsArePreOrderAndIndexed) {
  for (std::uint64_t size : kSizes) {
    SCOPED_TRACE(size);
    auto parents = stored_parents(size);
    ASSERT_EQ(parents.size(), group_count(size) - 1);
    for (std::size_t k = 0; k < parents.size(); ++k) {
      EXPECT_FALSE(parents[k].is_leaf());
      // The position in stored_parents() and the answer of pre_order_index() must agree for every
      // parent, since one gives the record order and the other says where a record is found.
      EXPECT_EQ(pre_order_index(parents[k], size), k);
    }
    // Chunk group g is node 2g, and leaves have no record.
    for (std::uint64_t g = 0; g < group_count(size); ++g) {
      EXPECT_EQ(pre_order_index(TreeNode{2 * g}, size), std::nullopt);
    }
  }
  // Five groups: root 7 over [0, 5), its left 3 over [0, 4), then 1 and 5; nodes 9 and 11 of the
  // full binary tree have nothing on their right and are not parents of this tree.
  auto five = stored_parents(5 * 16384);
  ASSERT_EQ(five.size(), 4u);
  EXPECT_EQ(five[0].value, 7u);
  EXPECT_EQ(five[1].value, 3u);
  EXPECT_EQ(five[2].value, 1u);
  EXPECT_EQ(five[3].value, 5u);
  // Node 9 would join groups 4 and 5, and node 11 groups 4 to 7, but the blob ends with group 4,
  // which hangs directly under the root. Node 15 would be a root over up to 16 groups, above this
  // tree's own root 7.
  EXPECT_EQ(pre_order_index(TreeNode{9}, 5 * 16384), std::nullopt);
  EXPECT_EQ(pre_order_index(TreeNode{11}, 5 * 16384), std::nullopt);
  EXPECT_EQ(pre_order_index(TreeNode{15}, 5 * 16384), std::nullopt);
  // A blob of one group has no parents, so not even node 1 has a record.
  EXPECT_EQ(pre_order_index(TreeNode{1}, 16384), std::nullopt);
  // The level is the number of trailing one bits: 11 is 1011 in binary, so level 2. Then 2s + 4 −
  // 1 = 11 gives first group s = 4.
  EXPECT_EQ(TreeNode{11}.level(), 2);
  EXPECT_EQ(TreeNode{11}.first_group(), 4u);
}

TEST(TreeGeometry, RangesAreCutToTheBlobKeepingTheLastChunk) {
  struct Case {
    ChunkRanges asked;
    std::uint64_t size;
    ChunkRanges served;
  };
  // 5000 bytes make 5 chunks, as 4 × 1024 = 4096 leaves 904 for the last; 4096 bytes make exactly
  // 4. An ask wholly past the end becomes the last chunk alone, from(100) giving 4..5, while an
  // empty ask stays empty. The empty blob counts as one chunk, so an ask for 7..9 still yields
  // 0..1.
  const Case cases[] = {
      {ChunkRanges::all(), 5000, ChunkRanges::range(0, 5)},
      {ChunkRanges::all(), 4096, ChunkRanges::range(0, 4)},
      {ChunkRanges::from(100), 5000, ChunkRanges::range(4, 5)},
      {ChunkRanges::range(2, 3), 5000, ChunkRanges::range(2, 3)},
      {ChunkRanges::range(3, 100), 5000, ChunkRanges::range(3, 5)},
      {ChunkRanges(), 5000, ChunkRanges()},
      {ChunkRanges::all(), 0, ChunkRanges::range(0, 1)},
      {ChunkRanges::range(7, 9), 0, ChunkRanges::range(0, 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_ranges(c.asked, c.size), c.served) << c.asked.to_string() << " " << c.size;
  }
}

// `data` has to be declared before `tree`, because members are initialised in that order and the
// tree is computed from the data.
struct Blob {
  std::vector<std::uint8_t> data;
  HashAndOutboard tree;
  explicit Blob(std::size_t size) : data(pattern(size, 3)), tree(hash_and_outboard(data)) {}
  std::vector<std::uint8_t> encode(const ChunkRanges& ranges) const {
    // Both readers only view the vectors of this blob, which outlive the call. A failed encoding
    // is recorded as a test failure and answered as an empty stream, so the caller can go on.
    MemoryReadAt d(data), o(tree.outboard);
    auto bytes = encode_stream(data.size(), ranges, d, o);
    EXPECT_TRUE(bytes);
    return bytes.value_or(std::vector<std::uint8_t>{});
  }
};

TEST(VerifiedStream, WireLayoutOfWholeBlobs) {
  struct Case {
    std::size_t size;
    std::size_t wire_len;
  };
  // Each length is 8 for the size, 64 for each parent and the data itself. The empty blob's one
  // group has no bytes, so its stream is the size alone; 5 groups have 4 parents.
  for (auto [size, wire_len] : {Case{0, 8}, Case{16384, 8 + 16384}, Case{16385, 8 + 64 + 16385},
                                Case{5 * 16384 - 7, 8 + 4 * 64 + 5 * 16384 - 7}}) {
    SCOPED_TRACE(size);
    Blob blob(size);
    auto wire = blob.encode(ChunkRanges::all());
    ASSERT_EQ(wire.size(), wire_len);
    std::uint64_t header = 0;
    // The size is little-endian, so the bytes are taken from the last to the first. For 16385 the
    // low two bytes are 0x01, 0x40: the loop reaches 0x40, then 0x40 << 8 | 0x01 = 0x4001.
    for (int i = 7; i >= 0; --i) header = header << 8 | wire[i];
    EXPECT_EQ(header, size);
    // Whole blob: size, then the outboard's records in its own order with the groups between.
    auto items = decode_stream(blob.tree.hash, ChunkRanges::all(), wire);
    ASSERT_TRUE(items) << items.error().message();
    std::vector<std::uint8_t> joined, records;
    for (const auto& item : *items) {
      if (auto* leaf = std::get_if<LeafItem>(&item)) {
        // Each leaf must start where the bytes gathered so far end, which rules out gaps, repeats
        // and groups out of order.
        EXPECT_EQ(leaf->offset, joined.size());
        joined.insert(joined.end(), leaf->data.begin(), leaf->data.end());
      } else if (auto* parent = std::get_if<ParentItem>(&item)) {
        records.insert(records.end(), parent->left.begin(), parent->left.end());
        records.insert(records.end(), parent->right.begin(), parent->right.end());
      }
    }
    EXPECT_EQ(joined, blob.data);
    EXPECT_EQ(records, blob.tree.outboard);
  }
  // 16,385 bytes: header, the one parent, then a whole group and the last byte.
  Blob blob(16385);
  auto wire = blob.encode(ChunkRanges::all());
  // Bytes 8 to 71 are the only record. Both children of that parent are leaves, so the rest of the
  // wire is the blob without a break.
  EXPECT_TRUE(std::equal(wire.begin() + 8, wire.begin() + 72, blob.tree.outboard.begin()));
  EXPECT_TRUE(std::equal(wire.begin() + 72, wire.end(), blob.data.begin()));
}

TEST(VerifiedStream, RangesSelectPathsAndWholeGroups) {
  Blob blob(258 * 16384 - 1);
  const std::uint64_t size = blob.data.size();
  // A middle range: chunks 3000..3040 lie in groups 187 to 189.
  auto wire = blob.encode(ChunkRanges::range(3000, 3040));
  // Chunk 3000 is in the middle of group 187, and the last one asked for, 3039, is in group 189,
  // since 190 × 16 = 3040 is excluded. Group 187 is still sent whole, because a group is the
  // smallest unit that can be checked.
  auto items = decode_stream(blob.tree.hash, ChunkRanges::range(3000, 3040), wire);
  ASSERT_TRUE(items) << items.error().message();
  std::vector<std::uint64_t> offsets;
  std::size_t parents = 0;
  for (const auto& item : *items) {
    if (auto* leaf = std::get_if<LeafItem>(&item)) {
      offsets.push_back(leaf->offset);
      ASSERT_EQ(leaf->data.size(), kGroupLen);
      EXPECT_TRUE(
          std::equal(leaf->data.begin(), leaf->data.end(), blob.data.begin() + leaf->offset));
    } else if (auto* parent = std::get_if<ParentItem>(&item)) {
      ++parents;
      EXPECT_TRUE(pre_order_index(parent->node, size).has_value());
    }
  }
  EXPECT_EQ(offsets,
            (std::vector<std::uint64_t>{187 * kGroupLen, 188 * kGroupLen, 189 * kGroupLen}));
  EXPECT_TRUE(std::holds_alternative<SizeItem>(items->front()));
  // The size, the parents seen and three full groups account for every byte, so no unneeded record
  // or group was sent.
  EXPECT_EQ(wire.size(), 8 + 64 * parents + 3 * kGroupLen);

  // Only the last chunk: the path down the right edge and the short last group.
  auto last = blob.encode(ChunkRanges::from(chunk_count(size) - 1));
  auto last_items = decode_stream(blob.tree.hash, ChunkRanges::from(chunk_count(size) - 1), last);
  ASSERT_TRUE(last_items);
  // 258 groups: root [0,256)+[256,258), then the right parent [256,258).
  EXPECT_EQ(last.size(), 8 + 2 * 64 + (kGroupLen - 1));
  EXPECT_EQ(std::get<LeafItem>(last_items->back()).offset, 257 * kGroupLen);

  // Nothing asked: the size alone.
  EXPECT_EQ(blob.encode(ChunkRanges()).size(), 8u);
}

TEST(VerifiedStream, DecoderProvesTheSizeOnlyWithTheLastChunk) {
  Blob blob(5 * 16384 - 7);
  // The blob has 80 chunks, and its last group holds 64 to 79. Asking for 0..16 brings group 0
  // only and leaves the size unproven; from(75) brings the last group, which proves it.
  for (auto [ranges, proven] :
       {std::pair{ChunkRanges::range(0, 16), false}, std::pair{ChunkRanges::from(75), true},
        std::pair{ChunkRanges::all(), true}}) {
    auto wire = blob.encode(ranges);
    StreamDecoder decoder(blob.tree.hash, ranges);
    std::span<const std::uint8_t> rest(wire);
    EXPECT_EQ(decoder.bytes_needed(), 8u);
    while (!decoder.finished()) {
      std::size_t need = decoder.bytes_needed();
      // The order every caller follows: ask for the length, hand over exactly that many bytes,
      // then move on. The length has to be asked for again each time, because it depends on the
      // item just verified.
      ASSERT_TRUE(decoder.next(rest.first(need)));
      rest = rest.subspan(need);
    }
    EXPECT_TRUE(rest.empty());
    // The announced size is answered in all three cases, proven or not, so a caller has to look at
    // last_chunk_verified() before relying on it.
    EXPECT_EQ(decoder.size(), blob.data.size());
    EXPECT_EQ(decoder.last_chunk_verified(), proven) << ranges.to_string();
    EXPECT_EQ(decoder.bytes_needed(), 0u);
  }
}

// A reader that answers views of its own bytes gives the encoder the same stream without a
// copy; a leaf checked with a chaining value worked out beforehand passes only with the right one,
// and a root leaf is hashed whatever value comes with it.
TEST(VerifiedStream, ViewsAndKnownLeafValuesChangeNothingButTheWork) {
  struct Viewing final : ReadAt {
    explicit Viewing(std::span<const std::uint8_t> b) : bytes(b) {}
    std::expected<void, std::error_code> read_exact_at(std::uint64_t, std::span<std::uint8_t>) const override {
      return std::unexpected(unexpected_end_error());  // never asked: every leaf is a view
    }
    std::expected<std::span<const std::uint8_t>, std::error_code> view_exact_at(
        std::uint64_t offset, std::size_t length, std::vector<std::uint8_t>&) const override {
      ++views;
      return bytes.subspan(offset, length);
    }
    std::span<const std::uint8_t> bytes;
    // Counted from a const method, hence mutable.
    mutable int views = 0;
  };
  // In the 100-byte blob the root is itself a leaf; the other has 5 leaves below parents. Only the
  // second kind can make use of a chaining value supplied by the caller.
  for (std::size_t size : {std::size_t{100}, std::size_t{5 * 16384 - 7}}) {
    Blob blob(size);
    Viewing d(blob.data);
    MemoryReadAt o(blob.tree.outboard);
    auto viewed = encode_stream(size, ChunkRanges::all(), d, o);
    ASSERT_TRUE(viewed);
    EXPECT_EQ(*viewed, blob.encode(ChunkRanges::all()));
    EXPECT_EQ(d.views, static_cast<int>(group_count(size)));

    const bool one_group = group_count(size) == 1;
    for (bool right : {true, false}) {
      StreamDecoder decoder(blob.tree.hash, ChunkRanges::all());
      std::span<const std::uint8_t> rest(*viewed);
      std::uint64_t group = 0;
      bool failed = false;
      while (!decoder.finished()) {
        std::size_t need = decoder.bytes_needed();
        auto bytes = rest.first(need);
        rest = rest.subspan(need);
        std::expected<StreamItem, VerifiedError> item;
        // Items are told apart by length alone, which works because the leaves here are 100, 16384
        // or 16377 bytes long. A blob with a last group of 8 or 64 bytes would be taken for a size
        // or a parent.
        if (need == 8 || need == 64) {
          item = decoder.next(bytes);
        } else {
          // `group` counts the leaves seen, which equals the group number only because the whole
          // blob is asked for. The value is tied to its position, so the count gives the chunk
          // offset.
          auto cv = blake3::chunk_group_cv(bytes, group * kGroupChunks, one_group);
          if (!right) cv[0] ^= 1;
          item = decoder.next(bytes, cv);
          ++group;
        }
        if (!item) {
          EXPECT_EQ(item.error().kind, VerifiedError::Kind::kLeafMismatch);
          failed = true;
          break;
        }
      }
      // A wrong value is refused only where it is used. For the one-group blob the decoder hashes
      // the bytes itself, so even the altered value passes.
      EXPECT_EQ(failed, !right && !one_group) << size;
    }
  }
}

// One flipped byte anywhere in the stream: refused at the item holding it, with every earlier
// item still answered and nothing after it.
TEST(VerifiedStream, AnyFlippedByteIsRefusedAtItsItem) {
  Blob blob(5 * 16384 - 7);
  const ChunkRanges ranges = ChunkRanges::all();
  auto wire = blob.encode(ranges);
  struct Flip {
    std::size_t at;
    std::optional<VerifiedError::Kind> kind;  // a wrong size fails wherever the shape gives way
  };
  // Byte 0 turns the size 81913 (0x13ff9) into 81912: still 5 groups, so all parents verify and
  // only the last group, one byte short, fails. Byte 2 turns it into 16377, a single group, so the
  // root is expected to be a leaf. With byte 7 the tree becomes far deeper; genuine records can
  // still verify for a while, because a parent's hash does not cover its position, until data is
  // read as a record.
  const Flip flips[] = {
      {0, VerifiedError::Kind::kLeafMismatch},             // size, low byte: the last group is off
      {2, std::nullopt},                                   // size: a different tree shape
      {7, std::nullopt},                                   // size, huge
      {8, VerifiedError::Kind::kParentMismatch},           // root record, left half
      {8 + 63, VerifiedError::Kind::kParentMismatch},      // root record, right half
      {8 + 64 + 5, VerifiedError::Kind::kParentMismatch},  // an inner record
      {8 + 4 * 64, VerifiedError::Kind::kLeafMismatch},    // first byte of group 0
      {wire.size() - 1, VerifiedError::Kind::kLeafMismatch},  // last byte of the blob
  };
  for (const Flip& flip : flips) {
    SCOPED_TRACE(flip.at);
    auto bad = wire;
    bad[flip.at] ^= 0x01;
    StreamDecoder decoder(blob.tree.hash, ranges);
    std::span<const std::uint8_t> rest(bad);
    std::size_t consumed = 0;
    std::optional<VerifiedError> error;
    while (!decoder.finished()) {
      std::size_t need = decoder.bytes_needed();
      // Running out of bytes leaves `error` empty, so the assertion after the loop reports it as a
      // stream that was not refused.
      if (rest.size() < need) break;
      auto item = decoder.next(rest.first(need));
      if (!item) {
        error = item.error();
        break;
      }
      consumed += need;
      rest = rest.subspan(need);
    }
    ASSERT_TRUE(error.has_value()) << "accepted";
    if (flip.kind) {
      EXPECT_EQ(error->kind, *flip.kind) << error->message();
      // `consumed` counts the bytes of accepted items only, so it may not pass the flipped byte.
      // Flips in the size are exempt: the size item is accepted unproven, and later items may
      // verify too.
      if (flip.at >= 8) {
        EXPECT_GT(flip.at + 1, consumed);  // never past the bad item
      }
    }
    EXPECT_TRUE(decoder.finished());
    EXPECT_EQ(decoder.bytes_needed(), 0u);
  }
  // A wrong root, a cut stream and extra bytes.
  Digest other = blob.tree.hash;
  other[0] ^= 1;
  EXPECT_EQ(decode_stream(other, ranges, wire).error().kind, VerifiedError::Kind::kParentMismatch);
  // Without its last byte the final leaf cannot be filled, which is an ended stream and not a
  // mismatch.
  EXPECT_EQ(
      decode_stream(blob.tree.hash, ranges, std::span(wire).first(wire.size() - 1)).error().kind,
      VerifiedError::Kind::kStreamEnded);
  auto longer = wire;
  longer.push_back(0);
  EXPECT_EQ(decode_stream(blob.tree.hash, ranges, longer).error().kind,
            VerifiedError::Kind::kTrailingBytes);
}

// Runs checked side by side answer exactly what items checked one at a time answer, whatever the
// pieces the stream arrives in: the same items, the same first error, nothing after it.
TEST(VerifiedStream, RunsAnswerWhatSingleItemsAnswer) {
  // Items are compared as strings because LeafItem has no equality and its data only points into a
  // buffer that in_runs() erases from. The hash byte stands for the leaf's contents.
  auto describe = [](const StreamItem& item) {
    if (const auto* s = std::get_if<SizeItem>(&item)) return "size " + std::to_string(s->size);
    if (const auto* p = std::get_if<ParentItem>(&item)) {
      return "parent " + std::to_string(p->node.value) + " " + std::to_string(p->left[0]) + " " +
             std::to_string(p->right[31]);
    }
    const auto& l = std::get<LeafItem>(item);
    return "leaf " + std::to_string(l.offset) + " " + std::to_string(l.data.size()) + " " +
           std::to_string(blake3::hash(l.data)[0]);
  };
  struct Outcome {
    std::vector<std::string> items;
    std::optional<VerifiedError::Kind> error;
  };
  auto one_at_a_time = [&](const Digest& root, const ChunkRanges& ranges,
                           std::span<const std::uint8_t> wire) {
    Outcome out;
    StreamDecoder decoder(root, ranges);
    // Stopping for lack of bytes is not an error here, and in_runs() does the same, so both sides
    // agree on streams whose altered size asks for more than was sent.
    while (!decoder.finished() && decoder.bytes_needed() <= wire.size()) {
      std::size_t need = decoder.bytes_needed();
      auto item = decoder.next(wire.first(need));
      if (!item) {
        out.error = item.error().kind;
        break;
      }
      out.items.push_back(describe(*item));
      wire = wire.subspan(need);
    }
    return out;
  };
  // The wire arrives `piece` bytes at a time; whatever is buffered goes to next_run.
  auto in_runs = [&](const Digest& root, const ChunkRanges& ranges,
                     std::span<const std::uint8_t> wire, std::size_t piece) {
    Outcome out;
    StreamDecoder decoder(root, ranges);
    std::vector<std::uint8_t> buffered;
    std::vector<StreamItem> items;
    std::optional<VerifiedError> error;
    while (!decoder.finished()) {
      // Bytes are gathered until at least the next item is whole; with pieces of 1000, a full
      // group takes about 17 rounds. The loop condition is then looked at again.
      if (buffered.size() < decoder.bytes_needed()) {
        if (wire.empty()) break;
        std::size_t n = std::min(piece, wire.size());
        buffered.insert(buffered.end(), wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(n));
        wire = wire.subspan(n);
        continue;
      }
      items.clear();
      std::size_t taken = decoder.next_run(buffered, items, error);
      // The items have to be described before the erase below, since their leaf data points into
      // `buffered`.
      for (const auto& item : items) out.items.push_back(describe(item));
      buffered.erase(buffered.begin(), buffered.begin() + static_cast<std::ptrdiff_t>(taken));
      if (error) {
        out.error = error->kind;
        EXPECT_TRUE(decoder.finished());
        break;
      }
      // With a whole item buffered, a run has to take something, otherwise this loop would make no
      // progress.
      EXPECT_GT(taken, 0u);
    }
    return out;
  };

  struct Case {
    std::uint64_t size;
    ChunkRanges ranges;
  };
  // 150 × 16384 + 5 bytes are 151 groups and 2401 chunks. The range 100..2000 covers groups 6 to
  // 124, and from(2400) reaches only the 5-byte last group.
  const Case cases[] = {
      {0, ChunkRanges::all()},
      {16384, ChunkRanges::all()},                      // the root is a leaf
      {16385, ChunkRanges::all()},                      // a short last group
      {150 * 16384 + 5, ChunkRanges::all()},            // more items than one run takes
      {150 * 16384 + 5, ChunkRanges::range(100, 2000)},  // a middle part
      {150 * 16384 + 5, ChunkRanges::from(2400)},        // only the last chunk
  };
  for (const Case& c : cases) {
    Blob blob(c.size);
    auto wire = blob.encode(c.ranges);
    // Flips: none, in the size, in a parent near the top, a third of the way in, near the end.
    for (std::size_t flip : {SIZE_MAX, std::size_t{1}, std::size_t{8 + 70}, wire.size() / 3,
                             wire.size() - 20}) {
      auto bad = wire;
      if (flip != SIZE_MAX) {
        // Skips positions outside short streams. The empty blob's wire is 8 bytes, so 78 lies past
        // its end, and 8 − 20 wraps around to a huge unsigned value that is dropped here as well.
        if (flip >= bad.size()) continue;
        bad[flip] ^= 0x10;
      }
      Outcome expected = one_at_a_time(blob.tree.hash, c.ranges, bad);
      // Only the unaltered stream has to succeed. A flip may also end without an error: in the
      // empty blob's wire, flipping byte 1 announces 4096 bytes that never come, so both sides
      // stop and wait.
      if (flip == SIZE_MAX) {
        ASSERT_FALSE(expected.error);
      }
      // The pieces are a fraction of a group, a little over four groups, and 4 MiB, more than the
      // longest wire here, so that everything is buffered at once.
      for (std::size_t piece : {std::size_t{1000}, std::size_t{70000}, std::size_t{1} << 22}) {
        SCOPED_TRACE(std::to_string(c.size) + " " + c.ranges.to_string() + " flip " +
                     std::to_string(flip) + " piece " + std::to_string(piece));
        Outcome got = in_runs(blob.tree.hash, c.ranges, bad, piece);
        EXPECT_EQ(got.items, expected.items);
        EXPECT_EQ(got.error, expected.error);
      }
    }
  }
}

// A peer controls every byte: garbage and extreme sizes end in an error, never a crash, and never
// ask for more than one chunk group at a time.
TEST(VerifiedStream, GarbageFromAPeerIsRefusedCheaply) {
  Blob blob(3 * 16384 + 5);
  // A fixed start value keeps the sequence repeatable. It must not be zero, because shifts and
  // exclusive ors would then give zero forever.
  std::uint64_t x = 88172645463325252ull;
  auto next_random = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  const ChunkRanges asks[] = {ChunkRanges::all(), ChunkRanges::range(5, 9),
                              ChunkRanges::from(1000)};
  for (int round = 0; round < 300; ++round) {
    std::vector<std::uint8_t> garbage(next_random() % 40000);
    for (auto& b : garbage) b = static_cast<std::uint8_t>(next_random());
    // These rounds use the ask for everything, and a size below 100000 means at most 7 groups, so
    // many of them have bytes enough to get past the size.
    if (round % 3 == 0 && garbage.size() >= 8) {
      // A plausible small size, so that decoding goes on into parents and leaves.
      std::uint64_t size = next_random() % 100000;
      for (int i = 0; i < 8; ++i) garbage[i] = static_cast<std::uint8_t>(size >> (8 * i));
    }
    StreamDecoder decoder(blob.tree.hash, asks[round % 3]);
    std::span<const std::uint8_t> rest(garbage);
    bool failed = false;
    while (!decoder.finished() && decoder.bytes_needed() <= rest.size()) {
      std::size_t need = decoder.bytes_needed();
      // Whatever size was announced, a single step asks for no more than 16384 bytes, so a
      // caller's buffer stays bounded.
      ASSERT_LE(need, kGroupLen);
      auto item = decoder.next(rest.first(need));
      rest = rest.subspan(need);
      if (!item) {
        failed = true;
        break;
      }
      // Past the size, nothing unverified comes out: garbage never verifies.
      ASSERT_TRUE(std::holds_alternative<SizeItem>(*item));
    }
    // Garbage has to end either in an error or with the decoder still waiting for bytes, but not
    // as a completed stream.
    if (decoder.size() && *decoder.size() > 0 && !asks[round % 3].is_empty()) {
      EXPECT_TRUE(failed || !decoder.finished());
    }
  }
  // The largest size there is: a 64-byte root pair is asked for and fails to verify.
  std::vector<std::uint8_t> huge(8 + 64, 0xff);
  StreamDecoder decoder(blob.tree.hash, ChunkRanges::all());
  ASSERT_TRUE(decoder.next(std::span(huge).first(8)));
  EXPECT_EQ(decoder.size(), ~std::uint64_t{0});
  ASSERT_EQ(decoder.bytes_needed(), 64u);
  auto root = decoder.next(std::span(huge).subspan(8));
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().kind, VerifiedError::Kind::kParentMismatch);
  // A failed decoder needs 0 bytes, so another 64 are refused for their length before any hashing
  // matters.
  EXPECT_EQ(decoder.next(std::span(huge).subspan(8)).error().kind,
            VerifiedError::Kind::kItemLength);
}

TEST(VerifiedStream, EncoderReportsUnreadableInputs) {
  Blob blob(3 * 16384);
  MemoryReadAt data(blob.data), no_outboard({}), short_data(std::span(blob.data).first(100));
  MemoryReadAt outboard(blob.tree.outboard);
  // The root's record is the first thing read after the size, so an empty outboard fails before
  // any data is touched.
  auto missing_outboard = encode_stream(blob.data.size(), ChunkRanges::all(), data, no_outboard);
  ASSERT_FALSE(missing_outboard);
  EXPECT_EQ(missing_outboard.error().kind, VerifiedError::Kind::kReadOutboard);
  EXPECT_EQ(missing_outboard.error().message(), "cannot read the outboard: unexpected end of data");
  // All records are readable here; the failure comes at group 0, which needs 16384 bytes where 100
  // exist.
  auto missing_data = encode_stream(blob.data.size(), ChunkRanges::all(), short_data, outboard);
  ASSERT_FALSE(missing_data);
  EXPECT_EQ(missing_data.error().kind, VerifiedError::Kind::kReadData);
}

class ValidRanges : public ::testing::Test {
 protected:
  // Writes bytes to a file and opens it for reading.
  int file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    auto path = (dir_.path() / name).string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is opened for reading. Writing the same name again replaces the earlier contents.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    fds_.push_back(fd);
    return fd;
  }
  ~ValidRanges() override {
    // FileReadAt does not own its descriptor, so the fixture closes each one it opened.
    for (int fd : fds_) ::close(fd);
  }
  testing::TempDir dir_;
  std::vector<int> fds_;
};

TEST_F(ValidRanges, ShrinkWithDamageNeverFail) {
  const std::size_t size = 5 * 16384 - 7;  // 80 chunks
  Blob blob(size);
  auto ranges_of = [&](const std::vector<std::uint8_t>& data,
                       const std::vector<std::uint8_t>& outboard, const Digest& root) {
    // The readers are temporaries that live until valid_ranges() returns. The two files have
    // different names, so it does not matter which argument is evaluated first.
    return valid_ranges(FileReadAt(file("d", data)), FileReadAt(file("o", outboard)), root, size);
  };
  EXPECT_EQ(ranges_of(blob.data, blob.tree.outboard, blob.tree.hash), ChunkRanges::range(0, 80));

  auto second_group_changed = blob.data;
  // The changed byte lies in chunk 16, but all of group 1, chunks 16 to 31, is lost, since one
  // hash covers the whole group.
  second_group_changed[16384 + 5] ^= 0x80;
  EXPECT_EQ(ranges_of(second_group_changed, blob.tree.outboard, blob.tree.hash),
            *ChunkRanges::from_boundaries({0, 16, 32, 80}));
  EXPECT_EQ(ranges_of(second_group_changed, blob.tree.outboard, blob.tree.hash).to_string(),
            "RangeSet{0..16, 32..80}");

  // A data file that stops inside group 2: groups 2 to 4 are unreadable.
  auto cut = std::vector<std::uint8_t>(blob.data.begin(), blob.data.begin() + 2 * 16384 + 10);
  EXPECT_EQ(ranges_of(cut, blob.tree.outboard, blob.tree.hash), ChunkRanges::range(0, 32));

  // Record 2 is the parent of groups 0 and 1: damaging it loses both, the rest stays.
  auto bad_record = blob.tree.outboard;
  // Byte 40 of the record is in the right child's half, yet the left child is lost as well: the
  // pair is hashed together, so neither value can be used once it fails.
  bad_record[2 * 64 + 40] ^= 1;
  EXPECT_EQ(ranges_of(blob.data, bad_record, blob.tree.hash), ChunkRanges::range(32, 80));

  // Without the root's record nothing below it can be checked, so intact data still answers no
  // chunks.
  EXPECT_EQ(ranges_of(blob.data, {}, blob.tree.hash), ChunkRanges());
  Digest other = blob.tree.hash;
  other[31] ^= 1;
  EXPECT_EQ(ranges_of(blob.data, blob.tree.outboard, other), ChunkRanges());

  // One group: the data alone against the hash; the empty blob is all or nothing.
  Blob small(1000);
  // A one-group blob has no records, so the empty outboard is not a failure.
  EXPECT_EQ(valid_ranges(MemoryReadAt(small.data), MemoryReadAt({}), small.tree.hash, 1000),
            ChunkRanges::range(0, 1));
  Blob empty(0);
  EXPECT_EQ(valid_ranges(MemoryReadAt({}), MemoryReadAt({}), empty.tree.hash, 0),
            ChunkRanges::all());
  EXPECT_EQ(valid_ranges(MemoryReadAt({}), MemoryReadAt({}), small.tree.hash, 0), ChunkRanges());
}

TEST(ChunkRanges, SetOperations) {
  // Boundaries alternate between the start and the excluded end of a run, and an odd count leaves
  // the last run open: {2, 5, 10} is 2..5 and everything from 10. They must rise strictly, and
  // this helper expects a valid list.
  auto set = [](std::vector<std::uint64_t> b) {
    return *ChunkRanges::from_boundaries(std::move(b));
  };
  EXPECT_FALSE(ChunkRanges::from_boundaries({3, 3}).has_value());
  EXPECT_FALSE(ChunkRanges::from_boundaries({5, 2}).has_value());
  EXPECT_EQ(ChunkRanges::range(4, 4), ChunkRanges());

  const ChunkRanges a = set({2, 5, 10}), b = set({4, 12});
  // 2..5 and 4..12 overlap, and 4..12 reaches into the open run from 10, so the union is one open
  // run. The intersection keeps 4..5 and 10..12; the difference keeps 2..4 and everything from 12.
  EXPECT_EQ(a | b, set({2}));
  EXPECT_EQ(a & b, set({4, 5, 10, 12}));
  EXPECT_EQ(a - b, set({2, 4, 12}));
  // Runs that touch are joined; keeping 3 as both an end and a start would break the strict order.
  EXPECT_EQ(set({0, 3}) | set({3, 6}), set({0, 6}));
  EXPECT_TRUE(set({4, 5}).is_subset_of(a));
  EXPECT_FALSE(b.is_subset_of(a));
  EXPECT_TRUE(ChunkRanges().is_subset_of(ChunkRanges()));
  EXPECT_TRUE(ChunkRanges().is_subset_of(a));
  EXPECT_FALSE(a.is_subset_of(ChunkRanges()));
  EXPECT_TRUE(a.is_subset_of(ChunkRanges::all()));
  EXPECT_FALSE(ChunkRanges::all().is_subset_of(a));
  EXPECT_TRUE(ChunkRanges::all().is_subset_of(set({0})));

  EXPECT_TRUE(a.contains(2));
  EXPECT_FALSE(a.contains(5));
  EXPECT_TRUE(a.contains(1000));
  EXPECT_FALSE(a.contains(1));
  EXPECT_TRUE(a.intersects(0, 3));
  // 5..10 is exactly the gap between the two runs, and one chunk more touches the second. An empty
  // query such as 3..3 meets nothing, even though chunk 3 is in the set.
  EXPECT_FALSE(a.intersects(5, 10));
  EXPECT_TRUE(a.intersects(5, 11));
  EXPECT_FALSE(a.intersects(3, 3));

  // The bound is the excluded end of the last run: 0 for the empty set and none when that run is
  // open.
  EXPECT_EQ(ChunkRanges().upper_bound(), 0u);
  EXPECT_EQ(set({1, 7}).upper_bound(), 7u);
  EXPECT_EQ(a.upper_bound(), std::nullopt);
  EXPECT_TRUE(ChunkRanges::all().is_all());
  EXPECT_EQ(a.to_string(), "RangeSet{2..5, 10..}");
  EXPECT_EQ(ChunkRanges().to_string(), "RangeSet{}");
}

// Sets of every size, whether their boundaries sit in place or on the heap, agree with a plain
// set of chunks through the operations, copies, moves and assignments that carry them.
TEST(ChunkRanges, AgreeWithAPlainSetWhateverTheirSize) {
  constexpr std::uint64_t kUniverse = 40;
  auto members = [](const ChunkRanges& r) {
    std::set<std::uint64_t> out;
    for (std::uint64_t c = 0; c < kUniverse; ++c) {
      if (r.contains(c)) out.insert(c);
    }
    return out;
  };
  std::mt19937_64 rng(7);
  // Boundaries are drawn from 1 to 38, and the std::set sorts them and drops duplicates, so the
  // list rises strictly. An odd list gets 39 added, which is above every drawn value, so members()
  // sees each run in full. A count of 0 gives the empty set.
  auto random_set = [&](std::size_t count) {
    std::set<std::uint64_t> picked;
    while (picked.size() < count) picked.insert(rng() % (kUniverse - 2) + 1);
    std::vector<std::uint64_t> b(picked.begin(), picked.end());
    if (b.size() % 2 != 0) b.push_back(kUniverse - 1);  // every run ends inside the universe
    return *ChunkRanges::from_boundaries(std::move(b));
  };
  for (int round = 0; round < 300; ++round) {
    const ChunkRanges a = random_set(rng() % 8), b = random_set(rng() % 8);
    const auto ma = members(a), mb = members(b);
    std::set<std::uint64_t> both, either, only_a;
    std::set_intersection(ma.begin(), ma.end(), mb.begin(), mb.end(), std::inserter(both, both.end()));
    std::set_union(ma.begin(), ma.end(), mb.begin(), mb.end(), std::inserter(either, either.end()));
    std::set_difference(ma.begin(), ma.end(), mb.begin(), mb.end(), std::inserter(only_a, only_a.end()));
    EXPECT_EQ(members(a | b), either);
    EXPECT_EQ(members(a & b), both);
    EXPECT_EQ(members(a - b), only_a);

    ChunkRanges copy = a;
    EXPECT_EQ(copy, a);
    ChunkRanges moved = std::move(copy);
    EXPECT_EQ(moved, a);
    EXPECT_TRUE(copy.is_empty());  // NOLINT(bugprone-use-after-move): a moved-from set is empty
    copy = b;                      // usable again, either way round
    EXPECT_EQ(copy, b);
    // This overwrites a set that already holds boundaries, and the two sizes vary from round to
    // round, so both growing and shrinking assignments occur.
    moved = b;
    EXPECT_EQ(moved, b);
    moved = std::move(copy);
    EXPECT_EQ(moved, b);
    moved |= a;
    EXPECT_EQ(members(moved), either);
    const ChunkRanges& same = moved;
    // `same` is `moved` itself. An assignment that released its own boundaries before copying them
    // would lose the contents here.
    moved = same;
    EXPECT_EQ(members(moved), either);
  }
}

}  // namespace
}  // namespace brennoak::verified
