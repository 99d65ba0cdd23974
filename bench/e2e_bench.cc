// The whole path from an owner's folder to a reader's copy: `brennoak-probe share` and
// `brennoak-probe receive --once` as two processes on loopback QUIC, over (a) one 1 GiB file and
// (b) 10,000 files of 4 KiB in 100 folders. Timed from the start of the sharing process to the
// receiver's exit with the version complete, split at the link's appearance (the owner's pass)
// and the receiver's own run; the run split again where the last received file began to be
// placed (its birth time: the transfer before, the landing after); beside
// `b3sum --num-threads 1` over the same data in the same run.
// Every run has fresh data folders and a fresh destination, the page cache warmed before it;
// the receiver's peak resident size comes from its rusage.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace brennoak;

constexpr std::size_t kSmallFiles = 10'000;
constexpr std::size_t kSmallSize = 4096;

using bench::warm;

fs::path root_dir() { return bench::bench_dir("e2e"); }

// xorshift bytes made a chunk at a time. Not the shared 1 GiB pattern: a child spawned from a
// process holding it resident would carry that gigabyte into its own peak RSS at exec.
constexpr std::size_t kChunk = 1 << 20;
struct Pattern {
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  std::vector<std::uint64_t> buf = std::vector<std::uint64_t>(kChunk / 8);
  const char* next(std::size_t bytes) {
    for (std::size_t i = 0; i < (bytes + 7) / 8; ++i) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      buf[i] = state;
    }
    return reinterpret_cast<const char*>(buf.data());
  }
};

const fs::path& big_root() {
  static const fs::path root = [] {
    fs::path r = root_dir() / "big";
    fs::create_directories(r);
    std::ofstream out(r / "one.bin", std::ios::binary);
    Pattern p;
    for (std::uint64_t left = bench::kGiB; left > 0; left -= kChunk) out.write(p.next(kChunk), kChunk);
    return r;
  }();
  return root;
}

// 100 folders of 100 files, each 4 KiB cut from the pattern (no two alike).
const fs::path& small_root() {
  static const fs::path root = [] {
    fs::path r = root_dir() / "small";
    Pattern p;
    for (std::size_t i = 0; i < kSmallFiles; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "folder%02zu/file%05zu.bin", i % 100, i);
      fs::create_directories((r / name).parent_path());
      std::ofstream out(r / name, std::ios::binary);
      out.write(p.next(kSmallSize), kSmallSize);
    }
    return r;
  }();
  return root;
}

// Files and bytes under `root`, leaving out the receiver's own ".brennoak-" entries, and when the
// last of those files began to be placed: the latest birth time (a placed file is its partial
// file renamed); nothing when the file system keeps no birth times.
struct TreeSize {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  std::optional<std::chrono::system_clock::time_point> last_born;
};
TreeSize tree_size(const fs::path& root) {
  TreeSize t;
  bool births = true;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename().string().starts_with(".brennoak-")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    ++t.files;
    t.bytes += it->file_size();
    struct statx sx {};
    if (!births || ::statx(AT_FDCWD, it->path().c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0 ||
        !(sx.stx_mask & STATX_BTIME)) {
      births = false;
      continue;
    }
    const auto born = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(sx.stx_btime.tv_sec) + std::chrono::nanoseconds(sx.stx_btime.tv_nsec)));
    if (!t.last_born || born > *t.last_born) t.last_born = born;
  }
  if (!births) t.last_born.reset();
  return t;
}

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input: closing it stops the process
  int out = -1;  // its standard output, when piped
};

// Starts the probe with `args`, standard input from a pipe kept open here, standard output piped
// back, standard error to `err_file`.
std::optional<Child> spawn_probe(const std::vector<std::string>& args, const fs::path& err_file) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> all{BRENNOAK_PROBE};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, BRENNOAK_PROBE, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return std::nullopt;
  }
  return Child{pid, in[1], out[0]};
}

// The next line of `fd`, empty at its end.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

void stop(Child& c) {
  if (c.in >= 0) ::close(c.in);
  if (c.out >= 0) ::close(c.out);
  c.in = c.out = -1;
  if (c.pid <= 0) return;
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(c.pid, nullptr, WNOHANG) == c.pid) {
      c.pid = -1;
      return;
    }
    ::usleep(50'000);
  }
  ::kill(c.pid, SIGKILL);
  ::waitpid(c.pid, nullptr, 0);
  c.pid = -1;
}

struct Run {
  double total = 0, pass = 0, receive = 0;  // seconds
  double transfer = -1, landing = -1;        // the receive's two phases; -1: not known
  double rss_mib = 0;
  std::string figures;
};

std::map<std::string, std::vector<Run>> g_runs;

// One share and one receive to completion; an error text when anything goes wrong.
std::optional<std::string> share_and_receive(const fs::path& source, std::size_t files, std::uint64_t bytes,
                                             Run& run) {
  static int made = 0;
  const fs::path dir = root_dir() / ("run" + std::to_string(made++));
  fs::create_directories(dir);
  struct Cleanup {
    fs::path d;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  } cleanup{dir};

  const auto start = std::chrono::steady_clock::now();
  auto share = spawn_probe({"share", (dir / "owner-data").string(), source.string(), "--bind", "127.0.0.1:0",
                            "--secrets", "memory"},
                           dir / "share.err");
  if (!share) return std::string("the sharing process did not start");
  std::string link;
  for (std::string line = read_line(share->out); !line.empty(); line = read_line(share->out)) {
    if (line.starts_with("https://")) {
      link = line;
      break;
    }
  }
  if (link.empty()) {
    stop(*share);
    return "no link: " + first_line(dir / "share.err");
  }
  run.pass = bench::seconds_since(start);

  const fs::path dest = dir / "Received";
  const auto recv_start = std::chrono::steady_clock::now();
  const auto recv_start_wall = std::chrono::system_clock::now();
  auto recv = spawn_probe({"receive", (dir / "data").string(), link, dest.string(), "--once", "--secrets", "memory"},
                          dir / "recv.err");
  if (!recv) {
    stop(*share);
    return std::string("the receiving process did not start");
  }
  const std::string said = read_line(recv->out);
  int status = 0;
  rusage usage{};
  const pid_t waited = ::wait4(recv->pid, &status, 0, &usage);
  run.receive = bench::seconds_since(recv_start);
  run.total = bench::seconds_since(start);
  recv->pid = waited == recv->pid ? -1 : recv->pid;
  stop(*recv);
  stop(*share);
  run.rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
  run.figures = first_line(dir / "recv.err");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !said.ends_with(" complete"))
    return "the receiver said '" + said + "': " + run.figures;
  const TreeSize got = tree_size(dest);
  if (got.files != files || got.bytes != bytes)
    return "received " + std::to_string(got.files) + " files, " + std::to_string(got.bytes) + " bytes";
  if (got.last_born) {
    run.transfer = std::max(0.0, std::chrono::duration<double>(*got.last_born - recv_start_wall).count());
    run.landing = std::max(0.0, run.receive - run.transfer);
  }
  return std::nullopt;
}

void whole(benchmark::State& state, const std::string& name, const fs::path& source, std::size_t files,
           std::uint64_t bytes) {
  for (auto _ : state) {
    warm(source);
    Run run;
    if (auto failed = share_and_receive(source, files, bytes, run)) {
      state.SkipWithError(failed->c_str());
      return;
    }
    state.SetIterationTime(run.total);
    state.counters["pass_s"] = run.pass;
    state.counters["receive_s"] = run.receive;
    state.counters["recv_rss_MiB"] = run.rss_mib;
    if (run.transfer >= 0) {
      state.counters["transfer_s"] = run.transfer;
      state.counters["landing_s"] = run.landing;
    }
    g_runs[name].push_back(run);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_ShareReceiveOneGiB(benchmark::State& state) {
  whole(state, "a 1 GiB file", big_root(), 1, bench::kGiB);
}
BENCHMARK(BM_ShareReceiveOneGiB)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

void BM_ShareReceiveSmallFiles(benchmark::State& state) {
  whole(state, "b 10,000 x 4 KiB", small_root(), kSmallFiles, kSmallFiles * kSmallSize);
}
BENCHMARK(BM_ShareReceiveSmallFiles)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

double time_b3sum_tree(const fs::path& root) {
  const std::string cmd =
      "cd '" + root.string() + "' && find . -type f -print0 | xargs -0 b3sum --num-threads 1 > /dev/null";
  const auto start = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) return -1;
  return bench::seconds_since(start);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

void summary() {
  // Only the data of the cases that ran is made and hashed: a filtered run skips the other.
  bool ran_big = false, ran_small = false;
  for (const auto& [name, runs] : g_runs) (name[0] == 'a' ? ran_big : ran_small) = true;
  std::vector<double> b3_big, b3_small;
  std::string hex;
  for (int i = 0; i < 3; ++i) {
    if (ran_big) {
      warm(big_root());
      b3_big.push_back(bench::time_b3sum((big_root() / "one.bin").string(), hex));
    }
    if (ran_small) {
      warm(small_root());
      b3_small.push_back(time_b3sum_tree(small_root()));
    }
  }
  const double big = ran_big ? bench::median(b3_big) : -1;
  const double small = ran_small ? bench::median(b3_small) : -1;
  std::printf("\nshare to received, medians (same run; load average %s):\n", load_average().c_str());
  if (ran_big) std::printf("  b3sum --num-threads 1, 1 GiB file     %8.3f s\n", big);
  if (ran_small) std::printf("  b3sum --num-threads 1, 10,000 files   %8.3f s\n", small);
  for (const auto& [name, runs] : g_runs) {
    std::vector<double> total, pass, receive, rss, transfer, landing;
    for (const auto& r : runs) {
      total.push_back(r.total);
      pass.push_back(r.pass);
      receive.push_back(r.receive);
      rss.push_back(r.rss_mib);
      if (r.transfer >= 0) {
        transfer.push_back(r.transfer);
        landing.push_back(r.landing);
      }
    }
    const double m = bench::median(total);
    const double b3 = name[0] == 'a' ? big : small;
    std::printf("  %-18s total %8.3f s  %.2f x b3sum  (owner's pass %.3f s, receive %.3f s)  receiver peak RSS %.1f MiB\n",
                name.c_str(), m, b3 > 0 ? m / b3 : -1, bench::median(pass), bench::median(receive),
                bench::median(rss));
    if (transfer.size() == runs.size())
      std::printf("  %-18s phases: owner ready %.3f s, transfer %.3f s, landing %.3f s (the last file's placing to the exit)\n",
                  "", bench::median(pass), bench::median(transfer), bench::median(landing));
    else
      std::printf("  %-18s phases: owner ready %.3f s; transfer and landing not known (no birth times here)\n", "",
                  bench::median(pass));
    std::printf("  %-18s %s\n", "", runs.back().figures.c_str());
  }
  std::error_code ec;
  fs::remove_all(root_dir(), ec);
}

}  // namespace

int main(int argc, char** argv) {
  // The probes' keys stay in memory; their HOME is the scratch folder, never the user's.
  const fs::path home = root_dir() / "home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  std::printf("load average at start: %s\n", load_average().c_str());
  return bench::run_benchmarks(argc, argv, summary);
}
