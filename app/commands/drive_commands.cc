#include <sys/stat.h>

#include "app/busy/busy.h"
#include "app/commands/vorle_commands.h"
#include "app/drive/drive.h"
#include "app/problems/problems.h"
#include "app/seams/seams.h"
#include "app/sharing/sharing.h"
#include "app/state/state.h"
#include "app/windows/windows.h"
#include "platform/log/log.h"

namespace brennoak::app::commands {

namespace {

constexpr const char* kDriveCommandsTarget = "brennoak_app::commands::drive";

// `held` counts the task among the background tasks for as long as it lives.
runtime::Task<void> mount_in_background(shell::App* app, core::VorleId id,
                                        [[maybe_unused]] std::shared_ptr<BackgroundTask> held) {
  auto& st = app->state<state::AppState>();
  if (busy::is_busy(st, id)) {
    problems::show_problem(*app, id,
                           problems::VorleProblem::failed(
                               "The vorle is busy; mount it again in a moment."));
    co_return;
  }
  // An id that names no own vorle is no problem of any vorle: nothing to show it under.
  auto row = co_await state::core_blocking_vorle(app->runtime(), st, id);
  if (!row) {
    log::warn(kDriveCommandsTarget, "a vorle could not be mounted",
              {log::field("error", row.error().chain_text())});
    co_return;
  }
  auto mounting = sharing::mount_task(*app, id);
  co_await std::move(mounting);
  auto finishing = sharing::finish_waiting_task(*app);
  co_await std::move(finishing);
  app->emit("mount-changed", nullptr);
  auto refreshing = refresh_tray(*app);
  co_await std::move(refreshing);
  auto again = co_await state::core_blocking_vorle(app->runtime(), st, id);
  if (!again || !again->sharing_wanted) co_return;
  bool running;
  {
    std::lock_guard lock(st.serving_mu);
    running = state::vorle_entry_state(st.serving, id);
  }
  auto shown = problems::problem_for(app->state<problems::Problems>(), id);
  bool mount_failed = shown && shown->kind == problems::VorleProblem::Kind::Failed &&
                      shown->message.starts_with(sharing::kMountFailedPrefix);
  if (running && !mount_failed) co_return;
  auto off = busy::turn_off(*app, id);
  co_await std::move(off);
  sharing::spawn_start_sharing(*app, std::move(*again));
}

}  // namespace

Answer mount(shell::App& app, const Args& args) {
  auto id = args.vorle_id();
  if (!id) return std::unexpected(id.error());
  if (!app.try_state<state::AppState>()) return std::unexpected(args.missing_state("state"));
  if (auto services = app.try_state<Services>(); services && services->spawn_mount) {
    services->spawn_mount(app, *id);
    return Json(nullptr);
  }
  app.runtime().spawn(mount_in_background(&app, *id, std::make_shared<BackgroundTask>()));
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
  auto* target = &app;
  auto job = [target, folder]() -> std::expected<void, AppError> {
    struct stat s {};
    if (::stat(folder.c_str(), &s) != 0 || !S_ISDIR(s.st_mode)) {
      return std::unexpected(AppError(
          "This folder is not there any more (deleted or moved, or its disk is unplugged)."));
    }
    if (auto opened = target->open_path(folder); !opened) {
      log::warn(kDriveCommandsTarget, "the file manager did not open a folder",
                {log::field("error", opened.error().text)});
      return std::unexpected(AppError("The folder could not be opened in the file manager."));
    }
    return {};
  };
  auto opened = co_await blocking_step(app.runtime(), std::move(job));
  if (!opened) co_return std::unexpected(opened.error());
  co_return Json(nullptr);
}

}  // namespace brennoak::app::commands
