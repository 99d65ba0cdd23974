// The busy slots of own vorles: a window command that changes a vorle takes it Busy (which
// stops its serving) and gives it back afterwards (which restarts sharing when the row wants
// it); stopping sharing turns a slot Off and leaves a Busy one alone. The slot lock is held for
// the look-up and the change only; never while a serving stops, an event goes out, the tray is
// refreshed or the database is read. The copies lock is taken inside it for one test only.
// Tasks on the runtime; is_busy and is_copying from any thread.
#pragma once

#include <expected>
#include <string>

#include "app/state/state.h"
#include "core/ids/ids.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/shell.h"

namespace brennoak::app::busy {

inline constexpr const char* kRenaming = "Renaming…";
inline constexpr const char* kChangingLink = "Changing the sharing link…";
inline constexpr const char* kRemoving = "Removing…";
inline constexpr const char* kMovingIn = "Moving into the Brennoak folder…";

inline constexpr const char* kStillStarting =
    "the vorle is still getting ready to share; try again in a moment";
inline constexpr const char* kBusy = "the vorle is busy; try again in a moment";
inline constexpr const char* kCopyGoingOn =
    "a copy onto the vorle is still going on; try again once it is done";

bool is_busy(state::AppState& state, const core::VorleId& id);
bool is_copying(state::AppState& state, const core::VorleId& id);
// Off unless Busy; an On slot's serving is stopped after the lock is released.
runtime::Task<void> turn_off(shell::App& app, core::VorleId id);
// Busy with `words` (one of the fixed texts above), or one of the three refusals.
runtime::Task<std::expected<void, std::string>> begin_busy(shell::App& app, core::VorleId id,
                                                           const char* words);
// Removes the entry; starts sharing in the background when the row wants it.
runtime::Task<void> end_busy(shell::App& app, core::VorleId id);

}  // namespace brennoak::app::busy
