// The made-blob store's export of a 1 GiB file's blob, in process: every chunk made from the
// file (enciphered with XChaCha20-Poly1305), each parent and chunk group checked against the
// blob hash, items handed over as a reader's get takes them. Set against `b3sum --num-threads 1`
// over the same file in the same run; the summary gives medians in MB/s (10^6 bytes per second
// of the 1 GiB file) and the ratio. The disk turns read the kernel's counters but judge the
// disk free of neighbours (bench/support/quiet_disk.h).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "bench/support/bench_support.h"
#include "bench/support/quiet_disk.h"
#include "blobs/api/blobs.h"
#include "core/disk/turns/clock.h"
#include "core/manifest/catalogue/catalogue.h"
#include "core/transport/peer/made_store.h"

namespace {

namespace tr = brennoak::core::transport;
namespace core = brennoak::core;
namespace api = brennoak::blobs::api;
using brennoak::bench::seconds_since;
constexpr int kRuns = 3;

std::vector<double> g_seconds;

std::filesystem::path bench_dir() { return brennoak::bench::bench_dir("brennoak-made-bench"); }

struct Setup {
  std::unique_ptr<brennoak::runtime::Runtime> rt;
  tr::MadeStoreState state;
  std::optional<api::Store> store;
  tr::Hash blob_hash;
  std::uint64_t blob_size = 0;
};

Setup& setup() {
  static Setup s = [] {
    Setup s;
    s.rt = std::move(*brennoak::runtime::Runtime::build({.workers = 1, .thread_name = "bench", .blocking_threads = 1}));
    auto source = brennoak::bench::source_file(bench_dir());
    auto outboards = bench_dir() / "outboards";
    std::filesystem::create_directories(outboards);
    auto cipher = core::make_xchacha_cipher(core::CipherKey{1}, core::CipherKey{2});
    auto hashed = core::hash_file("source.bin", source, cipher, nullptr, outboards);
    if (!hashed) std::abort();
    int fd = ::open(source.c_str(), O_RDONLY);
    auto ready_state = core::ready_state_of_fd(fd);
    ::close(fd);
    auto manifest = std::make_shared<core::Manifest>();
    manifest->entries.push_back(hashed->entry);
    tr::ReadyVersion version;
    version.roots.own.path = bench_dir();
    version.files = manifest;
    version.ready[hashed->entry.blob_hash] = tr::ReadyFile{hashed->plaintext_hash, 0, *ready_state};
    s.state.outboards = outboards;
    s.state.cipher = std::make_shared<tr::CipherSlot>();
    s.state.cipher->cipher = cipher;
    s.state.served = std::make_shared<tr::ServedVersion>();
    s.state.served->version = std::move(version);
    // BRENNOAK_BENCH_NO_TURNS leaves the disk turns out, to see what they cost.
    if (std::getenv("BRENNOAK_BENCH_NO_TURNS") == nullptr)
      s.state.disks = tr::new_made_disk_state(brennoak::bench::bench_disk_turns());
    s.store = tr::start_made_store(s.state);
    s.blob_hash = hashed->entry.blob_hash;
    s.blob_size = *core::blob_size(*cipher, brennoak::bench::kGiB);
    return s;
  }();
  return s;
}

void BM_MadeStoreExport1GiB(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto leaf_bytes = s.rt->block_on([&]() -> brennoak::runtime::Task<std::uint64_t> {
      api::ExportBaoRequest request{s.blob_hash, brennoak::blobs::ChunkSet::all()};
      auto progress = api::export_bao(*s.store, std::move(request), 32);
      std::uint64_t bytes = 0;
      for (;;) {
        auto next = co_await progress.next();
        if (!next || !*next) break;
        if (auto* leaf = std::get_if<api::BaoLeaf>(&**next)) bytes += leaf->data.size();
        if (std::holds_alternative<brennoak::blobs::IoError>(**next)) break;
      }
      co_return bytes;
    }());
    double took = seconds_since(start);
    if (leaf_bytes != s.blob_size) state.SkipWithError("the export did not give the whole blob");
    g_seconds.push_back(took);
    state.SetIterationTime(took);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * brennoak::bench::kGiB));
}
BENCHMARK(BM_MadeStoreExport1GiB)->Iterations(1)->Repetitions(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);

void summary() {
  std::vector<double> b3;
  std::string hex;
  if (std::getenv("BRENNOAK_BENCH_NO_B3SUM") == nullptr) {
    auto source = brennoak::bench::source_file(bench_dir());
    for (int i = 0; i < kRuns; ++i) {
      double t = brennoak::bench::time_b3sum(source.string(), hex);
      if (t < 0) {
        b3.clear();
        break;
      }
      b3.push_back(t);
    }
  }
  double ours = brennoak::bench::median(g_seconds);
  std::printf("\nMade-blob store, 1 GiB file, medians of %d runs (MB/s = 10^6 bytes/s):\n", kRuns);
  std::printf("  %-34s %8.1f MB/s\n", "made store export (XChaCha20)", brennoak::bench::mb_per_s(ours));
  if (!b3.empty()) {
    double theirs = brennoak::bench::median(b3);
    std::printf("  %-34s %8.1f MB/s\n", "b3sum --num-threads 1", brennoak::bench::mb_per_s(theirs));
    std::printf("  ratio to b3sum %.3f (target at least 0.4)\n", theirs / ours);
  } else {
    std::printf("  b3sum comparison skipped: b3sum did not run\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  return brennoak::bench::run_benchmarks(argc, argv, [] {
    summary();
    setup().rt->block_on(api::shutdown(*setup().store));
    std::filesystem::remove_all(bench_dir());
  });
}
