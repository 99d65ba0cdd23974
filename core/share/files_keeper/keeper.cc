/*
 * Keeps the files of an owned vorle ready to serve, one file at a time. A single loop waits for
 * demands, job ends, version changes and a tick, and handles each to its end before the next, so
 * the keeper's state needs no lock. Heavy work runs on the blocking pool with copies of what it
 * needs, and a job's result returns through a channel as a JobEnd. Results go to the store and
 * then to the publisher; failures become retries that the tick queues again.
 */
#include "core/share/files_keeper/keeper.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/keys/keys.h"
#include "core/share/blocking.h"
#include "core/share/files_keeper/make.h"
#include "platform/log/log.h"
#include "platform/runtime/select.h"

namespace brennoak::core::share {
namespace {

constexpr const char* kStartTarget = "brennoak_core::share::files_keeper";
constexpr const char* kKeeperTarget = "brennoak_core::share::files_keeper::keeper";
constexpr auto kReadersWaitingFor = std::chrono::seconds(60);
constexpr std::size_t kNotesAtOnce = 64;

// A job's end: its outcome, or why the task gave none.
struct JobEnd {
  // Empty when the job threw or never ran; failure then holds the reason. The version's identity
  // travels along so that a result arriving after a version change can be recognised and dropped.
  std::optional<MakeOutcome> outcome;
  std::string failure;
  bool had_version = false;
  VersionIdentity identity{};
  std::uint32_t file_index = 0;
};

// run and the coroutines it awaits are the only code that touches the members. A job outlives no
// borrowed state of the keeper except the pool, which it holds by reference.
class Keeper {
 public:
  explicit Keeper(FilesKeeper k) : k_(std::move(k)), pool_(*k_.pool) {}

  runtime::Task<std::expected<void, ShareError>> run() {
    std::optional<runtime::Receiver<Demand>> demands;
    {
      std::lock_guard lock(k_.demands->mutex);
      // Swapping leaves nullopt behind, so a second loop over the same demands finds no receiver
      // and ends with KeeperRunning.
      demands.swap(k_.demands->receiver);
    }
    if (!demands) co_return std::unexpected(ShareError(share_error::KeeperRunning{}));
    // Must be set before the loop, since start_job spawns on it.
    ex_ = co_await asio::this_coro::executor;

    auto read_row = [store = k_.store, id = k_.vorle_id] { return store->owned_vorle(id); };
    auto row = co_await blocking(pool_, std::move(read_row));
    if (!row) co_return std::unexpected(ShareError(row.error()));
    if (!*row) co_return std::unexpected(ShareError(share_error::NotOwned{}));
    cipher_ = derive_blob_keys((*row)->cipher, k_.vorle_key);
    outboards_ = k_.cache_dir / "outboards";
    stop_ = std::make_shared<std::atomic<bool>>(false);
    // Raises the stop flag on every way out from here on, an exception included. Each job's
    // context shares the flag, so a job still on the pool can see it after the keeper is gone.
    struct StopOnExit {
      std::shared_ptr<std::atomic<bool>> stop;
      ~StopOnExit() { stop->store(true); }
    } stop_on_exit{stop_};

    {
      // Loaded before the first wait, so a version already being served gets its jobs without
      // waiting for a change.
      auto current = k_.publisher->served_files();
      co_await load_current_version(std::move(current));
    }

    auto [job_tx, job_rx] = runtime::unbounded_channel<JobEnd>();
    // Due at once, so the first tick does not wait a full period.
    auto next_tick = std::chrono::steady_clock::now();
    auto& changes = k_.publisher->served_changes();
    for (;;) {
      // Tried on every turn, because any event may have queued work or freed the single job slot.
      if (!job_running_) start_job(job_tx);
      auto r = co_await runtime::select(runtime::select_recv(*demands),
                                        runtime::select_recv(job_rx),
                                        runtime::select_recv(changes),
                                        runtime::sleep_until(next_tick));
      switch (r.index()) {
        case 0: {
          auto& d = std::get<0>(r);
          // The demand channel has ended, which is the normal end of the keeper, not an error.
          if (!d) co_return std::expected<void, ShareError>{};
          co_await on_demand(*d);
          // Every served get puts a note: those that came meanwhile are taken without a select
          // of their own, a bounded number, so job ends and changes still get their turn.
          for (std::size_t i = 0; i < kNotesAtOnce; ++i) {
            // With the one from select, a turn handles at most 65 demands.
            auto more = demands->try_recv();
            if (!more) break;
            co_await on_demand(*more);
          }
          break;
        }
        case 1:
          // The keeper holds a sender, so this channel never ends.
          if (auto& end = std::get<1>(r)) co_await on_job_end(std::move(*end));
          break;
        case 2:
          if (!std::get<2>(r)) co_return std::expected<void, ShareError>{};
          {
      // The change only signals; the version is read afresh, so several changes in a row lead to
      // the newest one.
      auto current = k_.publisher->served_files();
      co_await load_current_version(std::move(current));
    }
          break;
        default:
          // Missed ticks come as a burst, like an interval's.
          next_tick += k_.tick;
          requeue_due_retries(state_, now());
          {
      // Also loaded on each tick: a version that could not be read is not set in the state, so
      // this is what tries it again.
      auto current = k_.publisher->served_files();
      co_await load_current_version(std::move(current));
    }
          break;
      }
    }
  }

 private:
  // Retry times use this clock, while the tick and readers_waiting use steady_clock directly; do
  // not compare one with the other.
  KeeperInstant now() const { return k_.disk_turns->clock->now(); }

  bool readers_waiting() {
    auto at = k_.publisher->not_ready_at();
    if (!at) return false;
    auto now = std::chrono::steady_clock::now();
    // A mark 59 seconds old still counts as readers waiting, one exactly 60 seconds old does not.
    return now < *at || now - *at < kReadersWaitingFor;
  }

  void start_job(runtime::Sender<JobEnd>& tx) {
    auto job = next_job(state_);
    if (!job || !state_.has_version) return;
    job_running_ = true;
    state_.running = job->file_index;
    MakeContext ctx{cipher_, outboards_, k_.disk_turns, stop_};
    const bool urgent = readers_waiting();
    // Filled before the job is moved into the closure below.
    JobEnd tag{std::nullopt, {}, state_.has_version, state_.identity, job->file_index};
    // Captures copies, since the state may move on to another version while the job runs.
    auto work = [ctx, job = std::move(*job), roots = state_.roots, urgent] {
      return make_file_ready(ctx, job, roots, urgent);
    };
    // Captures nothing and takes its values as parameters: those live in the coroutine's frame,
    // whereas captures would die with the lambda when start_job returns. It uses spawn_blocking
    // directly because blocking would throw, and a detached task must report through the channel
    // or job_running_ would stay true.
    auto run = [](runtime::BlockingPool& pool, decltype(work) work, JobEnd tag,
                  runtime::Sender<JobEnd> tx) -> runtime::Task<void> {
      auto r = co_await runtime::spawn_blocking(pool, std::move(work));
      if (r) {
        tag.outcome = std::move(*r);
      } else {
        tag.failure = r.error().message();
      }
      (void)tx.try_send(std::move(tag));
    };
    asio::co_spawn(ex_, run(pool_, std::move(work), std::move(tag), tx),
                   asio::detached);
  }

  // The reference is good across the waits because run awaits this at once and keeps the demand
  // alive. An asked blob that was served needs nothing; one that was not is noted as wanted.
  runtime::Task<void> on_demand(const Demand& d) {
    if (auto* asked = std::get_if<demand::Asked>(&d)) {
      if (!asked->served) note_wanted(state_, asked->hash, now());
    } else if (auto* w = std::get_if<demand::Withdrawn>(&d)) {
      if (w->changed) {
        co_await forget_changed_file(w->hash);
      } else {
        schedule_retry(state_, w->hash, now());
      }
    }
  }

  runtime::Task<void> on_job_end(JobEnd end) {
    // Cleared before any early return, or no further job would ever start.
    job_running_ = false;
    state_.running.reset();
    if (!end.outcome) {
      // A job that panicked or was dropped is retried like a failed one, else every get of its
      // blob would stay held until a new version.
      log::warn(kStartTarget, "making a file ready failed", {{"error", end.failure}});
      // The index means something only in the version the job was started for, hence the version
      // check before the bounds check.
      if (same_version(end) && state_.files && end.file_index < state_.files->size()) {
        schedule_retry(state_, (*state_.files)[end.file_index].blob_hash, now());
      }
      co_return;
    }
    // A result for an older version is dropped whole: neither recorded nor served nor retried.
    if (!same_version(end)) co_return;
    MakeOutcome& outcome = *end.outcome;
    if (auto* failed = std::get_if<make_outcome::Failed>(&outcome.value)) {
      // Scheduled before it is told, so whoever reads the line finds the retry's time set.
      schedule_retry(state_, outcome.hash, now());
      log::debug(kKeeperTarget, "a file could not be made ready; tried again later",
                 {{"error", failed->message}});
    } else if (std::holds_alternative<make_outcome::Changed>(outcome.value)) {
      co_await forget_changed_file(outcome.hash);
    } else {
      auto& made = std::get<make_outcome::Made>(outcome.value);
      if (made.rows.empty() || !made.rows.front().plaintext_hash) {
        log::warn(kKeeperTarget, "making a file ready failed",
                  {{"error", "the made file has no plaintext hash"}});
        schedule_retry(state_, outcome.hash, now());
        co_return;
      }
      state_.retries.erase(outcome.hash);
      // Copied out before the rows move into the closure.
      const blobs::Hash plaintext = *made.rows.front().plaintext_hash;
      const ReadyFileState made_state = made.state;
      auto put = [store = k_.store, id = k_.vorle_id, rows = std::move(made.rows)] {
        return store->put_owned_files(id, rows);
      };
      // A failed write is only logged; the file is still handed to the publisher below.
      if (auto stored = co_await blocking(pool_, std::move(put)); !stored) {
        log::warn(kKeeperTarget, "a file made ready could not be recorded",
                  {{"error", stored.error().message()}});
      }
      if (state_.files) {
        k_.publisher->serve_made_files(state_.files, outcome.hash,
                                       ReadyFile{plaintext, outcome.file_index, made_state});
      }
    }
  }

  bool same_version(const JobEnd& end) const {
    if (end.had_version != state_.has_version) return false;
    return !end.had_version || end.identity == state_.identity;
  }

  runtime::Task<void> load_current_version(std::optional<ServedFiles> value) {
    if (!value || !value->files) co_return;
    // Makes repeated calls from ticks cheap: a version already loaded is not read again.
    if (state_.has_version && state_.identity == value->identity) co_return;
    auto read = [store = k_.store, id = k_.vorle_id, outboards = outboards_, cipher = cipher_,
                 v = *value] {
      return read_version_files(*store, id, outboards, *cipher, v.files, v.identity);
    };
    auto version = co_await blocking(pool_, std::move(read));
    if (!version) {
      // Warns once for each unreadable version and then drops to debug, or every tick would repeat
      // the warning.
      if (state_.unreadable && state_.unreadable_identity == value->identity) {
        log::debug(kKeeperTarget, "the current version still could not be read",
                   {{"error", version.error().message()}});
      } else {
        log::warn(kKeeperTarget, "the current version could not be read",
                  {{"error", version.error().message()}});
        state_.unreadable = true;
        state_.unreadable_identity = value->identity;
      }
      co_return;
    }
    state_.unreadable = false;
    // The state takes the version first, then the publisher gets it, so demands it causes are
    // looked up in the right file list.
    set_version(state_, version->identity, version->roots, version->files, version->recorded,
                now());
    k_.publisher->serve_version_files(cipher_, *version);
  }

  runtime::Task<void> forget_changed_file(const blobs::Hash& hash) {
    // A hash outside the current version has no job and nothing to forget.
    auto job = job_for_hash(state_, hash);
    if (!job) co_return;
    auto forget = [store = k_.store, id = k_.vorle_id, paths = job->paths] {
      return store->delete_owned_files(id, paths);
    };
    if (auto r = co_await blocking(pool_, std::move(forget)); !r) {
      log::warn(kKeeperTarget, "a changed file's record could not be forgotten",
                {{"error", r.error().message()}});
    }
    // Called even when the delete failed, since the file has changed either way.
    if (k_.wake) k_.wake();
  }

  // Declared before pool_, which is initialised from it; members are initialised in this order.
  FilesKeeper k_;
  runtime::BlockingPool& pool_;
  KeeperState state_;
  std::shared_ptr<const Cipher> cipher_;
  std::filesystem::path outboards_;
  std::shared_ptr<std::atomic<bool>> stop_;
  bool job_running_ = false;
  runtime::Executor ex_;
};

}  // namespace

runtime::Task<std::expected<void, ShareError>> files_keeper_loop(FilesKeeper keeper) {
  // Lives in this coroutine's frame, so it lasts until run has finished.
  Keeper k(std::move(keeper));
  co_return co_await k.run();
}

}  // namespace brennoak::core::share
