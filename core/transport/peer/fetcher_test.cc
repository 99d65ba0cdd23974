// The receiver's transport over loopback QUIC against a scripted owner (for the answers a real
// owner would rarely give) and against the blob provider serving an in-memory store; path events
// on the in-memory twin.
#include "core/transport/peer/fetcher.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <set>

#include "blobs/api/blobs.h"
#include "blobs/get/fetch.h"
#include "blobs/get/remote.h"
#include "blobs/provider/provider.h"
#include "blobs/store/mem/mem_store.h"
#include "core/ed25519/ed25519.h"
#include "core/transport/peer/fake_owner/fake_owner.h"
#include "core/transport/peer/owner_address.h"
#include "core/transport/peer/report_send.h"
#include "platform/blake3/blake3.h"
#include "platform/encoding/hex.h"
#include "platform/peer/memory.h"
#include "platform/runtime/task_set.h"
#include "tests/support/temp_dir.h"

namespace brennoak::core::transport::peer {
namespace {

namespace fs = std::filesystem;
namespace b = brennoak::blobs;
using runtime::Task;
using fake_owner::FakeAnswer;
using fake_owner::FakeOwner;
using namespace std::chrono_literals;

// Fills a buffer with bytes that any test can rebuild from size and seed. Multiplying by 31 alone
// would repeat every 256 bytes, so the block number i >> 8 is mixed in: with seed 7, byte 0 is 7,
// byte 1 is 38 and byte 256 is 6. Blobs of one size need different seeds to get different hashes.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 7) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + seed) ^ (i >> 8));
  return out;
}

// Counts this process's threads by reading each one's name from /proc, so it works on Linux only.
// It gives -1 if the directory cannot be opened. The prefix has 12 characters and fits the 15 that
// Linux keeps of a thread name.
int store_threads() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // A thread may end between the directory read and this open; the name then stays empty and the
    // thread is not counted.
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("blobs-store-")) ++n;
  }
  ::closedir(d);
  return n;
}

// The seed is constant, so each call gives the same key, and tickets, signed records and expected
// request lines all agree on one vorle id.
SigningKey vorle_key() {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 42;
  return SigningKey::from_seed(seed);
}

// What the owners saw, line by line.
class Lines {
 public:
  // Called from tasks on the runtime while the test body waits, so each access to the list takes
  // the mutex. It wakes all waiters, since each of them looks for something different.
  void add(const std::string& line) {
    std::lock_guard g(m_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  // Looks for an exact match in everything recorded so far, so a line that came before the call
  // counts too. False means that the limit ran out.
  bool wait_for(const std::string& line, std::chrono::milliseconds limit = 10s) {
    std::unique_lock g(m_);
    return cv_.wait_for(g, limit, [&] {
      for (const auto& l : lines_) {
        if (l == line) return true;
      }
      return false;
    });
  }
  // Waits until `n` lines start with `prefix`.
  bool wait_count(const std::string& prefix, std::size_t n, std::chrono::milliseconds limit = 10s) {
    // The count runs over the whole test, not from this call on, so callers that expect one more
    // line pass a running total.
    std::unique_lock g(m_);
    return cv_.wait_for(g, limit, [&] { return count_locked(prefix) >= n; });
  }
  std::size_t count(const std::string& prefix) {
    std::lock_guard g(m_);
    return count_locked(prefix);
  }
  std::vector<std::string> all() {
    std::lock_guard g(m_);
    return lines_;
  }

 private:
  // The caller must hold m_. Each comparison adds 0 or 1 to the sum.
  std::size_t count_locked(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.starts_with(prefix);
    return n;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// An owner that serves blobs through the real provider from an in-memory store.
class ServingHooks final : public b::provider::AccessHooks {
 public:
  // Keeps a handle on the store, which decide_get passes on with each blob it agrees to serve.
  explicit ServingHooks(b::api::Store store) : store_(std::move(store)) {}
  // The held set is looked at first, so a blob that is both held and served is held. That lets a
  // test put a blob in the store through serving_owner and hold it afterwards. A hash in neither
  // set is refused.
  b::provider::GetDecision decide_get(const b::Hash& hash, bool) override {
    // Counts before the decision, so refused and held requests count as well; tests compare this
    // figure to prove that a fetch sent no request.
    ++asked;
    std::lock_guard g(m_);
    if (held.contains(hash)) return b::provider::Hold{};
    if (!served.contains(hash)) return b::provider::Refuse{};
    return b::provider::Serve{store_, std::nullopt, nullptr};
  }
  void put_demand(b::provider::DemandNote) override {}
  void touch_activity(std::uint64_t) override {}
  void activity_start_transfer(std::uint64_t) override {}
  void activity_end_transfer(std::uint64_t) override {}

  std::atomic<int> asked{0};
  // Guards the two sets while connections are served. The tests fill both before their fetcher
  // connects; a change made during a transfer has to take this lock.
  std::mutex m_;
  std::set<b::Hash> served;
  std::set<b::Hash> held;

 private:
  b::api::Store store_;
};

// Accepts until the endpoint gives no more connections, which ends the task. Each connection gets
// two detached tasks, one that serves it and one that records how it closed. The lines pointer
// must outlive both; the fixture sees to that by shutting the runtime down before its members go.
Task<void> serve_blobs(net::Endpoint ep, std::shared_ptr<ServingHooks> hooks, Lines* lines) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await ep.accept();
    if (!c) co_return;
    asio::co_spawn(ex, b::provider::serve_peer_connection(*c, b::provider::events::EventSender(), hooks),
                   asio::detached);
    // The connection and pointer are passed as parameters, which the coroutine keeps in its own
    // frame. Captures would live in this temporary closure and be gone once the statement ends,
    // long before the connection closes.
    asio::co_spawn(ex, [](net::Connection c, Lines* lines) -> Task<void> {
      auto why = co_await c.closed();
      // Writes for example "closed /peer-bytes/4 0 bye": protocol, close code, then reason. Tests
      // match this text exactly, so a change of format has to be made there too.
      lines->add("closed " + c.alpn() + " " + std::to_string(why.code) + " " + why.reason);
    }(*c, lines), asio::detached);
  }
}

class FetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::move(*runtime::Runtime::build({.workers = 2, .thread_name = "fetcher", .blocking_threads = 2}));
  }
  // The endpoints are closed through run(), which needs a working runtime, so shutdown comes last.
  // owner_ep_ is empty in tests that use a scripted owner.
  void TearDown() override {
    for (auto& o : owners_) run_void(o.close());
    if (owner_ep_) run_void(owner_ep_.close());
    rt_->shutdown();
  }
  template <class T>
  T run(Task<T> task) {
    return rt_->block_on(std::move(task));
  }
  // Wraps a task without a result in one that gives 0, so that it can go through run() like the
  // others.
  void run_void(Task<void> task) {
    auto wrapped = [](Task<void> t) -> Task<int> {
      co_await std::move(t);
      co_return 0;
    };
    run(wrapped(std::move(task)));
  }

  // Gives the fetcher a way to bind an endpoint on IPv4 loopback with a port picked by the system.
  // The returned lambda is a coroutine that reads its captured executor, so the callable has to
  // stay alive until its task has ended.
  BindEndpoint local_bind() {
    auto ex = rt_->executor();
    return [ex]() -> Task<std::expected<net::Endpoint, TransportError>> {
      net::BindOptions o(net::SecretKey::generate());
      o.local_only = true;
      o.bind_v4 = net::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
      o.bind_v6.reset();
      // Keeps a dial to an owner that is gone short: the test for it would otherwise wait for the
      // transport's own limit.
      o.transport.handshake_timeout = 2s;
      auto e = net::Endpoint::bind_now(ex, std::move(o));
      if (!e) co_return std::unexpected(TransportError(transport_error::Bind{e.error().message()}));
      co_return *e;
    };
  }

  // Builds a fetcher on the folder "fetcher" below the temporary directory, a path some tests
  // check directly. The timeouts are set once it is built, before any connection is made from it.
  Fetcher make_fetcher(FetchTimeouts timeouts = {}) {
    auto made = run(new_fetcher_with(*rt_, dir_.path() / "fetcher", local_bind(), "no relay (local only)"));
    EXPECT_TRUE(made) << made.error().message();
    made->timeouts = timeouts;
    return std::move(*made);
  }
  // Closes without keeping the folder, so the fetcher's files are deleted. A test that wants to
  // look at them afterwards calls close_fetcher with true instead.
  void close(Fetcher f) {
    auto closed = run(close_fetcher(std::move(f), false));
    EXPECT_TRUE(closed) << closed.error().message();
  }

  // Builds a ticket with a single IPv4 hint and no relay, so a dial can reach nothing but that
  // address. The address must be IPv4, since to_v4() throws on any other.
  Ticket ticket_to(const net::NodeId& node, const net::SocketAddr& at) {
    Ticket t;
    t.vorle_id = vid();
    t.node_id.bytes = node.bytes;
    Ipv4Hint hint;
    hint.address = at.address().to_v4().to_bytes();
    hint.port = at.port();
    t.hints = {hint};
    return t;
  }

  // Starts a scripted owner that uses up its answers in order. The texts are hex bytes, "-" for no
  // bytes, "reset:N" to reset the stream with code N, or "hold" to leave the request unanswered.
  // The result refers into owners_, so a second call in the same test may move the vector's
  // elements and leave the first reference dangling.
  FakeOwner& fake(std::string alpn, std::vector<std::string> answers) {
    fake_owner::FakeOwnerOptions o;
    o.alpn = std::move(alpn);
    for (const auto& a : answers) o.answers.push_back(*fake_owner::parse_fake_answer(a));
    o.on_line = [this](const std::string& l) { lines_.add(l); };
    auto started = FakeOwner::start(*rt_, std::move(o));
    EXPECT_TRUE(started) << started.error();
    owners_.push_back(std::move(*started));
    return owners_.back();
  }
  Ticket ticket_to(const FakeOwner& o) { return ticket_to(o.node_id(), o.address()); }

  // A provider-backed owner with the given blobs in its store.
  Ticket serving_owner(const std::vector<std::vector<std::uint8_t>>& blobs) {
    // Replaces store_, hooks_ and owner_ep_, so it is meant for one call per test: after a second
    // one TearDown would close just the later endpoint.
    store_ = b::store::mem_store_new(*rt_);
    hooks_ = std::make_shared<ServingHooks>(*store_);
    for (const auto& data : blobs) {
      b::api::AddBytesOptions o;
      o.data = b::Bytes::copy_from(data);
      auto add = [](b::api::Store s, b::api::AddBytesOptions o) -> Task<std::optional<b::api::TagInfo>> {
        auto tag = co_await b::api::add_bytes(s, std::move(o)).with_tag();
        if (!tag) co_return std::nullopt;
        co_return *tag;
      };
      auto tag = run(add(*store_, std::move(o)));
      EXPECT_TRUE(tag);
      // The hash comes from the store's own tag, and each blob is marked as served before the
      // endpoint starts to accept below.
      hooks_->served.insert(tag->hash);
    }
    net::BindOptions o(net::SecretKey::generate());
    o.alpns = {b::provider::kAlpn};
    o.local_only = true;
    o.bind_v4 = net::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
    o.bind_v6.reset();
    owner_ep_ = *net::Endpoint::bind_now(rt_->executor(), std::move(o));
    rt_->spawn(serve_blobs(owner_ep_, hooks_, &lines_));
    return ticket_to(owner_ep_.node_id(), owner_ep_.bound_addresses().front());
  }

  FetchConnection connect(const Fetcher& f, const Ticket& t) {
    // The coroutine takes the fetcher by reference, which is sound because run() blocks until the
    // task has ended. An error is reported in here, where its message is at hand.
    auto wrapped = [](const Fetcher& f, Ticket t) -> Task<std::optional<FetchConnection>> {
      auto c = co_await start_fetcher(f, t);
      if (!c) {
        ADD_FAILURE() << c.error().message();
        co_return std::nullopt;
      }
      co_return std::move(*c);
    };
    return std::move(*run(wrapped(f, t)));
  }
  // The error of a dial that must fail.
  std::expected<void, TransportError> dial_error(const Fetcher& f, const Ticket& t) {
    // An empty success means that the dial went through, so callers assert that the result is
    // false. The connection made in that case is simply dropped.
    auto wrapped = [](const Fetcher& f, Ticket t) -> Task<std::expected<void, TransportError>> {
      auto c = co_await start_fetcher(f, t);
      if (c) co_return std::expected<void, TransportError>{};
      co_return std::unexpected(c.error());
    };
    return run(wrapped(f, t));
  }
  // The progress callback steers the transfer: a duration is the pause to make before going on,
  // and no value cancels the fetch. The default asks for no pause, so the transfer runs at full
  // speed.
  std::expected<FetchedBlob, TransportError> fetch(const FetchConnection& c, const b::Hash& h,
                                                   OnProgress on = [](std::uint64_t) {
                                                     return std::optional(0ms);
                                                   }) {
    auto wrapped = [](const FetchConnection& c, b::Hash h, OnProgress on)
        -> Task<std::optional<std::expected<FetchedBlob, TransportError>>> {
      co_return co_await fetch_blob(c, h, std::move(on));
    };
    return *run(wrapped(c, h, std::move(on)));
  }
  // Asks for the record of the fixture's own vorle id, the one ticket_to puts in each ticket.
  std::expected<SignedManifestRecord, TransportError> record(const FetchConnection& c) {
    auto wrapped = [](const FetchConnection& c, VorleId id)
        -> Task<std::optional<std::expected<SignedManifestRecord, TransportError>>> {
      co_return co_await fetch_record(c, id);
    };
    return *run(wrapped(c, vid()));
  }
  // Dials by itself from the ticket and needs no FetchConnection. The sealed bytes are a by-value
  // parameter and so stay alive while run() blocks.
  std::expected<void, TransportError> report(const Fetcher& f, const Ticket& t, std::vector<std::uint8_t> sealed,
                                             std::chrono::milliseconds limit = kExchangeTimeLimit) {
    return run(send_report(f.endpoint, t, sealed, limit));
  }

  VorleId vid() const { return VorleId{key_.public_key()}; }

  // Members are destroyed in reverse order: the endpoint, the hooks, the store and the owners go
  // before the lines that the owners write to, and the runtime and the temporary directory go
  // after them. Keep that order when adding a member.
  brennoak::testing::TempDir dir_;
  std::unique_ptr<runtime::Runtime> rt_;
  SigningKey key_ = vorle_key();
  Lines lines_;
  std::vector<FakeOwner> owners_;
  std::optional<b::api::Store> store_;
  std::shared_ptr<ServingHooks> hooks_;
  net::Endpoint owner_ep_;
};

// The bind fails after the manifest store has been opened, as the database file checked below
// shows, so the error path has a running store to stop.
TEST_F(FetcherTest, AnEmptyFolderIsRefusedAndAFailedBindLeavesNoStoreRunning) {
  auto empty = run(new_fetcher_with(*rt_, "", local_bind(), ""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "I/O error: cannot make an empty path absolute");

  // Taken as a baseline, so that the check compares against what was already running and does not
  // assume zero.
  int before = store_threads();
  auto failing = []() -> Task<std::expected<net::Endpoint, TransportError>> {
    co_return std::unexpected(TransportError(transport_error::Bind{"no sockets today"}));
  };
  auto made = run(new_fetcher_with(*rt_, dir_.path() / "a" / "b", failing, ""));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "could not start networking: no sockets today");
  // The store's last thread ends just after it reports the store stopped.
  for (int i = 0; i < 100 && store_threads() != before; ++i) std::this_thread::sleep_for(50ms);
  // The loop above allows up to 100 waits of 50 ms, five seconds in all, before this comparison
  // decides.
  EXPECT_EQ(store_threads(), before) << "the manifest store's threads must have ended";
  EXPECT_TRUE(fs::exists(dir_.path() / "a" / "b" / "manifest" / "blobs.db"));
  // Its database is closed: the same folder opens again at once.
  auto again = run(new_fetcher_with(*rt_, dir_.path() / "a" / "b", local_bind(), ""));
  ASSERT_TRUE(again) << again.error().message();
  close(std::move(*again));
}

TEST_F(FetcherTest, TicketsThatReachNoOwnerGiveUnreachable) {
  Fetcher f = make_fetcher();
  Ticket bad = ticket_to(f.endpoint.node_id(), net::SocketAddr(asio::ip::make_address("127.0.0.1"), 9));
  // Overwrites the whole id with a value that is refused as a node id. The error names the id, so
  // the address and port in the hint play no part.
  bad.node_id.bytes.fill(0xff);
  auto r = dial_error(f, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not reach the owner of this vorle: the ticket has an invalid node id");
  auto sent = report(f, bad, pattern(50));
  ASSERT_FALSE(sent);
  // Reports and fetches start from the same ticket, so a user must see the same words for the same
  // bad id.
  EXPECT_EQ(sent.error().message(), r.error().message());

  // An owner that is gone: nothing listens on its port any more.
  FakeOwner& gone = fake(kRecordAlpn, {"02"});
  Ticket offline = ticket_to(gone);
  // The ticket is made before this, while the owner can still tell its address; after the close it
  // points at a port with no listener.
  run_void(gone.close());
  auto dial = dial_error(f, offline);
  ASSERT_FALSE(dial);
  // Compares just the beginning, because what follows is the transport's own reason for the failed
  // dial.
  EXPECT_TRUE(dial.error().message().starts_with("could not reach the owner of this vorle: ")) << dial.error().message();
  close(std::move(f));
}

TEST_F(FetcherTest, RecordAnswersMapToRecordsAndErrorsAndEveryExchangeEndsWithDone) {
  auto signed_record = sign_manifest_record(key_, 9, b::Hash{blake3::hash(std::string_view("manifest"))});
  auto record_bytes = encode_manifest_record(signed_record);
  // A good answer is the status byte 00 followed by the encoded record, 1 + 137 = 138 bytes.
  std::string good = "00" + encoding::to_hex(record_bytes);
  auto v2 = record_bytes;
  // The first byte of an encoded record is its version, so this copy differs from the good one in
  // nothing else.
  v2[0] = 2;
  // The table's order is the order of the owner's answers. Status 01 and 02 must stand alone, so
  // "0100" is refused although "01" is understood. The good answer plus one byte is 139 bytes and
  // exceeds the limit, and 200 hex digits make 100 bytes, short of the 137 a record needs.
  struct Case {
    std::string answer;
    std::string error;  // empty: the record
  } cases[] = {
      {good, ""},
      {"02", "the owner has no manifest to offer for this vorle yet"},
      {"01", "the owner does not share this vorle (anymore)"},
      {good + "00", "the peer sent an invalid response: stream too long"},
      {"00" + encoding::to_hex(v2), "the peer sent an invalid response: unsupported manifest record version 2"},
      {"00" + std::string(200, 'a'), "the peer sent an invalid response: manifest record has 100 bytes, expected 137"},
      {"0100", "the peer sent an invalid response: unexpected record response"},
      {"07", "the peer sent an invalid response: unexpected record response"},
      {"-", "the peer sent an invalid response: unexpected record response"},
      {"reset:5", "the peer sent an invalid response: read error: stream reset by peer: error 5"},
  };
  std::vector<std::string> answers;
  for (const auto& c : cases) answers.push_back(c.answer);
  FakeOwner& owner = fake(kRecordAlpn, answers);
  Fetcher f = make_fetcher();
  FetchConnection conn = connect(f, ticket_to(owner));
  std::size_t n = 0;
  for (const auto& c : cases) {
    auto r = record(conn);
    ++n;
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, signed_record);
    } else {
      ASSERT_FALSE(r) << c.answer;
      EXPECT_EQ(r.error().message(), c.error) << c.answer;
    }
    // Each exchange runs on a connection of its own and closes it with code 0 and "done", also
    // after an answer that could not be used. The total n grows by one per case, so an earlier
    // line cannot stand in for a missing one.
    EXPECT_TRUE(lines_.wait_count("closed brennoak/record/1 0 done", n)) << c.answer;
  }
  EXPECT_EQ(lines_.count("request " + vid().to_hex()), n);
  // The shorter prefix matches any code and reason. As it gives the same number as the "0 done"
  // lines, no record connection ended in another way.
  EXPECT_EQ(lines_.count("closed brennoak/record/1"), n);
  close_fetch_connection(std::move(conn));
  // The blob connection from connect() is separate from the record exchanges. It stayed open
  // through all of them and closes here with its own reason.
  EXPECT_TRUE(lines_.wait_for("closed /peer-bytes/4 0 bye"));
  close(std::move(f));
}

TEST_F(FetcherTest, AStalledOwnerRunsOutOfTimeAndIsClosedWithDone) {
  FakeOwner& owner = fake(kRecordAlpn, {"hold"});
  // The two limits cover different things: exchange bounds the record request, and get_silence
  // bounds how long a blob fetch waits without hearing from the owner. Both are shortened so that
  // the test ends soon.
  Fetcher f = make_fetcher({.exchange = 1500ms, .get_silence = 1500ms});
  FetchConnection conn = connect(f, ticket_to(owner));
  auto r = record(conn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the transfer was interrupted: the owner did not answer in time");
  EXPECT_TRUE(lines_.wait_for("closed brennoak/record/1 0 done"));
  // The blob connection of this owner is never answered.
  auto got = fetch(conn, b::Hash{blake3::hash(std::string_view("x"))});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "the transfer was interrupted: the owner did not answer in time");
  close_fetch_connection(std::move(conn));
  close(std::move(f));
}

// The connection's gets share one watch: gets silent side by side all run out of time, and a get
// after the watch has ended with the last of them is watched again.
TEST_F(FetcherTest, SilentGetsSideBySideAndALaterOneAllRunOutOfTime) {
  FakeOwner& owner = fake(kRecordAlpn, {"hold"});
  Fetcher f = make_fetcher({.exchange = 1500ms, .get_silence = 1000ms});
  FetchConnection conn = connect(f, ticket_to(owner));
  auto side_by_side = [](const FetchConnection& c) -> Task<std::vector<std::string>> {
    // The fetches run as separate tasks on one connection, so that all three are waiting at the
    // same time.
    runtime::TaskSet<std::expected<FetchedBlob, TransportError>> gets(co_await asio::this_coro::executor);
    for (std::string_view name : {"a", "b", "c"}) {
      const b::Hash h{blake3::hash(name)};
      gets.spawn(fetch_blob(c, h, [](std::uint64_t) { return std::optional(0ms); }));
    }
    std::vector<std::string> errors;
    // The result has three layers: no value once the set is empty, then an error if the task
    // itself was lost, then what the fetch returned. Each ending adds one text, so a lost task or
    // an unexpected success shows up in the comparison.
    while (auto ended = co_await gets.join_next()) {
      if (!*ended) errors.push_back("lost: " + ended->error().message());
      else if (**ended) errors.push_back("fetched");
      else errors.push_back((**ended).error().message());
    }
    co_return errors;
  };
  const auto errors = run(side_by_side(conn));
  // The three expected texts are equal, so the order in which the fetches end does not matter.
  EXPECT_EQ(errors, std::vector<std::string>(3, "the transfer was interrupted: the owner did not answer in time"));
  auto later = fetch(conn, b::Hash{blake3::hash(std::string_view("d"))});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "the transfer was interrupted: the owner did not answer in time");
  close_fetch_connection(std::move(conn));
  close(std::move(f));
}

// Stopping the task that fetches ends its get at once, long before the owner's silence would:
// a select that gives up on a fetch waits for its end, as a fetch queue winding down does.
TEST_F(FetcherTest, StoppingTheFetchingTaskEndsItsGet) {
  FakeOwner& owner = fake(kRecordAlpn, {"hold"});
  Fetcher f = make_fetcher();  // a minute of silence before a get gives up
  FetchConnection conn = connect(f, ticket_to(owner));
  auto given_up = [](const FetchConnection& c, b::Hash h) -> Task<bool> {
    // After 300 ms the timeout gives up on the fetch and stops it. A fetch that ended earlier,
    // even with an error, would give a value here and make the test fail.
    auto r = co_await runtime::timeout(300ms, fetch_blob(c, h, [](std::uint64_t) { return std::optional(0ms); }));
    co_return !r.has_value();
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(given_up(conn, b::Hash{blake3::hash(std::string_view("x"))})));
  // Ten seconds lies well above the 300 ms timeout and well below the minute of silence after
  // which the get would end by itself, so a slow machine passes and a get that went on does not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the get went on after its task was stopped";
  close_fetch_connection(std::move(conn));
  close(std::move(f));
}

TEST_F(FetcherTest, AReportPutsExactlyItsBytesAndAFinishOnTheWire) {
  // Five answers serve five reports. The oversized report in between sends no request and so uses
  // none: 480 bytes gets the first "-", then the four reports of 41 bytes get "-", "01", "reset:2"
  // and "hold".
  FakeOwner& owner = fake(kReportAlpn, {"-", "-", "01", "reset:2", "hold"});
  Fetcher f = make_fetcher();
  Ticket t = ticket_to(owner);
  auto sealed = pattern(480);
  ASSERT_TRUE(report(f, t, sealed));
  // The request is the vorle id followed directly by the sealed bytes, with no length in between:
  // 32 + 480 = 512 bytes. The end of the stream marks the end of the report.
  std::vector<std::uint8_t> expected(t.vorle_id.bytes.begin(), t.vorle_id.bytes.end());
  expected.insert(expected.end(), sealed.begin(), sealed.end());
  EXPECT_TRUE(lines_.wait_for("request " + encoding::to_hex(expected)));
  EXPECT_TRUE(lines_.wait_count("closed brennoak/report/1 0 done", 1));

  // 480 bytes is the longest report that is accepted, as the one above shows; 481 is refused
  // before anything is written.
  auto too_long = report(f, t, pattern(481));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "the peer sent an invalid response: a report is too long");
  // That connection is closed the moment the dial ends; an owner still confirming its handshake
  // may never list it, so the counts below leave it out.
  EXPECT_EQ(lines_.count("request "), 1u) << "nothing is sent for a report that is too long";

  ASSERT_TRUE(report(f, t, pattern(41)));
  EXPECT_TRUE(lines_.wait_count("closed brennoak/report/1 0 done", 2));
  // An owner confirms a report by finishing its side without sending a byte, so even a single byte
  // in reply counts as too long.
  auto answered = report(f, t, pattern(41));
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().message(), "the transfer was interrupted: stream too long");
  auto reset = report(f, t, pattern(41));
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().message(), "the transfer was interrupted: read error: stream reset by peer: error 2");
  auto stalled = report(f, t, pattern(41), 1500ms);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message(), "the transfer was interrupted: the owner did not answer in time");
  // One line for each report that reached the wire, the three that failed among them: the sender
  // closes with "done" whatever the outcome.
  EXPECT_TRUE(lines_.wait_count("closed brennoak/report/1 0 done", 5));
  close(std::move(f));
}

TEST_F(FetcherTest, OwnerResetCodesAndTamperedDataBecomeTheirErrors) {
  // 20,000 bytes span two chunk groups of 16 KiB, 16,384 and 3,616 bytes, so the answer has to
  // carry a parent node that can be wrong.
  auto data = pattern(20000);
  b::Hash hash{blake3::hash(data)};
  // Writes the size as eight bytes, lowest first, in hex: 1000 is 0x3e8 and becomes
  // "e803000000000000". A blob answer starts with this size.
  auto size_le = [](std::uint64_t n) {
    std::string out;
    for (int i = 0; i < 8; ++i) {
      std::uint8_t byte = static_cast<std::uint8_t>(n >> (8 * i));
      out += encoding::to_hex(std::span(&byte, 1));
    }
    return out;
  };
  // Two chunk groups: the size, their parent (zeros here), then the leaves.
  std::string bad_parent = size_le(data.size()) + std::string(128, '0') + encoding::to_hex(data);
  // 1000 bytes fit into one chunk group, so the answer has no parent and the leaf follows the size
  // directly. One flipped bit in it must be enough to fail the check against the hash.
  auto small = pattern(1000);
  auto tampered = small;
  tampered[500] ^= 1;
  std::string bad_leaf = size_le(small.size()) + encoding::to_hex(tampered);
  struct Case {
    std::string answer;
    b::Hash hash;
    std::string error;
  } cases[] = {
      {"reset:1", hash, "the owner refused to send this data"},
      {"reset:2", hash, "the owner is still preparing this data; asking again shortly"},
      {"reset:3", hash, "the owner could not read its own copy of the data (it may be damaged); ask the owner to share again"},
      {"reset:7", hash, "the transfer was interrupted: "},
      {bad_parent, hash, "received data does not match its hash; the owner's copy is damaged"},
      {bad_leaf, b::Hash{blake3::hash(small)}, "received data does not match its hash; the owner's copy is damaged"},
  };
  std::vector<std::string> answers;
  for (const auto& c : cases) answers.push_back(c.answer);
  FakeOwner& owner = fake(b::get::kGetAlpn, answers);
  Fetcher f = make_fetcher();
  std::size_t n = 0;
  for (const auto& c : cases) {
    // The owner answers the first stream of each connection.
    FetchConnection conn = connect(f, ticket_to(owner));
    auto r = fetch(conn, c.hash);
    ASSERT_FALSE(r) << c.answer;
    // Compares the beginning, because an unlisted code such as 7 is followed by the transport's
    // own text.
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.answer << ": " << r.error().message();
    close_fetch_connection(std::move(conn));
    EXPECT_TRUE(lines_.wait_count("closed /peer-bytes/4 0 bye", ++n));
  }
  close(std::move(f));
}

TEST_F(FetcherTest, WholeBlobsCostNoRequestAndPartialOnesAskOnlyForTheRest) {
  auto data = pattern(100'000);
  auto other = pattern(5000, 9);
  b::Hash hash{blake3::hash(data)};
  b::Hash refused{blake3::hash(std::string_view("not served"))};
  b::Hash held{blake3::hash(other)};
  Ticket t = serving_owner({data, other});
  // serving_owner has already marked this blob as served; being held takes precedence, so the
  // owner has the data and still puts the request off.
  hooks_->held.insert(held);
  Fetcher f = make_fetcher();
  FetchConnection conn = connect(f, t);
  auto first = fetch(conn, hash);
  ASSERT_TRUE(first) << first.error().message();
  // The fields are the bytes already local, the bytes received, and the blob's content, which is
  // absent for one this large.
  EXPECT_EQ(*first, (FetchedBlob{0, data.size(), std::nullopt}));
  EXPECT_EQ(hooks_->asked.load(), 1);
  auto again = fetch(conn, hash);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, (FetchedBlob{data.size(), 0, std::nullopt}));
  EXPECT_EQ(hooks_->asked.load(), 1) << "a complete blob asks nothing of the owner";

  auto r = fetch(conn, refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the owner refused to send this data");
  auto h = fetch(conn, held);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "the owner is still preparing this data; asking again shortly");

  // The first chunk group of a new batch arrives alone, then the fetch asks for the rest.
  ASSERT_TRUE(run(open_batch(conn.batches, "b1-00")));
  // Fetches straight into the batch's store, past fetch_blob, to leave it with a blob that is
  // partly there.
  auto prefill = [](const FetchConnection& c, b::Hash h) -> Task<bool> {
    auto store = co_await batch_store(c.batches);
    if (!store) co_return false;
    // Chunks are 1024 bytes, so the range 0 to 16 is the first 16,384 bytes of the blob. The empty
    // set at offset 1 asks for nothing beyond the blob itself.
    b::RangeRequest request{h, b::OffsetRanges::from_entries({{0, b::ChunkSet::range(0, 16)}, {1, b::ChunkSet()}})};
    auto got = co_await b::get::get_into_store(c.connection, std::move(request), *store, std::nullopt);
    co_return got.has_value();
  };
  ASSERT_TRUE(run(prefill(conn, hash)));
  auto rest = fetch(conn, hash);
  ASSERT_TRUE(rest) << rest.error().message();
  // Of 100,000 bytes, 16,384 were there and 83,616 had to come. The two figures add up to the
  // blob's size.
  EXPECT_EQ(*rest, (FetchedBlob{16384, data.size() - 16384, std::nullopt}));

  auto totals = path_byte_totals(conn);
  EXPECT_GT(totals.total_direct, data.size());
  EXPECT_EQ(totals.total_relay, 0u);
  EXPECT_EQ(totals.total_other, 0u);
  auto later = take_path_counts(conn);
  EXPECT_GE(later.total_direct, totals.total_direct);
  // The route is checked twice: once worked out from the connection's paths now, once as last
  // published to those who watch it.
  EXPECT_EQ(selected_route_of(conn.connection.paths()), SelectedRoute::Direct);
  EXPECT_EQ(conn.selected_route.borrow(), SelectedRoute::Direct);
  EXPECT_FALSE(local_network_declined(conn));

  close_fetch_connection(std::move(conn));
  EXPECT_TRUE(lines_.wait_for("closed /peer-bytes/4 0 bye"));
  // Closing the connection leaves the batches alone.
  EXPECT_EQ(run(open_batch_name(f.batches)), "b1-00");
  close(std::move(f));
}

// A batch whose folder this fetcher made holds only what its fetches brought: such a blob is seen
// whole the next time, and a batch opened again on its folder from before is asked what it holds.
TEST_F(FetcherTest, ABatchOpenedAgainIsAskedWhatItHoldsFromBefore) {
  // One blob lies below 16 KiB and one above, because the smaller kind also comes back with its
  // bytes.
  std::vector<std::vector<std::uint8_t>> blobs{pattern(4096, 4), pattern(70'000, 5)};
  Ticket t = serving_owner(blobs);
  Fetcher f = make_fetcher();
  FetchConnection conn = connect(f, t);
  ASSERT_TRUE(run(open_batch(conn.batches, "b2-00")));
  for (const auto& blob : blobs) {
    SCOPED_TRACE(blob.size());
    b::Hash hash{blake3::hash(blob)};
    const int asked = hooks_->asked.load();
    auto got = fetch(conn, hash);
    ASSERT_TRUE(got) << got.error().message();
    // The fields are compared one by one, since the smaller blob carries its content here and
    // would not equal a value without it.
    EXPECT_EQ(got->already_local, 0u);
    EXPECT_EQ(got->received, blob.size());
    auto again = fetch(conn, hash);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, (FetchedBlob{blob.size(), 0, std::nullopt}));
    EXPECT_EQ(hooks_->asked.load(), asked + 1) << "a blob brought into this batch is not asked for again";
  }
  // Away and back: the folder is there from before, with what it held.
  ASSERT_TRUE(run(open_batch(conn.batches, "b3-00")));
  ASSERT_TRUE(run(open_batch(conn.batches, "b2-00")));
  // Counted after the batch is open again, so a single request from either fetch below would show
  // as a difference.
  const int asked = hooks_->asked.load();
  for (const auto& blob : blobs) {
    SCOPED_TRACE(blob.size());
    auto got = fetch(conn, b::Hash{blake3::hash(blob)});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, (FetchedBlob{blob.size(), 0, std::nullopt}));
  }
  EXPECT_EQ(hooks_->asked.load(), asked) << "what the batch held from before costs no request";
  close_fetch_connection(std::move(conn));
  close(std::move(f));
}

// A blob of at most 16 KiB that arrives whole comes back with its bytes, so that the caller need
// not read it back from the store; a larger one, or one the store already held, without.
TEST_F(FetcherTest, ASmallBlobThatArrivesWholeComesBackWithItsBytes) {
  // 16384 and 16385 stand on either side of the limit, and 1 is the smallest blob with content.
  const std::vector<std::size_t> sizes{1, 4096, 16384, 16385, 100'000};
  std::vector<std::vector<std::uint8_t>> blobs;
  for (std::size_t i = 0; i < sizes.size(); ++i) blobs.push_back(pattern(sizes[i], static_cast<std::uint8_t>(i + 3)));
  Ticket t = serving_owner(blobs);
  Fetcher f = make_fetcher();
  FetchConnection conn = connect(f, t);
  for (const auto& blob : blobs) {
    SCOPED_TRACE(blob.size());
    b::Hash hash{blake3::hash(blob)};
    auto got = fetch(conn, hash);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->received, blob.size());
    if (blob.size() <= 16384) {
      ASSERT_TRUE(got->blob.has_value());
      EXPECT_TRUE(std::ranges::equal(got->blob->span(), blob));
    } else {
      EXPECT_FALSE(got->blob.has_value());
    }
    auto again = fetch(conn, hash);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, (FetchedBlob{blob.size(), 0, std::nullopt})) << "a blob the store holds comes without bytes";
  }
  close_fetch_connection(std::move(conn));
  close(std::move(f));
}

// Many small gets at once on one connection, each into the same batch store.
TEST_F(FetcherTest, ManyFetchesAtOnceOnOneConnectionAllArrive) {
  // 64 lanes share 320 blobs, five each on average, so there are many requests open at once and
  // each lane comes back for more.
  constexpr std::size_t kBlobs = 320, kAtOnce = 64;
  std::vector<std::vector<std::uint8_t>> blobs;
  std::vector<b::Hash> hashes;
  for (std::size_t i = 0; i < kBlobs; ++i) {
    blobs.push_back(pattern(4096, static_cast<std::uint8_t>(i)));
    // The seed is cut to eight bits, so blob 256 would equal blob 0 and be found in the store
    // without a transfer. Writing the index over the first bytes gives each blob its own hash.
    std::memcpy(blobs.back().data(), &i, sizeof i);
    hashes.push_back(b::Hash{blake3::hash(blobs.back())});
  }
  Ticket t = serving_owner(blobs);
  Fetcher f = make_fetcher();
  FetchConnection conn = connect(f, t);
  // What the lanes share. The counters are atomic and the error list has its mutex, because lanes
  // may run on different worker threads.
  struct Lanes {
    const FetchConnection* conn;
    const std::vector<b::Hash>* hashes;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> fetched{0};
    std::mutex m{};
    std::vector<std::string> errors{};
  } lanes{&conn, &hashes};
  auto lane = [](Lanes& l) -> Task<void> {
    OnProgress go_on = [](std::uint64_t) { return std::optional(0ms); };
    for (;;) {
      // Hands each index to exactly one lane. Lanes keep taking numbers until they get one past
      // the end, so next ends above the number of blobs.
      std::size_t i = l.next.fetch_add(1);
      if (i >= l.hashes->size()) co_return;
      auto got = co_await fetch_blob(*l.conn, (*l.hashes)[i], go_on);
      // A lane stops at its first error while the others go on, so the test still ends and reports
      // what went wrong.
      if (!got) {
        std::lock_guard g(l.m);
        l.errors.push_back(got.error().message());
        co_return;
      }
      // Counts a blob only if all its 4096 bytes came over the connection, so one found in the
      // store would leave the total short.
      if (got->received == 4096) l.fetched.fetch_add(1);
    }
  };
  // Starts all lanes before waiting for the first, and returns once each has ended. That keeps the
  // shared state, which the lanes hold by reference, alive for as long as they use it.
  auto all = [](Lanes& l, decltype(lane) lane, std::size_t n) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<runtime::TaskHandle> running;
    for (std::size_t i = 0; i < n; ++i) running.push_back(runtime::spawn_task(ex, lane(l)));
    for (auto& r : running) (void)co_await r.join();
  };
  run_void(all(lanes, lane, kAtOnce));
  EXPECT_TRUE(lanes.errors.empty()) << lanes.errors.front();
  EXPECT_EQ(lanes.fetched.load(), kBlobs);
  close_fetch_connection(std::move(conn));
  close(std::move(f));
}

TEST_F(FetcherTest, PacingHoldsTheTransferAndStoppingClosesTheConnection) {
  auto data = pattern(80'000);
  b::Hash hash{blake3::hash(data)};
  Ticket t = serving_owner({data});
  Fetcher f = make_fetcher();
  FetchConnection conn = connect(f, t);
  int items = 0;
  auto started = std::chrono::steady_clock::now();
  auto paced = fetch(conn, hash, [&items](std::uint64_t) {
    ++items;
    return std::optional(150ms);
  });
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(paced) << paced.error().message();
  EXPECT_EQ(paced->received, data.size());
  // 80,000 bytes are four full chunk groups of 16,384 bytes and a rest of 14,464, so at least five
  // steps of progress are due.
  EXPECT_GE(items, 5);
  // Each call must really hold the transfer up: five calls mean at least 750 ms.
  EXPECT_GE(took, items * 150ms);

  // The first batch holds the whole blob by now and would answer without a transfer. A new batch
  // is needed for the callback to be asked at all.
  ASSERT_TRUE(run(open_batch(conn.batches, "b2-00")));
  auto stopped = fetch(conn, hash, [](std::uint64_t) { return std::optional<std::chrono::milliseconds>(); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "the transfer was cancelled");
  // Cancelling closes the whole connection with its own reason and not just the one stream, so
  // other fetches on it would end as well. The owner sees this reason, and the close below does
  // not replace it.
  EXPECT_TRUE(lines_.wait_for("closed /peer-bytes/4 0 cancelled"));
  close_fetch_connection(std::move(conn));
  close(std::move(f));
  EXPECT_FALSE(fs::exists(dir_.path() / "fetcher"));
}

TEST_F(FetcherTest, ClosingTheFetcherCanKeepItsFolderAndAMissingFolderIsNoError) {
  Fetcher f = make_fetcher();
  ASSERT_TRUE(run(open_batch(f.batches, "b1-00")));
  // With true the folder stays, with the databases of the batch and of the manifest store, which
  // the next lines look for.
  ASSERT_TRUE(run(close_fetcher(std::move(f), true)));
  EXPECT_TRUE(fs::exists(dir_.path() / "fetcher" / "b1-00" / "blobs.db"));
  EXPECT_TRUE(fs::exists(dir_.path() / "fetcher" / "manifest" / "blobs.db"));
  // Opens on the folder that was kept, so existing databases are no obstacle to a new fetcher. The
  // folder is then deleted beneath it, and closing must still succeed.
  Fetcher g = make_fetcher();
  fs::remove_all(dir_.path() / "fetcher");
  close(std::move(g));
}

// Path events on the in-memory twin: the route follows the selected path, the totals keep what
// each path carried.
TEST_F(FetcherTest, TheRouteFollowsTheSelectedPathAndTotalsKeepEachPathsBytes) {
  net::MemNetwork net(rt_->executor());
  // Makes the connection begin on a relayed path although the ticket carries direct addresses, so
  // that there is a route to change from.
  net.set_first_path(net::PathKind::Relay);
  auto data = pattern(60'000);
  b::Hash hash{blake3::hash(data)};
  store_ = b::store::mem_store_new(*rt_);
  hooks_ = std::make_shared<ServingHooks>(*store_);
  {
    b::api::AddBytesOptions o;
    o.data = b::Bytes::copy_from(data);
    auto add = [](b::api::Store s, b::api::AddBytesOptions o) -> Task<bool> {
      co_return (co_await b::api::add_bytes(s, std::move(o)).with_tag()).has_value();
    };
    ASSERT_TRUE(run(add(*store_, std::move(o))));
    hooks_->served.insert(hash);
  }
  net::BindOptions oo(net::SecretKey::generate());
  oo.alpns = {b::provider::kAlpn};
  owner_ep_ = *net.bind(std::move(oo));
  rt_->spawn(serve_blobs(owner_ep_, hooks_, &lines_));
  // Captures the network by reference, which works because it is declared first and the fetcher is
  // closed before the test body ends.
  auto bind = [&net]() -> Task<std::expected<net::Endpoint, TransportError>> {
    auto e = net.bind(net::BindOptions(net::SecretKey::generate()));
    if (!e) co_return std::unexpected(TransportError(transport_error::Bind{e.error().message()}));
    co_return *e;
  };
  auto made = run(new_fetcher_with(*rt_, dir_.path() / "mem", bind, ""));
  ASSERT_TRUE(made);
  auto addr = owner_ep_.addr();
  Ticket t;
  t.vorle_id = vid();
  t.node_id.bytes = addr.node_id.bytes;
  for (const auto& a : addr.direct_addresses) {
    Ipv4Hint h;
    h.address = a.address().to_v4().to_bytes();
    h.port = a.port();
    t.hints.push_back(h);
  }
  FetchConnection conn = connect(*made, t);
  EXPECT_EQ(conn.selected_route.borrow(), SelectedRoute::Relayed);

  auto relayed = fetch(conn, hash);
  ASSERT_TRUE(relayed) << relayed.error().message();
  auto before = path_byte_totals(conn);
  EXPECT_GT(before.total_relay, data.size());
  EXPECT_EQ(before.total_direct, 0u);

  // The copy of the receiver is taken before the path changes, so it can wait for the change that
  // follows.
  auto route = conn.selected_route;
  auto direct = net.open_path(conn.connection.id(), net::PathKind::Direct);
  ASSERT_TRUE(direct);
  // Opening a path does not move traffic to it by itself; the route changes once the path is
  // selected.
  ASSERT_TRUE(net.select_path(conn.connection.id(), *direct));
  auto waited = [](runtime::WatchReceiver<SelectedRoute>& r) -> Task<bool> { co_return co_await r.changed(); };
  ASSERT_TRUE(run(waited(route)));
  EXPECT_EQ(conn.selected_route.borrow(), SelectedRoute::Direct);
  {
    // The table of paths is shared with whatever follows the connection's events, so reading it
    // takes its mutex. The braces release it before the next fetch.
    std::lock_guard g(conn.paths->mutex);
    ASSERT_TRUE(conn.paths->paths.contains(path_key(*direct)));
    EXPECT_EQ(conn.paths->paths.at(path_key(*direct)).kind, RouteKind::Direct);
  }

  // A new batch again, so that the same blob crosses the network a second time, now over the
  // direct path.
  ASSERT_TRUE(run(open_batch(conn.batches, "b1-00")));
  auto moved = fetch(conn, hash);
  ASSERT_TRUE(moved) << moved.error().message();
  auto after = path_byte_totals(conn);
  EXPECT_EQ(after.total_relay, before.total_relay) << "the relayed bytes stay counted";
  EXPECT_GT(after.total_direct, data.size());
  // A path that closes keeps its figure.
  ASSERT_TRUE(net.close_path(conn.connection.id(), 0));
  // The direct path stays open, so the relayed figure here has to come from what was kept for the
  // closed path.
  EXPECT_EQ(path_byte_totals(conn).total_relay, before.total_relay);

  close_fetch_connection(std::move(conn));
  ASSERT_TRUE(run(close_fetcher(std::move(*made), false)));
}

TEST(OwnerAddress, HintsBecomeOneAddressEachAndBadRelaysAreSkipped) {
  Ticket t;
  t.node_id.bytes = vorle_key().public_key();
  Ipv4Hint v4{{127, 0, 0, 1}, 4433};
  Ipv6Hint v6;
  v6.address[15] = 1;
  v6.port = 4434;
  // Five hints give three addresses: the repeated IPv4 one counts once, the text that is no URL is
  // dropped, and the IPv6 one and the valid relay stay.
  t.hints = {v4, RelayHint{"not a url"}, v4, v6, RelayHint{"https://relay.example.net"}};
  auto a = owner_address(t);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->node_id.bytes, t.node_id.bytes);
  ASSERT_EQ(a->direct_addresses.size(), 2u);
  EXPECT_EQ(fake_owner::socket_addr_text(a->direct_addresses[0]), "127.0.0.1:4433");
  EXPECT_EQ(fake_owner::socket_addr_text(a->direct_addresses[1]), "[::1]:4434");
  ASSERT_EQ(a->relay_urls.size(), 1u);
  // The URL is kept in its normal form, which adds the slash for an empty path.
  EXPECT_EQ(a->relay_urls[0].text, "https://relay.example.net/");

  t.hints = {RelayHint{"::nope::"}};
  a = owner_address(t);
  // A ticket whose hints are all unusable still gives an address with the node id alone. It is not
  // an error at this point.
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->direct_addresses.empty());
  EXPECT_TRUE(a->relay_urls.empty());
}

}  // namespace
}  // namespace brennoak::core::transport::peer

namespace brennoak::core::transport::peer {
namespace {

TEST(RelayChoice, LocalOnlyWinsAndListsFollowTheDefaultPhrase) {
  EndpointOptions o(net::SecretKey::generate());
  EXPECT_EQ(relay_choice_text(o), "no public relays in this build (direct connections only)");
  // Configured relays are added to the default phrase after "and", joined by commas, and do not
  // replace it.
  o.relays = std::vector<std::string>{"https://a.example/", "https://b.example/"};
  EXPECT_EQ(relay_choice_text(o),
            "no public relays in this build (direct connections only) and https://a.example/, https://b.example/");
  // The list from above is still set, which shows that local_only takes precedence over it.
  o.local_only = true;
  EXPECT_EQ(relay_choice_text(o), "no relay (local only)");

  auto preview = endpoint_options_for_preview(net::SecretKey::generate(), true);
  EXPECT_FALSE(preview.relays);
  EXPECT_TRUE(preview.local_only);
  // Equality shows that a later call to init_shared_probe returns the probe the preview options
  // already hold, so both use the same one.
  EXPECT_EQ(preview.probe, init_shared_probe());
}

TEST_F(FetcherTest, AFetcherFromEndpointOptionsOnlyDials) {
  EndpointOptions o(net::SecretKey::generate());
  o.local_only = true;
  o.bind_addr = net::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
  auto wrapped = [](runtime::Runtime& rt, EndpointOptions o, fs::path folder) -> Task<std::optional<Fetcher>> {
    auto f = co_await new_fetcher(rt, std::move(o), std::move(folder));
    if (!f) {
      ADD_FAILURE() << f.error().message();
      co_return std::nullopt;
    }
    co_return std::move(*f);
  };
  auto f = run(wrapped(*rt_, std::move(o), dir_.path() / "opts"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->relay_text, "no relay (local only)");
  // With no protocols offered the endpoint has nothing to accept connections for. Dialling still
  // works, as the record request below shows.
  EXPECT_TRUE(f->endpoint.alpns().empty());
  FakeOwner& owner = fake(kRecordAlpn, {"02"});
  FetchConnection conn = connect(*f, ticket_to(owner));
  auto r = record(conn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the owner has no manifest to offer for this vorle yet");
  close_fetch_connection(std::move(conn));
  close(std::move(*f));
}

}  // namespace
}  // namespace brennoak::core::transport::peer
