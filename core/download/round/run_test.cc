// The download run over scripted steps: its retry rules, following after a partial version, a
// refused room claim, and the relay of the owner's reachability as the runner's messages.
#include "core/download/round/run.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/download/round/test_support.h"

namespace brennoak::core::download {
namespace {

using runtime::Task;
using namespace std::chrono_literals;

using RoundResult = std::expected<RoundOutcome, DownloadError>;
using ConnectResult = std::expected<void, TransportError>;

// A run whose connects and rounds answer from scripts.
struct ScriptedRun {
  // An empty queue lets every connect succeed, so a test scripts connects only when one of them
  // has to fail or when their order matters.
  std::deque<ConnectResult> connects;
  // The round step takes the front without looking whether there is one, so a test must queue at
  // least as many results as rounds will run. follows has the same rule.
  std::deque<RoundResult> rounds;
  std::deque<std::expected<std::uint64_t, DownloadError>> follows;
  std::vector<DownloadEvent> events;
  VirtualTime time;
  DownloadRun run;
  int closes = 0;
  int rounds_run = 0;
  // Added to the run's counter before the scripted result is returned, so a failing round counts
  // as progress too. Zero means that no round makes progress.
  std::uint64_t bytes_per_round = 0;  // received during each round
  std::function<void(const TransportError*)> during_follow_report;
  std::vector<bool> follow_reports;  // true: unreachable

  // Builds the steps around this object and blocks until the run has ended, so the captured this
  // stays valid. With stop_on_event the sink answers true to the first event, which asks the run
  // to cancel.
  std::expected<RunOutcome, DownloadError> go(RoomHandle* room = nullptr, bool stop_on_event = false) {
    RunSteps steps;
    steps.read_joined = []() -> Task<std::expected<std::pair<store::JoinedVorle, std::optional<store::VersionRef>>, DownloadError>> {
      co_return std::pair{store::JoinedVorle{}, std::optional<store::VersionRef>()};
    };
    steps.connect = [this]() -> Task<ConnectResult> {
      if (connects.empty()) co_return ConnectResult{};
      auto r = connects.front();
      connects.pop_front();
      co_return r;
    };
    steps.round = [this](DownloadRun& r, const store::JoinedVorle&, const std::optional<store::VersionRef>&,
                         const EventSink&) -> Task<RoundResult> {
      ++rounds_run;
      // The received counter belongs to the run and grows over all its rounds; the retry decision
      // compares its totals from one failure to the next.
      r.received->fetch_add(bytes_per_round);
      // A refusal is saved together with the current version, so a version has to be known before
      // a refused round returns.
      r.current_version = 5;
      // Without this reset the second refusal in a row would end the run, because decide_retry
      // does not go again while an earlier refusal is still saved.
      r.retry.refused.reset();  // the round always takes the saved refusal
      auto out = rounds.front();
      rounds.pop_front();
      co_return out;
    };
    steps.close = [this] { ++closes; };
    steps.follow = [this](std::uint64_t, ReachabilityReport report) -> Task<std::expected<std::uint64_t, DownloadError>> {
      // Each scripted follow tells one spell of an away owner, gone and back, before it answers.
      // That adds one OwnerUnreachable and one OwnerReachable to the events.
      TransportError away(transport_error::Unreachable{"gone"});
      report(&away);
      report(nullptr);
      auto r = follows.front();
      follows.pop_front();
      co_return r;
    };
    // Pauses are written down instead of waited for, so a test with 45 s of pauses still ends at
    // once.
    steps.sleep = time.sleep();
    EventSink sink = [this, stop_on_event](const DownloadEvent& e) {
      events.push_back(e);
      return stop_on_event;
    };
    auto rt = *runtime::Runtime::build({.workers = 1, .thread_name = "run", .blocking_threads = 1});
    return rt->block_on(run_rounds(std::move(steps), run, sink, room));
  }
};

// The received count of the finished run does not come from this result; run_rounds reads it from
// the run's own counter.
RoundResult done(std::uint64_t seq) { return RoundOutcome(VersionDone{seq, 3, 30, 0, 0, 0, 0, 0, true}); }
RoundResult error_of(DownloadError e) { return std::unexpected(std::move(e)); }
DownloadError transport(TransportError e) { return DownloadError(std::move(e)); }

TEST(RunRounds, InterruptionsPauseOneToFiveSecondsAndProgressStartsTheCountAgain) {
  ScriptedRun s;
  // Six failures at an unchanged total of 0 bytes: the first five earn pauses of 1 to 5 s, and the
  // sixth ends the run with its error.
  for (int i = 0; i < 6; ++i) s.rounds.push_back(error_of(transport(transport_error::Interrupted{"reset"})));
  auto r = s.go();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the transfer was interrupted: reset");
  EXPECT_EQ(s.time.ms(), (std::vector<std::int64_t>{1000, 2000, 3000, 4000, 5000}));
  // Five events for six failures, because the failure that ends the run is returned as the error
  // and not told as an event as well.
  EXPECT_EQ(kind_names(s.events), "TransferInterrupted TransferInterrupted TransferInterrupted TransferInterrupted "
                                  "TransferInterrupted");
  EXPECT_EQ(std::get<event::TransferInterrupted>(s.events[0]).message, "the transfer was interrupted: reset");
  // The connection is closed after a failed round too, the last one included, so the closes match
  // the six rounds.
  EXPECT_EQ(s.closes, 6);

  // Bytes arriving in every round: the pause stays at 1 s.
  ScriptedRun p;
  p.bytes_per_round = 10;
  // The totals at the failures are 10, 20, up to 70, each above the one before, so the count of
  // interruptions starts again every time. The eighth round succeeds and brings the total to 80.
  for (int i = 0; i < 7; ++i) p.rounds.push_back(error_of(transport(transport_error::Interrupted{"reset"})));
  p.rounds.push_back(done(5));
  auto ok = p.go();
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(p.time.ms(), std::vector<std::int64_t>(7, 1000));
  EXPECT_EQ(ok->received, 80u);
}

TEST(RunRounds, TheRetryTable) {
  struct Case {
    const char* name;
    DownloadError error;
    std::vector<std::int64_t> pauses;  // before the next round, which is done
    bool again;
  };
  // Each error is followed by a round that would succeed, so whether the run goes again shows in
  // whether go() returns a value. For the errors that end the run, the second result stays unused.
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
      EXPECT_EQ(r.error().message(), c.error.message()) << c.name;
    }
    // A retry at once leaves no entry here, not an entry of 0, since the run skips the sleep when
    // the delay is zero.
    EXPECT_EQ(s.time.ms(), c.pauses) << c.name;
  }
  // A connect that fails before any partial version ends the run at once.
  ScriptedRun u;
  // No partial version has landed yet, so the run is not following, and an unreachable owner is an
  // error instead of something to wait out.
  u.connects.push_back(std::unexpected(TransportError(transport_error::Unreachable{"no path"})));
  auto r = u.go();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not reach the owner of this vorle: no path");
  EXPECT_EQ(u.rounds_run, 0);
  // A connect the owner turned away at its door ("busy") is asked again later, as a busy close
  // of the connection is: told as an interruption, after 1 s, then 2 s.
  ScriptedRun b;
  for (int i = 0; i < 2; ++i)
    b.connects.push_back(std::unexpected(TransportError(transport_error::Interrupted{"closed by peer: busy (code 0)"})));
  b.connects.push_back(ConnectResult{});
  b.rounds.push_back(done(5));
  auto busy = b.go();
  ASSERT_TRUE(busy) << busy.error().message();
  EXPECT_EQ(b.time.ms(), (std::vector<std::int64_t>{1000, 2000}));
  EXPECT_EQ(kind_names(b.events), "TransferInterrupted TransferInterrupted");
  EXPECT_EQ(std::get<event::TransferInterrupted>(b.events[0]).message,
            "the transfer was interrupted: closed by peer: busy (code 0)");
  EXPECT_EQ(b.rounds_run, 1);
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
  // The count stops at ten: the eleventh failure finds the limit reached and saves no further
  // refusal.
  EXPECT_EQ(s.run.retry.refused_count, 10u);
}

TEST(RunRounds, APartialVersionIsFollowedAndAnAwayOwnerIsToldOncePerSpell) {
  ScriptedRun s;
  // The partial version 4 turns following on, and the scripted follow then names 5 as the newer
  // one. From here on an unreachable connect is waited out.
  s.rounds.push_back(RoundOutcome(VersionPartial{4}));
  s.follows.push_back(5);
  // This first success serves the round that ends partial. The three failures and the last success
  // all belong to the reconnect after following.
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
  // One pause of the 15 s follow interval after each of the three failed connects. The scripted
  // follow does not sleep, so nothing from it appears here.
  EXPECT_EQ(s.time.ms(), (std::vector<std::int64_t>{15000, 15000, 15000}));
  EXPECT_EQ(s.rounds_run, 2);
}

TEST(RunRounds, ARefusedRoomClaimIsReportedAsTheRoomsProblem) {
  FakeRoom room;
  room.refuse = true;
  StopSignal stop;
  // The scripted run has a sink of its own that claims no room, so the claim is made through the
  // real adapter beforehand. The problem then waits in the room until the run asks for it.
  auto adapter = event_sink_adapter(stop, &room, nullptr);
  ScriptedRun s;
  s.rounds.push_back(error_of(DownloadError(download_error::Cancelled{})));
  EXPECT_TRUE(adapter(event::RoomNeeded{100}));  // what the round's RoomNeeded gets
  auto r = s.go(&room);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "does not fit: needs 100 bytes, 7 are left");
  // Without a problem kept, a cancellation stays a cancellation.
  ScriptedRun c;
  c.rounds.push_back(error_of(DownloadError(download_error::Cancelled{})));
  // The same room is used again, still set to refuse, but the first run has taken its problem.
  // With no new claim there is nothing left to report.
  r = c.go(&room);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the download was cancelled; run the same command again to resume");
}

TEST(DecideRetry, TheRetryTable) {
  using namespace std::chrono_literals;
  // The state is carried through the calls on purpose: the count of interruptions and the last
  // received total live in it.
  RetryState st;
  auto interrupted = DownloadError(TransportError(transport_error::Interrupted{"reset"}));
  // Five pauses of 1..5 s without progress, then the end.
  std::vector<std::int64_t> pauses;
  // The total stays at 100 in all six calls, so the delays climb from 1 to 5 s and the sixth call
  // breaks out of the loop.
  for (int i = 0; i < 6; ++i) {
    auto step = decide_retry(st, interrupted, 5, 100);
    if (!step.again) break;
    EXPECT_TRUE(step.tell_interrupted);
    pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(step.delay).count());
  }
  EXPECT_EQ(pauses, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  // Progress since the last one starts again at 1 s.
  auto step = decide_retry(st, interrupted, 5, 101);
  EXPECT_TRUE(step.again);
  EXPECT_EQ(step.delay, 1s);

  RetryState refused;
  auto refusal = DownloadError(TransportError(transport_error::Refused{}));
  EXPECT_TRUE(decide_retry(refused, refusal, 5, 0).again);
  ASSERT_TRUE(refused.refused);
  // The saved refusal holds the version that was current when it came, here the 5 passed in.
  EXPECT_EQ(refused.refused->first, 5u);
  EXPECT_FALSE(decide_retry(refused, refusal, 5, 0).again);  // one still saved
  refused.refused.reset();
  // With the saved refusal cleared, the count alone decides. OwnerFailed is held to the same limit
  // of ten as Refused.
  refused.refused_count = 10;
  EXPECT_FALSE(decide_retry(refused, DownloadError(TransportError(transport_error::OwnerFailed{})), 5, 0).again);

  RetryState other;
  EXPECT_EQ(decide_retry(other, DownloadError(download_error::SeekingDirectPath{}), 1, 0).delay, 0ms);
  // Asked a second time on the same state: a request for a direct path does not wait for anything
  // to be cleared in between.
  EXPECT_TRUE(decide_retry(other, DownloadError(download_error::SeekingDirectPath{}), 1, 0).again);
  step = decide_retry(other, DownloadError(TransportError(transport_error::NotReady{})), 1, 0);
  EXPECT_TRUE(step.again);
  EXPECT_EQ(step.delay, 250ms);
  for (const auto& e : {DownloadError(TransportError(transport_error::Corrupt{})),
                        DownloadError(download_error::Cancelled{}),
                        DownloadError(TransportError(transport_error::Unreachable{"x"}))})
    EXPECT_FALSE(decide_retry(other, e, 1, 0).again) << e.message();
}

}  // namespace
}  // namespace brennoak::core::download
