// File-system blob store, 1 GiB blobs, through a loaded store and its client calls: import of a
// file (copied, and referenced), import of a verified stream held in memory (decoded and
// checked item by item as a download does, then sent as the request's items) and export to a
// path. The file import is set against `b3sum --num-threads 1` over the same file in the same
// run. Each case runs five times on a fresh store; loading and stopping the store are not
// timed. The summary at the end gives medians in MB/s (10^6 bytes per second).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "blobs/api/blobs.h"
#include "blobs/store/fs/store.h"
#include "blobs/store/util/partial_mem_storage.h"
#include "platform/runtime/runtime.h"
#include "platform/verified/verified.h"

namespace {

namespace fs = brennoak::blobs::fs;
namespace v = brennoak::verified;
namespace api = brennoak::blobs::api;
namespace runtime = brennoak::runtime;
using brennoak::blobs::Bytes;
using brennoak::blobs::Hash;
using runtime::Task;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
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
  static const std::filesystem::path dir = [] {
    const char* base = std::getenv("BRENNOAK_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/brennoak-fsstore-store-bench-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) std::abort();
    return std::filesystem::path(buf.data());
  }();
  return dir;
}

const std::vector<std::uint8_t>& gib() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> d(kGiB);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < d.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(d.data() + i, &x, 8);
    }
    return d;
  }();
  return data;
}

const std::filesystem::path& source_file() {
  static const std::filesystem::path path = [] {
    auto p = bench_dir() / "source.bin";
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(gib().data()), static_cast<std::streamsize>(kGiB));
    return p;
  }();
  return path;
}

struct Blob {
  Hash hash;
  std::vector<std::uint8_t> stream;  // the verified stream of every chunk
};

const Blob& blob() {
  static const Blob b = [] {
    Blob out;
    auto ho = v::hash_and_outboard(gib());
    std::copy(ho.hash.begin(), ho.hash.end(), out.hash.bytes.begin());
    v::MemoryReadAt data(gib());
    v::MemoryReadAt ob(ho.outboard);
    auto stream = v::encode_stream(kGiB, v::ChunkRanges::all(), data, ob);
    if (!stream) std::abort();
    out.stream = std::move(*stream);
    return out;
  }();
  return b;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// block_on needs a default-constructible result.
Task<std::optional<std::expected<fs::FsStore, brennoak::blobs::IoError>>> load(
    std::filesystem::path db, fs::FsStoreOptions options) {
  co_return co_await fs::fs_store_load(std::move(db), std::move(options));
}

// A loaded store on a fresh root; stops (and waits for the stop) when it goes.
class OpenStore {
 public:
  explicit OpenStore(const std::string& name) {
    auto root = bench_dir() / name;
    std::filesystem::remove_all(root);
    ::sync();  // the write-back of the run before must not land in this one
    auto options = fs::FsStoreOptions::for_root(root);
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
Task<std::string> import_stream(api::Store store, const Blob* b) {
  auto handle = co_await api::import_bao(store, b->hash, kGiB, 64);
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
    auto outcome = caller().block_on(import_stream(store.client(), b));
    double took = seconds_since(start);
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

// Seconds of one run of `b3sum --num-threads 1 FILE`; negative when it cannot run.
double time_b3sum(const std::string& path, std::string& hex) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execlp("b3sum", "b3sum", "--no-names", "--num-threads", "1", path.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  char buf[128] = {};
  ssize_t n = ::read(out[0], buf, sizeof buf - 1);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  double took = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || n < 64) return -1;
  hex.assign(buf, 64);
  return took;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double mb_per_s(double seconds) { return static_cast<double>(kGiB) / 1e6 / seconds; }

void summary() {
  std::vector<double> b3;
  std::string hex;
  if (std::getenv("BRENNOAK_BENCH_NO_B3SUM") == nullptr) {
    for (int i = 0; i < kRuns; ++i) {
      double t = time_b3sum(source_file().string(), hex);
      if (t < 0) {
        b3.clear();
        break;
      }
      b3.push_back(t);
    }
  }
  double b3_median = median(b3);
  std::printf("\nStore calls, 1 GiB, medians of %d runs (MB/s = 10^6 bytes/s):\n", kRuns);
  if (b3_median > 0) {
    std::printf("  %-26s %8.1f MB/s\n", "b3sum --num-threads 1", mb_per_s(b3_median));
    if (!g_import_hex.empty() && g_import_hex != hex) {
      std::printf("  b3sum hash DIFFERS from the import's: %s vs %s\n", hex.c_str(),
                  g_import_hex.c_str());
    }
  } else {
    std::printf("  b3sum comparison skipped: b3sum did not run\n");
  }
  for (const auto& [name, seconds] : g_seconds) {
    double m = median(seconds);
    std::printf("  %-26s %8.1f MB/s", name.c_str(), mb_per_s(m));
    if (b3_median > 0 && name.rfind("import file", 0) == 0) {
      std::printf("   ratio to b3sum %.3f", b3_median / m);
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  summary();
  std::filesystem::remove_all(bench_dir());
  return 0;
}
