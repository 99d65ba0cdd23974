/*
 * Tests both ways of reading a hash sequence: whole from its bytes, and streamed from a blob held
 * in an in-memory store. The streaming test runs its cases one after another in a single
 * coroutine. Each case puts a blob, drains a reader over it with read_all, and checks the
 * collected indexes, hashes or error count.
 */
#include "blobs/hashseq/hashseq.h"

#include <gtest/gtest.h>

#include "blobs/store/mem/mem_store.h"
#include "platform/blake3/blake3.h"

namespace brennoak::blobs {
namespace {

using runtime::Task;

// Child i is the hash of the eight bytes of the integer i, so the inputs differ unless
// repeat_first sets the last one to 0: with n = 3 they are 0, 1, 0.
std::vector<std::uint8_t> seq_bytes(std::size_t n, bool repeat_first = false) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t v = repeat_first && i == n - 1 ? 0 : i;
    auto h = blake3::hash(std::span(reinterpret_cast<const std::uint8_t*>(&v), sizeof v));
    out.insert(out.end(), h.begin(), h.end());
  }
  return out;
}

struct Read {
  std::vector<std::uint64_t> indexes;
  std::vector<Hash> hashes;
  int errors = 0;
};

Task<Read> read_all(api::Store store, Hash h, ChunkSet ranges) {
  api::ExportBaoRequest req{h, std::move(ranges)};
  auto reader = read_hash_seq(api::export_bao(store, req, 32));
  Read out;
  for (;;) {
    auto item = co_await reader.next();
    if (!item) break;
    if (auto* p = std::get_if<std::pair<std::uint64_t, Hash>>(&*item)) {
      out.indexes.push_back(p->first);
      out.hashes.push_back(p->second);
    } else {
      EXPECT_EQ(display(*std::get<ErrorPtr>(*item)), "invalid hash sequence");
      ++out.errors;
    }
  }
  co_return out;
}

Task<Hash> put(api::Store store, std::vector<std::uint8_t> bytes) {
  api::AddBytesOptions opts{Bytes(std::move(bytes))};
  auto t = co_await api::add_bytes(store, opts).with_tag();
  // A failed add yields the all-zero hash rather than stopping the test here.
  co_return t ? t->hash : Hash{};
}

TEST(HashSeq, WholeReading) {
  EXPECT_TRUE(hash_seq_from_bytes({})->empty());
  std::vector<std::uint8_t> ragged(33);
  EXPECT_EQ(hash_seq_from_bytes(ragged).error().own_text(), "invalid hash sequence");
  // Both children are the same hash, so a size of 2 shows that duplicates are kept.
  auto two = seq_bytes(2, true);
  auto hs = hash_seq_from_bytes(two);
  ASSERT_TRUE(hs);
  EXPECT_EQ(hs->size(), 2u);
}

TEST(HashSeq, StreamingReader) {
  auto rt = std::move(*runtime::Runtime::build({.workers = 2, .thread_name = "hs-test", .blocking_threads = 1}));
  auto store = store::mem_store_new(*rt);
  rt->block_on([](api::Store store) -> Task<void> {
    Hash empty = co_await put(store, {});
    auto none = co_await read_all(store, empty, ChunkSet::all());
    EXPECT_TRUE(none.indexes.empty());
    EXPECT_EQ(none.errors, 0);

    Hash ragged = co_await put(store, std::vector<std::uint8_t>(33, 1));
    auto r = co_await read_all(store, ragged, ChunkSet::all());
    EXPECT_TRUE(r.indexes.empty());
    EXPECT_EQ(r.errors, 1);

    // 1024 hashes make 32768 bytes, which is 32 chunks or two chunk groups.
    auto bytes = seq_bytes(1024);
    Hash big = co_await put(store, bytes);
    auto all = co_await read_all(store, big, ChunkSet::all());
    EXPECT_EQ(all.indexes.size(), 1024u);
    bool in_order = true;
    for (std::size_t i = 0; i < all.indexes.size(); ++i) in_order = in_order && all.indexes[i] == i;
    EXPECT_TRUE(in_order);
    // Chunk 16 starts at byte 16384, and 16384 / 32 = 512, so children 512 to 1023 remain.
    auto second = co_await read_all(store, big, ChunkSet::from(16));
    EXPECT_EQ(second.indexes.size(), 512u);
    // A failed EXPECT lets the test run on, and front() on an empty vector is undefined.
    if (!second.indexes.empty()) {
      EXPECT_EQ(second.indexes.front(), 512u);
    }

    Hash dup = co_await put(store, seq_bytes(3, true));
    auto d = co_await read_all(store, dup, ChunkSet::all());
    EXPECT_TRUE(d.hashes.size() == 3 && d.hashes[0] == d.hashes[2]);
    co_await api::shutdown(store);
  }(store));
}

}  // namespace
}  // namespace brennoak::blobs
