/*
 * Turns file system changes into publishing passes. run_loop reads the folder list from the store,
 * brings the watches in line with it, sleeps until a wake, a tick or a retry deadline, lets a
 * quiet period run out, compares two snapshots and then starts a pass whose events and outcome go
 * to the notice sink. Wakes reach the loop through a channel that the platform's callback or
 * another sender feeds; a poller adds ticks of its own. Waits take their time from a WatcherClock,
 * so a manual clock can drive them. Snapshots and the store read run on the blocking pool.
 */
#include "core/watcher/watcher.h"

#include <sys/stat.h>

#include <limits>

#include "core/folders/folders.h"
#include "core/manifest/walk/walk.h"
#include "core/share/blocking.h"
#include "platform/log/log.h"
#include "platform/runtime/select.h"
#include "platform/runtime/watch.h"

namespace brennoak::core::watcher {
namespace {

constexpr const char* kTarget = "brennoak_core::watcher";
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Joins seconds and nanoseconds, stopping at the largest 64-bit value instead of wrapping. The
// test divides rather than multiplies so that it cannot overflow itself: 18446744073 s with
// 709551615 ns just fits, and one nanosecond more is capped.
std::uint64_t sat_ns(std::uint64_t secs, std::uint64_t nanos) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (secs > (kMax - nanos) / 1'000'000'000) return kMax;
  return secs * 1'000'000'000 + nanos;
}

class SteadyWatcherClock final : public WatcherClock {
 public:
  TimePoint now() const override { return Clock::now(); }
  runtime::Task<bool> sleep_until(TimePoint t) override { return runtime::sleep_until(t); }
};

}  // namespace

// The static pointer keeps the clock alive, so callers here may pass *steady_watcher_clock() on as
// a reference after the returned pointer is gone.
std::shared_ptr<WatcherClock> steady_watcher_clock() {
  static const std::shared_ptr<WatcherClock> clock = std::make_shared<SteadyWatcherClock>();
  return clock;
}

struct ManualWatcherClock::State {
  explicit State(TimePoint start) : time(runtime::watch(start)) {}
  std::pair<runtime::WatchSender<TimePoint>, runtime::WatchReceiver<TimePoint>> time;
  mutable std::mutex mutex;
  // A multiset because two sleepers may wait for the same time, and each must take out its own
  // entry.
  std::multiset<TimePoint> sleepers;  // guarded by mutex
};

// Time starts one hour after the clock's epoch, so a time up to an hour before the start is still
// not negative.
ManualWatcherClock::ManualWatcherClock()
    : state_(std::make_shared<State>(TimePoint{} + std::chrono::hours(1))) {}

WatcherClock::TimePoint ManualWatcherClock::now() const { return state_->time.first.borrow(); }

// Holds its own reference to the state, so a sleep still under way does not depend on the clock
// object. The wake time is entered before the first look at the time, which lets next_wake see the
// sleeper from then on.
runtime::Task<bool> ManualWatcherClock::sleep_until(TimePoint t) {
  auto st = state_;
  auto rx = st->time.second;
  {
    std::lock_guard lock(st->mutex);
    st->sleepers.insert(t);
  }
  // Taken out however the sleep ends, a cancelled one included.
  struct Leave {
    // A plain pointer is enough: leave is declared after st, so it is destroyed first.
    State* st;
    TimePoint t;
    ~Leave() {
      std::lock_guard lock(st->mutex);
      // Erasing through the iterator takes out one entry; erasing by value would also drop other
      // sleepers with the same time.
      st->sleepers.erase(st->sleepers.find(t));
    }
  } leave{st.get(), t};
  // An advance may fall short, so the time is read again after each change. For a sleeper 10 s
  // ahead, advancing 4 s wakes it and it waits on; 6 s more makes the times equal and ends the
  // loop.
  while (rx.borrow_and_update() < t) {
    if (!co_await rx.changed()) co_return false;
    if (co_await runtime::detail::cancelled()) co_return false;
  }
  co_return true;
}

void ManualWatcherClock::advance(Duration d) {
  state_->time.first.send_if_modified([&](TimePoint& now) {
    now += std::chrono::duration_cast<Clock::duration>(d);
    return true;
  });
}

// An entry stays until its sleeper has run on and left, so just after an advance this can still be
// a time already passed.
std::optional<WatcherClock::TimePoint> ManualWatcherClock::next_wake() const {
  std::lock_guard lock(state_->mutex);
  if (state_->sleepers.empty()) return std::nullopt;
  return *state_->sleepers.begin();
}

// Out-of-range times become small fixed values rather than huge ones from the cast to unsigned. A
// modification time before 1970 counts as 0 as a whole, while the change time is clamped part by
// part: -1 s and 5 ns gives 5.
FileStamp file_stamp(const struct stat& st) {
  FileStamp s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0 && st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec <= 999'999'999) {
    s.mtime_ns = sat_ns(static_cast<std::uint64_t>(st.st_mtim.tv_sec),
                        static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
  }
  const std::uint64_t cs = st.st_ctim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_ctim.tv_sec) : 0;
  const std::uint64_t cn = st.st_ctim.tv_nsec > 0 ? static_cast<std::uint64_t>(st.st_ctim.tv_nsec) : 0;
  s.ctime_ns = sat_ns(cs, cn);
  return s;
}

// The job owns copies of the store handle and the id, so it does not reach into ctx from the
// pool's thread. A failed read gives no folders and incomplete set, which makes run_loop put a
// deadline on its next wait.
runtime::Task<WatchedFolders> read_watched_folders(const share::PassContext& ctx) {
  auto read = [store = ctx.store, id = VorleId{ctx.signing_key.public_key()}] {
    WatchedFolders out;
    auto roots = vorle_roots(*store, id);
    if (!roots) {
      log::warn(kTarget, "the vorle's folders could not be read from the database",
                {{"error", roots.error().message()}});
      out.incomplete = true;
      return out;
    }
    // The own folder goes in unchecked and first; the checks below apply to the linked roots.
    out.folders.push_back(roots->own.path);
    for (const auto& r : roots->linked) {
      struct stat st{};
      // lstat looks at the path itself, so a link put in the root's place is refused. The kind
      // must match the record, and so must the device if one is recorded: with a drive unmounted,
      // its empty mount point is still a folder but lies on another device.
      bool usable = ::lstat(r.path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) &&
                    (r.is_dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) &&
                    (!r.disk || *r.disk == static_cast<std::uint64_t>(st.st_dev));
      if (usable) {
        out.folders.push_back(r.path);
      } else {
        out.incomplete = true;
      }
    }
    return out;
  };
  co_return co_await share::blocking(ctx.pool, std::move(read));
}

std::expected<std::vector<fs::path>, ManifestError> list_files_under(const fs::path& folder) {
  std::vector<fs::path> out;
  auto walked = walk_root(folder, [&out](const fs::path& p, WalkedFileId) {
    // The empty success value tells the walk to go on. If the walk fails later, the paths gathered
    // so far are dropped with out.
    out.push_back(p);
    return std::expected<void, ManifestError>{};
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

// Gives up at the first failure, so a file deleted between the listing and its stat yields none,
// which check_settled counts as not settled. A path that is not a regular file is listed as a
// folder.
std::optional<FolderSnapshot> snapshot_folders(const std::vector<fs::path>& paths) {
  FolderSnapshot snapshot;
  for (const auto& path : paths) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    std::vector<fs::path> files;
    if (S_ISREG(st.st_mode)) {
      files.push_back(path);
    } else {
      auto listed = list_files_under(path);
      if (!listed) return std::nullopt;
      files = std::move(*listed);
    }
    for (const auto& f : files) {
      struct stat fst{};
      if (::stat(f.c_str(), &fst) != 0) return std::nullopt;
      // Overlapping paths can reach a file twice under the same name; it keeps one entry with the
      // later stamp.
      snapshot.insert_or_assign(f, file_stamp(fst));
    }
  }
  return snapshot;
}

runtime::Task<bool> check_settled(runtime::BlockingPool& pool, std::vector<fs::path> folders,
                                  Duration gap) {
  co_return co_await check_settled(pool, std::move(folders), gap, *steady_watcher_clock());
}

// Takes two snapshots a gap apart and compares them whole, so a file added, removed or restamped
// in between gives false: 10 bytes in the first and 20 in the second is not settled. The folders
// are taken by value because they are needed again after the waits.
runtime::Task<bool> check_settled(runtime::BlockingPool& pool, std::vector<fs::path> folders,
                                  Duration gap, WatcherClock& clock) {
  // Copies the list, since the second job still needs it and moves it out.
  auto first_job = [folders] { return snapshot_folders(folders); };
  auto first = co_await share::blocking(pool, std::move(first_job));
  if (!first) co_return false;
  // The gap is counted from the end of the first snapshot, so a slow listing does not shorten it.
  co_await clock.sleep_until(clock.now() + std::chrono::duration_cast<Clock::duration>(gap));
  auto second_job = [folders = std::move(folders)] { return snapshot_folders(folders); };
  auto second = co_await share::blocking(pool, std::move(second_job));
  if (!second) co_return false;
  co_return *first == *second;
}

// Compares by path and hash, so a rename shows as one removal and one addition. With a=1, b=2
// before and b=3, c=4 after, c is added, b changed and a removed. The maps keep each list in path
// order, and if a path occurs twice in a manifest its last entry counts.
ManifestChanges manifest_changes(const Manifest& old_manifest, const Manifest& new_manifest) {
  std::map<std::string, blobs::Hash> before, after;
  for (const auto& e : old_manifest.entries) before[e.path] = e.blob_hash;
  for (const auto& e : new_manifest.entries) after[e.path] = e.blob_hash;
  ManifestChanges out;
  for (const auto& [path, hash] : after) {
    auto it = before.find(path);
    if (it == before.end()) {
      out.added.push_back(path);
    } else if (it->second != hash) {
      out.changed.push_back(path);
    }
  }
  for (const auto& [path, hash] : before) {
    if (!after.contains(path)) out.removed.push_back(path);
  }
  return out;
}

// The callback and the caller share the slot, so the callback can be handed out before a channel
// exists. Calls made before fill_wake_slot are not kept for later.
std::pair<std::function<void()>, std::shared_ptr<WakeSlot>> channel_wake_callback() {
  auto slot = std::make_shared<WakeSlot>();
  auto callback = [slot] {
    std::optional<WakeSender> sender;
    {
      std::lock_guard lock(slot->mutex);
      // Copied under the lock and used after it, so the send does not hold up fill_wake_slot or
      // other callers.
      sender = slot->sender;
    }
    if (sender) (void)sender->try_send(Wake{});
  };
  return {callback, slot};
}

void fill_wake_slot(WakeSlot& slot, WakeSender sender) {
  std::lock_guard lock(slot.mutex);
  if (!slot.sender) slot.sender.emplace(std::move(sender));
}

std::expected<std::unique_ptr<FolderWatcher>, std::string> make_folder_watcher(
    const fs::path& folder, fswatch::AddWatch add_watch) {
  auto [tx, rx] = runtime::unbounded_channel<Wake>();
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<FolderWatcher> watcher(new FolderWatcher(tx, std::move(rx)));
  // Every event but a plain read, and every error, is one wake; paths are not looked at.
  auto forward = [tx](const std::expected<fswatch::EventKind, std::string>& event) mutable {
    // Listing and reading the folders can raise access events too, and waking on those would let
    // the loop wake itself.
    if (event && *event == fswatch::EventKind::Access) return;
    (void)tx.try_send(Wake{});
  };
  auto platform = fswatch::RecursiveWatcher::make(forward, std::move(add_watch));
  if (!platform) return std::unexpected(platform.error());
  // The first folder has to be watchable, or there is no watcher at all; watch_only, in contrast,
  // collects failures and goes on.
  if (auto r = (*platform)->watch(folder); !r) return std::unexpected(r.error());
  watcher->platform_ = std::move(*platform);
  watcher->watched_.insert(folder);
  return watcher;
}

// Brings the watched set in line with the wanted one; repeated folders count once. Dropped folders
// are unwatched before new ones are added, which frees their watches first. From {A, B} to {B, C},
// A is unwatched, B kept and C added; if C fails, the set is {B} and C is reported.
std::vector<WatchFailure> watch_only(FolderWatcher& watcher, const std::vector<fs::path>& folders) {
  std::set<fs::path> wanted(folders.begin(), folders.end());
  for (auto it = watcher.watched_.begin(); it != watcher.watched_.end();) {
    if (!wanted.contains(*it)) {
      watcher.platform_->unwatch(*it);
      // erase gives the next iterator, since the erased one may not be advanced.
      it = watcher.watched_.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<WatchFailure> failures;
  for (const auto& path : wanted) {
    if (watcher.watched_.contains(path)) {
      // A folder made below it later that could not be watched (the watch limit) leaves the
      // tree part-watched: a failure like any other, tried again from here on.
      if (!watcher.platform_->later_failure(path)) continue;
      // Taken out before the new try, so that if this fails too the folder is not held as watched
      // and the next call tries again.
      watcher.watched_.erase(path);
    }
    if (auto r = watcher.platform_->watch(path); r) {
      watcher.watched_.insert(path);
    } else {
      failures.push_back(WatchFailure{path.string(), r.error()});
    }
  }
  return failures;
}

namespace {
// Makes both ends in one call, so the public constructor can delegate and the private one can move
// each end into its member.
std::pair<WakeSender, runtime::Receiver<Wake>> wake_channel() {
  return runtime::unbounded_channel<Wake>();
}
}  // namespace

FolderPoller::FolderPoller(Duration period, std::shared_ptr<WatcherClock> clock)
    : FolderPoller(period, std::move(clock), wake_channel()) {}

FolderPoller::FolderPoller(Duration period, std::shared_ptr<WatcherClock> clock,
                           std::pair<WakeSender, runtime::Receiver<Wake>> ch)
    : period_(period), clock_(std::move(clock)), tx_(std::move(ch.first)), rx_(std::move(ch.second)) {
  // The first tick comes one full period after construction. This reads clock_ because the
  // parameter has been moved from.
  next_tick = clock_->now() + std::chrono::duration_cast<Clock::duration>(period);
}

std::unique_ptr<FolderPoller> polling_interval(Duration period) {
  return std::make_unique<FolderPoller>(period);
}

std::unique_ptr<FolderPoller> polling_interval(Duration period, std::shared_ptr<WatcherClock> clock) {
  return std::make_unique<FolderPoller>(period, std::move(clock));
}

runtime::Task<WakeResult> wait_wake_until(runtime::Receiver<Wake>& rx, Clock::time_point deadline) {
  co_return co_await wait_wake_until(rx, deadline, *steady_watcher_clock());
}

// Takes at most one wake from the channel per call, so wakes queued up make the following calls
// return at once. The select gives index 0 for the channel and 1 for the sleep.
runtime::Task<WakeResult> wait_wake_until(runtime::Receiver<Wake>& rx, Clock::time_point deadline,
                                          WatcherClock& clock) {
  // A wake already waiting wins over a deadline that has passed.
  if (auto r = rx.try_recv()) co_return WakeResult::Woken;
  else if (r.error() == runtime::TryRecvError::Disconnected) co_return WakeResult::NoSender;
  auto sleeping = clock.sleep_until(deadline);
  auto r = co_await runtime::select(runtime::select_recv(rx), std::move(sleeping));
  if (r.index() == 1) co_return WakeResult::Deadline;
  // An empty result from the channel means it is closed, not that a wake came.
  co_return std::get<0>(r) ? WakeResult::Woken : WakeResult::NoSender;
}

// Sleeps until the tick or the deadline, whichever is earlier; a tie goes to the tick. With the
// tick at 30 s and the deadline at 12 s it answers false at 12 s and the tick stays at 30 s. A
// wake also leaves the tick where it was.
runtime::Task<bool> wait_folder_event(FolderPoller& poller,
                                      std::optional<Clock::time_point> deadline) {
  const auto tick_at = poller.next_tick;
  const bool tick_first = !deadline || tick_at <= *deadline;
  const auto until = tick_first ? tick_at : *deadline;
  auto sleeping = poller.clock().sleep_until(until);
  auto r = co_await runtime::select(runtime::select_recv(poller.wakes()), std::move(sleeping));
  if (r.index() == 0) co_return true;
  if (!tick_first) co_return false;
  // Missed ticks come one after another.
  poller.next_tick += std::chrono::duration_cast<Clock::duration>(poller.period());
  co_return true;
}

namespace {

// Exactly one of watcher and poller must be set: without a watcher the poller is used unchecked.
// Both, like ctx and clock, are borrowed and must outlive the task.
runtime::Task<void> run_loop(const share::PassContext& ctx, FolderWatcher* watcher,
                             FolderPoller* poller, std::shared_ptr<const Manifest> last_manifest,
                             WatcherSettings settings, NoticeSink on_notice, bool pass_at_start,
                             WatcherClock& clock) {
  auto to_clock = [](Duration d) { return std::chrono::duration_cast<Clock::duration>(d); };
  bool retry_wanted = false;
  bool drive_missing_told = false;
  bool unwatched_told = false;
  // This skips the wait for a change but not the quiet period or the settling.
  bool pass_at_once = pass_at_start;
  // An empty manifest stands in for none, so the first published version lists its files as added.
  if (!last_manifest) last_manifest = std::make_shared<const Manifest>();

  for (;;) {
    // 1-2: reload and watch.
    WatchedFolders folders = co_await read_watched_folders(ctx);
    std::vector<WatchFailure> failures;
    if (watcher) {
      failures = watch_only(*watcher, folders.folders);
      for (const auto& f : failures) {
        log::warn(kTarget, "a folder of the vorle cannot be watched", {{"error", f.message()}});
      }
      // Told once for a run of rounds with failures; a round without any resets the flag, so a
      // later failure is told again.
      if (!failures.empty() && !unwatched_told) on_notice(watch_notice::FoldersNotWatched{});
      unwatched_told = !failures.empty();
    }

    // 3-4: wait for a change unless a pass is owed at once.
    if (pass_at_once) {
      pass_at_once = false;
    } else {
      std::optional<Clock::time_point> deadline;
      // Without one of these reasons there is no deadline, and the loop sleeps until a wake or a
      // tick.
      if (retry_wanted || folders.incomplete || !failures.empty()) {
        deadline = clock.now() + to_clock(settings.retry_after);
      }
      if (watcher) {
        WakeResult r;
        if (deadline) {
          r = co_await wait_wake_until(watcher->wakes(), *deadline, clock);
        } else {
          auto got = co_await watcher->wakes().recv();
          r = got ? WakeResult::Woken : WakeResult::NoSender;
        }
        // The loop's own way out: with the channel closed, no further wake could arrive.
        if (r == WakeResult::NoSender) co_return;
      } else {
        // The answer is not needed, since a tick, a wake and a passed deadline all lead on to a
        // pass.
        co_await wait_folder_event(*poller, deadline);
      }
    }

    // 5: the quiet period, restarted by every wake-up.
    for (;;) {
      // Taken anew in each turn: with a 2 s quiet period and wakes at 0, 1 and 2.5 s, it ends at
      // 4.5 s. With a poller, the period must be longer than the quiet period, or a tick falls
      // into each one and the loop below never ends.
      const auto quiet_until = clock.now() + to_clock(settings.quiet_period);
      bool woken;
      if (watcher) {
        woken = co_await wait_wake_until(watcher->wakes(), quiet_until, clock) == WakeResult::Woken;
      } else {
        woken = co_await wait_folder_event(*poller, quiet_until);
      }
      if (!woken) break;
    }

    // 6-7: settle.
    WatchedFolders settle_folders = co_await read_watched_folders(ctx);
    // Read again because the wait may have been long and the vorle's folders may have changed
    // since the watches were set.
    std::vector<fs::path> settle_paths = std::move(settle_folders.folders);
    const bool settled =
        co_await check_settled(ctx.pool, std::move(settle_paths), settings.settle_gap, clock);
    if (!settled) {
      on_notice(watch_notice::NotSettled{});
      // The next round then waits for a wake or a tick, but no longer than retry_after.
      retry_wanted = true;
      continue;
    }

    // 8: the pass, its events turned into notices.
    auto on_event = [&](const share::PassEvent& event) {
      if (auto* p = std::get_if<share::pass_event::Progress>(&event)) {
        on_notice(watch_notice::Progress{p->done, p->total});
      } else if (auto* p = std::get_if<share::pass_event::Published>(&event)) {
        auto changes = manifest_changes(*last_manifest, *p->version.manifest);
        // The notice holds references to changes and to the event's version, so a sink that keeps
        // them beyond the call must copy them.
        on_notice(watch_notice::Published{changes, p->version});
        // Moved on after the comparison, so the next notice lists just what differs from this
        // version. If it already held a and b and the final one holds a, b, c and d, that one
        // reports c and d.
        last_manifest = p->version.manifest;
      } else if (auto* p = std::get_if<share::pass_event::GivingWay>(&event)) {
        on_notice(watch_notice::GivingWay{p->giving_way});
      } else if (auto* p = std::get_if<share::pass_event::ListingNotes>(&event)) {
        on_notice(watch_notice::ListingNotes{p->missing_roots, p->hidden_paths});
      }
    };
    share::PassEventSink sink = on_event;
    const std::optional<share::PartialTimes> times =
        share::PartialTimes{settings.partial_first, settings.partial_every};
    auto outcome = co_await share::start_pass(ctx, times, false, std::move(sink));

    // 9.
    retry_wanted = false;
    if (!outcome) {
      const ShareError& error = outcome.error();
      if (error.is<share_error::DriveMissing>()) {
        // A missing drive is told once, however many retries follow, until a pass succeeds and
        // clears the flag.
        if (!drive_missing_told) {
          drive_missing_told = true;
          on_notice(watch_notice::DriveMissing{});
        }
        retry_wanted = true;
      } else if (error.is<share_error::LayoutChanged>()) {
        // Goes round again without a notice or a wait for a change, reading the folders afresh.
        pass_at_once = true;
      } else {
        log::warn(kTarget, "publishing a change failed", {{"error", error.message()}});
        on_notice(watch_notice::PublishFailed{error});
        retry_wanted = true;
      }
      continue;
    }
    drive_missing_told = false;
    // A pass can succeed and still leave something out; the retry then comes without a new change
    // in the folders.
    if (outcome->left_out != 0) retry_wanted = true;
    if (outcome->version.new_version) {
      auto changes = manifest_changes(*last_manifest, *outcome->version.manifest);
      on_notice(watch_notice::Published{changes, outcome->version});
      last_manifest = outcome->version.manifest;
    } else {
      on_notice(watch_notice::Unchanged{});
    }
  }
}

}  // namespace

runtime::Task<void> watch_folders(const share::PassContext& ctx, FolderWatcher& watcher,
                                  std::shared_ptr<const Manifest> last_manifest,
                                  WatcherSettings settings, NoticeSink on_notice,
                                  bool pass_at_start) {
  co_await run_loop(ctx, &watcher, nullptr, std::move(last_manifest), settings,
                    std::move(on_notice), pass_at_start, *steady_watcher_clock());
}

// The shared pointer is a parameter of this coroutine, so it keeps the clock alive until run_loop,
// which holds just a reference, has ended.
runtime::Task<void> watch_folders(const share::PassContext& ctx, FolderWatcher& watcher,
                                  std::shared_ptr<const Manifest> last_manifest,
                                  WatcherSettings settings, NoticeSink on_notice,
                                  bool pass_at_start, std::shared_ptr<WatcherClock> clock) {
  co_await run_loop(ctx, &watcher, nullptr, std::move(last_manifest), settings,
                    std::move(on_notice), pass_at_start, *clock);
}

// Uses the poller's clock for the deadlines too, because wait_folder_event compares them with
// next_tick and both must be on the same clock.
runtime::Task<void> watch_folders_polling(const share::PassContext& ctx, FolderPoller& poller,
                                          std::shared_ptr<const Manifest> last_manifest,
                                          WatcherSettings settings, NoticeSink on_notice,
                                          bool pass_at_start) {
  co_await run_loop(ctx, nullptr, &poller, std::move(last_manifest), settings,
                    std::move(on_notice), pass_at_start, poller.clock());
}

}  // namespace brennoak::core::watcher
