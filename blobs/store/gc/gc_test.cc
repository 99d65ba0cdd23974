/*
 * Runs the collector's mark, sweep and loop against a real in-memory store that sits behind a
 * recording proxy. Fixture helpers add blobs, set tags and check presence directly on the real
 * store, while mark, sweep and the loop get the proxy's handle, so the recorded deletes are the
 * collector's own. The proxy can also drop the answer to a tag listing, which is how a failing run
 * is produced. Log text is captured in a string stream, because the loop reports its runs only
 * through the log. Each test builds its own runtime, store and proxy, and teardown takes them
 * apart in order.
 */
#include "blobs/store/gc/gc.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <mutex>
#include <sstream>

#include "blobs/api/tags.h"
#include "blobs/store/mem/mem_store.h"
#include "blobs/store/util/partial_mem_storage.h"
#include "platform/blake3/blake3.h"
#include "platform/log/log.h"
#include "platform/verified/verified.h"
#include "tests/support/blobs/blob_import.h"

namespace brennoak::blobs::store::gc {
namespace {

using runtime::Task;
using namespace std::chrono_literals;

// The seed fills the first four bytes, low byte first, so blobs of four bytes or more with
// different seeds differ and get different hashes. Seed 1000 starts with e8 03 00 00. A shorter
// blob holds only the seed's low bytes.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + seed * 31);
  for (std::size_t i = 0; i < 4 && i < n; ++i)
    v[i] = static_cast<std::uint8_t>(seed >> (8 * i));  // distinct blobs
  return v;
}
Hash hash_of(std::span<const std::uint8_t> d) { return Hash{blake3::hash(d)}; }

// A hash sequence is the bare 32-byte hashes end to end, with no header: three children make 96
// bytes. A length that 32 does not divide is therefore malformed.
std::vector<std::uint8_t> sequence_of(std::initializer_list<Hash> children) {
  std::vector<std::uint8_t> out;
  for (const auto& h : children) out.insert(out.end(), h.bytes.begin(), h.bytes.end());
  return out;
}

// Forwards every request to the real store, noting the size of each delete request.
struct Proxy {
  // Guards the two vectors while the proxy task appends to them on a runtime thread.
  std::mutex mutex;
  std::vector<std::size_t> deletes;
  std::vector<Hash> deleted;
  // While set, tag listings are swallowed, so the caller's reply channel closes without a value.
  bool fail_list_tags = false;
};

// Ends when the last handle to the proxy's channel is gone. The size and hashes of a delete are
// noted before the command is moved on to the real store, since afterwards they can't be read
// here.
Task<void> proxy_task(ItemReceiver<api::Command> rx, api::Store real,
                      std::shared_ptr<Proxy> proxy) {
  for (;;) {
    auto cmd = co_await rx.recv();
    if (!cmd) co_return;
    if (auto* d = std::get_if<api::BlobDeleteMsg>(&*cmd)) {
      std::lock_guard lock(proxy->mutex);
      proxy->deletes.push_back(d->inner.hashes.size());
      proxy->deleted.insert(proxy->deleted.end(), d->inner.hashes.begin(), d->inner.hashes.end());
    }
    // Leaving the iteration destroys the command together with its reply sender, and that is what
    // the waiting caller sees as a failure.
    if (proxy->fail_list_tags && std::holds_alternative<api::ListTagsMsg>(*cmd))
      continue;  // answer dropped
    (void)co_await real.send(std::move(*cmd));
  }
}

// A blob left partial: `ranges` imported by its verified stream.
Task<bool> import_partial(api::Store store, std::vector<std::uint8_t> data, ChunkSet ranges) {
  // The last argument is passed on as it stands; the helper does the encoding and the import.
  return brennoak::testing::import_partial(std::move(store), std::move(data), std::move(ranges), 8);
}

// Owns the runtime, both store handles and the captured log. The members are declared so that the
// log stream outlives the runtime whose threads write to it.
class GcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logs_);
    // Errors are kept from every target, but debug lines only from the collector, so the loop test
    // can look for its start and done lines without noise from the store.
    ASSERT_TRUE(log::init_with(*log::Filter::parse("error,blobs::store::gc=debug"), false, sink));
    auto rt =
        runtime::Runtime::build({.workers = 2, .thread_name = "gc-test", .blocking_threads = 1});
    ASSERT_TRUE(rt);
    rt_ = std::move(*rt);
    real_.emplace(mem_store_new(*rt_));
    proxy_ = std::make_shared<Proxy>();
    auto [tx, rx] = item_channel<api::Command>(8);
    // The proxy task gets a copy of the real handle and runs on the worker threads, so it keeps
    // answering while the test thread is blocked in block_on.
    asio::co_spawn(rt_->executor(), proxy_task(std::move(rx), *real_, proxy_), asio::detached);
    store_.emplace(std::move(tx));
  }
  void TearDown() override {
    store_.reset();
    // A test may have shut the real store down itself, and then no second shutdown is sent. The
    // proxy's handle is dropped first so that its task can end, and the log is reset last because
    // its sink points at this fixture's stream.
    if (real_ && !real_->is_closed()) rt_->block_on(api::shutdown(*real_));
    rt_->shutdown();
    log::reset_for_tests();
  }
  // Imports the bytes and lets the temp tag go before returning, so without a tag name nothing
  // holds the blob and a sweep may take it. With a name, the tag is set afterwards on the same
  // hash; a collection running between the two steps could delete the blob, so tests add their
  // blobs before they start the loop.
  Hash add(const std::vector<std::uint8_t>& data, std::optional<std::string> tag = std::nullopt,
           BlobFormat format = BlobFormat::Raw) {
    api::AddBytesOptions opts{Bytes(data)};
    bool ok = rt_->block_on([](api::Store s, api::AddBytesOptions o) -> Task<bool> {
      auto t = co_await api::add_bytes(std::move(s), std::move(o)).temp_tag();
      co_return t.has_value();  // the temp tag goes here: the blob is unreferenced
    }(*real_, std::move(opts)));
    EXPECT_TRUE(ok);
    Hash h = hash_of(data);
    if (tag) {
      auto set = rt_->block_on(api::set_tag(*real_, Tag(*tag), HashAndFormat{h, format}));
      EXPECT_TRUE(set);
    }
    return h;
  }
  // A partial blob counts as present too. A failed status request reads as absent, so an
  // expectation of absence also passes when the store cannot answer.
  bool present(const Hash& h) {
    auto s = rt_->block_on(api::blob_status(*real_, h));
    return s && !std::holds_alternative<api::BlobNotFound>(*s);
  }
  // Drains the producer to its end and keeps the items in order. The store and the set are passed
  // as parameters, which live in the coroutine's frame, rather than captured in the lambda object.
  std::vector<GcProgressItem> mark(LiveSet& live) {
    return rt_->block_on([](api::Store s, LiveSet* live) -> Task<std::vector<GcProgressItem>> {
      std::vector<GcProgressItem> items;
      auto producer = gc_mark(std::move(s), *live);
      while (auto item = co_await producer.next()) items.push_back(std::move(*item));
      co_return items;
    }(*store_, &live));
  }
  std::vector<GcProgressItem> sweep(const LiveSet& live) {
    return rt_->block_on(
        [](api::Store s, const LiveSet* live) -> Task<std::vector<GcProgressItem>> {
          std::vector<GcProgressItem> items;
          auto producer = gc_sweep_generator(std::move(s), *live);
          while (auto item = co_await producer.next()) items.push_back(std::move(*item));
          co_return items;
        }(*store_, &live));
  }
  // Picks out the notes alone; warnings and failures are skipped, so tests that care about those
  // look at the items directly.
  static std::vector<std::string> notes(const std::vector<GcProgressItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) {
      if (auto* n = std::get_if<GcNote>(&i)) out.push_back(n->text);
    }
    return out;
  }
  std::string logs() {
    std::lock_guard lock(log_mutex_);
    return logs_.str();
  }

  std::mutex log_mutex_;
  std::ostringstream logs_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::optional<api::Store> real_;
  std::optional<api::Store> store_;
  std::shared_ptr<Proxy> proxy_;
};

// The set starts with two hashes that the store has never seen. Marking only adds, so both remain
// and the closing note counts 2, with three notes and no other item.
TEST_F(GcTest, MarkOfAStoreWithoutTags) {
  LiveSet live{Hash{}, hash_of(pattern(1, 1))};
  auto items = mark(live);
  EXPECT_EQ(notes(items), (std::vector<std::string>{"traversing tags", "traversing temp roots",
                                                    "gc mark done. found 2 live blobs"}));
  EXPECT_EQ(items.size(), 3u);
}

// Five tags name four distinct roots, since a and b point at the same sequence, yet there are five
// root notes: one for each tag. The live set ends with eight hashes: the four roots, the three
// children of the first sequence, and the inner sequence.
TEST_F(GcTest, MarkKeepsTaggedBlobsAndOneLevelOfSequenceChildren) {
  Hash c1 = add(pattern(100, 1)), c2 = add(pattern(2000, 2)), c3 = add(pattern(20000, 3));
  auto seq = sequence_of({c1, c2, c3});
  Hash s = add(seq, "a", BlobFormat::HashSeq);
  ASSERT_TRUE(rt_->block_on(api::set_tag(*real_, Tag("b"), HashAndFormat{s, BlobFormat::HashSeq})));
  Hash raw = add(pattern(10, 4), "c");
  // A sequence whose only child is another sequence: the grandchildren are not its business.
  Hash g = add(pattern(50, 5));
  Hash inner = add(sequence_of({g}));
  Hash outer = add(sequence_of({inner}), "d", BlobFormat::HashSeq);
  // A 33-byte "sequence" warns and marking goes on.
  Hash ragged = add(std::vector<std::uint8_t>(33, 9), "e", BlobFormat::HashSeq);
  Hash loose = add(pattern(70, 6));

  LiveSet live;
  auto items = mark(live);
  auto n = notes(items);
  EXPECT_EQ(std::count_if(n.begin(), n.end(),
                          [](const std::string& t) { return t.starts_with("adding root "); }),
            5);
  EXPECT_EQ(n.front(), "traversing tags");
  EXPECT_EQ(n.back(), "gc mark done. found " + std::to_string(live.size()) + " live blobs");
  // The malformed sequence itself stays live because a tag holds it; only its children can't be
  // read.
  EXPECT_EQ(live, (LiveSet{c1, c2, c3, s, raw, outer, inner, ragged}));
  EXPECT_FALSE(live.contains(g));
  EXPECT_FALSE(live.contains(loose));
  int warnings = 0;
  for (const auto& i : items) {
    if (auto* w = std::get_if<GcWarning>(&i)) {
      ++warnings;
      EXPECT_TRUE(w->text.starts_with("error while traversing hashseq: ")) << w->text;
      EXPECT_NE(w->text.find("invalid hash sequence"), std::string::npos) << w->text;
    }
  }
  EXPECT_EQ(warnings, 1);
}

// 250 loose blobs go out as 100, 100 and 50. The partial blob is deliberately left out of the live
// set, so it survives by being partial and not by being marked.
TEST_F(GcTest, SweepDeletesInBatchesAndKeepsLiveAndPartialBlobs) {
  std::vector<Hash> loose;
  for (std::uint32_t i = 0; i < 250; ++i) loose.push_back(add(pattern(40, 100 + i)));
  Hash kept = add(pattern(40, 7));
  // A blob of which half has arrived: an import may still be filling it.
  auto data = pattern(100000, 8);
  // 48 chunks of 1024 bytes are 49152 of the 100000 bytes, so the blob can't be complete.
  ASSERT_TRUE(rt_->block_on(import_partial(*real_, data, ChunkSet::range(0, 48))));

  LiveSet live{kept};
  auto items = sweep(live);
  EXPECT_EQ(notes(items), std::vector<std::string>{"deleted 250 blobs"});
  EXPECT_EQ(proxy_->deletes, (std::vector<std::size_t>{100, 100, 50}));
  for (const auto& h : proxy_->deleted) EXPECT_NE(h, kept);
  for (const auto& h : loose) EXPECT_FALSE(present(h));
  EXPECT_TRUE(present(kept));
  EXPECT_TRUE(present(hash_of(data)));

  // Nothing left to delete: no delete request, still the note.
  proxy_->deletes.clear();
  live.insert(hash_of(data));
  EXPECT_EQ(notes(sweep(live)), std::vector<std::string>{"deleted 0 blobs"});
  EXPECT_TRUE(proxy_->deletes.empty());
}

// The boundary case: a full batch must go out once, with no empty request after it.
TEST_F(GcTest, ExactlyOneHundredGoInOneRequest) {
  for (std::uint32_t i = 0; i < 100; ++i) add(pattern(30, 1000 + i));
  EXPECT_EQ(notes(sweep({})), std::vector<std::string>{"deleted 100 blobs"});
  EXPECT_EQ(proxy_->deletes, std::vector<std::size_t>{100});
}

// The first callback aborts its run and later ones protect one untagged blob. The loop is a single
// task, so a third call means the second run, with its sweep, has finished; that is why the test
// waits for three calls before it checks what is left.
TEST_F(GcTest, TheLoopAsksItsCallbackAndStopsWithItsStore) {
  Hash tagged = add(pattern(10, 1), "keep");
  Hash guarded = add(pattern(10, 2));
  Hash loose = add(pattern(10, 3));
  auto calls = std::make_shared<std::atomic<int>>(0);
  GcOptions options;
  options.interval = 30ms;
  options.protect_callback = std::make_shared<const ProtectCallback>(
      [calls, guarded](LiveSet& live) -> Task<ProtectAnswer> {
        int n = ++*calls;
        if (n == 1) co_return ProtectAnswer::Abort;
        live.insert(guarded);
        co_return ProtectAnswer::Proceed;
      });
  auto done = asio::co_spawn(rt_->executor(), gc_loop(*store_, options), asio::use_future);
  // Waits at most 200 times 10 ms, about two seconds, before the assertion below decides.
  for (int i = 0; i < 200 && *calls < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(*calls, 3);
  EXPECT_TRUE(present(tagged));
  EXPECT_TRUE(present(guarded));
  EXPECT_FALSE(present(loose));

  rt_->block_on(api::shutdown(*real_));
  store_.reset();  // the proxy ends with the real store
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto text = logs();
  EXPECT_NE(text.find("gc enabled with interval 30ms"), std::string::npos) << text;
  EXPECT_NE(text.find("abort gc run: protect callback indicated abort"), std::string::npos) << text;
  EXPECT_NE(text.find("gc: start"), std::string::npos) << text;
  EXPECT_NE(text.find("externally_protected"), std::string::npos) << text;
  EXPECT_NE(text.find("gc: done"), std::string::npos) << text;
}

// The flag is set before the loop starts, so the very first mark fails. The mark error has to be
// logged before the run error, and the untagged blob survives because no sweep follows a failed
// mark.
TEST_F(GcTest, AFailedRunEndsTheLoop) {
  proxy_->fail_list_tags = true;
  Hash loose = add(pattern(10, 3));
  GcOptions options;
  options.interval = 10ms;
  auto done = asio::co_spawn(rt_->executor(), gc_loop(*store_, options), asio::use_future);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto text = logs();
  auto mark_at = text.find("error during gc mark: ");
  auto run_at = text.find("error during gc run: ");
  ASSERT_NE(mark_at, std::string::npos) << text;
  ASSERT_NE(run_at, std::string::npos) << text;
  EXPECT_LT(mark_at, run_at);
  EXPECT_EQ(text.find("gc: start", text.find("gc: start") + 1), std::string::npos)
      << "no second run";
  EXPECT_TRUE(present(loose));
}

// The unit is the largest of the four that fits, and a fraction shows only when there is one.
// Seconds are the top unit, so a minute stays 60s.
TEST(ShortDuration, Forms) {
  EXPECT_EQ(short_duration(1500ms), "1.5s");
  EXPECT_EQ(short_duration(60s), "60s");
  EXPECT_EQ(short_duration(250ms), "250ms");
  EXPECT_EQ(short_duration(40us), "40µs");
  EXPECT_EQ(short_duration(7ns), "7ns");
}

}  // namespace
}  // namespace brennoak::blobs::store::gc
