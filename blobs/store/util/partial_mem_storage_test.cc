/*
 * Checks the memory buffers from the bottom up: sparse writes and gaps, the size record, the
 * mapping from nodes to outboard places, and then batches and reads that combine them. Expected
 * hashes come from blake3::hash and hash_subtree, so the outboard is compared with values computed
 * by another route.
 */
#include "blobs/store/util/partial_mem_storage.h"

#include <gtest/gtest.h>

#include "platform/blake3/blake3.h"

namespace brennoak::blobs::store {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // i * 7 alone repeats every 256 bytes and would make all 1024-byte chunks equal; adding i / 1024
  // shifts each chunk's values, so swapped chunks would show up.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + i / 1024);
  return v;
}

TEST(SparseMemFile, WritesReadsAndGaps) {
  SparseMemFile f;
  std::vector<std::uint8_t> four = {1, 2, 3, 4};
  ASSERT_TRUE(f.write_at(10, four));
  EXPECT_EQ(f.size(), 14u);
  EXPECT_EQ(f.written(), ChunkSet::range(10, 14));
  EXPECT_EQ(f.read_at(0, 10)->to_vector(), std::vector<std::uint8_t>(10, 0));
  // The file ends at 14, so only 2 of the 4 bytes asked for exist and nothing is returned.
  EXPECT_EQ(f.read_at(12, 4).error().message(), "failed to fill whole buffer");
  EXPECT_TRUE(f.read_at(100, 0));
  std::vector<std::uint8_t> ten(10, 9);
  ASSERT_TRUE(f.write_at(0, ten));
  EXPECT_EQ(f.written(), ChunkSet::range(0, 14));
  // Only 1 can be added to this offset before it wraps, so 4 bytes are refused and the size stays
  // 14.
  EXPECT_EQ(f.write_at(UINT64_MAX - 1, four).error().kind(), IoKind::InvalidInput);
  EXPECT_EQ(f.size(), 14u);

  EXPECT_TRUE(sparse_into_bytes(SparseMemFile{})->empty());
  SparseMemFile gappy;
  std::vector<std::uint8_t> a(4, 1), b(4, 2), c(6, 3);
  gappy.write_at(0, a);
  // Bytes 4 and 5 are never written, though the buffer is 10 bytes long.
  gappy.write_at(6, b);
  EXPECT_EQ(sparse_into_bytes(gappy).error().message(), "SparseMemFile has gaps");
  SparseMemFile whole;
  whole.write_at(0, c);
  // Overlap is allowed: 0 to 6 and 4 to 10 merge into one range of 10 bytes.
  whole.write_at(4, c);
  EXPECT_EQ(sparse_into_bytes(whole)->size(), 10u);
}

TEST(SizeRecordTest, OnlyMovesForward) {
  SizeRecord r{20000, 50000};
  r.set(0, 30000);
  EXPECT_EQ(r, (SizeRecord{20000, 50000}));
  r.set(40000, 60000);
  EXPECT_EQ(r, (SizeRecord{40000, 60000}));
}

// 40000 bytes make three groups: node 31 is the root at place 0, node 15 joins the first two
// groups at place 1, and node 47 has no place because there is no fourth group. At 65536 bytes
// that group exists, so 47 follows 31 and 15 at place 2.
TEST(Outboard, PlacesOfChunkLevelNodes) {
  struct Case {
    std::uint64_t size, node;
    std::optional<std::uint64_t> place;
  } cases[] = {
      {32768, 15, 0},  {16385, 15, 0},       {16384, 15, std::nullopt}, {40000, 31, 0},
      {40000, 15, 1},  {65536, 47, 2},       {65536, 7, std::nullopt},  {40000, 47, std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(outboard_place(c.node, c.size), c.place) << c.size << " " << c.node;
}

TEST(Outboard, ComputedFromGroups) {
  auto small = pattern(16384);
  auto r = compute_outboard(small);
  EXPECT_TRUE(r.outboard.empty());
  EXPECT_EQ(r.hash.bytes, blake3::hash(small));

  // One byte past a group is the smallest blob with a stored pair.
  auto data = pattern(16385);
  auto ob = compute_outboard(data);
  ASSERT_EQ(ob.outboard.size(), 64u);
  auto left = hash_subtree(0, std::span(data).first(16384), false);
  // 16 is the index of the chunk where the right group starts, 16384 / 1024; BLAKE3 mixes the
  // chunk index into the hash, so starting at 0 would give another value.
  auto right = hash_subtree(16, std::span(data).subspan(16384), false);
  EXPECT_EQ(0, std::memcmp(ob.outboard.data(), left.data(), 32));
  EXPECT_EQ(0, std::memcmp(ob.outboard.data() + 32, right.data(), 32));
  EXPECT_EQ(ob.hash.bytes, blake3::hash(data));
}

TEST(PartialWrite, BatchesOfVerifiedItems) {
  PartialBlobStorage s;
  api::BaoParent inner{7, {}, {}};         // inside one group: skipped
  api::BaoParent root{15, {1}, {2}};       // the parent of groups 0 and 1
  std::vector<api::BaoContentItem> items = {inner, root,
                                            api::BaoLeaf{16384, Bytes(std::vector<std::uint8_t>(10, 5))}};
  ASSERT_TRUE(partial_mem_write_batch(s, 16394, items));
  EXPECT_EQ(s.outboard.size(), 64u);
  EXPECT_EQ(s.outboard.buffer()[0], 1);
  EXPECT_EQ(s.outboard.buffer()[32], 2);
  EXPECT_EQ(s.size, (SizeRecord{16384, 16394}));
  // The lone leaf ends at 16384 + 10, and the bytes before it are zero fill.
  EXPECT_EQ(s.data.size(), 16394u);

  // For 16,384 bytes node 15 has no place.
  PartialBlobStorage one;
  std::vector<api::BaoContentItem> parents = {root};
  ASSERT_TRUE(partial_mem_write_batch(one, 16384, parents));
  EXPECT_EQ(one.outboard.size(), 0u);

  // Leaves at 4096 (size 9000), then at 0 (size 5000): the record stays at (4096, 9000).
  PartialBlobStorage rec;
  std::vector<api::BaoContentItem> leaves = {api::BaoLeaf{4096, Bytes(std::vector<std::uint8_t>(4))}};
  partial_mem_write_batch(rec, 9000, leaves);
  leaves = {api::BaoLeaf{0, Bytes(std::vector<std::uint8_t>(4))}};
  partial_mem_write_batch(rec, 5000, leaves);
  EXPECT_EQ(rec.size, (SizeRecord{4096, 9000}));
}

TEST(MemStorage, ReadsAndPairs) {
  auto data = pattern(40000);
  auto ob = compute_outboard(data);
  BlobStorage complete = CompleteBlobStorage{Bytes(data), Bytes(ob.outboard)};
  EXPECT_EQ(current_size(complete), 40000u);
  EXPECT_TRUE(entry_bitfield(complete).is_complete());
  EXPECT_EQ(mem_read_data_at(complete, 39990, 20).error().kind(), IoKind::UnexpectedEof);
  auto pair = mem_load_pair(complete, 15, 40000);
  ASSERT_TRUE(pair && *pair);
  // Node 15 is at place 1, after the root's pair, hence the 64-byte offset.
  EXPECT_EQ(0, std::memcmp((*pair)->data(), ob.outboard.data() + 64, 64));
  EXPECT_FALSE(*mem_load_pair(complete, 7, 40000));

  BlobStorage partial = PartialBlobStorage{};
  EXPECT_EQ(current_size(partial), 0u);
  // Node 31 does have place 0 in a tree of this size, but the outboard is still empty, so this is
  // an error and not an empty result.
  EXPECT_EQ(mem_load_pair(partial, 31, 40000).error().message(), "short read");

  // Both ends round up to 2, since the leaf starts inside chunk 1 and ends at 2048.
  EXPECT_EQ(leaf_chunks(1500, 548), ChunkSet());
  EXPECT_EQ(leaf_chunks(0, 2048), ChunkSet::range(0, 2));
}

}  // namespace
}  // namespace brennoak::blobs::store
