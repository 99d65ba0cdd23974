// What a download tells its caller, the caller's stop signal, and the state one run keeps across
// its rounds. The sink is called from the run's task and from the fetch and landing steps of
// its rounds (the same task), never from a blocking thread; a sink answering true asks the
// raising step to stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/download/folder/folder.h"
#include "core/errors/receive_errors.h"
#include "core/manifest/manifest.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/watch.h"

namespace brennoak::core::download {

namespace event {
struct RoundStarted { bool local_network_declined = false; };
struct RelayedChanged { bool relayed = false; };
struct RelayLimited { std::uint64_t bits_per_second = 0; };
struct TransferInterrupted { std::string message; };
struct LocalNetworkDeclinedChanged { bool declined = false; };
struct RelayedTooLong {};
struct NewerVersionOffered { std::uint64_t seq = 0; };
struct ListingReceived {
  bool already_complete = false;
  bool partial = false;
  std::uint64_t seq = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};
// `bytes` still to fetch; `landing`: what landing holds beside them at its peak (the claim covers
// both).
struct RoomNeeded { std::uint64_t bytes = 0; std::uint64_t landing = 0; };
// The room a download claims for a RoomNeeded: both, held at 2^64 - 1.
std::uint64_t room_claim(const RoomNeeded& needed);
struct SavedLineFound { std::uint64_t files = 0; std::string path; std::string saved_as; };
struct TopEntries { std::vector<TopEntry> entries; std::shared_ptr<const Manifest> manifest; };
struct LeftOutTotal { std::uint64_t files = 0; std::uint64_t bytes = 0; std::string name; };
struct FileUnsavable { std::uint64_t size = 0; std::string path; };
struct PartialVersionDone { std::uint64_t seq = 0; };
struct OwnerUnreachable { TransportError error; };
struct OwnerReachable {};
struct LargeFileStarted { std::uint64_t size = 0; std::uint64_t present = 0; std::string saved_as; };
struct FileProgress { std::uint64_t received = 0; std::string path; };
struct FileFetched {
  std::string saved_as;
  std::uint64_t size = 0;
  std::uint64_t already_local = 0;
  std::uint64_t received = 0;
};
struct FileLanded { std::string path; std::string saved_as; };
struct FileKept { std::string saved_as; };
struct AlreadyInPlace { std::uint64_t size = 0; std::string saved_as; };
struct PlaceOccupied { std::uint64_t size = 0; std::string saved_as; };
struct RecordsStaying { std::uint64_t count = 0; };
struct FileCopied { std::uint64_t size = 0; std::string saved_as; };
struct OwnerPreparing { std::string saved_as; };
}  // namespace event

// The kind of an event is its position here.
using DownloadEvent =
    std::variant<event::RoundStarted, event::RelayedChanged, event::RelayLimited,
                 event::TransferInterrupted, event::LocalNetworkDeclinedChanged,
                 event::RelayedTooLong, event::NewerVersionOffered, event::ListingReceived,
                 event::RoomNeeded, event::SavedLineFound, event::TopEntries, event::LeftOutTotal,
                 event::FileUnsavable, event::PartialVersionDone, event::OwnerUnreachable,
                 event::OwnerReachable, event::LargeFileStarted, event::FileProgress,
                 event::FileFetched, event::FileLanded, event::FileKept, event::AlreadyInPlace,
                 event::PlaceOccupied, event::RecordsStaying, event::FileCopied,
                 event::OwnerPreparing>;

// Answers true to ask the raising step to stop.
using EventSink = std::function<bool(const DownloadEvent&)>;
// The caller's sink; its answer is not used.
using CallerSink = std::function<void(const DownloadEvent&)>;

// Raised once by the runner's side: the flag first, then every waiter woken. Never cleared.
class StopSignal {
 public:
  StopSignal() : StopSignal(runtime::watch<bool>(false)) {}
  void raise() {
    stopped_->store(true, std::memory_order_release);
    sender_.send(true);
  }
  bool stopped() const { return stopped_->load(std::memory_order_acquire); }
  // A waiter registered before the flag is read, so no wake between the two is lost.
  runtime::WatchReceiver<bool> waiter() const { return sender_.subscribe(); }
  // The flag alone, for steps that only look at it.
  std::shared_ptr<const std::atomic<bool>> flag() const { return stopped_; }

 private:
  explicit StopSignal(std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> w)
      : sender_(std::move(w.first)) {}
  // Shared with steps that outlive a borrow of the signal (fetch tasks).
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
  runtime::WatchSender<bool> sender_;
};

// The download's room claim in the room ledger.
class RoomHandle {
 public:
  virtual ~RoomHandle() = default;
  // True when the download must not go on (the claim was given back).
  virtual bool claim(std::uint64_t bytes) = 0;
  virtual void update(std::uint64_t arrived) = 0;
  virtual void give_back() = 0;
  // The words of the last refused claim, taken out.
  virtual std::optional<std::string> take_problem() = 0;
};

// What a step that was answered stop ends with.
DownloadError cancelled_error();

// Answers stop once the stop signal is raised (forwarding nothing), claims room for RoomNeeded,
// gives it back on PartialVersionDone, lowers it as files arrive, and forwards the rest.
EventSink event_sink_adapter(const StopSignal& stop, RoomHandle* room, CallerSink sink);

using Clock = std::chrono::steady_clock;

// The relay watch's state that outlives a round.
struct PathState {
  std::chrono::milliseconds relay_wait{60'000};
  std::optional<Clock::time_point> relayed_since;
  bool local_network_declined = false;
};

inline constexpr std::chrono::milliseconds kFirstRelayWait{60'000};
inline constexpr std::chrono::milliseconds kLongestRelayWait{1'800'000};

// What the run keeps across rounds for its retries.
struct RetryState {
  std::uint64_t refused_count = 0;
  // The refusal saved for the next round, with the version it was saved for.
  std::optional<std::pair<std::optional<std::uint64_t>, DownloadError>> refused;
  std::uint64_t attempts = 0;
  std::uint64_t received_at_failure = 0;
};

// The state one run keeps across its rounds.
struct DownloadRun {
  std::optional<std::uint64_t> current_version;
  RetryState retry;  // refused, refused_count, attempts, received_at_failure
  PathState path_state;
  std::shared_ptr<std::atomic<std::uint64_t>> received = std::make_shared<std::atomic<std::uint64_t>>(0);
  bool following = false;
  bool unreachable_told = false;
};

}  // namespace brennoak::core::download
