// Blob transfer over QUIC on loopback: readers fetch a blob of BRENNOAK_BENCH_BYTES (default
// 1 GiB) from a provider whose store reads it from a file, verifying every parent and leaf as a
// receiver does; one reader, then 32 at once. Beside each, a plain `cat` of the same file to
// /dev/null (one, then 32 at once) in the same run shows what reading the file alone costs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include "blobs/provider/provider.h"
#include "blobs/util/stream.h"
#include "platform/blake3/blake3.h"
#include "platform/verified/verified.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace brennoak;
using namespace brennoak::blobs;
using runtime::Task;

std::uint64_t bench_bytes() {
  if (const char* v = std::getenv("BRENNOAK_BENCH_BYTES")) return std::strtoull(v, nullptr, 10);
  return 1ull << 30;
}

struct Blob {
  fs::path path;
  int fd = -1;
  Hash hash;
  std::vector<std::uint8_t> outboard;
};

// The bench file, its hash and outboard, made once.
const Blob& bench_blob() {
  static const Blob blob = [] {
    Blob b;
    b.path = fs::temp_directory_path() / ("brennoak-provider-bench-" + std::to_string(::getpid()));
    std::uint64_t size = bench_bytes();
    b.outboard.resize(verified::outboard_size(size));
    verified::OutboardBuilder builder(
        size, [&b](std::uint64_t index, std::span<const std::uint8_t, 64> record) {
          std::copy(record.begin(), record.end(),
                    b.outboard.begin() + static_cast<std::ptrdiff_t>(index * 64));
          return std::expected<void, std::error_code>{};
        });
    std::ofstream out(b.path, std::ios::binary);
    std::vector<std::uint8_t> buf(1 << 20);
    for (std::size_t i = 0; i < buf.size(); ++i)
      buf[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    for (std::uint64_t done = 0; done < size; done += buf.size()) {
      buf[0] = static_cast<std::uint8_t>(done >> 20);
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - done));
      out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
      (void)builder.update(std::span(buf).first(n));
    }
    out.close();
    b.hash = Hash{*builder.finalize()};
    b.fd = ::open(b.path.c_str(), O_RDONLY | O_CLOEXEC);
    std::atexit([] {
      fs::remove(fs::temp_directory_path() /
                 ("brennoak-provider-bench-" + std::to_string(::getpid())));
    });
    return b;
  }();
  return blob;
}

// A store that knows one blob and answers its verified-stream exports from the file.
Task<void> export_task(const Blob* blob, api::ExportBaoMsg msg) {
  if (msg.inner.hash != blob->hash) {
    api::EncodedItem e(IoError::custom(IoKind::NotFound, "hash not found"));
    co_await msg.tx.send(std::move(e));
    co_return;
  }
  verified::FileReadAt data(blob->fd);
  verified::MemoryReadAt outboard(blob->outboard);
  verified::StreamEncoder encoder(bench_bytes(), msg.inner.ranges, data, outboard);
  for (;;) {
    auto next = encoder.next();
    if (!next || !*next) break;
    std::optional<api::EncodedItem> item;
    if (auto* s = std::get_if<verified::SizeItem>(&**next)) {
      item.emplace(api::EncodedSize{s->size});
    } else if (auto* p = std::get_if<verified::ParentItem>(&**next)) {
      item.emplace(api::BaoParent{0, p->left, p->right});
    } else {
      const auto& l = std::get<verified::LeafItem>(**next);
      item.emplace(api::BaoLeaf{l.offset, Bytes::copy_from(l.data)});
    }
    if (!co_await msg.tx.send(std::move(*item))) co_return;
  }
  api::EncodedItem done(api::EncodedDone{});
  co_await msg.tx.send(std::move(done));
}

Task<void> file_store(ItemReceiver<api::Command> rx) {
  const Blob* blob = &bench_blob();
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto cmd = co_await rx.recv();
    if (!cmd) co_return;
    if (auto* m = std::get_if<api::ExportBaoMsg>(&*cmd))
      asio::co_spawn(ex, export_task(blob, std::move(*m)), asio::detached);
  }
}

peer::BindOptions loopback() {
  peer::BindOptions o(peer::SecretKey::generate());
  o.alpns = {provider::kAlpn};
  o.local_only = true;
  o.bind_v4 = peer::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
  o.bind_v6.reset();
  return o;
}

Task<void> accept_all(peer::Endpoint ep, std::shared_ptr<provider::AccessHooks> hooks) {
  for (;;) {
    auto c = co_await ep.accept();
    if (!c) co_return;
    auto task = provider::serve_peer_connection(*c, provider::events::EventSender(), hooks);
    asio::co_spawn(co_await asio::this_coro::executor, std::move(task), asio::detached);
  }
}

struct Setup {
  std::unique_ptr<runtime::Runtime> rt;
  peer::Endpoint server;
  peer::Endpoint client;
};

bool setup_made = false;

Setup& setup() {
  static Setup s = [] {
    setup_made = true;
    Setup out;
    bench_blob();
    out.rt = std::move(
        *runtime::Runtime::build({.workers = 6, .thread_name = "bench", .blocking_threads = 1}));
    auto [tx, rx] = item_channel<api::Command>(32);
    asio::co_spawn(out.rt->executor(), file_store(std::move(rx)), asio::detached);
    out.server = *peer::Endpoint::bind_now(out.rt->executor(), loopback());
    out.client = *peer::Endpoint::bind_now(out.rt->executor(), loopback());
    asio::co_spawn(out.rt->executor(),
                   accept_all(out.server, provider::serve_everything(api::Store(std::move(tx)))),
                   asio::detached);
    return out;
  }();
  return s;
}

// One whole fetch on a new connection, every item verified; the payload bytes read.
Task<std::uint64_t> fetch_once(peer::Endpoint client, peer::EndpointAddr addr) {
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
    buf.resize(decoder.bytes_needed());
    auto r = co_await recv_stream_read(bi->recv, buf);
    if (!r) break;
    auto item = decoder.next(buf);
    if (!item) break;
    if (auto* l = std::get_if<verified::LeafItem>(&*item)) payload += l->data.size();
  }
  conn->close(0, "done");
  co_return payload;
}

void cat_file(int copies) {
  std::vector<pid_t> pids;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string path = bench_blob().path.string();
  for (int i = 0; i < copies; ++i) {
    char* argv[] = {const_cast<char*>("cat"), path.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ) == 0) pids.push_back(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  for (pid_t p : pids) ::waitpid(p, nullptr, 0);
}

void BM_CatOne(benchmark::State& state) {
  cat_file(1);  // into the page cache
  for (auto _ : state) cat_file(1);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_bytes()));
}

void BM_FetchOne(benchmark::State& state) {
  auto& s = setup();
  peer::EndpointAddr addr{s.server.node_id(), {}, s.server.bound_addresses()};
  for (auto _ : state) {
    auto got = s.rt->block_on(fetch_once(s.client, addr));
    if (got != bench_bytes()) state.SkipWithError("the fetch came back short");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_bytes()));
}

void BM_Cat32(benchmark::State& state) {
  for (auto _ : state) cat_file(32);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_bytes() * 32));
}

void BM_Fetch32(benchmark::State& state) {
  auto& s = setup();
  peer::EndpointAddr addr{s.server.node_id(), {}, s.server.bound_addresses()};
  for (auto _ : state) {
    std::vector<std::future<std::uint64_t>> readers;
    for (int i = 0; i < 32; ++i) {
      readers.push_back(
          asio::co_spawn(s.rt->executor(), fetch_once(s.client, addr), asio::use_future));
    }
    std::uint64_t total = 0;
    for (auto& r : readers) total += r.get();
    if (total != 32 * bench_bytes()) state.SkipWithError("a fetch came back short");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_bytes() * 32));
}

BENCHMARK(BM_CatOne)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FetchOne)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Cat32)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Fetch32)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (setup_made) {
    auto& s = setup();
    s.rt->block_on(s.client.close());
    s.rt->block_on(s.server.close());
    s.rt->shutdown();
  }
  return 0;
}
