// The fetch queue of a round: small files' blobs fetched side by side into the current batch
// store, handed out one at a time as they arrive; blobs the owner still prepares retried with a
// growing pause; the relay watch and limiter run over what the fetches receive; a failure stops
// every fetch, waits out their ends and forgets every waiting file. Owned by the round and used on
// its task; the fetches' progress callbacks share only FetchProgress, the limiter and the pause.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_map>
#include <variant>

#include "core/download/round/parts.h"
#include "core/download/round/path.h"
#include "platform/runtime/task_set.h"

namespace brennoak::core::download {

// Small files go through the queue, at most this many waiting at once.
inline constexpr std::uint64_t kSmallFile = 4'194'304;
inline constexpr std::size_t kQueueFiles = 32;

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

struct WaitingFile {
  FileRecord file;
  NotReadyRetry retry;
  // Its saved place checked and its blob's old files cleared already: its first fetch skips both.
  bool checked = false;
};

// Shared by the queue and the progress callbacks of its fetches (which may outlive a turn).
struct FetchProgress {
  std::atomic<std::uint64_t> fresh_bytes{0};
  std::atomic<bool> stop{false};
  Pacing pacing;
};

// A queue fetch's end: the fetch's own answer, and when it succeeded, the export of its blob.
struct FetchResult {
  blobs::Hash hash;
  std::expected<transport::peer::FetchedBlob, TransportError> fetched;
  std::optional<std::expected<FetchedFiles, DownloadError>> files;
  // The saved place or the partial folder refused before the fetch.
  std::optional<DownloadError> refused;
  // No fetch: the queue's wake-up, 100 ms after it was started.
  bool tick = false;
};

struct QueueFetched {
  FileRecord file;
  FetchedFiles files;
};
struct QueueFinished {};
using QueueOutcome = std::variant<QueueFetched, QueueFinished>;

class FetchQueue {
 public:
  FetchQueue(const RoundContext& cx, RoundPath& path) : cx_(cx), path_(path) {}
  FetchQueue(const FetchQueue&) = delete;
  FetchQueue& operator=(const FetchQueue&) = delete;

  // The file waits under `hash` (replacing one there) and its fetch starts at once; `checked`:
  // its place check and clearing were done beforehand (check_and_clear).
  void add(const blobs::Hash& hash, FileRecord file, bool checked = false);
  std::size_t waiting() const { return waiting_.size(); }
  bool waits_for(const blobs::Hash& hash) const { return waiting_.contains(hash); }
  // Something still waits or fetches.
  bool busy() const { return !waiting_.empty() || fetching() > 0; }

  // The next fetched file, or finished when nothing waits. A failure has wound the queue down.
  runtime::Task<std::expected<QueueOutcome, DownloadError>> next();
  // Stops every running fetch, gives them 3 s to end, then cancels the rest and waits for them
  // to be gone: no fetch may touch the batch store once the queue has failed.
  runtime::Task<DownloadError> wind_down(DownloadError error);

 private:
  void start_fetch(const blobs::Hash& hash);
  // Fetches running: the set without its wake-up.
  std::size_t fetching() const {
    const std::size_t n = in_flight_ ? in_flight_->size() : 0;
    return ticking_ && n > 0 ? n - 1 : n;
  }
  // One turn; none: nothing to hand out yet. A failure is wound down by next().
  runtime::Task<std::expected<std::optional<QueueOutcome>, DownloadError>> turn();

  const RoundContext& cx_;
  RoundPath& path_;
  std::unique_ptr<runtime::TaskSet<FetchResult>> in_flight_;
  // A wake-up waits in in_flight_ beside the fetches: a turn then waits for the set alone, with
  // no timer made and cancelled for every file.
  bool ticking_ = false;
  std::uint64_t tick_ = 0;
  std::unordered_map<blobs::Hash, WaitingFile> waiting_;
  std::shared_ptr<FetchProgress> progress_ = std::make_shared<FetchProgress>();
  // The round's partial folder as its fetches share it.
  std::shared_ptr<const std::filesystem::path> partial_;
  // Until when relayed traffic pauses, set by the limiter's steps.
  std::shared_ptr<PauseSlot> pause_ = std::make_shared<PauseSlot>();
};

}  // namespace brennoak::core::download
