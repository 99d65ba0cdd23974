// add_to_drive against `cp -r` of the same sources into the same file system, in one run: one
// 1 GiB file, and 10,000 files of 4 KiB in 100 folders. Page cache warm (the sources are read
// once before timing). Progress is reported after every 1 MiB chunk, as the window gets it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "core/drive/copy.h"

namespace {
using brennoak::bench::warm;

namespace fs = std::filesystem;
using brennoak::bench::bench_dir;
using brennoak::bench::median;
using brennoak::bench::seconds_since;

// Seconds of each timed iteration, keyed by label. The labels passed by the BM_ functions must
// match those looked up in main character for character, or that comparison is silently left out.
std::map<std::string, std::vector<double>> g_seconds;

fs::path dir() { return bench_dir("drive-copy"); }

const fs::path& big_source() { return brennoak::bench::source_file(dir()); }

const fs::path& small_tree() {
  // Built on the first call and reused after that, so both small-file benchmarks copy the same 100
  // x 100 = 10,000 files.
  static const fs::path root = [] {
    auto r = dir() / "small";
    std::vector<char> block(4096, 'q');
    for (int d = 0; d < 100; ++d) {
      auto folder = r / ("folder-" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < 100; ++f) {
        // Varies the first byte, so the files within a folder differ; file-7 has the same content
        // in each folder.
        block[0] = static_cast<char>(f);
        std::ofstream(folder / ("file-" + std::to_string(f)), std::ios::binary).write(block.data(), block.size());
      }
    }
    return r;
  }();
  return root;
}

// Reads every file once so that both sides start from a warm page cache.

void run(benchmark::State& state, const std::string& label, const fs::path& source, bool with_cp) {
  warm(source);
  const auto target = dir() / "target";
  for (auto _ : state) {
    // Emptying the target before the clock starts keeps the removal out of the figure and makes
    // each iteration copy into an empty folder.
    fs::remove_all(target);
    fs::create_directories(target);
    std::uint64_t calls = 0;
    const auto start = std::chrono::steady_clock::now();
    if (with_cp) {
      // The quotes keep a path with spaces in one piece for the shell, and `--` ends cp's options.
      // The time measured includes starting the shell and cp.
      const std::string cmd = "cp -r -- '" + source.string() + "' '" + target.string() + "/'";
      if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
    } else {
      auto r = brennoak::core::add_to_drive(target, UINT64_MAX, {}, {source}, false,
                                            [&](std::uint64_t, std::uint64_t) { ++calls; });
      if (!r) state.SkipWithError(r.error().message().c_str());
    }
    const double s = seconds_since(start);
    // The benchmarks are registered with UseManualTime, so this value is what the library reports
    // for the iteration.
    state.SetIterationTime(s);
    g_seconds[label].push_back(s);
    benchmark::DoNotOptimize(calls);
  }
  fs::remove_all(target);
}

// The source is an argument, so it is made before run begins and its creation is never timed.
void BM_AddOneGiB(benchmark::State& s) { run(s, "add_to_drive 1 GiB file", big_source(), false); }
void BM_CpOneGiB(benchmark::State& s) { run(s, "cp -r 1 GiB file", big_source(), true); }
void BM_AddSmallFiles(benchmark::State& s) { run(s, "add_to_drive 10,000 x 4 KiB", small_tree(), false); }
void BM_CpSmallFiles(benchmark::State& s) { run(s, "cp -r 10,000 x 4 KiB", small_tree(), true); }

BENCHMARK(BM_CpOneGiB)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddOneGiB)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpSmallFiles)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddSmallFiles)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return brennoak::bench::run_benchmarks(argc, argv, [] {
    auto ratio = [](const std::string& ours, const std::string& cp) {
      // A filtered run may lack either side. Checking first also stops operator[] from adding an
      // empty list and handing it to median.
      if (!g_seconds.count(ours) || !g_seconds.count(cp)) return;
      const double a = median(g_seconds[ours]), b = median(g_seconds[cp]);
      // Above 1 means add_to_drive was slower: medians of 3.0 s and 2.0 s print 1.50. The target
      // is only printed, not enforced.
      std::printf("%-30s %.3f s median; cp -r %.3f s; ratio %.2f (target at most 1.5)\n",
                  ours.c_str(), a, b, a / b);
    };
    ratio("add_to_drive 1 GiB file", "cp -r 1 GiB file");
    ratio("add_to_drive 10,000 x 4 KiB", "cp -r 10,000 x 4 KiB");
    fs::remove_all(dir());
  });
}
