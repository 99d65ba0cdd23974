// BLAKE3 speed: hashing and building the outboard of 1 GiB in memory on one thread, and a
// comparison with `b3sum --num-threads 1` over the same 1 GiB file, printed as a ratio (our
// throughput over b3sum's; the target is at least 0.9).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "platform/blake3/blake3.h"
#include "platform/encoding/hex.h"
#include "platform/verified/verified.h"

namespace {

namespace b3 = brennoak::blake3;
namespace v = brennoak::verified;

constexpr std::size_t kGiB = brennoak::bench::kGiB;
using brennoak::bench::gib;
using brennoak::bench::seconds_since;

// Times one-shot hashing, with the kernel in use as the label, since speeds from different kernels
// are not comparable.
void BM_Hash1GiB(benchmark::State& state) {
  const auto& data = gib();
  // DoNotOptimize makes the digest count as used; otherwise the compiler could drop the work being
  // timed.
  for (auto _ : state) benchmark::DoNotOptimize(b3::hash(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.SetLabel(std::string(b3::kernel_name()));
}
BENCHMARK(BM_Hash1GiB)->Unit(benchmark::kMillisecond)->MinTime(2);

// The incremental hasher fed in pieces, as files are read (8 KiB and 64 KiB reads).
void BM_HasherUpdate1GiB(benchmark::State& state) {
  const auto& data = gib();
  const auto piece = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    b3::Hasher h;
    // The piece size must divide the data's length, because subspan may not reach past the end.
    // 8192 and 65536 both divide 1 GiB.
    for (std::size_t at = 0; at < data.size(); at += piece)
      h.update(std::span(data).subspan(at, piece));
    benchmark::DoNotOptimize(h.finalize());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_HasherUpdate1GiB)->Arg(8192)->Arg(65536)->Unit(benchmark::kMillisecond)->MinTime(2);

// Small updates against one-shot over the same 16 MiB: piece 0 is one `hash` call.
void BM_HasherPieces16MiB(benchmark::State& state) {
  const std::span<const std::uint8_t> data = std::span(gib()).first(16 << 20);
  const auto piece = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    // Zero has to leave before the loop below, where a step of 0 would never advance.
    if (piece == 0) {
      benchmark::DoNotOptimize(b3::hash(data));
      continue;
    }
    b3::Hasher h;
    for (std::size_t at = 0; at < data.size(); at += piece) h.update(data.subspan(at, piece));
    benchmark::DoNotOptimize(h.finalize());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_HasherPieces16MiB)
    ->Arg(0)
    ->Arg(1024)
    ->Arg(4096)
    ->Arg(16384)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1);

void BM_Outboard1GiB(benchmark::State& state) {
  const auto& data = gib();
  // Same input as BM_Hash1GiB, so the gap between the two results is the cost of building the
  // outboard.
  for (auto _ : state) benchmark::DoNotOptimize(v::hash_and_outboard(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Outboard1GiB)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_HashSmall(benchmark::State& state) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 7);
  for (auto _ : state) benchmark::DoNotOptimize(b3::hash(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
// From a single 64-byte block, through one full 1024-byte chunk and 16 chunks, up to 1 MiB.
BENCHMARK(BM_HashSmall)->Arg(64)->Arg(1024)->Arg(16384)->Arg(1 << 20);

// Best of a few runs of `b3sum --num-threads 1 FILE`; negative when it cannot run.
double time_b3sum(const std::string& path, std::string& hex) {
  double best = -1;
  for (int run = 0; run < 3; ++run) {
    double took = brennoak::bench::time_b3sum(path, hex);
    // One failed run discards the earlier times too, so the caller sees either a full set of runs
    // or a negative value.
    if (took < 0) return -1;
    best = best < 0 ? took : std::min(best, took);
  }
  return best;
}

// Best of a few runs of our hash over the same file, mapped as b3sum maps it.
double time_ours(const std::string& path, std::string& hex) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  double best = -1;
  for (int run = 0; run < 3; ++run) {
    // The clock covers mapping, page faults and unmapping as well as hashing; turning the digest
    // into hex stays outside.
    auto start = std::chrono::steady_clock::now();
    // The length is fixed, so the file must hold a full 1 GiB: touching a mapped page beyond its
    // end raises SIGBUS.
    void* map = ::mmap(nullptr, kGiB, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) break;
    auto digest = b3::hash(std::span(static_cast<const std::uint8_t*>(map), kGiB));
    ::munmap(map, kGiB);
    double took = seconds_since(start);
    hex = brennoak::encoding::to_hex(digest);
    // A negative best means no run has finished yet. Runs of 0.50, 0.46 and 0.48 s give 0.50, then
    // 0.46, which stays.
    best = best < 0 ? took : std::min(best, took);
  }
  ::close(fd);
  return best;
}

// Writes the shared 1 GiB buffer to a scratch file, times both programs on it, and removes file
// and folder before judging the results, so the early returns after that point leave nothing
// behind.
void compare_with_b3sum() {
  // A writable array, since mkdtemp replaces the X's in place with the name it made.
  char dir_template[] = "/tmp/brennoak-bench-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return;
  std::string path = std::string(dir_template) + "/gib";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(gib().data(), 1, kGiB, f);
    std::fclose(f);
  }
  std::string theirs_hex, ours_hex;
  double theirs = time_b3sum(path, theirs_hex);
  double ours = time_ours(path, ours_hex);
  ::unlink(path.c_str());
  ::rmdir(dir_template);
  if (theirs < 0) {
    std::printf("b3sum comparison skipped: b3sum did not run\n");
    return;
  }
  // A ratio means something only if both did the same work, so differing digests end the
  // comparison without one.
  if (theirs_hex != ours_hex) {
    std::printf("b3sum comparison FAILED: hashes differ (%s vs %s)\n", ours_hex.c_str(),
                theirs_hex.c_str());
    return;
  }
  // Both speeds are 1024 MiB over the seconds taken, so ours over theirs reduces to theirs / ours.
  // With 0.50 s for ours and 0.45 s for b3sum: 2048.0 and 2275.6 MiB/s, ratio 0.900.
  std::printf("1 GiB file, one thread: brennoak %.1f MiB/s (%s), b3sum %.1f MiB/s; ratio %.3f\n",
              1024 / ours, std::string(b3::kernel_name()).c_str(), 1024 / theirs, theirs / ours);
}

}  // namespace

int main(int argc, char** argv) {
  return brennoak::bench::run_benchmarks(argc, argv, [] {
    // Only the variable's presence counts: set to an empty value, it still skips the comparison
    // and its 1 GiB scratch file.
    if (std::getenv("BRENNOAK_BENCH_NO_B3SUM") == nullptr) compare_with_b3sum();
  });
}
