// What the application does once its window shell stands: the setup step (tray, start-up task
// when anything waits, refresh loop), the start-up task, finishing work left waiting, mounting
// one vorle's drive, starting serving in the background, and stopping every serving at exit.
// Tasks run on the runtime; their file, database and key-store steps on its blocking pool.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/errors/app_error.h"
#include "app/seams/seams.h"
#include "app/state/state.h"
#include "core/lock_file/lock_file.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/shell.h"

namespace brennoak::app::sharing {

// The shell's setup step (main thread, once).
void start_startup_task(shell::App& app);
// Whether the database holds anything to resume (a failed read counts as none).
bool anything_to_resume(core::store::StateStore& store);
void spawn_startup_task(shell::App& app);
runtime::Task<void> startup_task(shell::App& app);
// A start with nothing to resume still sets the device up, so that its row is there for a
// first run that only receives.
runtime::Task<void> first_start_task(shell::App& app);
// Opens the key store, checks it and where the keys are kept, and sets the device up under
// setup.lock (blocking).
std::expected<void, AppError> set_up_device(state::AppState& state, const Services& services);

// Blocking steps of the start-up task.
std::expected<std::vector<std::string>, AppError> startup_work(state::AppState& state,
                                                               const Services& services);
std::expected<void, AppError> clear_copies_at_start(state::AppState& state);

struct ReceivedAtStart {
  core::store::JoinedVorle row;
  // The held lock, none when another process holds it, or the error of trying.
  std::expected<std::optional<core::LockFile>, std::string> lock;
  std::expected<RunnerNeeds, std::string> needs;
};
std::expected<std::vector<ReceivedAtStart>, AppError> gather_received_step(
    state::AppState& state, const Services& services);

// Finishes work left waiting; one run at a time: a call while one runs makes it run once more.
runtime::Task<void> finish_waiting_task(shell::App& app);
// Sets the drive icon and the bookmarks; a failure is shown as the vorle's problem. Answers
// whether the drive is mounted.
runtime::Task<bool> mount_task(shell::App& app, core::VorleId id);
void spawn_start_sharing(shell::App& app, core::store::OwnedVorle row);

// Stops every running serving, each bounded by `limit`.
runtime::Task<void> stop_all_sharing(shell::App& app, std::chrono::steady_clock::duration limit =
                                                          std::chrono::seconds(12));

inline constexpr const char* kMountFailedPrefix = "The vorle could not be mounted: ";

}  // namespace brennoak::app::sharing
