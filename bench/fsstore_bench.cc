// File-system blob store, 1 GiB blobs: import of a file (copied into the store, and referenced
// where it is), import of a verified stream held in memory, and export to a path. The file
// import is set against `b3sum --num-threads 1` over the same file in the same run. Each case
// runs five times on a fresh store folder; the summary at the end gives medians in MB/s
// (10^6 bytes per second) and the ratios to b3sum.
#include <benchmark/benchmark.h>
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

#include "bench/support/bench_support.h"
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

using brennoak::bench::gib;
using brennoak::bench::kGiB;
using brennoak::bench::seconds_since;
constexpr int kRuns = 5;

std::map<std::string, std::vector<double>> g_seconds;  // case -> seconds of each run
std::string g_import_hex;  // the hash an import found, checked against b3sum's

std::filesystem::path bench_dir() { return brennoak::bench::bench_dir("brennoak-fsstore-bench"); }
const std::filesystem::path& source_file() { return brennoak::bench::source_file(bench_dir()); }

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

void summary() {
  brennoak::bench::print_summary("1 GiB", g_seconds, g_import_hex, source_file(), kRuns);
}

}  // namespace

int main(int argc, char** argv) {
  return brennoak::bench::run_benchmarks(argc, argv, [] {
    summary();
    std::filesystem::remove_all(bench_dir());
  });
}
