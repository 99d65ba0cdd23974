// Serving pieces on the in-memory twin of the endpoint, where many readers, relay paths and
// path changes are cheap: the report queue's bounds, reader paths, a failed accept step, the
// event counting, retirement of a superseded store and the shutdown of a publisher.
#include <gtest/gtest.h>

#include <thread>

#include "blobs/api/blobs.h"
#include "blobs/store/mem/mem_store.h"
#include "blobs/util/item_channel.h"
#include "core/disk/turns/clock.h"
#include "core/transport/peer/handler.h"
#include "core/transport/peer/local_network.h"
#include "core/transport/peer/publisher.h"
#include "core/transport/peer/report_protocol.h"
#include "platform/peer/memory.h"
#include "platform/blake3/blake3.h"
#include "platform/runtime/select.h"

namespace brennoak::core::transport::peer {
namespace {

using namespace std::chrono_literals;
using runtime::Task;

// One runtime, one in-memory network and one owner endpoint for each test. The members are built
// in this order and destroyed in reverse, so the runtime whose executor the network uses outlives
// both the network and the owner.
struct TwinTest : ::testing::Test {
  std::unique_ptr<runtime::Runtime> rt =
      *runtime::Runtime::build({.workers = 2, .thread_name = "twin", .blocking_threads = 2});
  net::MemNetwork network{rt->executor()};
  net::Endpoint owner = *network.bind(net::BindOptions(net::SecretKey::generate()));
  VorleId vorle_id = [] {
    VorleId v;
    v.bytes.fill(0x42);
    return v;
  }();

  // Also runs after tests whose router shutdown has already closed the owner, so a second close
  // has to be harmless.
  void TearDown() override { rt->block_on(owner.close()); }

  // A new key each time makes every call a different node to the owner, which matters where a rule
  // counts per reader.
  net::Endpoint reader() { return *network.bind(net::BindOptions(net::SecretKey::generate())); }

  // One request on one stream: "answer" when the owner finished, "reset N" when it reset.
  std::string exchange(net::Endpoint from, std::string alpn, std::vector<std::uint8_t> request,
                       bool close = true) {
    return rt->block_on([&]() -> Task<std::string> {
      auto addr = owner.addr();
      auto conn = co_await from.connect(addr, alpn);
      if (!conn) co_return "no connection";
      auto s = co_await conn->open_bi();
      (void)co_await s->send.write_all(request);
      (void)s->send.finish();
      // The results of the writes are ignored because an owner that resets early can make them
      // fail; the outcome is told by the answer side alone.
      auto answer = co_await s->recv.read_to_end(1024);
      // Closed only after the answer was read, since closing earlier could cut it off.
      if (close) conn->close(0, "done");
      if (!answer) co_return answer.error().kind == net::PeerError::Kind::Reset
                               ? "reset " + std::to_string(answer.error().code)
                               : answer.error().message();
      co_return "answer";
    }());
  }
  // A well-formed report request: the vorle id, then the report itself, here a single tag byte.
  // The owner hands on only what follows the id, so report(0) arrives as {0}.
  std::vector<std::uint8_t> report(std::uint8_t tag) {
    std::vector<std::uint8_t> r(vorle_id.bytes.begin(), vorle_id.bytes.end());
    r.push_back(tag);
    return r;
  }
};

TEST_F(TwinTest, ReportQueueHoldsThirtyTwoAndOnePerReader) {
  auto limit = std::make_shared<ConnectionLimit>();
  auto [server, reports] = make_report_server(vorle_id, limit);
  auto router = net::Router::Builder(owner).accept(kReportAlpn, server).spawn();
  std::vector<net::Endpoint> readers;
  // 33 separate readers, because one reader can have only one report waiting and could not fill
  // the queue alone.
  for (int i = 0; i < 33; ++i) readers.push_back(reader());
  // Each exchange finishes before the next begins, so the reports wait in the order of their tags.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(exchange(readers[i], kReportAlpn, report(i)), "answer") << i;
  EXPECT_EQ(exchange(readers[32], kReportAlpn, report(32)), "reset 1");  // the queue is full
  // Taking one report frees two things: a place in the queue and reader 0's right to report again.
  auto first = rt->block_on(reports.recv());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->report, std::vector<std::uint8_t>{0});
  EXPECT_EQ(first->from, readers[0].node_id());
  // A reader whose report still waits is not taken again; one whose report was read is.
  EXPECT_EQ(exchange(readers[1], kReportAlpn, report(99)), "reset 1");
  EXPECT_EQ(exchange(readers[0], kReportAlpn, report(100)), "answer");
  // Wrong requests.
  auto other = reader();
  // The id alone, with no report after it.
  std::vector<std::uint8_t> id(vorle_id.bytes.begin(), vorle_id.bytes.end());
  EXPECT_EQ(exchange(other, kReportAlpn, id), "reset 1");
  auto stranger = report(1);
  // One flipped bit makes this the id of some other vorle.
  stranger[0] ^= 1;
  EXPECT_EQ(exchange(other, kReportAlpn, stranger), "reset 1");
  // An oversized request gets a code of its own, 2, while a full queue, a repeated reader and a
  // malformed request share code 1.
  EXPECT_EQ(exchange(other, kReportAlpn, std::vector<std::uint8_t>(513, 0x42)), "reset 2");
  // The router's shutdown closes the queue: what waits is still read, then the end.
  rt->block_on(router.shutdown());
  int left = 0;
  while (rt->block_on(reports.recv())) ++left;
  // 32 were queued, one was read and reader 0's second took its place: 32 - 1 + 1 = 32. None of
  // the requests that were reset left anything in the queue.
  EXPECT_EQ(left, 32);
  for (auto& r : readers) rt->block_on(r.close());
  rt->block_on(other.close());
}

TEST_F(TwinTest, AFailedAcceptStepHasItsConnectionClosed) {
  auto slot = std::make_shared<RecordSlot>();
  auto server = std::make_shared<RecordServer>(vorle_id, slot, std::make_shared<ConnectionLimit>());
  auto router = net::Router::Builder(owner).accept(kRecordAlpn, server).spawn();
  auto r = reader();
  auto closed = rt->block_on([&]() -> Task<bool> {
    auto addr = owner.addr();
    std::string alpn = kRecordAlpn;
    auto conn = co_await r.connect(addr, alpn);
    auto s = co_await conn->open_bi();
    std::vector<std::uint8_t> some(10, 1);
    (void)co_await s->send.write_all(some);
    (void)s->send.reset(7);  // the owner's read fails
    // This side keeps conn open and never closes it, so the end has to come from the owner. The
    // timeout turns a connection left hanging into an empty result, and so into a failed
    // expectation instead of a test that never ends.
    auto ended = co_await runtime::timeout(5s, conn->closed());
    co_return ended.has_value();
  }());
  EXPECT_TRUE(closed);
  rt->block_on(router.shutdown());
  rt->block_on(r.close());
}

TEST_F(TwinTest, BlobConnectionsAtTheirCapLeaveRoomForRecordsAndIdleOnesLeave) {
  auto slot = std::make_shared<RecordSlot>();
  // Each run has an owner endpoint of its own: the router's shutdown closes it.
  net::Endpoint server;
  // Sets up an owner that takes blob and record connections, runs body while its router is up,
  // then shuts the router down. Both protocols share the one ConnectionLimit, which is what lets
  // body check that a full blob cap does not shut out records.
  auto run = [&](ConnectionCaps caps, auto body) {
    server = *network.bind(net::BindOptions(net::SecretKey::generate()));
    auto limit = std::make_shared<ConnectionLimit>(caps);
    auto handler = spawn_handler_tasks(Serving{}, new_activity_state(), kRelayOnlyAfter, DemandSender{}, server,
                                       init_shared_probe(), *rt, limit);
    auto records = std::make_shared<RecordServer>(vorle_id, slot, limit);
    auto router = net::Router::Builder(server)
                      .accept(blobs::provider::kAlpn, handler)
                      .accept(kRecordAlpn, records)
                      .spawn();
    body(*limit);
    rt->block_on(router.shutdown());
  };
  // Dials and waits until the owner has decided on the connection.
  auto dial = [&](ConnectionLimit& limit, net::Endpoint from, std::string alpn) {
    // Read before dialing, so a decision made while connect is still running is counted too.
    // Connect can succeed before the owner has decided, so a refused reader still gets a
    // connection here and learns of the refusal from its close.
    auto before = limit.decided();
    auto conn = rt->block_on(from.connect(server.addr(), alpn));
    EXPECT_TRUE(conn);
    // Waits about a minute at the most, in steps of 1 ms. It goes by a change in the count, so
    // only one dial may be under way at a time.
    for (int i = 0; i < 60000 && limit.decided() == before; ++i) std::this_thread::sleep_for(1ms);
    return *conn;
  };
  // Blocks until the connection has ended, so it is only for connections the owner is expected to
  // close.
  auto close_reason = [&](net::Connection c) { return rt->block_on(c.closed()).reason; };
  std::vector<net::Endpoint> readers;
  ConnectionCaps caps;
  caps.blob = 4;
  // Far longer than the test runs: the idle connections open no stream, and a short limit would
  // close them and free the places that must stay taken.
  caps.first_stream = 1h;
  run(caps, [&](ConnectionLimit& limit) {
    // Holding the connections here keeps the four places occupied; a dropped connection is closed.
    std::vector<net::Connection> idle;
    for (int i = 0; i < 4; ++i) {
      readers.push_back(reader());
      idle.push_back(dial(limit, readers.back(), blobs::provider::kAlpn));
    }
    readers.push_back(reader());
    // The fifth blob connection against a cap of four. The count below stays at 4, so a refused
    // connection takes no place.
    auto refused = dial(limit, readers.back(), blobs::provider::kAlpn);
    EXPECT_EQ(close_reason(refused), "busy");
    EXPECT_EQ(limit.open(ConnectionKind::Blob), 4u);
    // The record is still answered.
    auto answer = rt->block_on([&]() -> Task<std::vector<std::uint8_t>> {
      // The record request comes from the very reader just refused for blobs, so the refusal
      // concerns the kind of connection and not the reader.
      auto conn = co_await readers.back().connect(server.addr(), std::string(kRecordAlpn));
      if (!conn) co_return std::vector<std::uint8_t>{};
      auto s = co_await conn->open_bi();
      std::vector<std::uint8_t> id(vorle_id.bytes.begin(), vorle_id.bytes.end());
      (void)co_await s->send.write_all(id);
      (void)s->send.finish();
      auto got = co_await s->recv.read_to_end(1024);
      conn->close(0, "done");
      co_return got ? *got : std::vector<std::uint8_t>{};
    }());
    EXPECT_EQ(answer, std::vector<std::uint8_t>{2});  // none published yet
    for (auto& c : idle) c.close(0, "bye");
  });
  // A connection that opens no stream in time is closed and gives its place back.
  caps = ConnectionCaps{};
  // The caps are back at their defaults, so these connections are let in and only the missing
  // stream can end them.
  caps.first_stream = 20ms;
  run(caps, [&](ConnectionLimit& limit) {
    for (std::string alpn : {std::string(blobs::provider::kAlpn), std::string(kRecordAlpn)}) {
      readers.push_back(reader());
      auto conn = dial(limit, readers.back(), alpn);
      EXPECT_EQ(close_reason(conn), "done") << alpn;
    }
    // The reader can see the close before the owner has given the place back, so the counts are
    // polled for a while before they are checked.
    for (int i = 0; i < 60000 && limit.open(ConnectionKind::Blob) + limit.open(ConnectionKind::Exchange) > 0; ++i)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(limit.open(ConnectionKind::Blob), 0u);
    EXPECT_EQ(limit.open(ConnectionKind::Exchange), 0u);
  });
  for (auto& r : readers) rt->block_on(r.close());
}

TEST_F(TwinTest, ReaderPathsSetDirectAtOnceOrRelayOnlyAfterTheirTime) {
  std::vector<net::Endpoint> readers;  // kept open: a dropped endpoint ends its connections
  // Dials the owner and accepts by hand, with no router, so the test holds the owner's end itself.
  // The first path kind is set before dialing because it applies to connections made afterwards.
  // Returns the owner's end first and the reader's second; both must be kept, since dropping
  // either closes the connection.
  auto accepted = [&](net::PathKind first) {
    network.set_first_path(first);
    auto r = reader();
    readers.push_back(r);
    return rt->block_on([&, r]() mutable -> Task<std::pair<net::Connection, net::Connection>> {
      auto addr = owner.addr();
      std::string alpn = kRecordAlpn;
      // Without a router nothing else tells the owner to take this protocol, so it is added before
      // the dial.
      owner.add_alpn(alpn);
      auto dial = co_await r.connect(addr, alpn);
      auto in = co_await owner.accept();
      co_return std::make_pair(*in, *dial);
    }());
  };
  {
    auto a = new_activity_state();
    auto [in, out] = accepted(net::PathKind::Direct);
    // Awaited in place with a 10 s mark: a reader that is direct from the start settles the matter
    // at once.
    rt->block_on(record_reader_paths(in, 10s, a));
    EXPECT_TRUE(a.counters->counters.direct);
    EXPECT_FALSE(a.counters->counters.relay_only);
  }
  {
    auto a = new_activity_state();
    auto [in, out] = accepted(net::PathKind::Relay);
    auto task = runtime::spawn_task(rt->executor(), record_reader_paths(in, 300ms, a));
    // Twice the 300 ms mark, so the mark has passed while the reader was still relayed.
    std::this_thread::sleep_for(600ms);
    {
      // The task is still running and may write the counters, hence the lock; after the join below
      // they are read without it.
      std::lock_guard lock(a.counters->mutex);
      EXPECT_TRUE(a.counters->counters.relay_only);
      EXPECT_FALSE(a.counters->counters.direct);
    }
    auto path = network.open_path(in.id(), net::PathKind::Direct);
    ASSERT_TRUE(path);
    // Opening a direct path is not enough, the connection has to use it. Once selected, direct is
    // recorded and the task ends, which the join waits for.
    network.select_path(in.id(), *path);
    EXPECT_TRUE(rt->block_on(task.join()).ok());
    EXPECT_TRUE(a.counters->counters.direct);
  }
  {
    // Relayed for a while, then direct before the mark: only direct.
    auto a = new_activity_state();
    auto [in, out] = accepted(net::PathKind::Relay);
    auto task = runtime::spawn_task(rt->executor(), record_reader_paths(in, 2s, a));
    // 100 ms is well short of the 2 s mark, so the switch to direct comes before relay_only could
    // be set.
    std::this_thread::sleep_for(100ms);
    auto path = network.open_path(in.id(), net::PathKind::Direct);
    network.select_path(in.id(), *path);
    EXPECT_TRUE(rt->block_on(task.join()).ok());
    EXPECT_TRUE(a.counters->counters.direct);
    EXPECT_FALSE(a.counters->counters.relay_only);
  }
  for (auto& r : readers) rt->block_on(r.close());
}

TEST_F(TwinTest, ARelayedLocalReaderIsDeclinedAtTheSecondTickAndWithdrawnWhenDirect) {
  // A check that says the local network is not permitted, the condition under which a relayed
  // reader is to be reported.
  auto probe = make_probe([] { return std::optional<bool>(false); });
  std::vector<net::Endpoint> readers;
  std::vector<net::Connection> dials;  // kept: a dropped connection is closed
  // Connects a reader with the given first path and starts watch_local_network on the owner's end,
  // with 200 ms between ticks in place of a longer wait. Returns the owner's end, so the test can
  // change its path, and the task, so the test can stop it.
  auto watch = [&](net::PathKind first, std::function<void(bool)> report) {
    network.set_first_path(first);
    auto r = reader();
    readers.push_back(r);
    auto in = rt->block_on([&]() -> Task<net::Connection> {
      auto addr = owner.addr();
      std::string alpn = kRecordAlpn;
      owner.add_alpn(alpn);
      auto dial = co_await r.connect(addr, alpn);
      EXPECT_TRUE(dial);
      dials.push_back(*dial);
      auto accepted = co_await owner.accept();
      co_return *accepted;
    }());
    if (first == net::PathKind::Relay) {
      // A direct path the reader is known by, while the relay stays selected.
      EXPECT_TRUE(network.open_path(in.id(), net::PathKind::Direct));
    }
    auto task = runtime::spawn_task(
        rt->executor(), watch_local_network(in, owner, probe, rt->blocking_pool(), std::move(report), 200ms));
    return std::make_pair(in, std::move(task));
  };
  // Guards the three variables below: the reports arrive on the runtime's threads while the test
  // thread reads them.
  std::mutex mutex;
  std::vector<bool> relayed_reports, direct_reports;
  std::optional<std::chrono::steady_clock::time_point> first_report;
  // Taken before either watch starts, so the time measured to the first report can only come out
  // longer than the real one.
  auto started = std::chrono::steady_clock::now();
  auto [relayed, relayed_task] = watch(net::PathKind::Relay, [&](bool v) {
    std::lock_guard lock(mutex);
    if (!first_report) first_report = std::chrono::steady_clock::now();
    relayed_reports.push_back(v);
  });
  auto [direct, direct_task] = watch(net::PathKind::Direct, [&](bool v) {
    std::lock_guard lock(mutex);
    direct_reports.push_back(v);
  });
  // Polls for up to about 5 s and returns without complaint if the reports do not come; the
  // expectations that follow then fail. The lock is released before each sleep so that a report
  // can get in.
  auto wait_for = [&](std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mutex);
        if (relayed_reports.size() >= n) return;
      }
      std::this_thread::sleep_for(10ms);
    }
  };
  wait_for(1);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(relayed_reports, std::vector<bool>{true});
    ASSERT_TRUE(first_report);
    // Ticks are 200 ms apart; the bound leaves 10 ms of slack for timing.
    EXPECT_GE(*first_report - started, 190ms);  // at the second tick, not the first
    EXPECT_TRUE(direct_reports.empty());        // a direct reader is never reported
  }
  auto paths = relayed.paths().paths;
  // The path opened in watch above: the connection knows it but still runs over the relay until it
  // is selected here.
  auto known = std::find_if(paths.begin(), paths.end(), [](auto& p) { return p.kind == net::PathKind::Direct; });
  ASSERT_NE(known, paths.end());
  network.select_path(relayed.id(), known->id);
  wait_for(2);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(relayed_reports, (std::vector<bool>{true, false}));
    EXPECT_TRUE(direct_reports.empty());
  }
  // Both tasks are stopped and then joined before the test returns, because their callbacks refer
  // to the mutex and the vectors on this stack.
  relayed_task.abort();
  direct_task.abort();
  (void)rt->block_on(relayed_task.join());
  (void)rt->block_on(direct_task.join());
  for (auto& r : readers) rt->block_on(r.close());
}

TEST(DeclinedRuleTest, ReportedAfterTenSecondsAndWithdrawnAtOnce) {
  DeclinedRule rule;
  // The rule is handed the time by its caller, so made-up times stand in for sleeping.
  auto t = std::chrono::steady_clock::time_point{} + 100s;
  EXPECT_EQ(rule.tick(t, false), std::nullopt);
  EXPECT_EQ(rule.tick(t + 10s, true), std::nullopt);  // the first tick it holds
  EXPECT_EQ(rule.tick(t + 20s, true), true);          // the second, 10 s later
  EXPECT_EQ(rule.tick(t + 30s, true), std::nullopt);  // unchanged: not again
  EXPECT_EQ(rule.tick(t + 40s, false), false);
  EXPECT_EQ(rule.tick(t + 50s, true), std::nullopt);  // a new run starts over
  // Three ticks in a run are no trouble by themselves; it is the time that counts. At 55 s the run
  // begun at 50 s is 5 s old and nothing is reported, at 60 s it is 10 s old and is.
  EXPECT_EQ(rule.tick(t + 55s, true), std::nullopt);
  EXPECT_EQ(rule.tick(t + 60s, true), true);
}

TEST(PermissionTest, AnswerIsReusedForFiveSeconds) {
  auto rt = *runtime::Runtime::build({.workers = 1, .thread_name = "perm", .blocking_threads = 1});
  // Atomic because the check is run through the blocking pool, away from the test thread.
  std::atomic<int> runs{0};
  auto probe = make_probe([&] {
    ++runs;
    return std::optional<bool>(false);
  });
  EXPECT_EQ(rt->block_on(local_network_permission(probe, rt->blocking_pool())), false);
  EXPECT_EQ(rt->block_on(local_network_permission(probe, rt->blocking_pool())), false);
  EXPECT_EQ(runs.load(), 1);
  {
    std::lock_guard lock(probe->mutex);
    // Makes the saved answer 6 s older instead of sleeping. That is past the 5 s of reuse, so the
    // next call runs the check a second time.
    probe->last->first -= 6s;
  }
  (void)rt->block_on(local_network_permission(probe, rt->blocking_pool()));
  EXPECT_EQ(runs.load(), 2);
  // The process's own check on Linux always allows.
  EXPECT_EQ(init_shared_probe()->check(), true);
}

TEST(EventCounting, ProgressIsCountedFromTheCumulativePayloadBytes) {
  auto rt = *runtime::Runtime::build({.workers = 1, .thread_name = "ev", .blocking_threads = 1});
  namespace ev = blobs::provider::events;
  auto a = new_activity_state();
  // Room for 8 lets all five updates be sent before anyone reads; with fewer than five places the
  // sending coroutine would block and block_on would not return.
  auto [tx, rx] = blobs::item_channel<ev::TransferUpdate>(8);
  rt->block_on([&, tx = tx]() mutable -> Task<void> {
    co_await tx.send(ev::TransferStarted{0, Hash{}, 100000});
    co_await tx.send(ev::TransferProgress{16384, 16384});
    co_await tx.send(ev::TransferProgress{65536, 65536});
    // A ranged get: the end offset is far into the blob, the payload is what was sent.
    co_await tx.send(ev::TransferProgress{900000, 70000});
    co_await tx.send(ev::TransferCompleted{});
  }());
  { auto gone = std::move(tx); }
  // Returns once the queue is drained and no sender is left, so the coroutine's copy and tx itself
  // both have to be gone by now.
  rt->block_on(get_progress_task(std::move(rx), a));
  // The payload figures are running totals, so each adds only its rise: 16384 + 49152 + 4464 =
  // 70000. Summing the totals would give 151920, and counting by end offset 900000.
  EXPECT_EQ(a.counters->counters.sent, 70000u);
  EXPECT_TRUE(a.counters->counters.sent_at);
}

TEST_F(TwinTest, ASupersededStoreFinishesItsReadThenShutsDown) {
  Serving serving;
  auto old_store = blobs::store::mem_store_new(*rt);
  auto new_store = blobs::store::mem_store_new(*rt);
  Hash h;
  h.bytes.fill(1);
  served_insert(serving, 1, old_store);
  mark_ready(serving, 1, h);
  set_served_hashes(serving, {h});
  // Kept alive on purpose: the Serve carries the in-flight mark of store 1, which holds up its
  // retirement below.
  auto reading = decide_get(serving, h, true);
  ASSERT_TRUE(std::holds_alternative<blobs::provider::Serve>(reading));
  served_insert(serving, 2, new_store);
  auto task = runtime::spawn_task(rt->executor(), retire_manifest_store(serving, 1, old_store));
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(serving.state->mutex);
    ASSERT_TRUE(serving.state->held.contains(1));
    EXPECT_TRUE(serving.state->held.at(1).leaving);
  }
  // The hash is still served, so the answer is to wait and not a refusal: store 1 is leaving and
  // store 2 has nothing ready yet.
  EXPECT_TRUE(std::holds_alternative<blobs::provider::Hold>(decide_get(serving, h, true)));
  EXPECT_FALSE(old_store.is_closed());
  // Assigning over the Serve destroys it and its in-flight mark, which was what the retiring task
  // waited for.
  reading = blobs::provider::Refuse{};  // the read ends
  EXPECT_TRUE(rt->block_on(task.join()).ok());
  EXPECT_FALSE(serving.state->held.contains(1));
  EXPECT_TRUE(old_store.is_closed());
  // With no read running it goes at once.
  auto task2 = runtime::spawn_task(rt->executor(), retire_manifest_store(serving, 2, new_store));
  EXPECT_TRUE(rt->block_on(task2.join()).ok());
  EXPECT_TRUE(new_store.is_closed());
}

TEST_F(TwinTest, ShutdownStopsEverythingInOrder) {

  // Named after the owner's freshly made node id, so separate runs do not share a cache folder.
  auto cache = std::filesystem::temp_directory_path() / ("brennoak-twin-" + owner.node_id().short_hex());
  auto publisher = start_publisher(*rt, owner, PublisherOptions{vorle_id, cache,
                                                                disk::new_disk_turns(disk::system_turn_clock()),
                                                                kRelayOnlyAfter});
  auto manifest = std::make_shared<const Manifest>(Manifest{"v", false, {}});
  auto bytes = *encode_manifest(*manifest);
  SignedManifestRecord record;
  record.record.vorle_id = vorle_id;
  record.record.seq = 1;
  // Hashes the very bytes that are published, so the record names the blob readers will fetch.
  record.record.manifest_hash = Hash{blake3::hash(std::span<const std::uint8_t>(bytes))};
  ASSERT_TRUE(rt->block_on(publish_served_version(publisher, bytes, manifest, record)));
  ReadyVersion version;
  version.files = manifest;
  serve_version_files(publisher, make_none_cipher(), std::move(version));
  // The store handles are copied out before the shutdown, so they can be asked afterwards whether
  // they were closed.
  auto manifest_store = publisher.state().manifest_store->second;
  auto made_store = publisher.state().made_store->store;
  auto reports = publisher.take_reports();
  auto activity = publisher.watch_activity();
  // A reader connected while the serving stops.
  auto r = reader();
  auto conn = rt->block_on([&]() -> Task<net::Result<net::Connection>> {
    auto addr = owner.addr();
    std::string alpn = blobs::provider::kAlpn;
    co_return co_await r.connect(addr, alpn);
  }());
  ASSERT_TRUE(conn);
  rt->block_on(shutdown_publisher(publisher));
  EXPECT_TRUE(publisher.state().activity_task.is_finished());
  EXPECT_TRUE(publisher.state().served.disks->stopped->load());
  EXPECT_TRUE(publisher.state().router->is_shut_down());
  EXPECT_TRUE(manifest_store.is_closed());
  EXPECT_TRUE(made_store.is_closed());
  // An empty answer means the report queue is closed and nothing is left in it.
  EXPECT_FALSE(rt->block_on(reports->recv()));
  // The reader did not close its connection, so its end within 5 s shows that the owner's shutdown
  // reached it.
  EXPECT_TRUE(rt->block_on(runtime::timeout(5s, conn->closed())));
  rt->block_on(r.close());
  std::filesystem::remove_all(cache);
}

}  // namespace
}  // namespace brennoak::core::transport::peer
