// One owner under load, over loopback QUIC: a vorle of 64 files of 1 MiB and one of 64 MiB,
// served by a publisher's made-blob store to 32 receivers at once (each a fetcher with its own
// endpoint on a loopback address of its own, all in one process, every file fetched at once as
// a download round does), first alone, then with 20 hostile connections started before them
// from one other address (in a process of their own): streams that ask for the big file and
// then take nothing, handshakes that never open a stream, and a flood of reports. Each run
// prints the honest receivers' completion times (median, max), the owner's aggregate MB/s, its
// CPU seconds per GiB served and its peak RSS; the summary sets the two medians side by side.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "bench/support/bench_support.h"
#include "bench/support/counters.h"
#include "bench/support/loopback.h"
#include "bench/support/quiet_disk.h"
#include "blobs/provider/provider.h"
#include "blobs/util/range_request.h"
#include "core/blob/made/made.h"
#include "core/ed25519/ed25519.h"
#include "core/manifest/catalogue/catalogue.h"
#include "core/manifest/record.h"
#include "core/transport/peer/fetcher.h"
#include "core/transport/peer/publisher.h"
#include "core/transport/peer/record_protocol.h"
#include "core/vorle_folder/vorle_folder.h"
#include "platform/blake3/blake3.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task_handle.h"

namespace {

namespace core = brennoak::core;
namespace tp = brennoak::core::transport::peer;
namespace tr = brennoak::core::transport;
namespace net = brennoak::peer;
using brennoak::bench::bind_loopback;
using brennoak::bench::loopback_options;
using brennoak::bench::read_all;
using brennoak::bench::write_all;
using brennoak::runtime::Task;
using namespace std::chrono_literals;

constexpr std::size_t kReceivers = 32;
constexpr std::size_t kSmallFiles = 64;
constexpr std::uint64_t kSmallLen = 1 << 20;
constexpr std::uint64_t kBigLen = 64 << 20;
constexpr std::size_t kFiles = kSmallFiles + 1;
constexpr std::size_t kStalled = 8;
constexpr std::size_t kIdle = 8;
constexpr std::size_t kFlooders = 4;  // 20 hostile connections in all
constexpr const char* kHostileAddress = "127.0.0.2";

std::filesystem::path bench_dir() { return brennoak::bench::bench_dir("brennoak-owner-load-bench"); }

std::string blobs_alpn() { return brennoak::blobs::provider::kAlpn; }

std::string receiver_address(std::size_t i) { return "127.0.0." + std::to_string(10 + i); }

struct Hello {
  std::array<std::uint8_t, 32> node{};
  std::array<std::uint8_t, 32> vorle{};
  std::uint16_t port = 0;
  std::array<std::array<std::uint8_t, 32>, kFiles> blobs{};  // the big file's last
};

struct ReceiversReport {
  std::uint64_t asked_again = 0;
  std::array<double, kReceivers> seconds{};
  std::array<std::uint64_t, kReceivers> bytes{};
  double cpu = 0;
  char error[200] = {};
};

struct HostileReport {
  std::uint64_t reports_sent = 0;
  std::uint64_t idle_dials = 0;
  std::uint32_t stalled_open = 0;  // stalled streams still unanswered when told to stop
  char error[200] = {};
};

net::EndpointAddr owner_addr(const Hello& hello) {
  net::EndpointAddr addr;
  addr.node_id.bytes = hello.node;
  addr.direct_addresses = {net::SocketAddr(asio::ip::make_address("127.0.0.1"), hello.port)};
  return addr;
}

// ---- The honest receivers ----

std::atomic<std::uint64_t> g_asked_again{0};

// Every file of the vorle at once on the receiver's connection, each asked again after a
// moment when the owner answers "not ready" (as a download round does); the seconds until the
// last.
Task<void> receive_all(const tp::FetchConnection& conn, const Hello& hello,
                       std::chrono::steady_clock::time_point t0, double& seconds, std::uint64_t& bytes,
                       std::string& error, std::mutex& error_mutex) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<brennoak::runtime::TaskHandle> fetches;
  auto bytes_at = std::make_shared<std::atomic<std::uint64_t>>(0);
  for (const auto& blob : hello.blobs) {
    brennoak::blobs::Hash hash;
    hash.bytes = blob;
    auto one = [](const tp::FetchConnection& c, brennoak::blobs::Hash h, std::shared_ptr<std::atomic<std::uint64_t>> total,
                  std::string& err, std::mutex& m) -> Task<void> {
      tp::OnProgress go_on = [](std::uint64_t) { return std::optional(std::chrono::milliseconds(0)); };
      auto got = co_await tp::fetch_blob(c, h, go_on);
      for (int again = 0; again < 100 && !got && got.error().is<core::transport_error::NotReady>(); ++again) {
        g_asked_again.fetch_add(1);
        co_await brennoak::runtime::sleep_for(200ms);
        got = co_await tp::fetch_blob(c, h, go_on);
      }
      if (!got) {
        std::lock_guard lock(m);
        err = got.error().message();
        co_return;
      }
      total->fetch_add(got->already_local + got->received);  // a get asked again fetches only the rest
    };
    fetches.push_back(brennoak::runtime::spawn_task(ex, one(conn, hash, bytes_at, error, error_mutex)));
  }
  for (auto& f : fetches) (void)co_await f.join();
  seconds = brennoak::bench::seconds_since(t0);
  bytes = bytes_at->load();
}

[[noreturn]] void receivers(int from_owner, int to_owner) {
  Hello hello;
  if (!read_all(from_owner, &hello, sizeof hello)) _exit(2);
  ReceiversReport report;
  auto fail = [&](const std::string& text) {
    std::snprintf(report.error, sizeof report.error, "%s", text.c_str());
    (void)write_all(to_owner, "R", 1);
    (void)write_all(to_owner, &report, sizeof report);
    _exit(1);
  };
  auto rt = brennoak::runtime::Runtime::build({.workers = 4, .thread_name = "recv", .blocking_threads = 4});
  if (!rt) fail("runtime");
  std::vector<tp::Fetcher> fetchers;
  std::vector<tp::FetchConnection> conns;
  for (std::size_t i = 0; i < kReceivers; ++i) {
    auto folder = bench_dir() / ("receiver-" + std::to_string(i));
    auto fetcher = (*rt)->block_on(tp::new_fetcher(**rt, loopback_options(receiver_address(i)), folder));
    if (!fetcher) fail(fetcher.error().message());
    auto conn = brennoak::bench::connect_to_owner(**rt, *fetcher, hello.node, hello.vorle, hello.port);
    if (!conn) fail(conn.error().message());
    fetchers.push_back(std::move(*fetcher));
    conns.push_back(std::move(*conn));
  }
  if (!write_all(to_owner, "R", 1)) _exit(2);
  char go = 0;
  if (!read_all(from_owner, &go, 1)) _exit(2);
  brennoak::bench::ProcessSpend spend;
  std::string error;
  std::mutex error_mutex;
  auto t0 = std::chrono::steady_clock::now();
  (*rt)->block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<brennoak::runtime::TaskHandle> all;
    for (std::size_t i = 0; i < kReceivers; ++i)
      all.push_back(brennoak::runtime::spawn_task(
          ex, receive_all(conns[i], hello, t0, report.seconds[i], report.bytes[i], error, error_mutex)));
    for (auto& r : all) (void)co_await r.join();
  }());
  report.cpu = spend.cpu();
  report.asked_again = g_asked_again.load();
  if (!error.empty()) std::snprintf(report.error, sizeof report.error, "%s", error.c_str());
  for (auto& c : conns) tp::close_fetch_connection(std::move(c));
  for (auto& f : fetchers) (void)(*rt)->block_on(tp::close_fetcher(std::move(f), false));
  if (!write_all(to_owner, &report, sizeof report)) _exit(2);
  _exit(0);
}

// ---- The hostile connections ----

struct Hostile {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> reports{0};
  std::atomic<std::uint64_t> idle_dials{0};
};

// A stream that asks for the big file, takes its first bytes and then nothing more.
Task<std::optional<std::pair<net::Connection, net::BiStream>>> stall(net::Endpoint ep, Hello hello) {
  auto conn = co_await ep.connect(owner_addr(hello), blobs_alpn());
  if (!conn) co_return std::nullopt;
  auto bi = co_await conn->open_bi();
  if (!bi) co_return std::nullopt;
  brennoak::blobs::Hash big;
  big.bytes = hello.blobs.back();
  std::vector<std::uint8_t> request;
  brennoak::blobs::encode_get_request(
      request, brennoak::blobs::RangeRequest{big, brennoak::blobs::OffsetRanges::whole(brennoak::blobs::BlobFormat::Raw)});
  if (!co_await bi->send.write_all(request)) co_return std::nullopt;
  (void)bi->send.finish();
  std::array<std::uint8_t, 8> size{};
  auto n = co_await bi->recv.read(size);
  if (!n || !*n) co_return std::nullopt;
  co_return std::make_pair(*conn, std::move(*bi));
}

// A handshake that never opens a stream; dialled again whenever the owner lets it go.
Task<void> stay_idle(net::Endpoint ep, Hello hello, Hostile& h) {
  while (!h.stop.load()) {
    auto conn = co_await ep.connect(owner_addr(hello), blobs_alpn());
    h.idle_dials.fetch_add(1);
    if (!conn) {
      co_await brennoak::runtime::sleep_for(50ms);
      continue;
    }
    auto closed = co_await brennoak::runtime::timeout(200ms, conn->closed());
    while (!closed && !h.stop.load()) closed = co_await brennoak::runtime::timeout(200ms, conn->closed());
    conn->close(0, "bye");
  }
}

// Reports as fast as the owner takes them, each on a connection of its own.
Task<void> flood(net::Endpoint ep, Hello hello, Hostile& h) {
  std::vector<std::uint8_t> request(hello.vorle.begin(), hello.vorle.end());
  for (int i = 0; i < 200; ++i) request.push_back(static_cast<std::uint8_t>(i * 37));
  while (!h.stop.load()) {
    auto conn = co_await ep.connect(owner_addr(hello), std::string(tp::kReportAlpn));
    if (!conn) {
      co_await brennoak::runtime::sleep_for(10ms);
      continue;
    }
    auto bi = co_await conn->open_bi();
    if (bi) {
      (void)co_await bi->send.write_all(request);
      (void)bi->send.finish();
      (void)co_await bi->recv.read_to_end(16);
      h.reports.fetch_add(1);
    }
    conn->close(0, "done");
  }
}

[[noreturn]] void hostile(int from_owner, int to_owner) {
  Hello hello;
  if (!read_all(from_owner, &hello, sizeof hello)) _exit(2);
  HostileReport report;
  auto rt = brennoak::runtime::Runtime::build({.workers = 2, .thread_name = "hostile", .blocking_threads = 1});
  if (!rt) _exit(2);
  auto bind = [&]() {
    auto ep = bind_loopback(**rt, loopback_options(kHostileAddress));
    if (!ep) _exit(2);
    return *ep;
  };
  Hostile h;
  std::vector<net::Endpoint> endpoints;
  std::vector<std::pair<net::Connection, net::BiStream>> stalled;
  for (std::size_t i = 0; i < kStalled; ++i) {
    endpoints.push_back(bind());
    auto s = (*rt)->block_on(stall(endpoints.back(), hello));
    if (s) stalled.push_back(std::move(*s));
  }
  auto idle_ep = bind();
  endpoints.push_back(idle_ep);
  std::vector<brennoak::runtime::TaskHandle> tasks;
  for (std::size_t i = 0; i < kIdle; ++i) tasks.push_back(brennoak::runtime::spawn_task((*rt)->executor(), stay_idle(idle_ep, hello, h)));
  for (std::size_t i = 0; i < kFlooders; ++i) {
    endpoints.push_back(bind());
    tasks.push_back(brennoak::runtime::spawn_task((*rt)->executor(), flood(endpoints.back(), hello, h)));
  }
  // Under way before the honest receivers start.
  for (int i = 0; i < 1000 && (h.idle_dials.load() < kIdle || h.reports.load() == 0); ++i) std::this_thread::sleep_for(5ms);
  if (!write_all(to_owner, "R", 1)) _exit(2);
  char stop = 0;
  (void)read_all(from_owner, &stop, 1);
  for (auto& [conn, bi] : stalled)
    if (!conn.close_reason()) ++report.stalled_open;
  h.stop.store(true);
  for (auto& [conn, bi] : stalled) conn.close(0, "bye");
  for (auto& t : tasks) (void)(*rt)->block_on(t.join());
  for (auto& ep : endpoints) (*rt)->block_on(ep.close());
  report.reports_sent = h.reports.load();
  report.idle_dials = h.idle_dials.load();
  if (stalled.size() != kStalled) std::snprintf(report.error, sizeof report.error, "only %zu stalled streams began", stalled.size());
  (void)write_all(to_owner, &report, sizeof report);
  _exit(0);
}

// ---- The owner ----

struct Vorle {
  std::filesystem::path folder, cache;
  std::vector<core::ManifestEntry> entries;
  std::vector<tr::ReadyFile> ready;
  std::uint64_t blob_bytes = 0;  // the blobs of every file, as made
};

// The files and their outboards, made once.
const Vorle& vorle() {
  static const Vorle v = [] {
    Vorle out;
    out.folder = bench_dir() / "vorle";
    out.cache = bench_dir() / "cache";
    std::filesystem::create_directories(out.folder);
    std::filesystem::create_directories(out.cache / "outboards");
    auto cipher = core::make_xchacha_cipher(core::CipherKey{1}, core::CipherKey{2});
    // xorshift bytes, written a piece at a time: the owner keeps no copy of them.
    std::vector<std::uint8_t> piece(kSmallLen);
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (std::size_t i = 0; i < kFiles; ++i) {
      bool big = i == kSmallFiles;  // listed last: names in ascending order
      char name_text[32];
      std::snprintf(name_text, sizeof name_text, big ? "big.bin" : "a%02zu.bin", i);
      std::string name = name_text;
      auto path = out.folder / name;
      std::uint64_t len = big ? kBigLen : kSmallLen;
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) std::abort();
      for (std::uint64_t at = 0; at < len; at += piece.size()) {
        for (std::size_t b = 0; b < piece.size(); b += 8) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          std::memcpy(piece.data() + b, &x, 8);
        }
        if (!write_all(fd, piece.data(), piece.size())) std::abort();
      }
      auto state = core::ready_state_of_fd(fd);
      ::close(fd);
      auto hashed = core::hash_file(name, path, cipher, nullptr, out.cache / "outboards");
      if (!hashed || !state) std::abort();
      out.entries.push_back(hashed->entry);
      out.ready.push_back(tr::ReadyFile{hashed->plaintext_hash, static_cast<std::uint32_t>(i), *state});
      out.blob_bytes += *core::blob_size(*cipher, len);
    }
    return out;
  }();
  return v;
}

// The process's peak resident set from now on.
void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

struct RunFigures {
  double median = 0, max = 0, mb_s = 0, cpu_per_gib = 0, rss_mib = 0;
  double receivers_cpu = 0;
  std::uint64_t asked_again = 0;
  HostileReport hostile;
};
std::map<std::string, RunFigures> g_runs;

pid_t fork_child(void (*body)(int, int), int& to_child, int& from_child) {
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(down[1]);
    ::close(up[0]);
    body(down[0], up[1]);
  }
  ::close(down[0]);
  ::close(up[1]);
  to_child = down[1];
  from_child = up[0];
  return child;
}

void run_load(benchmark::State& state, bool with_hostile) {
  const auto& v = vorle();  // made before the children fork
  for (auto _ : state) {
    int to_recv = -1, from_recv = -1, to_hostile = -1, from_hostile = -1;
    pid_t hostile_pid = with_hostile ? fork_child(hostile, to_hostile, from_hostile) : 0;
    pid_t recv_pid = fork_child(receivers, to_recv, from_recv);
    auto stop_children = [&](const std::string& why) {
      for (pid_t p : {recv_pid, hostile_pid})
        if (p > 0) {
          ::kill(p, SIGKILL);
          ::waitpid(p, nullptr, 0);
        }
      state.SkipWithError(why.c_str());
    };
    if (recv_pid < 0 || hostile_pid < 0) return stop_children("fork");

    auto rt = std::move(*brennoak::runtime::Runtime::build({.workers = 4, .thread_name = "owner", .blocking_threads = 2}));
    auto options = loopback_options();
    options.probe = tp::init_shared_probe();
    auto ep = bind_loopback(*rt, options);
    if (!ep) return stop_children(ep.error().message());
    std::unordered_map<tr::Hash, tr::ReadyFile> ready_files;
    for (std::size_t i = 0; i < kFiles; ++i) ready_files.emplace(v.entries[i].blob_hash, v.ready[i]);
    auto served = brennoak::bench::serve_vorle(
        *rt, *ep, v.cache, v.folder, std::make_shared<const core::Manifest>(core::Manifest{"load", false, v.entries}),
        std::move(ready_files), core::make_xchacha_cipher(core::CipherKey{1}, core::CipherKey{2}));
    if (!served) return stop_children(served.error());
    auto& publisher = served->publisher;
    const core::VorleId vorle_id = served->vorle;
    // The readers task's part: reports are taken off the queue as they come.
    auto reports = publisher.take_reports();
    auto drain = brennoak::runtime::spawn_task(rt->executor(), [](tp::ReportReceiver r) -> Task<void> {
      while (co_await r.recv()) {
      }
    }(std::move(*reports)));

    Hello hello;
    hello.node = publisher.endpoint().node_id().bytes;
    hello.vorle = vorle_id.bytes;
    hello.port = publisher.endpoint().bound_addresses().front().port();
    for (std::size_t i = 0; i < kFiles; ++i) hello.blobs[i] = v.entries[i].blob_hash.bytes;

    reset_peak_rss();
    char ready = 0;
    bool ok = true;
    if (with_hostile) ok = write_all(to_hostile, &hello, sizeof hello) && read_all(from_hostile, &ready, 1);
    ok = ok && write_all(to_recv, &hello, sizeof hello) && read_all(from_recv, &ready, 1);
    brennoak::bench::ProcessSpend spend;
    ReceiversReport report;
    ok = ok && write_all(to_recv, "G", 1) && read_all(from_recv, &report, sizeof report);
    const double cpu = spend.cpu();
    RunFigures figures;
    if (with_hostile) {
      ok = ok && write_all(to_hostile, "S", 1) && read_all(from_hostile, &figures.hostile, sizeof figures.hostile);
      ::waitpid(hostile_pid, nullptr, 0);
    }
    ::waitpid(recv_pid, nullptr, 0);
    figures.rss_mib = peak_rss_mib();
    drain.abort();
    rt->block_on(tp::shutdown_publisher(publisher));
    { auto e = publisher.endpoint(); rt->block_on(e.close()); }
    for (int fd : {to_recv, from_recv, to_hostile, from_hostile})
      if (fd >= 0) ::close(fd);
    std::uint64_t received = 0;
    for (auto b : report.bytes) received += b;
    if (!ok || report.error[0] != 0 || received != kReceivers * v.blob_bytes) {
      state.SkipWithError(report.error[0] ? report.error : "not every receiver got every file");
      return;
    }
    std::vector<double> seconds(report.seconds.begin(), report.seconds.end());
    figures.median = brennoak::bench::median(seconds);
    figures.max = *std::max_element(seconds.begin(), seconds.end());
    // Served until the last receiver had its last file (the receivers' clean-up comes after).
    figures.mb_s = double(received) / figures.max / 1e6;
    figures.cpu_per_gib = cpu / (double(received) / double(brennoak::bench::kGiB));
    figures.receivers_cpu = report.cpu;
    figures.asked_again = report.asked_again;
    state.counters["asked_again"] = double(report.asked_again);
    state.SetIterationTime(figures.max);
    state.counters["median_s"] = figures.median;
    state.counters["max_s"] = figures.max;
    state.counters["owner_MB/s"] = figures.mb_s;
    state.counters["owner_cpu_s_per_GiB"] = figures.cpu_per_gib;
    state.counters["owner_peak_rss_MiB"] = figures.rss_mib;
    if (with_hostile) {
      state.counters["hostile_reports"] = double(figures.hostile.reports_sent);
      state.counters["hostile_idle_dials"] = double(figures.hostile.idle_dials);
      state.counters["hostile_stalled_open"] = double(figures.hostile.stalled_open);
    }
    g_runs[with_hostile ? "hostile" : "alone"] = figures;
  }
}

void BM_OwnerAlone(benchmark::State& state) { run_load(state, false); }
void BM_OwnerWithHostile(benchmark::State& state) { run_load(state, true); }
BENCHMARK(BM_OwnerAlone)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnerWithHostile)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return brennoak::bench::run_benchmarks(argc, argv, [] {
    std::printf("\n%zu receivers, %zu files of 1 MiB and one of 64 MiB each\n", kReceivers, kSmallFiles);
    for (const auto& [name, f] : g_runs) {
      std::printf("%-8s receivers done in median %.2f s, max %.2f s; owner %.0f MB/s, %.2f CPU s/GiB, peak RSS %.0f MiB; "
                  "%llu gets asked again",
                  name.c_str(), f.median, f.max, f.mb_s, f.cpu_per_gib, f.rss_mib,
                  static_cast<unsigned long long>(f.asked_again));
      if (name == "hostile")
        std::printf(" (hostile: %llu reports, %llu idle dials, %u of %zu stalled streams still open)",
                    static_cast<unsigned long long>(f.hostile.reports_sent),
                    static_cast<unsigned long long>(f.hostile.idle_dials), f.hostile.stalled_open, kStalled);
      std::printf("\n");
    }
    auto a = g_runs.find("alone"), h = g_runs.find("hostile");
    if (a != g_runs.end() && h != g_runs.end())
      std::printf("median with hostile / alone: %.2f (goal at most 1.5); peak RSS goal under 300 MiB\n",
                  h->second.median / a->second.median);
    struct stat st {};
    if (::stat(bench_dir().c_str(), &st) == 0) {
      std::vector<core::RemoveFailure> failures;
      core::remove_tree(bench_dir(), st.st_dev, failures);
    }
  });
}
