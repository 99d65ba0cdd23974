/*
 * Moves an own vorle's entry in the shared serving map between free, Busy and Off. begin_busy
 * claims the slot, the caller then makes its change, and end_busy drops the entry and may start
 * sharing again. turn_off and begin_busy both take the running serving out of the slot under
 * serving_mu and hand it to stop only once the lock's scope has closed.
 */
#include "app/busy/busy.h"

#include <memory>
#include <mutex>
#include <variant>

#include "app/seams/seams.h"
#include "app/sharing/sharing.h"

namespace brennoak::app::busy {

using state::ServingSlot;

bool is_busy(state::AppState& state, const core::VorleId& id) {
  std::lock_guard lock(state.serving_mu);
  auto it = state.serving.find(id);
  return it != state.serving.end() && std::holds_alternative<ServingSlot::Busy>(it->second.value);
}

bool is_copying(state::AppState& state, const core::VorleId& id) {
  std::lock_guard lock(state.copies_mu);
  return state.copies.contains(id);
}

namespace {

// The serving an On slot held, taken out with the slot's change.
std::shared_ptr<RunningServing> serving_of(ServingSlot& slot) {
  // Moving the pointer out leaves the On slot empty, so the caller must give the slot a new value
  // under the same lock.
  auto* on = std::get_if<ServingSlot::On>(&slot.value);
  return on ? std::move(on->serving) : nullptr;
}

runtime::Task<void> stop(shell::App& app, std::shared_ptr<RunningServing> serving) {
  if (!serving) co_return;
  auto& services = app.state<Services>();
  auto stopping = services.stop_serving(std::move(serving));
  co_await std::move(stopping);
}

}  // namespace

runtime::Task<void> turn_off(shell::App& app, core::VorleId id) {
  auto& st = app.state<state::AppState>();
  std::shared_ptr<RunningServing> displaced;
  {
    std::lock_guard lock(st.serving_mu);
    // Makes the entry when there is none, so turning off an unknown id leaves an Off slot behind.
    auto& slot = st.serving[id];
    if (std::holds_alternative<ServingSlot::Busy>(slot.value)) co_return;
    displaced = serving_of(slot);
    slot.value = ServingSlot::Off{};
  }
  co_await stop(app, std::move(displaced));
}

runtime::Task<std::expected<void, std::string>> begin_busy(shell::App& app, core::VorleId id,
                                                           const char* words) {
  auto& st = app.state<state::AppState>();
  std::shared_ptr<RunningServing> displaced;
  {
    std::lock_guard lock(st.serving_mu);
    // Looked up with find, so that a refusal adds no entry.
    auto it = st.serving.find(id);
    if (it != st.serving.end()) {
      if (std::holds_alternative<ServingSlot::Starting>(it->second.value)) {
        co_return std::unexpected(std::string(kStillStarting));
      }
      if (std::holds_alternative<ServingSlot::Busy>(it->second.value)) {
        co_return std::unexpected(std::string(kBusy));
      }
    }
    bool copying;
    {
      // serving_mu is still held, so the slot cannot change between the checks above and the claim
      // below. Taking the two locks the other way round elsewhere could deadlock with this.
      std::lock_guard copies(st.copies_mu);
      copying = st.copies.contains(id);
    }
    if (copying) co_return std::unexpected(std::string(kCopyGoingOn));
    auto& slot = st.serving[id];
    displaced = serving_of(slot);
    slot.value = ServingSlot::Busy{words};
  }
  co_await stop(app, std::move(displaced));
  app.emit("sharing-changed", nullptr);
  auto& services = app.state<Services>();
  auto refresh = services.refresh_tray(app);
  co_await std::move(refresh);
  co_return std::expected<void, std::string>{};
}

runtime::Task<void> end_busy(shell::App& app, core::VorleId id) {
  auto& st = app.state<state::AppState>();
  {
    std::lock_guard lock(st.serving_mu);
    st.serving.erase(id);
  }
  auto row = co_await state::core_blocking_vorle(app.runtime(), st, id);
  // Without a row, as after a removal, there is nothing to start.
  if (!row || !row->sharing_wanted) co_return;
  sharing::spawn_start_sharing(app, std::move(*row));
}

}  // namespace brennoak::app::busy
