// The download run of one received vorle: rounds over fresh connections to the owner, retried
// as the retry rules say, following the owner's record after a partial version. Everything runs
// on one task of the runtime the fetcher was made with.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/download/round/events.h"
#include "core/download/round/follow.h"
#include "core/download/round/round.h"
#include "core/store/sqlite/state_store.h"
#include "core/ticket/ticket.h"
#include "core/transport/peer/fetcher.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core::download {

// ---- the retry rules ----

struct RetryStep {
  bool again = false;                  // false: the run ends with the error
  std::chrono::milliseconds delay{0};  // before the next round
  bool tell_interrupted = false;       // TransferInterrupted is to be told first
};

// Decides what follows a failed round: at once after a request for a direct path, 250 ms when
// the owner still prepares, again (at most 10 times) after a refusal, 1 to 5 s after
// interruptions without progress; everything else ends the run.
RetryStep decide_retry(RetryState& state, const DownloadError& error,
                       std::optional<std::uint64_t> current_version, std::uint64_t received);

// ---- the run ----

inline constexpr std::chrono::seconds kFollowInterval{15};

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
  std::shared_ptr<disk::Disks> disks;  // see RoundInputs::disks
  std::optional<std::uint64_t> relay_limit;  // bits per second
  RoomHandle* room = nullptr;
  store::OwningProgram kind = store::OwningProgram::Cli;
  const StopSignal* stop = nullptr;
  CallerSink sink;
  // Held by every blocking job of the run's rounds; see RoundInputs::busy.
  std::shared_ptr<const void> busy;
};

runtime::Task<std::expected<RunOutcome, DownloadError>> download_run(RunInputs inputs);

}  // namespace brennoak::core::download
