/*
 * Checks that any store implementation answers the request interface in the same way, by running
 * the same behaviour tests against whichever store the test parameter opens. Each test builds its
 * own runtime and store in the fixture, then hands one coroutine to run, which drives the store
 * through the client calls. Where stores may rightly differ, the expected value comes from the
 * parameter's traits rather than from the test. File contents on disk are checked after the
 * coroutine has ended. Every test but the last ends its full path with a shutdown; the last lets
 * go of its handles instead.
 */
#include "blobs/api/suite/store_suite.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "blobs/api/blobs.h"
#include "blobs/api/tags.h"
#include "blobs/store/util/partial_mem_storage.h"
#include "platform/blake3/blake3.h"
#include "platform/runtime/select.h"
#include "platform/verified/verified.h"
#include "tests/support/blobs/blob_import.h"

namespace brennoak::blobs::api::suite {

// The runtime must stand before make_store runs, because the store is opened on it. ASSERT_TRUE
// leaves SetUp early if the build fails, so the result is not dereferenced then.
void StoreSuite::SetUp() {
  auto rt = runtime::Runtime::build({.workers = 2, .thread_name = "suite", .blocking_threads = 2});
  ASSERT_TRUE(rt);
  rt_ = std::move(*rt);
}

// The opened store goes first, while the runtime it was opened on is still there; the runtime is
// shut down after it.
void StoreSuite::TearDown() {
  opened_.reset();
  rt_->shutdown();
}

// The opened object stays in the fixture until TearDown, and the test gets the client handle.
// DroppingEveryHandleStopsTheStore relies on the fixture keeping no handle of its own. The store's
// directory is a fixed name under dir_, so a second call in one test would open the same place.
Store StoreSuite::make_store() {
  opened_ = GetParam().open(*rt_, dir_.path() / "store");
  return opened_->take_client();
}

namespace {

using runtime::Task;
using store::chunk_level_node;

// Repeatable test bytes: byte i is i * 31 + seed + i / 977, modulo 256, so pattern(3) is 1, 32,
// 63. The product alone repeats after 256 bytes, which would make all 1024-byte chunks alike; the
// quotient breaks that, so byte 0 is 1 and byte 1024 is 2. With one seed, a shorter pattern is a
// prefix of a longer one; two adjacent seeds differ at each position.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + seed + i / 977);
  return v;
}

// Hashes the bytes directly, without asking the store, so expected hashes do not depend on the
// code under test.
Hash hash_of(std::span<const std::uint8_t> data) { return Hash{blake3::hash(data)}; }

using brennoak::testing::bao_items;

// Reads the listing to its end. The three layers of an item are the stream's failure, the end of
// the stream and the entry's own error; the first two stop the loop, and an entry with an error is
// left out.
Task<std::vector<Hash>> list_all(Store store) {
  std::vector<Hash> out;
  auto list = list_blobs(store);
  for (;;) {
    auto item = co_await list.next();
    if (!item || !*item) break;
    if (**item) out.push_back(***item);
  }
  co_return out;
}

// Imports the bytes and leaves a persistent tag with a name chosen for it, which tests that list
// or delete tags must count. A failed import is recorded as a test failure here and gives nullopt.
Task<std::optional<TagInfo>> add(Store store, std::vector<std::uint8_t> data) {
  AddBytesOptions opts{Bytes(std::move(data))};
  auto tagged = co_await add_bytes(store, opts).with_tag();
  // EXPECT and an explicit co_return are used because the ASSERT macros expand to a plain return,
  // which a coroutine may not contain.
  EXPECT_TRUE(tagged);
  if (!tagged) co_return std::nullopt;
  co_return *tagged;
}

TEST_P(StoreSuite, FreshStoreAndTheEmptyBlob) {
  // Store and traits are passed as parameters because these are copied into the coroutine's frame.
  // Captures would stay in the lambda object and tie the coroutine to its lifetime.
  run([](Store store, StoreTraits traits) -> Task<void> {
    {
      auto l = co_await list_all(store);
      EXPECT_TRUE(l.empty());
    }
    // Before any import, a store may either count the empty blob as complete with size 0 or report
    // it as partial with no known size. In both cases the listing above leaves it out.
    auto status = co_await blob_status(store, empty_hash());
    if (traits.empty_blob_always_complete) {
      EXPECT_TRUE(status && std::holds_alternative<BlobComplete>(*status) &&
                  std::get<BlobComplete>(*status).size == 0);
    } else {
      EXPECT_TRUE(status && std::holds_alternative<BlobPartial>(*status) &&
                  !std::get<BlobPartial>(*status).size);
    }
    // A hash of real data that was not imported is NotFound in either kind of store, unlike the
    // empty hash.
    auto other = co_await blob_status(store, hash_of(pattern(5)));
    EXPECT_TRUE(other && std::holds_alternative<BlobNotFound>(*other));

    auto tagged = co_await add(store, {});
    EXPECT_TRUE(tagged && tagged->hash == empty_hash());
    status = co_await blob_status(store, empty_hash());
    EXPECT_TRUE(status && std::holds_alternative<BlobComplete>(*status) &&
                std::get<BlobComplete>(*status).size == 0);
    {
      // Importing the empty blob makes it complete but does not put it in the listing.
      auto l = co_await list_all(store);
      EXPECT_TRUE(l.empty());
    }
    auto bytes = co_await export_bao_stream(store, empty_hash());
    EXPECT_TRUE(bytes && bytes->empty());
    co_await shutdown(store);
  }(make_store(), traits()));
}

TEST_P(StoreSuite, ObservingAnUnknownHashMakesItsEntry) {
  run([](Store store, StoreTraits traits) -> Task<void> {
    Hash h = hash_of(pattern(3000));
    // The observer is a temporary and is gone once this statement ends, so any entry found below
    // is what the observation left behind.
    auto first = co_await observe(store, h).first();
    EXPECT_TRUE(first && first->size == 0 && first->ranges.is_empty());
    auto status = co_await blob_status(store, h);
    auto listed = co_await list_all(store);
    if (traits.observe_makes_entry) {
      EXPECT_TRUE(status && std::holds_alternative<BlobPartial>(*status));
      EXPECT_TRUE(listed.size() == 1 && listed[0] == h);
    } else {
      EXPECT_TRUE(status && std::holds_alternative<BlobNotFound>(*status));
      EXPECT_TRUE(listed.empty());
    }
    co_await shutdown(store);
  }(make_store(), traits()));
}

TEST_P(StoreSuite, ImportsAnswerWithTheBlobsHashAndKeepItExportable) {
  run([](Store store) -> Task<void> {
    // The sizes sit around the chunk group of 16 chunks, 16384 bytes: below it, exactly one group,
    // one byte into a second, and 40000, which is two full groups and 7232 bytes.
    std::vector<std::size_t> sizes = {1, 10, 16384, 16385, 40000};
    for (std::size_t n : sizes) {
      auto data = pattern(n);
      auto tagged = co_await add(store, data);
      EXPECT_TRUE(tagged && tagged->hash == hash_of(data)) << n;
      auto back = co_await export_bao_stream(store, hash_of(data));
      EXPECT_TRUE(back && back->to_vector() == data) << n;
    }
    // The same bytes twice: one blob, two tags, and each import its own temp tag.
    auto data = pattern(100, 9);
    AddBytesOptions opts{Bytes(data)};
    auto t1 = co_await add_bytes(store, opts).temp_tag();
    auto t2 = co_await add_bytes(store, opts).temp_tag();
    EXPECT_TRUE(t1 && t2);
    // Both temp tags are still held here. A count of 1 also shows that the five imports in the
    // loop left no temp tag behind once they had their persistent tags.
    auto temps = co_await list_temp_tags(store);
    // Counted twice in one scope, listed once.
    EXPECT_TRUE(temps && temps->size() == 1);
    co_await shutdown(store);
  }(make_store()));
}

TEST_P(StoreSuite, ImportProgressItems) {
  run([](Store store, StoreTraits traits) -> Task<void> {
    // A byte stream of 3, 5 and 0 bytes, then its end.
    ImportByteStreamRequest req{BlobFormat::Raw, 0};
    auto imp = import_byte_stream(store, req);
    std::vector<std::size_t> chunks = {3, 5, 0};
    for (std::size_t n : chunks) {
      ImportByteStreamUpdate u(Bytes(pattern(n)));
      co_await imp.updates.send(std::move(u));
    }
    ImportByteStreamUpdate end(ByteStreamEnd{});
    co_await imp.updates.send(std::move(end));
    // Replies are read only after the updates have been sent; the six expected below fit in a
    // reply queue of 32, so they need no reader in the meantime.
    std::vector<std::string> seen =
        co_await brennoak::testing::add_progress_lines(std::move(imp.progress));
    // Outboard progress is the store's own affair: not every store reports it.
    std::erase_if(seen, [](const std::string& line) { return line.starts_with("hash "); });
    // Copy offsets are running totals: 3, then 3 + 5 = 8, and the empty piece reports 8 again. The
    // size is known only once the end has arrived.
    std::vector<std::string> expected_seen = {"copy 3", "copy 8", "copy 8",
                                              "size 8", "copied", "done"};
    EXPECT_EQ(seen, expected_seen);

    // A stream whose sender goes without its end: the importer hears the failure.
    auto broken = import_byte_stream(store, req);
    {
      ImportByteStreamUpdate u(Bytes(pattern(4, 3)));
      co_await broken.updates.send(std::move(u));
      // Moving the sender into this local destroys it at the closing brace, which closes the
      // channel without a ByteStreamEnd. The import must not take that for a normal end.
      auto gone = std::move(broken.updates);
    }
    auto tt = co_await broken.progress.temp_tag();
    EXPECT_FALSE(tt);
    if (!tt) {
      EXPECT_EQ(display(tt.error()), traits.cut_byte_stream);
    }
    // The four bytes that did arrive must not have become a blob.
    auto status = co_await blob_status(store, hash_of(pattern(4, 3)));
    EXPECT_TRUE(status && std::holds_alternative<BlobNotFound>(*status));
    co_await shutdown(store);
  }(make_store(), traits()));
}

TEST_P(StoreSuite, ImportAndExportFiles) {
  brennoak::testing::TempDir dir;
  auto data = pattern(100000);
  std::string src = (dir.path() / "in.bin").string();
  {
    // The enclosing block closes the file, and so flushes it, before the import reads it.
    std::ofstream f(src, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  // The directories out and deeper do not exist yet, so the export has to create them.
  std::string dst = (dir.path() / "out" / "deeper" / "copy.bin").string();
  run([](Store store, StoreTraits traits, std::string src, std::string dst,
         std::vector<std::uint8_t> data) -> Task<void> {
    ImportPathRequest req{src, ImportMode::Copy, BlobFormat::Raw, 0};
    auto progress = import_path(store, req);
    std::vector<std::uint64_t> copies;
    std::optional<TempTag> tag;
    for (;;) {
      auto item = co_await progress.next();
      if (!item) break;
      if (auto* c = std::get_if<CopyProgress>(&*item)) copies.push_back(c->offset);
      // The tag is moved out of the item so that it outlives this turn of the loop. An IoError
      // item is not looked at here; it leaves tag empty and fails the check below.
      if (auto* d = std::get_if<AddDone>(&*item)) tag.emplace(std::move(d->tag));
    }
    // The trait lists several acceptable sequences of offsets, and the whole sequence seen must
    // equal one of them.
    EXPECT_NE(
        std::find(traits.import_copy_progress.begin(), traits.import_copy_progress.end(), copies),
        traits.import_copy_progress.end());
    EXPECT_TRUE(tag && tag->hash() == hash_of(data));

    ExportPathRequest out{hash_of(data), ExportMode::TryReference, dst};
    auto exp = export_path(store, out);
    std::vector<std::uint64_t> offers;
    std::optional<std::uint64_t> size;
    bool done = false;
    // Reads on to the end of the stream even after ExportDone. After an error item done stays
    // false, and a size that was not reported stays nullopt, which compares unequal to 100000.
    for (;;) {
      auto item = co_await exp.next();
      if (!item || !*item) break;
      if (auto* s = std::get_if<SizeKnown>(&**item)) size = s->size;
      if (auto* c = std::get_if<CopyProgress>(&**item)) offers.push_back(c->offset);
      if (std::holds_alternative<ExportDone>(**item)) done = true;
    }
    EXPECT_EQ(size, 100000u);
    EXPECT_EQ(offers, traits.reference_export_progress);
    EXPECT_TRUE(done);

    // The empty blob: Size 0, no progress, an empty file.
    co_await add(store, {});
    ExportPathRequest empty{empty_hash(), ExportMode::Copy, dst + ".empty"};
    auto n = co_await export_path(store, empty).finish();
    EXPECT_TRUE(n && *n == 0);

    // A relative target must be refused rather than resolved against the working directory; the
    // check after the run makes sure that no such file appeared.
    ExportPathRequest relative{hash_of(data), ExportMode::Copy, "relative/out.bin"};
    auto rel = co_await export_path(store, relative).finish();
    EXPECT_FALSE(rel);
    if (!rel) {
      EXPECT_EQ(display(rel.error()), "inner error: path is not absolute");
    }

    ExportPathRequest absent{hash_of(pattern(7)), ExportMode::Copy, dst + ".x"};
    auto ab = co_await export_path(store, absent).finish();
    EXPECT_FALSE(ab);
    if (!ab) {
      EXPECT_EQ(display(ab.error()), traits.export_path_missing);
    }
    co_await shutdown(store);
  }(make_store(), traits(), src, dst, data));
  // The files are read after the store was shut down, so the one exported with TryReference must
  // hold the full content without a running store.
  std::ifstream f(dst, std::ios::binary);
  std::vector<std::uint8_t> back((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(back, data);
  EXPECT_EQ(std::filesystem::file_size(dst + ".empty"), 0u);
  EXPECT_FALSE(std::filesystem::exists("relative/out.bin"));
}

// Gives the offset and length of each leaf, not its bytes. An error item's message goes to *error,
// which is otherwise left untouched, so a caller that reuses the string must clear it first.
Task<std::vector<std::pair<std::uint64_t, std::size_t>>> ranges_of(Store store, Hash h,
                                                                   ChunkSet byte_ranges,
                                                                   std::string* error) {
  std::vector<std::pair<std::uint64_t, std::size_t>> out;
  ExportRangesRequest req{h, std::move(byte_ranges)};
  auto exp = export_ranges(store, req);
  for (;;) {
    auto item = co_await exp.next();
    if (!item || !*item) break;
    if (auto* l = std::get_if<BaoLeaf>(&**item)) out.emplace_back(l->offset, l->data.size());
    if (auto* e = std::get_if<IoError>(&**item)) *error = e->message();
  }
  co_return out;
}

TEST_P(StoreSuite, ExportsOfByteRanges) {
  run([](Store store, StoreTraits traits) -> Task<void> {
    auto data = pattern(2500);
    Hash h = hash_of(data);
    co_await add(store, data);
    using V = std::vector<std::pair<std::uint64_t, std::size_t>>;
    std::string err;
    // Ranges are cut to the blob's 2500 bytes and come in pieces of at most 1024. Range 0 to 3000
    // gives 1024, 1024 and 452.
    V expect1 = {{0, 1024}, {1024, 1024}, {2048, 452}};
    // Pieces are counted from the range's start, not from chunk borders: 1000 + 1024 = 2024, which
    // leaves 476.
    V expect2 = {{1000, 1024}, {2024, 476}};
    // A range wholly past the end gives one empty leaf at the blob's size instead of no item.
    V expect3 = {{2500, 0}};
    auto got1 = co_await ranges_of(store, h, ChunkSet::range(0, 3000), &err);
    EXPECT_EQ(got1, expect1);
    auto got2 = co_await ranges_of(store, h, ChunkSet::from(1000), &err);
    EXPECT_EQ(got2, expect2);
    auto got3 = co_await ranges_of(store, h, ChunkSet::range(5000, 6000), &err);
    EXPECT_EQ(got3, expect3);
    EXPECT_TRUE(err.empty());
    auto got4 = co_await ranges_of(store, hash_of(pattern(9)), ChunkSet::all(), &err);
    EXPECT_TRUE(got4.empty());
    EXPECT_EQ(err, traits.export_ranges_missing);

    // A partial entry of 4,096 bytes holding chunks 0 and 1.
    auto big = pattern(4096, 5);
    auto handle = co_await import_bao(store, hash_of(big), big.size(), 4);
    EXPECT_TRUE(handle);
    if (!handle) co_return;
    // The 4096 bytes lie within a single chunk group, so there is no parent to send; this leaf
    // brings the first half.
    BaoContentItem leaf(BaoLeaf{0, Bytes::copy_from(std::span(big).first(2048))});
    co_await handle->items.send(std::move(leaf));
    { auto done = std::move(handle->items); }
    // The block above closed the item stream. Waiting for the answer puts the export below after
    // the end of the import.
    co_await handle->answer.recv();
    // The string still holds the message from the missing blob above.
    err.clear();
    // Bytes 0 to 3000 also need chunk 2, which starts at 2048 and is not held. The export must
    // then send no leaf at all, not even for the two chunks that are there.
    auto got5 = co_await ranges_of(store, hash_of(big), ChunkSet::range(0, 3000), &err);
    EXPECT_TRUE(got5.empty());
    EXPECT_TRUE(err.starts_with("missing range: ")) << err;
    co_await shutdown(store);
  }(make_store(), traits()));
}

TEST_P(StoreSuite, VerifiedStreamImportResumesAndCompletes) {
  run([](Store store, StoreTraits traits) -> Task<void> {
    // 40000 bytes are 40 chunks, the last of 64 bytes, in three groups: chunks 0 to 15, 16 to 31
    // and 32 to 39.
    auto data = pattern(40000);
    Hash h = hash_of(data);
    // The observer opens before the import, so its first item is the empty state and its next one
    // shows what the import added.
    auto observer = observe(store, h);
    auto first = co_await observer.next();
    EXPECT_TRUE(first && *first && (*first)->ranges.is_empty());

    // First the chunk group at 16 KiB, then the rest.
    // The answer of an import that ended well; none when it failed.
    auto send_all = [](Store store, Hash h, std::uint64_t size,
                       std::vector<BaoContentItem> items) -> Task<std::optional<ImportBaoDone>> {
      auto handle = co_await import_bao(store, h, size, 2);
      if (!handle) co_return std::nullopt;
      for (auto& item : items) co_await handle->items.send(std::move(item));
      { auto done = std::move(handle->items); }
      auto answer = co_await handle->answer.recv();
      // No answer at all and an answer that carries an error both become nullopt.
      if (!answer || !*answer) co_return std::nullopt;
      co_return **answer;
    };
    auto ok1 = co_await send_all(store, h, data.size(), bao_items(data, ChunkSet::range(16, 32)));
    EXPECT_TRUE(ok1);
    // A partial entry is not claimed whole.
    EXPECT_TRUE(ok1 && !ok1->complete);
    auto partial = co_await blob_status(store, h);
    EXPECT_TRUE(partial && std::holds_alternative<BlobPartial>(*partial));
    auto grown = co_await observer.next();
    EXPECT_TRUE(grown && *grown && (*grown)->ranges == ChunkSet::range(16, 32));

    // An export of a missing range fails verification instead of sending zeros.
    ExportBaoRequest missing{h, ChunkSet::range(0, 1)};
    // Chunk 0 belongs to the first group, which has not been imported yet. The failure travels as
    // an IoError item in the stream, so the loop searches the items for it.
    auto exp = export_bao(store, missing, 32);
    bool saw_error = false;
    for (;;) {
      auto item = co_await exp.next();
      if (!item || !*item) break;
      if (std::holds_alternative<IoError>(**item)) saw_error = true;
    }
    EXPECT_TRUE(saw_error);

    auto ok2 = co_await send_all(store, h, data.size(),
                                 bao_items(data, ChunkSet::all() - ChunkSet::range(16, 32)));
    // Stricter than the message itself, where false says nothing: a store in this suite must
    // report complete when an import fills the last gap.
    EXPECT_TRUE(ok2 && ok2->complete);
    auto status = co_await blob_status(store, h);
    EXPECT_TRUE(status && std::holds_alternative<BlobComplete>(*status) &&
                std::get<BlobComplete>(*status).size == 40000);
    auto back = co_await export_bao_stream(store, h);
    EXPECT_TRUE(back && back->to_vector() == data);
    // Items for a complete entry are dropped; the answer is success.
    auto ok3 = co_await send_all(store, h, data.size(), bao_items(data, ChunkSet::all()));
    EXPECT_TRUE(ok3 && ok3->complete);

    // Leaves that do not make the blob are refused; the entry stays as it was.
    if (traits.import_bao_verifies) {
      // Both patterns are 2048 bytes long and differ only in seed, so the size gives nothing away
      // and only the hash can show the mismatch.
      auto other = pattern(2048, 7);
      Hash claimed = hash_of(pattern(2048, 8));
      auto ok4 = co_await send_all(store, claimed, 2048, bao_items(other, ChunkSet::all()));
      EXPECT_FALSE(ok4);
      auto still = co_await blob_status(store, claimed);
      // The refused import still leaves an entry for the claimed hash, but a partial one.
      EXPECT_TRUE(still && std::holds_alternative<BlobPartial>(*still));
    }
    co_await shutdown(store);
  }(make_store(), traits()));
}

TEST_P(StoreSuite, ExportOfAPartialEntryToAPathIsRefused) {
  brennoak::testing::TempDir dir;
  std::string dst = (dir.path() / "partial.bin").string();
  run([](Store store, std::string dst) -> Task<void> {
    auto data = pattern(3000);
    auto handle = co_await import_bao(store, hash_of(data), data.size(), 2);
    if (!handle) co_return;
    // One chunk of three is sent, so the entry stays partial.
    BaoContentItem leaf(BaoLeaf{0, Bytes::copy_from(std::span(data).first(1024))});
    co_await handle->items.send(std::move(leaf));
    { auto done = std::move(handle->items); }
    co_await handle->answer.recv();
    ExportPathRequest req{hash_of(data), ExportMode::Copy, dst};
    auto r = co_await export_path(store, req).finish();
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(display(r.error()), "inner error: cannot export partial entry");
    }
    co_await shutdown(store);
  }(make_store(), dst));
  // The refusal must come without leaving a file at the target.
  EXPECT_FALSE(std::filesystem::exists(dst));
}

TEST_P(StoreSuite, DeletesAndTags) {
  run([](Store store, StoreTraits traits) -> Task<void> {
    auto data = pattern(50);
    auto tagged = co_await add(store, data);
    // Neither hash is a listed blob; deleting them must succeed and leave the imported one alone.
    std::vector<Hash> nothing_there = {empty_hash(), hash_of(pattern(1))};
    auto d1 = co_await delete_blobs(store, nothing_there, false);
    EXPECT_TRUE(d1);
    auto l1 = co_await list_all(store);
    EXPECT_EQ(l1.size(), 1u);
    // A tag protects nothing from a delete; it keeps its value.
    // (A store may spare what was written lately until its protected set is cleared.)
    auto cleared = co_await clear_protected(store);
    EXPECT_TRUE(cleared);
    std::vector<Hash> the_blob = {hash_of(data)};
    auto d2 = co_await delete_blobs(store, the_blob, false);
    EXPECT_TRUE(d2);
    {
      auto l = co_await list_all(store);
      EXPECT_TRUE(l.empty());
    }
    // The defaults take both formats and set no bounds. The tag is still listed with its hash
    // although the blob is gone.
    ListTagsRequest all;
    auto tags = co_await list_tags(store, all);
    EXPECT_TRUE(tags && tags->size() == 1 && (*tags)[0]->hash == hash_of(data));

    // This blob was not imported: a tag may name a hash that the store does not hold.
    Hash h = hash_of(pattern(2));
    HashAndFormat raw{h, BlobFormat::Raw}, seq{h, BlobFormat::HashSeq};
    auto s1 = co_await set_tag(store, Tag("t-a"), raw);
    auto s2 = co_await set_tag(store, Tag("t-b"), seq);
    auto s3 = co_await set_tag(store, Tag("t-c"), raw);
    EXPECT_TRUE(s1 && s2 && s3);
    auto names = [](Store s, ListTagsRequest r) -> Task<std::vector<std::string>> {
      std::vector<std::string> out;
      auto l = co_await list_tags(s, r);
      if (l) {
        for (auto& t : *l) {
          if (t) out.emplace_back(t->name.view());
        }
      }
      co_return out;
    };
    using S = std::vector<std::string>;
    // The range includes its start and excludes its end, so t-c falls out; t-b is inside but is a
    // HashSeq, which the first flag leaves out. Only t-a remains.
    ListTagsRequest raw_only{false, true, Tag("t-a"), Tag("t-c")};
    S just_a = {"t-a"};
    auto n_a = co_await names(store, raw_only);
    EXPECT_EQ(n_a, just_a);
    ListTagsRequest none{false, false, std::nullopt, std::nullopt};
    auto n_none = co_await names(store, none);
    EXPECT_TRUE(n_none.empty());
    ListTagsRequest empty_range{true, true, Tag("t-b"), Tag("t-b")};
    auto n_empty = co_await names(store, empty_range);
    EXPECT_TRUE(n_empty.empty());

    auto r1 = co_await rename_tag(store, Tag("t-a"), Tag("t-c"));  // replaces t-c
    EXPECT_TRUE(r1);
    auto missing = co_await rename_tag(store, Tag("zz"), Tag("y"));
    EXPECT_FALSE(missing);
    if (!missing) {
      EXPECT_EQ(display(missing.error()), traits.rename_missing_tag);
    }
    // Renaming a tag to itself must keep it; if it were lost, the count of 3 below would be 2.
    auto r2 = co_await rename_tag(store, Tag("t-b"), Tag("t-b"));
    EXPECT_TRUE(r2);
    // A range whose end lies before its start removes nothing and is no error.
    auto backwards = co_await delete_tags(store, Tag("z"), Tag("a"));
    EXPECT_TRUE(backwards && *backwards == 0);
    auto removed = co_await delete_tags(store, std::nullopt, std::nullopt);
    EXPECT_TRUE(removed && *removed == 3);  // the auto tag, t-b and t-c

    // Two tags created for the same value must get different names.
    auto n1 = co_await create_tag(store, raw);
    auto n2 = co_await create_tag(store, raw);
    EXPECT_TRUE(n1 && n2 && !(*n1 == *n2));
    co_await shutdown(store);
  }(make_store(), traits()));
}

TEST_P(StoreSuite, BatchesOwnTheirTempTags) {
  run([](Store store) -> Task<void> {
    auto b = co_await batch(store);
    // Scope 0 is the default in requests that belong to no batch, so a batch must get a different
    // one.
    EXPECT_TRUE(b && b->scope >= 1);
    if (!b) co_return;
    HashAndFormat v{hash_of(pattern(4)), BlobFormat::Raw};
    auto t1 = co_await create_temp_tag(store, b->scope, v);
    auto t2 = co_await create_temp_tag(store, b->scope, v);
    EXPECT_TRUE(t1 && t2);
    if (t1) t1->detach();
    if (t2) t2->detach();
    BatchUpdate drop(BatchDrop{v});
    co_await b->updates.send(std::move(drop));
    // The value was counted twice in this scope and dropped once, so one count is left and it must
    // still be listed.
    auto temps = co_await list_temp_tags(store);
    EXPECT_TRUE(temps && !temps->empty());
    { auto end = std::move(b->updates); }
    // Closing the update channel ends the batch. Waiting for idle lets the store finish that work
    // before the next listing, which must find the scope's remaining count gone.
    co_await wait_idle(store);
    temps = co_await list_temp_tags(store);
    // A 99 in the failure text means that the listing itself failed.
    EXPECT_TRUE(temps && temps->empty()) << (temps ? temps->size() : 99);
    co_await shutdown(store);
  }(make_store()));
}

TEST_P(StoreSuite, WaitIdleAndShutdown) {
  run([](Store store, StoreTraits traits) -> Task<void> {
    auto idle = co_await wait_idle(store);
    EXPECT_TRUE(idle);
    // An observer keeps a task running; WaitIdle is answered once it ends.
    auto obs = std::make_unique<ObserveProgress>(observe(store, hash_of(pattern(8))));
    // Having the first item proves that the observer's task is running before the store is asked
    // to wait for idle.
    co_await obs->next();
    auto waiting = [](Store s, bool* answered) -> Task<void> {
      co_await wait_idle(s);
      *answered = true;
    };
    bool answered = false;
    // The wait runs as a separate task, so this one can go on and see that no answer has come yet.
    asio::co_spawn(co_await asio::this_coro::executor, waiting(store, &answered), asio::detached);
    co_await runtime::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(answered);
    obs.reset();
    // Polls for up to 100 times 10 ms, about a second, and stops as soon as the answer is in.
    for (int i = 0; i < 100 && !answered; ++i)
      co_await runtime::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(answered);

    auto stopped = co_await shutdown(store);
    EXPECT_TRUE(stopped);
    // The store has stopped by now, so a second shutdown must fail; the text of the error depends
    // on the store.
    auto after = co_await shutdown(store);
    EXPECT_FALSE(after);
    if (!after) {
      EXPECT_EQ(display_alternate(after.error()), traits.second_shutdown);
    }
  }(make_store(), traits()));
}

TEST_P(StoreSuite, DroppingEveryHandleStopsTheStore) {
  run([](Store store) -> Task<void> {
    // The observer outlives the store handle here, so it must not keep the store running by
    // itself.
    auto obs = observe(store, hash_of(pattern(8)));
    co_await obs.next();
    { auto gone = std::move(store); }
    // The actor ends, its tasks are cancelled and the observer's stream ends.
    auto next = co_await obs.next();
    // The outer value is present and the inner one empty: the stream has ended normally, not with
    // an error.
    EXPECT_TRUE(next && !*next);
  }(make_store()));
}

}  // namespace
}  // namespace brennoak::blobs::api::suite
