#include "app/receiving/holder.h"

#include "platform/log/log.h"
#include "platform/runtime/select.h"

namespace brennoak::app::receiving {

namespace {
runtime::Task<bool> ended(std::shared_ptr<RunnerTask> task) {
  co_await task->wait();
  co_return true;
}
}  // namespace

void insert_runner(Receivers& receivers, const core::VorleId& id,
                   std::optional<core::LockFile> lock) {
  Receivers::Runner replaced;
  {
    std::lock_guard guard(receivers.runners_mu);
    auto& slot = receivers.runners[id];
    replaced = std::move(slot);
    slot = Receivers::Runner{std::move(lock), nullptr};
  }
  // The replaced entry's lock closes and its task is dropped here, outside the lock.
}

void mark_receiver_stopped(shell::App& app, Receivers& receivers, const core::VorleId& id,
                           std::string words) {
  {
    std::lock_guard guard(receivers.status_mu);
    receivers.status[id] = ReceiverStatus{"stopped", std::move(words), 0, 0};
  }
  emit_received_changed(app);
}

void mark_receiver_paused(Receivers& receivers, const core::VorleId& id) {
  std::lock_guard guard(receivers.status_mu);
  receivers.status[id] = ReceiverStatus{"paused", std::nullopt, 0, 0};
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

runtime::Task<void> stop_all_receivers(Receivers& receivers,
                                       std::chrono::steady_clock::duration limit) {
  receivers.stopping.store(true);
  std::map<core::VorleId, Receivers::Runner> taken;
  {
    std::lock_guard guard(receivers.runners_mu);
    taken.swap(receivers.runners);
  }
  for (auto& [id, runner] : taken) {
    if (runner.task) runner.task->stop();
  }
  for (auto& [id, runner] : taken) {
    if (!runner.task) continue;
    auto waiting = ended(runner.task);
    auto done = co_await runtime::timeout(limit, std::move(waiting));
    if (!done) {
      log::warn("brennoak_app::receiving", "a receiver did not stop in time",
                {log::field("vorle", id.to_hex())});
    }
  }
}

}  // namespace brennoak::app::receiving
