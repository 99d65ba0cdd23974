// Receivers: the holder of received vorles. Per vorle: its runner entry (the runner task and the
// open download lock), the status the window shows, the files saved under another name and the
// latest listing; once: the link preview in progress and the stopping flag set at exit.
//
// Locks: `runners_lock` is asynchronous and may be held across waits (a runner's end, blocking
// jobs); the plain mutexes guard quick map work only, are never held across a wait and never two
// at once. `runners_mu` guards the runner map itself, so a plain look-up or insert need not queue
// behind a start that waits. Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/seams/seams.h"
#include "core/blob/blob.h"
#include "core/download/files/files.h"
#include "core/ids/ids.h"
#include "core/lock_file/lock_file.h"
#include "core/manifest/manifest.h"
#include "platform/runtime/async_mutex.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/shell.h"

namespace brennoak::app::receiving {

struct ReceiverStatus {
  // "starting", "downloading", "getting_more", "up_to_date", "waiting", "paused", "stopped";
  // empty for a vorle without a status.
  std::string state;
  std::optional<std::string> message = std::nullopt;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::optional<std::uint64_t> since_ms = std::nullopt;  // only while waiting
  bool local_network_declined = false;
  bool operator==(const ReceiverStatus&) const = default;
};

struct SavedLine {
  std::string path;
  std::string saved_as;
  std::uint64_t files = 0;
  bool operator==(const SavedLine&) const = default;
};

// Bytes still to write under each top-level name and two-level prefix.
using NeedsMap = std::map<std::string, std::uint64_t>;
// What landing would hold in the proposed folder: each listing entry's place state there, the
// listing's cipher, and the block size of the folder's disk.
struct PreviewLanding {
  std::vector<core::download::PlaceState> states;
  std::shared_ptr<const core::Cipher> cipher;
  std::uint64_t block = 1;
};
struct CurrentPreview {
  std::shared_ptr<const core::Manifest> manifest;
  std::shared_ptr<const NeedsMap> needs;
  std::shared_ptr<const PreviewLanding> landing;  // none: landing holds nothing beside the files
};

class Receivers {
 public:
  static constexpr const char* kShellName = "brennoak_app::receiving::holder::Receivers";

  struct Runner {
    std::optional<core::LockFile> lock;
    std::shared_ptr<RunnerTask> task;  // none: held without a running task
  };
  using RunnerEntry = Runner;

  runtime::AsyncMutex runners_lock;
  std::mutex runners_mu;
  std::map<core::VorleId, Runner> runners;
  std::mutex status_mu;
  std::map<core::VorleId, ReceiverStatus> status;
  std::mutex saved_lines_mu;
  std::map<core::VorleId, std::vector<SavedLine>> saved_lines;
  std::mutex listings_mu;
  std::map<core::VorleId, std::shared_ptr<const core::Manifest>> listings;
  std::mutex preview_mu;
  std::optional<CurrentPreview> preview;
  std::atomic<bool> stopping{false};
};

// Holds `runners_lock` for a scope; unlocks on destruction.
class RunnersGuard {
 public:
  static runtime::Task<RunnersGuard> take(Receivers& receivers);
  RunnersGuard(RunnersGuard&&) noexcept = default;
  RunnersGuard(const RunnersGuard&) = delete;

 private:
  explicit RunnersGuard(runtime::AsyncMutexGuard held) : held_(std::move(held)) {}
  runtime::AsyncMutexGuard held_;
};

// Takes the running task out of the slot, tells it to stop and waits for its end, without a
// limit. An empty slot is done at once.
runtime::Task<void> stop_runner(std::shared_ptr<RunnerTask> task);

// Puts the vorle in the runner map with the lock and no task; a replaced entry's lock closes
// and its task is let go of, not stopped.
void insert_runner(Receivers& receivers, const core::VorleId& id, std::optional<core::LockFile> lock);
// Whether the vorle has an entry, with or without a task (queues behind starts and stops).
runtime::Task<bool> is_running(Receivers& receivers, core::VorleId id);
// Takes the entry out (stopping its runner under the runners lock), drops the vorle's status,
// saved lines and listing, and hands back its lock.
runtime::Task<std::optional<core::LockFile>> remove_runner(Receivers& receivers, core::VorleId id);

ReceiverStatus receiver_status(Receivers& receivers, const core::VorleId& id);
void set_status(Receivers& receivers, const core::VorleId& id, ReceiverStatus status);
void mark_receiver_stopped(shell::App& app, Receivers& receivers, const core::VorleId& id,
                           std::string words);
void mark_receiver_paused(Receivers& receivers, const core::VorleId& id);
void insert_stopped_receiver(shell::App& app, Receivers& receivers, const core::VorleId& id,
                             std::optional<core::LockFile> lock, std::string words);
std::vector<core::VorleId> receiving_now(Receivers& receivers);
void emit_received_changed(shell::App& app);
std::optional<CurrentPreview> current_preview(Receivers& receivers);

inline constexpr const char* kOtherProgramWords =
    "Another Brennoak program on this computer is getting this vorle right now. Close it, then "
    "use Try again.";
inline constexpr const char* kReserveWords =
    "Brennoak could not reserve this vorle on this computer. Use Try again.";

// At exit: no new runner starts; every runner is told to stop, then each is waited for at most
// `limit` from the start of its own wait. Entries and their locks stay.
runtime::Task<void> stop_all_receivers(Receivers& receivers,
                                       std::chrono::steady_clock::duration limit =
                                           std::chrono::seconds(12));

}  // namespace brennoak::app::receiving
