// The download run of one received vorle: rounds over fresh connections to the owner, retried
// as the retry rules say, following the owner's record after a partial version; the two waits
// on the runner's stop signal; following new versions; and the progress report to the owner.
// Everything runs on one task of the runtime the fetcher was made with.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <string>

#include "core/download/round/events.h"
#include "core/download/round/round.h"
#include "core/report/report.h"
#include "core/store/sqlite/state_store.h"
#include "core/ticket/ticket.h"
#include "core/transport/peer/fetcher.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core::download {

// ---- waits on the stop signal ----

// Returns once the signal is raised (at once when it already is).
runtime::Task<void> wait_woken(const StopSignal& stop);
// True when the delay passed, false when the signal came first.
runtime::Task<bool> sleep_or_woken(Clock::duration delay, const StopSignal& stop);

// ---- following ----

// How the follow loop asks the owner: `poll` connects when no connection is kept and asks for
// the latest record (a failure drops the connection, closed with "bye"); `drop` forgets the
// kept connection, with a "bye" close when asked.
struct FollowSource {
  std::function<runtime::Task<std::expected<SignedManifestRecord, TransportError>>()> poll;
  std::function<void(bool bye)> drop;
  std::function<runtime::Task<void>(Clock::duration)> sleep;  // none: a real timer
};
// Called with none when the owner answers again, with the error when it cannot be asked.
using ReachabilityReport = std::function<void(const TransportError*)>;

// Polls every `interval` until an accepted record is newer than `seq`, which it returns. Tells
// `report` once per spell of failures and once on recovery. A rejected record ends it.
runtime::Task<std::expected<std::uint64_t, DownloadError>> follow_versions(
    Clock::duration interval, FollowSource source, const Ticket& vorle, ReachabilityReport report,
    std::uint64_t seq);

// The source over a fetcher: one kept connection between polls.
FollowSource fetcher_follow_source(const transport::peer::Fetcher& fetcher, const Ticket& vorle);

// ---- the runner's messages about the owner ----

// When the owner was found away, as the runner keeps it.
struct AwaySince {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const AwaySince&) const = default;
};
namespace runner_message {
struct UpToDate {
  std::uint64_t seq = 0;
  bool operator==(const UpToDate&) const = default;
};
struct OwnerAway {
  AwaySince since;
  std::optional<std::string> text;  // none: the owner no longer shares the vorle
  bool operator==(const OwnerAway&) const = default;
};
}  // namespace runner_message
// The runner's messages; the kind is the position: 0 the run's events, 1 up to date, 2 owner away.
using RunnerMessage = std::variant<DownloadEvent, runner_message::UpToDate, runner_message::OwnerAway>;

// The follow loop's reachability reports as runner messages. The three are the runner's and
// must outlive the returned report.
ReachabilityReport reachability_relay(const std::function<void(RunnerMessage)>& sink, const std::uint64_t& seq,
                                      const AwaySince& since);

// ---- the run ----

inline constexpr std::chrono::seconds kFollowInterval{15};

// The state one run keeps across its rounds.
struct DownloadRun {
  std::optional<std::uint64_t> current_version;
  RetryState retry;  // refused, refused_count, attempts, received_at_failure
  PathState path_state;
  std::shared_ptr<std::atomic<std::uint64_t>> received = std::make_shared<std::atomic<std::uint64_t>>(0);
  bool following = false;
  bool unreachable_told = false;
};

struct RunOutcome {
  std::uint64_t seq = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t received = 0;
  std::uint64_t in_place = 0;
  std::uint64_t kept = 0;
  std::uint64_t other_name_files = 0;
  std::uint64_t unsavable = 0;
  std::uint64_t left_out_files = 0;
  bool recorded_complete = false;
};

// The steps a run is made of; the real ones work on a fetcher, tests script them.
struct RunSteps {
  // The joined row and record floor, one blocking job.
  std::function<runtime::Task<std::expected<std::pair<store::JoinedVorle, std::optional<store::VersionRef>>, DownloadError>>()>
      read_joined;
  // Connects and keeps the connection for the next round.
  std::function<runtime::Task<std::expected<void, TransportError>>()> connect;
  std::function<runtime::Task<std::expected<RoundOutcome, DownloadError>>(
      DownloadRun&, const store::JoinedVorle&, const std::optional<store::VersionRef>&, const EventSink&)>
      round;
  // Closes the kept connection with "bye".
  std::function<void()> close;
  std::function<runtime::Task<std::expected<std::uint64_t, DownloadError>>(std::uint64_t seq, ReachabilityReport)>
      follow;
  std::function<runtime::Task<void>(Clock::duration)> sleep;
};

// The run's loop over the steps; `room` (may be none) gives the words of a refused claim.
runtime::Task<std::expected<RunOutcome, DownloadError>> run_rounds(RunSteps steps, DownloadRun& run,
                                                                   const EventSink& sink, RoomHandle* room);

struct RunInputs {
  runtime::Runtime* rt = nullptr;
  const transport::peer::Fetcher* fetcher = nullptr;  // the endpoint and batch stores
  std::shared_ptr<store::StateStore> store;
  std::function<std::uint64_t()> now_ms;  // read once, for a new joined row
  Ticket vorle;
  std::filesystem::path folder;
  std::optional<std::uint64_t> relay_limit;  // bits per second
  RoomHandle* room = nullptr;
  store::OwningProgram kind = store::OwningProgram::Cli;
  const StopSignal* stop = nullptr;
  CallerSink sink;
  // Held by every blocking job of the run's rounds; see RoundInputs::busy.
  std::shared_ptr<const void> busy;
};

// Makes sure the joined row fits the caller: made when missing, refused when the application
// receives it and the caller is the command-line program, the folder and kind brought up to date.
runtime::Task<std::expected<void, DownloadError>> load_joined(runtime::Runtime& rt, std::shared_ptr<store::StateStore> store,
                                                              const VorleId& id, std::filesystem::path folder,
                                                              std::uint64_t now_ms, store::OwningProgram kind);

runtime::Task<std::expected<RunOutcome, DownloadError>> download_run(RunInputs inputs);

// ---- the progress report ----

struct ProgressReporter {
  Ticket vorle;
  const SigningKey* reader_key = nullptr;
  transport::peer::net::Endpoint endpoint;
  ComputerKind computer_kind = ComputerKind::Linux;
  std::shared_ptr<store::StateStore> store;
  runtime::Runtime* rt = nullptr;
  std::function<std::uint64_t()> now_ms;
  // The exchange's own limit; the report gives up after kReportTimeLimit either way.
  std::function<runtime::Task<std::expected<void, TransportError>>(std::vector<std::uint8_t>)> send;
};
inline constexpr std::chrono::seconds kReportTimeLimit{5};

enum class ReportOutcomeKind { Sent, TimedOut, SendFailed, SealFailed, StoreFailed };
struct ReportOutcome {
  ReportOutcomeKind kind = ReportOutcomeKind::Sent;
  std::string message;  // the failure's words
};

runtime::Task<ReportOutcome> reporter(const ProgressReporter& context, std::uint64_t seq, ReportState state);

}  // namespace brennoak::core::download
