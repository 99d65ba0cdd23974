/*
 * Makes the 1 GiB input, the scratch folders and the timings that benchmark programs work from,
 * and prints their closing table. The pattern, the folder for a prefix and the source file are
 * kept in function-local statics: the first call pays for making them and later calls in the
 * process get the same result. Writing the source file makes the pattern too, so neither should
 * first happen inside a timed span. Figures stay in seconds until the summary takes medians and
 * turns them into MB/s.
 */
#include "bench/support/bench_support.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

namespace brennoak::bench {

const std::vector<std::uint8_t>& gib() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> d(kGiB);
    // The start value must not be zero, since xorshift would then give only zeros; being fixed, it
    // gives the same bytes in each run.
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

std::filesystem::path bench_dir(const std::string& prefix) {
  static std::mutex mutex;
  // A process forked after an entry was made inherits it and so gets the same folder; one forked
  // earlier makes its own.
  static std::map<std::string, std::filesystem::path> made;
  std::lock_guard lock(mutex);
  auto it = made.find(prefix);
  if (it != made.end()) return it->second;
  const char* base = std::getenv("BRENNOAK_BENCH_DIR");
  std::string tmpl = std::string(base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) std::abort();
  return made.emplace(prefix, std::filesystem::path(buf.data())).first->second;
}

const std::filesystem::path& source_file(const std::filesystem::path& dir) {
  // `dir` counts only on the first call; a later call with another folder still gets the first
  // path.
  static const std::filesystem::path path = [&dir] {
    auto p = dir / "source.bin";
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(gib().data()), static_cast<std::streamsize>(kGiB));
    return p;
  }();
  return path;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void warm(const std::filesystem::path& path) {
  std::vector<char> buf(1 << 20);
  auto read_whole = [&](const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // The last, short read fills part of the buffer and fails the stream, so the loop ends with
    // the whole file read.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size()))) {
    }
  };
  if (std::filesystem::is_regular_file(path)) {
    read_whole(path);
  } else {
    for (const auto& e : std::filesystem::recursive_directory_iterator(path)) {
      if (e.is_regular_file()) read_whole(e.path());
    }
  }
  if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    (void)::syncfs(fd);
    ::close(fd);
  }
}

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
  // The hash line is 64 hex digits and a newline, 65 bytes, so it fits.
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
  // {3, 1, 2} gives 2; {4, 1, 3, 2} sorts to 1, 2, 3, 4 and gives (2 + 3) / 2 = 2.5.
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double mb_per_s(double seconds) { return static_cast<double>(kGiB) / 1e6 / seconds; }

void print_summary(const std::string& title,
                   const std::map<std::string, std::vector<double>>& seconds,
                   const std::string& import_hex, const std::filesystem::path& source, int runs) {
  std::vector<double> b3;
  std::string hex;
  if (std::getenv("BRENNOAK_BENCH_NO_B3SUM") == nullptr) {
    for (int i = 0; i < runs; ++i) {
      double t = time_b3sum(source.string(), hex);
      if (t < 0) {
        // One failed run drops them all: the median of an empty list is -1, which selects the
        // skipped message below.
        b3.clear();
        break;
      }
      b3.push_back(t);
    }
  }
  double b3_median = median(b3);
  std::printf("\n%s, medians of %d runs (MB/s = 10^6 bytes/s):\n", title.c_str(), runs);
  if (b3_median > 0) {
    std::printf("  %-26s %8.1f MB/s\n", "b3sum --num-threads 1", mb_per_s(b3_median));
    if (!import_hex.empty() && import_hex != hex) {
      std::printf("  b3sum hash DIFFERS from the import's: %s vs %s\n", hex.c_str(),
                  import_hex.c_str());
    }
  } else {
    std::printf("  b3sum comparison skipped: b3sum did not run\n");
  }
  for (const auto& [name, s] : seconds) {
    double m = median(s);
    std::printf("  %-26s %8.1f MB/s", name.c_str(), mb_per_s(m));
    if (b3_median > 0 && name.rfind("import file", 0) == 0) {
      // Seconds over seconds, so above 1 means faster than b3sum: 1 s against a case's 2 s gives
      // 0.5.
      std::printf("   ratio to b3sum %.3f", b3_median / m);
    }
    std::printf("\n");
  }
}

int run_benchmarks(int argc, char** argv, const std::function<void()>& after) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  after();
  return 0;
}

}  // namespace brennoak::bench
