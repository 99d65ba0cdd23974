// A first pass of a shared vorle, timed to its complete version published, over (a) one 1 GiB
// file and (b) 10,000 files of 4 KiB in 100 folders, beside `b3sum --num-threads 1` over the
// same data in the same run; and (c) a second pass over (b) with nothing changed. A real state
// database in a scratch data folder, the page cache warmed before every case. The disk turns
// read no kernel counters: other programs on a shared machine would make the pass give way.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "core/disk/turns/clock.h"
#include "core/disk/turns/fake_counters.h"
#include "core/disk/turns/turns.h"
#include "core/ed25519/ed25519.h"
#include "core/share/pass.h"
#include "core/store/sqlite/open.h"
#include "platform/runtime/runtime.h"

namespace {

namespace fs = std::filesystem;
using brennoak::bench::warm;
using namespace brennoak;
namespace share = brennoak::core::share;

constexpr std::size_t kSmallFiles = 10'000;
constexpr std::size_t kSmallSize = 4096;

fs::path root_dir() { return bench::bench_dir("share-pass"); }

// (a): the 1 GiB pattern as the only file of its vorle.
const fs::path& big_root() {
  static const fs::path root = [] {
    fs::path r = root_dir() / "big";
    fs::create_directories(r);
    std::ofstream out(r / "one.bin", std::ios::binary);
    const auto& g = bench::gib();
    out.write(reinterpret_cast<const char*>(g.data()), static_cast<std::streamsize>(g.size()));
    return r;
  }();
  return root;
}

// (b): 100 folders of 100 files, each 4 KiB cut from the pattern.
const fs::path& small_root() {
  static const fs::path root = [] {
    fs::path r = root_dir() / "small";
    const auto& g = bench::gib();
    for (std::size_t i = 0; i < kSmallFiles; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "folder%02zu/file%05zu.bin", i % 100, i);
      fs::create_directories((r / name).parent_path());
      std::ofstream out(r / name, std::ios::binary);
      out.write(reinterpret_cast<const char*>(g.data() + i * kSmallSize), kSmallSize);
    }
    return r;
  }();
  return root;
}

// A fresh state database with one owned vorle of `root` and a recording publisher.
struct Vorle {
  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<core::store::StateStore> store;
  core::SigningKey key = core::new_signing_key();
  std::unique_ptr<share::RecordingPublisher> publisher;
  std::shared_ptr<core::disk::DiskTurns> turns =
      core::disk::new_disk_turns(core::disk::system_turn_clock(), std::make_shared<core::disk::FakeDiskCounters>());
  std::array<std::uint8_t, 32> vorle_key{};

  explicit Vorle(const fs::path& root) {
    static int made = 0;
    const fs::path data = root_dir() / ("data" + std::to_string(made++));
    auto built = runtime::Runtime::build({.workers = 2, .thread_name = "share-bench", .blocking_threads = 4});
    if (!built) std::abort();
    rt = std::move(*built);
    auto opened = core::store::open_state_database(data);
    if (!opened) {
      std::fprintf(stderr, "state database: %s\n", opened.error().message().c_str());
      std::abort();
    }
    store = *opened;
    const core::VorleId id{key.public_key()};
    core::store::OwnedVorle row;
    row.vorle_id = id;
    row.name = "Bench";
    row.root_path = root;
    row.created_at_ms = 1000;
    row.kind = core::store::OwningProgram::Cli;
    if (!store->add_owned_vorle(row)) std::abort();
    const fs::path cache = data / "cache" / id.to_hex();
    fs::create_directories(cache / "outboards");
    publisher = std::make_unique<share::RecordingPublisher>(cache);
    vorle_key.fill(0x42);
  }
  ~Vorle() { rt->shutdown(); }

  // The pass to its complete version; an error text when it fails.
  std::optional<std::string> pass(std::size_t expect_files) {
    share::PassContext ctx{*publisher, store, turns, share::system_clock(), key, vorle_key, rt->blocking_pool()};
    auto outcome = rt->block_on(share::start_pass(ctx, std::nullopt, false, [](const share::PassEvent&) {}));
    if (!outcome) return outcome.error().message();
    if (outcome->version.manifest->entries.size() != expect_files) return std::string("wrong file count");
    return std::nullopt;
  }
};

std::map<std::string, std::vector<double>> g_seconds;

// A first pass: the cache warmed and a fresh database made untimed, the pass timed.
void first_pass(benchmark::State& state, const std::string& name, const fs::path& root, std::size_t files) {
  bench::measure_runs(
      state, g_seconds, name,
      [&] {
        warm(root);
        return std::make_unique<Vorle>(root);
      },
      [&](std::unique_ptr<Vorle>& v) { return v->pass(files); });
}

void BM_FirstPassOneGiB(benchmark::State& state) {
  first_pass(state, "a first pass, 1 GiB file", big_root(), 1);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench::kGiB));
}
BENCHMARK(BM_FirstPassOneGiB)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

void BM_FirstPassSmallFiles(benchmark::State& state) {
  first_pass(state, "b first pass, 10,000 files", small_root(), kSmallFiles);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSmallFiles));
}
BENCHMARK(BM_FirstPassSmallFiles)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

void BM_SecondPassSmallFiles(benchmark::State& state) {
  warm(small_root());
  Vorle v(small_root());
  if (auto failed = v.pass(kSmallFiles)) {
    state.SkipWithError(failed->c_str());
    return;
  }
  bench::measure_runs(
      state, g_seconds, "c second pass, 10,000 files", [] { return 0; },
      [&](int) { return v.pass(kSmallFiles); });
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSmallFiles));
}
BENCHMARK(BM_SecondPassSmallFiles)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

// `b3sum --num-threads 1` over every file of the folder, in one run where the command line allows.
double time_b3sum_tree(const fs::path& root) {
  const std::string cmd = "cd '" + root.string() +
                          "' && find . -type f -print0 | xargs -0 b3sum --num-threads 1 > /dev/null";
  const auto start = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) return -1;
  return bench::seconds_since(start);
}

void summary() {
  std::vector<double> b3_big, b3_small;
  std::string hex;
  for (int i = 0; i < 5; ++i) {
    warm(big_root());
    b3_big.push_back(bench::time_b3sum((big_root() / "one.bin").string(), hex));
    warm(small_root());
    b3_small.push_back(time_b3sum_tree(small_root()));
  }
  auto& s = g_seconds;
  const double big = bench::median(b3_big);
  const double small = bench::median(b3_small);
  std::printf("\nshare pass, medians (same run):\n");
  // The spread shows whether b3sum was steady enough for the ratios to mean anything.
  auto spread = [](const std::vector<double>& v) {
    return std::pair{*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
  };
  const auto [big_lo, big_hi] = spread(b3_big);
  const auto [small_lo, small_hi] = spread(b3_small);
  std::printf("  b3sum --num-threads 1, 1 GiB file     %8.3f s  (%.3f-%.3f over %zu runs)\n", big, big_lo,
              big_hi, b3_big.size());
  std::printf("  b3sum --num-threads 1, 10,000 files   %8.3f s  (%.3f-%.3f over %zu runs)\n", small, small_lo,
              small_hi, b3_small.size());
  for (const auto& [name, v] : s) {
    const double m = bench::median(v);
    if (name[0] == 'a') {
      std::printf("  %-36s %8.3f s  %.2f x b3sum (goal <= 1.5)\n", name.c_str(), m, big > 0 ? m / big : -1);
    } else {
      std::printf("  %-36s %8.3f s  %8.0f files/s  %.2f x b3sum%s\n", name.c_str(), m, double(kSmallFiles) / m,
                  small > 0 ? m / small : -1, name[0] == 'b' ? " (goal >= 20,000 files/s)" : "");
    }
  }
  std::error_code ec;
  fs::remove_all(root_dir(), ec);
}

}  // namespace

int main(int argc, char** argv) { return bench::run_benchmarks(argc, argv, summary); }
