// Starting one vorle's sharing through its serving slot, and finishing the work an earlier run
// left half done. Log target brennoak_app::sharing. The serving lock is held for each look-up
// and set only, never across a wait.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/errors/app_error.h"
#include "app/serving/serving.h"
#include "app/state/state.h"
#include "app/seams/seams.h"
#include "core/ids/ids.h"
#include "core/secret/secret.h"
#include "core/store/sqlite/state_store.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/shell.h"

namespace brennoak::app::sharing {

// Starts serving the vorle unless its slot is Starting, On or Busy; records the outcome.
runtime::Task<void> start_sharing(shell::App& app, core::VorleId id);

// A start's outcome stored in the slot if it still says Starting (else another command's word
// stands: false). A serving that already ended by itself is stored as Failed, never On.
using StartOutcome = std::expected<std::shared_ptr<serving::Serving>, AppError>;
bool record_start(state::AppState& st, const core::VorleId& id, const StartOutcome& started);

// Mounts the vorle as a drive, then starts its sharing again where that is needed: when it is
// wanted and not running, or the mount recorded a new folder for it. A busy vorle is only told.
runtime::Task<void> mount_vorle(shell::App& app, core::VorleId id);
// Starts mount_vorle as a task of its own and returns at once.
void spawn_mount(shell::App& app, core::VorleId id);
inline constexpr const char* kBusyMountText = "The vorle is busy; mount it again in a moment.";

// One vorle that a finishing step could not finish: its shown name and the error.
using WaitingFailures = std::vector<std::pair<std::string, AppError>>;
using ForgettingFn = std::function<std::expected<WaitingFailures, AppError>(
    core::store::StateStore&, core::SecretStore&, const std::filesystem::path&)>;

// The forgets of received vorles are receiving's; until it gives its own, nothing is left.
ForgettingFn no_forgetting();

// Removals, link changes, forgets: one message per failure, gathered in that order. A step that
// fails as a whole ends it: the messages gathered so far, then that error's words.
std::expected<std::vector<std::string>, AppError> finish_waiting_work(
    core::store::StateStore& store, const std::filesystem::path& data_folder,
    const decltype(Services::open_keys)& open_keys, const ForgettingFn& forgetting);

// The sharing service's parts of the seams: start_sharing, stop_serving, refresh_tray,
// refresh_loop, finish_waiting_work and spawn_mount.
void fill_sharing_services(Services& services, ForgettingFn forgetting = no_forgetting());

}  // namespace brennoak::app::sharing
