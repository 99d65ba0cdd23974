// The receiver's runner's own decisions that do not depend on the window: the events it and the
// download hand to the progress sink (ReceiveEvent), why a received vorle waits (WaitReason), how
// long it waits after a failed run (classify_failure), and what the owner is told and when (the
// ReportCell, note_progress and the reporter loop). Plain values and one small shared cell;
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/errors/receive_errors.h"
#include "core/manifest/manifest.h"
#include "core/report/report.h"
#include "core/space/space.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core::download {

using Duration = std::chrono::nanoseconds;

// ---- the download's progress as the runner sees it ----

namespace step {
struct RoundBegins { std::uint64_t bytes = 0; };
struct SavedElsewhere { std::uint64_t files = 0; std::string path; std::string saved_as; };
struct ListingReceived { std::shared_ptr<const Manifest> listing; };
// Following found a newer version, which is fetched now.
struct NewerVersion { std::uint64_t seq = 0; };
struct BatchBegins { std::uint64_t bytes = 0; std::uint64_t present = 0; };
struct BatchProgress { std::uint64_t fetched = 0; };
struct BatchDone { std::uint64_t bytes = 0; };
struct BytesDone { std::uint64_t bytes = 0; };
struct LocalNetworkNotice { bool declined = false; };
// The two kinds with which a round announces the version it fetches.
struct VersionOffered { std::uint64_t seq = 0; };
struct VersionListed { std::uint64_t seq = 0; };
// Any other kind of the download, passed on unchanged.
struct Other { int kind = 0; };
}  // namespace step

using Step = std::variant<step::RoundBegins, step::SavedElsewhere, step::ListingReceived,
                          step::NewerVersion, step::BatchBegins, step::BatchProgress,
                          step::BatchDone, step::BytesDone, step::LocalNetworkNotice,
                          step::VersionOffered, step::VersionListed, step::Other>;

namespace wait_reason {
struct SenderAway { std::string text; };
struct NoLongerShared {};
struct NoRoom { std::uint64_t needed = 0; std::uint64_t left = 0; };
struct DiskFull {};
struct FolderMissing {};
struct KeepsChanging {};
struct Damaged { std::string text; };
struct CannotSave { std::string text; };
struct LocalFailure { std::string text; };
}  // namespace wait_reason

using WaitReason =
    std::variant<wait_reason::SenderAway, wait_reason::NoLongerShared, wait_reason::NoRoom,
                 wait_reason::DiskFull, wait_reason::FolderMissing, wait_reason::KeepsChanging,
                 wait_reason::Damaged, wait_reason::CannotSave, wait_reason::LocalFailure>;

struct UpToDate { std::uint64_t seq = 0; };
struct Waiting {
  Duration wait{0};
  WaitReason reason;
};

using ReceiveEvent = std::variant<Step, UpToDate, Waiting>;

// Why a received vorle waits once following found its owner away: no longer shared when the
// owner does not share it (never with the error's words), else away with the error's message
// made safe to show.
WaitReason owner_away_reason(const TransportError& error);

// ---- after a failed run ----

struct WaitFor {
  WaitReason reason;
  Duration wait{0};
};
// std::nullopt: fatal, the runner ends with the error.
using Classified = std::optional<WaitFor>;

inline constexpr Duration kShortestWait = std::chrono::seconds(15);
inline constexpr Duration kLongestWait = std::chrono::seconds(300);

// Twice the previous wait, within 15 s and 300 s.
Duration doubled_wait(Duration previous);
Classified classify_failure(const DownloadError& error, const std::optional<space::SpaceError>& shortfall,
                            Duration previous);

// ---- what the owner is told ----

// The shared state of the sink and the reporter loop.
class ReportCell {
 public:
  static constexpr std::uint8_t kNothingYet = 5;
  struct Fields {
    std::optional<std::uint64_t> seq;
    std::optional<std::chrono::steady_clock::time_point> last_sent;
    std::uint64_t changes = 0;
    std::uint64_t reported = 0;
    std::uint8_t state = kNothingYet;  // ReportState kind: 0 downloading, 1 up_to_date, 2 waiting
    std::uint8_t detail = 0;  // percent, or the report's waiting reason
    bool urgent = false;
  };

  Fields snapshot() const;
  // Wakes the reporter loop.
  void wake();
  // Waits for a wake after `seen` (the wake count); answers the new count.
  runtime::Task<std::uint64_t> woken(std::uint64_t seen);
  std::uint64_t wakes() const;

 private:
  friend void note_progress(ReportCell&, const ReceiveEvent&, std::uint64_t, std::uint64_t);
  friend struct ReporterLoop;
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  Fields fields_;                // guarded by mutex_
  std::uint64_t wake_count_ = 0;  // guarded by mutex_
  runtime::detail::WaitList waiters_;
};

inline constexpr std::chrono::seconds kReportInterval{30};

// Records the event for the owner; `done` and `total` are the round's bytes.
void note_progress(ReportCell& cell, const ReceiveEvent& event, std::uint64_t done,
                   std::uint64_t total);
// The percent of a downloading report: never 100.
std::uint8_t report_percent(std::uint64_t done, std::uint64_t total);

// Whether a report is due now (the cell's lock held by the caller's copy).
bool report_due(const ReportCell::Fields& f, std::chrono::steady_clock::time_point now);

// Sends one report: seq, state and detail; an error's text on failure.
using SendReport = std::function<runtime::Task<std::expected<void, std::string>>(
    std::uint64_t seq, ReportState state)>;
// The monotonic clock, and a wait of at most the duration that ends early on a wake.
struct ReporterClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits for a wake of the cell after `seen`, or the duration; either ends it.
  std::function<runtime::Task<void>(ReportCell&, std::uint64_t seen, Duration)> wait;
};
ReporterClock system_reporter_clock();

// Never ends by itself; with no cell it waits forever.
runtime::Task<void> reporter_loop(std::shared_ptr<ReportCell> cell, SendReport send,
                                  ReporterClock clock);
// One pass of the loop: sends one report when one is due; false when nothing was due.
runtime::Task<bool> report_once(ReportCell& cell, const SendReport& send,
                                const ReporterClock& clock);

}  // namespace brennoak::core::download
