// One download round of a received vorle: the owner's record and manifest (the listing), the
// saved place of every file, the wanted blobs fetched batch by batch into the fetcher's batch
// stores, each file deciphered and landed at its place, and the version recorded as completed.
// Runs on one task of the runtime the fetcher was made with; every file-system and database step
// runs on its blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "core/disk/disks.h"
#include "core/download/round/events.h"
#include "core/errors/receive_errors.h"
#include "core/store/sqlite/state_store.h"
#include "core/ticket/ticket.h"
#include "core/transport/peer/fetcher.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core::download {

struct RoundCounts {
  std::uint64_t in_place = 0;
  std::uint64_t kept = 0;  // occupied places, and places found changed at landing
  std::uint64_t unsavable = 0;
  std::uint64_t left_out_files = 0;
  std::uint64_t landed = 0;
  std::uint64_t copied = 0;
};

struct VersionDone {
  std::uint64_t seq = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t in_place = 0;
  std::uint64_t kept = 0;
  std::uint64_t other_name_files = 0;
  std::uint64_t unsavable = 0;
  std::uint64_t left_out_files = 0;
  bool recorded_complete = false;
};
struct VersionPartial {
  std::uint64_t seq = 0;
};
using RoundOutcome = std::variant<VersionDone, VersionPartial>;

// The round's clock and sleep; tests run them on virtual time.
struct Timing {
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<runtime::Task<void>(Clock::duration)> sleep;  // none: a real timer
};

struct RoundInputs {
  runtime::Runtime* rt = nullptr;
  const transport::peer::FetchConnection* connection = nullptr;
  std::shared_ptr<store::StateStore> store;
  Ticket vorle;
  store::JoinedVorle joined;
  std::optional<store::VersionRef> floor;
  std::filesystem::path folder;  // the receive folder
  // Where the receive folder's block size is read (the room a file takes); none: the system's.
  std::shared_ptr<disk::Disks> disks;
  // Shared with the caller: bytes received over the network, and its stop request.
  std::shared_ptr<std::atomic<std::uint64_t>> received;
  std::shared_ptr<const std::atomic<bool>> stop;
  // The run's saved refusal (taken by the round) and the version it now downloads; none: the
  // round keeps them to itself.
  RetryState* retry = nullptr;
  std::optional<std::uint64_t>* current_version = nullptr;
  // Every event goes here; an answer true stops the round with Cancelled. None: no events.
  EventSink sink;
  // The run's relay watch state; none: the round keeps its own.
  PathState* path_state = nullptr;
  // Relayed traffic is held to this many bits per second; none: no limit.
  std::optional<std::uint64_t> relay_limit;
  Timing timing;
  // Held by every fetch task of the round, so that a task still ending after the round was
  // dropped finds the connection alive.
  std::shared_ptr<const void> keep_alive;
  // Held by every blocking job of the round (landings, copies, records), so that the caller can
  // tell when a dropped round's jobs have all ended.
  std::shared_ptr<const void> busy;
};

runtime::Task<std::expected<RoundOutcome, DownloadError>> download_round(RoundInputs inputs);

}  // namespace brennoak::core::download
