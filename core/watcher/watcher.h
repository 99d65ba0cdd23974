// The folder watcher of a shared vorle: it notices changes in the vorle's folders (through the
// platform's recursive watcher, or by checking every period when that cannot be had), waits
// until the folders were quiet for a moment and two snapshots agree, then runs a pass and tells
// its owner what happened through notices. Also the snapshots, settling and manifest changes it
// uses. One loop per served vorle on one task; its owner stops it by dropping it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/errors/share_errors.h"
#include "core/manifest/manifest.h"
#include "core/share/pass.h"
#include "platform/fswatch/fswatch.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core::watcher {

using Duration = std::chrono::nanoseconds;

struct WatcherSettings {
  Duration partial_first;
  Duration partial_every;
  Duration quiet_period;
  Duration settle_gap;
  Duration retry_after;
};

// ---- Time ----

// The loop's time: the steady clock and the runtime's timers, or a manual clock in tests.
class WatcherClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~WatcherClock() = default;
  virtual TimePoint now() const = 0;
  // Ends once the time has come (at once when it has passed): true; false when cancelled.
  virtual runtime::Task<bool> sleep_until(TimePoint t) = 0;
};
std::shared_ptr<WatcherClock> steady_watcher_clock();

// Moves only when told to; a sleeper wakes once the time passes its own. Any thread.
class ManualWatcherClock final : public WatcherClock {
 public:
  ManualWatcherClock();
  TimePoint now() const override;
  runtime::Task<bool> sleep_until(TimePoint t) override;
  void advance(Duration d);
  // The earliest time a sleeper waits for; none while nobody sleeps.
  std::optional<TimePoint> next_wake() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// ---- Snapshots and settling ----

struct WatchedFolders {
  std::vector<std::filesystem::path> folders;  // the vorle's own folder first
  bool incomplete = false;
};

struct FileStamp {
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  std::uint64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp(const struct stat& st);
using FolderSnapshot = std::map<std::filesystem::path, FileStamp>;

struct ManifestChanges {
  std::vector<std::string> added, changed, removed;
  bool operator==(const ManifestChanges&) const = default;
};

runtime::Task<WatchedFolders> read_watched_folders(const share::PassContext& ctx);
// None when any path cannot be read or listed.
std::optional<FolderSnapshot> snapshot_folders(const std::vector<std::filesystem::path>& paths);
std::expected<std::vector<std::filesystem::path>, ManifestError> list_files_under(
    const std::filesystem::path& folder);
runtime::Task<bool> check_settled(runtime::BlockingPool& pool,
                                  std::vector<std::filesystem::path> folders, Duration gap);
runtime::Task<bool> check_settled(runtime::BlockingPool& pool,
                                  std::vector<std::filesystem::path> folders, Duration gap,
                                  WatcherClock& clock);
ManifestChanges manifest_changes(const Manifest& old_manifest, const Manifest& new_manifest);

// ---- Wake-ups ----

struct Wake {};
using WakeSender = runtime::Sender<Wake>;

// The slot the wake callback reads; set once.
struct WakeSlot {
  std::mutex mutex;
  std::optional<WakeSender> sender;
};
// A callback (any thread) that sends one wake through the slot's sender, doing nothing while the
// slot is empty or the channel closed.
std::pair<std::function<void()>, std::shared_ptr<WakeSlot>> channel_wake_callback();
// A slot already set keeps its first sender.
void fill_wake_slot(WakeSlot& slot, WakeSender sender);

class FolderWatcher {
 public:
  WakeSender wake_sender() const { return tx_; }
  runtime::Receiver<Wake>& wakes() { return rx_; }
  const std::set<std::filesystem::path>& watched() const { return watched_; }
  fswatch::RecursiveWatcher& platform() { return *platform_; }

 private:
  friend std::expected<std::unique_ptr<FolderWatcher>, std::string> make_folder_watcher(
      const std::filesystem::path& folder, fswatch::AddWatch add_watch);
  friend std::vector<WatchFailure> watch_only(FolderWatcher& watcher,
                                              const std::vector<std::filesystem::path>& folders);
  FolderWatcher(WakeSender tx, runtime::Receiver<Wake> rx) : tx_(std::move(tx)), rx_(std::move(rx)) {}
  WakeSender tx_;
  runtime::Receiver<Wake> rx_;
  std::set<std::filesystem::path> watched_;
  std::unique_ptr<fswatch::RecursiveWatcher> platform_;
};

// add_watch: the platform's, unless a test refuses some folders as the watch limit would.
std::expected<std::unique_ptr<FolderWatcher>, std::string> make_folder_watcher(
    const std::filesystem::path& folder, fswatch::AddWatch add_watch = {});
// Watches exactly these folders; answers those that cannot be watched, a folder made later below
// a watched one that could not be watched included (tried again next time).
std::vector<WatchFailure> watch_only(FolderWatcher& watcher,
                                     const std::vector<std::filesystem::path>& folders);

class FolderPoller {
 public:
  explicit FolderPoller(Duration period, std::shared_ptr<WatcherClock> clock = steady_watcher_clock());
  WakeSender wake_sender() const { return tx_; }
  runtime::Receiver<Wake>& wakes() { return rx_; }
  Duration period() const { return period_; }
  WatcherClock& clock() const { return *clock_; }
  std::chrono::steady_clock::time_point next_tick;

 private:
  FolderPoller(Duration period, std::shared_ptr<WatcherClock> clock,
               std::pair<WakeSender, runtime::Receiver<Wake>> channel);
  Duration period_;
  std::shared_ptr<WatcherClock> clock_;
  WakeSender tx_;
  runtime::Receiver<Wake> rx_;
};
std::unique_ptr<FolderPoller> polling_interval(Duration period);
// Its ticks on this clock.
std::unique_ptr<FolderPoller> polling_interval(Duration period, std::shared_ptr<WatcherClock> clock);

enum class WakeResult { Woken, NoSender, Deadline };
runtime::Task<WakeResult> wait_wake_until(runtime::Receiver<Wake>& rx,
                                          std::chrono::steady_clock::time_point deadline);
runtime::Task<WakeResult> wait_wake_until(runtime::Receiver<Wake>& rx,
                                          std::chrono::steady_clock::time_point deadline,
                                          WatcherClock& clock);
// A tick or a wake (either when both are ready), bounded by the deadline when there is one;
// answers false when the deadline passed first.
runtime::Task<bool> wait_folder_event(FolderPoller& poller,
                                      std::optional<std::chrono::steady_clock::time_point> deadline);

// ---- Notices and the loop ----

namespace watch_notice {
struct NotSettled {};
struct Progress {
  std::uint64_t done = 0, total = 0;
};
struct Published {
  const ManifestChanges& changes;
  const share::PublishedVersion& version;
};
struct Unchanged {};
struct PublishFailed {
  const ShareError& error;
};
struct DriveMissing {};
struct FoldersNotWatched {};
struct GivingWay {
  bool giving_way = false;
};
struct ListingNotes {
  const std::vector<std::string>& missing_roots;
  const std::vector<std::string>& hidden_paths;
};
}  // namespace watch_notice
using WatchNotice =
    std::variant<watch_notice::NotSettled, watch_notice::Progress, watch_notice::Published,
                 watch_notice::Unchanged, watch_notice::PublishFailed, watch_notice::DriveMissing,
                 watch_notice::FoldersNotWatched, watch_notice::GivingWay,
                 watch_notice::ListingNotes>;
using NoticeSink = std::function<void(const WatchNotice&)>;

runtime::Task<void> watch_folders(const share::PassContext& ctx, FolderWatcher& watcher,
                                  std::shared_ptr<const Manifest> last_manifest,
                                  WatcherSettings settings, NoticeSink on_notice,
                                  bool pass_at_start);
runtime::Task<void> watch_folders_polling(const share::PassContext& ctx, FolderPoller& poller,
                                          std::shared_ptr<const Manifest> last_manifest,
                                          WatcherSettings settings, NoticeSink on_notice,
                                          bool pass_at_start);
// The event variant on another clock. (The polling variant runs on its poller's clock.)
runtime::Task<void> watch_folders(const share::PassContext& ctx, FolderWatcher& watcher,
                                  std::shared_ptr<const Manifest> last_manifest,
                                  WatcherSettings settings, NoticeSink on_notice,
                                  bool pass_at_start, std::shared_ptr<WatcherClock> clock);

}  // namespace brennoak::core::watcher
