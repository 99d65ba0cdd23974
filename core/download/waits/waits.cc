/*
 * Turns a failed run into a reason and a waiting time, and turns download events into reports for
 * the owner. note_progress folds each event into the ReportCell under its mutex and wakes the loop
 * when the change is urgent. A pass of the loop copies the fields out under that mutex, sends
 * without holding it, then locks again to note the outcome. The change counter and the wake
 * counter are what keep events that arrive during a send from being lost.
 */
#include "core/download/waits/waits.h"

#include <algorithm>

#include "core/shown_text/shown_text.h"
#include "platform/log/log.h"
#include "platform/runtime/select.h"

namespace brennoak::core::download {

using OwnerReason = ::brennoak::core::WaitReason;

namespace {
constexpr const char* kTarget = "brennoak_core::download::reporter";
using std::chrono::seconds;
namespace wr = wait_reason;

WaitFor wait(WaitReason reason, Duration d) { return WaitFor{std::move(reason), d}; }

Classified classify_transport(const TransportError& t, const std::string& message, Duration d) {
  namespace te = transport_error;
  // Shows the error's own text, whereas owner_away_reason shows the whole message with its
  // introduction.
  if (auto* u = t.get<te::Unreachable>()) return wait(wr::SenderAway{shown_text(u->text)}, d);
  if (auto* i = t.get<te::Interrupted>()) return wait(wr::SenderAway{shown_text(i->text)}, d);
  if (t.is<te::NoRecord>() || t.is<te::NotReady>() || t.is<te::Protocol>()) {
    return wait(wr::SenderAway{shown_text(message)}, d);
  }
  // The fixed waits here ignore the doubling: the result is 300 s even after a first failure.
  if (t.is<te::UnknownVorle>()) return wait(wr::NoLongerShared{}, kLongestWait);
  if (t.is<te::Refused>() || t.is<te::OwnerFailed>()) return wait(wr::KeepsChanging{}, d);
  if (t.is<te::Corrupt>()) return wait(wr::Damaged{shown_text(message)}, kLongestWait);
  if (t.is<te::Cancelled>()) return std::nullopt;
  return wait(wr::LocalFailure{shown_text(message)}, d);  // Bind, Storage, Io
}
}  // namespace

WaitReason owner_away_reason(const TransportError& error) {
  if (error.is<transport_error::UnknownVorle>()) return wr::NoLongerShared{};
  return wr::SenderAway{shown_text(error.message())};
}

Duration doubled_wait(Duration previous) {
  Duration d = previous * 2;
  // Clamping comes after doubling, so a previous wait of 0 gives 15 s, 7.6 s gives 15.2 s and 200
  // s gives 300 s.
  return std::clamp(d, kShortestWait, kLongestWait);
}

Classified classify_failure(const DownloadError& error,
                            const std::optional<space::SpaceError>& shortfall, Duration previous) {
  Duration d = doubled_wait(previous);
  // A shortfall outranks the error: even a cancelled run is answered with a wait when one is
  // passed.
  if (shortfall) {
    if (auto* fit = shortfall->get<space::SpaceError::DoesNotFit>()) {
      return wait(wr::NoRoom{fit->needed, fit->available}, kLongestWait);
    }
    return wait(wr::LocalFailure{shown_text(shortfall->message())}, d);
  }
  namespace de = download_error;
  std::string message = error.message();
  // These kinds end the runner, as does a kind that matches none of the tests below.
  if (error.is<de::Cancelled>() || error.is<de::SeekingDirectPath>() ||
      error.is<de::RecordRejected>() || error.is<store::StoreError>() ||
      error.is<de::ReceivedByApp>() || error.is<de::BeingForgotten>()) {
    return std::nullopt;
  }
  if (error.is<de::SizeMismatch>() || error.is<BlobError>()) {
    return wait(wr::Damaged{shown_text(message)}, kLongestWait);
  }
  if (error.is<de::RefusedToWrite>() || error.is<ManifestError>()) {
    return wait(wr::CannotSave{shown_text(message)}, kLongestWait);
  }
  if (auto* io = error.get<de::Io>()) {
    switch (io->source.kind()) {
      case IoKind::NotFound:
      case IoKind::PermissionDenied:
        // Stays at 15 s however often it fails, so a folder that comes back is noticed soon.
        return wait(wr::FolderMissing{}, kShortestWait);
      case IoKind::StorageFull:
      case IoKind::QuotaExceeded:
        return wait(wr::DiskFull{}, kLongestWait);
      default:
        return wait(wr::LocalFailure{shown_text(message)}, d);
    }
  }
  if (auto* t = error.get<TransportError>()) return classify_transport(*t, message, d);
  return std::nullopt;
}

// ---- the report cell ----

ReportCell::Fields ReportCell::snapshot() const {
  std::lock_guard lock(*mutex_);
  return fields_;
}

void ReportCell::wake() {
  // Declared before the lock and therefore destroyed after it: whatever its destructor does
  // happens with the mutex released. note_progress keeps the same order.
  runtime::detail::Woken woken;
  std::lock_guard lock(*mutex_);
  ++wake_count_;
  waiters_.wake_all(woken);
}

std::uint64_t ReportCell::wakes() const {
  std::lock_guard lock(*mutex_);
  return wake_count_;
}

runtime::Task<std::uint64_t> ReportCell::woken(std::uint64_t seen) {
  // Compares counts instead of waiting for a signal, so a wake that came between reading `seen`
  // and this call already meets the condition. Several wakes may be answered by one return.
  co_await runtime::detail::wait_on(mutex_, waiters_, [this, seen] { return wake_count_ != seen; });
  std::lock_guard lock(*mutex_);
  co_return wake_count_;
}

std::uint8_t report_percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  // The product with 100 can exceed 64 bits, hence the wider type. A `done` above `total` is
  // capped first, and a finished round still gives 99.
  auto capped = static_cast<unsigned __int128>(std::min(done, total));
  auto percent = static_cast<std::uint64_t>(capped * 100 / total);
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(percent, 99));
}

namespace {
// Folds the runner's reasons into the coarser ones of the report. The number is stored as the
// cell's detail, which report_due compares and the sending pass casts back.
std::uint8_t owner_reason(const WaitReason& reason) {
  if (std::holds_alternative<wr::NoRoom>(reason) || std::holds_alternative<wr::DiskFull>(reason)) {
    return static_cast<std::uint8_t>(OwnerReason::NoRoom);
  }
  if (std::holds_alternative<wr::SenderAway>(reason)) return static_cast<std::uint8_t>(OwnerReason::SenderAway);
  if (std::holds_alternative<wr::FolderMissing>(reason)) {
    return static_cast<std::uint8_t>(OwnerReason::FolderMissing);
  }
  return static_cast<std::uint8_t>(OwnerReason::Other);
}
constexpr std::uint8_t kDownloading = 0, kUpToDate = 1, kWaiting = 2;
}  // namespace

void note_progress(ReportCell& cell, const ReceiveEvent& event, std::uint64_t done,
                   std::uint64_t total) {
  bool wake = false;
  {
    runtime::detail::Woken woken;
    std::lock_guard lock(*cell.mutex_);
    auto& f = cell.fields_;
    // A change of state: counted, and or-ed into urgent.
    auto change = [&](std::uint8_t state, std::uint8_t detail, bool urgent) {
      f.state = state;
      f.detail = detail;
      ++f.changes;
      // Stays set until a pass takes it, so a byte count that follows an urgent change does not
      // hold that change back.
      f.urgent = f.urgent || urgent;
      wake = urgent;
    };
    if (auto* w = std::get_if<Waiting>(&event)) {
      change(kWaiting, owner_reason(w->reason), true);
    } else if (auto* u = std::get_if<UpToDate>(&event)) {
      // Following tells "nothing newer" every 15 s: that is no change for the owner.
      if (!(f.state == kUpToDate && f.seq == u->seq)) {
        f.seq = u->seq;
        change(kUpToDate, 0, true);
      }
    } else {
      const auto& s = std::get<Step>(event);
      if (auto* v = std::get_if<step::VersionOffered>(&s)) {
        f.seq = v->seq;
        // An urgent change may have come before the version was known, and report_due refuses it
        // without a seq. Now that there is one, the loop is woken to send it.
        wake = f.urgent;
      } else if (auto* v = std::get_if<step::VersionListed>(&s)) {
        f.seq = v->seq;
        wake = f.urgent;
      } else if (std::holds_alternative<step::RoundBegins>(s)) {
        change(kDownloading, report_percent(done, total), true);
      } else if (auto* n = std::get_if<step::NewerVersion>(&s)) {
        // The newer version is being fetched now: "all" would be told too early.
        f.seq = n->seq;
        change(kDownloading, 0, true);
      } else if (std::holds_alternative<step::BatchBegins>(s) ||
                 std::holds_alternative<step::BatchProgress>(s) ||
                 std::holds_alternative<step::BatchDone>(s) ||
                 std::holds_alternative<step::BytesDone>(s)) {
        // Counted but not urgent: the new percent goes out once the interval has passed. Steps not
        // named in this chain leave the cell as it is.
        change(kDownloading, report_percent(done, total), false);
      }
    }
    if (wake) {
      ++cell.wake_count_;
      cell.waiters_.wake_all(woken);
    }
  }
}

bool report_due(const ReportCell::Fields& f, std::chrono::steady_clock::time_point now) {
  if (!f.seq || f.state == ReportCell::kNothingYet || f.changes == f.reported) return false;
  // The state is kept but not sent. Its change stays unreported and urgent, so the next state of
  // another kind is due at once.
  if (f.state == kWaiting && f.detail == static_cast<std::uint8_t>(OwnerReason::SenderAway)) {
    return false;
  }
  if (!f.last_sent || f.urgent) return true;
  auto since = now - *f.last_sent;
  // A `now` before the last sending counts as no time passed.
  if (since < std::chrono::steady_clock::duration::zero()) since = {};
  return since >= kReportInterval;
}

struct ReporterLoop {
  static runtime::Task<bool> once(ReportCell& cell, const SendReport& send,
                                  const ReporterClock& clock) {
    std::uint64_t seq = 0, changes = 0;
    std::uint8_t state = 0, detail = 0;
    {
      std::lock_guard lock(*cell.mutex_);
      auto& f = cell.fields_;
      if (!report_due(f, clock.now())) co_return false;
      // Cleared before sending, so an urgent change that arrives meanwhile sets it again and is
      // due on the next pass.
      f.urgent = false;
      f.last_sent = clock.now();
      seq = *f.seq;
      // Remembers which change this report covers; later ones keep f.changes ahead of `reported`.
      changes = f.changes;
      state = f.state;
      detail = f.detail;
    }
    // The last branch is safely "waiting", since report_due has already refused kNothingYet.
    ReportState report = state == kDownloading ? ReportState::downloading(detail)
                         : state == kUpToDate  ? ReportState::up_to_date()
                                               : ReportState::waiting(static_cast<OwnerReason>(detail));
    auto sending = send(seq, report);
    auto sent = co_await std::move(sending);
    std::lock_guard lock(*cell.mutex_);
    // The interval runs from the end of the sending. After a failure `reported` stays behind, so
    // the report is due again 30 s later, or sooner on an urgent change.
    cell.fields_.last_sent = clock.now();
    if (sent) {
      cell.fields_.reported = std::max(cell.fields_.reported, changes);
    } else {
      log::debug(kTarget, "a report to the owner did not go", {log::field("error", sent.error())});
    }
    // Means that a report was tried, not that it arrived.
    co_return true;
  }
};

runtime::Task<bool> report_once(ReportCell& cell, const SendReport& send,
                                const ReporterClock& clock) {
  return ReporterLoop::once(cell, send, clock);
}

ReporterClock system_reporter_clock() {
  ReporterClock c;
  c.now = [] { return std::chrono::steady_clock::now(); };
  c.wait = [](ReportCell& cell, std::uint64_t seen, Duration d) -> runtime::Task<void> {
    auto woken = cell.woken(seen);
    auto sleep = runtime::sleep_for(d);
    // Whichever ends first, the wake or the sleep, ends the wait.
    auto awaited12 = runtime::select(std::move(woken), std::move(sleep));
    co_await std::move(awaited12);
  };
  return c;
}

runtime::Task<void> reporter_loop(std::shared_ptr<ReportCell> cell, SendReport send,
                                  ReporterClock clock) {
  if (!cell) {
    for (;;) {
      bool slept = co_await runtime::sleep_for(std::chrono::hours(24));
      if (!slept) co_return;
    }
  }
  for (;;) {
    // Read before the pass: a wake during it makes the count differ from `seen`, and the wait
    // below ends at once instead of lasting 30 s.
    std::uint64_t seen = cell->wakes();
    auto awaited13 = report_once(*cell, send, clock);
    bool sent = co_await std::move(awaited13);
    if (sent) continue;
    auto waiting = clock.wait(*cell, seen, kReportInterval);
    co_await std::move(waiting);
  }
}

}  // namespace brennoak::core::download
