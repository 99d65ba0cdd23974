// The store on a tiny real file system: a tmpfs of a few hundred KiB in a private mount
// namespace. A full disk fails imports, partial writes and exports with the system's error (a
// partial write answers "write batch failed" and logs the system's error);
// what was acknowledged before stays whole, and nothing half-written is taken for whole.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "blobs/api/blobs.h"
#include "blobs/store/fs/store.h"
#include "blobs/util/chunk_set.h"
#include "platform/blake3/blake3.h"
#include "platform/log/log.h"
#include "tests/support/blobs/blob_import.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/temp_dir.h"

namespace brennoak::blobs::fs {
namespace {

using namespace api;
using runtime::Task;
namespace sfs = std::filesystem;

std::vector<std::uint8_t> full_disk_pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  // The product alone would repeat every 256 bytes; the i / 613 term shifts it as it goes. The
  // seed moves every byte by the same amount, so different seeds give different contents and
  // hashes.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + seed + i / 613);
  return v;
}

template <class T>
Task<std::optional<T>> full_disk_optional_of(Task<T> t) {
  co_return co_await std::move(t);
}

// An answer with the system's words for a full disk.
std::string full_disk_or(const std::string& text, const std::string& what) {
  // An empty string means the expected error was found, as it means success in the other helpers
  // here; otherwise the text comes back behind `what` to explain the failure.
  return text.find("No space left on device") != std::string::npos ? "" : what + ": " + text;
}

// Runs `body` on a store whose root is on a tmpfs of `kib` KiB; "skip" when it cannot be mounted.
std::optional<std::string> on_tiny_store(const sfs::path& dir, std::size_t kib,
                                         const std::function<std::string(Store, runtime::Runtime&, const sfs::path&)>& body) {
  // The mount exists only inside this namespace, so the store must be loaded, used and stopped
  // before the function passed here returns.
  return brennoak::testing::in_private_mount_namespace([&]() -> std::string {
    const sfs::path mnt = dir / "tiny";
    sfs::create_directories(mnt);
    const std::string options = "size=" + std::to_string(kib) + "k";
    // A refused mount is reported as "skip", apart from real failures, so that the tests can tell
    // a machine without the permission from a broken store.
    if (::mount("none", mnt.c_str(), "tmpfs", 0, options.c_str()) != 0) return "skip";
    auto rt = runtime::Runtime::build({.workers = 2, .thread_name = "full-disk", .blocking_threads = 1});
    if (!rt) return "no runtime";
    std::string answer;
    {
      auto loaded = (*rt)->block_on(full_disk_optional_of(fs_store_load_root(mnt / "store")));
      // There are two layers: the optional from the wrapper, then the load's own result. One
      // dereference reaches the result, two reach the store.
      if (!*loaded) return "the store did not load: " + loaded->error().message();
      FsStore store = std::move(**loaded);
      answer = body(store.client(), **rt, mnt);
      // The stop signal is taken while the store is still at hand, because the next line moves it
      // into a block that destroys it. Waiting comes after that destruction and before the runtime
      // shuts down, since the store needs the runtime's workers to finish.
      auto stopped = store.stopped();
      { FsStore gone = std::move(store); }
      // The wait runs even when the body has failed, but a timeout replaces only an empty answer,
      // so the first failure is the one reported.
      if (!stopped->wait(std::chrono::seconds(20)) && answer.empty()) answer = "the store did not stop";
    }
    (*rt)->shutdown();
    return answer;
  });
}

Task<std::string> add_and_check(Store store, std::vector<std::uint8_t> kept, std::vector<std::uint8_t> big) {
  AddBytesOptions first{Bytes(kept)};
  auto tag = co_await add_bytes(store, first).temp_tag();
  if (!tag) co_return "the small blob: " + display(tag.error());
  AddBytesOptions second{Bytes(big)};
  auto failed = co_await add_bytes(store, second).temp_tag();
  if (failed) co_return "a blob larger than the disk was taken";
  if (auto words = full_disk_or(display(failed.error()), "the large blob"); !words.empty()) co_return words;
  // The failed import must leave no entry at all under its hash, not even a partial one.
  auto status = co_await blob_status(store, Hash{blake3::hash(big)});
  if (!status || !std::holds_alternative<BlobNotFound>(*status)) co_return "the large blob has an entry";
  // Reading the small blob back after the failure shows that running out of space did not damage
  // what was stored before.
  auto back = co_await export_bao_stream(store, tag->hash());
  if (!back || back->to_vector() != kept) co_return "the acknowledged blob did not read back whole";
  co_return "";
}

TEST(FullDisk, AnImportLargerThanTheDiskFailsAndLosesNothingAcknowledged) {
  brennoak::testing::TempDir dir;
  auto answer = on_tiny_store(dir.path(), 512, [](Store store, runtime::Runtime& rt, const sfs::path& mnt) {
    // The tmpfs holds 512 KiB, or 524288 bytes: the 40000-byte blob fits, and the 2000000-byte one
    // cannot, however empty the disk is.
    std::string r = rt.block_on(add_and_check(store, full_disk_pattern(40'000, 1), full_disk_pattern(2'000'000, 2)));
    if (!r.empty()) return r;
    // The failed import left nothing in the temp folder to hold the space.
    if (!sfs::is_empty(mnt / "store" / "temp")) return std::string("temp files stayed");
    return std::string();
  });
  // No answer and "skip" both mean that nothing was tested, so the test is skipped and not counted
  // as passed.
  if (!answer || *answer == "skip") GTEST_SKIP() << "this machine does not allow a tmpfs in a private mount namespace";
  EXPECT_EQ(*answer, "");
}

Task<std::string> partial_import(Store store, std::vector<std::uint8_t> data) {
  const Hash h{blake3::hash(data)};
  auto handle = co_await import_bao(store, h, data.size(), 32);
  if (!handle) co_return "no import";
  // The chunk count rounds up: 2000000 bytes make 1953 full chunks and one of 128 bytes, so the
  // range is 0 to 1954 with the end left out.
  for (auto& item : brennoak::testing::bao_items(data, ChunkSet::range(0, (data.size() + 1023) / 1024))) {
    // A failed send means the import has stopped taking items, which is expected once the disk is
    // full; the reason is read from the answer below.
    if (!co_await handle->items.send(std::move(item))) break;
  }
  { auto done = std::move(handle->items); }
  // The block above destroyed the item sender, which ends the stream of items; the answer is
  // awaited only after that.
  auto answer = co_await handle->answer.recv();
  if (!answer) co_return "no answer";
  if (*answer) co_return "a blob larger than the disk was written whole";
  // The answer is the entity's own words; the system's error is in its ERROR record.
  if (answer->error().message() != "write batch failed") co_return "the partial blob: " + answer->error().message();
  auto status = co_await blob_status(store, h);
  // A failed status query or any state other than complete is accepted, as the blob may keep the
  // chunks that did fit.
  if (status && std::holds_alternative<BlobComplete>(*status)) co_return "the half-written blob counts as complete";
  co_return "";
}

TEST(FullDisk, APartialBlobsWritesFailWithTheSystemsErrorAndItIsNeverComplete) {
  brennoak::testing::TempDir dir;
  auto answer = on_tiny_store(dir.path(), 512, [](Store store, runtime::Runtime& rt, const sfs::path&) {
    std::ostringstream out;
    // The logger is shared by the process, so it is reset and pointed at `out` before the import
    // starts; otherwise the record would go elsewhere.
    log::reset_for_tests();
    if (!log::init_with(log::Filter{}, false, std::make_shared<spdlog::sinks::ostream_sink_mt>(out))) {
      return std::string("no log");
    }
    std::string r = rt.block_on(partial_import(store, full_disk_pattern(2'000'000, 3)));
    // The colon and space matter: they match the record that goes on with the system's error, not
    // the bare words of the answer.
    if (r.empty() && out.str().find("write batch failed: ") == std::string::npos) r = "no ERROR record";
    // Here the helper serves as a search: it returns an empty string only if the captured log
    // holds the system's words for a full disk.
    if (r.empty() && full_disk_or(out.str(), "").size() > 0) r = "the record lacks the system's error: " + out.str();
    return r;
  });
  if (!answer || *answer == "skip") GTEST_SKIP() << "this machine does not allow a tmpfs in a private mount namespace";
  EXPECT_EQ(*answer, "");
}

Task<std::string> export_to_full(Store store, sfs::path target) {
  const auto data = full_disk_pattern(300'000, 4);
  AddBytesOptions add{Bytes(data)};
  auto tag = co_await add_bytes(store, add).temp_tag();
  if (!tag) co_return "the blob: " + display(tag.error());
  // Copy mode needs its own 300000 bytes on the same tmpfs. With the stored blob in place at most
  // 524288 - 300000 = 224288 are free, so the blob fits once but not twice.
  ExportPathRequest request{tag->hash(), ExportMode::Copy, target.string()};
  auto exported = co_await export_path(store, request).finish();
  if (exported) co_return "an export larger than the free space succeeded";
  if (auto words = full_disk_or(display(exported.error()), "the export"); !words.empty()) co_return words;
  // The export only reads from the store, so its failure must leave the source blob whole.
  auto back = co_await export_bao_stream(store, tag->hash());
  if (!back || back->to_vector() != data) co_return "the stored blob did not read back whole";
  co_return "";
}

TEST(FullDisk, AnExportOntoAFullDiskFailsWithTheSystemsError) {
  brennoak::testing::TempDir dir;
  auto answer = on_tiny_store(dir.path(), 512, [](Store store, runtime::Runtime& rt, const sfs::path& mnt) {
    // The test does not create the `out` folder, so the export has to; failing at that step with
    // another error would not pass the check for a full disk.
    return rt.block_on(export_to_full(store, mnt / "out" / "copy.bin"));
  });
  if (!answer || *answer == "skip") GTEST_SKIP() << "this machine does not allow a tmpfs in a private mount namespace";
  EXPECT_EQ(*answer, "");
}

}  // namespace
}  // namespace brennoak::blobs::fs
