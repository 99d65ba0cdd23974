// The owner's serving over the real QUIC endpoint on loopback: records, the manifest blob, made
// file blobs, holds, refusals, retirement and shutdown.
#include "core/transport/peer/publisher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <thread>

#include "blobs/api/blobs.h"
#include "blobs/get/fetch.h"
#include "blobs/get/get_error.h"
#include "blobs/store/mem/mem_store.h"
#include "blobs/util/range_request.h"
#include "core/blob/stream/stream.h"
#include "core/disk/turns/clock.h"
#include "core/ed25519/ed25519.h"
#include "core/ticket/ticket.h"
#include "core/transport/peer/fetcher.h"
#include "core/transport/peer/handler.h"
#include "core/transport/peer/record_fetch.h"
#include "core/manifest/catalogue/catalogue.h"
#include "platform/blake3/blake3.h"
#include "platform/encoding/hex.h"
#include "platform/runtime/select.h"
#include "tests/support/temp_dir.h"

namespace brennoak::core::transport::peer {
namespace {

using namespace std::chrono_literals;
using runtime::Task;

std::vector<std::uint8_t> publisher_pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + seed + i / 991);
  return v;
}

void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The whole enciphered blob of a file, made independently of the made store.
std::vector<std::uint8_t> enciphered(const std::vector<std::uint8_t>& plain,
                                     std::shared_ptr<const Cipher> cipher) {
  Hash ph{blake3::hash(std::span<const std::uint8_t>(plain))};
  auto reader = EncipheringReader::make(read_from_bytes(plain), cipher, ph);
  std::vector<std::uint8_t> out, buf(70000);
  for (;;) {
    auto n = reader->read(buf);
    if (!*n) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return out;
}

struct Served {
  Hash blob_hash;
  ReadyFile ready;
  std::vector<std::uint8_t> plain;
};

struct PublisherTest : ::testing::Test {
  std::unique_ptr<runtime::Runtime> rt =
      *runtime::Runtime::build({.workers = 2, .thread_name = "pub", .blocking_threads = 2});
  testing::TempDir dir;
  std::filesystem::path folder = dir.path() / "vorle";
  std::filesystem::path cache = dir.path() / "cache";
  SigningKey vorle_key = new_signing_key();
  VorleId vorle_id{vorle_key.public_key()};
  std::shared_ptr<const Cipher> cipher = make_xchacha_cipher(CipherKey{1}, CipherKey{2});
  std::optional<Publisher> publisher;
  net::Endpoint reader;
  std::uint64_t seq = 1;
  // Readers that take nothing are let be: the tests say when they go.
  std::chrono::steady_clock::duration stall_timeout = std::chrono::hours(1);
  ConnectionCaps caps;

  void SetUp() override {
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(cache / "outboards");
    std::filesystem::create_directories(cache / "suitcases" / "old");
    rt->block_on([&]() -> Task<void> {
      EndpointOptions o(net::SecretKey::generate());
      o.probe = init_shared_probe();
      o.local_only = true;
      o.bind_addr = net::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
      std::vector<std::string> none;
      auto ep = co_await bind_endpoint(none, o);
      EXPECT_TRUE(ep);
      PublisherOptions options{vorle_id, cache, disk::new_disk_turns(disk::system_turn_clock()), kRelayOnlyAfter};
      options.serve.stall_timeout = stall_timeout;
      options.connections = caps;
      publisher = start_publisher(*rt, *ep, std::move(options));
      EndpointOptions r(net::SecretKey::generate());
      r.local_only = true;
      r.bind_addr = o.bind_addr;
      reader = *co_await bind_endpoint(none, r);
    }());
  }
  void TearDown() override {
    if (publisher) rt->block_on(shutdown_publisher(*publisher));
    rt->block_on(reader.close());
  }

  net::EndpointAddr owner_addr() {
    auto addr = publisher->endpoint().addr();
    auto bound = publisher->endpoint().bound_addresses();
    addr.direct_addresses = bound;
    return addr;
  }

  Served make_file(const std::string& name, std::size_t size, std::uint8_t seed) {
    auto plain = publisher_pattern(size, seed);
    write_file(folder / name, plain);
    auto hashed = hash_file(name, folder / name, cipher, nullptr, cache / "outboards");
    EXPECT_TRUE(hashed);
    int fd = ::open((folder / name).c_str(), O_RDONLY);
    auto state = ready_state_of_fd(fd);
    ::close(fd);
    return Served{hashed->entry.blob_hash, ReadyFile{hashed->plaintext_hash, 0, *state}, plain};
  }

  // Publishes a manifest listing the files; answers the manifest served.
  std::shared_ptr<const Manifest> publish(std::vector<ManifestEntry> entries, std::string name = "v") {
    auto manifest = std::make_shared<const Manifest>(Manifest{name, false, std::move(entries)});
    auto bytes = *encode_manifest(*manifest);
    Hash mh{blake3::hash(std::span<const std::uint8_t>(bytes))};
    auto record = sign_manifest_record(vorle_key, seq++, mh);
    auto served = rt->block_on(publish_served_version(*publisher, bytes, manifest, record));
    EXPECT_TRUE(served);
    return *served;
  }

  std::vector<std::uint8_t> ask_record(std::vector<std::uint8_t> request) {
    return rt->block_on([&]() -> Task<std::vector<std::uint8_t>> {
      auto addr = owner_addr();
      std::string alpn = kRecordAlpn;
      auto conn = co_await reader.connect(addr, alpn);
      EXPECT_TRUE(conn);
      if (!conn) co_return std::vector<std::uint8_t>{0xfe};
      auto s = co_await conn->open_bi();
      if (!s) co_return std::vector<std::uint8_t>{0xfe};  // refused
      (void)co_await s->send.write_all(request);
      (void)s->send.finish();
      auto answer = co_await s->recv.read_to_end(1000);
      conn->close(0, "done");
      co_return answer ? *answer : std::vector<std::uint8_t>{0xff};
    }());
  }
  std::vector<std::uint8_t> ask_record_from(net::Endpoint from) {
    std::swap(from, reader);
    auto answer = ask_record(std::vector<std::uint8_t>(vorle_id.bytes.begin(), vorle_id.bytes.end()));
    std::swap(from, reader);
    return answer;
  }

  net::Endpoint bind_reader(const char* ip) {
    return rt->block_on([&]() -> Task<net::Endpoint> {
      EndpointOptions r(net::SecretKey::generate());
      r.local_only = true;
      r.bind_addr = net::SocketAddr(asio::ip::make_address(ip), 0);
      std::vector<std::string> none;
      auto ep = co_await bind_endpoint(none, r);
      EXPECT_TRUE(ep);
      co_return *ep;
    }());
  }

  // Serves these files of a published manifest as made blobs, every one ready.
  void serve_files(const std::vector<std::pair<std::string, Served*>>& files) {
    std::vector<ManifestEntry> entries;
    for (std::size_t i = 0; i < files.size(); ++i) {
      files[i].second->ready.file_index = static_cast<std::uint32_t>(i);
      entries.push_back({files[i].first, files[i].second->plain.size(), 0, files[i].second->blob_hash});
    }
    auto manifest = publish(entries);
    ReadyVersion version;
    version.roots.own.path = folder;
    version.files = manifest;
    for (auto& [name, f] : files) version.ready.emplace(f->blob_hash, f->ready);
    serve_version_files(*publisher, cipher, std::move(version));
  }

  // Fetches a blob into a fresh store: its bytes, or the owner's reset code.
  std::expected<std::vector<std::uint8_t>, std::optional<std::uint64_t>> get(const Hash& hash) {
    return get_from(reader, hash);
  }
  using Got = std::expected<std::vector<std::uint8_t>, std::optional<std::uint64_t>>;
  Got get_from(net::Endpoint from, const Hash& hash) { return rt->block_on(get_task(from, hash)); }
  Task<Got> get_task(net::Endpoint from, Hash hash) {
    return [](PublisherTest* t, net::Endpoint from, Hash hash) -> Task<Got> {
      auto& rt = t->rt;
      auto addr = t->owner_addr();
      std::string alpn = blobs::provider::kAlpn;
      auto conn = co_await from.connect(addr, alpn);
      EXPECT_TRUE(conn);
      auto store = blobs::store::mem_store_new(*rt);
      blobs::HashAndFormat content{hash, blobs::BlobFormat::Raw};
      auto progress = blobs::get::fetch_content(store, *conn, content);
      auto fetched = co_await progress.finish();
      conn->close(0, "bye");
      if (!fetched) co_return std::unexpected(blobs::get::stream_error_code(fetched.error()));
      auto bytes = co_await blobs::api::export_bao_stream(store, hash);
      (void)co_await blobs::api::shutdown(store);
      co_return bytes ? bytes->to_vector() : std::vector<std::uint8_t>{};
    }(this, std::move(from), hash);
  }
};

TEST_F(PublisherTest, RecordsFollowEachPublish) {
  std::vector<std::uint8_t> id(vorle_id.bytes.begin(), vorle_id.bytes.end());
  EXPECT_EQ(ask_record(id), std::vector<std::uint8_t>{2});
  EXPECT_EQ(ask_record(std::vector<std::uint8_t>(id.begin(), id.begin() + 31)), std::vector<std::uint8_t>{1});
  auto longer = id;
  longer.push_back(0);
  // No answer: the connection ends, or the stream ends empty when its dropping overtakes the close.
  auto too_long = ask_record(longer);
  EXPECT_TRUE(too_long.empty() || too_long == std::vector<std::uint8_t>{0xff}) << too_long.size();
  auto other = id;
  other[0] ^= 1;
  EXPECT_EQ(ask_record(other), std::vector<std::uint8_t>{1});
  publish({});
  auto answer = ask_record(id);
  ASSERT_EQ(answer.size(), 138u);
  EXPECT_EQ(answer[0], 0);
  auto record = decode_manifest_record(std::span<const std::uint8_t>(answer).subspan(1));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->record.seq, 1u);
  publish({}, "second");
  record = decode_manifest_record(std::span<const std::uint8_t>(ask_record(id)).subspan(1));
  EXPECT_EQ(record->record.seq, 2u);
  // Old suitcases were removed at start.
  for (int i = 0; i < 100 && std::filesystem::exists(cache / "suitcases"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(std::filesystem::exists(cache / "suitcases"));
}

// A reader that sends its request and resets its side at once (its bytes may never leave) is
// answered as for any failed read: a get with reset 1, a report with reset 2, at once, not after
// the owner's 10 s for a request; a record request has its connection closed.
TEST_F(PublisherTest, ARequestResetWithItsBytesIsAnsweredAtOnce) {
  std::vector<std::uint8_t> get;
  blobs::encode_get_request(get, blobs::RangeRequest{Hash{}, blobs::OffsetRanges::whole(blobs::BlobFormat::Raw)});
  std::vector<std::uint8_t> report(vorle_id.bytes.begin(), vorle_id.bytes.end());
  report.push_back(7);
  struct Case {
    std::string alpn;
    std::vector<std::uint8_t> request;
    std::string answer;
  };
  const std::vector<Case> cases{{blobs::provider::kAlpn, get, "reset 1"},
                                {kReportAlpn, report, "reset 2"},
                                {kRecordAlpn, report, "closed"}};
  for (const auto& c : cases) {
    auto started = std::chrono::steady_clock::now();
    auto answer = rt->block_on([&]() -> Task<std::string> {
      auto conn = co_await reader.connect(owner_addr(), std::string(c.alpn));
      if (!conn) co_return "no connection";
      auto s = co_await conn->open_bi();
      if (!s) co_return "no stream";
      (void)co_await s->send.write_all(c.request);
      (void)s->send.reset(9);
      auto read = co_await runtime::timeout(8s, s->recv.read_to_end(1024));
      conn->close(0, "done");
      if (!read) co_return "no answer within 8 s";
      if (*read) co_return "answer";
      if (read->error().kind == net::PeerError::Kind::Reset)
        co_return "reset " + std::to_string(read->error().code);
      co_return "closed";
    }());
    EXPECT_EQ(answer, c.answer) << c.alpn;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << c.alpn;
  }
}

TEST_F(PublisherTest, ManifestBlobAtOnceFilesHeldUntilReadyOthersRefused) {
  auto small = make_file("a.txt", 5000, 1);
  auto big = make_file("b.bin", 300000, 2);
  big.ready.file_index = 1;
  std::vector<ManifestEntry> entries{{"a.txt", 5000, 0, small.blob_hash}, {"b.bin", 300000, 0, big.blob_hash}};
  auto manifest = publish(entries);
  auto bytes = *encode_manifest(*manifest);
  Hash mh{blake3::hash(std::span<const std::uint8_t>(bytes))};
  auto got = get(mh);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, bytes);
  EXPECT_EQ(get(small.blob_hash).error(), 2u);  // listed, not ready yet
  Hash other;
  other.bytes.fill(9);
  EXPECT_EQ(get(other).error(), 1u);  // not served at all
  auto demand = publisher->take_demand();
  ASSERT_TRUE(demand);
  EXPECT_FALSE(publisher->take_demand());  // taken once

  ReadyVersion version;
  version.roots.own.path = folder;
  version.files = manifest;
  version.ready.emplace(small.blob_hash, small.ready);
  version.identity = mh;
  serve_version_files(*publisher, cipher, std::move(version));
  auto served = get(small.blob_hash);
  ASSERT_TRUE(served);
  EXPECT_EQ(*served, enciphered(small.plain, cipher));
  EXPECT_EQ(get(big.blob_hash).error(), 2u);
  add_ready_files(*publisher, manifest, {{big.blob_hash, big.ready}});
  served = get(big.blob_hash);
  ASSERT_TRUE(served);
  EXPECT_EQ(*served, enciphered(big.plain, cipher));

  // Each get told the keeper: held and served notes, and a connection-gone per connection.
  std::vector<Demand> notes;
  while (auto n = demand->try_recv()) notes.push_back(*n);
  std::size_t held = 0, asked_served = 0, closed = 0;
  for (auto& n : notes) {
    if (auto* a = std::get_if<demand::Asked>(&n)) (a->served ? asked_served : held)++;
    if (std::holds_alternative<demand::Closed>(n)) ++closed;
  }
  EXPECT_EQ(held, 2u);
  EXPECT_GE(asked_served, 3u);
}

TEST_F(PublisherTest, SameHashRepublishKeepsTheManifestSoReadyFilesStillLand) {
  auto f = make_file("a.txt", 40000, 3);
  std::vector<ManifestEntry> entries{{"a.txt", 40000, 0, f.blob_hash}};
  auto first = publish(entries);
  ReadyVersion version;
  version.roots.own.path = folder;
  version.files = first;
  serve_version_files(*publisher, cipher, std::move(version));
  auto again = publish(entries);  // same manifest blob: the held manifest object is answered
  EXPECT_EQ(again.get(), first.get());
  add_ready_files(*publisher, again, {{f.blob_hash, f.ready}});
  auto served = get(f.blob_hash);
  ASSERT_TRUE(served);
  EXPECT_EQ(*served, enciphered(f.plain, cipher));
  // A version that is not the made store's changes nothing.
  auto stranger = std::make_shared<const Manifest>(*first);
  auto g = make_file("b.txt", 100, 4);
  add_ready_files(*publisher, stranger, {{g.blob_hash, g.ready}});
  std::lock_guard lock(publisher->state().served.serving.state->mutex);
  for (auto& [key, held] : publisher->state().served.serving.state->held) EXPECT_FALSE(held.ready.contains(g.blob_hash));
}

TEST_F(PublisherTest, FilesThatChangedAreHeldOrFailedAndWithdrawn) {
  auto resized = make_file("resized", 30000, 5);
  auto touched = make_file("touched", 30000, 6);
  touched.ready.file_index = 1;
  std::vector<ManifestEntry> entries{{"resized", 30000, 0, resized.blob_hash}, {"touched", 30000, 0, touched.blob_hash}};
  auto manifest = publish(entries);
  ReadyVersion version;
  version.roots.own.path = folder;
  version.files = manifest;
  version.ready.emplace(resized.blob_hash, resized.ready);
  version.ready.emplace(touched.blob_hash, touched.ready);
  serve_version_files(*publisher, cipher, std::move(version));
  auto demand = *publisher->take_demand();
  // Grown since: the probe holds the get, which stamps the held moment like any hold.
  write_file(folder / "resized", publisher_pattern(30001, 5));
  {
    std::lock_guard lock(publisher->state().served.serving.state->mutex);
    publisher->state().served.serving.state->not_ready_at.reset();
  }
  EXPECT_EQ(get(resized.blob_hash).error(), 2u);
  EXPECT_TRUE(publisher->state().served.serving.state->not_ready_at);
  // Same size, new time: the probe passes, the export's only item is an error: code 3.
  struct stat st {};
  ::stat((folder / "touched").c_str(), &st);
  timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 7, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "touched").c_str(), times, 0), 0);
  EXPECT_EQ(get(touched.blob_hash).error(), 3u);
  EXPECT_EQ(get(touched.blob_hash).error(), 2u);  // withdrawn: held from now on
  std::vector<demand::Withdrawn> withdrawn;
  std::vector<demand::Asked> asked;
  while (auto n = demand.try_recv()) {
    if (auto* w = std::get_if<demand::Withdrawn>(&*n)) withdrawn.push_back(*w);
    if (auto* a = std::get_if<demand::Asked>(&*n)) asked.push_back(*a);
  }
  ASSERT_EQ(withdrawn.size(), 2u);
  EXPECT_EQ(withdrawn[0], (demand::Withdrawn{resized.blob_hash, true}));
  EXPECT_EQ(withdrawn[1], (demand::Withdrawn{touched.blob_hash, true}));
  // The note goes out after the probe with its answer: the resized file's get was held.
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].hash, resized.blob_hash);
  EXPECT_FALSE(asked[0].served);
}

TEST_F(PublisherTest, AManifestBlobThatIsNotTheRecordsChangesNothing) {
  publish({});
  auto manifest = std::make_shared<const Manifest>(Manifest{"x", false, {}});
  Hash wrong;
  wrong.bytes.fill(3);
  auto record = sign_manifest_record(vorle_key, 10, wrong);
  auto r = rt->block_on(publish_served_version(*publisher, *encode_manifest(*manifest), manifest, record));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "local blob storage failed: the manifest blob is not the record's");
  std::vector<std::uint8_t> id(vorle_id.bytes.begin(), vorle_id.bytes.end());
  auto rec = decode_manifest_record(std::span<const std::uint8_t>(ask_record(id)).subspan(1));
  EXPECT_EQ(rec->record.seq, 1u);
}

TEST_F(PublisherTest, ReadersThatTakeNothingLeaveTheBlobMakingToOthers) {
  // Larger than what the owner buffers for one stream, so each stalled export waits for its
  // reader with most of the blob unsent.
  auto big = make_file("big.bin", 32 << 20, 4);
  auto small = make_file("small.bin", 300000, 5);
  serve_files({{"big.bin", &big}, {"small.bin", &small}});
  struct Stalled {
    net::Endpoint endpoint;
    net::Connection connection;
    std::optional<net::BiStream> stream;
  };
  std::vector<Stalled> stalled;
  for (std::size_t i = 0; i < kMadeWorkPerVorle; ++i) {
    Stalled s{bind_reader("127.0.0.1"), {}, {}};
    bool started = rt->block_on([&]() -> Task<bool> {
      auto conn = co_await s.endpoint.connect(owner_addr(), std::string(blobs::provider::kAlpn));
      if (!conn) co_return false;
      s.connection = *conn;
      auto bi = co_await conn->open_bi();
      if (!bi) co_return false;
      std::vector<std::uint8_t> request;
      blobs::encode_get_request(request, blobs::RangeRequest{big.blob_hash, blobs::OffsetRanges::whole(blobs::BlobFormat::Raw)});
      (void)co_await bi->send.write_all(request);
      (void)bi->send.finish();
      // The size has come: the export runs. From now on nothing is read.
      std::array<std::uint8_t, 8> size{};
      auto n = co_await bi->recv.read(size);
      s.stream = std::move(*bi);
      co_return n && *n && **n > 0;
    }());
    ASSERT_TRUE(started) << i;
    stalled.push_back(std::move(s));
  }
  // Another reader gets its file while they all still hang. The time-out only ends a hang.
  auto other = bind_reader("127.0.0.1");
  auto fetched = rt->block_on(runtime::timeout(120s, get_task(other, small.blob_hash)));
  ASSERT_TRUE(fetched) << "the fetch did not end while the stalled readers hung";
  ASSERT_TRUE(*fetched);
  EXPECT_EQ(**fetched, enciphered(small.plain, cipher));
  for (auto& s : stalled) EXPECT_FALSE(s.connection.close_reason());
  for (auto& s : stalled) {
    s.stream.reset();
    s.connection.close(0, "bye");
    rt->block_on(s.endpoint.close());
  }
  rt->block_on(other.close());
}

// The owner's stall reset ends readers that take nothing within seconds here.
struct PublisherCrowdTest : PublisherTest {
  PublisherCrowdTest() { stall_timeout = 10s; }
};

// Readers that take nothing hold only a bounded share of the vorle's window places: 64 of them,
// from four addresses over sixteen connections, leave another reader its small and its large
// file while they all still hang; then their stall reset gives back every place they held.
TEST_F(PublisherCrowdTest, ReadersThatTakeNothingLeaveTheWindowPlacesToOthers) {
  auto big = make_file("big.bin", 16 << 20, 4);
  auto small = make_file("small.txt", 13, 5);
  auto large = make_file("large.bin", 3 << 20, 6);
  serve_files({{"big.bin", &big}, {"large.bin", &large}, {"small.txt", &small}});
  std::shared_ptr<WindowBudget> places;
  {
    std::lock_guard lock(publisher->state().made_store_mutex);
    places = publisher->state().made_store->state.windows;
  }
  auto under_way = [&] {
    std::lock_guard lock(publisher->state().activity.counters->mutex);
    std::uint64_t n = 0;
    for (auto& [connection, transfers] : publisher->state().activity.counters->counters.active) n += transfers;
    return n;
  };
  // Within the caps: 4 endpoints on each address (8 connections per node), 4 streams on each
  // connection (8 answered at once).
  constexpr std::size_t kAddresses = 4, kPerAddress = 4, kStreams = 4;
  struct Stalled {
    net::Endpoint endpoint;
    net::Connection connection;
    std::vector<net::BiStream> streams;
  };
  std::vector<Stalled> stalled;
  for (std::size_t a = 0; a < kAddresses; ++a)
    for (std::size_t e = 0; e < kPerAddress; ++e)
      stalled.push_back(Stalled{bind_reader(("127.0.1." + std::to_string(a + 1)).c_str()), {}, {}});
  auto ask = [](Stalled* s, net::EndpointAddr owner, Hash hash) -> Task<bool> {
    auto conn = co_await s->endpoint.connect(owner, std::string(blobs::provider::kAlpn));
    if (!conn) co_return false;
    s->connection = *conn;
    for (std::size_t i = 0; i < kStreams; ++i) {
      auto bi = co_await conn->open_bi();
      if (!bi) co_return false;
      std::vector<std::uint8_t> request;
      blobs::encode_get_request(request, blobs::RangeRequest{hash, blobs::OffsetRanges::whole(blobs::BlobFormat::Raw)});
      (void)co_await bi->send.write_all(request);
      (void)bi->send.finish();
      s->streams.push_back(std::move(*bi));
    }
    // The blob's first bytes have come on every stream: the exports run. From now on nothing
    // is read.
    for (auto& bi : s->streams) {
      std::array<std::uint8_t, 8> size{};
      auto n = co_await bi.recv.read(size);
      if (!n || !*n || **n == 0) co_return false;
    }
    co_return true;
  };
  std::vector<runtime::TaskHandle> asking;
  std::vector<std::shared_ptr<std::atomic<bool>>> asked;
  auto keep = [](std::shared_ptr<std::atomic<bool>> out, Task<bool> t) -> Task<void> { *out = co_await std::move(t); };
  for (auto& s : stalled) {
    asked.push_back(std::make_shared<std::atomic<bool>>(false));
    asking.push_back(runtime::spawn_task(rt->executor(), keep(asked.back(), ask(&s, owner_addr(), big.blob_hash))));
  }
  // The time-out only ends a hang.
  auto all_asked = rt->block_on(runtime::timeout(120s, [](std::vector<runtime::TaskHandle>* tasks) -> Task<bool> {
    for (auto& t : *tasks) (void)co_await t.join();
    co_return true;
  }(&asking)));
  ASSERT_TRUE(all_asked) << "the stalled readers did not all have their first bytes";
  for (auto& a : asked) ASSERT_TRUE(a->load());
  ASSERT_EQ(under_way(), kAddresses * kPerAddress * kStreams);

  // Another reader gets a small file and a large one while they all still hang. The time-out
  // only ends a hang.
  auto other = bind_reader("127.0.2.1");
  for (auto* f : {&small, &large}) {
    auto fetched = rt->block_on(runtime::timeout(120s, get_task(other, f->blob_hash)));
    ASSERT_TRUE(fetched) << "the fetch did not end while the stalled readers hung";
    ASSERT_TRUE(*fetched) << (fetched->error() ? static_cast<int>(*fetched->error()) : -1);
    EXPECT_EQ(**fetched, enciphered(f->plain, cipher));
  }
  EXPECT_EQ(under_way(), kAddresses * kPerAddress * kStreams) << "stalled readers were reset before the fetch ended";
  EXPECT_LT(places->free(), kWindowsPerVorle);

  // Their stall reset ends each of them and gives back every place.
  for (int i = 0; i < 60000 && (under_way() != 0 || places->free() != kWindowsPerVorle); ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(under_way(), 0u);
  EXPECT_EQ(places->free(), kWindowsPerVorle);
  for (auto& s : stalled) {
    s.streams.clear();
    s.connection.close(0, "bye");
    rt->block_on(s.endpoint.close());
  }
  rt->block_on(other.close());
}

// The owner answers a connection's streams a few at a time; a get it has not taken up yet hears
// nothing of its own while the others are sent, and must not give up as if the owner were silent.
TEST_F(PublisherTest, AGetWaitingBehindTheConnectionsOtherStreamsIsNoSilence) {
  std::vector<Served> slow;
  std::vector<std::pair<std::string, Served*>> files;
  slow.reserve(kStreamsPerConnection);
  for (std::size_t i = 0; i < kStreamsPerConnection; ++i) {
    // Past what the reader's flow control lets the owner send ahead, so its stream stays open.
    slow.push_back(make_file("slow" + std::to_string(i), 3 << 20, static_cast<std::uint8_t>(i)));
  }
  auto last = make_file("z", 50000, 99);
  for (std::size_t i = 0; i < slow.size(); ++i) files.emplace_back("slow" + std::to_string(i), &slow[i]);
  files.emplace_back("z", &last);
  serve_files(files);

  constexpr auto kSilence = 1500ms;
  auto fetcher = rt->block_on([&]() -> Task<std::expected<Fetcher, TransportError>> {
    EndpointOptions r(net::SecretKey::generate());
    r.local_only = true;
    r.bind_addr = net::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
    co_return co_await new_fetcher(*rt, std::move(r), dir.path() / "fetcher");
  }());
  ASSERT_TRUE(fetcher) << fetcher.error().message();
  fetcher->timeouts.get_silence = kSilence;
  Ticket ticket;
  ticket.vorle_id = vorle_id;
  ticket.node_id.bytes = publisher->endpoint().node_id().bytes;
  Ipv4Hint hint;
  auto at = publisher->endpoint().bound_addresses().front();
  hint.address = at.address().to_v4().to_bytes();
  hint.port = at.port();
  ticket.hints = {hint};
  std::string dial_error;
  auto conn = rt->block_on([&]() -> Task<std::optional<FetchConnection>> {
    auto c = co_await start_fetcher(*fetcher, ticket);
    if (!c) {
      dial_error = c.error().message();
      co_return std::nullopt;
    }
    co_return std::move(*c);
  }());
  ASSERT_TRUE(conn) << dial_error;

  // Every place of the connection goes to a get that reads slowly, each of them for longer than
  // the silence limit; once they are all under way, one more get waits for a place.
  std::atomic<std::size_t> under_way{0};
  using Fetched = std::expected<FetchedBlob, TransportError>;
  auto one = [](const FetchConnection& c, Hash h, OnProgress on) -> Task<Fetched> {
    co_return co_await fetch_blob(c, h, std::move(on));
  };
  std::vector<runtime::TaskHandle> slow_gets;
  std::vector<std::shared_ptr<std::optional<Fetched>>> slow_results;
  auto keep = [](std::shared_ptr<std::optional<Fetched>> out, Task<Fetched> t) -> Task<void> {
    *out = co_await std::move(t);
  };
  auto started = std::chrono::steady_clock::now();
  for (auto& f : slow) {
    auto first = std::make_shared<std::atomic<bool>>(false);
    OnProgress paced = [&under_way, first](std::uint64_t) {
      if (!first->exchange(true)) under_way.fetch_add(1);
      return std::optional(10ms);
    };
    slow_results.push_back(std::make_shared<std::optional<Fetched>>());
    slow_gets.push_back(runtime::spawn_task(rt->executor(), keep(slow_results.back(), one(*conn, f.blob_hash, paced))));
  }
  for (int i = 0; i < 30000 && under_way.load() < slow.size(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(under_way.load(), slow.size());
  OnProgress go_on = [](std::uint64_t) { return std::optional(0ms); };
  auto waited = rt->block_on(one(*conn, last.blob_hash, go_on));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_EQ(waited->received, enciphered(last.plain, cipher).size());
  for (auto& g : slow_gets) (void)rt->block_on(g.join());
  for (auto& r : slow_results) {
    ASSERT_TRUE(r->has_value());
    EXPECT_TRUE(**r) << (**r).error().message();
  }
  EXPECT_GT(took, kSilence) << "the last get never waited as long as the silence limit";
  close_fetch_connection(std::move(*conn));
  (void)rt->block_on(close_fetcher(std::move(*fetcher), false));
}

TEST_F(PublisherTest, IdleConnectionsFromOneAddressLeaveRoomForOthers) {
  auto f = make_file("a.txt", 40000, 3);
  serve_files({{"a.txt", &f}});
  // 300 connections from 127.0.0.1 that never open a stream, on the blob and record protocols.
  std::vector<net::Endpoint> idle;
  std::vector<net::Connection> held;
  for (int e = 0; e < 20; ++e) {
    idle.push_back(bind_reader("127.0.0.1"));
    for (int c = 0; c < 15; ++c) {
      std::string alpn = c % 3 == 0 ? std::string(kRecordAlpn) : std::string(blobs::provider::kAlpn);
      auto conn = rt->block_on(idle.back().connect(owner_addr(), alpn));
      if (conn) held.push_back(*conn);
    }
  }
  // The owner has decided on every one of them that got past its door (once the address was
  // refused, its next ones are turned away before their handshake) before the other reader comes.
  auto& limit = *publisher->state().limit;
  for (int i = 0; i < 60000 && limit.decided() < held.size(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_GE(limit.decided(), held.size());
  EXPECT_GT(held.size(), limit.caps().per_address);
  EXPECT_LE(limit.open(ConnectionKind::Blob), limit.caps().per_address);
  EXPECT_LE(limit.open(ConnectionKind::Exchange), limit.caps().exchange_per_address);
  // A reader from another address still gets the record and a blob.
  auto other = bind_reader("127.0.0.2");
  auto record = ask_record_from(other);
  ASSERT_EQ(record.size(), 138u);
  EXPECT_EQ(record[0], 0);
  auto got = get_from(other, f.blob_hash);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, enciphered(f.plain, cipher));
  for (auto& c : held) c.close(0, "bye");
  for (auto& e : idle) rt->block_on(e.close());
  rt->block_on(other.close());
}

// A crowd against the owner's connection places: readers that take nothing give way to
// newcomers, and stay behind when they come straight back.
struct PublisherPlacesTest : PublisherTest {
  PublisherPlacesTest() {
    stall_timeout = 10s;
    caps.give_way_after = 3s;
  }

  // One connection of a crowd: what it holds open.
  struct Held {
    net::Connection connection;
    std::optional<net::BiStream> stream;
  };
  // Endpoints on `addresses` addresses (127.0.<base + a>.1), eight connections each (what one
  // node may hold), `per_address` connections on every address.
  std::vector<net::Endpoint> crowd_endpoints(std::size_t addresses, std::size_t per_address, int base) {
    std::vector<net::Endpoint> out;
    for (std::size_t a = 0; a < addresses; ++a)
      for (std::size_t e = 0; e < (per_address + 7) / 8; ++e)
        out.push_back(bind_reader(("127.0." + std::to_string(base + static_cast<int>(a)) + ".1").c_str()));
    return out;
  }
  // Asks for `hash`, takes its first bytes, then nothing; false when the owner refused it.
  static Task<bool> stall(net::Endpoint from, net::EndpointAddr owner, Hash hash, std::shared_ptr<Held> out) {
    auto conn = co_await from.connect(owner, std::string(blobs::provider::kAlpn));
    if (!conn) co_return false;
    out->connection = *conn;
    auto bi = co_await conn->open_bi();
    if (!bi) co_return false;
    std::vector<std::uint8_t> request;
    blobs::encode_get_request(request, blobs::RangeRequest{hash, blobs::OffsetRanges::whole(blobs::BlobFormat::Raw)});
    (void)co_await bi->send.write_all(request);
    (void)bi->send.finish();
    std::array<std::uint8_t, 8> size{};
    auto n = co_await bi->recv.read(size);
    out->stream = std::move(*bi);
    co_return n && *n && **n > 0;
  }
  // Runs every task to its end; how many answered true. The time-out only ends a hang.
  std::size_t run_all(std::vector<Task<bool>> tasks) {
    std::vector<runtime::TaskHandle> running;
    auto ok = std::make_shared<std::atomic<std::size_t>>(0);
    auto keep = [](std::shared_ptr<std::atomic<std::size_t>> ok, Task<bool> t) -> Task<void> {
      if (co_await std::move(t)) ok->fetch_add(1);
    };
    for (auto& t : tasks) running.push_back(runtime::spawn_task(rt->executor(), keep(ok, std::move(t))));
    auto joined = rt->block_on(runtime::timeout(300s, [](std::vector<runtime::TaskHandle>* r) -> Task<bool> {
      for (auto& t : *r) (void)co_await t.join();
      co_return true;
    }(&running)));
    EXPECT_TRUE(joined) << "the crowd hung";
    return ok->load();
  }
  // A crowd of stalled readers, each on a connection of its own.
  std::vector<std::shared_ptr<Held>> stalled_crowd(const std::vector<net::Endpoint>& endpoints,
                                                   std::size_t per_endpoint, const Hash& hash) {
    std::vector<std::shared_ptr<Held>> held;
    std::vector<Task<bool>> tasks;
    for (auto& e : endpoints)
      for (std::size_t c = 0; c < per_endpoint; ++c) {
        held.push_back(std::make_shared<Held>());
        tasks.push_back(stall(e, owner_addr(), hash, held.back()));
      }
    EXPECT_GT(run_all(std::move(tasks)), 0u) << "no reader of the crowd got in";
    return held;
  }
  // One request on one stream of a fresh connection: "answer N" with the answer's size when the
  // owner finished, "reset N" when it reset, else why it failed.
  std::string exchange(net::Endpoint from, std::string alpn, std::vector<std::uint8_t> request) {
    return rt->block_on(runtime::timeout(10s, [](net::Endpoint from, net::EndpointAddr owner, std::string alpn,
                                                 std::vector<std::uint8_t> request) -> Task<std::string> {
      auto conn = co_await from.connect(owner, alpn);
      if (!conn) co_return conn.error().message();
      auto s = co_await conn->open_bi();
      if (!s) co_return s.error().message();
      (void)co_await s->send.write_all(request);
      (void)s->send.finish();
      auto answer = co_await s->recv.read_to_end(1024);
      conn->close(0, "done");
      if (!answer) co_return answer.error().kind == net::PeerError::Kind::Reset
                               ? "reset " + std::to_string(answer.error().code)
                               : answer.error().message();
      co_return "answer " + std::to_string(answer->size());
    }(std::move(from), owner_addr(), std::move(alpn), std::move(request))))
        .value_or("no answer within 10 s");
  }
  // A reader's whole visit beside the crowd: the record, then every file given, each within 10 s.
  void served_whole(net::Endpoint from, const std::vector<Served*>& files) {
    EXPECT_EQ(exchange(from, kRecordAlpn, std::vector<std::uint8_t>(vorle_id.bytes.begin(), vorle_id.bytes.end())),
              "answer 138");
    for (auto* f : files) {
      auto fetched = rt->block_on(runtime::timeout(10s, get_task(from, f->blob_hash)));
      ASSERT_TRUE(fetched) << "no file within 10 s";
      ASSERT_TRUE(*fetched) << "refused: " << (fetched->error() ? static_cast<int>(*fetched->error()) : -1);
      EXPECT_EQ(**fetched, enciphered(f->plain, cipher));
    }
  }
  std::shared_ptr<WindowBudget> window_places() {
    std::lock_guard lock(publisher->state().made_store_mutex);
    return publisher->state().made_store->state.windows;
  }
  // Every place and window place the crowd held comes back once it is gone.
  void everything_comes_back(std::vector<std::shared_ptr<Held>>& held, std::vector<net::Endpoint>& endpoints) {
    for (auto& h : held) {
      h->stream.reset();
      if (h->connection) h->connection.close(0, "bye");
    }
    held.clear();
    for (auto& e : endpoints) rt->block_on(e.close());
    auto& limit = *publisher->state().limit;
    auto windows = window_places();
    for (int i = 0; i < 30000 && (limit.open(ConnectionKind::Blob) != 0 || windows->free() != kWindowsPerVorle); ++i)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(limit.open(ConnectionKind::Blob), 0u);
    EXPECT_EQ(windows->free(), kWindowsPerVorle);
  }
};

// Stalled readers on a connection each leave a newcomer its record, a small file and a large
// one, each within 10 s; then everything they held comes back.
void stalled_readers_give_way(PublisherPlacesTest& t, std::size_t addresses, std::size_t per_address) {
  auto big = t.make_file("big.bin", 16 << 20, 4);
  auto small = t.make_file("small.txt", 13, 5);
  auto large = t.make_file("large.bin", 3 << 20, 6);
  t.serve_files({{"big.bin", &big}, {"large.bin", &large}, {"small.txt", &small}});
  auto endpoints = t.crowd_endpoints(addresses, per_address, 10);
  auto held = t.stalled_crowd(endpoints, 8, big.blob_hash);
  std::this_thread::sleep_for(t.caps.give_way_after + 200ms);
  auto other = t.bind_reader("127.0.9.1");
  t.served_whole(other, {&small, &large});
  t.rt->block_on(other.close());
  t.everything_comes_back(held, endpoints);
}

TEST_F(PublisherPlacesTest, StalledReadersOfFourAddressesGiveWay) { stalled_readers_give_way(*this, 4, 64); }

TEST_F(PublisherPlacesTest, StalledReadersOfSixtyFourAddressesGiveWay) { stalled_readers_give_way(*this, 64, 16); }

// 320 stalled readers from eight addresses, each asking again as soon as it is dropped, and 30
// readers behind one address beside them: each of the 30 gets its file within 10 s. The crowd's
// fresh connections take their first stream window slowly under such load, and a window that
// lands in a stalled reader's buffer is acknowledged all the same: acknowledgements alone must
// not count as taking, or no place is ever free to give.
TEST_F(PublisherPlacesTest, ACrowdThatComesStraightBackLeavesThirtyReadersOfOneAddressTheirFiles) {
  auto big = make_file("big.bin", 16 << 20, 4);
  auto small = make_file("small.txt", 13, 5);
  serve_files({{"big.bin", &big}, {"small.txt", &small}});
  auto endpoints = crowd_endpoints(8, 40, 10);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto again = [](net::Endpoint from, net::EndpointAddr owner, Hash hash, std::shared_ptr<std::atomic<bool>> stop,
                  std::shared_ptr<std::atomic<std::size_t>> tries) -> Task<void> {
    while (!*stop) {
      auto held = std::make_shared<Held>();
      tries->fetch_add(1);
      if (co_await stall(from, owner, hash, held)) {
        (void)co_await runtime::timeout(60s, held->connection.closed());
      } else {
        (void)co_await runtime::sleep_for(20ms);  // refused: straight back, but not in a spin
      }
      if (held->connection) held->connection.close(0, "bye");
    }
  };
  auto tries = std::make_shared<std::atomic<std::size_t>>(0);
  std::vector<runtime::TaskHandle> crowd;
  for (auto& e : endpoints)
    for (int c = 0; c < 8; ++c)
      crowd.push_back(runtime::spawn_task(rt->executor(), again(e, owner_addr(), big.blob_hash, stop, tries)));
  auto& limit = *publisher->state().limit;
  for (int i = 0; i < 120000 && limit.open(ConnectionKind::Blob) < caps.blob; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(limit.open(ConnectionKind::Blob), caps.blob) << "the crowd did not fill the places";
  std::this_thread::sleep_for(caps.give_way_after + 200ms);
  std::vector<net::Endpoint> school;
  for (int i = 0; i < 30; ++i) school.push_back(bind_reader("127.0.9.1"));
  auto one = [](PublisherPlacesTest* t, net::Endpoint from, Hash hash, std::vector<std::uint8_t> want) -> Task<bool> {
    auto got = co_await runtime::timeout(10s, t->get_task(from, hash));
    if (!got) ADD_FAILURE() << "no file within 10 s";
    else if (!*got) ADD_FAILURE() << "refused: " << (got->error() ? static_cast<int>(*got->error()) : -1)
                                 << " given way " << t->publisher->state().limit->given_way();
    co_return got && *got && **got == want;
  };
  std::vector<Task<bool>> gets;
  const auto want = enciphered(small.plain, cipher);
  for (auto& e : school) gets.push_back(one(this, e, small.blob_hash, want));
  EXPECT_EQ(run_all(std::move(gets)), school.size());
  EXPECT_GT(tries->load(), endpoints.size() * 8) << "the crowd never came back";
  *stop = true;
  for (auto& e : endpoints) rt->block_on(e.close());
  for (auto& c : crowd) (void)rt->block_on(c.join());
  for (auto& e : school) rt->block_on(e.close());
  std::vector<std::shared_ptr<Held>> none;
  everything_comes_back(none, endpoints);
}

// 32 nodes from four addresses, eight connections each, send a request the owner refuses (the
// kind byte alone) and then sit idle; a reader still gets its file.
TEST_F(PublisherPlacesTest, ConnectionsIdleAfterARefusedRequestGiveWay) {
  auto small = make_file("small.txt", 13, 5);
  serve_files({{"small.txt", &small}});
  auto endpoints = crowd_endpoints(4, 64, 10);
  std::vector<std::shared_ptr<Held>> held;
  std::vector<Task<bool>> tasks;
  auto refused = [](net::Endpoint from, net::EndpointAddr owner, std::shared_ptr<Held> out) -> Task<bool> {
    auto conn = co_await from.connect(owner, std::string(blobs::provider::kAlpn));
    if (!conn) co_return false;
    out->connection = *conn;
    auto bi = co_await conn->open_bi();
    if (!bi) co_return false;
    std::array<std::uint8_t, 1> kind{0};
    (void)co_await bi->send.write_all(kind);
    (void)bi->send.finish();
    (void)co_await bi->recv.read_to_end(1024);
    co_return !conn->close_reason();
  };
  for (auto& e : endpoints)
    for (int c = 0; c < 8; ++c) {
      held.push_back(std::make_shared<Held>());
      tasks.push_back(refused(e, owner_addr(), held.back()));
    }
  EXPECT_GT(run_all(std::move(tasks)), 0u);
  std::this_thread::sleep_for(caps.give_way_after + 200ms);
  auto other = bind_reader("127.0.9.1");
  served_whole(other, {&small});
  rt->block_on(other.close());
  everything_comes_back(held, endpoints);
}

// 64 record requests from one address that never finish, asked again as the owner closes them:
// other readers still get the record and send their reports.
TEST_F(PublisherPlacesTest, UnfinishedRecordRequestsOfOneAddressLeaveOthersTheirExchanges) {
  auto small = make_file("small.txt", 13, 5);
  serve_files({{"small.txt", &small}});
  auto endpoints = crowd_endpoints(1, 64, 10);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto unfinished = [](net::Endpoint from, net::EndpointAddr owner, std::shared_ptr<std::atomic<bool>> stop) -> Task<void> {
    while (!*stop) {
      auto conn = co_await from.connect(owner, std::string(kRecordAlpn));
      if (conn) {
        auto bi = co_await conn->open_bi();
        if (bi) {
          std::array<std::uint8_t, 1> first{1};
          (void)co_await bi->send.write_all(first);
          (void)co_await runtime::timeout(30s, conn->closed());
        }
        conn->close(0, "bye");
      }
      (void)co_await runtime::sleep_for(20ms);
    }
  };
  std::vector<runtime::TaskHandle> crowd;
  for (auto& e : endpoints)
    for (int c = 0; c < 8; ++c) crowd.push_back(runtime::spawn_task(rt->executor(), unfinished(e, owner_addr(), stop)));
  auto& limit = *publisher->state().limit;
  for (int i = 0; i < 60000 && limit.decided() < 64; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(caps.give_way_after + 200ms);
  std::vector<std::uint8_t> ask(vorle_id.bytes.begin(), vorle_id.bytes.end());
  for (int i = 0; i < 4; ++i) {
    auto reader = bind_reader(("127.0.9." + std::to_string(i + 1)).c_str());
    EXPECT_EQ(exchange(reader, kRecordAlpn, ask), "answer 138") << i;
    auto report = ask;
    report.push_back(static_cast<std::uint8_t>(i));
    EXPECT_EQ(exchange(reader, kReportAlpn, report), "answer 0") << i;
    rt->block_on(reader.close());
  }
  *stop = true;
  for (auto& e : endpoints) rt->block_on(e.close());
  for (auto& c : crowd) (void)rt->block_on(c.join());
}

// Readers killed without a close (processes of their own, killed once they have their answer)
// do not keep a newcomer out of a full house.
struct PublisherSmallHouseTest : PublisherPlacesTest {
  PublisherSmallHouseTest() {
    caps.blob = 8;
    caps.per_address = 4;
  }
  // The owner as brennoak-probe takes it: its node id in hex, and "IP:PORT".
  std::string owner_hex() { return encoding::to_hex(owner_addr().node_id.bytes); }
  std::string owner_at() {
    const auto at = owner_addr().direct_addresses.front();
    return at.address().to_string() + ":" + std::to_string(at.port());
  }
  // What `brennoak-probe fetch` of `hash` from `from` prints, into a store of its own.
  std::string probe_fetch(const char* from, const Hash& hash) {
    const auto root = dir.path() / ("probe-" + std::to_string(++probe_runs));
    const std::string command = testing::bin_path("brennoak-probe").string() + " fetch " + owner_hex() + " " +
                                owner_at() + " " + hash.to_hex() + " " + root.string() + " --from " + from + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    return out;
  }
  int probe_runs = 0;
};

// An address refused a place that comes straight back is turned away before its handshake: its
// fetch reads the same "busy" as the refusal after a handshake, its record fetch is to be asked
// again later (not an owner out of reach), and the limit is never asked; another address still
// gets in, and so does the refused one once it holds fewer places than its share.
struct PublisherDoorTest : PublisherSmallHouseTest {
  PublisherDoorTest() {
    caps.give_way_after = 1h;  // nobody gives way: the fifth is refused
    caps.come_back_after = 1min;
  }
};

TEST_F(PublisherDoorTest, ARefusedAddressComingStraightBackIsTurnedAwayBeforeItsHandshake) {
  auto big = make_file("big.bin", 16 << 20, 4);
  auto small = make_file("small.txt", 13, 5);
  serve_files({{"big.bin", &big}, {"small.txt", &small}});
  auto crowd = bind_reader("127.0.8.1");
  std::vector<std::shared_ptr<Held>> held;
  std::vector<Task<bool>> tasks;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_shared<Held>());
    tasks.push_back(stall(crowd, owner_addr(), big.blob_hash, held.back()));
  }
  ASSERT_EQ(run_all(std::move(tasks)), 4u);
  auto& limit = *publisher->state().limit;
  const std::string busy = "closed by peer: busy (code 0)";
  const std::string refused = probe_fetch("127.0.8.1", small.blob_hash);
  EXPECT_NE(refused.find(busy), std::string::npos) << refused;
  const auto decided = limit.decided();
  const std::string turned_away = probe_fetch("127.0.8.1", small.blob_hash);
  EXPECT_NE(turned_away.find(busy), std::string::npos) << turned_away;
  auto record = rt->block_on(fetch_record_from(crowd, owner_addr(), vorle_id));
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().message(), "the transfer was interrupted: " + busy);
  EXPECT_EQ(limit.decided(), decided) << "a handshake was made for an address just refused";
  auto other = bind_reader("127.0.8.2");
  served_whole(other, {&small});
  rt->block_on(other.close());
  held.front()->stream.reset();
  held.front()->connection.close(0, "bye");
  held.erase(held.begin());
  for (int i = 0; i < 10000 && limit.open(ConnectionKind::Blob) > 3; ++i) std::this_thread::sleep_for(1ms);
  auto got = rt->block_on(runtime::timeout(10s, get_task(crowd, small.blob_hash)));
  ASSERT_TRUE(got) << "no file within 10 s";
  ASSERT_TRUE(*got) << "refused";
  EXPECT_EQ(**got, enciphered(small.plain, cipher));
  std::vector<net::Endpoint> endpoints{crowd};
  everything_comes_back(held, endpoints);
}

// A place comes free while diallers of a refused address wait at the door: one of them goes on
// to its handshake and takes it, the others are turned away before theirs.
TEST_F(PublisherDoorTest, AFreedPlaceCostsOneHandshakeNotOneForEachDiallerAtTheDoor) {
  auto big = make_file("big.bin", 16 << 20, 4);
  serve_files({{"big.bin", &big}});
  std::vector<net::Endpoint> endpoints{bind_reader("127.0.8.1"), bind_reader("127.0.8.3")};
  std::vector<std::shared_ptr<Held>> held;
  std::vector<Task<bool>> tasks;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_shared<Held>());
    tasks.push_back(stall(endpoints[i % 2], owner_addr(), big.blob_hash, held.back()));
  }
  ASSERT_EQ(run_all(std::move(tasks)), 8u);
  auto& limit = *publisher->state().limit;
  const std::string refused = probe_fetch("127.0.8.4", big.blob_hash);
  EXPECT_NE(refused.find("closed by peer: busy (code 0)"), std::string::npos) << refused;
  held.front()->stream.reset();
  held.front()->connection.close(0, "bye");
  held.erase(held.begin());
  for (int i = 0; i < 10000 && limit.open(ConnectionKind::Blob) > 7; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(limit.open(ConnectionKind::Blob), 7u);
  const auto decided = limit.decided();
  std::vector<Task<bool>> diallers;
  for (int i = 0; i < 8; ++i) {
    endpoints.push_back(bind_reader("127.0.8.4"));
    held.push_back(std::make_shared<Held>());
    diallers.push_back(stall(endpoints.back(), owner_addr(), big.blob_hash, held.back()));
  }
  EXPECT_EQ(run_all(std::move(diallers)), 1u) << "one place was free";
  // One try at a time, before the place is taken and after, and a refused try closes the door
  // again. A try decided later than the door waits for it lets one more dialler through (the
  // machine's timing); every dialler making its handshake is the fault.
  EXPECT_LT(limit.decided() - decided, 8u) << "a handshake for each dialler at the door";
  everything_comes_back(held, endpoints);
}

TEST_F(PublisherSmallHouseTest, ReadersKilledWithoutACloseGiveWay) {
  auto small = make_file("small.txt", 13, 5);
  serve_files({{"small.txt", &small}});
  const auto probe = testing::bin_path("brennoak-probe");
  const std::string node_hex = owner_hex(), at_text = owner_at();
  std::vector<std::uint8_t> request;
  blobs::encode_get_request(request, blobs::RangeRequest{small.blob_hash, blobs::OffsetRanges::whole(blobs::BlobFormat::Raw)});
  const std::string request_hex = encoding::to_hex(request);
  auto& limit = *publisher->state().limit;
  std::vector<pid_t> readers;
  for (int i = 0; i < 8; ++i) {
    std::vector<std::string> args{probe.string(), "peer-raw", node_hex, at_text, std::string(blobs::provider::kAlpn),
                                  request_hex, "--keep-open", "600", "--from", i < 4 ? "127.0.8.1" : "127.0.8.2"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&quiet);
    readers.push_back(pid);
  }
  for (int i = 0; i < 60000 && limit.open(ConnectionKind::Blob) < 8; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(limit.open(ConnectionKind::Blob), 8u);
  // Their answers have come (a small file's, at once); then they are killed.
  std::this_thread::sleep_for(500ms);
  for (auto pid : readers) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::this_thread::sleep_for(caps.give_way_after + 200ms);
  auto other = bind_reader("127.0.8.1");  // behind the same address as half of them
  served_whole(other, {&small});
  rt->block_on(other.close());
  EXPECT_GE(limit.given_way(), 1u);
}

}  // namespace
}  // namespace brennoak::core::transport::peer
