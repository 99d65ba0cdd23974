/*
 * Checks how vorles are served: small helpers first, then the task that follows reader activity,
 * then whole servings on a real runtime. The activity tests use `ActivityRun`, whose callbacks
 * record under one mutex what `follow_activity` asks for while the test thread polls the counts.
 * The serving tests build on `ServingFixture`, usually in the order `make_vorle`, `start`,
 * `stop_serving`, with `flock_status` asking from another process whether the share lock is held.
 * Effects that may come after a call has returned are polled for with a time limit. The last test
 * compares the reader reports the owner took with those the store kept.
 */
#include "app/serving/serving.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <set>

#include "app/problems/problems.h"
#include "app/serving/test_fixture.h"
#include "core/report/report.h"
#include "core/ticket/ticket.h"
#include "core/transport/peer/report_send.h"
#include "platform/runtime/select.h"

namespace brennoak::app::serving {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ServingFixture;

// Three relays and seven direct addresses make 10 candidates for 8 places. The relays take hints 0
// to 2, direct addresses 0 to 4 take hints 3 to 7, and ports 4005 and 4006 are left out, so the
// last hint has port 4004.
TEST(TicketHints, RelaysFirstThenTheFirstDirectAddressesUpToEight) {
  tp::net::EndpointAddr addr;
  for (int i = 0; i < 3; ++i) {
    addr.relay_urls.push_back(*tp::net::RelayUrl::parse("https://relay" + std::to_string(i) +
                                                         ".example.org/"));
  }
  for (int i = 0; i < 7; ++i) {
    addr.direct_addresses.emplace_back(asio::ip::make_address("10.0.0." + std::to_string(i + 1)),
                                       static_cast<std::uint16_t>(4000 + i));
  }
  // An IPv6 address among the IPv4 ones shows that the given order is kept across both families:
  // as direct address 1 it has to come out as hint 3 + 1 = 4.
  addr.direct_addresses[1] = tp::net::SocketAddr(asio::ip::make_address("::1"), 4001);
  auto hints = ticket_address_hints(addr);
  // Ends the test on a wrong size, because the lines below index up to `hints[7]`.
  ASSERT_EQ(hints.size(), 8u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(std::holds_alternative<core::RelayHint>(hints[i]));
    EXPECT_EQ(std::get<core::RelayHint>(hints[i]).url, addr.relay_urls[i].text);
  }
  EXPECT_TRUE(std::holds_alternative<core::Ipv4Hint>(hints[3]));
  ASSERT_TRUE(std::holds_alternative<core::Ipv6Hint>(hints[4]));
  EXPECT_EQ(std::get<core::Ipv6Hint>(hints[4]).port, 4001);
  EXPECT_EQ(std::get<core::Ipv4Hint>(hints[7]).port, 4004);
  EXPECT_TRUE(ticket_address_hints(tp::net::EndpointAddr{}).empty());
}

// Goes through three situations in turn: no sender yet, where two asks leave one message for
// `fill` to deliver; a sender in place, where a wake goes straight through; and a second `fill`,
// which must not replace the first sender.
TEST(PendingWake, AWakeBeforeTheWatcherExistsIsKeptForIt) {
  PendingWake wake;
  wake.wake();
  wake.wake();
  // With room for 8 messages a surplus wake would show up in `rx` instead of being hidden by a
  // full channel.
  auto [tx, rx] = runtime::channel<core::watcher::Wake>(8);
  wake.fill(tx);
  EXPECT_TRUE(rx.try_recv().has_value());
  EXPECT_FALSE(rx.try_recv().has_value()) << "one pending wake, not one per ask";
  wake.wake();
  EXPECT_TRUE(rx.try_recv().has_value());
  auto [tx2, rx2] = runtime::channel<core::watcher::Wake>(8);
  wake.fill(tx2);
  wake.wake();
  EXPECT_FALSE(rx2.try_recv().has_value()) << "the first sender stays";
}

TEST(ActivityPayload, TheRelayTextOnlyWhenRelayedAndNotDeclined) {
  auto id = core::store::testing::new_vorle_id();
  struct Case {
    bool relayed, declined, text;
  } cases[] = {{true, false, true}, {true, true, false}, {false, false, false}};
  for (auto c : cases) {
    ReaderActivity a;
    a.readers = 2;
    a.bytes_per_second = 900;
    a.only_relayed = c.relayed;
    a.local_network_declined = c.declined;
    auto j = activity_payload(id, a);
    // The payload has the same 7 keys in each case: a text that does not apply is a null value,
    // not a missing key.
    EXPECT_EQ(j.size(), 7u);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // The order is compared too, and it is not alphabetical. A plain `nlohmann::json` object
    // iterates its keys sorted, which would put `bytes_per_second` first, so the payload has to
    // keep the order of insertion.
    EXPECT_EQ(keys, (std::vector<std::string>{"vorle_id", "readers", "bytes_per_second", "preparing",
                                              "relay_only", "giving_way", "local_network_declined"}));
    EXPECT_EQ(j["vorle_id"], id.to_hex());
    if (c.text) {
      EXPECT_EQ(j["relay_only"], kRelayOnlyText);
      // The length is counted in bytes, so a rewording that changes it has to change this number
      // too.
      EXPECT_EQ(std::string(kRelayOnlyText).size(), 162u);
    } else {
      EXPECT_TRUE(j["relay_only"].is_null());
    }
  }
}

// The activity branch with a wish recorder that can be held up, as a slow Inhibit would.
struct ActivityRun {
  // The tasks run on two worker threads, apart from the test's own, so `wishes`, `events` and
  // `refreshes` are touched only with `mu` held while a task is running.
  std::unique_ptr<runtime::Runtime> rt = *runtime::Runtime::build({.workers = 2});
  std::mutex mu;
  std::vector<bool> wishes;
  std::vector<nlohmann::json> events;
  int refreshes = 0;
  std::optional<runtime::Sender<int>> gate_tx;
  std::optional<runtime::Receiver<int>> gate_rx;
  // Read by the wish callback without the lock, so it has to be set before the follower is spawned
  // and left alone afterwards.
  bool hold = false;

  ActivityRun() {
    auto [tx, rx] = runtime::channel<int>(16);
    gate_tx.emplace(std::move(tx));
    gate_rx.emplace(std::move(rx));
  }
  // The wish is recorded before the wait at the gate, so a test that sees `wish_count` rise knows
  // the follower has reached that wish. While `hold` is set, each message sent through `gate_tx`
  // lets one wish go on.
  InhibitFn inhibit() {
    return [this](inhibit::InhibitorSlot&, bool want) -> runtime::Task<void> {
      {
        // The inner block ends the lock before the `co_await`. Held over the wait, the mutex would
        // block `wish_count` on the test thread, and the coroutine might resume and unlock it on a
        // different thread.
        std::lock_guard l(mu);
        wishes.push_back(want);
      }
      if (hold) (void)co_await gate_rx->recv();
    };
  }
  EmitFn emit() {
    return [this](const nlohmann::json& j) {
      std::lock_guard l(mu);
      events.push_back(j);
    };
  }
  RefreshFn refresh() {
    return [this]() -> runtime::Task<void> {
      std::lock_guard l(mu);
      ++refreshes;
      co_return;
    };
  }
  std::size_t wish_count() {
    std::lock_guard l(mu);
    return wishes.size();
  }
  std::size_t event_count() {
    std::lock_guard l(mu);
    return events.size();
  }
};

// Polls up to 1000 times with 5 ms between, so for about 5 seconds, then asks one last time. It
// returns false instead of failing, which leaves the choice between EXPECT and ASSERT to the
// caller. `f` runs on the calling thread without any lock held here.
bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// A watch holds the latest value, not a queue, so the test waits for the first change's event
// before it sends the second. Sent back to back, the two could merge into one event.
TEST(FollowActivity, EachChangeAfterTheStartIsOneWishEventAndRefresh) {
  ActivityRun run;
  auto id = core::store::testing::new_vorle_id();
  ReaderActivity start;
  start.readers = 3;
  auto [tx, rx] = runtime::watch<ReaderActivity>(start);
  std::promise<void> ended;
  auto done = ended.get_future();
  auto follow = follow_activity(std::move(rx), id, run.inhibit(), run.emit(), run.refresh());
  // The wrapper fulfils the promise once the follower has ended. It captures nothing and takes the
  // task and the promise as parameters, because the lambda object is gone after this statement
  // while the coroutine's frame, which holds the parameters, lives on.
  run.rt->spawn([](runtime::Task<void> t, std::promise<void>& p) -> runtime::Task<void> {
    co_await std::move(t);
    p.set_value();
  }(std::move(follow), ended));
  // The starting value is not an event.
  std::this_thread::sleep_for(20ms);
  // A starting value mistaken for a change would show up here as an event with 3 readers.
  EXPECT_EQ(run.event_count(), 0u);
  ReaderActivity one;
  one.readers = 1;
  one.bytes_per_second = 10;
  tx.send(one);
  ASSERT_TRUE(eventually([&] { return run.event_count() == 1; }));
  ReaderActivity none;
  tx.send(none);
  ASSERT_TRUE(eventually([&] { return run.event_count() == 2; }));
  { auto drop = std::move(tx); }
  // Dropping `tx` closes the watch, and that ends the follower. Only then are the counts below
  // final: seeing the second event does not by itself prove that its refresh has run.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  std::lock_guard l(run.mu);
  EXPECT_EQ(run.wishes, (std::vector<bool>{true, false}));
  EXPECT_EQ(run.events[0]["readers"], 1);
  EXPECT_EQ(run.events[0]["bytes_per_second"], 10);
  EXPECT_EQ(run.events[1]["readers"], 0);
  EXPECT_EQ(run.refreshes, 2);
}

// The change to 1 reader is copied at rate 0 and its wish waits at the gate. Rates 100, 200 and
// 300 then overwrite one another in the watch. The first gate message lets out the event with rate
// 0; the follower finds one newer value, makes a second wish, and the second message lets out the
// event with rate 300.
TEST(FollowActivity, ChangesDuringASlowWishGiveOneEventWithTheLatestValue) {
  ActivityRun run;
  run.hold = true;
  auto id = core::store::testing::new_vorle_id();
  auto [tx, rx] = runtime::watch<ReaderActivity>(ReaderActivity{});
  auto follow = follow_activity(std::move(rx), id, run.inhibit(), run.emit(), run.refresh());
  run.rt->spawn(std::move(follow));
  ReaderActivity a;
  a.readers = 1;
  tx.send(a);
  // Without this wait the rates could be sent before the follower had read the first change, and
  // the first event would then carry one of them instead of 0.
  ASSERT_TRUE(eventually([&] { return run.wish_count() == 1; }));
  for (std::uint64_t rate : {100u, 200u, 300u}) {
    a.bytes_per_second = rate;
    tx.send(a);
  }
  ASSERT_TRUE(run.gate_tx->try_send(1).has_value());
  ASSERT_TRUE(eventually([&] { return run.wish_count() == 2; }));
  ASSERT_TRUE(run.gate_tx->try_send(1).has_value());
  ASSERT_TRUE(eventually([&] { return run.event_count() == 2; }));
  // Leaves time for a surplus third event to arrive before the number of events is checked.
  std::this_thread::sleep_for(20ms);
  std::lock_guard l(run.mu);
  ASSERT_EQ(run.events.size(), 2u);
  // The first event carries the value copied before its wish; the second the latest.
  EXPECT_EQ(run.events[0]["bytes_per_second"], 0);
  EXPECT_EQ(run.events[1]["bytes_per_second"], 300);
}

TEST_F(ServingFixture, AServedVorleHoldsItsShareLockUntilStopped) {
  auto id = make_vorle();
  auto serving = start(id);
  ASSERT_TRUE(serving) << serving.error().chain_text();
  auto shown = problems::problem_for(app.state<problems::Problems>(), id);
  ASSERT_FALSE(shown) << shown->message;
  {
    std::lock_guard turns(st->disk_turns->mutex);
    EXPECT_FALSE(st->disk_turns->disks.empty()) << "the start-up pass takes the process's disk turns";
  }
  ASSERT_TRUE((*serving)->ticket.has_value());
  // The window's share popup and copy commands read the link through the slot's interface.
  const RunningServing& running = **serving;
  EXPECT_EQ(running.link(), (*serving)->ticket);
  EXPECT_TRUE((*serving)->wake.has_value());
  // 99 means that another process was refused the lock. After the stop the same question has to
  // give 0, so `stop_serving` must not return before the lock is free.
  EXPECT_EQ(flock_status(id), 99);
  rt->block_on(stop_serving(*serving));
  EXPECT_EQ(flock_status(id), 0);
  EXPECT_TRUE((*serving)->task.is_finished());
}

// A refused start must leave no trace: the lock has to be taken before the vorle's cache folder is
// made, which the last check looks for.
TEST_F(ServingFixture, AShareLockHeldElsewhereFailsTheStartInItsWordsAndMakesNothing) {
  auto id = make_vorle();
  brennoak::testing::LockHolder other(core::share_lock_path(st->data_folder, id));
  auto serving = start(id);
  ASSERT_FALSE(serving);
  EXPECT_NE(serving.error().chain_text().find("shar"), std::string::npos)
      << serving.error().chain_text();
  EXPECT_FALSE(fs::exists(st->data_folder / "cache" / id.to_hex()));
}

TEST_F(ServingFixture, ASecondStartServesTheLatestVersionAgainAndTheWatcherPublishesChanges) {
  auto id = make_vorle();
  auto first = start(id);
  ASSERT_TRUE(first) << first.error().chain_text();
  rt->block_on(stop_serving(*first));
  // The sequence number reached by the first serving is the mark that the change made later has to
  // pass.
  auto seq_before = (*store->owned_vorle(id))->latest_record->record.seq;
  // Plants a leftover from an earlier serving. The second start has to get rid of the whole
  // `suitcases` folder, but may do so after `start` has returned, hence the polling below.
  fs::create_directories(st->data_folder / "cache" / id.to_hex() / "suitcases" / "old");

  // Capturing begins after the first serving has stopped, so the single line expected below
  // belongs to the second start.
  core::store::testing::LogCapture logs;
  auto second = start(id);
  ASSERT_TRUE(second) << second.error().chain_text();
  auto again = logs.with_message("serving the latest version again");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].target, "brennoak_core::share::latest");
  EXPECT_TRUE(eventually([&] {
    return !fs::exists(st->data_folder / "cache" / id.to_hex() / "suitcases");
  }));
  // The test sends no wake of its own: writing the file has to be enough to bring a record with a
  // higher sequence number within the 30 seconds of `eventually_long`.
  std::ofstream(folder(id) / "new.txt") << "a later change";
  EXPECT_TRUE(eventually_long([&] {
    auto row = store->owned_vorle(id);
    return row && *row && (*row)->latest_record->record.seq > seq_before;
  }));
  rt->block_on(stop_serving(*second));
  EXPECT_EQ(flock_status(id), 0);
}

// The port of a link's IPv4 address.
std::uint16_t link_port(const std::shared_ptr<Serving>& serving) {
  // EXPECT is used because ASSERT returns without a value, which does not compile in a function
  // that returns a port. A result of 0 means that no IPv4 port was found, so callers compare
  // against 0.
  EXPECT_TRUE(serving->ticket);
  auto ticket = core::parse_ticket(serving->ticket.value_or(""));
  EXPECT_TRUE(ticket);
  if (!ticket) return 0;
  for (const auto& hint : ticket->hints)
    if (const auto* v4 = std::get_if<core::Ipv4Hint>(&hint)) return v4->port;
  return 0;
}

// A link carries its endpoint's addresses: the endpoint binds the port its node key had on
// every start, and a new one (told in a warning, and kept from then on) only while another
// program holds that port.
TEST_F(ServingFixture, AVorleIsServedOnThePortItHadUnlessAnotherProgramHoldsIt) {
  auto id = make_vorle();
  auto first = start(id);
  ASSERT_TRUE(first) << first.error().chain_text();
  // The fixture's settings ask for port 0, which lets the system choose. An equal port on the next
  // start therefore comes from what was kept, not from the settings.
  const std::uint16_t port = link_port(*first);
  ASSERT_NE(port, 0);
  const std::string link = *(*first)->ticket;
  rt->block_on(stop_serving(*first));

  auto second = start(id);
  ASSERT_TRUE(second) << second.error().chain_text();
  EXPECT_EQ(link_port(*second), port);
  EXPECT_EQ(*(*second)->ticket, link);
  rt->block_on(stop_serving(*second));

  // Another program binds the port meanwhile.
  int other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The bind can succeed only if the stopped serving has given its port back. From here until the
  // socket is closed, the third start finds the port taken.
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  std::uint16_t moved = 0;
  {
    core::store::testing::LogCapture logs;
    auto third = start(id);
    ::close(other);
    // Checked after the other socket is closed, so that a failed start cannot end the test with
    // the socket still open.
    ASSERT_TRUE(third) << third.error().chain_text();
    moved = link_port(*third);
    EXPECT_NE(moved, port);
    EXPECT_NE(moved, 0);
    auto told = logs.with_message("the endpoint's port is taken; it binds a new one");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].level, "WARN");
    EXPECT_EQ(told[0].target, "brennoak_core::transport::peer");
    rt->block_on(stop_serving(*third));
  }
  // The first port is free again by now, so landing on `moved` shows that the new port replaced
  // the old one for good.
  auto fourth = start(id);
  ASSERT_TRUE(fourth) << fourth.error().chain_text();
  EXPECT_EQ(link_port(*fourth), moved);
  rt->block_on(stop_serving(*fourth));
}

TEST_F(ServingFixture, AnUnwatchableFolderIsPolledAfterOneWarning) {
  // Has to be replaced before `start`, which needs a watcher while it sets up the serving. The
  // failure must cost one warning, not the start itself.
  settings->make_watcher = [](const fs::path&)
      -> std::expected<std::unique_ptr<core::watcher::FolderWatcher>, std::string> {
    return std::unexpected(std::string("no watches left"));
  };
  auto id = make_vorle();
  core::store::testing::LogCapture logs;
  auto serving = start(id);
  ASSERT_TRUE(serving) << serving.error().chain_text();
  auto warnings = logs.with_message("the folder cannot be watched; checking it now and then");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "brennoak_app::serving");
  rt->block_on(stop_serving(*serving));
  EXPECT_EQ(flock_status(id), 0);
}

TEST_F(ServingFixture, FiftyFailedStartsLeaveNoDescriptorBehind) {
  auto id = make_vorle();
  brennoak::testing::LockHolder other(core::share_lock_path(st->data_folder, id));
  // Counted after the lock holder is made, so what it keeps open is in both counts. One descriptor
  // lost per failed start would add 50, far more than the 2 allowed here.
  auto before = descriptor_count();
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(start(id));
  EXPECT_LE(descriptor_count(), before + 2);
}

// The serial tells one serving of a vorle from another: an end reported for 40 must leave the slot
// of 41 on, or a late report about an old serving would switch off its successor. The one event
// and one tray refresh counted at the end show that the call for 40 caused neither.
TEST_F(ServingFixture, AServingThatEndsByItselfTurnsItsSlotFailed) {
  auto id = make_vorle();
  auto serving = std::make_shared<Serving>();
  serving->serial = 41;
  {
    std::lock_guard lock(st->serving_mu);
    // The slot is filled by hand with no running task behind it, so the test alone decides which
    // serial is reported as ended.
    st->serving[id].value = state::ServingSlot::On{serving};
  }
  rt->block_on(serving_ended_by_itself(app, id, 40));
  {
    std::lock_guard lock(st->serving_mu);
    EXPECT_EQ(st->serving[id].word(), "on") << "another serving's end changes nothing";
  }
  rt->block_on(serving_ended_by_itself(app, id, 41));
  {
    std::lock_guard lock(st->serving_mu);
    auto* failed = std::get_if<state::ServingSlot::Failed>(&st->serving[id].value);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->text, kStoppedByItself);
  }
  EXPECT_EQ(count("sharing-changed"), 1u);
  EXPECT_EQ(tray_refreshes.load(), 1);
}

// One reader's report, sent on an endpoint of its own; whether the owner took it goes on `done`.
runtime::Task<void> send_one_report(tp::net::Endpoint endpoint, core::Ticket ticket,
                                    std::vector<std::uint8_t> sealed, std::size_t index,
                                    runtime::Sender<std::pair<std::size_t, bool>> done) {
  // The ticket and the sealed bytes are parameters by value and so live in this coroutine's frame.
  // They stay valid over the wait although the coroutine is spawned detached.
  auto sent = co_await tp::send_report(std::move(endpoint), ticket, sealed);
  (void)done.try_send(std::make_pair(index, sent.has_value()));
}

// Sends every report at once and answers which of them the owner took.
runtime::Task<std::vector<bool>> send_reports_at_once(
    std::vector<tp::net::Endpoint> endpoints, core::Ticket ticket,
    std::vector<std::vector<std::uint8_t>> sealed) {
  // One place per sender: each sends a single answer, so `try_send` never finds the channel full
  // and its result can be ignored.
  auto [tx, rx] = runtime::channel<std::pair<std::size_t, bool>>(endpoints.size());
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    asio::co_spawn(ex, send_one_report(endpoints[i], ticket, std::move(sealed[i]), i, tx),
                   asio::detached);
  }
  { auto drop = std::move(tx); }
  // Answers arrive in any order, so each carries its index. The loop ends when the last copy of
  // the sender is gone; had this coroutine kept its own `tx`, `recv` would wait forever after the
  // final answer.
  std::vector<bool> taken(endpoints.size(), false);
  while (auto answer = co_await rx.recv()) taken[answer->first] = answer->second;
  co_return taken;
}

runtime::Task<void> close_endpoints(std::vector<tp::net::Endpoint> endpoints) {
  for (auto& e : endpoints) co_await e.close();
}

// A burst of readers through the report protocol's real queue: every report the owner took is
// kept, and the readers task still keeps reports after it.
TEST_F(ServingFixture, EveryReportTakenInABurstIsKeptAndSoIsTheNextOne) {
  constexpr std::size_t kReaders = 100;
  auto id = make_vorle();
  auto serving = start(id);
  ASSERT_TRUE(serving) << serving.error().chain_text();
  ASSERT_TRUE((*serving)->ticket.has_value());
  auto ticket = core::parse_ticket(*(*serving)->ticket);
  ASSERT_TRUE(ticket);
  auto keys = core::vorle_node_key(*store, *secrets, **store->owned_vorle(id));
  ASSERT_TRUE(keys);

  std::vector<tp::net::Endpoint> endpoints;
  std::vector<std::vector<std::uint8_t>> sealed;
  std::vector<core::PublicKeyBytes> readers;
  // Makes 101 readers, one more than the burst needs. The last is split off below and reports only
  // after the burst.
  for (std::size_t i = 0; i <= kReaders; ++i) {
    tp::net::BindOptions o(tp::net::SecretKey::generate());
    o.local_only = true;
    // Port 0 gives each endpoint a free port of its own on loopback, so the 101 endpoints do not
    // collide.
    o.bind_v4 = tp::net::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
    o.bind_v6.reset();
    auto endpoint = tp::net::Endpoint::bind_now(rt->executor(), std::move(o));
    ASSERT_TRUE(endpoint) << endpoint.error().message();
    endpoints.push_back(std::move(*endpoint));
    std::array<std::uint8_t, 32> seed{};
    // `i + 1` runs from 1 to 101, which fits a byte and gives each reader its own key. The 257th
    // reader would repeat the first one's seed, and the sets of reader ids below would come out
    // too small.
    seed[0] = static_cast<std::uint8_t>(i + 1);
    auto reader = core::SigningKey::from_seed(seed);
    core::Report r;
    r.counter = 1;
    r.seq = 1;
    auto one = core::seal_report(r, reader, id, keys->vorle_key);
    ASSERT_TRUE(one);
    sealed.push_back(std::move(*one));
    readers.push_back(reader.public_key());
  }
  // Takes the last endpoint and report out of the burst. `readers` is left at 101 entries, so
  // `readers.back()` is still the key of this later reader.
  auto later_endpoint = endpoints.back();
  auto later_report = sealed.back();
  endpoints.pop_back();
  sealed.pop_back();

  auto now_ms = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count());
  };
  // A failed read gives an empty set, which the polling below takes as not kept yet and tries
  // again.
  auto kept = [&] {
    std::set<core::PublicKeyBytes> out;
    auto lines = store->reader_reports(id, now_ms());
    if (lines) {
      for (const auto& l : *lines) out.insert(l.reader_id);
    }
    return out;
  };

  // The endpoints are copied because they are closed at the end; the burst's reports are not
  // needed again and are moved.
  auto taken = rt->block_on(send_reports_at_once(endpoints, *ticket, std::move(sealed)));
  std::set<core::PublicKeyBytes> expected;
  for (std::size_t i = 0; i < kReaders; ++i) {
    // The owner may turn some of the burst away, so only the reports it took are demanded from the
    // store.
    if (taken[i]) expected.insert(readers[i]);
  }
  // An empty set is included in any other, so without this check a burst refused as a whole would
  // pass.
  ASSERT_FALSE(expected.empty()) << "the owner took none of the reports";
  EXPECT_TRUE(eventually_long([&] {
    auto k = kept();
    // `std::includes` needs both ranges sorted alike, which two sets of the same type are.
    return std::includes(k.begin(), k.end(), expected.begin(), expected.end());
  })) << expected.size() << " reports taken, " << kept().size() << " kept";

  // Once the burst is handled, the next reader's report is taken and kept too.
  auto later = rt->block_on(tp::send_report(later_endpoint, *ticket, later_report));
  EXPECT_TRUE(later) << later.error().message();
  EXPECT_TRUE(eventually_long([&] { return kept().contains(readers.back()); }));

  // Put back so that it is closed together with the endpoints of the burst.
  endpoints.push_back(later_endpoint);
  rt->block_on(close_endpoints(std::move(endpoints)));
  rt->block_on(stop_serving(*serving));
}

}  // namespace
}  // namespace brennoak::app::serving
