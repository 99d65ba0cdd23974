/*
 * Keeps the shared records of receivers in `Receivers`: runner entries with their lock file and
 * task, plus status, saved lines and listings by id. Two kinds of locking work together here. The
 * `_mu` mutexes cover short accesses and are released before a `co_await`, while `runners_lock`,
 * held through `RunnersGuard`, stays held across waits so that longer operations on runners take
 * turns. Shutdown goes around `runners_lock` and relies on the `stopping` flag and `runners_mu`.
 */
#include "app/receiving/holder.h"

#include <sys/stat.h>

#include "platform/log/log.h"
#include "platform/runtime/select.h"

namespace brennoak::app::receiving {

namespace {
// Gives the wait a result that `stop_all_receivers` can test after its timeout. Taking the shared
// pointer by value keeps the task alive for as long as this coroutine exists.
runtime::Task<bool> ended(std::shared_ptr<RunnerTask> task) {
  co_await task->wait();
  co_return true;
}
}  // namespace

runtime::Task<RunnersGuard> RunnersGuard::take(Receivers& receivers) {
  auto locking = receivers.runners_lock.lock();
  auto held = co_await std::move(locking);
  co_return RunnersGuard(std::move(held));
}

// The stop request must come before the wait, which has no time limit. A null task is a no-op.
runtime::Task<void> stop_runner(std::shared_ptr<RunnerTask> task) {
  if (!task) co_return;
  task->stop();
  auto waiting = task->wait();
  co_await std::move(waiting);
}

void insert_runner(Receivers& receivers, const core::VorleId& id,
                   std::optional<core::LockFile> lock) {
  Receivers::Runner replaced;
  {
    std::lock_guard guard(receivers.runners_mu);
    // For a new id this creates an empty entry, so `replaced` ends up empty too.
    auto& slot = receivers.runners[id];
    replaced = std::move(slot);
    slot = Receivers::Runner{std::move(lock), nullptr};
  }
  // The replaced entry's lock closes and its task is let go of here, outside the lock.
}

// Tests for an entry, not a live task: one added by `insert_stopped_receiver` has a null task and
// still counts. It waits behind a removal in progress.
runtime::Task<bool> is_running(Receivers& receivers, core::VorleId id) {
  auto taking = RunnersGuard::take(receivers);
  auto guard = co_await std::move(taking);
  std::lock_guard map(receivers.runners_mu);
  co_return receivers.runners.contains(id);
}

// Gives the lock file to the caller, or nullopt if there was no entry or it held none.
runtime::Task<std::optional<core::LockFile>> remove_runner(Receivers& receivers, core::VorleId id) {
  auto taking = RunnersGuard::take(receivers);
  auto guard = co_await std::move(taking);
  std::optional<Receivers::Runner> entry;
  {
    std::lock_guard map(receivers.runners_mu);
    auto it = receivers.runners.find(id);
    if (it != receivers.runners.end()) {
      entry = std::move(it->second);
      receivers.runners.erase(it);
    }
  }
  // The wait comes before the erasures below, so whatever the task records before it ends is
  // cleared as well.
  if (entry && entry->task) {
    auto task = std::exchange(entry->task, nullptr);
    auto stopping = stop_runner(std::move(task));
    co_await std::move(stopping);
  }
  {
    std::lock_guard lock(receivers.status_mu);
    receivers.status.erase(id);
  }
  {
    std::lock_guard lock(receivers.saved_lines_mu);
    receivers.saved_lines.erase(id);
  }
  {
    std::lock_guard lock(receivers.listings_mu);
    receivers.listings.erase(id);
  }
  if (!entry) co_return std::nullopt;
  co_return std::move(entry->lock);
}

ReceiverStatus receiver_status(Receivers& receivers, const core::VorleId& id) {
  std::lock_guard guard(receivers.status_mu);
  auto it = receivers.status.find(id);
  return it == receivers.status.end() ? ReceiverStatus{} : it->second;
}

void set_status(Receivers& receivers, const core::VorleId& id, ReceiverStatus status) {
  std::lock_guard guard(receivers.status_mu);
  receivers.status[id] = std::move(status);
}

void mark_receiver_stopped(shell::App& app, Receivers& receivers, const core::VorleId& id,
                           std::string words) {
  // Set before the event, so a listener that reads the status in response finds the new one.
  set_status(receivers, id, ReceiverStatus{"stopped", std::move(words)});
  emit_received_changed(app);
}

// Sends no event, unlike `mark_receiver_stopped`.
void mark_receiver_paused(Receivers& receivers, const core::VorleId& id) {
  set_status(receivers, id, ReceiverStatus{"paused"});
}

void insert_stopped_receiver(shell::App& app, Receivers& receivers, const core::VorleId& id,
                             std::optional<core::LockFile> lock, std::string words) {
  insert_runner(receivers, id, std::move(lock));
  mark_receiver_stopped(app, receivers, id, std::move(words));
}

std::vector<core::VorleId> receiving_now(Receivers& receivers) {
  std::lock_guard guard(receivers.status_mu);
  std::vector<core::VorleId> out;
  for (auto& [id, s] : receivers.status) {
    if (s.state == "downloading" || s.state == "getting_more") out.push_back(id);
  }
  return out;
}

void emit_received_changed(shell::App& app) { app.emit("received-changed", nullptr); }

std::optional<CurrentPreview> current_preview(Receivers& receivers) {
  std::lock_guard guard(receivers.preview_mu);
  return receivers.preview;
}

runtime::Task<void> stop_all_receivers(Receivers& receivers,
                                       std::chrono::steady_clock::duration limit) {
  // Not behind `runners_lock`: a start, pause or removal holding it waits for an old runner
  // without a limit. Starts see `stopping` where they put a new runner in the map, under
  // `runners_mu`, so none starts after the runners are taken here.
  receivers.stopping.store(true);
  std::vector<std::pair<core::VorleId, std::shared_ptr<RunnerTask>>> taken;
  {
    std::lock_guard map(receivers.runners_mu);
    for (auto& [id, runner] : receivers.runners) {
      // Entries stay in the map with their lock files; only the tasks are taken.
      if (runner.task) taken.emplace_back(id, std::exchange(runner.task, nullptr));
    }
  }
  // All are told to stop before the first wait, so they can wind down together.
  for (auto& [id, task] : taken) task->stop();
  for (auto& [id, task] : taken) {
    auto waiting = ended(task);
    // The limit applies to each wait in turn: three stuck tasks at 2 seconds each take about 6
    // seconds.
    auto awaited2 = runtime::timeout(limit, std::move(waiting));
    auto done = co_await std::move(awaited2);
    if (!done) {
      log::warn("brennoak_app::receiving", "a receiver did not stop in time",
                {log::field("vorle", id.to_hex())});
    }
  }
}

}  // namespace brennoak::app::receiving
