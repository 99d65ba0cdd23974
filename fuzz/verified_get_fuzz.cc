// Any bytes as an owner's response on "/peer-bytes/4" for a given hash and ranges, read by the
// get side into a store as a download does: nothing crashes or hangs, and whatever the store
// ends up holding as complete is exactly the blob the hash names.
//
// The first bytes choose the blob and the ranges; then either the rest is the response as it
// is, or it edits the blob's true verified stream (bytes flipped, the stream cut or lengthened),
// so that the fuzzer reaches deep into streams that are almost right.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "blobs/api/blobs.h"
#include "blobs/get/fetch.h"
#include "blobs/store/mem/mem_store.h"
#include "blobs/util/memory_stream.h"
#include "platform/blake3/blake3.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task_handle.h"
#include "platform/verified/verified.h"

namespace {
using namespace brennoak;
using runtime::Task;

struct Blob {
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> outboard;
  blobs::Hash hash;
};

Blob make_blob(std::size_t n, std::uint8_t seed) {
  Blob b;
  b.data.resize(n);
  for (std::size_t i = 0; i < n; ++i) b.data[i] = static_cast<std::uint8_t>(i * 13 + seed + i / 1013);
  auto tree = verified::hash_and_outboard(b.data);
  b.outboard = tree.outboard;
  b.hash = blobs::Hash{blake3::hash(std::span<const std::uint8_t>(b.data))};
  return b;
}

struct World {
  std::unique_ptr<runtime::Runtime> rt;
  std::optional<blobs::api::Store> store;
  // One chunk, one chunk group, two groups, three groups (two levels of parents).
  std::vector<Blob> blobs;
};

World& world() {
  static World* w = [] {
    auto* made = new World;
    made->rt = std::move(*runtime::Runtime::build({.workers = 1, .thread_name = "fuzz", .blocking_threads = 1}));
    made->store.emplace(blobs::store::mem_store_new(*made->rt));
    for (auto [n, seed] : {std::pair<std::size_t, std::uint8_t>{1000, 1}, {16384, 2}, {20000, 3}, {40000, 4}})
      made->blobs.push_back(make_blob(n, seed));
    return made;
  }();
  return *w;
}

verified::ChunkRanges ranges_of(std::uint8_t pick) {
  switch (pick % 5) {
    case 0: return verified::ChunkRanges::all();
    case 1: return verified::ChunkRanges::range(0, 1);
    case 2: return verified::ChunkRanges::range(16, 40);
    case 3: return verified::ChunkRanges::from(pick / 5);
    default: return verified::ChunkRanges::range(pick / 5, pick / 5 + 3);
  }
}

// The owner's side: reads the request, writes the response, finishes.
Task<void> answer(peer::Connection conn, std::vector<std::uint8_t> response) {
  auto bi = co_await conn.accept_bi();
  if (!bi) co_return;
  (void)co_await bi->recv.read_to_end(blobs::get::kMaxRequestSize);
  (void)co_await bi->send.write_all(response);
  (void)bi->send.finish();
  co_await conn.closed();
}

Task<void> one(World& w, const Blob& blob, verified::ChunkRanges ranges, std::vector<std::uint8_t> response) {
  auto [client, server] = blobs::memory_connection_pair(w.rt->executor());
  runtime::TaskHandle owner = runtime::spawn_task(w.rt->executor(), answer(server, std::move(response)));
  blobs::RangeRequest request{blob.hash, blobs::OffsetRanges::from_entries({{0, ranges}, {1, {}}})};
  std::optional<blobs::Bytes> whole;
  auto got = co_await blobs::get::get_into_store(client, std::move(request), *w.store, std::nullopt, &whole);
  if (got) {
    if (whole && (whole->size() != blob.data.size() || !std::equal(blob.data.begin(), blob.data.end(), whole->span().begin())))
      __builtin_trap();
  } else {
    (void)got.error().message();
  }
  client.close(0, "done");
  owner.abort();
  // Whatever the store holds whole must be the blob itself.
  auto status = co_await blobs::api::blob_status(*w.store, blob.hash);
  if (status && std::holds_alternative<blobs::api::BlobComplete>(*status)) {
    auto back = co_await blobs::api::export_bao_stream(*w.store, blob.hash);
    if (!back || back->size() != blob.data.size() ||
        !std::equal(blob.data.begin(), blob.data.end(), back->span().begin()))
      __builtin_trap();
  }
  (void)co_await blobs::api::delete_blobs(*w.store, {blob.hash}, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  World& w = world();
  const Blob& blob = w.blobs[data[0] % w.blobs.size()];
  const auto ranges = ranges_of(data[1]);
  const bool edit = data[2] & 1;
  std::span<const std::uint8_t> rest(data + 3, size - 3);
  std::vector<std::uint8_t> response;
  if (!edit) {
    response.assign(rest.begin(), rest.end());
  } else {
    verified::MemoryReadAt d(blob.data), o(blob.outboard);
    response = *verified::encode_stream(blob.data.size(), ranges, d, o);
    // Edits of three bytes each: a position (two bytes) and what to xor there; position 0xFFFF
    // cuts the stream at the xor byte's multiple of 1024, 0xFFFE adds the byte at the end.
    for (std::size_t at = 0; at + 3 <= rest.size(); at += 3) {
      const std::size_t pos = std::size_t{rest[at]} << 8 | rest[at + 1];
      const std::uint8_t x = rest[at + 2];
      if (pos == 0xFFFF) {
        response.resize(std::min<std::size_t>(response.size(), std::size_t{x} * 1024));
      } else if (pos == 0xFFFE) {
        response.push_back(x);
      } else if (!response.empty()) {
        response[(pos * 37) % response.size()] ^= x;
      }
    }
  }
  w.rt->block_on(one(w, blob, ranges, std::move(response)));
  return 0;
}
