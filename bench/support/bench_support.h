// What the 1 GiB benchmarks share: the 1 GiB test pattern, a scratch folder, timing, one run of
// `b3sum --num-threads 1` to set our figures against, and the summary of medians.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brennoak::bench {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// 1 GiB of xorshift bytes, made once.
const std::vector<std::uint8_t>& gib();

// A new folder under $BRENNOAK_BENCH_DIR (else /tmp) named <prefix>-XXXXXX; made once per
// prefix and process.
std::filesystem::path bench_dir(const std::string& prefix);

// gib() written to <dir>/source.bin, once.
const std::filesystem::path& source_file(const std::filesystem::path& dir);

double seconds_since(std::chrono::steady_clock::time_point start);

// Every regular file at or under `path` read once, so that a case starts with the page cache warm,
// and the file system written back: a run is not charged for the write-back of what was made or
// received before it (an owner that shares the disk with that work gives way to it).
void warm(const std::filesystem::path& path);

// Seconds of one run of `b3sum --num-threads 1 FILE` (its hash in `hex`); negative when it
// cannot run.
double time_b3sum(const std::string& path, std::string& hex);

// The measuring loop of a manually timed case: each iteration runs `prepare()` untimed, then
// `run(prepared)` timed; the seconds become the iteration's time and are added to
// `seconds[name]`. `run` answers an error text to end the case with it.
template <class Prepare, class Run>
void measure_runs(benchmark::State& state, std::map<std::string, std::vector<double>>& seconds,
                  const std::string& name, Prepare prepare, Run run) {
  for (auto _ : state) {
    state.PauseTiming();
    auto prepared = prepare();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const std::optional<std::string> failed = run(prepared);
    const double s = seconds_since(start);
    if (failed) {
      state.SkipWithError(failed->c_str());
      return;
    }
    seconds[name].push_back(s);
    state.SetIterationTime(s);
  }
}

double median(std::vector<double> v);
double mb_per_s(double seconds);  // of 1 GiB

// Prints the medians of every case in MB/s, with b3sum's over `source` (`runs` runs, unless
// BRENNOAK_BENCH_NO_B3SUM is set) and the ratio of each "import file" case to it; warns when
// b3sum's hash is not `import_hex`.
void print_summary(const std::string& title,
                   const std::map<std::string, std::vector<double>>& seconds,
                   const std::string& import_hex, const std::filesystem::path& source, int runs);

// Runs the registered benchmarks, then `after` (summaries, clean-up); the program's exit code.
int run_benchmarks(int argc, char** argv, const std::function<void()>& after);

}  // namespace brennoak::bench
