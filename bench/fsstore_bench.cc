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

// Import of a file: open and check it, gather it (a copy in the temp folder, or a reference),
// hash it with its outboard, and move the result to the owned names.
struct Imported {
  Hash hash;
  fs::PlacedImport placed;
};
fs::IoResult<Imported> import_file(const std::filesystem::path& path, api::ImportMode mode,
                                           const fs::FsStoreOptions& options, fs::DeleteSet& deletes) {
  auto opened = fs::open_import_path(path.string());
  if (!opened) return std::unexpected(opened.error());
  fs::ProgressSink progress;
  auto source = fs::gather_path(std::move(*opened), mode, options, progress);
  if (!source) return std::unexpected(source.error());
  auto entry = fs::hash_and_outboard(std::move(*source), brennoak::blobs::BlobFormat::Raw, 0,
                                     options, progress);
  if (!entry) return std::unexpected(entry.error());
  const Hash hash = entry->hash;
  auto placed = fs::place_import(std::move(*entry), options, deletes);
  if (!placed) return std::unexpected(placed.error());
  return Imported{hash, std::move(*placed)};
}

struct FreshStore {
  fs::FsStoreOptions options;
  std::shared_ptr<fs::DeleteSet> deletes;
};
FreshStore fresh(const std::string& name) {
  auto options = fresh_store(name);
  auto deletes = fs::DeleteSet::create(options.paths);
  return FreshStore{std::move(options), std::move(deletes)};
}

void BM_ImportFile1GiB(benchmark::State& state) {
  const auto mode = state.range(0) == 0 ? api::ImportMode::Copy : api::ImportMode::TryReference;
  const std::string name =
      mode == api::ImportMode::Copy ? "import file (copy)" : "import file (reference)";
  brennoak::bench::measure_runs(
      state, g_seconds, name, [] { return fresh("import"); },
      [&](FreshStore& store) -> std::optional<std::string> {
        auto placed = import_file(source_file(), mode, store.options, *store.deletes);
        if (!placed) return placed.error().message();
        g_import_hex = placed->hash.to_hex();
        return std::nullopt;
      });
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
std::optional<std::string> import_stream(const Blob& b, const FreshStore& store) {
  v::Digest root;
  std::copy(b.hash.bytes.begin(), b.hash.bytes.end(), root.begin());
  auto storage = fs::open_partial_files(b.hash, store.options.paths, *store.deletes);
  if (!storage) return storage.error().message();
  v::StreamDecoder decoder(root, v::ChunkRanges::all());
  std::span<const std::uint8_t> rest(b.stream);
  std::vector<v::StreamItem> batch;
  std::uint64_t size = 0;
  auto flush = [&]() -> std::optional<std::string> {
    if (batch.empty()) return std::nullopt;
    auto w = fs::write_verified_items(*storage, batch, size);
    batch.clear();
    if (!w) return w.error().message();
    return std::nullopt;
  };
  while (!decoder.finished()) {
    std::size_t need = decoder.bytes_needed();
    auto item = decoder.next(rest.first(need));
    rest = rest.subspan(need);
    if (!item) return item.error().message();
    if (auto* s = std::get_if<v::SizeItem>(&*item)) {
      size = s->size;
      continue;
    }
    bool parent = std::holds_alternative<v::ParentItem>(*item);
    if (parent && !batch.empty() && std::holds_alternative<v::LeafItem>(batch.back())) {
      if (auto failed = flush()) return failed;
    }
    batch.push_back(*item);
  }
  if (auto failed = flush()) return failed;
  storage->bitfield = Bitfield::complete_of(size);
  auto complete = fs::partial_into_complete(std::move(*storage), store.options);
  if (!complete) return complete.error().message();
  return std::nullopt;
}

void BM_ImportVerifiedStream1GiB(benchmark::State& state) {
  const auto& b = blob();
  brennoak::bench::measure_runs(
      state, g_seconds, "import verified stream", [] { return fresh("stream"); },
      [&](FreshStore& store) { return import_stream(b, store); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGiB));
}
BENCHMARK(BM_ImportVerifiedStream1GiB)
    ->Iterations(1)
    ->Repetitions(kRuns)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Export of a complete 1 GiB entry to a new file, flushed before it counts as done.
void BM_Export1GiB(benchmark::State& state) {
  auto store = fresh("export");
  auto placed = import_file(source_file(), api::ImportMode::Copy, store.options, *store.deletes);
  if (!placed) {
    state.SkipWithError(placed.error().message().c_str());
    return;
  }
  const auto target = bench_dir() / "exported.bin";
  brennoak::bench::measure_runs(
      state, g_seconds, "export to path",
      [&] {
        std::filesystem::remove(target);
        ::sync();
        return 0;
      },
      [&](int) -> std::optional<std::string> {
        auto done = fs::export_to_path(placed->placed.storage, target.string(),
                                       [](std::uint64_t) { return fs::IoResult<void>{}; });
        if (!done) return done.error().message();
        return std::nullopt;
      });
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
