// The whole path from an owner's folder to a reader's copy: `brennoak-probe share` and
// `brennoak-probe receive --once` as two processes on loopback QUIC, over (a) one 1 GiB file and
// (b) 10,000 files of 4 KiB in 100 folders, each once quiet and once beside four busy loops (four
// processes spinning on the CPU). Timed from the start of the sharing process to the receiver's
// exit with the version complete, split at the link's appearance (the owner's pass) and the
// receiver's own run; the run split again where the last received file began to be placed (its
// birth time: the transfer before, the landing after). Each run of ours is followed by one of
// `syncthing-bench` (Syncthing moving the same folder between two instances on loopback) on the
// same data, so the two alternate and their ratio comes from one run. Each process's CPU seconds
// (user + system) and peak resident size are printed: ours over the process's whole life (from
// rusage), Syncthing's CPU during its timed part as the tool reports it. `b3sum --num-threads 1`
// over the same data is printed beside them.
// The tool is found at BRENNOAK_SYNCTHING_BENCH in the environment, else where the build found it
// (the CMake setting of the same name); without it the Syncthing side is skipped, and says why.
// Every run has fresh data folders and a fresh destination, the page cache warmed before it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "core/vorle_folder/vorle_folder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace brennoak;

constexpr std::size_t kSmallFiles = 10'000;
constexpr std::size_t kSmallSize = 4096;
// Runs of this many files or more keep their trees until the end (see RunDir).
constexpr std::size_t kKeptTreeFiles = 1000;

using bench::warm;

fs::path root_dir() {
  static const fs::path root = bench::bench_dir("e2e");
  return root;
}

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

// Starts `program` with `args`, standard input from a pipe kept open here, standard output piped
// back, standard error to `err_file`.
std::optional<Child> spawn(const std::string& program, const std::vector<std::string>& args,
                           const fs::path& err_file) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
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

std::optional<Child> spawn_probe(const std::vector<std::string>& args, const fs::path& err_file) {
  return spawn(BRENNOAK_PROBE, args, err_file);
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

// What a process used over its life: CPU seconds (user + system) and peak resident MiB.
struct Usage {
  double cpu_s = -1;
  double rss_mib = -1;
};
Usage usage_of(const rusage& u) {
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {secs(u.ru_utime) + secs(u.ru_stime), static_cast<double>(u.ru_maxrss) / 1024.0};  // KiB on Linux
}

// Closes the child's input (which stops a probe) and reaps it, killing it after 5 s; its usage.
Usage stop(Child& c) {
  if (c.in >= 0) ::close(c.in);
  if (c.out >= 0) ::close(c.out);
  c.in = c.out = -1;
  if (c.pid <= 0) return {};
  rusage u{};
  for (int i = 0; i < 100; ++i) {
    if (::wait4(c.pid, nullptr, WNOHANG, &u) == c.pid) {
      c.pid = -1;
      return usage_of(u);
    }
    ::usleep(50'000);
  }
  ::kill(c.pid, SIGKILL);
  ::wait4(c.pid, nullptr, 0, &u);
  c.pid = -1;
  return usage_of(u);
}

// Four processes spinning on the CPU while one is held: the load the path must bear beside it.
class BusyLoops {
 public:
  explicit BusyLoops(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
        for (;;) asm volatile("" ::: "memory");  // spins; the asm keeps the loop
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::vector<pid_t> pids_;
};

struct Run {
  double total = 0, pass = 0, receive = 0;  // seconds
  double transfer = -1, landing = -1;        // the receive's two phases; -1: not known
  Usage owner, receiver;
  std::string figures;
  // The Syncthing run beside it; total -1 when it did not run.
  double st_total = -1;
  Usage st_sender, st_receiver;
};

std::map<std::string, std::vector<Run>> g_runs;
std::string g_syncthing_skipped;  // why the Syncthing side did not run, once it did not

// A fresh folder of one run under the benchmark's own. A run of many files keeps its tree until
// the benchmark ends, when the whole folder goes: on ext4 without a journal a create skips every
// inode of its group freed in the last minutes, so a tree removed between runs would make the
// runs after it pay for the benchmark's own cleanup. A run of few files is removed as soon as
// its figures are taken, so its gigabytes do not pile up.
struct RunDir {
  fs::path path;
  bool keep;
  RunDir(const std::string& name, std::size_t files) : path(root_dir() / name), keep(files >= kKeptTreeFiles) {
    fs::create_directories(path);
  }
  RunDir(const RunDir&) = delete;
  RunDir& operator=(const RunDir&) = delete;
  ~RunDir() {
    if (!keep) (void)core::remove_tree(path);
  }
};

// One share and one receive to completion; an error text when anything goes wrong.
std::optional<std::string> share_and_receive(const fs::path& source, std::size_t files, std::uint64_t bytes,
                                             Run& run) {
  static int made = 0;
  const RunDir run_dir("run" + std::to_string(made++), files);
  const fs::path& dir = run_dir.path;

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
  run.owner = stop(*share);
  run.receiver = usage_of(usage);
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

// The syncthing-bench program, or empty with the reason in `why`.
std::string syncthing_bench(std::string& why) {
  const char* env = std::getenv("BRENNOAK_SYNCTHING_BENCH");
  const std::string path = env && *env ? env : BRENNOAK_SYNCTHING_BENCH;
  if (path.empty()) {
    why = "syncthing-bench was not found (set BRENNOAK_SYNCTHING_BENCH)";
    return {};
  }
  if (::access(path.c_str(), X_OK) != 0) {
    why = path + " cannot be run: " + std::strerror(errno);
    return {};
  }
  return path;
}

// One Syncthing run over `source` beside ours; an error text when it cannot run or fails.
std::optional<std::string> syncthing_run(const fs::path& source, std::size_t files, Run& run) {
  std::string why;
  const std::string tool = syncthing_bench(why);
  if (tool.empty()) return why;
  static int made = 0;
  const RunDir run_dir("syncthing" + std::to_string(made++), files);
  const fs::path& dir = run_dir.path;
  std::vector<std::string> args = {"--timeout", "600", "--workdir", dir.string()};
  // The tool removes its own folder at its end unless told to keep it: a kept run's tree stays.
  if (run_dir.keep) args.push_back("--keep");
  args.push_back(source.string());
  auto child = spawn(tool, args, dir / "syncthing.err");
  if (!child) return tool + " did not start";
  // The lines it ends with: "sender (pid N): peak RSS (VmHWM) X MiB, ... CPU during T U s user + S s sys",
  // the same for "receiver", and "syncthing: N files, B bytes, T seconds".
  for (std::string line = read_line(child->out); !line.empty(); line = read_line(child->out)) {
    for (auto [who, into] : {std::pair{"sender (pid ", &run.st_sender}, std::pair{"receiver (pid ", &run.st_receiver}}) {
      if (!line.starts_with(who)) continue;
      double rss = 0, user = 0, sys = 0;
      const auto rss_at = line.find("peak RSS (VmHWM) ");
      const auto cpu_at = line.find("CPU during T ");
      if (rss_at != std::string::npos && cpu_at != std::string::npos &&
          std::sscanf(line.c_str() + rss_at, "peak RSS (VmHWM) %lf MiB", &rss) == 1 &&
          std::sscanf(line.c_str() + cpu_at, "CPU during T %lf s user + %lf s sys", &user, &sys) == 2)
        *into = {user + sys, rss};
    }
    unsigned long long n = 0, b = 0;
    double t = 0;
    if (std::sscanf(line.c_str(), "syncthing: %llu files, %llu bytes, %lf seconds", &n, &b, &t) == 3) run.st_total = t;
  }
  int status = 0;
  ::close(child->in);
  ::close(child->out);
  ::waitpid(child->pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || run.st_total < 0) {
    run.st_total = -1;
    std::string tail, line;
    std::ifstream err(dir / "syncthing.err");
    while (std::getline(err, line))
      if (!line.empty()) tail = line;
    return "syncthing-bench failed (exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
           "): " + tail;
  }
  return std::nullopt;
}

void whole(benchmark::State& state, const std::string& job, const fs::path& source, std::size_t files,
           std::uint64_t bytes) {
  const bool busy = state.range(0) != 0;
  const std::string name = job + (busy ? ", 4 busy loops" : ", quiet");
  for (auto _ : state) {
    warm(source);
    Run run;
    {
      std::optional<BusyLoops> loops;
      if (busy) loops.emplace(4);
      if (auto failed = share_and_receive(source, files, bytes, run)) {
        state.SkipWithError(failed->c_str());
        return;
      }
      if (g_syncthing_skipped.empty()) {
        warm(source);
        if (auto failed = syncthing_run(source, files, run)) g_syncthing_skipped = *failed;
      }
    }
    state.SetIterationTime(run.total);
    state.counters["pass_s"] = run.pass;
    state.counters["receive_s"] = run.receive;
    state.counters["owner_cpu_s"] = run.owner.cpu_s;
    state.counters["recv_cpu_s"] = run.receiver.cpu_s;
    state.counters["recv_rss_MiB"] = run.receiver.rss_mib;
    if (run.transfer >= 0) {
      state.counters["transfer_s"] = run.transfer;
      state.counters["landing_s"] = run.landing;
    }
    if (run.st_total >= 0) {
      state.counters["syncthing_s"] = run.st_total;
      state.counters["st_per_ours"] = run.st_total / run.total;
    }
    g_runs[name].push_back(run);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_ShareReceiveOneGiB(benchmark::State& state) {
  whole(state, "a 1 GiB file", big_root(), 1, bench::kGiB);
}
BENCHMARK(BM_ShareReceiveOneGiB)->ArgName("busy")->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

void BM_ShareReceiveSmallFiles(benchmark::State& state) {
  whole(state, "b 10,000 x 4 KiB", small_root(), kSmallFiles, kSmallFiles * kSmallSize);
}
BENCHMARK(BM_ShareReceiveSmallFiles)->ArgName("busy")->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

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

// The medians of one case's figures.
struct Medians {
  double total, pass, receive, transfer = -1, landing = -1, owner_cpu, owner_rss, recv_cpu, recv_rss;
  double st_total = -1, st_sender_cpu = -1, st_sender_rss = -1, st_recv_cpu = -1, st_recv_rss = -1;
};
Medians medians_of(const std::vector<Run>& runs) {
  auto med = [&](auto field) {
    std::vector<double> v;
    for (const auto& r : runs)
      if (const double x = field(r); x >= 0) v.push_back(x);
    return v.size() == runs.size() ? bench::median(v) : -1;
  };
  Medians m{};
  m.total = med([](const Run& r) { return r.total; });
  m.pass = med([](const Run& r) { return r.pass; });
  m.receive = med([](const Run& r) { return r.receive; });
  m.transfer = med([](const Run& r) { return r.transfer; });
  m.landing = med([](const Run& r) { return r.landing; });
  m.owner_cpu = med([](const Run& r) { return r.owner.cpu_s; });
  m.owner_rss = med([](const Run& r) { return r.owner.rss_mib; });
  m.recv_cpu = med([](const Run& r) { return r.receiver.cpu_s; });
  m.recv_rss = med([](const Run& r) { return r.receiver.rss_mib; });
  m.st_total = med([](const Run& r) { return r.st_total; });
  m.st_sender_cpu = med([](const Run& r) { return r.st_sender.cpu_s; });
  m.st_sender_rss = med([](const Run& r) { return r.st_sender.rss_mib; });
  m.st_recv_cpu = med([](const Run& r) { return r.st_receiver.cpu_s; });
  m.st_recv_rss = med([](const Run& r) { return r.st_receiver.rss_mib; });
  return m;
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
  std::printf("\nshare to received, medians, Brennoak and Syncthing alternating (same run; load average %s):\n",
              load_average().c_str());
  if (ran_big) std::printf("  b3sum --num-threads 1, 1 GiB file     %8.3f s\n", bench::median(b3_big));
  if (ran_small) std::printf("  b3sum --num-threads 1, 10,000 files   %8.3f s\n", bench::median(b3_small));
  if (!g_syncthing_skipped.empty()) std::printf("  Syncthing side skipped: %s\n", g_syncthing_skipped.c_str());
  auto fig = [](double v, const char* unit) {
    char buf[32];
    if (v < 0)
      std::snprintf(buf, sizeof buf, "-");
    else
      std::snprintf(buf, sizeof buf, "%.2f%s", v, unit);
    return std::string(buf);
  };
  std::printf("  %-32s %9s %9s %7s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n", "case", "ours", "syncthing", "st/ours",
              "pass", "own CPU", "own RSS", "recv CPU", "recv RSS", "st snd CPU", "st snd RSS", "st rcv CPU",
              "st rcv RSS");
  std::map<std::string, Medians> quiet;
  for (const auto& [name, runs] : g_runs) {
    const Medians m = medians_of(runs);
    if (name.ends_with(", quiet")) quiet[name.substr(0, name.size() - 7)] = m;
    std::printf("  %-32s %9s %9s %7s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n", name.c_str(), fig(m.total, " s").c_str(),
                fig(m.st_total, " s").c_str(), fig(m.st_total >= 0 ? m.st_total / m.total : -1, "x").c_str(),
                fig(m.pass, " s").c_str(), fig(m.owner_cpu, " s").c_str(), fig(m.owner_rss, "M").c_str(),
                fig(m.recv_cpu, " s").c_str(), fig(m.recv_rss, "M").c_str(), fig(m.st_sender_cpu, " s").c_str(),
                fig(m.st_sender_rss, "M").c_str(), fig(m.st_recv_cpu, " s").c_str(), fig(m.st_recv_rss, "M").c_str());
    if (m.transfer >= 0)
      std::printf("  %-32s phases: owner ready %.3f s, transfer %.3f s, landing %.3f s (the last file's placing to the exit)\n",
                  "", m.pass, m.transfer, m.landing);
    std::printf("  %-32s %s\n", "", runs.back().figures.c_str());
  }
  // How much each figure of ours grows beside the busy loops.
  for (const auto& [name, runs] : g_runs) {
    if (!name.ends_with(", 4 busy loops")) continue;
    const auto q = quiet.find(name.substr(0, name.size() - 14));
    if (q == quiet.end()) continue;
    const Medians b = medians_of(runs);
    const Medians& m = q->second;
    auto ratio = [](double busy, double still) { return busy >= 0 && still > 0 ? busy / still : -1; };
    std::printf("  %-32s busy / quiet: total %s, pass %s, owner CPU %s, receiver CPU %s, receiver RSS %s, st/ours %s -> %s\n",
                q->first.c_str(), fig(ratio(b.total, m.total), "x").c_str(), fig(ratio(b.pass, m.pass), "x").c_str(),
                fig(ratio(b.owner_cpu, m.owner_cpu), "x").c_str(), fig(ratio(b.recv_cpu, m.recv_cpu), "x").c_str(),
                fig(ratio(b.recv_rss, m.recv_rss), "x").c_str(),
                fig(m.st_total >= 0 ? m.st_total / m.total : -1, "x").c_str(),
                fig(b.st_total >= 0 ? b.st_total / b.total : -1, "x").c_str());
  }
  (void)core::remove_tree(root_dir());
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
