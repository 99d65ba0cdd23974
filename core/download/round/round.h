// One download round of a received vorle: the owner's record and manifest (the listing), the
// saved place of every file, the wanted blobs fetched batch by batch into the fetcher's batch
// stores, each file deciphered and landed at its place, and the version recorded as completed.
// Runs on one task of the runtime the fetcher was made with; every file-system and database step
// runs on its blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <utility>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/blob/blob.h"
#include "core/download/round/events.h"
#include "core/download/files/files.h"
#include "core/errors/receive_errors.h"
#include "core/manifest/manifest.h"
#include "core/store/sqlite/state_store.h"
#include "core/ticket/ticket.h"
#include "core/transport/peer/fetcher.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core {
class Spread;
}

namespace brennoak::core::download {

// ---- batches ----

// Entries [start, end) of the manifest; the name is the batch store's folder name.
struct FetchBatch {
  std::string name;  // "b" + number + "-" + 16 hex digits of the first entry's blob hash
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const FetchBatch&) const = default;
};

inline constexpr std::uint64_t kBatchMaxBytes = 1'073'741'824;
inline constexpr std::size_t kBatchMaxFiles = 512;

// `start` must be a valid index.
FetchBatch batch_name(const std::vector<ManifestEntry>& entries, std::size_t number,
                      std::size_t start, std::size_t end);
// Consecutive batches covering every entry once; a single entry larger than max_bytes stands
// alone.
std::vector<FetchBatch> split_batches(const std::vector<ManifestEntry>& entries,
                                      std::uint64_t max_bytes, std::size_t max_files);

// ---- the listing ----

struct Listing {
  Manifest manifest;
  std::uint64_t seq = 0;
  blobs::Hash manifest_hash;
  std::shared_ptr<const Cipher> cipher;
};

// The manifest blob is refused past this size, also while it arrives.
inline constexpr std::uint64_t kMaxManifestBlob = kMaxInMemoryBlob;

// Fetches and accepts the owner's record (against the ticket and the floor), fetches the
// manifest blob into the batch "manifest", deciphers and decodes it, checks its paths and raises
// the record floor when the record is newer. `stop` set: the manifest's fetch is cancelled.
runtime::Task<std::expected<Listing, DownloadError>> fetch_listing(
    runtime::Runtime& rt, const transport::peer::FetchConnection& connection, const Ticket& vorle,
    store::StateStore& store, std::optional<store::VersionRef> floor,
    std::shared_ptr<const std::atomic<bool>> stop);

// ---- landing one file ----

// Deciphers the fetched blob into `plain_file`, checks its size, sets its time, syncs it and
// moves it to `saved_as`, replacing only what `expected` allows (an own copy checked with
// `aids`, its folder synced through them). The new stamp when placed;
// none when the place held something else (the plain file is then gone). Blocking. A long blob
// is deciphered side by side through `spread` when given; with `blob_bytes` the blob is read
// from memory and there is no blob file.
std::expected<std::optional<FileStamp>, DownloadError> land_file(
    const Cipher& cipher, const std::filesystem::path& blob_file,
    const std::filesystem::path& plain_file, const std::filesystem::path& receive_folder,
    const std::string& saved_as, const ManifestEntry& entry, const PlaceState& expected,
    const LandingAids& aids = {}, const Spread* spread = nullptr,
    std::optional<std::span<const std::uint8_t>> blob_bytes = std::nullopt);

// ---- the run's retry rules ----

// What the run keeps across rounds for its retries.
struct RetryState {
  std::uint64_t refused_count = 0;
  // The refusal saved for the next round, with the version it was saved for.
  std::optional<std::pair<std::optional<std::uint64_t>, DownloadError>> refused;
  std::uint64_t attempts = 0;
  std::uint64_t received_at_failure = 0;
};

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

// ---- the round ----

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

// Records are stored at most this many per store call (one transaction).
inline constexpr std::size_t kRecordGroup = 256;

// ---- fetch-queue retries and the relay watch ----

using Clock = std::chrono::steady_clock;
// The round's clock and sleep; tests run them on virtual time.
struct Timing {
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<runtime::Task<void>(Clock::duration)> sleep;  // none: a real timer
};

// A blob the owner still prepares: when it first said so, the next pause and when it is due.
struct NotReadyRetry {
  std::optional<Clock::time_point> first_failure;
  std::optional<Clock::duration> delay;
  Clock::time_point next_try{};
};
inline constexpr std::chrono::seconds kNotReadyGiveUp{300};
inline constexpr std::chrono::seconds kNotReadyLongestPause{60};
// One not-ready answer at `now`: true when the blob is given up (300 s after the first one);
// else next_try and the doubled pause are set (0.25, 0.5, 1, ... 60 s).
bool not_ready_back_off(NotReadyRetry& retry, Clock::time_point now);

// The relay watch of one round.
struct PathCheck {
  std::uint64_t bytes_since_check = 0;
  transport::peer::PathTotals totals;
  bool relayed = false;
  PathState* state = nullptr;
};
inline constexpr std::uint64_t kPathCheckEvery = 4'194'304;

struct RelayLimiter {
  Clock::time_point last{};
  double rate = 1.0;  // bytes per second
  double balance = 0.5;
  std::uint64_t last_relay_bytes = 0;
  bool announced = false;
};
// The round's limiter, shared with the progress callbacks of its fetches; none: no limit.
struct RelaySlot {
  std::mutex mutex;
  std::optional<RelayLimiter> limiter;
};
// Until when relayed traffic pauses; shared the same way. Never locked with the slot above.
struct PauseSlot {
  std::mutex mutex;
  std::optional<Clock::time_point> until;
};
enum class WatchAnswer { Continue, Stop, RelayedTooLong };
struct WatchResult {
  WatchAnswer answer = WatchAnswer::Continue;
  bool too_long_stop = false;  // RelayedTooLong was answered with stop
};
// Every 4 MiB: where the newest bytes came from, told when it changes, and relayed too long
// once relayed verdicts have lasted relay_wait.
// With a limiter, a relayed verdict announces the limit once per relayed spell.
WatchResult relay_watch(PathCheck& check, std::uint64_t bytes,
                        const std::function<transport::peer::PathTotals()>& totals,
                        const std::function<bool()>& local_network_declined, Clock::time_point now,
                        const EventSink& sink, RelaySlot* limiter = nullptr);
// After a relayed-too-long ending: the wait doubles (at most 30 min) and the spell is over.
void double_relay_wait(PathState& state);

RelayLimiter make_relay_limiter(std::uint64_t bits_per_second, Clock::time_point now,
                                std::uint64_t relay_bytes);
// The pause still owed after relay_bytes have been relayed in all.
Clock::duration relay_limiter_step(RelayLimiter& limiter, Clock::time_point now,
                                   std::uint64_t relay_bytes);
// The limiter's step (nothing without a limiter), then the pause: set to now + the pause, or
// cleared when there is none.
void update_relay_pause(RelaySlot& limiter, PauseSlot& pause, Clock::time_point now, std::uint64_t relay_bytes);
// Limiter updates from progress callbacks: on 64 KiB boundaries, at most one per 20 ms.
inline constexpr std::uint64_t kPacingEvery = 65'536;
inline constexpr std::chrono::milliseconds kPacingGap{20};

// Small files go through the queue, at most this many waiting at once.
inline constexpr std::uint64_t kSmallFile = 4'194'304;
inline constexpr std::size_t kQueueFiles = 32;
// The landing window.
inline constexpr std::size_t kLandingFiles = 16;
inline constexpr std::uint64_t kLandingBytes = 67'108'864;

// The room on the receive folder's disk that landing holds beyond the files themselves at its
// peak: a fetched, enciphered blob waits beside its deciphered copy until the copy is placed. A
// large file lands alone (its blob is the largest such), the small ones at most a queue and a
// landing window at a time; blobs small enough to land from memory leave no file.
std::uint64_t landing_room(const std::vector<ManifestEntry>& entries, const std::vector<PlaceState>& states,
                           const Cipher& cipher);

struct RoundInputs {
  runtime::Runtime* rt = nullptr;
  const transport::peer::FetchConnection* connection = nullptr;
  std::shared_ptr<store::StateStore> store;
  Ticket vorle;
  store::JoinedVorle joined;
  std::optional<store::VersionRef> floor;
  std::filesystem::path folder;  // the receive folder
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

// Stores records in consecutive groups of at most kRecordGroup, one call each; earlier groups stay
// stored when a later one fails. Blocking.
std::expected<void, DownloadError> record_downloaded_files(store::StateStore& store, const VorleId& id,
                                                           const std::vector<store::DownloadedFile>& records);

}  // namespace brennoak::core::download
