/*
 * Runs fetches against a scripted peer and checks both the events that come out and the bytes the
 * store holds afterwards. The fixture owns a runtime and an in-memory store. A test fills a
 * Provider with blobs and a mode, provide serves it on one end of a connection, and fetch_all
 * reads the fetch on the other end. The Provider is shared, so it also tells the test what the
 * peer was asked. Later tests put a task of their own in the store's place to forget, count or
 * delay commands, go over loopback QUIC, or call the stream adapters directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "blobs/api/blobs.h"
#include "blobs/get/fetch.h"
#include "blobs/get/get_error.h"
#include "blobs/get/remote.h"
#include "blobs/store/mem/mem_store.h"
#include "blobs/store/util/partial_mem_storage.h"
#include "blobs/util/memory_stream.h"
#include "blobs/util/stream.h"
#include "platform/blake3/blake3.h"
#include "platform/runtime/select.h"
#include "platform/verified/verified.h"
#include "tests/support/blobs/blob_import.h"

namespace brennoak::blobs::get {
namespace {

using runtime::Task;
using namespace std::chrono_literals;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  // Without the i / 1013 term the bytes would repeat every 256, which makes all whole 1024-byte
  // chunks equal, and a chunk stored in the wrong place would go unseen. With it and seed 1, byte
  // 0 is 1 and byte 1024 is 2. Different seeds give blobs with different hashes.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 13 + seed + i / 1013);
  return v;
}
Hash hash_of(std::span<const std::uint8_t> d) { return Hash{blake3::hash(d)}; }

// The root of a hash sequence: the children's hashes one after another.
std::vector<std::uint8_t> sequence_of(std::initializer_list<const std::vector<std::uint8_t>*> children) {
  std::vector<std::uint8_t> seq;
  for (const auto* c : children) {
    Hash h = hash_of(*c);
    seq.insert(seq.end(), h.bytes.begin(), h.bytes.end());
  }
  return seq;
}

// A peer that serves blobs by the get protocol, or misbehaves as told.
struct Provider {
  // Silent: reads the request, then answers nothing until the connection ends.
  enum class Mode { Normal, ResetBeforeHeader, EndBeforeHeader, Tamper, ExtraByte, ZeroSize, CloseConnection, Silent };
  Mode mode = Mode::Normal;
  std::uint64_t code = 0;
  std::map<Hash, std::vector<std::uint8_t>> blobs;
  // Writes in pieces of this many bytes (0: each blob at once); ends the stream after `cut_at`
  // bytes of the response when set.
  std::size_t piece = 0;
  std::optional<std::size_t> cut_at;
  // Runs on across the blobs of one response and counts size headers and parents as well as
  // leaves, so that cut_at is a position in the stream and not in a blob.
  std::size_t written = 0;
  // What the peer saw.
  bool accepted = false;
  std::optional<RangeRequest> request;
  // Atomic because a test polls it while provide is still running on the runtime's workers.
  std::atomic<bool> silent_heard{false};
};

// False once the response was cut.
Task<bool> write_blob(peer::SendStream& send, const std::vector<std::uint8_t>& data, const ChunkSet& ranges,
                      Provider& p) {
  auto ob = verified::hash_and_outboard(data);
  verified::MemoryReadAt d(data), o(ob.outboard);
  auto bytes = *verified::encode_stream(data.size(), ranges, d, o);
  // The encoding ends with leaf data, so flipping one bit of the last byte spoils the last leaf
  // and leaves the size, the parents and the earlier leaves as they were.
  if (p.mode == Provider::Mode::Tamper) bytes.back() ^= 1;
  std::span<const std::uint8_t> left(bytes);
  // The inner min keeps the subtraction from wrapping below zero once `written` has passed the
  // cut. With cut_at 20000 and nothing written, 20000 bytes of a 40,136-byte encoding go out; a
  // later blob would get none.
  if (p.cut_at) left = left.first(std::min(left.size(), *p.cut_at - std::min(*p.cut_at, p.written)));
  // With nothing left to send the step is 0, but the loop then never starts, so it cannot spin.
  std::size_t step = p.piece ? p.piece : left.size();
  for (std::size_t at = 0; at < left.size(); at += step) {
    auto part = left.subspan(at, std::min(step, left.size() - at));
    co_await send.write_all(part);
  }
  p.written += left.size();
  co_return left.size() == bytes.size();
}

Task<void> provide(peer::Connection conn, std::shared_ptr<Provider> p) {
  // Closes before accepting a stream, so that the fetch fails at its first step, opening one.
  if (p->mode == Provider::Mode::CloseConnection) {
    conn.close(p->code, "refused");
    co_return;
  }
  auto bi = co_await conn.accept_bi();
  if (!bi) co_return;
  p->accepted = true;
  // Reading to the end means that the peer answers only after the fetch has finished its sending
  // side. The limit equals kMaxRequestSize.
  auto req_bytes = co_await bi->recv.read_to_end(1 << 20);
  if (!req_bytes) co_return;
  std::size_t pos = 0;
  auto req = decode_get_request(*req_bytes, pos);
  if (!req) co_return;
  // Kept before the mode is looked at, so a test can see the request of a peer that then
  // misbehaves.
  p->request = *req;
  if (p->mode == Provider::Mode::Silent) {
    p->silent_heard = true;
    co_await conn.closed();
    co_return;
  }
  if (p->mode == Provider::Mode::ResetBeforeHeader) {
    (void)bi->send.reset(p->code);
    // Waiting here keeps `conn` and `bi` alive in this coroutine until the connection ends, so
    // that the reset is what the fetch sees, not the loss of the peer's handles. The other modes
    // wait for the same reason.
    co_await conn.closed();
    co_return;
  }
  if (p->mode == Provider::Mode::EndBeforeHeader) {
    (void)bi->send.finish();
    co_await conn.closed();
    co_return;
  }
  std::vector<Hash> children;
  auto walk = req->ranges.walk();
  while (auto next = walk.next()) {
    Hash h = req->hash;
    // Offset 0 of a request is the root itself and offset n is child n - 1 of the hash sequence.
    // The children are read from the root blob the first time one is asked for.
    if (next->first > 0) {
      if (children.empty() && p->blobs.contains(req->hash)) {
        auto& root = p->blobs[req->hash];
        for (std::size_t i = 0; i + 32 <= root.size(); i += 32) {
          Hash c;
          std::memcpy(c.bytes.data(), root.data() + i, 32);
          children.push_back(c);
        }
      }
      // A request made without knowing the root is open-ended, so the walk can go past the last
      // child; this is where the answer ends.
      if (next->first - 1 >= children.size()) break;
      h = children[next->first - 1];
    }
    auto it = p->blobs.find(h);
    if (it == p->blobs.end()) break;
    if (p->mode == Provider::Mode::ZeroSize) {
      // Eight zero bytes are a size header that announces an empty blob. The peer then stops, and
      // the fetch has to notice that an empty blob does not have the hash it asked for.
      std::vector<std::uint8_t> zero(8);
      co_await bi->send.write_all(zero);
      break;
    }
    if (!co_await write_blob(bi->send, it->second, *next->second, *p)) break;
  }
  if (p->mode == Provider::Mode::ExtraByte) {
    // Follows the last blob on the same stream, where the fetch expects the end.
    std::vector<std::uint8_t> one = {7};
    co_await bi->send.write_all(one);
  }
  (void)bi->send.finish();
  co_await conn.closed();
}

struct Outcome {
  std::optional<Stats> stats;
  std::optional<GetError> error;
  std::vector<std::uint64_t> progress;
};

Task<Outcome> fetch_all(api::Store store, peer::Connection conn, HashAndFormat content) {
  Outcome out;
  auto f = fetch_content(store, conn, content);
  // Reads past the final event until next() gives none, so an event after Done or Failed would be
  // seen too and would overwrite what was noted.
  for (;;) {
    auto e = co_await f.next();
    if (!e) break;
    if (auto* p = std::get_if<FetchProgressEvent>(&*e)) out.progress.push_back(p->payload_bytes_read);
    if (auto* d = std::get_if<FetchDone>(&*e)) out.stats = d->stats;
    if (auto* x = std::get_if<FetchFailed>(&*e)) out.error = x->error;
  }
  // The close also lets provide go, which waits for the end of the connection in every mode that
  // answered. It must come after the last event, or it would break the fetch itself. Each
  // connection therefore serves one fetch_all.
  conn.close(0, "done");
  co_return out;
}

using brennoak::testing::import_partial;

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = runtime::Runtime::build({.workers = 3, .thread_name = "get-test", .blocking_threads = 1});
    ASSERT_TRUE(rt);
    rt_ = std::move(*rt);
    store_.emplace(store::mem_store_new(*rt_));
  }
  void TearDown() override {
    // The store is shut down through block_on, which needs a running runtime, so the runtime goes
    // second. A test that shuts the store down itself has to put a new one in its place.
    rt_->block_on(api::shutdown(*store_));
    rt_->shutdown();
  }
  // Runs one fetch of `content` against the provider over an in-memory connection.
  Outcome fetch(std::shared_ptr<Provider> p, HashAndFormat content) {
    auto [client, server] = memory_connection_pair(rt_->executor());
    // A peer that closes at once has closed before the request goes out; otherwise the close
    // could race the request and land at any step.
    if (p->mode == Provider::Mode::CloseConnection) {
      rt_->block_on(provide(server, p));
    } else {
      asio::co_spawn(rt_->executor(), provide(server, p), asio::detached);
    }
    return rt_->block_on(fetch_all(*store_, client, content));
  }
  std::unique_ptr<runtime::Runtime> rt_;
  std::optional<api::Store> store_;
};

TEST_F(FetchTest, ARawBlobArrivesVerified) {
  auto p = std::make_shared<Provider>();
  auto data = pattern(10000);
  p->blobs[hash_of(data)] = data;
  auto out = fetch(p, {hash_of(data), BlobFormat::Raw});
  ASSERT_TRUE(out.stats) << display(*out.error);
  EXPECT_EQ(out.stats->counters.payload_bytes_read, 10000u);
  // 10,000 bytes fit into one group of 16 KiB, so there are no parents: beside the payload only
  // the 8-byte size header is read, and the single leaf gives the single progress event.
  EXPECT_EQ(out.stats->counters.other_bytes_read, 8u);
  EXPECT_EQ(out.stats->counters.other_bytes_written, get_request_encoded_size(*p->request));
  EXPECT_EQ(out.progress, std::vector<std::uint64_t>{10000});
  auto back = rt_->block_on(api::export_bao_stream(*store_, hash_of(data)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_vector(), data);

  // Now complete: one Done with zero counters, and the peer is never asked.
  auto again = std::make_shared<Provider>();
  // This provider has no blobs and would answer nothing useful, so the fetch can succeed only from
  // what the first one stored.
  auto second = fetch(again, {hash_of(data), BlobFormat::Raw});
  ASSERT_TRUE(second.stats);
  EXPECT_EQ(second.stats->counters, RequestCounters{});
  EXPECT_FALSE(again->accepted);
}

TEST_F(FetchTest, APartialBlobResumesWithOnlyTheMissingRanges) {
  auto data = pattern(100000, 4);
  Hash h = hash_of(data);
  // Chunks are 1024 bytes, so chunks 0 to 31 are the first 32,768 bytes, or two whole groups.
  ASSERT_TRUE(rt_->block_on(import_partial(*store_, data, ChunkSet::range(0, 32))));
  auto presence = rt_->block_on(local_info(*store_, {h, BlobFormat::Raw}));
  ASSERT_TRUE(presence);
  EXPECT_FALSE(local_info_is_complete(*presence));
  EXPECT_EQ(local_info_bytes(*presence), 32768u);

  auto p = std::make_shared<Provider>();
  p->blobs[h] = data;
  auto out = fetch(p, {h, BlobFormat::Raw});
  ASSERT_TRUE(out.stats) << display(*out.error);
  ASSERT_TRUE(p->request);
  // The rest is asked for as an open range and not as chunks 32 to 97, and offset 1 stays empty
  // because a raw blob has no children.
  EXPECT_EQ(p->request->ranges.ranges_at(0), ChunkSet::all() - ChunkSet::range(0, 32));
  EXPECT_TRUE(p->request->ranges.ranges_at(1).is_empty());
  EXPECT_EQ(out.stats->counters.payload_bytes_read, 100000u - 32768u);
  auto back = rt_->block_on(api::export_bao_stream(*store_, h));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_vector(), data);
}

TEST_F(FetchTest, PeerRefusalsAndBrokenStreams) {
  auto data = pattern(3000, 9);
  Hash h = hash_of(data);
  struct Case {
    Provider::Mode mode;
    std::uint64_t code;
    GetError::Kind kind;
    std::optional<std::uint64_t> stream_code;
    std::string text;
  } cases[] = {
      {Provider::Mode::ResetBeforeHeader, 2, GetError::Kind::AtBlobHeaderNext, 2, "io: stream reset by peer: error 2"},
      {Provider::Mode::CloseConnection, 1, GetError::Kind::InitialNext, 1, ""},
      {Provider::Mode::EndBeforeHeader, 0, GetError::Kind::AtBlobHeaderNext, std::nullopt, "not found"},
      {Provider::Mode::Tamper, 0, GetError::Kind::Decode, std::nullopt, "leaf hash mismatch: 0"},
      {Provider::Mode::ZeroSize, 0, GetError::Kind::Decode, std::nullopt, "leaf hash mismatch: 0"},
  };
  // The cases share one blob and one store. That works because each of them must leave the blob
  // incomplete; if one completed it, the next fetch would be Done without asking the peer. An
  // empty text means that the text is not compared.
  for (const auto& c : cases) {
    auto p = std::make_shared<Provider>();
    p->mode = c.mode;
    p->code = c.code;
    p->blobs[h] = data;
    auto out = fetch(p, {h, BlobFormat::Raw});
    ASSERT_TRUE(out.error) << static_cast<int>(c.mode);
    EXPECT_EQ(out.error->kind(), c.kind) << display(*out.error);
    // Only the reset and the close carry a code. The tampered leaf and the zero size are found by
    // the fetch itself, as a DecodeError that is not of kind Read, so stream_error_code answers
    // none.
    EXPECT_EQ(stream_error_code(*out.error), c.stream_code) << display(*out.error);
    if (!c.text.empty()) {
      EXPECT_EQ(display(*out.error), c.text);
    }
  }
  // Nothing wrong arrived in the store.
  auto status = rt_->block_on(api::blob_status(*store_, h));
  ASSERT_TRUE(status);
  EXPECT_FALSE(std::holds_alternative<api::BlobComplete>(*status));
}

TEST_F(FetchTest, ExtraBytesAfterTheLastBlobAreLoggedOnly) {
  auto p = std::make_shared<Provider>();
  p->mode = Provider::Mode::ExtraByte;
  auto data = pattern(500, 3);
  p->blobs[hash_of(data)] = data;
  auto out = fetch(p, {hash_of(data), BlobFormat::Raw});
  EXPECT_TRUE(out.stats);
}

// However the response is cut into pieces it lands the same; one that ends early fails at the
// item it ends in and leaves what was verified before it in the store.
TEST_F(FetchTest, AResponseInAnyPiecesOrCutShort) {
  // 40,000 bytes are three groups: the size, two parents, then leaves at 136, 16,520 and
  // 32,904 (40,136 bytes in all).
  struct Case {
    std::size_t piece;
    std::optional<std::size_t> cut_at;
    std::string error;  // empty: the blob arrives whole
    std::uint64_t kept;  // bytes the store holds afterwards
  } cases[] = {
      {1, std::nullopt, "", 40000},
      {1000, std::nullopt, "", 40000},
      {16384 + 7, std::nullopt, "", 40000},
      {3, 4, "io: ", 0},                           // inside the size
      {0, 100, "parent not found 1", 0},           // inside the second parent
      {0, 16520, "chunk not found 3", 16384},      // between two leaves
      {5, 20000, "chunk not found 3", 16384},      // inside a leaf
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // A seed for each case gives each its own hash; with a shared one, the blob stored by the
    // first case would spare the others the transfer.
    auto data = pattern(40000, static_cast<std::uint8_t>(20 + i));
    Hash h = hash_of(data);
    auto p = std::make_shared<Provider>();
    p->piece = c.piece;
    p->cut_at = c.cut_at;
    p->blobs[h] = data;
    auto out = fetch(p, {h, BlobFormat::Raw});
    if (c.error.empty()) {
      ASSERT_TRUE(out.stats) << i << ": " << display(*out.error);
      EXPECT_EQ(out.stats->counters.payload_bytes_read, 40000u) << i;
      // Parents report the count as it stands.
      EXPECT_EQ(out.progress, (std::vector<std::uint64_t>{0, 0, 16384, 32768, 40000})) << i;
    } else {
      ASSERT_TRUE(out.error) << i;
      EXPECT_EQ(display(*out.error), c.error) << i;
    }
    auto presence = rt_->block_on(local_info(*store_, {h, BlobFormat::Raw}));
    ASSERT_TRUE(presence);
    // Leaves are verified whole, so a part of one is not kept. A cut at 20,000 comes 3,480 bytes
    // into the second leaf, which starts at 16,520, and the store holds only the first leaf's
    // 16,384 bytes.
    EXPECT_EQ(local_info_bytes(*presence), c.kept) << i;
  }

  // A hash sequence in pieces of 13 bytes: each child's size and leaves follow on one stream.
  auto a = pattern(2000, 41), b = pattern(40000, 42);
  auto seq = sequence_of({&a, &b});
  auto p = std::make_shared<Provider>();
  p->piece = 13;
  p->blobs[hash_of(a)] = a;
  p->blobs[hash_of(b)] = b;
  p->blobs[hash_of(seq)] = seq;
  auto out = fetch(p, {hash_of(seq), BlobFormat::HashSeq});
  ASSERT_TRUE(out.stats) << display(*out.error);
  // The root's own 64 bytes, two hashes of 32, count as payload like the children's bytes.
  EXPECT_EQ(out.stats->counters.payload_bytes_read, 64u + 2000u + 40000u);
  auto presence = rt_->block_on(local_info(*store_, {hash_of(seq), BlobFormat::HashSeq}));
  ASSERT_TRUE(presence);
  EXPECT_TRUE(local_info_is_complete(*presence));
}

// A response that arrives whole with its last leaf tampered with: the items checked with it are
// refused from that leaf on, and the two leaves before it, which verified, are in the store.
TEST_F(FetchTest, ATamperedLeafKeepsWhatVerifiedBeforeIt) {
  auto data = pattern(40000, 71);
  const Hash h = hash_of(data);
  auto p = std::make_shared<Provider>();
  p->mode = Provider::Mode::Tamper;
  p->blobs[h] = data;
  auto out = fetch(p, {h, BlobFormat::Raw});
  ASSERT_TRUE(out.error);
  // The last of the three leaves starts at byte 32,768, which is chunk 32. The two before it make
  // up the 32,768 bytes found below.
  EXPECT_EQ(display(*out.error), "leaf hash mismatch: 32");
  auto presence = rt_->block_on(local_info(*store_, {h, BlobFormat::Raw}));
  ASSERT_TRUE(presence);
  EXPECT_EQ(local_info_bytes(*presence), 32768u);
}

// Leaves reach the store as views of the reader's buffer: a blob many buffers long, which the
// store takes while the reader goes on reading, arrives byte for byte.
TEST_F(FetchTest, ALargeBlobArrivesWholeWhileTheStoreLagsTheReader) {
  auto data = pattern(4 << 20, 51);
  auto p = std::make_shared<Provider>();
  p->piece = 100003;  // reads end inside leaves, so each refill carries a part of one over
  p->blobs[hash_of(data)] = data;
  auto out = fetch(p, {hash_of(data), BlobFormat::Raw});
  ASSERT_TRUE(out.stats) << display(*out.error);
  auto back = rt_->block_on(api::export_bao_stream(*store_, hash_of(data)));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->to_vector() == data);
}

TEST_F(FetchTest, HashSequencesBringTheirChildren) {
  auto a = pattern(2000, 1), b = pattern(20000, 2);
  auto seq = sequence_of({&a, &b});
  auto p = std::make_shared<Provider>();
  p->blobs[hash_of(a)] = a;
  p->blobs[hash_of(b)] = b;
  p->blobs[hash_of(seq)] = seq;
  auto out = fetch(p, {hash_of(seq), BlobFormat::HashSeq});
  ASSERT_TRUE(out.stats) << display(*out.error);
  EXPECT_EQ(out.stats->counters.payload_bytes_read, 64u + 2000u + 20000u);
  auto presence = rt_->block_on(local_info(*store_, {hash_of(seq), BlobFormat::HashSeq}));
  ASSERT_TRUE(presence);
  EXPECT_TRUE(local_info_is_complete(*presence));
  EXPECT_EQ(local_info_bytes(*presence), 64u + 2000u + 20000u);

  // A root of 33 bytes is no sequence.
  std::vector<std::uint8_t> ragged(33, 5);
  // The provider splits the root into whole hashes and ignores the odd byte, so the refusal is the
  // fetch's own. BadRequest is not transparent: display gives its general text, and the cause is
  // found in source().
  auto q = std::make_shared<Provider>();
  q->blobs[hash_of(ragged)] = ragged;
  auto bad = fetch(q, {hash_of(ragged), BlobFormat::HashSeq});
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->kind(), GetError::Kind::BadRequest);
  EXPECT_EQ(display(*bad.error), "bad request");
  EXPECT_EQ(display(*bad.error->source()), "invalid hash sequence");
}

TEST_F(FetchTest, MissingRangesOfAHashSequence) {
  auto a = pattern(2000, 1), b = pattern(2000, 2), c = pattern(2000, 3);
  auto seq = sequence_of({&a, &b, &c});
  HashAndFormat content{hash_of(seq), BlobFormat::HashSeq};
  // Root absent: everything, open-ended.
  auto absent = rt_->block_on(local_info(*store_, content));
  ASSERT_TRUE(absent);
  // Until the root is there the number of children is unknown, so the request cannot name a last
  // offset and has to stay open.
  auto m0 = local_info_missing(*absent);
  EXPECT_TRUE(m0.ranges.is_open());
  EXPECT_EQ(m0.ranges.ranges_at(0), ChunkSet::all());

  auto put = [this](std::vector<std::uint8_t> d) {
    api::AddBytesOptions o{Bytes(std::move(d))};
    return rt_->block_on(api::add_bytes(*store_, o).with_tag()).has_value();
  };
  ASSERT_TRUE(put(seq));
  ASSERT_TRUE(put(a));
  ASSERT_TRUE(put(c));
  auto presence = rt_->block_on(local_info(*store_, content));
  ASSERT_TRUE(presence);
  EXPECT_FALSE(local_info_is_complete(*presence));
  EXPECT_EQ(presence->children->hashes.size(), 3u);
  // With the root present the children are known: a, b and c are offsets 1, 2 and 3. Only b is
  // absent, so offset 2 asks for everything, and offset 4, past the last child, asks for nothing.
  auto m = local_info_missing(*presence);
  EXPECT_TRUE(m.ranges.ranges_at(0).is_empty());
  EXPECT_TRUE(m.ranges.ranges_at(1).is_empty());
  EXPECT_EQ(m.ranges.ranges_at(2), ChunkSet::all());
  EXPECT_TRUE(m.ranges.ranges_at(3).is_empty());
  EXPECT_TRUE(m.ranges.ranges_at(4).is_empty());
  ASSERT_TRUE(put(b));
  auto full = rt_->block_on(local_info(*store_, content));
  ASSERT_TRUE(full);
  EXPECT_TRUE(local_info_is_complete(*full));
}

TEST_F(FetchTest, LocalPresenceOfRawBlobs) {
  // Nothing was stored beforehand: the empty blob counts as complete in a fresh store, with zero
  // bytes.
  auto empty = rt_->block_on(local_info(*store_, {empty_hash(), BlobFormat::Raw}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(local_info_is_complete(*empty));
  EXPECT_EQ(local_info_bytes(*empty), 0u);

  auto data = pattern(2500, 6);
  auto absent = rt_->block_on(local_info(*store_, {hash_of(data), BlobFormat::Raw}));
  ASSERT_TRUE(absent);
  EXPECT_EQ(local_info_bytes(*absent), 0u);
  auto all = local_info_missing(*absent);
  EXPECT_EQ(all.ranges.ranges_at(0), ChunkSet::all());
  EXPECT_TRUE(all.ranges.ranges_at(1).is_empty());

  // Chunks 0 and 2 present: 1024 + 452 bytes, chunk 1 missing.
  bool written = rt_->block_on([](api::Store store, std::vector<std::uint8_t> data) -> Task<bool> {
    // Feeds the import by hand, without a peer, because a fetch takes the blob in whole groups and
    // 2,500 bytes are one group; a hole at chunk 1 could not come from a transfer.
    auto handle = co_await api::import_bao(store, hash_of(data), data.size(), 4);
    if (!handle) co_return false;
    api::BaoContentItem first(api::BaoLeaf{0, Bytes::copy_from(std::span(data).first(1024))});
    api::BaoContentItem last(api::BaoLeaf{2048, Bytes::copy_from(std::span(data).subspan(2048))});
    co_await handle->items.send(std::move(first));
    co_await handle->items.send(std::move(last));
    { auto end = std::move(handle->items); }
    // The sender was moved into a scope of its own and destroyed there, which closes the channel
    // and tells the import that no more items come. Only then is its answer awaited; with the
    // sender still open the wait might not end.
    auto a = co_await handle->answer.recv();
    co_return a && *a;
  }(*store_, data));
  ASSERT_TRUE(written);
  auto presence = rt_->block_on(local_info(*store_, {hash_of(data), BlobFormat::Raw}));
  ASSERT_TRUE(presence);
  EXPECT_FALSE(local_info_is_complete(*presence));
  EXPECT_EQ(local_info_bytes(*presence), 1476u);
  auto missing = local_info_missing(*presence);
  // The missing part is known exactly, as the middle chunk alone, although the blob's size is
  // known only through the import.
  EXPECT_EQ(missing.ranges.ranges_at(0), ChunkSet::range(1, 2));
}

TEST_F(FetchTest, LocalFailureWhenTheStoreIsGone) {
  rt_->block_on(api::shutdown(*store_));
  auto p = std::make_shared<Provider>();
  auto out = fetch(p, {hash_of(pattern(10)), BlobFormat::Raw});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->kind(), GetError::Kind::LocalFailure);
  EXPECT_EQ(display(*out.error), "local failure");
  EXPECT_FALSE(stream_error_code(*out.error));
  // TearDown shuts down whatever is in store_, so it needs a live store again.
  store_.emplace(store::mem_store_new(*rt_));
}

TEST_F(FetchTest, ARequestOverOneMebibyteIsNeverSent) {
  std::vector<OffsetRanges::Entry> entries;
  // Entries next to each other carry different chunks, since i % 7 changes at each step, so they
  // cannot be told as one run. About 3.5 bytes for each of the 300,000 entries are enough to pass
  // 1,048,576, and the assertion below makes sure of it.
  for (std::uint64_t i = 0; i < 300000; ++i) entries.emplace_back(i * 2, ChunkSet::range(i % 7, i % 7 + 1));
  RangeRequest huge{hash_of(pattern(4)), OffsetRanges::from_entries(std::move(entries))};
  ASSERT_GT(get_request_encoded_size(huge), kMaxRequestSize);
  auto [client, server] = memory_connection_pair(rt_->executor());
  auto p = std::make_shared<Provider>();
  asio::co_spawn(rt_->executor(), provide(server, p), asio::detached);
  // Calls get_into_store directly because fetch_content works out its own request from the store
  // and would not produce one this large.
  auto r = rt_->block_on(get_into_store(client, huge, *store_, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), GetError::Kind::ConnectedNext);
  EXPECT_EQ(display(r.error()), "request too big");
  // Ends the connection so that the provider, still waiting for a stream or a request, can finish.
  client.close(0, "");
}

// A store that takes every item and answers success, but never holds the blob.
Task<void> forgetful_store(ItemReceiver<api::Command> rx) {
  for (;;) {
    auto cmd = co_await rx.recv();
    if (!cmd) co_return;
    if (auto* o = std::get_if<api::ObserveMsg>(&*cmd)) {
      // An empty bitfield says that no chunk is present, before the import and after it.
      Bitfield none;
      co_await o->tx.send(std::move(none));
    } else if (auto* i = std::get_if<api::ImportBaoMsg>(&*cmd)) {
      // Takes the items until the get closes its end, then answers. The default answer reports
      // success without saying that the blob is whole, which is what makes the fetch look again.
      while (co_await i->rx.recv()) {
      }
      std::move(i->tx).send(api::ImportBaoAnswer{});
    } else if (auto* s = std::get_if<api::ShutdownMsg>(&*cmd)) {
      std::move(s->tx).send(std::monostate{});
      co_return;
    }
  }
}

TEST_F(FetchTest, DoneOnlyWhenTheStoreHoldsTheBlob) {
  auto [tx, rx] = item_channel<api::Command>(api::kCommandChannelSize);
  asio::co_spawn(rt_->executor(), forgetful_store(std::move(rx)), asio::detached);
  api::Store forgetful(tx);
  auto data = pattern(5000, 8);
  auto p = std::make_shared<Provider>();
  p->blobs[hash_of(data)] = data;
  auto [client, server] = memory_connection_pair(rt_->executor());
  asio::co_spawn(rt_->executor(), provide(server, p), asio::detached);
  auto out = rt_->block_on(fetch_all(forgetful, client, {hash_of(data), BlobFormat::Raw}));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->kind(), GetError::Kind::LocalFailure);
  // The transfer itself went well and each leaf verified; the failure comes from the second look
  // at the store, which still finds nothing. The cause stands in source(), as display gives only
  // "local failure".
  EXPECT_EQ(display(*out.error->source()), "the peer's data left the blob incomplete");
  rt_->block_on(api::shutdown(forgetful));
}

// The real store behind a count of the looks (observes) made at it.
Task<void> counted_looks(ItemReceiver<api::Command> rx, api::Store real, std::shared_ptr<std::atomic<int>> looks) {
  for (;;) {
    auto cmd = co_await rx.recv();
    // Ends when the last sender is gone. The test does not shut this store down, because the
    // command would be passed on and end the real store, which belongs to the fixture.
    if (!cmd) co_return;
    if (std::holds_alternative<api::ObserveMsg>(*cmd)) ++*looks;
    (void)co_await real.send(std::move(*cmd));
  }
}

// An import that answers the blob is whole is trusted: the fetch looks at the store once, before
// it asks the peer. An import that leaves it partial is looked after.
TEST_F(FetchTest, AWholeImportsAnswerSparesTheSecondLook) {
  auto looks = std::make_shared<std::atomic<int>>(0);
  auto [tx, rx] = item_channel<api::Command>(api::kCommandChannelSize);
  asio::co_spawn(rt_->executor(), counted_looks(std::move(rx), *store_, looks), asio::detached);
  api::Store counted(tx);
  auto data = pattern(40000, 62);
  const Hash h = hash_of(data);
  auto p = std::make_shared<Provider>();
  p->blobs[h] = data;
  {
    auto [client, server] = memory_connection_pair(rt_->executor());
    asio::co_spawn(rt_->executor(), provide(server, p), asio::detached);
    auto out = rt_->block_on(fetch_all(counted, client, {h, BlobFormat::Raw}));
    ASSERT_FALSE(out.error) << display(*out.error);
    ASSERT_TRUE(out.stats);
    EXPECT_EQ(out.stats->counters.payload_bytes_read, 40000u);
    // The one look is the one that works out what to ask for. Looks made through store_ directly,
    // like the one below, do not pass the counter.
    EXPECT_EQ(looks->load(), 1);
  }
  auto presence = rt_->block_on(local_info(*store_, {h, BlobFormat::Raw}));
  ASSERT_TRUE(presence);
  EXPECT_TRUE(local_info_is_complete(*presence));
}

// A store that takes each import late, as a busy one does: the import waits before the real
// store sees it, while the get goes on reading.
Task<void> late_imports(ItemReceiver<api::Command> rx, api::Store real) {
  for (;;) {
    auto cmd = co_await rx.recv();
    if (!cmd) co_return;
    // The wait holds up this loop, so commands sent after the import wait behind it too.
    if (std::holds_alternative<api::ImportBaoMsg>(*cmd)) co_await runtime::sleep_for(std::chrono::milliseconds(100));
    (void)co_await real.send(std::move(*cmd));
  }
}

// A get cut short answers only once what it verified is in the store, however late the store
// takes the import: a look right after it, or a retry, finds those bytes.
TEST_F(FetchTest, ACutShortGetAnswersOnceItsVerifiedBytesAreStored) {
  auto [tx, rx] = item_channel<api::Command>(api::kCommandChannelSize);
  asio::co_spawn(rt_->executor(), late_imports(std::move(rx), *store_), asio::detached);
  api::Store late(tx);
  auto data = pattern(40000, 61);
  const Hash h = hash_of(data);
  auto p = std::make_shared<Provider>();
  // The size, two parents and the first leaf are 8 + 128 + 16,384 = 16,520 bytes, so exactly one
  // leaf arrives and verifies.
  p->cut_at = 16520;  // between the first two leaves
  p->blobs[h] = data;
  auto [client, server] = memory_connection_pair(rt_->executor());
  asio::co_spawn(rt_->executor(), provide(server, p), asio::detached);
  auto out = rt_->block_on(fetch_all(late, client, {h, BlobFormat::Raw}));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(display(*out.error), "chunk not found 3");
  // Asks the real store and not the delayed one. A get that answered before its import was through
  // would show up here as fewer than 16,384 bytes.
  auto presence = rt_->block_on(local_info(*store_, {h, BlobFormat::Raw}));
  ASSERT_TRUE(presence);
  EXPECT_EQ(local_info_bytes(*presence), 16384u);
}

// Two endpoints on loopback QUIC: a server and a client.
std::optional<std::pair<peer::Endpoint, peer::Endpoint>> loopback_endpoints(peer::Executor ex) {
  auto options = [] {
    peer::BindOptions o(peer::SecretKey::generate());
    // Port 0 lets the system choose a free port; the tests read it back through bound_addresses.
    o.bind_v4 = peer::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
    o.bind_v6.reset();
    o.alpns = {kGetAlpn};
    o.local_only = true;
    return o;
  };
  auto server = peer::Endpoint::bind_now(ex, options());
  auto client = peer::Endpoint::bind_now(ex, options());
  if (!server || !client) return std::nullopt;
  return std::pair{std::move(*server), std::move(*client)};
}

TEST_F(FetchTest, OverQuicOnLoopback) {
  auto endpoints = loopback_endpoints(rt_->executor());
  if (!endpoints) GTEST_SKIP() << "no loopback UDP here";
  auto* server = &endpoints->first;
  auto* client = &endpoints->second;
  auto data = pattern(70000, 11);
  // Many of the stream's blocks long: its leaves wait for the store as views of those blocks
  // while the stream takes in more, so a block written again too early changes what is stored.
  auto big = pattern(6 << 20, 13);
  auto p = std::make_shared<Provider>();
  p->blobs[hash_of(data)] = data;
  p->blobs[hash_of(big)] = big;
  auto refusing = std::make_shared<Provider>();
  refusing->mode = Provider::Mode::ResetBeforeHeader;
  refusing->code = 2;
  // One provider for each connection, in the order they are accepted: the small blob, the large
  // one, then the refusal. The fetches below have to run in that order.
  std::vector<std::shared_ptr<Provider>> providers = {p, p, refusing};
  // The endpoint and the providers are passed as parameters, which are copied into the coroutine's
  // frame. The lambda object is gone once this statement ends, while the detached coroutine runs
  // on, so captures would dangle.
  asio::co_spawn(rt_->executor(), [](peer::Endpoint ep, std::vector<std::shared_ptr<Provider>> ps) -> Task<void> {
    for (auto& p : ps) {
      auto conn = co_await ep.accept();
      if (!conn) co_return;
      asio::co_spawn(co_await asio::this_coro::executor, provide(*conn, p), asio::detached);
    }
  }(*server, providers), asio::detached);
  peer::EndpointAddr addr;
  addr.node_id = server->node_id();
  addr.direct_addresses = server->bound_addresses();
  auto fetch_over_quic = [](api::Store store, peer::Endpoint ep, peer::EndpointAddr addr,
                            Hash h) -> Task<Outcome> {
    // Connects anew for each fetch, since fetch_all closes the connection it was given. A failed
    // connect is turned into an Outcome, so that the caller finds it where it finds a failed
    // fetch.
    auto conn = co_await ep.connect(addr, kGetAlpn);
    if (!conn) {
      Outcome o;
      o.error = GetError::local_failure(conn.error().message());
      co_return o;
    }
    co_return co_await fetch_all(store, *conn, {h, BlobFormat::Raw});
  };
  auto out = rt_->block_on(fetch_over_quic(*store_, *client, addr, hash_of(data)));
  ASSERT_TRUE(out.stats) << display(*out.error);
  EXPECT_EQ(out.stats->counters.payload_bytes_read, 70000u);
  auto back = rt_->block_on(api::export_bao_stream(*store_, hash_of(data)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_vector(), data);

  auto large = rt_->block_on(fetch_over_quic(*store_, *client, addr, hash_of(big)));
  ASSERT_TRUE(large.stats) << display(*large.error);
  EXPECT_EQ(large.stats->counters.payload_bytes_read, big.size());
  auto big_back = rt_->block_on(api::export_bao_stream(*store_, hash_of(big)));
  ASSERT_TRUE(big_back);
  EXPECT_TRUE(big_back->to_vector() == big);

  // The peer's reset code comes through the real transport too.
  auto other = pattern(3000, 12);
  refusing->blobs[hash_of(other)] = other;
  auto refused = rt_->block_on(fetch_over_quic(*store_, *client, addr, hash_of(other)));
  ASSERT_TRUE(refused.error);
  // Code 2 was set on the provider above and has to survive the QUIC stream, the io error and the
  // step error around it.
  EXPECT_EQ(stream_error_code(*refused.error), 2u) << display(*refused.error);
  rt_->block_on(client->close());
  rt_->block_on(server->close());
}

// A fetch dropped while its stream waits on a peer that answers nothing ends with the drop: what
// it cancels outlives the fetch until its last step, whenever that comes.
TEST_F(FetchTest, AFetchDroppedWhileItsStreamWaitsEndsCleanly) {
  auto endpoints = loopback_endpoints(rt_->executor());
  if (!endpoints) GTEST_SKIP() << "no loopback UDP here";
  auto& [server, client] = *endpoints;
  auto silent = std::make_shared<Provider>();
  silent->mode = Provider::Mode::Silent;
  asio::co_spawn(rt_->executor(), [](peer::Endpoint ep, std::shared_ptr<Provider> p) -> Task<void> {
    auto conn = co_await ep.accept();
    if (conn) co_await provide(*conn, p);
  }(server, silent), asio::detached);
  peer::EndpointAddr addr;
  addr.node_id = server.node_id();
  addr.direct_addresses = server.bound_addresses();
  auto conn = rt_->block_on(client.connect(addr, kGetAlpn));
  ASSERT_TRUE(conn) << conn.error().message();
  auto data = pattern(5000, 13);
  rt_->block_on([](api::Store store, peer::Connection conn, Hash h, Provider* p) -> Task<void> {
    auto f = fetch_content(store, conn, {h, BlobFormat::Raw});
    // Each next() is given 50 ms and must not yield an event, since the peer never answers. The
    // loop ends once the peer has read the request, or after 100 tries, about 5 seconds. At that
    // point the fetch is waiting for a size header, and leaving this coroutine drops it in that
    // state.
    for (int i = 0; i < 100 && !p->silent_heard; ++i) EXPECT_FALSE(co_await runtime::timeout(50ms, f.next()));
    EXPECT_TRUE(p->silent_heard) << "the request never reached the peer";
  }(*store_, *conn, hash_of(data), silent.get()));
  // The dropped fetch's coroutine takes its last steps now, and again when the connection ends.
  rt_->block_on(runtime::sleep_for(200ms));
  conn->close(0, "done");
  rt_->block_on(runtime::sleep_for(200ms));
  rt_->block_on(client.close());
  rt_->block_on(server.close());
}

// ---- The stream adapters ----

TEST_F(FetchTest, StreamReadsAndTheirEnds) {
  rt_->block_on([](peer::Executor ex) -> Task<void> {
    auto [a, b] = memory_connection_pair(ex);
    // The pair hands over a stream as soon as it is opened: accept_bi is awaited here before a
    // byte is written. Over QUIC the peer learns of a stream only when something is sent on it.
    auto s1 = co_await a.open_bi();
    auto r1 = co_await b.accept_bi();
    if (!s1 || !r1) co_return;
    std::vector<std::uint8_t> two = {1, 2};
    co_await s1->send.write_all(two);
    (void)s1->send.finish();
    std::array<std::uint8_t, 4> four{};
    // The stream ends after two of the four bytes wanted, which is InvalidData. The next read
    // finds the end before its first byte, and that is UnexpectedEof, so a caller can tell a cut
    // item from a missing one.
    auto partial = co_await recv_stream_read(r1->recv, four);
    EXPECT_TRUE(!partial && partial.error().kind() == IoKind::InvalidData);
    std::array<std::uint8_t, 1> one{};
    auto ended = co_await recv_stream_read(r1->recv, one);
    EXPECT_TRUE(!ended && ended.error().kind() == IoKind::UnexpectedEof);
    // Reading up to a limit treats the end as an empty result, not as an error.
    auto empty = co_await recv_stream_read_buf(r1->recv, 10);
    EXPECT_TRUE(empty && empty->empty());
    auto end = co_await expect_stream_end(r1->recv);
    EXPECT_TRUE(end);

    auto s2 = co_await a.open_bi();
    auto r2 = co_await b.accept_bi();
    if (!s2 || !r2) co_return;
    std::vector<std::uint8_t> ten(10, 3);
    co_await s2->send.write_all(ten);
    // The limit leaves 6 of the 10 bytes in the stream, and these are what expect_stream_end then
    // complains about.
    auto capped = co_await recv_stream_read_buf(r2->recv, 4);
    EXPECT_TRUE(capped && capped->size() == 4);
    auto more = co_await expect_stream_end(r2->recv);
    EXPECT_TRUE(!more && more.error().message() == "unexpected data");
    (void)s2->send.reset(5);
    std::array<std::uint8_t, 8> eight{};
    auto reset = co_await recv_stream_read(r2->recv, eight);
    EXPECT_TRUE(!reset && reset.error().kind() == IoKind::ConnectionReset);
    if (!reset) {
      // The code must still be inside the io error, because stream_error_code finds it by this
      // same call.
      auto* pe = peer_error_of(reset.error());
      EXPECT_TRUE(pe && pe->kind == peer::PeerError::Kind::Reset && pe->code == 5);
    }

    auto s3 = co_await a.open_bi();
    auto r3 = co_await b.accept_bi();
    if (!s3 || !r3) co_return;
    (void)r3->recv.stop(9);
    // The receiver stopped the stream, and the writer sees that as ConnectionReset, the same kind
    // that a reader gets for a reset; only the PeerError inside tells the two apart.
    auto stopped = co_await send_stream_write_all(s3->send, Bytes(std::vector<std::uint8_t>(3)));
    EXPECT_TRUE(!stopped && stopped.error().kind() == IoKind::ConnectionReset);
    a.close(0, "done");
    // After the close no stream can be opened, and the failure maps to NotConnected, not to
    // ConnectionReset.
    auto s4 = co_await a.open_bi();
    EXPECT_FALSE(s4);
    if (s4) co_return;
    EXPECT_EQ(io_error_of(s4.error()).kind(), IoKind::NotConnected);
  }(rt_->executor()));
}

}  // namespace
}  // namespace brennoak::blobs::get
