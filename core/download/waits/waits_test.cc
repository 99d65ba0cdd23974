/*
 * Pins down how failures become reasons and waits, how events change the report cell, and when a
 * report goes out. The reporter tests drive single passes with a clock moved by hand, so the 30 s
 * interval is checked without sleeping. The last test runs the real loop and clock against a
 * channel that tells when a report was sent.
 */
#include "core/download/waits/waits.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/runtime/select.h"

namespace brennoak::core::download {
namespace {

using OwnerReason = ::brennoak::core::WaitReason;

using namespace std::chrono_literals;
namespace wr = wait_reason;
namespace te = transport_error;
namespace de = download_error;

TEST(OwnerAwayReason, NotSharedWithoutTheErrorsWordsElseTheWordsMadeSafe) {
  auto gone = owner_away_reason(TransportError(te::UnknownVorle{}));
  EXPECT_TRUE(std::holds_alternative<wr::NoLongerShared>(gone));
  // Both the line break and the direction-changing character U+202E have to come out as visible
  // escapes, behind the message's usual introduction.
  auto odd = owner_away_reason(TransportError(te::Interrupted{"line\nbreak \u202Eflip"}));
  ASSERT_TRUE(std::holds_alternative<wr::SenderAway>(odd));
  EXPECT_EQ(std::get<wr::SenderAway>(odd).text, "the transfer was interrupted: line\\u{a}break \\u{202e}flip");
  auto away = owner_away_reason(TransportError(te::Unreachable{"no route"}));
  ASSERT_TRUE(std::holds_alternative<wr::SenderAway>(away));
  EXPECT_EQ(std::get<wr::SenderAway>(away).text, TransportError(te::Unreachable{"no route"}).message());
}

TEST(DoubledWait, StaysWithin15And300Seconds) {
  struct Case { Duration previous, expected; };
  // 7.4 s doubles to 14.8 s and is raised to 15 s, while 7.6 s doubles to 15.2 s and passes
  // unchanged. 200 s doubles to 400 s and is cut to 300 s.
  for (auto c : {Case{0s, 15s}, Case{7400ms, 15s}, Case{7600ms, 15200ms}, Case{15s, 30s},
                 Case{150s, 300s}, Case{200s, 300s}}) {
    EXPECT_EQ(doubled_wait(c.previous), c.expected) << c.previous.count();
  }
}

DownloadError io_error(int e) { return de::Io{"/r/a", IoError::from_errno(e)}; }
DownloadError transport(TransportError t) { return DownloadError(std::move(t)); }

// The reason's index and its text (empty where it carries none).
std::pair<std::size_t, std::string> reason_of(const WaitReason& r) {
  std::string text;
  // Works for each alternative: those without a `text` member skip the assignment and leave the
  // string empty.
  std::visit([&](auto& v) {
    if constexpr (requires { v.text; }) text = v.text;
  }, r);
  return {r.index(), text};
}

TEST(ClassifyFailure, TableOfErrors) {
  // The doubled wait lies apart from both fixed waits, 15 s and 300 s, so a row shows which of the
  // three was chosen.
  const Duration prev = 20s;  // doubled: 40 s
  struct Case {
    const char* name;
    DownloadError error;
    // The index follows the order of alternatives in WaitReason, from 0 for SenderAway to 8 for
    // LocalFailure. Reordering the variant shifts these numbers. Index 2, NoRoom, is absent from
    // the table because it comes from a shortfall and not from an error.
    std::optional<std::size_t> reason;  // none: fatal
    Duration wait;
    // Left empty, the text is not compared; it does not claim that the reason carries none.
    std::string text = "";
  };
  ManifestRecordError stale{ManifestRecordError::Kind::OlderThanTicket};
  ManifestError manifest{ManifestError::Kind::Malformed};
  std::vector<Case> cases;
  // The rows without a reason are the fatal ones; their 0 s is a filler that is never compared.
  cases.push_back({"cancelled", de::Cancelled{}, std::nullopt, 0s});
  cases.push_back({"reconnect", de::SeekingDirectPath{}, std::nullopt, 0s});
  cases.push_back({"record", de::RecordRejected{stale}, std::nullopt, 0s});
  cases.push_back({"store", store::StoreError(store::StoreError::VorleNotFound{}), std::nullopt, 0s});
  cases.push_back({"by app", de::ReceivedByApp{"/x"}, std::nullopt, 0s});
  cases.push_back({"forgotten", de::BeingForgotten{}, std::nullopt, 0s});
  cases.push_back({"size", de::SizeMismatch{"a", 3, 2}, 6, 300s, "a: expected 3 bytes, got 2"});
  cases.push_back({"refusing", de::RefusedToWrite{"a", "a link"}, 7, 300s});
  cases.push_back({"manifest", manifest, 7, 300s});
  cases.push_back({"blob", BlobError(blob_error::Truncated{}), 6, 300s});
  // A missing folder waits 15 s and not the doubled 40 s.
  cases.push_back({"not found", io_error(ENOENT), 4, 15s});
  cases.push_back({"permission", io_error(EACCES), 4, 15s});
  cases.push_back({"full", io_error(ENOSPC), 3, 300s});
  cases.push_back({"quota", io_error(EDQUOT), 3, 300s});
  cases.push_back({"other io", io_error(EIO), 8, 40s});
  // The reason holds the error's bare text with the line break escaped, without the introduction
  // that owner_away_reason would keep.
  cases.push_back({"unreachable", transport(te::Unreachable{"no\npath"}), 0, 40s, "no\\u{a}path"});
  cases.push_back({"interrupted", transport(te::Interrupted{"reset"}), 0, 40s, "reset"});
  cases.push_back({"no record", transport(te::NoRecord{}), 0, 40s,
                   "the owner has no manifest to offer for this vorle yet"});
  cases.push_back({"not ready", transport(te::NotReady{}), 0, 40s});
  cases.push_back({"protocol", transport(te::Protocol{"x"}), 0, 40s});
  cases.push_back({"unknown", transport(te::UnknownVorle{}), 1, 300s});
  cases.push_back({"refused", transport(te::Refused{}), 5, 40s});
  cases.push_back({"owner failed", transport(te::OwnerFailed{}), 5, 40s});
  cases.push_back({"corrupt", transport(te::Corrupt{}), 6, 300s});
  // A cancel reported by the transport is as fatal as the download's own.
  cases.push_back({"t cancelled", transport(te::Cancelled{}), std::nullopt, 0s});
  // Bind and storage errors have no test of their own in the classifier and reach its final line,
  // LocalFailure.
  cases.push_back({"bind", transport(te::Bind{"x"}), 8, 40s});
  cases.push_back({"storage", transport(te::Storage{"x"}), 8, 40s});
  for (auto& c : cases) {
    auto r = classify_failure(c.error, std::nullopt, prev);
    if (!c.reason) {
      EXPECT_FALSE(r) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    auto [index, text] = reason_of(r->reason);
    EXPECT_EQ(index, *c.reason) << c.name;
    EXPECT_EQ(r->wait, c.wait) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text) << c.name;
    }
  }
}

TEST(ClassifyFailure, ARoomShortfallWinsOverTheError) {
  space::SpaceError fit{space::SpaceError::DoesNotFit{500, 20}};
  // Cancelled alone would be fatal, so a result at all shows that the shortfall is looked at
  // first. The previous wait of 0 s would double to 15 s; the 300 s is the fixed one.
  auto r = classify_failure(de::Cancelled{}, fit, 0s);
  ASSERT_TRUE(r);
  auto* room = std::get_if<wr::NoRoom>(&r->reason);
  ASSERT_TRUE(room);
  EXPECT_EQ(room->needed, 500u);
  EXPECT_EQ(room->left, 20u);
  EXPECT_EQ(r->wait, 300s);

  // A shortfall that is not DoesNotFit becomes a local failure with the doubled wait, 100 s to 200
  // s.
  space::SpaceError other{store::StoreError(store::StoreError::VorleNotFound{})};
  r = classify_failure(de::Cancelled{}, other, 100s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<wr::LocalFailure>(r->reason));
  EXPECT_EQ(r->wait, 200s);
}

TEST(ReportPercent, NeverSaysAHundred) {
  EXPECT_EQ(report_percent(0, 0), 0);
  EXPECT_EQ(report_percent(5, 0), 0);
  EXPECT_EQ(report_percent(50, 100), 50);
  // 98.5 is rounded down.
  EXPECT_EQ(report_percent(985, 1000), 98);
  EXPECT_EQ(report_percent(990, 1000), 99);
  EXPECT_EQ(report_percent(100, 100), 99);
  // More bytes done than the total is capped at the total, then at 99.
  EXPECT_EQ(report_percent(500, 100), 99);
  // Multiplying by 100 would overflow 64 bits here. The value is just under one half, so it rounds
  // down to 49.
  EXPECT_EQ(report_percent(UINT64_MAX / 2, UINT64_MAX), 49);
}

// The 15 s does not matter to these tests: note_progress reads the reason and not the wait.
Waiting waiting(WaitReason r) { return Waiting{15s, std::move(r)}; }

TEST(NoteProgress, WaitingReasonsAsTheOwnerHearsThem) {
  struct Case { WaitReason reason; OwnerReason owner; };
  std::vector<Case> cases = {
      {wr::SenderAway{"x"}, OwnerReason::SenderAway}, {wr::NoRoom{1, 2}, OwnerReason::NoRoom},
      {wr::DiskFull{}, OwnerReason::NoRoom}, {wr::FolderMissing{}, OwnerReason::FolderMissing},
      {wr::KeepsChanging{}, OwnerReason::Other}, {wr::Damaged{}, OwnerReason::Other},
      {wr::CannotSave{}, OwnerReason::Other}, {wr::NoLongerShared{}, OwnerReason::Other},
      {wr::LocalFailure{}, OwnerReason::Other}};
  for (auto& c : cases) {
    // A fresh cell for each reason, so the count of changes is 1 each time.
    ReportCell cell;
    note_progress(cell, waiting(c.reason), 0, 0);
    auto f = cell.snapshot();
    EXPECT_EQ(f.state, 2);
    EXPECT_EQ(f.detail, static_cast<std::uint8_t>(c.owner)) << c.reason.index();
    EXPECT_TRUE(f.urgent);
    EXPECT_EQ(f.changes, 1u);
  }
}

TEST(NoteProgress, StepsChangeStateSeqAndUrgency) {
  ReportCell cell;
  // Announcing a version sets the seq but is no change of state, so there is nothing to report
  // yet.
  note_progress(cell, Step(step::VersionOffered{4}), 0, 0);
  auto f = cell.snapshot();
  EXPECT_EQ(f.seq, 4u);
  EXPECT_EQ(f.changes, 0u);
  EXPECT_EQ(f.state, ReportCell::kNothingYet);
  EXPECT_EQ(cell.wakes(), 0u);  // not urgent yet: no wake

  note_progress(cell, Step(step::RoundBegins{0}), 0, 0);
  f = cell.snapshot();
  EXPECT_EQ(f.state, 0);
  EXPECT_EQ(f.detail, 0);
  EXPECT_TRUE(f.urgent);
  EXPECT_EQ(cell.wakes(), 1u);

  // 50 of 100 bytes gives the detail 50. The event's own `fetched` of 10 is not used; the percent
  // comes from the two arguments.
  note_progress(cell, Step(step::BatchProgress{10}), 50, 100);
  f = cell.snapshot();
  EXPECT_EQ(f.detail, 50);
  EXPECT_EQ(f.changes, 2u);
  EXPECT_EQ(cell.wakes(), 1u);  // byte counts never wake

  // A kind that note_progress does not name leaves the counter where it was.
  note_progress(cell, Step(step::Other{3}), 0, 0);
  EXPECT_EQ(cell.snapshot().changes, 2u);

  note_progress(cell, UpToDate{7}, 0, 0);
  f = cell.snapshot();
  EXPECT_EQ(f.seq, 7u);
  EXPECT_EQ(f.state, 1);
}

TEST(NoteProgress, AFollowCheckWithNothingNewerChangesNothing) {
  ReportCell cell;
  note_progress(cell, UpToDate{3}, 0, 0);
  auto before = cell.snapshot();
  note_progress(cell, UpToDate{3}, 0, 0);
  EXPECT_EQ(cell.snapshot().changes, before.changes);
  // The state is the same but the seq differs, which is enough to count as a change.
  note_progress(cell, UpToDate{4}, 0, 0);
  EXPECT_EQ(cell.snapshot().changes, before.changes + 1);
}

TEST(NoteProgress, ANewerVersionIsToldAsDownloadingNotAsAll) {
  ReportCell cell;
  note_progress(cell, UpToDate{3}, 0, 0);
  // Moves the cell out of up_to_date at once, with the percent back at 0 for the new version.
  note_progress(cell, Step(step::NewerVersion{4}), 0, 0);
  auto f = cell.snapshot();
  EXPECT_EQ(f.seq, 4u);
  EXPECT_EQ(f.state, 0);  // downloading
  EXPECT_EQ(f.detail, 0);
  EXPECT_TRUE(f.urgent);
}

// A clock the test moves; the reporter's sends are recorded.
struct ReporterFixture : ::testing::Test {
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point() + 1000s;
  std::unique_ptr<runtime::Runtime> rt = *runtime::Runtime::build({.workers = 1});
  std::vector<std::pair<std::uint64_t, ReportState>> sent;
  bool fail = false;
  // The empty wait is enough for report_once, which reads the time alone. reporter_loop calls
  // `wait`, so it cannot run on this clock.
  ReporterClock clock{[this] { return t; }, nullptr};
  SendReport send = [this](std::uint64_t seq, ReportState s)
      -> runtime::Task<std::expected<void, std::string>> {
    // Recorded before the failure is decided, so `sent` counts attempts and not deliveries.
    sent.emplace_back(seq, s);
    if (fail) co_return std::unexpected(std::string("no owner"));
    co_return std::expected<void, std::string>{};
  };
  bool once(ReportCell& cell) { return rt->block_on(report_once(cell, send, clock)); }
};

TEST_F(ReporterFixture, NothingGoesBeforeASeqIsKnown) {
  ReportCell cell;
  note_progress(cell, Step(step::RoundBegins{10}), 0, 10);
  note_progress(cell, Step(step::BatchDone{5}), 5, 10);
  // Two changes are counted and one is urgent, yet without a seq no report is due.
  EXPECT_FALSE(once(cell));
  // Adds no change; it supplies the seq, and the 5 of 10 bytes noted earlier go out as 50 percent.
  note_progress(cell, Step(step::VersionListed{2}), 5, 10);
  EXPECT_TRUE(once(cell));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, 2u);
  EXPECT_EQ(sent[0].second, ReportState::downloading(50));
  EXPECT_FALSE(once(cell));  // nothing new
}

TEST_F(ReporterFixture, ByteCountsWaitForTheIntervalUrgentChangesDoNot) {
  ReportCell cell;
  note_progress(cell, Step(step::VersionOffered{1}), 0, 0);
  note_progress(cell, Step(step::RoundBegins{100}), 0, 100);
  // The first report needs no interval and also takes the urgent mark with it.
  EXPECT_TRUE(once(cell));
  t += 10s;
  note_progress(cell, Step(step::BatchProgress{10}), 10, 100);
  EXPECT_FALSE(once(cell));
  t += 19s;
  // 29 s after the first report is still too early; the limit itself, 30 s, is enough.
  EXPECT_FALSE(once(cell));
  t += 1s;  // 30 s after the first report
  EXPECT_TRUE(once(cell));
  EXPECT_EQ(sent.back().second, ReportState::downloading(10));
  t += 1s;
  note_progress(cell, UpToDate{1}, 0, 0);
  // One second after the last report, well inside the interval.
  EXPECT_TRUE(once(cell));  // urgent
  EXPECT_EQ(sent.back().second, ReportState::up_to_date());
  EXPECT_EQ(sent.size(), 3u);
}

TEST_F(ReporterFixture, SenderAwayIsNotedButNotSent) {
  ReportCell cell;
  note_progress(cell, UpToDate{1}, 0, 0);
  EXPECT_TRUE(once(cell));
  note_progress(cell, waiting(wr::SenderAway{"off"}), 0, 0);
  // Twice the interval, so time is not what holds the report back; the reason is.
  t += 60s;
  EXPECT_FALSE(once(cell));
  note_progress(cell, waiting(wr::FolderMissing{}), 0, 0);
  // The clock has not moved since the refusal: the new reason alone makes the report due.
  EXPECT_TRUE(once(cell));
  EXPECT_EQ(sent.back().second, ReportState::waiting(OwnerReason::FolderMissing));
}

TEST_F(ReporterFixture, AFailedReportIsOfferedAgainAfterTheInterval) {
  ReportCell cell;
  note_progress(cell, UpToDate{1}, 0, 0);
  fail = true;
  // True although the sending failed, because the pass did find something due.
  EXPECT_TRUE(once(cell));
  EXPECT_EQ(cell.snapshot().reported, 0u);
  t += 29s;
  // The failed pass has used up the urgent mark, so the second attempt has to wait for the
  // interval.
  EXPECT_FALSE(once(cell));
  t += 1s;
  fail = false;
  EXPECT_TRUE(once(cell));
  // Catches up with the single change; the failed attempt and this one make two sends.
  EXPECT_EQ(cell.snapshot().reported, 1u);
  EXPECT_EQ(sent.size(), 2u);
}

TEST_F(ReporterFixture, TheLoopSendsWhenWokenByAnUrgentChange) {
  auto cell = std::make_shared<ReportCell>();
  auto [tx, rx] = runtime::unbounded_channel<int>();
  // std::function needs a copyable callable, and the shared pointer keeps the lambda copyable
  // whatever the sender allows.
  SendReport told = [tx = std::make_shared<runtime::Sender<int>>(std::move(tx))](
                        std::uint64_t, ReportState) -> runtime::Task<std::expected<void, std::string>> {
    (void)tx->try_send(1);
    co_return std::expected<void, std::string>{};
  };
  ReporterClock real = system_reporter_clock();
  auto got = rt->block_on([](std::shared_ptr<ReportCell> cell, SendReport told, ReporterClock real,
                             runtime::Receiver<int>* rx) -> runtime::Task<bool> {
    // The coroutine lambdas here take what they need as parameters, which are copied into the
    // coroutine's frame. Captures would live in the temporary closure, which is gone before the
    // task runs.
    auto loop = [](std::shared_ptr<ReportCell> cell, SendReport told, ReporterClock real) -> runtime::Task<bool> {
      auto awaited14 = reporter_loop(cell, told, real);
      co_await std::move(awaited14);
      co_return false;
    }(cell, told, real);
    auto poke = [](std::shared_ptr<ReportCell> cell, runtime::Receiver<int>* rx) -> runtime::Task<bool> {
      note_progress(*cell, UpToDate{5}, 0, 0);
      // Waits for the first report before making the second change; otherwise the two could merge
      // into one report and the second receive would have nothing to get.
      auto first = co_await rx->recv();
      note_progress(*cell, waiting(wr::DiskFull{}), 0, 0);
      auto second = co_await rx->recv();
      co_return first.has_value() && second.has_value();
    }(cell, rx);
    auto awaited15 = runtime::select(std::move(loop), std::move(poke));
    auto r = co_await std::move(awaited15);
    // The loop does not end by itself, so index 1, the poking task, has to finish first with both
    // reports received.
    co_return r.index() == 1 && std::get<1>(r);
  }(cell, told, real, &rx));
  EXPECT_TRUE(got);
}

}  // namespace
}  // namespace brennoak::core::download
