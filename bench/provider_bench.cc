// Blob transfer over QUIC on loopback: readers fetch a blob of BRENNOAK_BENCH_BYTES (default
// 1 GiB) from a provider serving a file-system store that references the bench file, verifying
// every parent and leaf as a receiver does; one reader, then 32 at once. Beside each, a plain
// `cat` of the same file to /dev/null (one, then 32 at once) in the same run shows what reading
// the file alone costs. Each case also gives the CPU seconds and futex calls of the whole
// process (both sides) per GiB moved.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include "bench/support/counters.h"
#include "blobs/api/blobs.h"
#include "blobs/provider/provider.h"
#include "blobs/store/fs/store.h"
#include "blobs/util/stream.h"
#include "platform/blake3/blake3.h"
#include "platform/verified/verified.h"

// A temporary blob is written and hashed once, then imported into a store that a server endpoint
// serves to a client endpoint in the same process. The benchmarks share that state through two
// lazily built function statics, bench_blob() and setup(), and drive coroutines on the shared
// runtime with block_on or futures. Exports and fetches return the payload bytes they counted, and
// a total that differs from the blob size marks the case as failed. main takes the shared state
// down in order, runtime last, if it was ever built.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace brennoak;
using namespace brennoak::blobs;
using runtime::Task;

// Read anew on each call, so the variable must not change during a run: the blob keeps the size it
// had when first made, and the checks compare against this value. Text with no leading number
// gives 0.
std::uint64_t bench_bytes() {
  if (const char* v = std::getenv("BRENNOAK_BENCH_BYTES")) return std::strtoull(v, nullptr, 10);
  return 1ull << 30;
}

struct Blob {
  fs::path dir;
  fs::path path;
  Hash hash;
};

// The bench file in a folder of its own (beside the store's root), made once.
const Blob& bench_blob() {
  // Initialisation of a function static is thread-safe, which matters because coroutines on the
  // worker threads call this too.
  static const Blob blob = [] {
    Blob b;
    // mkdtemp overwrites the X characters in place, so it needs a mutable string, which then holds
    // the real folder name.
    std::string tmpl = (fs::temp_directory_path() / "brennoak-provider-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    b.dir = tmpl;
    b.path = b.dir / "blob";
    std::uint64_t size = bench_bytes();
    blake3::Hasher hasher;
    std::ofstream out(b.path, std::ios::binary);
    std::vector<std::uint8_t> buf(1 << 20);
    for (std::size_t i = 0; i < buf.size(); ++i)
      buf[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    for (std::uint64_t done = 0; done < size; done += buf.size()) {
      // Changes the first byte so that neighbouring chunks differ. The value wraps after 256
      // chunks: chunk 1 gets 1, and so does chunk 257.
      buf[0] = static_cast<std::uint8_t>(done >> 20);
      // The last chunk may be short: a size of 1572864 gives 1048576 bytes, then 524288. The file
      // and the hasher must take the same n bytes.
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - done));
      out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
      hasher.update(std::span(buf).first(n));
    }
    out.close();
    b.hash = Hash{hasher.finalize()};
    // atexit takes a plain function pointer, so the lambda cannot capture and reads a static
    // instead. As the static is built before the handler is registered, it is still alive when the
    // handler runs.
    static fs::path dir = b.dir;
    std::atexit([] { fs::remove_all(dir); });
    return b;
  }();
  return blob;
}

// block_on needs a default-constructible result.
Task<std::optional<std::expected<blobs::fs::FsStore, IoError>>> load_store(fs::path root) {
  co_return co_await blobs::fs::fs_store_load_root(std::move(root));
}

// Adds the bench file by reference (the store keeps only its outboard), tagged.
Task<std::string> import_bench_file(api::Store store, std::string path) {
  api::ImportPathRequest request;
  request.path = std::move(path);
  request.mode = api::ImportMode::TryReference;
  auto tag = co_await api::import_path(std::move(store), std::move(request)).with_tag();
  // Errors come back as text in place of the hash. The caller compares the result with the
  // expected hex, so an error message fails that test and is printed.
  if (!tag) co_return tag.error().message();
  co_return tag->hash.to_hex();
}

peer::BindOptions loopback() {
  // A new key on each call gives the server and the client separate identities.
  peer::BindOptions o(peer::SecretKey::generate());
  o.alpns = {provider::kAlpn};
  o.local_only = true;
  o.bind_v4 = peer::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
  o.bind_v6.reset();
  return o;
}

// The endpoint and hooks are taken by value so that the coroutine frame owns them after setup()
// returns. Each connection gets a coroutine of its own, so a long transfer does not hold up the
// next accept.
Task<void> accept_all(peer::Endpoint ep, std::shared_ptr<provider::AccessHooks> hooks) {
  for (;;) {
    auto c = co_await ep.accept();
    if (!c) co_return;
    auto task = provider::serve_peer_connection(*c, provider::events::EventSender(), hooks);
    asio::co_spawn(co_await asio::this_coro::executor, std::move(task), asio::detached);
  }
}

// Members are destroyed in reverse order, so the runtime, declared first, outlives the store and
// endpoints that run on it.
struct Setup {
  std::unique_ptr<runtime::Runtime> rt;
  std::optional<blobs::fs::FsStore> store;
  peer::Endpoint server;
  peer::Endpoint client;
};

// Lets main ask whether setup() ever ran without calling it, which would build everything. A
// filter that picks just the cat cases leaves it false.
bool setup_made = false;

// The benchmarks call this ahead of their timed loops, so the cost of building the store is not
// measured.
Setup& setup() {
  static Setup s = [] {
    setup_made = true;
    Setup out;
    const Blob& blob = bench_blob();
    out.rt = std::move(
        *runtime::Runtime::build({.workers = 6, .thread_name = "bench", .blocking_threads = 1}));
    auto loaded = out.rt->block_on(load_store(blob.dir / "store"));
    // Two layers: *loaded is the expected, tested here for an error, and **loaded is the store
    // itself.
    if (!*loaded) {
      std::fprintf(stderr, "store load failed: %s\n", (*loaded).error().message().c_str());
      std::abort();
    }
    out.store.emplace(std::move(**loaded));
    auto imported = out.rt->block_on(import_bench_file(out.store->client(), blob.path.string()));
    // Checks the store's hash against the one computed while writing the file, so a wrong import
    // stops the run before anything is measured.
    if (imported != blob.hash.to_hex()) {
      std::fprintf(stderr, "import failed: %s\n", imported.c_str());
      std::abort();
    }
    out.server = *peer::Endpoint::bind_now(out.rt->executor(), loopback());
    out.client = *peer::Endpoint::bind_now(out.rt->executor(), loopback());
    asio::co_spawn(out.rt->executor(),
                   accept_all(out.server, provider::serve_everything(out.store->client())),
                   asio::detached);
    return out;
  }();
  return s;
}

// Bytes must cover all iterations and readers, as spend does: 64 CPU seconds over 32 GiB gives 2
// per GiB.
void count_spend(benchmark::State& state, const bench::ProcessSpend& spend, double bytes) {
  double gib = bytes / double(1ull << 30);
  state.counters["cpu_s_per_GiB"] = spend.cpu() / gib;
  state.counters["futex_per_GiB"] = spend.futex() / gib;
}

// One whole fetch on a new connection, every item verified; the payload bytes read.
Task<std::uint64_t> fetch_once(peer::Endpoint client, peer::EndpointAddr addr) {
  // Failures are not reported separately: no connection or stream returns 0, and a broken read or
  // a failed check returns the bytes counted so far. Callers detect both by comparing with the
  // blob size.
  auto conn = co_await client.connect(addr, provider::kAlpn);
  if (!conn) co_return 0;
  auto bi = co_await conn->open_bi();
  if (!bi) co_return 0;
  RangeRequest request{bench_blob().hash, OffsetRanges::whole(BlobFormat::Raw)};
  std::vector<std::uint8_t> wire;
  encode_get_request(wire, request);
  (void)co_await bi->send.write_all(wire);
  (void)bi->send.finish();
  verified::StreamDecoder decoder(request.hash.bytes, ChunkSet::all());
  std::vector<std::uint8_t> buf;
  std::uint64_t payload = 0;
  while (!decoder.finished()) {
    // The decoder sets the pace: the buffer is sized to exactly what its next item needs, then
    // handed back to be checked.
    buf.resize(decoder.bytes_needed());
    auto r = co_await recv_stream_read(bi->recv, buf);
    if (!r) break;
    auto item = decoder.next(buf);
    if (!item) break;
    // Parent items carry hashes, not blob data, so they are verified but left out of the count.
    if (auto* l = std::get_if<verified::LeafItem>(&*item)) payload += l->data.size();
  }
  conn->close(0, "done");
  co_return payload;
}

// The store's verified-stream export alone, every item taken, nothing sent.
Task<std::uint64_t> export_once(api::Store store) {
  auto progress = api::export_bao(std::move(store),
                                  api::ExportBaoRequest{bench_blob().hash, ChunkSet::all()}, 32);
  std::uint64_t payload = 0;
  for (;;) {
    auto item = co_await progress.next();
    if (!item || !*item) break;
    if (auto* l = std::get_if<api::BaoLeaf>(&**item)) payload += l->data.size();
    if (std::holds_alternative<api::EncodedDone>(**item)) break;
  }
  co_return payload;
}

// Set beside BM_FetchOne, this separates the cost of reading and encoding in the store from that
// of the network and the receiver's checks.
void BM_ExportOne(benchmark::State& state) {
  auto& s = setup();
  bench::ProcessSpend spend;
  for (auto _ : state) {
    auto got = s.rt->block_on(export_once(s.store->client()));
    if (got != bench_bytes()) state.SkipWithError("the export came back short");
  }
  count_spend(state, spend, double(state.iterations() * bench_bytes()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_bytes()));
}

void cat_file(int copies) {
  std::vector<pid_t> pids;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opens /dev/null as descriptor 1 in the child, so the parent's own output is untouched.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string path = bench_blob().path.string();
  for (int i = 0; i < copies; ++i) {
    char* argv[] = {const_cast<char*>("cat"), path.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ) == 0) pids.push_back(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  // Waiting starts after the last spawn, so the copies run side by side.
  for (pid_t p : pids) ::waitpid(p, nullptr, 0);
}

void BM_CatOne(benchmark::State& state) {
  cat_file(1);  // into the page cache
  for (auto _ : state) cat_file(1);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_bytes()));
}

void BM_FetchOne(benchmark::State& state) {
  auto& s = setup();
  // The server's port was picked by the system, so the address is built from what it actually
  // bound.
  peer::EndpointAddr addr{s.server.node_id(), {}, s.server.bound_addresses()};
  bench::ProcessSpend spend;
  for (auto _ : state) {
    auto got = s.rt->block_on(fetch_once(s.client, addr));
    if (got != bench_bytes()) state.SkipWithError("the fetch came back short");
  }
  count_spend(state, spend, double(state.iterations() * bench_bytes()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_bytes()));
}

void BM_Cat32(benchmark::State& state) {
  for (auto _ : state) cat_file(32);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_bytes() * 32));
}

void BM_Fetch32(benchmark::State& state) {
  auto& s = setup();
  peer::EndpointAddr addr{s.server.node_id(), {}, s.server.bound_addresses()};
  bench::ProcessSpend spend;
  for (auto _ : state) {
    std::vector<std::future<std::uint64_t>> readers;
    for (int i = 0; i < 32; ++i) {
      // All 32 fetches are started before the first get(), so they overlap. They share one client
      // endpoint but open a connection each, and get() rethrows an exception from its fetch.
      readers.push_back(
          asio::co_spawn(s.rt->executor(), fetch_once(s.client, addr), asio::use_future));
    }
    std::uint64_t total = 0;
    for (auto& r : readers) total += r.get();
    if (total != 32 * bench_bytes()) state.SkipWithError("a fetch came back short");
  }
  count_spend(state, spend, double(state.iterations() * bench_bytes() * 32));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_bytes() * 32));
}

// Real time is needed because the work happens in child processes or on runtime threads, which the
// CPU time of the benchmark's own thread would miss. Cases run in the order registered, so the
// single cat comes first and leaves the file in the page cache.
BENCHMARK(BM_CatOne)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ExportOne)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FetchOne)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Cat32)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Fetch32)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  bench::FutexCounter::get();  // before any thread
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (setup_made) {
    auto& s = setup();
    // Closing needs a running runtime, so both endpoints are closed, then their handles dropped,
    // before the store and the runtime go.
    s.rt->block_on(s.client.close());
    s.rt->block_on(s.server.close());
    s.client = {};
    s.server = {};
    // Taken before the reset because it comes from the store. The wait follows the reset and is
    // capped at 60 seconds, so a store that never stops cannot hang the exit.
    auto stopped = s.store->stopped();
    s.store.reset();
    stopped->wait(std::chrono::seconds(60));
    s.rt->shutdown();
  }
  return 0;
}
