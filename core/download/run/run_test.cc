// The run's loop, following, the stop waits, the event adapter, and the timing rules of the
// fetch paths (not-ready back-off, relay watch, relay limiter), all on virtual time: scripted
// steps and a sleep that records its durations and returns at once.
#include "core/download/run/run.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/ed25519/ed25519.h"
#include "core/manifest/record.h"
#include "platform/runtime/select.h"

namespace brennoak::core::download {
namespace {

using runtime::Task;
using namespace std::chrono_literals;
namespace tp = transport::peer;

// Replaces the real timer: each pause is noted and its task finishes without suspending, so a run
// that waits minutes takes no real time. The returned function points back at this object, which
// must stay in place for as long as the loop may still sleep.
struct VirtualTime {
  std::vector<Clock::duration> slept;
  std::function<Task<void>(Clock::duration)> sleep() {
    return [this](Clock::duration d) -> Task<void> {
      slept.push_back(d);
      co_return;
    };
  }
  std::vector<std::int64_t> ms() const {
    std::vector<std::int64_t> out;
    // The cast truncates to whole milliseconds, which lets the tests compare pauses with plain
    // integer lists.
    for (auto d : slept) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    return out;
  }
};

// Joins the names of the events with single spaces, so one string comparison checks kinds, order
// and count together. The name is looked up by the variant's index, so the table must follow the
// order of DownloadEvent's alternatives and have an entry for each; an alternative put in the
// middle shifts the names after it.
std::string kind_names(const std::vector<DownloadEvent>& events) {
  static const char* names[] = {"RoundStarted", "RelayedChanged", "RelayLimited", "TransferInterrupted",
                                "LocalNetworkDeclinedChanged", "RelayedTooLong", "NewerVersionOffered",
                                "ListingReceived", "RoomNeeded", "SavedLineFound", "TopEntries", "LeftOutTotal",
                                "FileUnsavable", "PartialVersionDone", "OwnerUnreachable", "OwnerReachable",
                                "LargeFileStarted", "FileProgress", "FileFetched", "FileLanded", "FileKept",
                                "AlreadyInPlace", "PlaceOccupied", "RecordsStaying", "FileCopied", "OwnerPreparing"};
  std::string out;
  for (const auto& e : events) out += std::string(out.empty() ? "" : " ") + names[e.index()];
  return out;
}

using RoundResult = std::expected<RoundOutcome, DownloadError>;
using ConnectResult = std::expected<void, TransportError>;

// A run whose connects and rounds answer from scripts.
struct ScriptedRun {
  // An empty queue means that connecting works, so a test scripts connects only when one has to
  // fail or when their order matters. The queues of rounds and follows have no such default: they
  // need one entry for each call, because front() on an empty deque is undefined.
  std::deque<ConnectResult> connects;
  std::deque<RoundResult> rounds;
  std::deque<std::expected<std::uint64_t, DownloadError>> follows;
  std::vector<DownloadEvent> events;
  VirtualTime time;
  DownloadRun run;
  int closes = 0;
  int rounds_run = 0;
  std::uint64_t bytes_per_round = 0;  // received during each round
  std::function<void(const TransportError*)> during_follow_report;
  std::vector<bool> follow_reports;  // true: unreachable

  // Wires the scripts into run_rounds and blocks until the run ends, which keeps the captured
  // `this`, the sink and the room valid throughout. What the run leaves in `run`, `events`, `time`
  // and the counters is what the tests then look at; scripts are used up, so each object serves
  // one run.
  std::expected<RunOutcome, DownloadError> go(RoomHandle* room = nullptr, bool stop_on_event = false) {
    RunSteps steps;
    steps.read_joined = []() -> Task<std::expected<std::pair<store::JoinedVorle, std::optional<store::VersionRef>>, DownloadError>> {
      // An empty row and no record floor are enough here, since the scripted round ignores both.
      co_return std::pair{store::JoinedVorle{}, std::optional<store::VersionRef>()};
    };
    steps.connect = [this]() -> Task<ConnectResult> {
      if (connects.empty()) co_return ConnectResult{};
      // Copied out before the pop, which destroys the front element.
      auto r = connects.front();
      connects.pop_front();
      co_return r;
    };
    steps.round = [this](DownloadRun& r, const store::JoinedVorle&, const std::optional<store::VersionRef>&,
                         const EventSink&) -> Task<RoundResult> {
      ++rounds_run;
      // Counted before the result is given, so a round that fails can still have made progress.
      // The retry count depends on this difference.
      r.received->fetch_add(bytes_per_round);
      r.current_version = 5;
      // Clears the saved refusal but leaves refused_count alone; the limit on refusals rests on
      // that count surviving from round to round.
      r.retry.refused.reset();  // the round always takes the saved refusal
      auto out = rounds.front();
      rounds.pop_front();
      co_return out;
    };
    steps.close = [this] { ++closes; };
    // Reports one spell of absence and one recovery before it answers, so each follow adds an
    // OwnerUnreachable and an OwnerReachable to the events. The error lives in this task's frame,
    // so the pointer given to the report must not be kept after the call.
    steps.follow = [this](std::uint64_t, ReachabilityReport report) -> Task<std::expected<std::uint64_t, DownloadError>> {
      TransportError away(transport_error::Unreachable{"gone"});
      report(&away);
      report(nullptr);
      auto r = follows.front();
      follows.pop_front();
      co_return r;
    };
    steps.sleep = time.sleep();
    // The sink's return value tells the caller whether to stop; with the default of false the run
    // goes on after each event.
    EventSink sink = [this, stop_on_event](const DownloadEvent& e) {
      events.push_back(e);
      return stop_on_event;
    };
    auto rt = *runtime::Runtime::build({.workers = 1, .thread_name = "run", .blocking_threads = 1});
    return rt->block_on(run_rounds(std::move(steps), run, sink, room));
  }
};

RoundResult done(std::uint64_t seq) { return RoundOutcome(VersionDone{seq, 3, 30, 0, 0, 0, 0, 0, true}); }
RoundResult error_of(DownloadError e) { return std::unexpected(std::move(e)); }
DownloadError transport(TransportError e) { return DownloadError(std::move(e)); }

TEST(RunRounds, InterruptionsPauseOneToFiveSecondsAndProgressStartsTheCountAgain) {
  ScriptedRun s;
  // Six failures against five allowed pauses: the sixth ends the run, with neither a pause nor an
  // event of its own.
  for (int i = 0; i < 6; ++i) s.rounds.push_back(error_of(transport(transport_error::Interrupted{"reset"})));
  auto r = s.go();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the transfer was interrupted: reset");
  // The n-th interruption in a row waits n seconds, so the run sleeps 15 seconds in all before
  // giving up.
  EXPECT_EQ(s.time.ms(), (std::vector<std::int64_t>{1000, 2000, 3000, 4000, 5000}));
  EXPECT_EQ(kind_names(s.events), "TransferInterrupted TransferInterrupted TransferInterrupted TransferInterrupted "
                                  "TransferInterrupted");
  EXPECT_EQ(std::get<event::TransferInterrupted>(s.events[0]).message, "the transfer was interrupted: reset");
  // Each failed round closes its connection, the last one included, which is why this is one more
  // than the number of pauses.
  EXPECT_EQ(s.closes, 6);

  // Bytes arriving in every round: the pause stays at 1 s.
  ScriptedRun p;
  // Ten new bytes in each round make the received count differ from the one noted at the previous
  // failure, so each interruption counts as the first again. Seven failures are more than a run
  // without progress survives.
  p.bytes_per_round = 10;
  for (int i = 0; i < 7; ++i) p.rounds.push_back(error_of(transport(transport_error::Interrupted{"reset"})));
  p.rounds.push_back(done(5));
  auto ok = p.go();
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(p.time.ms(), std::vector<std::int64_t>(7, 1000));
  // Seven failed rounds and the final one add 10 bytes each. The total comes from the run's shared
  // counter, so bytes of interrupted rounds are included although the finished round itself
  // reports none.
  EXPECT_EQ(ok->received, 80u);
}

// Each row fails the first round with its error and has a finished round waiting behind it. An
// error that is retried reaches that second round and the run succeeds; an error that ends the run
// leaves it unused.
TEST(RunRounds, TheRetryTable) {
  struct Case {
    const char* name;
    DownloadError error;
    std::vector<std::int64_t> pauses;  // before the next round, which is done
    bool again;
  };
  std::vector<Case> cases{
      {"direct path: at once", DownloadError(download_error::SeekingDirectPath{}), {}, true},
      {"still preparing: 250 ms", transport(transport_error::NotReady{}), {250}, true},
      {"refused: at once", transport(transport_error::Refused{}), {}, true},
      {"owner failed: at once", transport(transport_error::OwnerFailed{}), {}, true},
      {"corrupt ends", transport(transport_error::Corrupt{}), {}, false},
      {"unreachable before following ends", transport(transport_error::Unreachable{"x"}), {}, false},
      {"cancelled ends", DownloadError(download_error::Cancelled{}), {}, false},
      {"a store error ends", DownloadError(store::StoreError{store::StoreError::VorleNotFound{}}), {}, false},
  };
  for (const auto& c : cases) {
    ScriptedRun s;
    s.rounds.push_back(error_of(c.error));
    s.rounds.push_back(done(5));
    auto r = s.go();
    EXPECT_EQ(bool(r), c.again) << c.name;
    if (!r) {
      // An error that ends the run must come out unchanged, not wrapped or replaced by another.
      EXPECT_EQ(r.error().message(), c.error.message()) << c.name;
    }
    EXPECT_EQ(s.time.ms(), c.pauses) << c.name;
  }
  // A connect that fails before any partial version ends the run at once.
  ScriptedRun u;
  u.connects.push_back(std::unexpected(TransportError(transport_error::Unreachable{"no path"})));
  auto r = u.go();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not reach the owner of this vorle: no path");
  // The run connects before it starts a round, so a failed connect leaves the round script
  // untouched.
  EXPECT_EQ(u.rounds_run, 0);
}

TEST(RunRounds, RefusalsAreRetriedTenTimesAtMost) {
  ScriptedRun s;
  // The round takes the saved refusal as the real round does, failing with it again.
  for (int i = 0; i < 12; ++i) s.rounds.push_back(error_of(transport(transport_error::Refused{})));
  auto r = s.go();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the owner refused to send this data");
  // The first round, then ten more, each after a refusal saved for it.
  EXPECT_EQ(s.rounds_run, 11);
  // The count stops at its limit. The eleventh refusal ends the run without raising it.
  EXPECT_EQ(s.run.retry.refused_count, 10u);
}

TEST(RunRounds, APartialVersionIsFollowedAndAnAwayOwnerIsToldOncePerSpell) {
  ScriptedRun s;
  // A partial version turns the run to following. From then on a connect that fails is waited out,
  // where the same failure before any partial version would end the run.
  s.rounds.push_back(RoundOutcome(VersionPartial{4}));
  s.follows.push_back(5);
  // This connect serves the first round. The three failures after it meet the round that should
  // fetch version 5, and the last entry lets that round through.
  s.connects.push_back(ConnectResult{});
  s.connects.push_back(std::unexpected(TransportError(transport_error::Unreachable{"gone"})));
  s.connects.push_back(std::unexpected(TransportError(transport_error::Unreachable{"gone"})));
  s.connects.push_back(std::unexpected(TransportError(transport_error::Unreachable{"gone"})));
  s.connects.push_back(ConnectResult{});
  s.rounds.push_back(done(5));
  auto r = s.go();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->seq, 5u);
  // PartialVersionDone; the follow's own spell; the connect's spell: one away, one back.
  EXPECT_EQ(kind_names(s.events),
            "PartialVersionDone OwnerUnreachable OwnerReachable OwnerUnreachable OwnerReachable");
  // One follow interval after each of the three failed connects. The scripted follow does not
  // sleep, so it adds nothing here.
  EXPECT_EQ(s.time.ms(), (std::vector<std::int64_t>{15000, 15000, 15000}));
  EXPECT_EQ(s.rounds_run, 2);
}

struct FakeRoom : RoomHandle {
  bool refuse = false;
  std::uint64_t claimed = 0, updated = 0;
  int given_back = 0;
  std::optional<std::string> problem;
  // The return value reads the other way round from the name: true means the claim was refused.
  // The bytes are added to `claimed` either way, and a refusal leaves its words behind for
  // take_problem.
  bool claim(std::uint64_t bytes) override {
    claimed += bytes;
    if (refuse) problem = "does not fit: needs " + std::to_string(bytes) + " bytes, 7 are left";
    return refuse;
  }
  void update(std::uint64_t arrived) override { updated += arrived; }
  void give_back() override { ++given_back; }
  // Hands the words over once and empties the slot, so a problem cannot be reported again by a
  // later run that shares the room.
  std::optional<std::string> take_problem() override { return std::exchange(problem, std::nullopt); }
};

TEST(RunRounds, ARefusedRoomClaimIsReportedAsTheRoomsProblem) {
  FakeRoom room;
  room.refuse = true;
  StopSignal stop;
  // No caller sink is given; the adapter has to work with the room and the stop signal alone.
  auto adapter = event_sink_adapter(stop, &room, nullptr);
  ScriptedRun s;
  // The scripted run has its own sink, not the adapter, so the cancellation that a refused claim
  // leads to is scripted here. The words can reach run_rounds only through the room handed to
  // go().
  s.rounds.push_back(error_of(DownloadError(download_error::Cancelled{})));
  EXPECT_TRUE(adapter(event::RoomNeeded{100}));  // what the round's RoomNeeded gets
  auto r = s.go(&room);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "does not fit: needs 100 bytes, 7 are left");
  // Without a problem kept, a cancellation stays a cancellation.
  ScriptedRun c;
  c.rounds.push_back(error_of(DownloadError(download_error::Cancelled{})));
  // The same room again, still set to refuse. The first run has already taken its problem and
  // nothing has claimed since, so there are no words to put in place of the cancellation.
  r = c.go(&room);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the download was cancelled; run the same command again to resume");
}

TEST(EventSinkAdapter, RoomClaimsAndTheStopSignal) {
  FakeRoom room;
  StopSignal stop;
  std::vector<DownloadEvent> seen;
  auto sink = event_sink_adapter(stop, &room, [&](const DownloadEvent& e) { seen.push_back(e); });
  EXPECT_FALSE(sink(event::RoomNeeded{500}));
  EXPECT_FALSE(sink(event::FileFetched{"a", 100, 0, 100}));
  EXPECT_FALSE(sink(event::FileCopied{40, "b"}));
  EXPECT_FALSE(sink(event::PartialVersionDone{3}));
  EXPECT_EQ(room.claimed, 500u);
  // 100 bytes from the fetched file and 40 from the copied one: both kinds of arrival use up
  // claimed room.
  EXPECT_EQ(room.updated, 140u);
  EXPECT_EQ(room.given_back, 1);
  EXPECT_EQ(seen.size(), 4u);
  room.refuse = true;
  // A refused claim answers true, which stops the round, but the event still reaches the caller.
  // It is the fifth one seen.
  EXPECT_TRUE(sink(event::RoomNeeded{1}));
  // From here on the adapter answers true for any kind of event, whatever the room would say, and
  // the caller's sink is no longer called.
  stop.raise();
  EXPECT_TRUE(sink(event::FileLanded{"a", "a"}));
  EXPECT_TRUE(sink(event::RoomNeeded{1}));
  EXPECT_EQ(seen.size(), 5u);  // nothing after the stop
}

TEST(StopWaits, SleepOrWokenAndWaitWoken) {
  auto rt = *runtime::Runtime::build({.workers = 1, .thread_name = "wait", .blocking_threads = 1});
  StopSignal stop;
  // This test uses the real timer, unlike the rest, because the race between timer and signal is
  // the thing under test.
  EXPECT_TRUE(rt->block_on(sleep_or_woken(1ms, stop)));
  // Raised while sleeping: the wait ends long before its delay.
  auto raise = [&]() -> Task<void> {
    co_await runtime::sleep_for(5ms);
    stop.raise();
  };
  // The runtime has one worker, so the spawned task gets its turn only if the wait below suspends
  // instead of blocking. `raise` and `stop` are captured by reference and must outlive the task.
  rt->spawn(raise());
  const auto t0 = Clock::now();
  EXPECT_FALSE(rt->block_on(sleep_or_woken(std::chrono::hours(1), stop)));
  // A loose bound on purpose: far above what a slow machine needs, yet far below the hour that a
  // missed signal would cost.
  EXPECT_LT(Clock::now() - t0, std::chrono::minutes(1));
  // The signal stays raised after it has ended one wait, so later waits on it return at once; the
  // wait_woken below would otherwise hang.
  EXPECT_FALSE(rt->block_on(sleep_or_woken(std::chrono::hours(1), stop)));
  rt->block_on(wait_woken(stop));
}

// Scripts the owner's side of following with a fresh key, real signatures and virtual time, so
// that records go through the actual verification in follow_versions.
struct FollowScript {
  SigningKey signing = new_signing_key();
  Ticket ticket;
  std::deque<std::expected<SignedManifestRecord, TransportError>> polls;
  std::vector<bool> drops;  // with bye
  std::vector<std::string> reports;
  VirtualTime time;
  FollowScript() {
    // The ticket's id is the public half of the key that signs the records, without which no
    // record made here would be accepted.
    ticket.vorle_id = VorleId{signing.public_key()};
    ticket.seq = 1;
  }
  // Fills the hash with the low byte of `seq`, so records of different small versions carry
  // different hashes. Making version 1 also writes its hash into the ticket, which starts at
  // version 1, so that record must be made before go() for the two to agree.
  SignedManifestRecord record(std::uint64_t seq) {
    blobs::Hash h;
    h.bytes.fill(static_cast<std::uint8_t>(seq));
    if (seq == 1) ticket.manifest_hash = h;
    return sign_manifest_record(signing, seq, h);
  }
  std::expected<std::uint64_t, DownloadError> go(std::uint64_t seq) {
    FollowSource source;
    source.poll = [this]() -> Task<std::expected<SignedManifestRecord, TransportError>> {
      auto r = polls.front();
      polls.pop_front();
      co_return r;
    };
    source.drop = [this](bool bye) { drops.push_back(bye); };
    source.sleep = time.sleep();
    // A null pointer means that the owner answers again; it is noted as "back" so that both kinds
    // of report fit in one list.
    ReachabilityReport report = [this](const TransportError* e) { reports.push_back(e ? e->message() : "back"); };
    auto rt = *runtime::Runtime::build({.workers = 1, .thread_name = "follow", .blocking_threads = 1});
    return rt->block_on(follow_versions(15s, std::move(source), ticket, std::move(report), seq));
  }
};

// Trace: version 1 is no news, then three failures, version 1 again, and version 2 ends the
// follow. The failures are of two kinds but form one spell, so only the first one's words are
// told, and the next answer tells the recovery.
TEST(FollowVersions, PollsUntilANewerRecordAndToldOncePerSpell) {
  FollowScript f;
  auto first = f.record(1);
  f.polls.push_back(first);
  f.polls.push_back(std::unexpected(TransportError(transport_error::UnknownVorle{})));
  f.polls.push_back(std::unexpected(TransportError(transport_error::Unreachable{"x"})));
  f.polls.push_back(std::unexpected(TransportError(transport_error::Unreachable{"x"})));
  f.polls.push_back(first);
  f.polls.push_back(f.record(2));
  auto r = f.go(1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(f.reports, (std::vector<std::string>{"the owner does not share this vorle (anymore)", "back"}));
  // Six polls with a pause between each two: the first poll is made at once and the one that finds
  // version 2 is not followed by a wait.
  EXPECT_EQ(f.time.ms(), std::vector<std::int64_t>(5, 15000));
  // Dropped once, politely, at the end. The three failed polls cause no drop from the loop, since
  // dealing with a broken connection is left to `poll`.
  EXPECT_EQ(f.drops, std::vector<bool>{true});

  // A record that does not verify ends the follow.
  FollowScript bad;
  auto rec = bad.record(1);
  // One flipped bit spoils the signature while the version and hash stay right, so the rejection
  // can come only from verification. With a single poll scripted, the loop must end here and not
  // ask again.
  rec.signature[0] ^= 1;
  bad.polls.push_back(rec);
  r = bad.go(1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("the owner's manifest record was rejected: ")) << r.error().message();
}

TEST(NotReadyBackOff, PausesDoubleToAMinuteAndGiveUpAfterFiveMinutes) {
  NotReadyRetry retry;
  Clock::time_point now{};
  std::vector<std::int64_t> pauses;
  for (;;) {
    if (not_ready_back_off(retry, now)) break;
    auto pause = retry.next_try - now;
    pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(pause).count());
    // Moves the clock exactly to the permitted time, as a caller that retries without delay would.
    // The first eight pauses add up to 63.75 s; four more of a minute reach 303.75 s, the first
    // try past the five minutes.
    now = retry.next_try;
  }
  // Must stop the test when it fails, because the comparison below reads ten elements from the
  // start.
  ASSERT_GE(pauses.size(), 10u);
  EXPECT_EQ(std::vector<std::int64_t>(pauses.begin(), pauses.begin() + 10),
            (std::vector<std::int64_t>{250, 500, 1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}));
  EXPECT_GE(now - *retry.first_failure, std::chrono::seconds(300));
  // The limit is checked when a try fails, not during a pause, so giving up can come late by up to
  // one pause of a minute.
  EXPECT_LT(now - *retry.first_failure, std::chrono::seconds(360));
}

TEST(RelayWatch, VerdictsWaitsAndTheLocalNetworkFlag) {
  PathState state;
  PathCheck check;
  check.state = &state;
  tp::PathTotals totals;
  bool declined = false;
  std::vector<DownloadEvent> events;
  EventSink sink = [&](const DownloadEvent& e) {
    events.push_back(e);
    return false;
  };
  Clock::time_point now{};
  // Adds to running totals, while the verdict is taken on the growth since the last look. Further
  // down, 100 direct bytes win although the totals then stand at 110 direct against 310 relayed.
  auto feed = [&](std::uint64_t direct, std::uint64_t relay) {
    totals.total_direct += direct;
    totals.total_relay += relay;
    return relay_watch(check, kPathCheckEvery, [&] { return totals; }, [&] { return declined; }, now, sink);
  };
  // Less than 4 MiB: nothing looked at.
  EXPECT_EQ(relay_watch(check, 100, [&]() -> tp::PathTotals { ADD_FAILURE(); return {}; }, [&] { return declined; }, now, sink).answer,
            WatchAnswer::Continue);
  // Clears the 100 bytes counted by the call above, so that each feed starts a full check interval
  // from zero.
  check.bytes_since_check = 0;
  // Equal counts: no verdict.
  EXPECT_EQ(feed(10, 10).answer, WatchAnswer::Continue);
  EXPECT_TRUE(events.empty());
  // Relayed: told once; too long after 60 s; then the wait doubles.
  EXPECT_EQ(feed(0, 100).answer, WatchAnswer::Continue);
  EXPECT_EQ(kind_names(events), "RelayedChanged");
  now += 59s;
  EXPECT_EQ(feed(0, 100).answer, WatchAnswer::Continue);
  // The 60 s count from the first relayed verdict, and reaching the limit exactly is enough: 59 s
  // still continues.
  now += 1s;
  EXPECT_EQ(feed(0, 100).answer, WatchAnswer::RelayedTooLong);
  double_relay_wait(state);
  EXPECT_EQ(state.relay_wait, 120s);
  // Doubling also forgets when the spell began, so the longer wait is measured from the next
  // relayed verdict and not from the old one.
  EXPECT_FALSE(state.relayed_since);
  // 120 s grows to 240, 480 and 960; the next doubling would give 1,920 and is capped at 1,800,
  // where the remaining calls leave it.
  for (int i = 0; i < 10; ++i) double_relay_wait(state);
  EXPECT_EQ(state.relay_wait, 1800s);
  // One direct verdict brings the wait back to 60 s; the declined flag is told when it changes.
  declined = true;
  events.clear();
  EXPECT_EQ(feed(100, 0).answer, WatchAnswer::Continue);
  EXPECT_EQ(state.relay_wait, 60s);
  EXPECT_EQ(kind_names(events), "RelayedChanged LocalNetworkDeclinedChanged");

  // A round that starts declined counts as relayed: its first relayed verdict tells nothing.
  PathState s2;
  PathCheck c2;
  c2.state = &s2;
  c2.relayed = true;
  events.clear();
  tp::PathTotals t2{0, 500, 0};
  EXPECT_EQ(relay_watch(c2, kPathCheckEvery, [&] { return t2; }, [] { return false; }, now, sink).answer,
            WatchAnswer::Continue);
  EXPECT_TRUE(events.empty());
}

TEST(RelayLimiter, RateBucketAndPause) {
  Clock::time_point now{};
  auto l = make_relay_limiter(8000, now, 0);
  // The limit is given in bits and kept in bytes: 8,000 / 8 = 1,000 per second. The bucket starts
  // full with half a second's worth, 500 bytes.
  EXPECT_DOUBLE_EQ(l.rate, 1000.0);
  EXPECT_DOUBLE_EQ(l.balance, 500.0);
  // 500 - 1,500 leaves a debt of 1,000 bytes, which takes one second at this rate.
  EXPECT_EQ(relay_limiter_step(l, now, 1500), std::chrono::seconds(1));
  // A second later the debt is paid: no pause, and the bucket never holds more than half a second.
  now += 10s;
  // The byte count is a running total, so the same 1,500 means that nothing new arrived. Ten
  // seconds would raise the balance from -1,000 to 9,000, but it is capped at 500.
  EXPECT_EQ(relay_limiter_step(l, now, 1500), Clock::duration::zero());
  EXPECT_DOUBLE_EQ(l.balance, 500.0);
  // 3 bits per second would be 0.375 bytes; the rate has a floor of one byte per second.
  EXPECT_DOUBLE_EQ(make_relay_limiter(3, now, 0).rate, 1.0);
}

}  // namespace
}  // namespace brennoak::core::download

namespace brennoak::core::download {
namespace {

TEST(ReachabilityRelay, OwnerReportsBecomeTheRunnersMessages) {
  std::vector<RunnerMessage> got;
  std::function<void(RunnerMessage)> sink = [&](RunnerMessage m) { got.push_back(std::move(m)); };
  std::uint64_t seq = 4;
  AwaySince since{1'700'000'000, 25};
  auto relay = reachability_relay(sink, seq, since);
  relay(nullptr);
  seq = 5;  // read when told, not when made
  relay(nullptr);
  const TransportError gone(transport_error::UnknownVorle{});
  relay(&gone);
  // The time is held by reference like `seq`, so this change shows up in the message for the next
  // report but not in the one already delivered.
  since.seconds += 60;
  const TransportError odd(transport_error::Interrupted{"line\nbreak \u202Eflip"});
  relay(&odd);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(std::get<runner_message::UpToDate>(got[0]).seq, 4u);
  EXPECT_EQ(std::get<runner_message::UpToDate>(got[1]).seq, 5u);
  EXPECT_EQ(got[2].index(), 2u);
  // No longer shared: the mark alone, never the error's words.
  EXPECT_EQ(std::get<runner_message::OwnerAway>(got[2]), (runner_message::OwnerAway{{1'700'000'000, 25}, std::nullopt}));
  const auto& away = std::get<runner_message::OwnerAway>(got[3]);
  EXPECT_EQ(away.since.seconds, 1'700'000'060);
  // The newline and the right-to-left override arrive as visible escapes, so an error's text
  // cannot break the line or reverse the display where the message is shown.
  EXPECT_EQ(away.text, "the transfer was interrupted: line\\u{a}break \\u{202e}flip");
}

}  // namespace
}  // namespace brennoak::core::download

namespace brennoak::core::download {
namespace {

// The limit is told once per relayed spell, and the pause follows the limiter's debt.
TEST(RelayLimiter, AnnouncedOncePerRelayedSpellAndPausedByItsDebt) {
  PathState state;
  PathCheck check;
  check.state = &state;
  tp::PathTotals totals;
  std::vector<DownloadEvent> events;
  EventSink sink = [&](const DownloadEvent& e) {
    events.push_back(e);
    return false;
  };
  Clock::time_point now{};
  RelaySlot slot;
  slot.limiter = make_relay_limiter(8000, now, 0);
  auto feed = [&](std::uint64_t direct, std::uint64_t relay) {
    totals.total_direct += direct;
    totals.total_relay += relay;
    return relay_watch(check, kPathCheckEvery, [&] { return totals; }, [] { return false; }, now, sink, &slot);
  };
  // The first relayed verdict starts the spell and tells both events; the second finds the spell
  // already announced and adds nothing.
  feed(0, 100);
  feed(0, 100);
  ASSERT_EQ(kind_names(events), "RelayedChanged RelayLimited");
  // Told in the bits per second that were asked for, not in the limiter's own 1,000 bytes.
  EXPECT_EQ(std::get<event::RelayLimited>(events[1]).bits_per_second, 8000u);
  events.clear();
  // A direct verdict ends the spell, so the relayed one after it announces the limit anew. Hence
  // two changes of path and one limit.
  feed(100, 0);
  feed(0, 100);
  EXPECT_EQ(kind_names(events), "RelayedChanged RelayedChanged RelayLimited");
  // Without a limiter nothing is told about a limit.
  RelaySlot none;
  events.clear();
  // Puts the check back to a direct path by hand, so the next verdict starts a new spell. The
  // totals are raised directly because `feed` would pass the slot that has a limiter.
  check.relayed = false;
  totals.total_relay += 100;
  relay_watch(check, kPathCheckEvery, [&] { return totals; }, [] { return false; }, now, sink, &none);
  EXPECT_EQ(kind_names(events), "RelayedChanged");

  // 1,500 relayed bytes against a bucket of 500 at 1,000 per second: paused for 1 s, then free.
  PauseSlot pause;
  RelaySlot paced;
  paced.limiter = make_relay_limiter(8000, now, 0);
  update_relay_pause(paced, pause, now, 1500);
  ASSERT_TRUE(pause.until);
  EXPECT_EQ(*pause.until - now, std::chrono::seconds(1));
  // Five seconds pay back the 1,000 bytes owed with time to spare. The pause is then cleared, not
  // left as a moment in the past.
  now += 5s;
  update_relay_pause(paced, pause, now, 1500);
  EXPECT_FALSE(pause.until);
  // No limiter: the pause is left as it is.
  pause.until = now;
  update_relay_pause(none, pause, now, 1'000'000);
  EXPECT_EQ(pause.until, now);
}

}  // namespace
}  // namespace brennoak::core::download
