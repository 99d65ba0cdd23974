// File-system blob store, 1 GiB blobs: import of a file (copied into the store, and referenced
// where it is), import of a verified stream held in memory, and export to a path. The file
// import is set against `b3sum --num-threads 1` over the same file in the same run. Each case
// runs five times on a fresh store folder; the summary at the end gives medians in MB/s
// (10^6 bytes per second) and the ratios to b3sum.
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

#include "blobs/store/fs/delete_set/delete_set.h"
#include "blobs/store/fs/files/files.h"
#include "blobs/store/fs/files/partial.h"
#include "blobs/store/fs/options/options.h"
#include "platform/encoding/hex.h"
#include "platform/verified/verified.h"

namespace {

namespace fs = brennoak::blobs::fs;
namespace v = brennoak::verified;
namespace api = brennoak::blobs::api;
using brennoak::blobs::Bitfield;
using brennoak::blobs::Hash;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr int kRuns = 5;

std::map<std::string, std::vector<double>> g_seconds;  // case -> seconds of each run
std::string g_import_hex;  // the hash an import found, checked against b3sum's

std::filesystem::path bench_dir() {
  static const std::filesystem::path dir = [] {
    const char* base = std::getenv("BRENNOAK_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/brennoak-fsstore-bench-XXXXXX";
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
  std::vector<std::uint8_t> outboard;
  std::vector<std::uint8_t> stream;  // the verified stream of every chunk
};

const Blob& blob() {
  static const Blob b = [] {
    Blob out;
    auto ho = v::hash_and_outboard(gib());
    std::copy(ho.hash.begin(), ho.hash.end(), out.hash.bytes.begin());
    out.outboard = std::move(ho.outboard);
    v::MemoryReadAt data(gib());
    v::MemoryReadAt ob(out.outboard);
    auto stream = v::encode_stream(kGiB, v::ChunkRanges::all(), data, ob);
    if (!stream) std::abort();
    out.stream = std::move(*stream);
    return out;
  }();
  return b;
}

// A fresh, empty store folder.
fs::FsStoreOptions fresh_store(const std::string& name) {
  auto root = bench_dir() / name;
  std::filesystem::remove_all(root);
  auto options = fs::FsStoreOptions::for_root(root);
  if (!fs::prepare_store_dirs(options.paths)) std::abort();
  // The write-back of the run before must not land in this one.
  ::sync();
  return options;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void record(benchmark::State& state, const std::string& name, double seconds) {
  g_seconds[name].push_back(seconds);
  state.SetIterationTime(seconds);
}

// Import of a file: open and check it, gather it (a copy in the temp folder, or a reference),
// hash it with its outboard, and move the result to the owned names.
void BM_ImportFile1GiB(benchmark::State& state) {
  const auto mode = state.range(0) == 0 ? api::ImportMode::Copy : api::ImportMode::TryReference;
  const std::string name =
      mode == api::ImportMode::Copy ? "import file (copy)" : "import file (reference)";
  const auto& path = source_file();
  for (auto _ : state) {
    state.PauseTiming();
    auto options = fresh_store("import");
    auto deletes = fs::DeleteSet::create(options.paths);
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    auto opened = fs::open_import_path(path.string());
    if (!opened) {
      state.SkipWithError(opened.error().message().c_str());
      return;
    }
    fs::ProgressSink progress;
    auto source = fs::gather_path(std::move(*opened), mode, options, progress);
    if (!source) {
      state.SkipWithError(source.error().message().c_str());
      return;
    }
    auto entry = fs::hash_and_outboard(std::move(*source), brennoak::blobs::BlobFormat::Raw, 0,
                                       options, progress);
    if (!entry) {
      state.SkipWithError(entry.error().message().c_str());
      return;
    }
    Hash hash = entry->hash;
    auto placed = fs::place_import(std::move(*entry), options, *deletes);
    if (!placed) {
      state.SkipWithError(placed.error().message().c_str());
      return;
    }
    record(state, name, seconds_since(start));
    g_import_hex = hash.to_hex();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGiB));
}
BENCHMARK(BM_ImportFile1GiB)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("reference")
    ->Iterations(1)
    ->Repetitions(kRuns)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Import of a verified stream from memory into a new entry: each item decoded and checked as a
// receiver does, batched by runs of parents and leaves as the store batches them, written into
// the partial entry's files; then the entry is turned complete.
void BM_ImportVerifiedStream1GiB(benchmark::State& state) {
  const auto& b = blob();
  v::Digest root;
  std::copy(b.hash.bytes.begin(), b.hash.bytes.end(), root.begin());
  for (auto _ : state) {
    state.PauseTiming();
    auto options = fresh_store("stream");
    auto deletes = fs::DeleteSet::create(options.paths);
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    auto storage = fs::open_partial_files(b.hash, options.paths, *deletes);
    if (!storage) {
      state.SkipWithError(storage.error().message().c_str());
      return;
    }
    v::StreamDecoder decoder(root, v::ChunkRanges::all());
    std::span<const std::uint8_t> rest(b.stream);
    std::vector<v::StreamItem> batch;
    std::vector<std::uint8_t> leaf_bytes;  // leaves point into the stream itself
    std::uint64_t size = 0;
    bool failed = false;
    auto flush = [&] {
      if (batch.empty()) return;
      auto w = fs::write_verified_items(*storage, batch, size);
      if (!w) {
        state.SkipWithError(w.error().message().c_str());
        failed = true;
      }
      batch.clear();
    };
    while (!decoder.finished() && !failed) {
      std::size_t need = decoder.bytes_needed();
      auto item = decoder.next(rest.first(need));
      rest = rest.subspan(need);
      if (!item) {
        state.SkipWithError(item.error().message().c_str());
        return;
      }
      if (auto* s = std::get_if<v::SizeItem>(&*item)) {
        size = s->size;
        continue;
      }
      bool parent = std::holds_alternative<v::ParentItem>(*item);
      if (parent && !batch.empty() && std::holds_alternative<v::LeafItem>(batch.back())) flush();
      batch.push_back(*item);
    }
    flush();
    if (failed) return;
    storage->bitfield = Bitfield::complete_of(size);
    auto complete = fs::partial_into_complete(std::move(*storage), options);
    if (!complete) {
      state.SkipWithError(complete.error().message().c_str());
      return;
    }
    record(state, "import verified stream", seconds_since(start));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGiB));
}
BENCHMARK(BM_ImportVerifiedStream1GiB)
    ->Iterations(1)
    ->Repetitions(kRuns)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Export of a complete 1 GiB entry to a new file, flushed before it counts as done.
void BM_Export1GiB(benchmark::State& state) {
  auto options = fresh_store("export");
  auto deletes = fs::DeleteSet::create(options.paths);
  fs::ProgressSink progress;
  auto opened = fs::open_import_path(source_file().string());
  if (!opened) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  auto source = fs::gather_path(std::move(*opened), api::ImportMode::Copy, options, progress);
  if (!source) {
    state.SkipWithError(source.error().message().c_str());
    return;
  }
  auto entry = fs::hash_and_outboard(std::move(*source), brennoak::blobs::BlobFormat::Raw, 0,
                                     options, progress);
  if (!entry) {
    state.SkipWithError(entry.error().message().c_str());
    return;
  }
  auto placed = fs::place_import(std::move(*entry), options, *deletes);
  if (!placed) {
    state.SkipWithError(placed.error().message().c_str());
    return;
  }
  auto target = bench_dir() / "exported.bin";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(target);
    ::sync();
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    auto done = fs::export_to_path(placed->storage, target.string(),
                                   [](std::uint64_t) { return fs::IoResult<void>{}; });
    if (!done) {
      state.SkipWithError(done.error().message().c_str());
      return;
    }
    record(state, "export to path", seconds_since(start));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGiB));
}
BENCHMARK(BM_Export1GiB)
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
  std::printf("\n1 GiB, medians of %d runs (MB/s = 10^6 bytes/s):\n", kRuns);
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
