/*
 * Commands that mount a vorle, eject it, and open its folder in the file manager. They check the
 * vorle's id and the app state before doing anything else. Eject and open then read the vorle's
 * row to learn its folder and do the work on that folder in blocking_step, while mount hands the
 * work over and answers without a result from it.
 */
#include <sys/stat.h>

#include "app/busy/busy.h"
#include "app/commands/vorle_commands.h"
#include "app/drive/drive.h"
#include "app/problems/problems.h"
#include "app/seams/seams.h"
#include "app/sharing/sharing.h"
#include "app/sharing/start_sharing.h"
#include "app/state/state.h"
#include "app/windows/windows.h"

namespace brennoak::app::commands {

Answer mount(shell::App& app, const Args& args) {
  auto id = args.vorle_id();
  if (!id) return std::unexpected(id.error());
  if (!app.try_state<state::AppState>()) return std::unexpected(args.missing_state("state"));
  // A Services object with spawn_mount set takes the place of sharing::spawn_mount. Services may
  // be absent, or present with no spawn_mount, and both cases fall to the else branch.
  if (auto services = app.try_state<Services>(); services && services->spawn_mount) {
    services->spawn_mount(app, *id);
  } else {
    sharing::spawn_mount(app, *id);
  }
  return Json(nullptr);
}

runtime::Task<Answer> eject(shell::App& app, const Args& args) {
  auto id = args.vorle_id();
  if (!id) co_return std::unexpected(id.error());
  auto st = app.try_state<state::AppState>();
  if (!st) co_return std::unexpected(args.missing_state("state"));
  if (busy::is_busy(*st, *id)) co_return std::unexpected(std::string(busy::kBusy));
  if (busy::is_copying(*st, *id)) {
    co_return std::unexpected(
        std::string("a copy onto the vorle is still going on; eject it once it is done"));
  }
  auto row = co_await state::core_blocking_vorle(app.runtime(), *st, *id);
  if (!row) co_return std::unexpected(words::window_text_for_error(row.error()));
  auto folder = row->root_path;
  auto job = [folder] { return drive::remove_bookmarks(folder); };
  auto removed = co_await blocking_step(app.runtime(), std::move(job));
  if (!removed) co_return std::unexpected(removed.error());
  // Reached only once the bookmarks are gone: a failed removal has returned above, with no event
  // sent and the tray left as it was.
  app.emit("mount-changed", nullptr);
  auto refreshing = refresh_tray(app);
  co_await std::move(refreshing);
  co_return Json(nullptr);
}

runtime::Task<Answer> open_in_file_manager(shell::App& app, const Args& args) {
  auto id = args.vorle_id();
  if (!id) co_return std::unexpected(id.error());
  auto st = app.try_state<state::AppState>();
  if (!st) co_return std::unexpected(args.missing_state("state"));
  auto row = co_await state::core_blocking_vorle(app.runtime(), *st, *id);
  if (!row) co_return std::unexpected(words::window_text_for_error(row.error()));
  auto folder = row->root_path;
  // The job carries the app as a pointer and the folder as a copy, so the app must outlive the
  // job.
  auto* target = &app;
  auto job = [target, folder]() -> std::expected<void, AppError> {
    if (auto opened = windows::open_folder_in_file_manager(*target, folder); !opened) {
      return std::unexpected(AppError(opened.error()));
    }
    return {};
  };
  auto opened = co_await blocking_step(app.runtime(), std::move(job));
  if (!opened) co_return std::unexpected(opened.error());
  co_return Json(nullptr);
}

}  // namespace brennoak::app::commands
