#include "blobs/store/fs/store.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>

#include "blobs/api/blobs.h"
#include "blobs/api/suite/store_suite.h"
#include "blobs/api/tags.h"
#include "blobs/store/fs/context.h"
#include "blobs/store/fs/delete_set/delete_set.h"
#include "blobs/store/fs/files/partial.h"
#include "blobs/store/util/partial_mem_storage.h"
#include "platform/blake3/blake3.h"
#include "platform/log/log.h"
#include "platform/runtime/in_span.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task_set.h"
#include "platform/verified/verified.h"
#include "tests/support/blobs/blob_import.h"
#include "tests/support/temp_dir.h"

namespace brennoak::blobs::fs {
namespace {

using namespace api;
using runtime::Task;
using Bytes = blobs::Bytes;
namespace sfs = std::filesystem;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + seed + i / 977);
  return v;
}

Hash hash_of(std::span<const std::uint8_t> data) { return Hash{blake3::hash(data)}; }

// block_on needs a default-constructible result.
template <class T>
Task<std::optional<T>> optional_of(Task<T> t) {
  co_return co_await std::move(t);
}

using brennoak::testing::bao_items;

void write_file(const sfs::path& path, std::span<const std::uint8_t> data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<std::uint8_t> read_file(const sfs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(f)), {});
}

class FsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt =
        runtime::Runtime::build({.workers = 2, .thread_name = "fs-test", .blocking_threads = 1});
    ASSERT_TRUE(rt);
    rt_ = std::move(*rt);
    root_ = dir_.path() / "store";
  }
  void TearDown() override {
    close();
    rt_->shutdown();
  }
  template <class T>
  T run(Task<T> t) {
    return rt_->block_on(std::move(t));
  }
  // Opens the store at root_ (closing an open one first).
  Store open() {
    close();
    auto loaded = options_ ? run(optional_of(fs_store_load(meta_db_path(root_), *options_)))
                           : run(optional_of(fs_store_load_root(root_)));
    EXPECT_TRUE(*loaded) << (*loaded ? "" : loaded->error().message());
    if (!*loaded) return Store(item_channel<Command>(1).first);
    store_.emplace(std::move(**loaded));
    return store_->client();
  }
  // Drops the handle and waits until the store has stopped (every client copy must be gone).
  void close() {
    if (!store_) return;
    auto stopped = store_->stopped();
    store_.reset();
    EXPECT_TRUE(stopped->wait(std::chrono::seconds(20))) << "the store did not stop";
  }
  sfs::path data_file(const Hash& h, BlobFileKind kind) {
    return blob_file_path(root_ / "data", h, kind);
  }

  brennoak::testing::TempDir dir_;
  sfs::path root_;
  std::optional<FsStoreOptions> options_;  // none: the application's
  std::unique_ptr<runtime::Runtime> rt_;
  std::optional<FsStore> store_;
};

Task<std::optional<TempTag>> add(Store store, std::vector<std::uint8_t> data) {
  AddBytesOptions opts{Bytes(std::move(data))};
  auto tag = co_await add_bytes(store, opts).temp_tag();
  EXPECT_TRUE(tag) << (tag ? "" : display(tag.error()));
  if (!tag) co_return std::nullopt;
  co_return std::move(*tag);
}

Task<BlobStatus> status_of(Store store, Hash h) {
  auto s = co_await blob_status(store, h);
  EXPECT_TRUE(s);
  if (!s) co_return BlobNotFound{};
  co_return *s;
}

Task<ImportBaoAnswer> import_items(Store store, Hash h, std::uint64_t size,
                                                std::vector<BaoContentItem> items) {
  auto handle = co_await import_bao(store, h, size, 32);
  EXPECT_TRUE(handle);
  if (!handle) co_return std::unexpected(IoError::custom(IoKind::Other, "no import"));
  for (auto& item : items) {
    bool sent = co_await handle->items.send(std::move(item));
    EXPECT_TRUE(sent);
  }
  { auto done = std::move(handle->items); }
  auto answer = co_await handle->answer.recv();
  if (!answer) co_return std::unexpected(IoError::custom(IoKind::Other, "no answer"));
  co_return *answer;
}

TEST_F(FsStoreTest, LoadMakesTheFoldersEmptiesTempAndNamesItsThreads) {
  sfs::create_directories(root_ / "temp");
  write_file(root_ / "temp" / "0123.temp", pattern(10));
  std::uint64_t first = next_store_thread_number();
  open();
  EXPECT_TRUE(sfs::is_directory(root_ / "data"));
  EXPECT_TRUE(sfs::exists(root_ / "blobs.db"));
  EXPECT_TRUE(sfs::is_empty(root_ / "temp"));
  // A second store goes on with the process-wide numbering of its threads.
  std::uint64_t second = next_store_thread_number();
  EXPECT_GT(second, first);
  close();
  open();
  EXPECT_EQ(next_store_thread_number(), second + (second - first));
}

// A store given a worker count runs that many worker threads beside its blocking one, and one
// whose commits do not wait for the meta page still keeps what it committed across a reopen.
TEST_F(FsStoreTest, WorkerCountAndUnsyncedMetaPagesKeepTheStoreWhole) {
  options_ = FsStoreOptions::for_root(root_);
  options_->workers = 2;
  options_->meta_sync = false;
  const auto small = pattern(1000, 3);
  const auto owned = pattern(100000, 4);
  {
    const std::uint64_t first = next_store_thread_number();
    Store store = open();
    EXPECT_EQ(next_store_thread_number(), first + 3);
    ASSERT_TRUE(run(add(store, small)));
    ASSERT_TRUE(run(add(store, owned)));
  }
  close();
  Store store = open();
  for (const auto* data : {&small, &owned}) {
    auto status = run(status_of(store, hash_of(*data)));
    const auto* complete = std::get_if<BlobComplete>(&status);
    ASSERT_NE(complete, nullptr);
    EXPECT_EQ(complete->size, data->size());
  }
}

TEST_F(FsStoreTest, LoadFailsWhenTheDataFolderCannotBeMade) {
  write_file(root_, pattern(3));  // a file where the root should be
  auto loaded = run(optional_of(fs_store_load_root(root_)));
  ASSERT_FALSE(*loaded);
  EXPECT_FALSE(sfs::exists(root_ / "blobs.db"));
}

TEST_F(FsStoreTest, ImportsPlaceBlobsByTheirSize) {
  struct Case {
    std::size_t size;
    bool data_file;
    bool outboard_file;
  };
  std::vector<Case> cases = {{0, false, false},    {1, false, false},     {16384, false, false},
                             {16385, true, false}, {100000, true, false}, {4210688, true, false},
                             {4210689, true, true}};
  Store store = open();
  for (const auto& c : cases) {
    auto data = pattern(c.size, static_cast<std::uint8_t>(c.size % 251));
    Hash h = hash_of(data);
    auto tag = run(add(store, data));
    ASSERT_TRUE(tag && tag->hash() == h) << c.size;
    EXPECT_EQ(sfs::exists(data_file(h, BlobFileKind::Data)), c.data_file) << c.size;
    EXPECT_EQ(sfs::exists(data_file(h, BlobFileKind::Outboard)), c.outboard_file) << c.size;
    EXPECT_FALSE(sfs::exists(data_file(h, BlobFileKind::Sizes))) << c.size;
    auto back = run(export_bao_stream(store, h));
    ASSERT_TRUE(back) << c.size;
    EXPECT_TRUE(back->to_vector() == data) << c.size;
    auto status = run(status_of(store, h));
    if (c.size > 0) {
      EXPECT_TRUE(std::holds_alternative<BlobComplete>(status) &&
                  std::get<BlobComplete>(status).size == c.size)
          << c.size;
    }
  }
  EXPECT_TRUE(sfs::is_empty(root_ / "temp"));
}

Task<std::vector<std::string>> progress_of(AddProgress progress) {
  return brennoak::testing::add_progress_lines(std::move(progress));
}

TEST_F(FsStoreTest, PathImportsRefuseWhatIsNoRegularFile) {
  Store store = open();
  auto small = pattern(10000);
  auto big = pattern(100000, 3);
  write_file(dir_.path() / "small.bin", small);
  write_file(dir_.path() / "big.bin", big);
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0);
  sfs::create_symlink(dir_.path() / "fifo", dir_.path() / "to-fifo");
  sfs::create_symlink("/dev/zero", dir_.path() / "to-zero");
  sfs::create_symlink(dir_.path() / "missing", dir_.path() / "dangling");
  struct Case {
    std::string path;
    std::string error;
  };
  std::vector<Case> refused = {
      {"relative/x", "error path must be absolute"},
      {"", "error path must be absolute"},
      {dir_.path().string(), "error path is not a file or symlink"},
      {(dir_.path() / "nothing").string(), "error path is not a file or symlink"},
      {(dir_.path() / "to-fifo").string(), "error path is not a file or symlink"},
      {(dir_.path() / "to-zero").string(), "error path is not a file or symlink"},
      {(dir_.path() / "dangling").string(), "error No such file or directory (os error 2)"},
  };
  for (const auto& c : refused) {
    ImportPathRequest req{c.path, ImportMode::Copy, BlobFormat::Raw, 0};
    auto seen = run(progress_of(import_path(store, req)));
    std::vector<std::string> expected = {c.error};
    EXPECT_EQ(seen, expected) << c.path;
  }

  // Copied and referenced files; a small one is read into memory whatever the mode.
  ImportPathRequest copy{(dir_.path() / "big.bin").string(), ImportMode::Copy, BlobFormat::Raw, 0};
  auto copied = run(progress_of(import_path(store, copy)));
  ASSERT_FALSE(copied.empty());
  EXPECT_EQ(copied.front(), "size 100000");
  EXPECT_EQ(copied.back(), "done");
  EXPECT_TRUE(std::find(copied.begin(), copied.end(), "copied") != copied.end());
  EXPECT_TRUE(sfs::exists(data_file(hash_of(big), BlobFileKind::Data)));

  auto other = pattern(200000, 9);
  write_file(dir_.path() / "ref.bin", other);
  ImportPathRequest ref{(dir_.path() / "ref.bin").string(), ImportMode::TryReference,
                        BlobFormat::Raw, 0};
  auto referenced = run(progress_of(import_path(store, ref)));
  std::vector<std::string> expected_ref = {"size 200000"};
  for (std::uint64_t o = 0; o < 200000; o += 16384)
    expected_ref.push_back("hash " + std::to_string(o));
  expected_ref.push_back("done");
  EXPECT_EQ(referenced, expected_ref);
  EXPECT_FALSE(sfs::exists(data_file(hash_of(other), BlobFileKind::Data)));
  auto back = run(export_bao_stream(store, hash_of(other)));
  EXPECT_TRUE(back && back->to_vector() == other);

  ImportPathRequest tiny{(dir_.path() / "small.bin").string(), ImportMode::TryReference,
                         BlobFormat::Raw, 0};
  auto t = run(progress_of(import_path(store, tiny)));
  std::vector<std::string> expected_tiny = {"size 10000", "copied", "hash 0", "done"};
  EXPECT_EQ(t, expected_tiny);
  EXPECT_TRUE(sfs::is_empty(root_ / "temp"));
}

TEST_F(FsStoreTest, ByteStreamsGatherInMemoryThenInATempFile) {
  Store store = open();
  auto run_stream = [](Store store, std::vector<std::size_t> sizes,
                       bool end) -> Task<std::vector<std::string>> {
    ImportByteStreamRequest req{BlobFormat::Raw, 0};
    auto imp = import_byte_stream(store, req);
    std::uint8_t seed = 1;
    for (std::size_t n : sizes) {
      ImportByteStreamUpdate u(Bytes(pattern(n, seed++)));
      co_await imp.updates.send(std::move(u));
    }
    if (end) {
      ImportByteStreamUpdate e(ByteStreamEnd{});
      co_await imp.updates.send(std::move(e));
    }
    { auto gone = std::move(imp.updates); }
    co_return co_await progress_of(std::move(imp.progress));
  };
  auto three = run(run_stream(store, {10000, 10000, 10000}, true));
  std::vector<std::string> expected = {"copy 10000", "copy 30000", "size 30000", "copied",
                                       "hash 0",     "hash 16384", "done"};
  EXPECT_EQ(three, expected);
  auto one = run(run_stream(store, {10000}, true));
  std::vector<std::string> expected_one = {"size 10000", "copied", "hash 0", "done"};
  EXPECT_EQ(one, expected_one);
  auto none = run(run_stream(store, {}, true));
  std::vector<std::string> expected_none = {"size 0", "copied", "hash 0", "done"};
  EXPECT_EQ(none, expected_none);
  // Cut off before its end: an error, and no file left behind.
  auto cut = run(run_stream(store, {10000, 10000}, false));
  std::vector<std::string> expected_cut = {"copy 10000", "error unexpected end of file"};
  EXPECT_EQ(cut, expected_cut);
  EXPECT_TRUE(sfs::is_empty(root_ / "temp"));
}

TEST_F(FsStoreTest, AFailedRenameIsAnErrorNotAStaleEntry) {
  Store store = open();
  auto data = pattern(100000, 4);
  Hash h = hash_of(data);
  // Something that is not the blob stands at its owned name and cannot be replaced.
  sfs::create_directories(data_file(h, BlobFileKind::Data) / "x");
  AddBytesOptions opts{Bytes(data)};
  auto tag = run(add_bytes(store, opts).temp_tag());
  EXPECT_FALSE(tag);
  auto status = run(status_of(store, h));
  EXPECT_TRUE(std::holds_alternative<BlobNotFound>(status));
  EXPECT_TRUE(sfs::is_empty(root_ / "temp"));
  sfs::remove_all(data_file(h, BlobFileKind::Data));
  auto again = run(add(store, data));
  EXPECT_TRUE(again);
}

TEST_F(FsStoreTest, ALostDataFileIsAnErrorNeverAnEmptyBlob) {
  auto data = pattern(100000, 6);
  Hash h = hash_of(data);
  {
    Store store = open();
    ASSERT_TRUE(run(add(store, data)));
  }
  close();
  ASSERT_TRUE(sfs::remove(data_file(h, BlobFileKind::Data)));
  Store store = open();
  auto back = run(export_bao_stream(store, h));
  EXPECT_FALSE(back);
  EXPECT_FALSE(sfs::exists(data_file(h, BlobFileKind::Data)));
  auto out = (dir_.path() / "out.bin").string();
  ExportPathRequest req{h, ExportMode::Copy, out};
  auto exported = run(export_path(store, req).finish());
  EXPECT_FALSE(exported);
}

// A store that links its exports: an owned data file gets a second name, an inline blob is
// written; either way the export holds the blob, replaces what stood there, refuses a linked
// folder as a copy does, and the store keeps its blob when the export is removed.
TEST_F(FsStoreTest, LinkedExportsHoldTheBlobAndTheStoreKeepsItsOwn) {
  options_ = FsStoreOptions::for_root(root_);
  options_->link_exports = true;
  options_->sync_exports = false;
  Store store = open();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    bool linked;
  };
  const std::vector<Case> cases = {{"owned", pattern(100000, 7), true}, {"inline", pattern(1000, 8), false}};
  sfs::create_directories(dir_.path() / "elsewhere");
  sfs::create_directory_symlink(dir_.path() / "elsewhere", dir_.path() / "dirlink");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hash h = hash_of(c.data);
    ASSERT_TRUE(run(add(store, c.data)));
    const sfs::path out = dir_.path() / "out" / c.name;
    sfs::create_directories(out.parent_path());
    write_file(out, pattern(5, 1));  // replaced
    ExportPathRequest req{h, ExportMode::Copy, out.string()};
    ASSERT_TRUE(run(export_path(store, req).finish()));
    EXPECT_EQ(read_file(out), c.data);
    struct stat exported {}, own {};
    ASSERT_EQ(::stat(out.c_str(), &exported), 0);
    const bool same = ::stat(data_file(h, BlobFileKind::Data).c_str(), &own) == 0 && own.st_ino == exported.st_ino;
    EXPECT_EQ(same, c.linked);
    sfs::remove(out);
    auto back = run(export_bao_stream(store, h));
    ASSERT_TRUE(back);
    ASSERT_TRUE(run(export_path(store, req).finish()));
    EXPECT_EQ(read_file(out), c.data);
    ExportPathRequest through_link{h, ExportMode::Copy, (dir_.path() / "dirlink" / c.name).string()};
    EXPECT_FALSE(run(export_path(store, through_link).finish()));
    EXPECT_FALSE(sfs::exists(dir_.path() / "elsewhere" / c.name));
  }
}

TEST_F(FsStoreTest, WorkOnOneBlobLogsInsideItsSpanAfterEverySuspension) {
  std::ostringstream out;
  log::reset_for_tests();
  ASSERT_TRUE(log::init_with(*log::Filter::parse("warn,client=info,blobs::store::fs=trace"), false,
                             std::make_shared<spdlog::sinks::ostream_sink_mt>(out)));
  auto data = pattern(100000, 3);
  Hash h = hash_of(data);
  auto partial = pattern(200000, 4);
  Hash partial_hash = hash_of(partial);
  {
    Store store = open();
    // Asked inside a span of the client's own.
    auto client = log::Span::make(log::Level::Info, "client", "client");
    ASSERT_TRUE(run(runtime::in_span(client, add(store, data))));
    auto target = dir_.path() / "out.bin";
    ExportPathRequest copy{h, ExportMode::Copy, target.string()};
    ASSERT_TRUE(run(export_path(store, copy).finish()));
    auto back = run(export_bao_stream(store, h));
    ASSERT_TRUE(back && back->to_vector() == data);
    // A partial blob, whose bitfield is written as its actor ends.
    ASSERT_TRUE(run(import_items(store, partial_hash, partial.size(),
                                 bao_items(partial, ChunkSet::range(0, 48)))));
  }
  close();
  log::reset_for_tests();

  auto line_of = [&](const std::string& piece) {
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) {
      if (line.find(piece) != std::string::npos) return line;
    }
    return std::string();
  };
  const std::string short_hash = hash_short(h);
  const std::string hex = h.to_hex();
  // The finishing of an import runs below the import's own span, below the client's.
  EXPECT_NE(line_of("finish_import: " + hex).find(" client:import_bytes{data=100000}:finish_import{hash=" + short_hash + "}: "),
            std::string::npos) << out.str();
  // Written before and after the copy, which waits for the disk and the blocking pool.
  for (const auto& piece : {"exporting " + hex + " to ", "exported " + hex + " to "}) {
    EXPECT_NE(line_of(piece).find(" export_path{hash=" + short_hash + "}: blobs::store::fs: "), std::string::npos)
        << piece << "\n" << out.str();
  }
  EXPECT_NE(line_of("exporting bao: ").find(" export_bao{hash=" + short_hash + "}: "), std::string::npos) << out.str();
  // The metadata command a piece of work sends is handled below that work's span.
  EXPECT_NE(line_of("Update { hash: Hash(" + hex + ")").find(" client:import_bytes{data=100000}:finish_import{hash=" + short_hash + "}:tx{op="),
            std::string::npos) << out.str();
  EXPECT_NE(line_of("writing bitfield for hash " + partial_hash.to_hex()).find(" persist{hash=" + hash_short(partial_hash) + "}: "),
            std::string::npos) << out.str();
}

TEST_F(FsStoreTest, ExportsToPaths) {
  Store store = open();
  auto data = pattern(100000, 8);
  Hash h = hash_of(data);
  ASSERT_TRUE(run(add(store, data)));
  auto out = dir_.path() / "out" / "deeper" / "copy.bin";
  ExportPathRequest copy{h, ExportMode::Copy, out.string()};
  auto n = run(export_path(store, copy).finish());
  EXPECT_TRUE(n && *n == 100000);
  EXPECT_EQ(read_file(out), data);

  // Never through a link: neither at the target nor at a folder above it.
  auto victim = dir_.path() / "victim";
  write_file(victim, pattern(5));
  sfs::create_symlink(victim, dir_.path() / "link");
  ExportPathRequest via_link{h, ExportMode::Copy, (dir_.path() / "link").string()};
  EXPECT_FALSE(run(export_path(store, via_link).finish()));
  sfs::create_directories(dir_.path() / "real");
  sfs::create_directory_symlink(dir_.path() / "real", dir_.path() / "dirlink");
  ExportPathRequest via_dir{h, ExportMode::Copy, (dir_.path() / "dirlink" / "f").string()};
  EXPECT_FALSE(run(export_path(store, via_dir).finish()));
  EXPECT_EQ(read_file(victim), pattern(5));
  EXPECT_FALSE(sfs::exists(dir_.path() / "real" / "f"));

  ExportPathRequest relative{h, ExportMode::Copy, "relative/out.bin"};
  auto rel = run(export_path(store, relative).finish());
  ASSERT_FALSE(rel);
  EXPECT_EQ(display(rel.error()), "inner error: path is not absolute");

  ExportPathRequest absent{hash_of(pattern(7)), ExportMode::Copy, (dir_.path() / "x").string()};
  auto ab = run(export_path(store, absent).finish());
  ASSERT_FALSE(ab);
  EXPECT_EQ(display(ab.error()), "inner error: no entry found");

  // TryReference moves the store's own file out and records the target.
  auto moved = dir_.path() / "moved.bin";
  ExportPathRequest reference{h, ExportMode::TryReference, moved.string()};
  auto m = run(export_path(store, reference).finish());
  EXPECT_TRUE(m && *m == 100000);
  EXPECT_FALSE(sfs::exists(data_file(h, BlobFileKind::Data)));
  EXPECT_EQ(read_file(moved), data);
  auto back = run(export_bao_stream(store, h));
  EXPECT_TRUE(back && back->to_vector() == data);

  // The empty blob: an empty file, with no entry at all.
  ExportPathRequest empty{empty_hash(), ExportMode::Copy, (dir_.path() / "empty").string()};
  auto e = run(export_path(store, empty).finish());
  EXPECT_TRUE(e && *e == 0);
  EXPECT_TRUE(sfs::exists(dir_.path() / "empty"));
}

// A 200,000-byte blob: 13 chunk groups (chunks 0 to 195), its outboard 768 bytes (inline).
TEST_F(FsStoreTest, PiecesAcrossReopensBecomeOneCompleteBlob) {
  auto data = pattern(200000, 12);
  Hash h = hash_of(data);
  std::vector<ChunkSet> pieces = {ChunkSet::range(16, 48), ChunkSet::range(96, 196),
                                  ChunkSet::range(0, 16) | ChunkSet::range(48, 96)};
  ChunkSet have;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    {
      Store store = open();
      if (i > 0) {
        // The bitfield came back from its file, which the load emptied. The observer keeps the
        // entry loaded meanwhile: an entry that goes idle writes its bitfield back.
        auto observer = observe(store, h);
        auto b = run(observer.next());
        ASSERT_TRUE(b && *b);
        EXPECT_EQ((*b)->ranges, Bitfield::make(have, data.size()).ranges) << i;
        EXPECT_EQ(sfs::file_size(data_file(h, BlobFileKind::Bitfield)), 0u);
      }
      auto imported = run(import_items(store, h, data.size(), bao_items(data, pieces[i])));
      ASSERT_TRUE(imported) << imported.error().message();
      have |= pieces[i];
      auto status = run(status_of(store, h));
      if (i + 1 < pieces.size()) {
        EXPECT_TRUE(std::holds_alternative<BlobPartial>(status)) << i;
        EXPECT_TRUE(sfs::exists(data_file(h, BlobFileKind::Sizes)));
      } else {
        ASSERT_TRUE(std::holds_alternative<BlobComplete>(status));
        EXPECT_EQ(std::get<BlobComplete>(status).size, 200000u);
      }
    }
    close();
    if (i + 1 < pieces.size()) {
      // The bitfield file: the hash of its payload, then count, size and boundaries.
      auto bytes = read_file(data_file(h, BlobFileKind::Bitfield));
      ASSERT_GT(bytes.size(), 32u);
      auto digest = blake3::hash(std::span(bytes).subspan(32));
      EXPECT_TRUE(std::equal(digest.begin(), digest.end(), bytes.begin()));
      Bitfield expected = Bitfield::make(have, data.size());
      EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 32, bytes.end()),
                bitfield_payload(expected));
    }
  }
  // Complete: the sizes and bitfield files went with the commit that recorded it.
  EXPECT_TRUE(sfs::exists(data_file(h, BlobFileKind::Data)));
  EXPECT_FALSE(sfs::exists(data_file(h, BlobFileKind::Sizes)));
  EXPECT_FALSE(sfs::exists(data_file(h, BlobFileKind::Bitfield)));
  Store store = open();
  auto out = dir_.path() / "whole.bin";
  ExportPathRequest req{h, ExportMode::Copy, out.string()};
  auto n = run(export_path(store, req).finish());
  EXPECT_TRUE(n && *n == 200000);
  EXPECT_EQ(read_file(out), data);
}

// A 10,000-byte blob delivered in two pieces (chunks 0-3, then 4-9), the store closed between
// them: its partial files go once it is complete, since the complete blob lives in the metadata.
TEST_F(FsStoreTest, APartialBlobThatCompletesInlineLeavesNoFiles) {
  auto data = pattern(10000, 14);
  Hash h = hash_of(data);
  auto leaf = [&](std::size_t from, std::size_t to) {
    std::vector<BaoContentItem> items;
    items.push_back(BaoLeaf{from, Bytes::copy_from(std::span(data).subspan(from, to - from))});
    return items;
  };
  {
    Store store = open();
    ASSERT_TRUE(run(import_items(store, h, data.size(), leaf(0, 4096))));
    EXPECT_TRUE(sfs::exists(data_file(h, BlobFileKind::Data)));
  }
  close();
  EXPECT_TRUE(sfs::exists(data_file(h, BlobFileKind::Bitfield)));
  {
    Store store = open();
    ASSERT_TRUE(run(import_items(store, h, data.size(), leaf(4096, 10000))));
    auto synced = run(optional_of(sync_db(store)));
    ASSERT_TRUE(*synced);
    for (auto kind : {BlobFileKind::Outboard, BlobFileKind::Data, BlobFileKind::Sizes,
                      BlobFileKind::Bitfield}) {
      EXPECT_FALSE(sfs::exists(data_file(h, kind))) << blob_file_kind_name(kind);
    }
  }
  close();
  Store store = open();
  auto back = run(export_bao_stream(store, h));
  EXPECT_TRUE(back && back->to_vector() == data);
}

TEST_F(FsStoreTest, AnUncleanStopRebuildsTheBitfieldLeavingOutAFlippedGroup) {
  auto data = pattern(200000, 13);
  Hash h = hash_of(data);
  {
    Store store = open();
    ASSERT_TRUE(run(import_items(store, h, data.size(), bao_items(data, ChunkSet::range(0, 64)))));
  }
  close();
  // As after a crash: no usable bitfield file. And one byte of chunk group 1 is wrong.
  std::ofstream(data_file(h, BlobFileKind::Bitfield), std::ios::trunc).close();
  {
    int fd = ::open(data_file(h, BlobFileKind::Data).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::uint8_t b = 0;
    ASSERT_EQ(::pread(fd, &b, 1, 20000), 1);
    b ^= 0xFF;
    ASSERT_EQ(::pwrite(fd, &b, 1, 20000), 1);
    ::close(fd);
  }
  Store store = open();
  auto bits = run(observe(store, h).first());
  ASSERT_TRUE(bits);
  EXPECT_EQ(bits->ranges, ChunkSet::range(0, 16) | ChunkSet::range(32, 64));
  // The group comes again, and the blob completes byte for byte.
  ASSERT_TRUE(run(import_items(store, h, data.size(), bao_items(data, ChunkSet::all()))));
  auto back = run(export_bao_stream(store, h));
  EXPECT_TRUE(back && back->to_vector() == data);
}

// A process killed right after the first piece of a new blob arrived: the piece is still there
// when the store opens again, so a fetch asks only for the rest.
TEST_F(FsStoreTest, APartialBlobSurvivesAKillRightAfterItsFirstPiece) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto data = pattern(300000, 15);
  Hash h = hash_of(data);
  // The child runs this test again from its start in a new process: it takes this store's folder.
  ::setenv("BRENNOAK_TEST_KILLED_STORE", root_.c_str(), 0);
  root_ = ::getenv("BRENNOAK_TEST_KILLED_STORE");
  EXPECT_EXIT(
      {
        Store store = open();
        auto imported = run(import_items(store, h, data.size(), bao_items(data, ChunkSet::range(0, 64))));
        if (!imported) std::_Exit(1);
        ::kill(::getpid(), SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  ::unsetenv("BRENNOAK_TEST_KILLED_STORE");
  Store store = open();
  auto bits = run(observe(store, h).first());
  ASSERT_TRUE(bits);
  EXPECT_EQ(bits->ranges, ChunkSet::range(0, 64));
  ASSERT_TRUE(run(import_items(store, h, data.size(), bao_items(data, ChunkSet::range(64, 293)))));
  auto back = run(export_bao_stream(store, h));
  EXPECT_TRUE(back && back->to_vector() == data);
}

TEST_F(FsStoreTest, ObserversSeeChangesAndDoNotHoldTheStoreOpen) {
  Store store = open();
  auto data = pattern(40000, 2);
  Hash h = hash_of(data);
  run([](Store store, Hash h, std::vector<std::uint8_t> data) -> Task<void> {
    auto observer = observe(store, h);
    auto first = co_await observer.next();
    EXPECT_TRUE(first && *first && (*first)->size == 0 && (*first)->ranges.is_empty());
    auto ok =
        co_await import_items(store, h, data.size(), bao_items(data, ChunkSet::range(16, 32)));
    EXPECT_TRUE(ok);
    auto grown = co_await observer.next();
    EXPECT_TRUE(grown && *grown && (*grown)->ranges == ChunkSet::range(16, 32));
    auto empty = co_await observe(store, empty_hash()).first();
    EXPECT_TRUE(empty && empty->size == 0 && empty->is_complete());
  }(store, h, data));
  // An observer still open: the store stops all the same, and the stream ends.
  auto observer = std::make_shared<std::optional<ObserveProgress>>(observe(store, h));
  run([](std::shared_ptr<std::optional<ObserveProgress>> o) -> Task<void> {
    auto first = co_await (*o)->next();
    EXPECT_TRUE(first && *first);
  }(observer));
  store = Store(item_channel<Command>(1).first);
  close();
  auto after = run([](std::shared_ptr<std::optional<ObserveProgress>> o) -> Task<bool> {
    auto next = co_await (*o)->next();
    co_return next && !*next;
  }(observer));
  EXPECT_TRUE(after);
}

// Work that reaches a blob's entity while its entry is still being read from the database waits
// for that one read: each of a burst of exports and observers right after a reopen sees the
// blob as stored, a complete one whole and a partial one with the chunks it holds.
TEST_F(FsStoreTest, ABurstOfWorkOnAFreshEntityWaitsForItsOneLoad) {
  auto complete = pattern(100000, 3);
  auto partial = pattern(50000, 4);
  const Hash hc = hash_of(complete);
  const Hash hp = hash_of(partial);
  {
    Store store = open();
    ASSERT_TRUE(run(add(store, complete)));
    ASSERT_TRUE(
        run(import_items(store, hp, partial.size(), bao_items(partial, ChunkSet::range(0, 16)))));
  }
  Store store = open();
  constexpr int kEach = 8;
  auto good = run([](Store store, Hash hc, Hash hp, std::vector<std::uint8_t> complete) -> Task<int> {
    runtime::TaskSet<bool> burst(co_await asio::this_coro::executor);
    for (int i = 0; i < kEach; ++i) {
      burst.spawn([](Store s, Hash h, const std::vector<std::uint8_t>* want) -> Task<bool> {
        auto back = co_await export_bao_stream(s, h);
        co_return back && back->to_vector() == *want;
      }(store, hc, &complete));
      burst.spawn([](Store s, Hash h) -> Task<bool> {
        auto now = co_await observe(s, h).first();
        co_return now && now->ranges == ChunkSet::range(0, 16);
      }(store, hp));
    }
    int n = 0;
    while (auto ended = co_await burst.join_next()) n += *ended && **ended ? 1 : 0;
    co_return n;
  }(store, hc, hp, complete));
  EXPECT_EQ(good, 2 * kEach);
}

TEST_F(FsStoreTest, VerifiedImportsRefuseBadLeavesAndPoisonedWritesFail) {
  Store store = open();
  auto data = pattern(2048, 3);
  Hash h = hash_of(data);
  // A leaf that reaches the last chunk must end at the size; one inside a chunk is refused.
  std::vector<BaoContentItem> short_end = {
      BaoLeaf{1024, Bytes::copy_from(std::span(data).subspan(1024, 1000))}};
  auto r1 = run(import_items(store, h, 2048, short_end));
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message(), "invalid size");
  std::vector<BaoContentItem> unaligned = {
      BaoLeaf{1500, Bytes::copy_from(std::span(data).subspan(1500, 548))}};
  auto r2 = run(import_items(store, h, 2048, unaligned));
  EXPECT_FALSE(r2);

  // A batch that cannot land poisons the entry: later batches fail too, observers are told.
  auto big = pattern(100000, 5);
  Hash bh = hash_of(big);
  sfs::create_directories(data_file(bh, BlobFileKind::Data));  // the data file cannot be made
  auto observer = std::make_shared<std::optional<ObserveProgress>>(observe(store, bh));
  run([](std::shared_ptr<std::optional<ObserveProgress>> o) -> Task<void> {
    co_await (*o)->next();
  }(observer));
  auto w1 = run(import_items(store, bh, big.size(), bao_items(big, ChunkSet::range(0, 32))));
  ASSERT_FALSE(w1);
  EXPECT_EQ(w1.error().message(), "write batch failed");
  auto ended = run([](std::shared_ptr<std::optional<ObserveProgress>> o) -> Task<bool> {
    auto next = co_await (*o)->next();
    co_return next && !*next;
  }(observer));
  EXPECT_TRUE(ended);
  sfs::remove_all(data_file(bh, BlobFileKind::Data));
}

TEST_F(FsStoreTest, BatchScopesProtectTheirBlobsUntilTheyEnd) {
  Store store = open();
  run([](Store store) -> Task<void> {
    auto b1 = co_await batch(store);
    auto b2 = co_await batch(store);
    EXPECT_TRUE(b1 && b2 && b2->scope == b1->scope + 1);
    if (!b1 || !b2) co_return;
    auto data = pattern(3000, 1);
    HashAndFormat v{hash_of(data), BlobFormat::Raw};
    AddBytesOptions opts{Bytes(data), BlobFormat::Raw, b1->scope};
    auto t1 = co_await add_bytes(store, opts).temp_tag();
    auto t2 = co_await add_bytes(store, opts).temp_tag();
    EXPECT_TRUE(t1 && t2);
    if (!t1 || !t2) co_return;
    t1->detach();
    t2->detach();
    BatchUpdate drop(BatchDrop{v});
    co_await b1->updates.send(std::move(drop));
    BatchUpdate ping(BatchPing{});
    co_await b1->updates.send(std::move(ping));
    // Counted twice, dropped once: still held by the batch.
    auto temps = co_await list_temp_tags(store);
    EXPECT_TRUE(temps && temps->size() == 1);
    // Once the batch ends, so does every protection made in it.
    { auto end = std::move(b1->updates); }
    { auto end = std::move(b2->updates); }
    co_await wait_idle(store);
    temps = co_await list_temp_tags(store);
    EXPECT_TRUE(temps && temps->empty());
    auto b3 = co_await batch(store);
    EXPECT_TRUE(b3 && b3->scope == b2->scope + 1);
  }(store));
}

TEST_F(FsStoreTest, TagsDeletesAndListing) {
  Store store = open();
  run([](Store store) -> Task<void> {
    auto a = pattern(50), b = pattern(100000, 2);
    co_await add(store, a);
    co_await add(store, b);
    std::vector<Hash> listed;
    auto list = list_blobs(store);
    for (;;) {
      auto item = co_await list.next();
      if (!item || !*item) break;
      if (**item) listed.push_back(***item);
    }
    EXPECT_EQ(listed.size(), 2u);
    auto s1 = co_await set_tag(store, Tag("t-a"), HashAndFormat{hash_of(a), BlobFormat::Raw});
    EXPECT_TRUE(s1);
    auto r1 = co_await rename_tag(store, Tag("t-a"), Tag("t-c"));
    EXPECT_TRUE(r1);
    ListTagsRequest all;
    auto tags = co_await list_tags(store, all);
    EXPECT_TRUE(tags && tags->size() == 1 && (*tags)[0] && (*tags)[0]->name == Tag("t-c"));
    auto removed = co_await delete_tags(store, std::nullopt, std::nullopt);
    EXPECT_TRUE(removed && *removed == 1);
    auto cleared = co_await clear_protected(store);
    EXPECT_TRUE(cleared);
    std::vector<Hash> both = {hash_of(a), hash_of(b)};
    auto d = co_await delete_blobs(store, both, false);
    EXPECT_TRUE(d);
    auto synced = co_await sync_db(store);
    EXPECT_TRUE(synced);
    auto sa = co_await status_of(store, hash_of(a));
    EXPECT_TRUE(std::holds_alternative<BlobNotFound>(sa));
    auto idle = co_await wait_idle(store);
    EXPECT_TRUE(idle);
  }(store));
  EXPECT_FALSE(sfs::exists(data_file(hash_of(pattern(100000, 2)), BlobFileKind::Data)));
  // A blob deleted and imported again is whole again.
  run(add(store, pattern(100000, 2)));
  EXPECT_TRUE(sfs::exists(data_file(hash_of(pattern(100000, 2)), BlobFileKind::Data)));
}

TEST_F(FsStoreTest, StoppingNeverWaitsForAClientThatWillNotFinish) {
  Store store = open();
  auto data = pattern(100000, 1);
  Hash h = hash_of(data);
  auto handle = run(optional_of(import_bao(store, h, data.size(), 4)));
  ASSERT_TRUE(*handle);
  store = Store(item_channel<Command>(1).first);
  auto stopped = store_->stopped();
  store_.reset();
  // The import's client never ends its stream: the store is stopped without it.
  EXPECT_TRUE(stopped->wait(std::chrono::seconds(20)));
}

TEST_F(FsStoreTest, APartialBlobDeletedUnderItsEntityNeverClaimsTheLostData) {
  auto data = pattern(200000, 21);
  Hash h = hash_of(data);
  {
    Store store = open();
    // The observer keeps the entity of the hash alive across the delete.
    auto observer = std::make_shared<std::optional<ObserveProgress>>(observe(store, h));
    run([](std::shared_ptr<std::optional<ObserveProgress>> o) -> Task<void> {
      co_await (*o)->next();
    }(observer));
    ASSERT_TRUE(run(import_items(store, h, data.size(), bao_items(data, ChunkSet::range(0, 32)))));
    run([](Store store, Hash h) -> Task<void> {
      std::vector<Hash> hashes = {h};
      auto deleted = co_await delete_blobs(store, hashes, true);
      EXPECT_TRUE(deleted);
      auto synced = co_await sync_db(store);
      EXPECT_TRUE(synced);
    }(store, h));
    EXPECT_FALSE(sfs::exists(data_file(h, BlobFileKind::Data)));
    ASSERT_TRUE(run(import_items(store, h, data.size(), bao_items(data, ChunkSet::range(64, 96)))));
  }
  close();
  Store store = open();
  auto bits = run(observe(store, h).first());
  ASSERT_TRUE(bits);
  EXPECT_EQ(bits->ranges, ChunkSet::range(64, 96));
  ASSERT_TRUE(run(import_items(store, h, data.size(), bao_items(data, ChunkSet::all()))));
  auto back = run(export_bao_stream(store, h));
  EXPECT_TRUE(back && back->to_vector() == data);
}

// The cases every store shares, on a store loaded in the case's own folder.
class OpenedFsStore final : public api::suite::OpenedStore {
 public:
  OpenedFsStore(runtime::Runtime& rt, const sfs::path& root) {
    auto loaded = rt.block_on(optional_of(fs_store_load_root(root)));
    EXPECT_TRUE(*loaded) << (*loaded ? "" : loaded->error().message());
    if (*loaded) store_.emplace(std::move(**loaded));
  }
  ~OpenedFsStore() override {
    if (!stopped_) return;
    EXPECT_TRUE(stopped_->wait(std::chrono::seconds(20))) << "the store did not stop";
  }
  Store take_client() override {
    if (!store_) return Store(item_channel<Command>(1).first);
    Store client = store_->client();
    stopped_ = store_->stopped();
    store_.reset();
    return client;
  }

 private:
  std::optional<FsStore> store_;
  std::shared_ptr<const StoreStopped> stopped_;
};

api::suite::StoreKind fs_store_kind() {
  api::suite::StoreTraits traits;
  // Empty content needs no entry and is always there.
  traits.empty_blob_always_complete = true;
  // Only imports make entries, and verified items were checked by the fetch that sends them.
  traits.observe_makes_entry = false;
  traits.import_bao_verifies = false;
  traits.cut_byte_stream = "inner error: unexpected end of file";
  // Each 1 MiB piece's start; a clone copies nothing.
  traits.import_copy_progress = {{0}, {}};
  // The store's own file is moved out.
  traits.reference_export_progress = {};
  traits.export_path_missing = "inner error: no entry found";
  traits.export_ranges_missing = "entry not found";
  traits.rename_missing_tag = "inner error: tag not found";
  // The request reaches the closed metadata actor, which drops its reply.
  traits.second_shutdown = "Oneshot recv error: Sender closed";
  return {
      "Fs", traits, [](runtime::Runtime& rt, const sfs::path& dir) {
        return std::unique_ptr<api::suite::OpenedStore>(std::make_unique<OpenedFsStore>(rt, dir));
      }};
}

// Every per-hash task races the store's cut latch and nearly always wins: a wait that lost is
// gone from the latch, and a wait still running ends when the latch is set.
TEST_F(FsStoreTest, LatchWaitsThatLoseTheirSelectLeaveNothingBehind) {
  Latch latch;
  run([](Latch* l) -> Task<void> {
    for (int i = 0; i < 100; ++i) {
      auto r = co_await runtime::select(runtime::sleep_for(std::chrono::milliseconds(0)), l->wait());
      EXPECT_EQ(r.index(), 0u);
    }
  }(&latch));
  EXPECT_EQ(latch.waiting(), 0u);

  auto [tx, rx] = runtime::oneshot<bool>();
  rt_->spawn([](Latch* l, runtime::OneshotSender<bool> done) -> Task<void> {
    std::move(done).send(co_await l->wait());
  }(&latch, std::move(tx)));
  while (latch.waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  latch.set();
  auto ended = run(rx.recv());
  EXPECT_TRUE(ended && *ended);
  EXPECT_TRUE(run(latch.wait()));
  EXPECT_EQ(latch.waiting(), 0u);
}

using api::suite::StoreSuite;
INSTANTIATE_TEST_SUITE_P(Fs, StoreSuite, ::testing::Values(fs_store_kind()),
                         [](const auto& info) { return info.param.name; });

}  // namespace

}  // namespace brennoak::blobs::fs
