/*
 * Runs the fetches of several files side by side and hands the results back one at a time. add()
 * records a file under its blob's hash and spawns a task that checks the place, fetches and
 * exports; next() repeats turn() until there is an outcome or an error. The tasks add their bytes
 * to a shared progress state, which turn() empties into the round's count and the relay watch. A
 * file stays in waiting_ from add() until its fetch lands, so an empty map means the queue is
 * finished. Errors pass through wind_down(), which ends the tasks before next() returns.
 */
#include "core/download/round/fetch_queue.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/download/round/blocking.h"
#include "core/download/round/fetch_one.h"
#include "platform/runtime/select.h"

namespace brennoak::core::download {

namespace tp = transport::peer;
using runtime::Task;

// Returns true when it is time to give up. `delay` holds the pause to use at the next failure: a
// first failure at 0 ms sets next_try to 250 ms and delay to 500 ms, and a second at 300 ms sets
// next_try to 800 ms and delay to 1 s, unless kNotReadyLongestPause is shorter. The time to give
// up is measured from the first failure, not the latest.
bool not_ready_back_off(NotReadyRetry& retry, Clock::time_point now) {
  using namespace std::chrono_literals;
  if (!retry.delay) {
    retry.first_failure = now;
    retry.delay = std::chrono::duration_cast<Clock::duration>(250ms);
    retry.next_try = now;
  }
  auto elapsed = now > *retry.first_failure ? now - *retry.first_failure : Clock::duration::zero();
  if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) >= kNotReadyGiveUp) return true;
  retry.next_try = now + *retry.delay;
  retry.delay = std::min<Clock::duration>(2 * *retry.delay, kNotReadyLongestPause);
  return false;
}

namespace {

// What a queue fetch needs besides the connection: the round's folders and its jobs' token.
struct FetchPlace {
  runtime::Runtime* rt = nullptr;
  std::filesystem::path folder;   // the receive folder
  // Its partial folder, shared by the queue's fetches rather than copied for each.
  std::shared_ptr<const std::filesystem::path> partial;
  std::string saved_as;
  // When true, start_fetch leaves `folder` and `saved_as` empty, so they may be read only under
  // !checked.
  bool checked = false;
  std::shared_ptr<const void> busy;
  std::shared_ptr<blobs::FirstNamed> cleared;
  std::shared_ptr<BlobBound> bound;
};

// One file's way through the queue, beside the others: its saved place checked and the blob's
// old files cleared (one blocking step), the fetch, then the export of the fetched blob.
Task<FetchResult> fetch_task(const tp::FetchConnection* connection, blobs::Hash hash,
                             std::shared_ptr<FetchProgress> progress, std::shared_ptr<RelaySlot> relay,
                             std::shared_ptr<PauseSlot> pause, std::shared_ptr<const void> keep_alive,
                             FetchPlace place) {
  if (!place.checked) {
    // The same check the batch's groups make, for this one file.
    auto check = [folder = place.folder, saved_as = place.saved_as, partial = place.partial, hash,
                  cleared = place.cleared]() -> std::expected<void, DownloadError> {
      auto answers = check_and_clear(folder, *partial, {PlaceToCheck{saved_as, hash}}, cleared.get());
      if (answers[0]) return std::unexpected(std::move(*answers[0]));
      return {};
    };
    auto checked = co_await blocking(*place.rt, place.busy, std::move(check));
    if (!checked) {
      // Released before the result is handed over, so the queue does not receive it while this
      // task still holds the token.
      keep_alive.reset();
      FetchResult refused{hash, {}, std::nullopt, std::move(checked.error())};
      co_return refused;
    }
  }
  auto bound = place.bound;
  // Called by this fetch alone, one call at a time: its last count lives in the callback.
  tp::OnProgress on_progress = [progress, relay, pause, connection, last = std::uint64_t{0}, bound](
                                   std::uint64_t got) mutable -> std::optional<std::chrono::milliseconds> {
    const std::uint64_t delta = got > last ? got - last : 0;
    last = got;
    progress->fresh_bytes.fetch_add(delta);
    if (progress->stop.load() || !bound->fits(got)) return std::nullopt;
    const auto now = Clock::now();
    // Pacing belongs to the shared progress state, so a step falls due for the fetches as a group;
    // each then waits out what is left of the pause they share.
    if (progress->pacing.step_due(delta, now) && has_limiter(*relay))
      update_relay_pause(*relay, *pause, now, tp::take_path_counts(*connection).total_relay);
    return pause_left(*pause, now);
  };
  auto r = co_await tp::fetch_blob(*connection, hash, std::move(on_progress), size_check(bound));
  // `already_local` is tested too, so a blob that was in the store before this fetch is held to
  // the same bound even if neither callback saw its size. The result becomes Corrupt whatever the
  // fetch answered.
  if (bound->over.load() || (r && !bound->fits(r->already_local)))
    r = std::unexpected(co_await drop_oversized(*connection, hash));
  std::optional<std::expected<FetchedFiles, DownloadError>> files;
  // `files` stays empty when a stop was asked, which turn() reports as a cancel.
  if (r && !progress->stop.load()) {
    files = co_await export_fetched(place.rt, connection, *place.partial, std::move(place.busy), hash, true,
                                    std::move(r->blob));
    // A moved-from optional still counts as holding a value; the reset empties it.
    r->blob.reset();
  }
  keep_alive.reset();
  co_return FetchResult{hash, std::move(r), std::move(files), std::nullopt};
}

}  // namespace

void FetchQueue::start_fetch(const blobs::Hash& hash) {
  if (!in_flight_) in_flight_ = std::make_unique<runtime::TaskSet<FetchResult>>(cx_.rt->executor());
  FetchPlace place;
  place.rt = cx_.rt;
  if (!partial_ || partial_->native() != cx_.partial.native())
    partial_ = std::make_shared<const std::filesystem::path>(cx_.partial);
  place.partial = partial_;
  place.busy = cx_.busy;
  place.cleared = cx_.cleared;
  if (auto it = waiting_.find(hash); it != waiting_.end()) {
    // Only the first fetch: a retry looks at the place again.
    place.checked = std::exchange(it->second.checked, false);
    if (!place.checked) place.saved_as = it->second.file.saved_as;
    place.bound = bound_of(*cx_.cipher, it->second.file.entry);
  }
  // What only the fetch's own check needs is copied only for it.
  if (!place.checked) place.folder = cx_.folder;
  if (!place.bound) place.bound = std::make_shared<BlobBound>();
  in_flight_->spawn(fetch_task(cx_.connection, hash, progress_, path_.limiter, pause_, cx_.keep_alive, std::move(place)));
}

// The record goes in first because start_fetch reads the saved place, the entry and `checked` from
// it. A hash still waiting must not be added again: its earlier record would be replaced.
void FetchQueue::add(const blobs::Hash& hash, FileRecord file, bool checked) {
  waiting_.insert_or_assign(hash, WaitingFile{std::move(file), {}, checked});
  start_fetch(hash);
}

// Ends the tasks in two stages: the stop flag lets each fetch finish at its next progress call,
// and whatever still runs after 3 s is aborted. Results joined here are dropped, and the error
// comes back unchanged.
Task<DownloadError> FetchQueue::wind_down(DownloadError error) {
  using namespace std::chrono_literals;
  progress_->stop.store(true);
  // The wake-up is no fetch to wait for: with none running the queue winds down at once.
  if (ticking_ && in_flight_) in_flight_->abort(tick_);
  if (in_flight_) {
    const auto deadline = Clock::now() + 3s;
    while (!in_flight_->empty()) {
      // The deadline is fixed, so the waits do not add up: if a fetch ends after 1.2 s, the next
      // timer gets 1.8 s.
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) break;
      auto join = runtime::select_join(*in_flight_);
      auto timer = runtime::sleep_for(left);
      auto ended = co_await runtime::select(std::move(join), std::move(timer));
      if (ended.index() == 1) break;
    }
    in_flight_->abort_all();
    // Joined until none is left, because the tasks hold plain pointers to the connection and the
    // runtime.
    while (!in_flight_->empty()) {
      auto r = co_await in_flight_->join_next();
      if (!r) break;
    }
  }
  waiting_.clear();
  // The wake-up ended with the rest, so a later turn must be free to spawn another. The old
  // progress state cannot be reused either: its stop flag stays set and would end new fetches at
  // once.
  ticking_ = false;
  // A fresh progress state for the next batch's fetches.
  progress_ = std::make_shared<FetchProgress>();
  co_return error;
}

// One step of the queue. An empty optional means nothing landed and the caller should turn again;
// an error means the queue must be wound down.
Task<std::expected<std::optional<QueueOutcome>, DownloadError>> FetchQueue::turn() {
  using namespace std::chrono_literals;
  {
    const auto now = cx_.now();
    std::vector<blobs::Hash> due;
    for (auto& [hash, w] : waiting_)
      if (w.retry.delay && w.retry.next_try <= now) {
        // Pushed an hour ahead so that later turns do not start the same file again while this
        // retry runs; another NotReady sets a real time.
        w.retry.next_try = now + 3600s;
        due.push_back(hash);
      }
    for (const auto& h : due) start_fetch(h);
    if (waiting_.empty()) co_return std::optional<QueueOutcome>(QueueFinished{});

    std::optional<FetchResult> arrived;
    std::optional<std::string> lost;
    if (fetching() == 0) {
      Clock::duration wait = 100ms;
      // Sleeps until the nearest retry but at most 100 ms: retries due in 40 ms and 900 ms give 40
      // ms, one due in 900 ms alone gives 100 ms, so a stop is still noticed soon.
      for (const auto& [hash, w] : waiting_)
        if (w.retry.delay) wait = std::min(wait, w.retry.next_try > now ? w.retry.next_try - now : Clock::duration::zero());
      co_await cx_.sleep(wait);
    } else {
      // The next fetch to end, or the wake-up 100 ms after it was started (nothing arrived).
      if (!ticking_) {
        // Spawned into the same set as the fetches, so a single join_next waits for either. If a
        // fetch ends first, the wake-up carries over to the next turn and ticking_ prevents a
        // second.
        tick_ = in_flight_->spawn([]() -> Task<FetchResult> {
          (void)co_await runtime::sleep_for(100ms);
          FetchResult woke;
          woke.tick = true;
          co_return woke;
        }());
        ticking_ = true;
      }
      if (auto ended = co_await in_flight_->join_next()) {
        if (!*ended) {
          lost = ended->error().message();
        } else if ((*ended)->tick) {
          ticking_ = false;
        } else {
          arrived = std::move(**ended);
        }
      }
    }

    // Read and zeroed in one atomic step, so bytes that running fetches add meanwhile are left for
    // the next turn.
    const std::uint64_t fresh = progress_->fresh_bytes.exchange(0);
    if (cx_.received) cx_.received->fetch_add(fresh);
    auto watched = path_.watch(cx_, fresh);
    if (watched.answer == WatchAnswer::RelayedTooLong) {
      // With too_long_stop the same answer is a plain cancel, and the relay wait is not doubled.
      if (watched.too_long_stop) co_return std::unexpected(cancelled_error());
      double_relay_wait(*path_.check.state);
      co_return std::unexpected(DownloadError(download_error::SeekingDirectPath{}));
    }
    if (has_limiter(*path_.limiter)) update_relay_pause(*path_.limiter, *pause_, Clock::now(), RoundPath::relayed(cx_));
    if (watched.answer == WatchAnswer::Stop || cx_.stop_asked())
      co_return std::unexpected(cancelled_error());

    if (lost)
      co_return std::unexpected(DownloadError(TransportError(transport_error::Interrupted{*lost})));
    if (!arrived) co_return std::optional<QueueOutcome>();
    if (arrived->refused) co_return std::unexpected(std::move(*arrived->refused));
    auto& hash = arrived->hash;
    auto& result = arrived->fetched;
    if (!result) {
      const TransportError& e = result.error();
      if (e.is<transport_error::NotReady>()) {
        auto it = waiting_.find(hash);
        if (it == waiting_.end()) co_return std::optional<QueueOutcome>();
        // Read before not_ready_back_off sets the delay, so OwnerPreparing is told at a file's
        // first failure and not at each retry.
        const bool first = !it->second.retry.delay;
        if (not_ready_back_off(it->second.retry, cx_.now()))
          co_return std::unexpected(DownloadError(e));
        if (first && cx_.tell(event::OwnerPreparing{it->second.file.saved_as}))
          co_return std::unexpected(cancelled_error());
        co_return std::optional<QueueOutcome>();
      }
      if (e.is<transport_error::Cancelled>()) co_return std::unexpected(cancelled_error());
      co_return std::unexpected(DownloadError(e));
    }
    auto it = waiting_.find(hash);
    if (it == waiting_.end())
      co_return std::unexpected(DownloadError(TransportError(transport_error::Protocol{"a fetch landed for no file"})));
    FileRecord file = std::move(it->second.file);
    waiting_.erase(it);
    if (!arrived->files) co_return std::unexpected(cancelled_error());  // stopped before its export
    auto& files = *arrived->files;
    if (!files) co_return std::unexpected(files.error());
    if (cx_.tell(event::FileFetched{file.saved_as, file.entry.size, result->already_local, result->received}))
      co_return std::unexpected(cancelled_error());
    co_return std::optional<QueueOutcome>(QueueFetched{std::move(file), std::move(*files)});
  }
}


// On an error the tasks are wound down before it is returned, so the caller gets a queue with no
// fetch running and nothing waiting.
Task<std::expected<QueueOutcome, DownloadError>> FetchQueue::next() {
  for (;;) {
    auto turned = co_await turn();
    if (!turned) {
      DownloadError e = std::move(turned.error());
      auto wound = co_await wind_down(std::move(e));
      co_return std::unexpected(std::move(wound));
    }
    if (*turned) co_return std::move(**turned);
  }
}

}  // namespace brennoak::core::download
