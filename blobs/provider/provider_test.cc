#include "blobs/provider/provider.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "blobs/api/blobs.h"
#include "blobs/get/fetch.h"
#include "blobs/provider/protocol.h"
#include "blobs/store/fs/store.h"
#include "blobs/store/mem/mem_store.h"
#include "blobs/store/util/partial_mem_storage.h"
#include "blobs/util/memory_stream.h"
#include "blobs/util/stream.h"
#include "blobs/util/varint.h"
#include "platform/blake3/blake3.h"
#include "platform/runtime/select.h"
#include "platform/verified/verified.h"
#include "tests/support/blobs/blob_import.h"
#include "tests/support/temp_dir.h"

namespace brennoak::blobs::provider {
namespace {

using runtime::Task;
using namespace std::chrono_literals;
namespace ev = events;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 13 + seed + i / 1013);
  return v;
}
Hash hash_of(std::span<const std::uint8_t> d) { return Hash{blake3::hash(d)}; }

// The verified stream the platform encoder makes for `ranges` of `data`.
std::vector<std::uint8_t> expected_stream(const std::vector<std::uint8_t>& data,
                                          const ChunkSet& ranges) {
  auto ob = verified::hash_and_outboard(data);
  verified::MemoryReadAt d(data), o(ob.outboard);
  return *verified::encode_stream(data.size(), ranges, d, o);
}

// A get request's wire bytes for the root blob alone.
std::vector<std::uint8_t> single_get(const Hash& h, const ChunkSet& ranges) {
  std::vector<std::uint8_t> out{0};
  out.insert(out.end(), h.bytes.begin(), h.bytes.end());
  put_varint(out, 2);
  put_varint(out, 0);
  encode_range_spec(out, ranges);
  put_varint(out, 1);
  put_varint(out, 0);
  return out;
}

struct Exchange {
  std::vector<std::uint8_t> data;
  std::optional<std::uint64_t> reset;  // the code the provider reset the stream with
  bool ended = false;                  // the provider finished the stream
};

// Opens a stream, sends `request` (finishing unless told not to) and reads the answer to its end.
Task<Exchange> exchange(peer::Connection conn, std::vector<std::uint8_t> request,
                        bool finish = true) {
  Exchange out;
  auto bi = co_await conn.open_bi();
  if (!bi) co_return out;
  if (!request.empty()) (void)co_await bi->send.write_all(request);
  if (finish) (void)bi->send.finish();
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto r = co_await bi->recv.read(buf);
    if (!r) {
      if (r.error().kind == peer::PeerError::Kind::Reset) out.reset = r.error().code;
      break;
    }
    if (!*r) {
      out.ended = true;
      break;
    }
    out.data.insert(out.data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**r));
  }
  co_return out;
}

class CountingMark final : public InFlightMark {
 public:
  explicit CountingMark(std::atomic<int>* n) : n_(n) { ++*n_; }
  ~CountingMark() override { --*n_; }

 private:
  std::atomic<int>* n_;
};

// Stand-in owner hooks: answers as told and records what the provider told it.
class RecordingHooks final : public AccessHooks {
 public:
  enum class Answer { Serve, Hold, Refuse };
  RecordingHooks(api::Store store, runtime::BlockingPool* pool)
      : store_(std::move(store)), pool_(pool) {}

  GetDecision decide_get(const Hash&, bool single_blob) override {
    std::lock_guard lock(mutex_);
    if (!single_blob || answer == Answer::Refuse) return Refuse{};
    if (answer == Answer::Hold) return Hold{};
    Serve serve{store_, std::nullopt, std::make_unique<CountingMark>(&marks)};
    if (probe_answer) {
      bool a = *probe_answer;
      serve.probe = ReadinessProbe{[a](const Hash&) { return a; }, pool_};
    }
    return serve;
  }
  void put_demand(DemandNote note) override {
    std::lock_guard lock(mutex_);
    demand.push_back(note);
  }
  void touch_activity(std::uint64_t) override { note("touch"); }
  void activity_start_transfer(std::uint64_t) override { note("start"); }
  void activity_end_transfer(std::uint64_t) override { note("end"); }

  std::vector<std::string> take_activity() {
    std::lock_guard lock(mutex_);
    return std::exchange(activity, {});
  }
  std::vector<DemandNote> take_demand() {
    std::lock_guard lock(mutex_);
    return std::exchange(demand, {});
  }

  Answer answer = Answer::Serve;
  std::optional<bool> probe_answer;
  std::atomic<int> marks{0};

 private:
  void note(std::string s) {
    std::lock_guard lock(mutex_);
    activity.push_back(std::move(s));
  }
  std::mutex mutex_;
  std::vector<DemandNote> demand;
  std::vector<std::string> activity;
  api::Store store_;
  runtime::BlockingPool* pool_;
};

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = runtime::Runtime::build(
        {.workers = 3, .thread_name = "provider-test", .blocking_threads = 1});
    ASSERT_TRUE(rt);
    rt_ = std::move(*rt);
    store_.emplace(store::mem_store_new(*rt_));
    hooks_ = std::make_shared<RecordingHooks>(*store_, &rt_->blocking_pool());
  }
  void TearDown() override {
    for (auto& c : conns_) c.close(0, "done");
    rt_->block_on(api::shutdown(*store_));
    rt_->shutdown();
  }
  Hash add(const std::vector<std::uint8_t>& data) {
    api::AddBytesOptions opts{Bytes(data)};
    auto tagged = rt_->block_on([](api::Store s, api::AddBytesOptions o) -> Task<bool> {
      auto t = co_await api::add_bytes(std::move(s), std::move(o)).with_tag();
      co_return t.has_value();
    }(*store_, std::move(opts)));
    EXPECT_TRUE(tagged);
    return hash_of(data);
  }
  // A connection whose far end is served with these events and options.
  peer::Connection connect(ev::EventSender events = ev::EventSender(), ServeOptions options = {},
                           std::shared_ptr<AccessHooks> hooks = nullptr) {
    auto [client, server] = memory_connection_pair(rt_->executor());
    if (!hooks) hooks = hooks_;
    asio::co_spawn(rt_->executor(),
                   serve_peer_connection(server, std::move(events), hooks, options),
                   asio::detached);
    conns_.push_back(client);
    return client;
  }
  Exchange ask(peer::Connection c, std::vector<std::uint8_t> request, bool finish = true) {
    return rt_->block_on(exchange(std::move(c), std::move(request), finish));
  }

  std::unique_ptr<runtime::Runtime> rt_;
  std::optional<api::Store> store_;
  std::shared_ptr<RecordingHooks> hooks_;
  std::vector<peer::Connection> conns_;
};

TEST_F(ProviderTest, TheAnswerIsTheVerifiedStreamOfTheAskedRanges) {
  struct Case {
    std::size_t size;
    ChunkSet ranges;
  } cases[] = {
      {0, ChunkSet::all()},
      {1000, ChunkSet::all()},
      {16384, ChunkSet::all()},
      {16385, ChunkSet::all()},
      {300000, ChunkSet::all()},
      {300000, ChunkSet::range(40, 90)},  // a middle range
      {300000, ChunkSet::from(292)},      // the last chunk only
      {300000,
       ChunkSet::range(1ull << 62, (1ull << 62) + 5)},  // far beyond the end: the size is proven
      {300000, ChunkSet::range(3, 4) | ChunkSet::range(200, 201)},
  };
  auto conn = connect();
  for (const auto& c : cases) {
    auto data = pattern(c.size, static_cast<std::uint8_t>(c.size));
    Hash h = add(data);
    auto out = ask(conn, single_get(h, c.ranges));
    EXPECT_TRUE(out.ended) << c.size << " " << c.ranges.to_string();
    EXPECT_EQ(out.data, expected_stream(data, c.ranges)) << c.size << " " << c.ranges.to_string();
  }
  // A 16,384-byte blob asked whole: the header and one leaf, nothing else.
  auto data = pattern(16384, 7);
  auto out = ask(conn, single_get(add(data), ChunkSet::all()));
  ASSERT_EQ(out.data.size(), 8u + 16384u);
  EXPECT_EQ(std::vector<std::uint8_t>(out.data.begin(), out.data.begin() + 8),
            (std::vector<std::uint8_t>{0, 0x40, 0, 0, 0, 0, 0, 0}));

  // Empty root ranges: served with nothing, the stream simply finished.
  auto none = ask(conn, single_get(add(pattern(5000)), ChunkSet()));
  EXPECT_TRUE(none.ended);
  EXPECT_TRUE(none.data.empty());
  EXPECT_EQ(hooks_->marks.load(), 0);
}

TEST_F(ProviderTest, AWholeBlobIsWhatB3sumHashes) {
  if (!testing::have_program("b3sum")) GTEST_SKIP() << "b3sum is not installed";
  auto data = pattern(200000, 3);
  Hash h = add(data);
  auto out = ask(connect(), single_get(h, ChunkSet::all()));
  ASSERT_TRUE(out.ended);
  auto items = verified::decode_stream(h.bytes, ChunkSet::all(), out.data);
  ASSERT_TRUE(items) << items.error().message();
  std::vector<std::uint8_t> payload;
  for (const auto& item : *items) {
    if (auto* l = std::get_if<verified::LeafItem>(&item))
      payload.insert(payload.end(), l->data.begin(), l->data.end());
  }
  ASSERT_EQ(payload.size(), data.size());
  testing::TempDir dir;
  auto file = dir.path() / "received";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(payload.data()),
             static_cast<std::streamsize>(payload.size()));
  auto sum = testing::run_command({"b3sum", "--no-names", file.string()});
  ASSERT_EQ(sum.status, 0) << sum.err;
  EXPECT_EQ(sum.out.substr(0, 64), h.to_hex());
}

std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct MalformedCase {
  const char* what;
  std::vector<std::uint8_t> request;
  std::uint64_t code;
};

// Requests that must be refused, each with its code, for a blob `h` the provider has.
std::vector<MalformedCase> malformed_requests(const Hash& h) {
  std::vector<std::uint8_t> hb(h.bytes.begin(), h.bytes.end());
  auto good = single_get(h, ChunkSet::all());
  std::vector<std::uint8_t> over_cap = good;
  over_cap.resize(1 + kMaxRequestBody + 1, 0xAA);
  std::vector<std::uint8_t> huge_varint(1, 8);
  huge_varint.insert(huge_varint.end(), 11, 0xff);
  std::vector<std::uint8_t> long_prefix{8};
  put_varint(long_prefix, kMaxRequestBody + 1);
  std::vector<std::uint8_t> overflow_offsets = cat({{0}, hb, {2}});
  put_varint(overflow_offsets, UINT64_MAX);
  overflow_offsets.push_back(0);
  overflow_offsets.push_back(1);
  overflow_offsets.push_back(0);
  std::vector<std::uint8_t> overflow_bounds = cat({{0}, hb, {2, 0, 2}});
  put_varint(overflow_bounds, UINT64_MAX);
  put_varint(overflow_bounds, 2);
  overflow_bounds.insert(overflow_bounds.end(), {1, 0});
  std::vector<std::uint8_t> push = cat({{8, 37}, hb, {2, 0, 1, 0, 1, 0}, {1, 2, 3, 4, 5}});

  return {
      {"nothing at all", {}, kRefused},
      {"kind byte 5", {5}, kRefused},
      {"kind byte 200", {200, 1}, kRefused},
      {"kind byte 10", {10}, kRefused},
      {"body over the cap", over_cap, kRefused},
      {"hash cut short", cat({{0}, std::vector<std::uint8_t>(hb.begin(), hb.begin() + 10)}),
       kRefused},
      {"count larger than the body", cat({{0}, hb, {100, 0, 1, 0}}), kRefused},
      {"range count larger than the body", cat({{0}, hb, {2, 0, 90, 1}}), kRefused},
      {"offsets that overflow", overflow_offsets, kRefused},
      {"boundaries that overflow", overflow_bounds, kRefused},
      {"observe", cat({{1}, hb, {1, 0}}), kRefused},
      {"push", push, kRefused},
      {"get-many", cat({{9, 1}, hb, {2, 0, 1, 0, 1, 0}}), kRefused},
      {"push varint too long", huge_varint, kRefused},
      {"push length over the cap", long_prefix, kRefused},
      {"whole sequence, not the root alone", cat({{0}, hb, {1, 0, 1, 0}}), kRefused},
  };
}

TEST_F(ProviderTest, MalformedRequestsAreRefusedAndServingGoesOn) {
  auto data = pattern(40000, 5);
  Hash h = add(data);
  auto good = single_get(h, ChunkSet::all());
  auto padded = [&](std::size_t body) {
    auto r = good;
    r.resize(1 + body, 0xAA);  // bytes after the last entry are ignored
    return r;
  };
  auto cases = malformed_requests(h);
  auto conn = connect();
  for (const auto& c : cases) {
    auto out = ask(conn, c.request);
    EXPECT_EQ(out.reset, c.code) << c.what;
    EXPECT_TRUE(out.data.empty()) << c.what;
  }
  EXPECT_TRUE(hooks_->take_demand().empty());
  EXPECT_TRUE(hooks_->take_activity().empty());

  // A body of exactly the cap decodes; the same connection still serves.
  auto full = ask(conn, padded(kMaxRequestBody));
  EXPECT_TRUE(full.ended);
  EXPECT_EQ(full.data, expected_stream(data, ChunkSet::all()));
  auto again = ask(conn, good);
  EXPECT_EQ(again.data, expected_stream(data, ChunkSet::all()));
  EXPECT_EQ(hooks_->take_activity(), (std::vector<std::string>{"start", "end", "start", "end"}));
}

TEST_F(ProviderTest, ASilentPeerIsResetAtTheDeadline) {
  auto conn = connect(ev::EventSender(), ServeOptions{200ms});
  auto h = add(pattern(100));
  auto part = single_get(h, ChunkSet::all());
  part.resize(10);
  auto t0 = std::chrono::steady_clock::now();
  auto silent =
      asio::co_spawn(rt_->executor(), exchange(conn, part, /*finish=*/false), asio::use_future);
  // Streams of one connection are served side by side: another request is answered meanwhile.
  auto other = ask(conn, single_get(h, ChunkSet::all()));
  EXPECT_TRUE(other.ended);
  EXPECT_EQ(silent.wait_for(0s), std::future_status::timeout);
  ASSERT_EQ(silent.wait_for(10s), std::future_status::ready);
  auto out = silent.get();
  EXPECT_EQ(out.reset, kRefused);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 190ms);
  // A whole request that never ends its side is no better.
  auto unended = ask(conn, single_get(h, ChunkSet::all()), false);
  EXPECT_EQ(unended.reset, kRefused);
  EXPECT_TRUE(unended.data.empty());
}

// The requests of one connection share one watch of their deadlines: each is cut off at its own,
// counted from its own start, and the watch starts again for a request after it went quiet.
TEST_F(ProviderTest, EachSilentRequestIsResetAtItsOwnDeadline) {
  auto conn = connect(ev::EventSender(), ServeOptions{300ms});
  auto h = add(pattern(100));
  auto part = single_get(h, ChunkSet::all());
  part.resize(10);
  auto silent = [&] {
    return asio::co_spawn(
        rt_->executor(),
        [](peer::Connection c, std::vector<std::uint8_t> req) -> Task<std::pair<Exchange, std::chrono::nanoseconds>> {
          auto t0 = std::chrono::steady_clock::now();
          auto out = co_await exchange(std::move(c), std::move(req), /*finish=*/false);
          co_return std::pair{std::move(out), std::chrono::steady_clock::now() - t0};
        }(conn, part),
        asio::use_future);
  };
  auto first = silent();
  std::this_thread::sleep_for(150ms);
  auto second = silent();  // its deadline comes after the first one's
  EXPECT_TRUE(ask(conn, single_get(h, ChunkSet::all())).ended);
  for (auto* f : {&first, &second}) {
    ASSERT_EQ(f->wait_for(10s), std::future_status::ready);
    auto [out, took] = f->get();
    EXPECT_EQ(out.reset, kRefused);
    EXPECT_TRUE(out.data.empty());
    EXPECT_GE(took, 290ms);
  }
  // Long after the last deadline, with no read left to watch.
  std::this_thread::sleep_for(400ms);
  auto later = silent();
  ASSERT_EQ(later.wait_for(10s), std::future_status::ready);
  auto [out, took] = later.get();
  EXPECT_EQ(out.reset, kRefused);
  EXPECT_GE(took, 290ms);
  EXPECT_TRUE(ask(conn, single_get(h, ChunkSet::all())).ended);
}

TEST_F(ProviderTest, AReaderThatTakesNothingIsResetAndLetGo) {
  ServeOptions options;
  options.stall_timeout = 100ms;
  auto conn = connect(ev::EventSender(), options);
  auto big = add(pattern(2 << 20));  // far more than a stream holds unread
  auto small = add(pattern(100, 2));
  auto stalled = rt_->block_on([](peer::Connection c, std::vector<std::uint8_t> req) -> Task<std::optional<peer::BiStream>> {
    auto bi = co_await c.open_bi();
    if (!bi) co_return std::nullopt;
    (void)co_await bi->send.write_all(req);
    (void)bi->send.finish();
    co_return std::move(*bi);
  }(conn, single_get(big, ChunkSet::all())));
  ASSERT_TRUE(stalled);
  // Nothing is read until the provider has given the transfer up.
  std::vector<std::string> seen;
  for (int i = 0; i < 60000 && std::find(seen.begin(), seen.end(), "end") == seen.end(); ++i) {
    for (auto& a : hooks_->take_activity()) seen.push_back(a);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(std::find(seen.begin(), seen.end(), "end"), seen.end());
  // What went out before arrives, then the reset that asks to come back later.
  auto rest = rt_->block_on([](peer::RecvStream& recv) -> Task<Exchange> {
    Exchange out;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto r = co_await recv.read(buf);
      if (!r) {
        if (r.error().kind == peer::PeerError::Kind::Reset) out.reset = r.error().code;
        co_return out;
      }
      if (!*r) {
        out.ended = true;
        co_return out;
      }
      out.data.insert(out.data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**r));
    }
  }(stalled->recv));
  EXPECT_EQ(rest.reset, kNotReady);
  EXPECT_LT(rest.data.size(), std::size_t{2} << 20);
  // The connection serves on.
  EXPECT_TRUE(ask(conn, single_get(small, ChunkSet::all())).ended);
}

TEST_F(ProviderTest, HeldAndProbedRequestsAskToComeBack) {
  auto data = pattern(3000);
  Hash h = add(data);
  auto conn = connect();

  hooks_->answer = RecordingHooks::Answer::Hold;
  EXPECT_EQ(ask(conn, single_get(h, ChunkSet::all())).reset, kNotReady);
  auto held = hooks_->take_demand();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_FALSE(held[0].servable);
  EXPECT_EQ(held[0].hash, h);
  EXPECT_EQ(hooks_->take_activity(), std::vector<std::string>{"touch"});

  hooks_->answer = RecordingHooks::Answer::Refuse;
  EXPECT_EQ(ask(conn, single_get(h, ChunkSet::all())).reset, kRefused);
  EXPECT_TRUE(hooks_->take_demand().empty());

  hooks_->answer = RecordingHooks::Answer::Serve;
  hooks_->probe_answer = false;
  EXPECT_EQ(ask(conn, single_get(h, ChunkSet::all())).reset, kNotReady);
  // The note goes out after the probe with its answer: held.
  auto probed = hooks_->take_demand();
  ASSERT_EQ(probed.size(), 1u);
  EXPECT_FALSE(probed[0].servable);
  EXPECT_EQ(hooks_->take_activity(), std::vector<std::string>{"touch"});
  EXPECT_EQ(hooks_->marks.load(), 0);

  hooks_->probe_answer = true;
  auto served = ask(conn, single_get(h, ChunkSet::all()));
  EXPECT_EQ(served.data, expected_stream(data, ChunkSet::all()));
  auto sent = hooks_->take_demand();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].servable);
  EXPECT_EQ(hooks_->take_activity(), (std::vector<std::string>{"start", "end"}));
  EXPECT_EQ(hooks_->marks.load(), 0);
}

// ---- Provider events ----

struct Seen {
  std::vector<std::size_t> kinds;  // event kinds in order
  std::vector<ev::TransferUpdate> updates;
  bool updates_closed = false;
};

// Takes one request event, answers it as told and collects its updates to the end.
Task<Seen> handle_one(runtime::Receiver<ev::ProviderEvent> rx,
                      std::optional<ev::EventAnswer> answer, bool drop_answer,
                      int throttle_limit_at) {
  Seen seen;
  std::optional<ItemReceiver<ev::TransferUpdate>> updates;
  int asks = 0;
  for (;;) {
    auto e = co_await rx.recv();
    if (!e) break;
    if (std::holds_alternative<ev::Closed>(*e))
      continue;  // the connection's end, not the request's
    seen.kinds.push_back(e->index());
    if (auto* g = std::get_if<ev::Get>(&*e)) {
      updates.emplace(std::move(g->updates));
      if (drop_answer) {
        auto dropped = std::move(g->answer);
        break;
      }
      std::move(g->answer).send(*answer);
      if (!*answer || throttle_limit_at == 0) break;
    } else if (auto* n = std::get_if<ev::GetNotice>(&*e)) {
      updates.emplace(std::move(n->updates));
      if (throttle_limit_at == 0) break;
    } else if (auto* t = std::get_if<ev::ThrottleAsk>(&*e)) {
      EXPECT_EQ(t->size, 16384u);
      if (++asks == throttle_limit_at) {
        std::move(t->answer).send(std::unexpected(ev::RefusalReason::Limit));
        break;
      }
      std::move(t->answer).send(ev::EventAnswer{});
    }
  }
  if (updates) {
    for (;;) {
      auto u = co_await updates->recv();
      if (!u) break;
      seen.updates.push_back(std::move(*u));
    }
    seen.updates_closed = true;
  }
  co_return seen;
}

TEST_F(ProviderTest, EventsFollowTheMask) {
  auto data = pattern(100000, 2);  // 7 leaves
  Hash h = add(data);
  auto stream = expected_stream(data, ChunkSet::all());
  using M = ev::RequestMode;
  struct Case {
    const char* what;
    ev::EventMask mask;
    std::optional<ev::EventAnswer> answer;
    bool drop_answer;
    int throttle_limit_at;
    std::optional<std::uint64_t> reset;
    std::vector<std::size_t> kinds;
    bool updates;  // Start, Advances and Finish or Abort arrive
  } cases[] = {
      {"none", {.get = M::None}, {}, false, 0, {}, {}, false},
      {"notify", {.get = M::Notify}, {}, false, 0, {}, {4}, false},
      {"notify and log", {.get = M::NotifyLog}, {}, false, 0, {}, {4}, true},
      {"intercept allowed", {.get = M::Intercept}, ev::EventAnswer{}, false, 0, {}, {3}, false},
      {"intercept and log", {.get = M::InterceptLog}, ev::EventAnswer{}, false, 0, {}, {3}, true},
      {"intercept limit",
       {.get = M::Intercept},
       std::unexpected(ev::RefusalReason::Limit),
       false,
       0,
       kNotReady,
       {3},
       false},
      {"intercept permission",
       {.get = M::Intercept},
       std::unexpected(ev::RefusalReason::Permission),
       false,
       0,
       kRefused,
       {3},
       false},
      {"answer dropped", {.get = M::Intercept}, {}, true, 0, kOwnerFailed, {3}, false},
      {"disabled", {.get = M::Disabled}, {}, false, 0, kRefused, {}, false},
      {"throttled at the third leaf",
       {.get = M::NotifyLog, .throttle = ev::ThrottleMode::Intercept},
       {},
       false,
       3,
       kNotReady,
       {4, 11, 11, 11},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [tx, rx] = runtime::channel<ev::ProviderEvent>(32);
    auto conn = connect(ev::EventSender(std::move(tx), c.mask));
    auto handler = asio::co_spawn(
        rt_->executor(), handle_one(std::move(rx), c.answer, c.drop_answer, c.throttle_limit_at),
        asio::use_future);
    auto out = ask(conn, single_get(h, ChunkSet::all()));
    conn.close(0, "done");  // the connection's end drops the provider's event sender
    ASSERT_EQ(handler.wait_for(10s), std::future_status::ready);
    Seen seen = handler.get();
    EXPECT_EQ(out.reset, c.reset);
    if (!c.reset) {
      EXPECT_EQ(out.data, stream);
    }
    EXPECT_EQ(seen.kinds, c.kinds);
    if (!c.kinds.empty()) {
      EXPECT_TRUE(seen.updates_closed);
    }
    if (!c.updates) {
      EXPECT_TRUE(seen.updates.empty());
      continue;
    }
    ASSERT_GE(seen.updates.size(), 2u);
    auto* start = std::get_if<ev::TransferStarted>(&seen.updates.front());
    ASSERT_TRUE(start);
    EXPECT_EQ(start->index, 0u);
    EXPECT_EQ(start->hash, h);
    EXPECT_EQ(start->size, data.size());
    std::uint64_t last_payload = 0;
    for (std::size_t i = 1; i + 1 < seen.updates.size(); ++i) {
      auto* p = std::get_if<ev::TransferProgress>(&seen.updates[i]);
      ASSERT_TRUE(p);
      EXPECT_GT(p->payload_bytes_written, last_payload);
      last_payload = p->payload_bytes_written;
    }
    if (c.reset) {
      auto* aborted = std::get_if<ev::TransferAborted>(&seen.updates.back());
      ASSERT_TRUE(aborted);
      EXPECT_EQ(aborted->tally.payload_bytes_written,
                3u * 16384u);  // each question follows its leaf
    } else {
      EXPECT_EQ(seen.updates.size(), 1u + 7u + 1u);
      auto* done = std::get_if<ev::TransferCompleted>(&seen.updates.back());
      ASSERT_TRUE(done);
      EXPECT_EQ(done->tally.payload_bytes_written, data.size());
      EXPECT_EQ(done->tally.other_bytes_written, stream.size() - data.size());
      EXPECT_EQ(done->tally.bytes_read, 0u);
    }
  }
}

TEST_F(ProviderTest, ASlowEventHandlerNeverHoldsServingUp) {
  auto data = pattern(1 << 20, 9);  // 64 leaves, more than an update channel holds
  Hash h = add(data);
  auto stream = expected_stream(data, ChunkSet::all());

  // A handler that takes nothing at all: its full channel misses the request.
  {
    auto [tx, rx] = runtime::channel<ev::ProviderEvent>(1);
    ASSERT_TRUE(tx.try_send(ev::ProviderEvent(ev::Closed{99})));
    auto out = ask(connect(ev::EventSender(std::move(tx), {.get = ev::RequestMode::NotifyLog})),
                   single_get(h, ChunkSet::all()));
    EXPECT_EQ(out.data, stream);
    ASSERT_TRUE(rx.try_recv().has_value());
    EXPECT_FALSE(rx.try_recv().has_value());
  }
  // A handler that takes the request but reads its updates only afterwards: progress is
  // dropped, the start and the final tally are not.
  {
    auto [tx, rx] = runtime::channel<ev::ProviderEvent>(32);
    auto conn = connect(ev::EventSender(std::move(tx), {.get = ev::RequestMode::NotifyLog}));
    auto out = ask(conn, single_get(h, ChunkSet::all()));
    EXPECT_EQ(out.data, stream);
    auto e = rx.try_recv();
    ASSERT_TRUE(e);
    auto* notice = std::get_if<ev::GetNotice>(&*e);
    ASSERT_TRUE(notice);
    std::vector<ev::TransferUpdate> updates;
    while (auto u = notice->updates.try_recv()) updates.push_back(std::move(*u));
    ASSERT_GE(updates.size(), 2u);
    EXPECT_LE(updates.size(), ev::kUpdateChannelSize);
    EXPECT_TRUE(std::holds_alternative<ev::TransferStarted>(updates.front()));
    auto* done = std::get_if<ev::TransferCompleted>(&updates.back());
    ASSERT_TRUE(done);
    EXPECT_EQ(done->tally.payload_bytes_written, data.size());
  }
}

// A store that answers an export with a size and then, when given one, a last error item, and
// ends the stream without done.
Task<void> truncating_store(ItemReceiver<api::Command> rx, std::optional<IoError> last) {
  for (;;) {
    auto cmd = co_await rx.recv();
    if (!cmd) co_return;
    if (auto* m = std::get_if<api::ExportBaoMsg>(&*cmd)) {
      api::EncodedItem size(api::EncodedSize{20000});
      co_await m->tx.send(std::move(size));
      if (last) co_await m->tx.send(api::EncodedItem(*last));
    }
  }
}

// An export cut short, or ended by the store's own error, is reset, never finished: code 3, but
// 2 (ask again later) when the store gave up on a reader that took nothing.
TEST_F(ProviderTest, AnExportCutShortIsResetNotFinished) {
  struct Case {
    std::optional<IoError> last;
    std::uint64_t reset;
  };
  for (const auto& c : {Case{std::nullopt, kOwnerFailed}, Case{IoError::custom(IoKind::Other, "broken"), kOwnerFailed},
                        Case{stalled_error(), kNotReady}}) {
    auto [tx, rx] = item_channel<api::Command>(4);
    asio::co_spawn(rt_->executor(), truncating_store(std::move(rx), c.last), asio::detached);
    api::Store fake(std::move(tx));
    auto conn = connect(ev::EventSender(), {}, serve_everything(fake));
    auto out = ask(conn, single_get(Hash{}, ChunkSet::all()));
    EXPECT_EQ(out.reset, c.reset) << (c.last ? c.last->message() : "cut short");
  }
}

// ---- Compact-serialisation helpers ----

TEST(Protocol, HashesAndIoErrors) {
  Hash h;
  for (std::size_t i = 0; i < 32; ++i) h.bytes[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> out;
  serialize_hash_bytes(h, out);
  EXPECT_EQ(out, std::vector<std::uint8_t>(h.bytes.begin(), h.bytes.end()));
  // 32 bytes read; the format byte of a HashAndFormat would then be missing.
  std::size_t pos = 0;
  EXPECT_EQ(read_hash_bytes(out, pos), h);
  EXPECT_EQ(pos, 32u);
  pos = 0;
  auto short_hash = read_hash_bytes(std::span(out).first(31), pos);
  ASSERT_FALSE(short_hash);
  EXPECT_EQ(short_hash.error().message(), "unexpected end of input");
  EXPECT_EQ(pos, 31u);

  struct Case {
    std::vector<std::uint8_t> wire;
    std::optional<IoKind> kind;  // none: the read fails
    std::string text;
  } cases[] = {
      {{25, 1, 'x'}, IoKind::Other, "x"},
      {{200, 1, 'x'}, IoKind::Other, "x"},
      {{16, 0}, IoKind::Other, ""},
      {{23, 2, 'n', 'o'}, IoKind::NotFound, "no"},
      {{35, 0}, IoKind::UnexpectedEof, ""},
      {{25, 10, 'a', 'b', 'c', 'd'}, std::nullopt, "unexpected end of input"},
      {{}, std::nullopt, "unexpected end of input"},
      {{25, 1, 0xff}, std::nullopt, "invalid UTF-8 in a string"},
  };
  for (const auto& c : cases) {
    std::size_t at = 0;
    auto e = read_io_error(c.wire, at);
    if (!c.kind) {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().message(), c.text);
      continue;
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), *c.kind);
    EXPECT_EQ(e->message(), c.text);
    std::vector<std::uint8_t> again;
    serialize_io_error(*e, again);
    std::size_t back_at = 0;
    EXPECT_EQ(read_io_error(again, back_at)->kind(), *c.kind);
  }
  // The request for one whole blob: six bytes of ranges.
  std::vector<std::uint8_t> ranges;
  encode_offset_ranges(ranges, OffsetRanges::whole(BlobFormat::Raw));
  EXPECT_EQ(ranges, (std::vector<std::uint8_t>{2, 0, 1, 0, 1, 0}));
}

// Every kind crosses the wire under its number and reads back as itself, but InvalidFilename,
// which has no kind of its own on the reading side.
TEST(Protocol, EveryIoKindRoundTripsThroughItsNumber) {
  struct Case {
    std::uint8_t number;
    IoKind kind;
    IoKind read_back;
  } cases[] = {
      {0, IoKind::AddrInUse, IoKind::AddrInUse},
      {1, IoKind::AddrNotAvailable, IoKind::AddrNotAvailable},
      {2, IoKind::AlreadyExists, IoKind::AlreadyExists},
      {3, IoKind::ArgumentListTooLong, IoKind::ArgumentListTooLong},
      {4, IoKind::BrokenPipe, IoKind::BrokenPipe},
      {5, IoKind::ConnectionAborted, IoKind::ConnectionAborted},
      {6, IoKind::ConnectionRefused, IoKind::ConnectionRefused},
      {7, IoKind::ConnectionReset, IoKind::ConnectionReset},
      {8, IoKind::CrossesDevices, IoKind::CrossesDevices},
      {9, IoKind::Deadlock, IoKind::Deadlock},
      {10, IoKind::DirectoryNotEmpty, IoKind::DirectoryNotEmpty},
      {11, IoKind::ExecutableFileBusy, IoKind::ExecutableFileBusy},
      {12, IoKind::FileTooLarge, IoKind::FileTooLarge},
      {13, IoKind::HostUnreachable, IoKind::HostUnreachable},
      {14, IoKind::Interrupted, IoKind::Interrupted},
      {15, IoKind::InvalidData, IoKind::InvalidData},
      {16, IoKind::InvalidFilename, IoKind::Other},
      {17, IoKind::InvalidInput, IoKind::InvalidInput},
      {18, IoKind::IsADirectory, IoKind::IsADirectory},
      {19, IoKind::NetworkDown, IoKind::NetworkDown},
      {20, IoKind::NetworkUnreachable, IoKind::NetworkUnreachable},
      {21, IoKind::NotADirectory, IoKind::NotADirectory},
      {22, IoKind::NotConnected, IoKind::NotConnected},
      {23, IoKind::NotFound, IoKind::NotFound},
      {24, IoKind::NotSeekable, IoKind::NotSeekable},
      {25, IoKind::Other, IoKind::Other},
      {26, IoKind::OutOfMemory, IoKind::OutOfMemory},
      {27, IoKind::PermissionDenied, IoKind::PermissionDenied},
      {28, IoKind::QuotaExceeded, IoKind::QuotaExceeded},
      {29, IoKind::ReadOnlyFilesystem, IoKind::ReadOnlyFilesystem},
      {30, IoKind::ResourceBusy, IoKind::ResourceBusy},
      {31, IoKind::StaleNetworkFileHandle, IoKind::StaleNetworkFileHandle},
      {32, IoKind::StorageFull, IoKind::StorageFull},
      {33, IoKind::TimedOut, IoKind::TimedOut},
      {34, IoKind::TooManyLinks, IoKind::TooManyLinks},
      {35, IoKind::UnexpectedEof, IoKind::UnexpectedEof},
      {36, IoKind::Unsupported, IoKind::Unsupported},
      {37, IoKind::WouldBlock, IoKind::WouldBlock},
      {38, IoKind::WriteZero, IoKind::WriteZero},
  };
  static_assert(std::size(cases) == 39);
  for (const auto& c : cases) {
    std::vector<std::uint8_t> wire;
    serialize_io_error(IoError::custom(c.kind, "ouch"), wire);
    EXPECT_EQ(wire, (std::vector<std::uint8_t>{c.number, 4, 'o', 'u', 'c', 'h'}))
        << to_string(c.kind);
    std::size_t at = 0;
    auto read = read_io_error(wire, at);
    ASSERT_TRUE(read) << to_string(c.kind);
    EXPECT_EQ(read->kind(), c.read_back) << to_string(c.kind);
    EXPECT_EQ(read->message(), "ouch");
  }
  // A system error crosses with its kind and the system's words.
  std::vector<std::uint8_t> wire;
  serialize_io_error(IoError::from_errno(ENOSPC), wire);
  std::size_t at = 0;
  auto full = read_io_error(wire, at);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->kind(), IoKind::StorageFull);
  EXPECT_EQ(full->message(), "No space left on device (os error 28)");
}

// ---- A reader fetching from the provider ----

peer::BindOptions loopback_options() {
  peer::BindOptions o(peer::SecretKey::generate());
  o.alpns = {kAlpn};
  o.local_only = true;
  o.bind_v4 = peer::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
  o.bind_v6.reset();
  return o;
}

Task<void> accept_all(peer::Endpoint ep, std::shared_ptr<AccessHooks> hooks) {
  for (;;) {
    auto c = co_await ep.accept();
    if (!c) co_return;
    auto task = serve_peer_connection(*c, ev::EventSender(), hooks);
    asio::co_spawn(co_await asio::this_coro::executor, std::move(task), asio::detached);
  }
}

using brennoak::testing::import_partial;

Task<std::vector<std::uint8_t>> read_range(api::Store store, Hash hash, std::uint64_t start,
                                           std::uint64_t end) {
  std::vector<std::uint8_t> out;
  auto progress = api::export_ranges(std::move(store),
                                     api::ExportRangesRequest{hash, ChunkSet::range(start, end)});
  for (;;) {
    auto item = co_await progress.next();
    if (!item || !*item) break;
    auto* leaf = std::get_if<api::BaoLeaf>(&**item);
    if (!leaf) break;
    out.insert(out.end(), leaf->data.data(), leaf->data.data() + leaf->data.size());
  }
  co_return out;
}

class ReaderBase : public ProviderTest {
 protected:
  // A reader's connection over QUIC on loopback to a provider of its own endpoint.
  peer::Connection quic_connection() {
    auto server = peer::Endpoint::bind_now(rt_->executor(), loopback_options());
    if (!server) {
      ADD_FAILURE() << server.error().message();
      return {};
    }
    auto client = peer::Endpoint::bind_now(rt_->executor(), loopback_options());
    if (!client) {
      ADD_FAILURE() << client.error().message();
      return {};
    }
    endpoints_.push_back(*server);
    endpoints_.push_back(*client);
    asio::co_spawn(rt_->executor(), accept_all(*server, hooks_), asio::detached);
    peer::EndpointAddr addr{server->node_id(), {}, server->bound_addresses()};
    auto conn = rt_->block_on(client->connect(addr, kAlpn));
    if (!conn) {
      ADD_FAILURE() << conn.error().message();
      return {};
    }
    conns_.push_back(*conn);
    return *conn;
  }
  void close_endpoints() {
    for (auto& c : conns_) c.close(0, "done");
    for (auto& e : endpoints_) rt_->block_on(e.close());
    endpoints_.clear();
  }
  void TearDown() override {
    close_endpoints();
    ProviderTest::TearDown();
  }

  // Fetches into `mine` a whole blob, a middle range of another and the rest of a third of
  // which `mine` already holds the start, checking every byte; then asks for a blob the
  // provider lacks.
  void fetch_whole_middle_resumed(peer::Connection conn, api::Store mine) {
    auto whole = pattern(250000, 1), middle = pattern(500000, 2), resumed = pattern(333333, 3);
    Hash hw = add(whole), hm = add(middle), hr = add(resumed);

    // The whole blob.
    auto got = rt_->block_on(get::fetch_content(mine, conn, {hw, BlobFormat::Raw}).finish());
    ASSERT_TRUE(got) << display(got.error());
    EXPECT_EQ(got->counters.payload_bytes_read, whole.size());
    auto back = rt_->block_on(api::export_bao_stream(mine, hw));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->to_vector(), whole);

    // Chunks 100 to 200 of another.
    RangeRequest range{
        hm, OffsetRanges::from_entries({{0, ChunkSet::range(100, 200)}, {1, ChunkSet()}})};
    auto part = rt_->block_on(get::get_into_store(conn, range, mine, std::nullopt));
    ASSERT_TRUE(part) << display(part.error());
    EXPECT_EQ(part->counters.payload_bytes_read, 7u * 16384u);  // whole groups 96..208 go out
    auto bytes = rt_->block_on(read_range(mine, hm, 100 * 1024, 200 * 1024));
    EXPECT_EQ(bytes,
              std::vector<std::uint8_t>(middle.begin() + 100 * 1024, middle.begin() + 200 * 1024));

    // A blob of which the first 64 chunks are already here.
    ASSERT_TRUE(rt_->block_on(import_partial(mine, resumed, ChunkSet::range(0, 64))));
    auto rest = rt_->block_on(get::fetch_content(mine, conn, {hr, BlobFormat::Raw}).finish());
    ASSERT_TRUE(rest) << display(rest.error());
    EXPECT_EQ(rest->counters.payload_bytes_read, resumed.size() - 64u * 1024u);
    auto full = rt_->block_on(api::export_bao_stream(mine, hr));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->to_vector(), resumed);

    // A blob the provider does not have: the reader sees the store's failure as code 3.
    auto missing = rt_->block_on(
        get::fetch_content(mine, conn, {hash_of(pattern(10, 9)), BlobFormat::Raw}).finish());
    ASSERT_FALSE(missing);
    EXPECT_EQ(get::stream_error_code(missing.error()), kOwnerFailed);
  }

  std::vector<peer::Endpoint> endpoints_;
};

class ReaderTest : public ReaderBase, public ::testing::WithParamInterface<bool> {};

TEST_P(ReaderTest, AReaderFetchesWholeMiddleAndResumed) {
  auto conn = GetParam() ? quic_connection() : connect();
  ASSERT_TRUE(conn);
  api::Store mine = store::mem_store_new(*rt_);
  fetch_whole_middle_resumed(conn, mine);
  rt_->block_on(api::shutdown(mine));
}

INSTANTIATE_TEST_SUITE_P(Transports, ReaderTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Quic" : "Memory"; });

// ---- File-system stores on both ends, over QUIC ----

Task<std::optional<std::expected<fs::FsStore, IoError>>> load_fs_store(std::filesystem::path root) {
  co_return co_await fs::fs_store_load_root(std::move(root));
}

class FsReaderTest : public ReaderBase {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    rt_->block_on(api::shutdown(*store_));  // the provider serves from a file-system store
    owner_ = open("owner");
    reader_ = open("reader");
    ASSERT_TRUE(owner_ && reader_);
    store_ = owner_->client();
    hooks_ = std::make_shared<RecordingHooks>(*store_, &rt_->blocking_pool());
  }
  void TearDown() override {
    close_endpoints();
    hooks_.reset();
    store_.reset();
    for (auto* s : {&owner_, &reader_}) {
      if (!*s) continue;
      auto stopped = (*s)->stopped();
      s->reset();
      EXPECT_TRUE(stopped->wait(std::chrono::seconds(20))) << "a store did not stop";
    }
    rt_->shutdown();
  }
  std::optional<fs::FsStore> open(const char* name) {
    auto loaded = rt_->block_on(load_fs_store(dir_.path() / name));
    if (!*loaded) {
      ADD_FAILURE() << loaded->error().message();
      return std::nullopt;
    }
    return std::move(**loaded);
  }

  testing::TempDir dir_;
  std::optional<fs::FsStore> owner_, reader_;
};

TEST_F(FsReaderTest, AReaderFetchesWholeMiddleAndResumed) {
  auto conn = quic_connection();
  ASSERT_TRUE(conn);
  fetch_whole_middle_resumed(conn, reader_->client());
}

TEST_F(FsReaderTest, APartialBlobIsServedAsFarAsItGoes) {
  auto data = pattern(333333, 4);
  Hash h = hash_of(data);
  ASSERT_TRUE(rt_->block_on(import_partial(*store_, data, ChunkSet::range(0, 64))));
  auto conn = quic_connection();
  ASSERT_TRUE(conn);
  auto present = ask(conn, single_get(h, ChunkSet::range(16, 48)));
  EXPECT_TRUE(present.ended);
  EXPECT_EQ(present.data, expected_stream(data, ChunkSet::range(16, 48)));
  // Asked whole, the stream is reset once the store runs out: never finished as if complete.
  auto whole = ask(conn, single_get(h, ChunkSet::all()));
  EXPECT_EQ(whole.reset, kOwnerFailed);
  EXPECT_FALSE(whole.ended);
  auto wanted = expected_stream(data, ChunkSet::all());
  ASSERT_LE(whole.data.size(), wanted.size());
  EXPECT_TRUE(std::equal(whole.data.begin(), whole.data.end(), wanted.begin()));
}

// Opens a stream for a whole blob and reads the first `n` bytes of the answer; the rest stays
// on the stream.
Task<std::vector<std::uint8_t>> start_reading(peer::Connection conn, Hash h, std::size_t n,
                                              std::optional<peer::BiStream>* out) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return std::vector<std::uint8_t>{};
  (void)co_await bi->send.write_all(single_get(h, ChunkSet::all()));
  (void)bi->send.finish();
  std::vector<std::uint8_t> head(n);
  auto r = co_await recv_stream_read(bi->recv, head);
  if (!r) head.clear();
  out->emplace(std::move(*bi));
  co_return head;
}

Task<std::vector<std::uint8_t>> read_rest(peer::RecvStream* recv) {
  auto rest = co_await recv->read_to_end(64 << 20);
  co_return rest ? std::move(*rest) : std::vector<std::uint8_t>{};
}

TEST_F(FsReaderTest, MalformedRequestsAreRefusedWhileAnotherReaderIsServed) {
  auto data = pattern(3000000, 7);
  Hash h = add(data);
  auto wanted = expected_stream(data, ChunkSet::all());
  auto busy = quic_connection();
  auto other = quic_connection();
  ASSERT_TRUE(busy && other);

  // One reader is part-way through a blob when the malformed requests arrive, on its own
  // connection and on another.
  std::optional<peer::BiStream> stream;
  auto head = rt_->block_on(start_reading(busy, h, 100000, &stream));
  ASSERT_EQ(head.size(), 100000u);
  ASSERT_TRUE(stream);
  for (const auto& c : malformed_requests(h)) {
    for (auto* conn : {&busy, &other}) {
      auto out = ask(*conn, c.request);
      EXPECT_EQ(out.reset, c.code) << c.what;
      EXPECT_TRUE(out.data.empty()) << c.what;
    }
  }
  auto rest = rt_->block_on(read_rest(&stream->recv));
  head.insert(head.end(), rest.begin(), rest.end());
  EXPECT_EQ(head, wanted);
  // Both connections still serve.
  for (auto* conn : {&busy, &other}) {
    auto again = ask(*conn, single_get(h, ChunkSet::range(10, 20)));
    EXPECT_TRUE(again.ended);
    EXPECT_EQ(again.data, expected_stream(data, ChunkSet::range(10, 20)));
  }
  EXPECT_EQ(hooks_->take_demand().size(), 3u);  // the three served gets
}

}  // namespace
}  // namespace brennoak::blobs::provider
