// One owner under load, over loopback QUIC: a vorle of 64 files of 1 MiB and one of 64 MiB,
// served by a publisher's made-blob store to 32 receivers at once (each a fetcher with its own
// endpoint on a loopback address of its own, all in one process, every file fetched at once as
// a download round does), first alone, then with 20 hostile connections started before them
// from one other address (in a process of their own): streams that ask for the big file and
// then take nothing, handshakes that never open a stream, and a flood of reports; then beside a
// crowd: 64 such stalled streams from four addresses and a flood of handshakes that never
// finish (5,000 first flights a second with real ClientHellos, for 20 s, from many addresses
// and ports, the receivers' own among them); then beside 512 stalled connections from eight
// addresses, more than the owner has places for, each dialled again as soon as the owner drops
// or refuses it. Each run prints the honest receivers' completion
// times (median, max), the owner's aggregate MB/s, its CPU seconds per GiB served, its peak
// RSS and its RSS once its connections are back to what they were before the run; the summary sets each median
// beside the one of the run alone.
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
#include "tests/support/handshake_flood.h"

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
// The crowd: stalled streams spread over addresses as the owner's caps allow, and the flood.
constexpr std::size_t kCrowdStalled = 64;
constexpr std::size_t kCrowdAddresses = 4;  // 127.0.0.2 to 127.0.0.5
constexpr double kFloodPerSecond = 5000;
// The crowd that comes back: stalled connections from 127.0.2.1 to 127.0.2.8.
constexpr std::size_t kBackStalled = 512;
constexpr std::size_t kBackAddresses = 8;
constexpr auto kFloodFor = std::chrono::seconds(20);
// A receiver that has not got a file by then gives up on it (a vorle locked by the crowd).
constexpr auto kGiveUp = std::chrono::seconds(180);

enum class Run { Alone, Hostile, Crowd, ComingBack };
Run g_run = Run::Alone;  // set before the children are forked
const char* run_name(Run r) {
  return r == Run::Alone ? "alone" : r == Run::Hostile ? "hostile" : r == Run::Crowd ? "crowd" : "back";
}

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
  std::array<double, kReceivers> seconds{};  // of those that got every file
  std::array<std::uint64_t, kReceivers> bytes{};
  double cpu = 0;
  char error[600] = {};  // each distinct failure with its count
};

struct HostileReport {
  std::uint64_t reports_sent = 0;
  std::uint64_t idle_dials = 0;
  std::uint32_t stalled = 0;        // stalled streams that asked
  std::uint32_t stalled_began = 0;  // of them, those the owner began to answer
  std::uint32_t stalled_open = 0;   // stalled streams still unanswered when told to stop
  std::uint64_t initials = 0;       // of the handshake flood
  std::uint64_t dials = 0;          // of the crowd that comes back, refused ones included
  double flood_seconds = 0;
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

// What went wrong, each distinct text with how often it came.
struct Failures {
  std::mutex mutex;
  std::map<std::string, std::uint64_t> seen;
  void add(std::string text) {
    std::lock_guard lock(mutex);
    ++seen[std::move(text)];
  }
  std::string summary() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const auto& [text, n] : seen) out += (out.empty() ? "" : "; ") + std::to_string(n) + "x " + text;
    return out;
  }
};

// The receiver connects, as a download round does, and at once asks for every file of the
// vorle on that connection, each asked again after a moment when the owner answers "not
// ready"; the seconds until the last.
Task<void> receive_all(const tp::Fetcher& fetcher, core::Ticket ticket, const Hello& hello,
                       std::chrono::steady_clock::time_point t0, double& seconds, std::uint64_t& bytes,
                       Failures& failures) {
  auto connecting = tp::start_fetcher(fetcher, ticket);
  auto connected = co_await std::move(connecting);
  if (!connected) {
    failures.add("connect: " + connected.error().message());
    co_return;
  }
  tp::FetchConnection conn = std::move(*connected);
  auto ex = co_await asio::this_coro::executor;
  std::vector<brennoak::runtime::TaskHandle> fetches;
  auto bytes_at = std::make_shared<std::atomic<std::uint64_t>>(0);
  for (const auto& blob : hello.blobs) {
    brennoak::blobs::Hash hash;
    hash.bytes = blob;
    auto one = [](const tp::FetchConnection& c, brennoak::blobs::Hash h, std::shared_ptr<std::atomic<std::uint64_t>> total,
                  Failures& f) -> Task<void> {
      tp::OnProgress go_on = [](std::uint64_t) { return std::optional(std::chrono::milliseconds(0)); };
      const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
      auto fetch = [&]() { return brennoak::runtime::timeout(give_up - std::chrono::steady_clock::now(), tp::fetch_blob(c, h, go_on)); };
      auto got = co_await fetch();
      for (int again = 0; again < 100 && got && !*got && got->error().is<core::transport_error::NotReady>(); ++again) {
        g_asked_again.fetch_add(1);
        co_await brennoak::runtime::sleep_for(200ms);
        got = co_await fetch();
      }
      if (!got) {
        f.add("a get did not finish within " + std::to_string(kGiveUp.count()) + " s");
        co_return;
      }
      if (!*got) {
        f.add(got->error().message());
        co_return;
      }
      total->fetch_add((*got)->already_local + (*got)->received);  // a get asked again fetches only the rest
    };
    fetches.push_back(brennoak::runtime::spawn_task(ex, one(conn, hash, bytes_at, failures)));
  }
  for (auto& f : fetches) (void)co_await f.join();
  seconds = brennoak::bench::seconds_since(t0);
  bytes = bytes_at->load();
  tp::close_fetch_connection(std::move(conn));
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
  for (std::size_t i = 0; i < kReceivers; ++i) {
    auto folder = bench_dir() / ("receiver-" + std::to_string(i));
    auto fetcher = (*rt)->block_on(tp::new_fetcher(**rt, loopback_options(receiver_address(i)), folder));
    if (!fetcher) fail(fetcher.error().message());
    fetchers.push_back(std::move(*fetcher));
  }
  const auto ticket = brennoak::bench::owner_ticket(hello.node, hello.vorle, hello.port);
  if (!write_all(to_owner, "R", 1)) _exit(2);
  char go = 0;
  if (!read_all(from_owner, &go, 1)) _exit(2);
  brennoak::bench::ProcessSpend spend;
  Failures failures;
  auto t0 = std::chrono::steady_clock::now();
  (*rt)->block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<brennoak::runtime::TaskHandle> all;
    for (std::size_t i = 0; i < kReceivers; ++i)
      all.push_back(brennoak::runtime::spawn_task(
          ex, receive_all(fetchers[i], ticket, hello, t0, report.seconds[i], report.bytes[i], failures)));
    for (auto& r : all) (void)co_await r.join();
  }());
  report.cpu = spend.cpu();
  report.asked_again = g_asked_again.load();
  const auto failed = failures.summary();
  if (!failed.empty()) std::snprintf(report.error, sizeof report.error, "%s", failed.c_str());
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

struct Stalled {
  net::Connection conn;
  net::BiStream bi;
  bool began = false;  // the owner's first bytes came
};

// A stream that asks for the big file, takes its first bytes (or waits for them a while) and
// then nothing more.
Task<std::optional<Stalled>> stall(net::Endpoint ep, Hello hello) {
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
  auto n = co_await brennoak::runtime::timeout(10s, bi->recv.read(size));
  if (n && (!*n || !**n)) co_return std::nullopt;
  co_return Stalled{*conn, std::move(*bi), n.has_value()};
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

// One connection of the crowd that comes back: a stalled stream, dialled again as soon as the
// owner closes the connection or refuses it (after 20 ms, so a refused one does not spin).
Task<void> come_back(net::Endpoint ep, Hello hello, Hostile& h, std::atomic<std::uint64_t>& dials,
                     std::atomic<std::uint32_t>& began, std::atomic<std::uint32_t>& open) {
  while (!h.stop.load()) {
    dials.fetch_add(1);
    auto s = co_await stall(ep, hello);
    if (!s || !s->began) {
      if (s) s->conn.close(0, "bye");
      co_await brennoak::runtime::sleep_for(20ms);
      continue;
    }
    began.fetch_add(1);
    open.fetch_add(1);
    auto closed = co_await brennoak::runtime::timeout(200ms, s->conn.closed());
    while (!closed && !h.stop.load()) closed = co_await brennoak::runtime::timeout(200ms, s->conn.closed());
    open.fetch_sub(1);
    s->conn.close(0, "bye");
  }
}

[[noreturn]] void coming_back(int from_owner, int to_owner) {
  Hello hello;
  if (!read_all(from_owner, &hello, sizeof hello)) _exit(2);
  HostileReport report;
  auto rt = brennoak::runtime::Runtime::build({.workers = 2, .thread_name = "hostile", .blocking_threads = 1});
  if (!rt) _exit(2);
  Hostile h;
  std::atomic<std::uint64_t> dials{0};
  std::atomic<std::uint32_t> began{0}, open{0};
  // Eight connections on each endpoint, the owner's per-node cap.
  std::vector<net::Endpoint> endpoints;
  std::vector<brennoak::runtime::TaskHandle> tasks;
  for (std::size_t i = 0; i < kBackStalled / 8; ++i) {
    auto ep = bind_loopback(**rt, loopback_options("127.0.2." + std::to_string(1 + i % kBackAddresses)));
    if (!ep) _exit(2);
    endpoints.push_back(*ep);
    for (int c = 0; c < 8; ++c)
      tasks.push_back(brennoak::runtime::spawn_task((*rt)->executor(), come_back(*ep, hello, h, dials, began, open)));
  }
  // The owner's places are full, and the crowd has taken nothing for a while, before the honest
  // receivers come.
  for (int i = 0; i < 6000 && open.load() < 256; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(tp::ConnectionCaps{}.give_way_after + 1s);
  if (!write_all(to_owner, "R", 1)) _exit(2);
  char stop = 0;
  (void)read_all(from_owner, &stop, 1);
  report.stalled = began.load();
  report.stalled_began = began.load();
  report.stalled_open = open.load();
  report.dials = dials.load();
  h.stop.store(true);
  for (auto& ep : endpoints) (*rt)->block_on(ep.close());
  for (auto& t : tasks) (void)(*rt)->block_on(t.join());
  (void)write_all(to_owner, &report, sizeof report);
  _exit(0);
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
  const bool crowd = g_run == Run::Crowd;
  const std::size_t stalls = crowd ? kCrowdStalled : kStalled;
  Hostile h;
  std::vector<net::Endpoint> endpoints;
  std::vector<Stalled> stalled;
  // One endpoint each, at most the owner's per-node cap; the crowd's spread over addresses.
  for (std::size_t i = 0; i < stalls; ++i) {
    auto ep = crowd ? bind_loopback(**rt, loopback_options("127.0.0." + std::to_string(2 + i % kCrowdAddresses))) : bind_loopback(**rt, loopback_options(kHostileAddress));
    if (!ep) _exit(2);
    endpoints.push_back(*ep);
  }
  std::vector<std::optional<Stalled>> asked(stalls);
  (*rt)->block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<brennoak::runtime::TaskHandle> asks;
    for (std::size_t i = 0; i < stalls; ++i)
      asks.push_back(brennoak::runtime::spawn_task(ex, [](net::Endpoint ep, Hello hello, std::optional<Stalled>& out) -> Task<void> {
        out = co_await stall(ep, hello);
      }(endpoints[i], hello, asked[i])));
    for (auto& a : asks) (void)co_await a.join();
  }());
  for (auto& a : asked)
    if (a) stalled.push_back(std::move(*a));
  std::vector<brennoak::runtime::TaskHandle> tasks;
  std::optional<brennoak::testing::HandshakeFlood> handshakes;
  const auto flood_start = std::chrono::steady_clock::now();
  if (crowd) {
    brennoak::testing::HandshakeFloodOptions o;
    o.to = owner_addr(hello).direct_addresses.front();
    o.alpn = blobs_alpn();
    o.from.clear();
    for (int i = 1; i <= 100; ++i) o.from.push_back(asio::ip::make_address("127.0.1." + std::to_string(i)));
    for (std::size_t i = 0; i < kReceivers; ++i) o.from.push_back(asio::ip::make_address(receiver_address(i)));
    o.per_second = kFloodPerSecond;
    o.threads = 2;
    handshakes.emplace(std::move(o));
    std::this_thread::sleep_for(1s);  // under way before the honest receivers start
  } else {
    auto idle_ep = bind();
    endpoints.push_back(idle_ep);
    for (std::size_t i = 0; i < kIdle; ++i) tasks.push_back(brennoak::runtime::spawn_task((*rt)->executor(), stay_idle(idle_ep, hello, h)));
    for (std::size_t i = 0; i < kFlooders; ++i) {
      endpoints.push_back(bind());
      tasks.push_back(brennoak::runtime::spawn_task((*rt)->executor(), flood(endpoints.back(), hello, h)));
    }
    // Under way before the honest receivers start.
    for (int i = 0; i < 1000 && (h.idle_dials.load() < kIdle || h.reports.load() == 0); ++i) std::this_thread::sleep_for(5ms);
  }
  if (!write_all(to_owner, "R", 1)) _exit(2);
  char stop = 0;
  (void)read_all(from_owner, &stop, 1);
  if (handshakes) {
    std::this_thread::sleep_until(flood_start + kFloodFor);
    handshakes->stop();
    handshakes->join();
    report.initials = handshakes->sent();
    report.flood_seconds = brennoak::bench::seconds_since(flood_start);
  }
  for (auto& s : stalled) {
    ++report.stalled;
    if (s.began) ++report.stalled_began;
    if (!s.conn.close_reason()) ++report.stalled_open;
  }
  h.stop.store(true);
  for (auto& s : stalled) s.conn.close(0, "bye");
  for (auto& t : tasks) (void)(*rt)->block_on(t.join());
  for (auto& ep : endpoints) (*rt)->block_on(ep.close());
  report.reports_sent = h.reports.load();
  report.idle_dials = h.idle_dials.load();
  if (stalled.size() != stalls) std::snprintf(report.error, sizeof report.error, "only %zu of %zu stalled streams asked", stalled.size(), stalls);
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
double status_mib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024.0;
  return -1;
}
double peak_rss_mib() { return status_mib("VmHWM:"); }

struct RunFigures {
  std::size_t completed = 0;  // receivers that got every file; the times are theirs
  double median = 0, max = 0, mb_s = 0, cpu_per_gib = 0, rss_mib = 0;
  // Resident once the owner's connections are back to what they were before the run, the closing
  // ones gone too (or 60 s after the run, `connections_left` more than before: connections that
  // vanished wait out the idle time-out), the vorle still served; `places_left` still held then.
  double rss_after_mib = 0;
  std::size_t places_left = 0;
  std::size_t connections_left = 0;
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

void run_load(benchmark::State& state, Run run) {
  const auto& v = vorle();  // made before the children fork
  g_run = run;
  const bool with_hostile = run != Run::Alone;
  for (auto _ : state) {
    int to_recv = -1, from_recv = -1, to_hostile = -1, from_hostile = -1;
    pid_t hostile_pid = with_hostile ? fork_child(run == Run::ComingBack ? coming_back : hostile, to_hostile, from_hostile) : 0;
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

    const std::size_t connections_before = publisher.endpoint().connection_count();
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
    // Once the owner's connections are back to what they were, the closing ones gone too (and
    // the heap they freed given back), or 60 s after the run: connections that vanished wait out
    // the idle time-out.
    auto& limit = *publisher.state().limit;
    for (int i = 0; i < 6000 && publisher.endpoint().connection_count() > connections_before; ++i)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    figures.rss_after_mib = status_mib("VmRSS:");
    const std::size_t connections_after = publisher.endpoint().connection_count();
    figures.connections_left = connections_after - std::min(connections_before, connections_after);
    figures.places_left = limit.open(tp::ConnectionKind::Blob) + limit.open(tp::ConnectionKind::Exchange);
    drain.abort();
    rt->block_on(tp::shutdown_publisher(publisher));
    { auto e = publisher.endpoint(); rt->block_on(e.close()); }
    for (int fd : {to_recv, from_recv, to_hostile, from_hostile})
      if (fd >= 0) ::close(fd);
    if (!ok) {
      state.SkipWithError("a child process failed");
      return;
    }
    std::uint64_t received = 0;
    std::vector<double> seconds;
    for (std::size_t i = 0; i < kReceivers; ++i) {
      received += report.bytes[i];
      if (report.bytes[i] == v.blob_bytes) seconds.push_back(report.seconds[i]);
    }
    figures.completed = seconds.size();
    if (seconds.empty()) {
      state.SkipWithError(report.error[0] ? report.error : "no receiver got every file");
      g_runs[run_name(run)] = figures;
      return;
    }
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
    state.counters["owner_rss_after_MiB"] = figures.rss_after_mib;
    state.counters["places_left"] = double(figures.places_left);
    state.counters["connections_left"] = double(figures.connections_left);
    if (with_hostile) {
      state.counters["hostile_reports"] = double(figures.hostile.reports_sent);
      state.counters["hostile_idle_dials"] = double(figures.hostile.idle_dials);
      state.counters["hostile_stalled_open"] = double(figures.hostile.stalled_open);
    }
    if (run == Run::Crowd) {
      state.counters["crowd_initials_per_s"] = double(figures.hostile.initials) / figures.hostile.flood_seconds;
      state.counters["crowd_stalled_began"] = double(figures.hostile.stalled_began);
    }
    if (run == Run::ComingBack) {
      state.counters["back_dials"] = double(figures.hostile.dials);
      state.counters["back_stalled_open"] = double(figures.hostile.stalled_open);
    }
    g_runs[run_name(run)] = figures;
    if (figures.completed != kReceivers || report.error[0] != 0 || figures.hostile.error[0] != 0)
      state.SkipWithError(report.error[0] ? report.error : figures.hostile.error[0] ? figures.hostile.error : "not every receiver got every file");
  }
}

void BM_OwnerAlone(benchmark::State& state) { run_load(state, Run::Alone); }
void BM_OwnerWithHostile(benchmark::State& state) { run_load(state, Run::Hostile); }
void BM_OwnerInACrowd(benchmark::State& state) { run_load(state, Run::Crowd); }
BENCHMARK(BM_OwnerAlone)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnerWithHostile)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnerInACrowd)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
void BM_OwnerBesideACrowdThatComesBack(benchmark::State& state) { run_load(state, Run::ComingBack); }
BENCHMARK(BM_OwnerBesideACrowdThatComesBack)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return brennoak::bench::run_benchmarks(argc, argv, [] {
    std::printf("\n%zu receivers, %zu files of 1 MiB and one of 64 MiB each\n", kReceivers, kSmallFiles);
    for (Run run : {Run::Alone, Run::Hostile, Run::Crowd, Run::ComingBack}) {
      auto it = g_runs.find(run_name(run));
      if (it == g_runs.end()) continue;
      const auto& [name, f] = *it;
      std::printf("%-8s %zu of %zu receivers done in median %.2f s, max %.2f s; owner %.0f MB/s, %.2f CPU s/GiB, "
                  "peak RSS %.0f MiB, after it %.0f MiB with %zu connections and %zu places still held; %llu gets asked again",
                  name.c_str(), f.completed, kReceivers, f.median, f.max, f.mb_s, f.cpu_per_gib, f.rss_mib, f.rss_after_mib,
                  f.connections_left, f.places_left,
                  static_cast<unsigned long long>(f.asked_again));
      if (run == Run::Hostile)
        std::printf(" (hostile: %llu reports, %llu idle dials, %u of %zu stalled streams still open)",
                    static_cast<unsigned long long>(f.hostile.reports_sent),
                    static_cast<unsigned long long>(f.hostile.idle_dials), f.hostile.stalled_open, kStalled);
      if (run == Run::Crowd)
        std::printf(" (crowd: %u stalled streams, %u of them begun, %u still open; %llu Initials in %.1f s, %.0f a second)",
                    f.hostile.stalled, f.hostile.stalled_began, f.hostile.stalled_open,
                    static_cast<unsigned long long>(f.hostile.initials), f.hostile.flood_seconds,
                    f.hostile.flood_seconds > 0 ? double(f.hostile.initials) / f.hostile.flood_seconds : 0.0);
      if (run == Run::ComingBack)
        std::printf(" (back: %llu dials, %u connections begun, %u still open)",
                    static_cast<unsigned long long>(f.hostile.dials), f.hostile.stalled_began, f.hostile.stalled_open);
      std::printf("\n");
    }
    auto a = g_runs.find("alone");
    for (Run run : {Run::Hostile, Run::Crowd, Run::ComingBack}) {
      auto r = g_runs.find(run_name(run));
      if (a != g_runs.end() && r != g_runs.end() && a->second.completed && r->second.completed)
        std::printf("median %s / alone: %.2f (goal at most %s)\n", run_name(run), r->second.median / a->second.median,
                    run == Run::ComingBack ? "2" : "1.5");
    }
    std::printf("goals: every receiver done in every run, peak RSS under 300 MiB\n");
    struct stat st {};
    if (::stat(bench_dir().c_str(), &st) == 0) {
      std::vector<core::RemoveFailure> failures;
      core::remove_tree(bench_dir(), st.st_dev, failures);
    }
  });
}
