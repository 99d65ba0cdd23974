// File-system blob store, 1 GiB blobs, through a loaded store and its client calls: import of a
// file (copied, and referenced), import of a verified stream held in memory (decoded and
// checked item by item as a download does, then sent as the request's items) and export to a
// path; and 10,000 verified streams of 4 KiB blobs, 32 at a time, into a store opened as a
// download's batch store is (its CPU per blob is what a receiver spends on each small file).
// The file import is set against `b3sum --num-threads 1` over the same file in the same
// run. Each case runs five times on a fresh store; loading and stopping the store are not
// timed. The summary at the end gives medians in MB/s (10^6 bytes per second).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "bench/support/counters.h"
#include "blobs/api/blobs.h"
#include "blobs/store/fs/store.h"
#include "blobs/store/util/partial_mem_storage.h"
#include "core/transport/peer/batches.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task_set.h"
#include "platform/verified/verified.h"

namespace {

namespace fs = brennoak::blobs::fs;
namespace v = brennoak::verified;
namespace api = brennoak::blobs::api;
namespace runtime = brennoak::runtime;
using brennoak::blobs::Bytes;
using brennoak::blobs::Hash;
using runtime::Task;

using brennoak::bench::gib;
using brennoak::bench::kGiB;
using brennoak::bench::seconds_since;
constexpr int kRuns = 5;

std::map<std::string, std::vector<double>> g_seconds;
std::string g_import_hex;

runtime::Runtime& caller() {
  static auto rt = [] {
    auto r = runtime::Runtime::build({.workers = 2, .thread_name = "bench"});
    if (!r) std::abort();
    return std::move(*r);
  }();
  return *rt;
}

std::filesystem::path bench_dir() {
  return brennoak::bench::bench_dir("brennoak-fsstore-store-bench");
}
const std::filesystem::path& source_file() { return brennoak::bench::source_file(bench_dir()); }

struct Blob {
  Hash hash;
  std::vector<std::uint8_t> stream;  // the verified stream of every chunk
};

Blob make_blob(std::span<const std::uint8_t> bytes) {
  Blob out;
  auto ho = v::hash_and_outboard(bytes);
  std::copy(ho.hash.begin(), ho.hash.end(), out.hash.bytes.begin());
  v::MemoryReadAt data(bytes);
  v::MemoryReadAt ob(ho.outboard);
  auto stream = v::encode_stream(bytes.size(), v::ChunkRanges::all(), data, ob);
  if (!stream) std::abort();
  out.stream = std::move(*stream);
  return out;
}

const Blob& blob() {
  static const Blob b = make_blob(gib());
  return b;
}

// block_on needs a default-constructible result.
Task<std::optional<std::expected<fs::FsStore, brennoak::blobs::IoError>>> load(
    std::filesystem::path db, fs::FsStoreOptions options) {
  co_return co_await fs::fs_store_load(std::move(db), std::move(options));
}

// A loaded store on a fresh root; stops (and waits for the stop) when it goes.
class OpenStore {
 public:
  explicit OpenStore(const std::string& name)
      : OpenStore(name, fs::FsStoreOptions::for_root(bench_dir() / name)) {}
  OpenStore(const std::string& name, fs::FsStoreOptions options) {
    auto root = bench_dir() / name;
    std::filesystem::remove_all(root);
    ::sync();  // the write-back of the run before must not land in this one
    auto loaded = caller().block_on(load(fs::meta_db_path(root), options));
    if (!*loaded) {
      std::fprintf(stderr, "store load failed: %s\n", (*loaded).error().message().c_str());
      std::abort();
    }
    store_.emplace(std::move(**loaded));
  }
  ~OpenStore() {
    auto stopped = store_->stopped();
    store_->close();
    store_.reset();
    stopped->wait(std::chrono::seconds(60));
  }
  api::Store client() const { return store_->client(); }

 private:
  std::optional<fs::FsStore> store_;
};

Task<std::string> import_file(api::Store store, std::string path, api::ImportMode mode) {
  api::ImportPathRequest request;
  request.path = std::move(path);
  request.mode = mode;
  auto progress = api::import_path(store, std::move(request));
  auto tag = co_await progress.temp_tag();
  if (!tag) co_return "error: " + tag.error().message();
  co_return tag->hash().to_hex();
}

void BM_StoreImportFile1GiB(benchmark::State& state) {
  const auto mode = state.range(0) == 0 ? api::ImportMode::Copy : api::ImportMode::TryReference;
  const std::string name =
      mode == api::ImportMode::Copy ? "import file (copy)" : "import file (reference)";
  const std::string path = source_file().string();
  for (auto _ : state) {
    OpenStore store("import");
    auto start = std::chrono::steady_clock::now();
    auto hex = caller().block_on(import_file(store.client(), path, mode));
    double took = seconds_since(start);
    if (hex.rfind("error", 0) == 0) {
      state.SkipWithError(hex.c_str());
      return;
    }
    g_import_hex = hex;
    g_seconds[name].push_back(took);
    state.SetIterationTime(took);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGiB));
}
BENCHMARK(BM_StoreImportFile1GiB)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("reference")
    ->Iterations(1)
    ->Repetitions(kRuns)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Decodes the stream as a receiver does (each parent and leaf checked), copies each leaf into
// its own buffer and sends the items of one import request.
Task<std::string> import_stream(api::Store store, const Blob* b, std::uint64_t size = kGiB,
                                std::size_t buffer = 64) {
  auto handle = co_await api::import_bao(store, b->hash, size, buffer);
  if (!handle) co_return "error: " + handle.error().message();
  v::Digest root;
  std::copy(b->hash.bytes.begin(), b->hash.bytes.end(), root.begin());
  v::StreamDecoder decoder(root, v::ChunkRanges::all());
  std::span<const std::uint8_t> rest(b->stream);
  while (!decoder.finished()) {
    std::size_t need = decoder.bytes_needed();
    auto item = decoder.next(rest.first(need));
    rest = rest.subspan(need);
    if (!item) co_return "error: " + item.error().message();
    api::BaoContentItem out;
    if (auto* p = std::get_if<v::ParentItem>(&*item)) {
      out = api::BaoParent{brennoak::blobs::store::chunk_level_node(p->node.value), p->left,
                           p->right};
    } else if (auto* l = std::get_if<v::LeafItem>(&*item)) {
      api::BaoLeaf leaf;
      leaf.offset = l->offset;
      leaf.data = Bytes::copy_from(l->data);
      out = std::move(leaf);
    } else {
      continue;
    }
    if (!co_await handle->items.send(std::move(out))) break;
  }
  { auto end = std::move(handle->items); }
  auto answer = co_await handle->answer.recv();
  if (!answer) co_return "error: no answer";
  if (!*answer) co_return "error: " + answer->error().message();
  co_return "ok";
}

void BM_StoreImportVerifiedStream1GiB(benchmark::State& state) {
  const Blob* b = &blob();
  for (auto _ : state) {
    OpenStore store("stream");
    auto start = std::chrono::steady_clock::now();
    brennoak::bench::ProcessSpend spend;
    auto outcome = caller().block_on(import_stream(store.client(), b));
    double took = seconds_since(start);
    state.counters["cpu_s_per_GiB"] = spend.cpu();
    state.counters["futex_per_GiB"] = spend.futex();
    if (outcome != "ok") {
      state.SkipWithError(outcome.c_str());
      return;
    }
    g_seconds["import verified stream"].push_back(took);
    state.SetIterationTime(took);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGiB));
}
BENCHMARK(BM_StoreImportVerifiedStream1GiB)
    ->Iterations(1)
    ->Repetitions(kRuns)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

Task<std::string> export_file(api::Store store, Hash hash, std::string target) {
  api::ExportPathRequest request;
  request.hash = hash;
  request.target = std::move(target);
  auto progress = api::export_path(store, std::move(request));
  auto size = co_await progress.finish();
  if (!size) co_return "error: " + size.error().message();
  if (*size != kGiB) co_return "error: wrong size";
  co_return "ok";
}

void BM_StoreExport1GiB(benchmark::State& state) {
  OpenStore store("export");
  auto hex =
      caller().block_on(import_file(store.client(), source_file().string(), api::ImportMode::Copy));
  auto hash = Hash::from_hex(hex);
  if (!hash) {
    state.SkipWithError(hex.c_str());
    return;
  }
  auto target = bench_dir() / "exported.bin";
  for (auto _ : state) {
    std::filesystem::remove(target);
    ::sync();
    auto start = std::chrono::steady_clock::now();
    auto outcome = caller().block_on(export_file(store.client(), *hash, target.string()));
    double took = seconds_since(start);
    if (outcome != "ok") {
      state.SkipWithError(outcome.c_str());
      return;
    }
    g_seconds["export to path"].push_back(took);
    state.SetIterationTime(took);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGiB));
}
BENCHMARK(BM_StoreExport1GiB)
    ->Iterations(1)
    ->Repetitions(kRuns)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Small blobs as a download's batch store takes them: each a verified stream of one leaf,
// imported 32 at a time, every import answered before the next of its slot starts.
constexpr std::size_t kSmallBlobs = 10'000;
constexpr std::size_t kSmallBlobSize = 4096;
constexpr std::size_t kSmallAtOnce = 32;

const std::vector<Blob>& small_blobs() {
  static const std::vector<Blob> blobs = [] {
    std::vector<Blob> out;
    out.reserve(kSmallBlobs);
    std::vector<std::uint8_t> data(kSmallBlobSize);
    for (std::size_t i = 0; i < kSmallBlobs; ++i) {
      for (std::size_t k = 0; k < data.size(); k += 8) {
        std::uint64_t word = (i + 1) * 0x9E3779B97F4A7C15ull ^ k;
        std::memcpy(data.data() + k, &word, 8);
      }
      out.push_back(make_blob(data));
    }
    return out;
  }();
  return blobs;
}

Task<std::string> import_small_slot(api::Store store, const std::vector<Blob>* blobs,
                                    std::shared_ptr<std::atomic<std::size_t>> next) {
  for (std::size_t i = next->fetch_add(1); i < blobs->size(); i = next->fetch_add(1)) {
    auto one = co_await import_stream(store, &(*blobs)[i], kSmallBlobSize, 2);
    if (one != "ok") co_return one;
  }
  co_return "ok";
}

Task<std::string> import_small_all(api::Store store, const std::vector<Blob>* blobs) {
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  runtime::TaskSet<std::string> slots(co_await asio::this_coro::executor);
  for (std::size_t k = 0; k < kSmallAtOnce; ++k) slots.spawn(import_small_slot(store, blobs, next));
  std::string outcome = "ok";
  while (auto ended = co_await slots.join_next()) {
    if (!*ended) outcome = "error: " + ended->error().message();
    else if (**ended != "ok") outcome = **ended;
  }
  co_return outcome;
}

void BM_StoreImportSmallBlobs(benchmark::State& state) {
  const auto* blobs = &small_blobs();
  for (auto _ : state) {
    OpenStore store("small",
                    brennoak::core::transport::peer::batch_store_options(bench_dir() / "small"));
    auto start = std::chrono::steady_clock::now();
    brennoak::bench::ProcessSpend spend;
    auto outcome = caller().block_on(import_small_all(store.client(), blobs));
    double took = seconds_since(start);
    state.counters["cpu_us_per_blob"] = spend.cpu() * 1e6 / kSmallBlobs;
    state.counters["futex_per_blob"] = spend.futex() / kSmallBlobs;
    if (outcome != "ok") {
      state.SkipWithError(outcome.c_str());
      return;
    }
    state.SetIterationTime(took);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSmallBlobs));
}
BENCHMARK(BM_StoreImportSmallBlobs)
    ->Iterations(1)
    ->Repetitions(kRuns)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void summary() {
  brennoak::bench::print_summary("Store calls, 1 GiB", g_seconds, g_import_hex, source_file(),
                                 kRuns);
}

}  // namespace

int main(int argc, char** argv) {
  brennoak::bench::FutexCounter::get();  // before any thread
  return brennoak::bench::run_benchmarks(argc, argv, [] {
    summary();
    std::filesystem::remove_all(bench_dir());
  });
}
