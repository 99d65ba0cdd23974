// The peer transport end to end over loopback QUIC: a 1 GiB file made ready in a publisher's
// made-blob store, served through its router and fetched with fetch_blob through a fetcher
// into a batch store, the receiver in a process of its own. In the same run, the made store's
// export alone, and the anchor: the endpoint's raw single stream of 1 GiB between the same two
// kinds of endpoint. Each side gives MB/s, CPU seconds and futex calls per GiB; the summary sets
// the fetch against the raw stream.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <atomic>

#include "bench/support/bench_support.h"
#include "bench/support/quiet_disk.h"
#include "bench/support/counters.h"
#include "bench/support/loopback.h"
#include "blobs/api/blobs.h"
#include "core/blob/made/made.h"
#include "core/disk/turns/clock.h"
#include "core/manifest/catalogue/catalogue.h"
#include "core/transport/peer/fetcher.h"
#include "core/transport/peer/made_store.h"
#include "core/transport/peer/publisher.h"
#include "core/vorle_folder/vorle_folder.h"

namespace {

namespace core = brennoak::core;
namespace tp = brennoak::core::transport::peer;
namespace tr = brennoak::core::transport;
namespace api = brennoak::blobs::api;
namespace net = brennoak::peer;
using brennoak::bench::bind_loopback;
using brennoak::bench::connect_to_owner;
using brennoak::bench::loopback_options;
using brennoak::bench::read_all;
using brennoak::runtime::Task;

// With one fixed prefix, each call in a process names the same folder. A child shares it only if
// the parent called this before the fork.
std::filesystem::path bench_dir() { return brennoak::bench::bench_dir("brennoak-transport-bench"); }

// Crosses the pipe as raw bytes, which works because both ends are forks of one program and the
// struct holds only plain arrays and an integer. A member that owns memory, such as a string,
// would arrive as a dangling pointer.
struct Hello {
  std::array<std::uint8_t, 32> node{};
  std::array<std::uint8_t, 32> vorle{};
  std::array<std::uint8_t, 32> blob{};
  std::uint16_t port = 0;
};

// Sent back as raw bytes like Hello, hence the fixed array for the text. An empty `error` means
// the fetch reported no failure; the owner still checks `bytes` itself.
struct Report {
  std::uint64_t bytes = 0;
  double seconds = 0;
  double cpu = 0;
  double futex = 0;
  char error[200] = {};
};

// The receiver: a fetcher in a folder of its own fetching the blob once, measured from the
// moment the owner says go.
[[noreturn]] void receiver(int from_owner, int to_owner) {
  Hello hello;
  // Blocks while the owner prepares its side. If the owner goes away, its end of the pipe closes,
  // the read comes up short and the child exits.
  if (!read_all(from_owner, &hello, sizeof hello)) _exit(2);
  brennoak::bench::FutexCounter::get();  // before this process's threads
  Report report;
  // The owner reads one ready byte and then a Report, so a failure before the ready point must
  // send the "R" too; without it the first byte of the report would be taken for the ready byte
  // and the rest would be shifted.
  auto fail = [&](const std::string& text) {
    std::snprintf(report.error, sizeof report.error, "%s", text.c_str());
    (void)!::write(to_owner, "R", 1);
    (void)!::write(to_owner, &report, sizeof report);
    _exit(1);
  };
  auto rt = brennoak::runtime::Runtime::build({.workers = 4, .thread_name = "recv", .blocking_threads = 2});
  if (!rt) fail("runtime");
  auto folder = bench_dir() / "receiver";
  auto fetcher = (*rt)->block_on(tp::new_fetcher(**rt, loopback_options(), folder));
  if (!fetcher) fail(fetcher.error().message());
  auto conn = connect_to_owner(**rt, *fetcher, hello.node, hello.vorle, hello.port);
  if (!conn) fail(conn.error().message());
  brennoak::blobs::Hash hash;
  hash.bytes = hello.blob;
  // Sent only once the connection stands, so dialling the owner is not part of the measured time.
  if (::write(to_owner, "R", 1) != 1) _exit(2);
  char go = 0;
  if (!read_all(from_owner, &go, 1)) _exit(2);
  brennoak::bench::ProcessSpend spend;
  auto t0 = std::chrono::steady_clock::now();
  // The outer optional is for block_on, which needs a default-constructible result. The lambda
  // captures nothing: the hash is copied into the coroutine and the connection is a reference to a
  // local that outlives the call.
  auto got = (*rt)->block_on(
      [](const tp::FetchConnection& c, brennoak::blobs::Hash h) -> Task<std::optional<std::expected<tp::FetchedBlob, core::TransportError>>> {
        co_return co_await tp::fetch_blob(c, h, [](std::uint64_t) { return std::optional(std::chrono::milliseconds(0)); });
      }(*conn, hash));
  // All three readings are taken before the connection and the fetcher are closed, so teardown is
  // not charged to the fetch.
  report.seconds = brennoak::bench::seconds_since(t0);
  report.cpu = spend.cpu();
  report.futex = spend.futex();
  // `*got` opens the optional; the `!` then tests the expected inside it, that is, whether the
  // fetch failed.
  if (!*got) {
    std::snprintf(report.error, sizeof report.error, "%s", (*got).error().message().c_str());
  } else {
    report.bytes = (*got)->received;
  }
  tp::close_fetch_connection(std::move(*conn));
  (void)(*rt)->block_on(tp::close_fetcher(std::move(*fetcher), false));
  if (::write(to_owner, &report, sizeof report) != sizeof report) _exit(2);
  // _exit skips the exit handlers and the stdio buffers copied from the parent by the fork, so
  // nothing the parent had buffered is printed twice.
  _exit(0);
}

// Members are destroyed in reverse order, so `rt`, declared first, outlives the publisher that
// runs on it. The publisher is optional because it exists only after the endpoint is bound and the
// file hashed.
struct Owner {
  std::unique_ptr<brennoak::runtime::Runtime> rt;
  std::optional<tp::Publisher> publisher;
  brennoak::blobs::Hash blob;
  std::uint64_t blob_size = 0;
  core::VorleId vorle;
};

// The owner: the bench file hashed and made ready, its manifest published.
std::optional<Owner> start_owner(std::string& error) {
  Owner o;
  o.rt = std::move(*brennoak::runtime::Runtime::build({.workers = 4, .thread_name = "owner", .blocking_threads = 2}));
  auto dir = bench_dir();
  // On the first call this makes the pattern and writes 1 GiB. The receiver is still waiting for
  // its Hello then, so none of it is timed.
  auto source = brennoak::bench::source_file(dir);
  auto cache = dir / "cache";
  std::filesystem::create_directories(cache / "outboards");
  // The same cipher object hashes the file, serves it and gives the blob's size below; the three
  // must agree, or the receiver's byte count would not match.
  auto cipher = core::make_xchacha_cipher(core::CipherKey{1}, core::CipherKey{2});
  auto hashed = core::hash_file("source.bin", source, cipher, nullptr, cache / "outboards");
  if (!hashed) {
    error = "hash_file failed";
    return std::nullopt;
  }
  int fd = ::open(source.c_str(), O_RDONLY);
  auto ready = core::ready_state_of_fd(fd);
  ::close(fd);
  auto options = loopback_options();
  options.probe = tp::init_shared_probe();
  auto ep = bind_loopback(*o.rt, options);
  if (!ep) {
    error = ep.error().message();
    return std::nullopt;
  }
  // `dir` is the served folder because source.bin lies directly in it under the name hashed above.
  // The ready map is keyed by the blob hash, the same hash the receiver is later told to fetch.
  auto served = brennoak::bench::serve_vorle(
      *o.rt, *ep, cache, dir, std::make_shared<const core::Manifest>(core::Manifest{"bench", false, {hashed->entry}}),
      {{hashed->entry.blob_hash, tr::ReadyFile{hashed->plaintext_hash, 0, *ready}}}, cipher);
  if (!served) {
    error = served.error();
    return std::nullopt;
  }
  o.publisher = std::move(served->publisher);
  o.vorle = served->vorle;
  o.blob = hashed->entry.blob_hash;
  // The size of the blob under this cipher for 1 GiB of plaintext. The fetch is checked against
  // this and not against kGiB.
  o.blob_size = *core::blob_size(*cipher, brennoak::bench::kGiB);
  return o;
}

// Filled by an iteration only after its checks pass and read by the closing step in main, so an
// empty list means the case was filtered out or failed.
std::vector<double> g_raw_seconds, g_fetch_seconds;

// Scales one side's spend to a GiB: 3 CPU seconds over 2 GiB give 1.5. A `seconds` of 0 leaves out
// the rate, which is how the owner's side is passed. `bytes` must not be zero; the callers compare
// it with the expected size first. A futex reading of -1, meaning not counted, stays negative in
// the output.
void count(benchmark::State& state, const std::string& side, double seconds, double cpu,
           double futex, double bytes) {
  double gib = bytes / double(brennoak::bench::kGiB);
  state.counters[side + "_cpu_s_per_GiB"] = cpu / gib;
  state.counters[side + "_futex_per_GiB"] = futex / gib;
  if (seconds > 0) state.counters[side + "_MB/s"] = bytes / seconds / 1e6;
}

// ---- The anchor: the endpoint's raw single stream ----

constexpr const char* kRawAlpn = "brennoak-bench/raw/1";
constexpr std::size_t kRawPiece = 1 << 20;

// The raw receiver: dials the sender, asks with one byte and reads the stream to its end in
// pieces of 1 MiB, measured from the moment the owner says go.
[[noreturn]] void raw_receiver(int from_owner, int to_owner) {
  Hello hello;
  if (!read_all(from_owner, &hello, sizeof hello)) _exit(2);
  brennoak::bench::FutexCounter::get();
  Report report;
  auto rt = brennoak::runtime::Runtime::build({.workers = 4, .thread_name = "recv", .blocking_threads = 2});
  if (!rt) _exit(2);
  auto ep = bind_loopback(**rt, loopback_options());
  if (!ep) _exit(2);
  if (::write(to_owner, "R", 1) != 1) _exit(2);
  char go = 0;
  if (!read_all(from_owner, &go, 1)) _exit(2);
  brennoak::bench::ProcessSpend spend;
  auto t0 = std::chrono::steady_clock::now();
  // The coroutine uses locals through the closure's captures. That holds because block_on finishes
  // it before the temporary closure is destroyed at the end of the statement.
  auto got = (*rt)->block_on([&]() -> Task<std::uint64_t> {
    net::EndpointAddr addr;
    addr.node_id.bytes = hello.node;
    addr.direct_addresses = {net::SocketAddr(asio::ip::make_address("127.0.0.1"), hello.port)};
    // Dialling and opening the stream fall inside the measured span here, whereas the blob fetch
    // starts its clock on a connection already made. Over 1 GiB on loopback the set-up is a small
    // share.
    auto conn = co_await ep->connect(addr, kRawAlpn);
    // A failure in set-up is told only by a total of 0, which the owner's size check turns into an
    // error.
    if (!conn) co_return 0;
    auto bi = co_await conn->open_bi();
    if (!bi) co_return 0;
    std::uint8_t ask = 1;
    // The byte is needed, not just polite: in QUIC the peer learns of a new stream only when
    // something is sent on it, so the owner's accept_bi would otherwise keep waiting. Finishing
    // afterwards lets the owner's read_to_end return.
    if (!co_await bi->send.write_all(std::span(&ask, 1))) co_return 0;
    (void)bi->send.finish();
    std::vector<std::uint8_t> buf(kRawPiece);
    std::uint64_t total = 0;
    for (;;) {
      auto n = co_await bi->recv.read(buf);
      // A read error and the end of the stream leave the loop alike; a stream cut short shows as a
      // total below kGiB.
      if (!n || !*n) break;
      total += **n;
    }
    // The owner waits for this close before it ends its side, so it must come after the last read.
    conn->close(0, "done");
    co_return total;
  }());
  report.seconds = brennoak::bench::seconds_since(t0);
  report.cpu = spend.cpu();
  report.futex = spend.futex();
  report.bytes = got;
  (void)(*rt)->block_on(ep->close());
  if (::write(to_owner, &report, sizeof report) != sizeof report) _exit(2);
  _exit(0);
}

void BM_RawStream1GiB(benchmark::State& state) {
  for (auto _ : state) {
    // `down` carries owner to child and `up` child to owner. The exchange is fixed: Hello down,
    // "R" up when the child is ready, "G" down to start, Report up. Each side closes the ends it
    // does not use, so that a read sees end of file when the other process is gone.
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    // A fork copies only the calling thread, so both runtimes are built after it, one in each
    // process.
    pid_t child = ::fork();
    if (child == 0) {
      ::close(down[1]);
      ::close(up[0]);
      // Does not return, so the child never runs on into the owner's code or a second iteration.
      raw_receiver(down[0], up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);
    brennoak::bench::FutexCounter::get();
    auto rt = std::move(*brennoak::runtime::Runtime::build({.workers = 4, .thread_name = "owner", .blocking_threads = 2}));
    auto ep = bind_loopback(*rt, loopback_options(), {kRawAlpn});
    // The child is still blocked waiting for its Hello, so it is killed and then reaped before the
    // case gives up.
    if (!ep) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      state.SkipWithError(ep.error().message().c_str());
      return;
    }
    // The raw receiver uses just the node and the port; the other fields keep their defaults.
    Hello hello;
    hello.node = ep->node_id().bytes;
    hello.port = ep->bound_addresses().front().port();
    // The pattern in pieces of 1 MiB, as a store hands over what it reads; made before the
    // clock starts, as the fetch's file is.
    const auto& bytes = brennoak::bench::gib();
    char ready = 0;
    // Waits until the child has bound its endpoint, so building its runtime is outside both sides'
    // figures.
    bool ok = ::write(down[1], &hello, sizeof hello) == sizeof hello && read_all(up[0], &ready, 1);
    brennoak::bench::ProcessSpend spend;
    ok = ok && ::write(down[1], "G", 1) == 1;
    auto sent = rt->block_on([&]() -> Task<bool> {
      auto conn = co_await ep->accept();
      if (!conn) co_return false;
      auto bi = co_await conn->accept_bi();
      if (!bi) co_return false;
      auto ask = co_await bi->recv.read_to_end(1);
      if (!ask) co_return false;
      for (std::uint64_t at = 0; at < bytes.size(); at += kRawPiece) {
        // 1 GiB is exactly 1024 pieces of 1 MiB, so the min shortens none of them; it would only
        // matter for a size that is not a multiple of the piece.
        auto piece = std::span(bytes).subspan(at, std::min<std::uint64_t>(kRawPiece, bytes.size() - at));
        if (!co_await bi->send.write_all(piece)) co_return false;
      }
      (void)bi->send.finish();
      (void)co_await conn->closed();
      // Reached after the receiver has closed the connection, which it does once it has read to
      // the end. Closing the endpoint earlier could cut off data still on its way.
      co_return true;
    }());
    Report report;
    // The report can wait in the pipe while the owner finishes sending, as it is far smaller than
    // the pipe's buffer.
    ok = ok && sent && read_all(up[0], &report, sizeof report);
    double owner_cpu = spend.cpu(), owner_futex = spend.futex();
    ::waitpid(child, nullptr, 0);
    rt->block_on(ep->close());
    if (!ok || report.bytes != brennoak::bench::kGiB) {
      state.SkipWithError("the stream did not arrive whole");
      return;
    }
    // The receiver's clock is the one that counts, since only it sees the last byte arrive;
    // UseManualTime on the registration makes the library take this value.
    state.SetIterationTime(report.seconds);
    count(state, "receiver", report.seconds, report.cpu, report.futex, double(report.bytes));
    // Passing 0 seconds keeps a second, redundant MB/s figure off the owner's side.
    count(state, "owner", 0, owner_cpu, owner_futex, double(report.bytes));
    g_raw_seconds.push_back(report.seconds);
    state.SetBytesProcessed(static_cast<std::int64_t>(report.bytes));
  }
}
// One fixed iteration keeps the library from repeating a 1 GiB transfer to fill its minimum time;
// use repetitions to get several samples for the median.
BENCHMARK(BM_RawStream1GiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FetchBlob1GiB(benchmark::State& state) {
  for (auto _ : state) {
    (void)bench_dir();  // made before the fork: both sides share it
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    // The receiver forks before the owner makes any thread.
    pid_t child = ::fork();
    if (child == 0) {
      ::close(down[1]);
      ::close(up[0]);
      receiver(down[0], up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);
    brennoak::bench::FutexCounter::get();
    std::string error;
    auto owner = start_owner(error);
    if (!owner) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      state.SkipWithError(error.c_str());
      return;
    }
    Hello hello;
    hello.node = owner->publisher->endpoint().node_id().bytes;
    hello.vorle = owner->vorle.bytes;
    hello.blob = owner->blob.bytes;
    hello.port = owner->publisher->endpoint().bound_addresses().front().port();
    Report report;
    char ready = 0;
    // The ready byte comes back after the receiver has connected, so this also waits for the
    // handshake.
    bool ok = ::write(down[1], &hello, sizeof hello) == sizeof hello && read_all(up[0], &ready, 1);
    brennoak::bench::ProcessSpend spend;
    // The main thread only waits on the pipe here; the publisher serves the blob from the owner
    // runtime's own threads, and their CPU time is in `spend` because it covers the whole process.
    ok = ok && ::write(down[1], "G", 1) == 1 && read_all(up[0], &report, sizeof report);
    double owner_cpu = spend.cpu(), owner_futex = spend.futex();
    ::waitpid(child, nullptr, 0);
    // The made store's export alone, in the owner, of the same blob.
    std::optional<api::Store> made;
    {
      // The store is taken out under the lock and the lock is released at the end of this block,
      // so it is not held while the export runs. Without a made store the export is left out.
      auto& st = owner->publisher->state();
      std::lock_guard lock(st.made_store_mutex);
      if (st.made_store) made = st.made_store->store;
    }
    double export_seconds = 0;
    if (made) {
      auto t0 = std::chrono::steady_clock::now();
      auto leaf_bytes = owner->rt->block_on([&]() -> Task<std::uint64_t> {
        api::ExportBaoRequest request{owner->blob, brennoak::blobs::ChunkSet::all()};
        auto progress = api::export_bao(*made, std::move(request), 32);
        std::uint64_t n = 0;
        for (;;) {
          // Stops on a failed read of the progress as well as at its end; the byte count tells the
          // two apart.
          auto next = co_await progress.next();
          if (!next || !*next) break;
          // Only leaf data is counted, since the stream's other items are not content of the blob.
          if (auto* leaf = std::get_if<api::BaoLeaf>(&**next)) n += leaf->data.size();
          if (std::holds_alternative<brennoak::blobs::IoError>(**next)) break;
        }
        co_return n;
      }());
      // A time is kept only for a complete export. Otherwise it stays 0 and the counter below is
      // not shown, rather than giving a rate for part of the blob.
      if (leaf_bytes == owner->blob_size) export_seconds = brennoak::bench::seconds_since(t0);
    }
    // Comes after the export, which reads from the publisher's store, and before the checks, so a
    // failed fetch is shut down in the same way. The endpoint closes last, while the owner's
    // runtime still runs.
    owner->rt->block_on(tp::shutdown_publisher(*owner->publisher));
    { auto ep = owner->publisher->endpoint(); owner->rt->block_on(ep.close()); }
    if (!ok || report.error[0] != 0 || report.bytes != owner->blob_size) {
      // The receiver's own text is preferred; the general one covers a broken pipe exchange or a
      // wrong size.
      state.SkipWithError(report.error[0] ? report.error : "the blob did not arrive whole");
      return;
    }
    state.SetIterationTime(report.seconds);
    count(state, "receiver", report.seconds, report.cpu, report.futex, double(report.bytes));
    count(state, "owner", 0, owner_cpu, owner_futex, double(report.bytes));
    g_fetch_seconds.push_back(report.seconds);
    if (export_seconds > 0) {
      state.counters["made_export_MB/s"] = double(owner->blob_size) / export_seconds / 1e6;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(report.bytes));
  }
}
BENCHMARK(BM_FetchBlob1GiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- 10,000 blobs of 4 KiB, 64 at a time on one connection ----

constexpr std::uint32_t kSmallCount = 10000;
constexpr std::size_t kSmallLen = 4096;
constexpr std::size_t kSmallAtOnce = 64;

// The counterpart of Report for many blobs: it counts finished fetches instead of bytes.
struct SmallReport {
  std::uint32_t fetched = 0;
  double seconds = 0;
  double cpu = 0;
  double futex = 0;
  char error[200] = {};
};

// Lanes of fetches that each take the next blob until none is left.
struct SmallLanes {
  // Both pointers borrow locals of small_receiver, which joins all lanes before those locals go
  // away. Lanes run on several worker threads, hence the atomics and the mutex around the text.
  const tp::FetchConnection* conn;
  const std::vector<brennoak::blobs::Hash>* hashes;
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint32_t> fetched{0};
  std::mutex error_mutex{};
  std::string error{};
};

Task<void> small_lane(SmallLanes& lanes) {
  tp::OnProgress go_on = [](std::uint64_t) { return std::optional(std::chrono::milliseconds(0)); };
  for (;;) {
    // Each index is handed out once, so no two lanes fetch the same entry. The counter runs past
    // the end: if no fetch fails, 10,000 blobs and 64 lanes leave it at 10,064, as each lane draws
    // one more to learn that it is done.
    std::size_t i = lanes.next.fetch_add(1);
    if (i >= lanes.hashes->size()) co_return;
    auto fetch = tp::fetch_blob(*lanes.conn, (*lanes.hashes)[i], go_on);
    auto got = co_await std::move(fetch);
    // A failure ends this lane only; the others go on. If several fail, the last text written is
    // the one reported.
    if (!got) {
      std::lock_guard lock(lanes.error_mutex);
      lanes.error = got.error().message();
      co_return;
    }
    lanes.fetched.fetch_add(1);
  }
}

[[noreturn]] void small_receiver(int from_owner, int to_owner) {
  Hello hello;
  if (!read_all(from_owner, &hello, sizeof hello)) _exit(2);
  std::vector<brennoak::blobs::Hash> hashes(kSmallCount);
  // Takes exactly kSmallCount hashes, in the order the owner writes them. At 32 bytes each they
  // come to 320,000 bytes, more than a pipe holds by default on Linux, so the owner's writes
  // depend on this loop draining them before the child does anything else.
  for (auto& h : hashes)
    if (!read_all(from_owner, h.bytes.data(), h.bytes.size())) _exit(2);
  brennoak::bench::FutexCounter::get();
  SmallReport report;
  auto fail = [&](const std::string& text) {
    std::snprintf(report.error, sizeof report.error, "%s", text.c_str());
    (void)!::write(to_owner, "R", 1);
    (void)!::write(to_owner, &report, sizeof report);
    _exit(1);
  };
  auto rt = brennoak::runtime::Runtime::build({.workers = 4, .thread_name = "recv", .blocking_threads = 2});
  if (!rt) fail("runtime");
  // A folder apart from the 1 GiB receiver's, as both cases share one scratch folder.
  auto fetcher = (*rt)->block_on(tp::new_fetcher(**rt, loopback_options(), bench_dir() / "small-receiver"));
  if (!fetcher) fail(fetcher.error().message());
  auto conn = connect_to_owner(**rt, *fetcher, hello.node, hello.vorle, hello.port);
  if (!conn) fail(conn.error().message());
  if (::write(to_owner, "R", 1) != 1) _exit(2);
  char go = 0;
  if (!read_all(from_owner, &go, 1)) _exit(2);
  brennoak::bench::ProcessSpend spend;
  auto t0 = std::chrono::steady_clock::now();
  SmallLanes lanes_state{.conn = &*conn, .hashes = &hashes};
  (*rt)->block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<brennoak::runtime::TaskHandle> lanes;
    // At most 64 fetches are in flight, one for each lane. All are joined before block_on returns,
    // which keeps the references to `lanes_state` valid and makes its totals final.
    for (std::size_t lane = 0; lane < kSmallAtOnce; ++lane) {
      lanes.push_back(brennoak::runtime::spawn_task(ex, small_lane(lanes_state)));
    }
    for (auto& lane : lanes) (void)co_await lane.join();
  }());
  report.seconds = brennoak::bench::seconds_since(t0);
  report.cpu = spend.cpu();
  report.futex = spend.futex();
  report.fetched = lanes_state.fetched.load();
  // Needs no lock, because every lane has been joined by now.
  if (!lanes_state.error.empty()) std::snprintf(report.error, sizeof report.error, "%s", lanes_state.error.c_str());
  tp::close_fetch_connection(std::move(*conn));
  (void)(*rt)->block_on(tp::close_fetcher(std::move(*fetcher), false));
  if (::write(to_owner, &report, sizeof report) != sizeof report) _exit(2);
  _exit(0);
}

void BM_Fetch10kBlobsOf4KiB(benchmark::State& state) {
  for (auto _ : state) {
    auto dir = bench_dir();  // made before the fork: both sides share it
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    pid_t child = ::fork();
    if (child == 0) {
      ::close(down[1]);
      ::close(up[0]);
      small_receiver(down[0], up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);
    brennoak::bench::FutexCounter::get();
    // For failures between the fork and the Hello: the child would otherwise be left behind as a
    // waiting process. It gives nothing back, so `return kill_child(...)` ends the benchmark as
    // well.
    auto kill_child = [&](const std::string& why) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      state.SkipWithError(why.c_str());
    };
    auto rt = std::move(*brennoak::runtime::Runtime::build({.workers = 4, .thread_name = "owner", .blocking_threads = 2}));
    auto files = dir / "small";
    // Must lie under the "small-cache" folder that serve_vorle is given as its cache below.
    auto outboards = dir / "small-cache" / "outboards";
    std::filesystem::create_directories(files);
    std::filesystem::create_directories(outboards);
    auto cipher = core::make_xchacha_cipher(core::CipherKey{1}, core::CipherKey{2});
    auto manifest = std::make_shared<core::Manifest>();
    manifest->name = "small";
    std::unordered_map<tr::Hash, tr::ReadyFile> ready_files;
    std::vector<brennoak::blobs::Hash> hashes;
    std::vector<std::uint8_t> content(kSmallLen);
    for (std::uint32_t i = 0; i < kSmallCount; ++i) {
      for (std::size_t b = 0; b < kSmallLen; ++b) content[b] = static_cast<std::uint8_t>((i * 131 + b * 7) ^ (i >> 8));
      // The index in the first four bytes makes each file's content differ, whatever the pattern
      // above gives. `ready_files` is keyed by hash and emplace ignores a key it already has, so
      // equal files would leave it with fewer entries than the manifest.
      std::memcpy(content.data(), &i, sizeof i);
      char name_text[16];
      // Zero padding makes the order of names follow the numbers: without it "10.bin" would sort
      // before "2.bin".
      std::snprintf(name_text, sizeof name_text, "%05u.bin", i);  // ascending, as a manifest lists
      std::string name = name_text;
      auto path = files / name;
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
      // Read after the content is written, so that it describes the finished file.
      auto ready = core::ready_state_of_fd(fd);
      ::close(fd);
      auto hashed = core::hash_file(name, path, cipher, nullptr, outboards);
      if (!hashed || !ready) std::abort();
      manifest->entries.push_back(hashed->entry);
      // `i` is also the entry's position in the manifest, as each pass appends exactly one entry.
      ready_files.emplace(hashed->entry.blob_hash, tr::ReadyFile{hashed->plaintext_hash, i, *ready});
      hashes.push_back(hashed->entry.blob_hash);
    }
    auto options = loopback_options();
    options.probe = tp::init_shared_probe();
    auto ep = bind_loopback(*rt, options);
    if (!ep) return kill_child(ep.error().message());
    auto served = brennoak::bench::serve_vorle(*rt, *ep, dir / "small-cache", files, manifest,
                                               std::move(ready_files), cipher);
    if (!served) return kill_child(served.error());
    auto& publisher = served->publisher;
    const auto& vorle = served->vorle;
    Hello hello;
    hello.node = publisher.endpoint().node_id().bytes;
    hello.vorle = vorle.bytes;
    hello.port = publisher.endpoint().bound_addresses().front().port();
    // Hello first, then the hashes, then "G": the receiver reads fixed sizes with no framing, so
    // order and counts must match on both sides.
    bool ok = ::write(down[1], &hello, sizeof hello) == sizeof hello;
    for (const auto& h : hashes)
      ok = ok && ::write(down[1], h.bytes.data(), h.bytes.size()) == static_cast<ssize_t>(h.bytes.size());
    char ready = 0;
    ok = ok && read_all(up[0], &ready, 1);
    // Hashing, publishing and the receiver's connecting are all over by now, so the owner's spend
    // covers the fetches alone.
    brennoak::bench::ProcessSpend spend;
    SmallReport report;
    ok = ok && ::write(down[1], "G", 1) == 1 && read_all(up[0], &report, sizeof report);
    double owner_cpu = spend.cpu(), owner_futex = spend.futex();
    int status = 0;
    ::waitpid(child, &status, 0);
    rt->block_on(tp::shutdown_publisher(publisher));
    { auto e = publisher.endpoint(); rt->block_on(e.close()); }
    if (!ok || report.error[0] != 0 || report.fetched != kSmallCount) {
      std::string why = report.error[0] ? std::string(report.error)
                                        : "not every blob arrived (" + std::to_string(report.fetched) +
                                              ", receiver status " + std::to_string(status) + ")";
      state.SkipWithError(why.c_str());
      return;
    }
    state.SetIterationTime(report.seconds);
    // Ten thousand blobs in 2 s give 5000 blobs/s; 1.5 owner CPU seconds give 1.5 / 10,000 * 1e6 =
    // 150 us for each blob. An uncounted futex reading of -1 shows as -0.0001.
    state.counters["blobs/s"] = double(kSmallCount) / report.seconds;
    state.counters["owner_cpu_us_per_blob"] = owner_cpu / kSmallCount * 1e6;
    state.counters["receiver_cpu_us_per_blob"] = report.cpu / kSmallCount * 1e6;
    state.counters["owner_futex_per_blob"] = owner_futex / kSmallCount;
    state.counters["receiver_futex_per_blob"] = report.futex / kSmallCount;
  }
}
BENCHMARK(BM_Fetch10kBlobsOf4KiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return brennoak::bench::run_benchmarks(argc, argv, [] {
    // Both rates are figured on 1 GiB of content, so a median of 2 s gives 536.9 MB/s for either
    // case.
    auto mb = [](const std::vector<double>& v) { return double(brennoak::bench::kGiB) / brennoak::bench::median(v) / 1e6; };
    // A filter or a failure can leave either list empty, and the median would then be -1 and the
    // ratio meaningless.
    if (!g_fetch_seconds.empty() && !g_raw_seconds.empty()) {
      std::printf("\nfetch %.1f MB/s, raw single stream %.1f MB/s: ratio %.3f (targets 600 MB/s, 0.8)\n",
                  mb(g_fetch_seconds), mb(g_raw_seconds), mb(g_fetch_seconds) / mb(g_raw_seconds));
    }
    struct stat st {};
    // If the cases that ran never asked for the folder, as with the raw stream alone, the call
    // makes it here and it is removed at once. Otherwise this clears the source file, caches and
    // receiver folders, after all cases are done with them.
    if (::stat(bench_dir().c_str(), &st) == 0) {
      std::vector<core::RemoveFailure> failures;
      core::remove_tree(bench_dir(), st.st_dev, failures);
    }
  });
}
