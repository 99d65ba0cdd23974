// Renaming a vorle together with its folder, and moving the first vorle's folder (the Brennoak
// folder itself, in the older layout) into a folder of its own inside it.
#include <sys/stat.h>

#include <cerrno>

#include "app/busy/busy.h"
#include "app/commands/vorle_commands.h"
#include "app/drive/drive.h"
#include "app/seams/seams.h"
#include "app/sharing/home_neighbours.h"
#include "app/state/state.h"
#include "core/vorle_home/vorle_home.h"

namespace brennoak::app::commands {

namespace fs = std::filesystem;

namespace {

// Puts the first vorle's folder back as the Brennoak folder after a failed move: the folder
// made to hold it goes (only when empty), then the set-aside folder takes its old name.
void move_back(const fs::path& home, const fs::path& moving, const std::optional<fs::path>& moved) {
  // If the vorle's folder cannot be taken out of home again, stop here and leave home standing
  // around it. A null moved means it was not put there, so the first step is skipped. A home that
  // does not exist is fine for the second step, as its name is then free.
  if (moved && ::rename(moved->c_str(), moving.c_str()) != 0) return;
  if (::rmdir(home.c_str()) != 0 && errno != ENOENT) return;
  (void)::rename(moving.c_str(), home.c_str());
}

// Gives the vorle a folder of its own when its row still names the drive root. With the root at /d
// and the name n, /d is first set aside under the moving name, then a new /d is made with the old
// folder inside it as n. A row that names another folder skips the renames and has its path, icon
// and bookmarks set again. The sharing lock is held until the function returns.
std::expected<void, AppError> move_vorle_folder(const fs::path& data, core::store::StateStore& store,
                                                const core::store::OwnedVorle& row) {
  auto lock = take_sharing_lock(data, row.vorle_id, row.name);
  if (!lock) return std::unexpected(lock.error());
  std::string name = core::vorle_folder_name(row.name);
  const fs::path& old = row.root_path;
  // Restores the icon and bookmarks at the old path and returns the error it was given. After a
  // rename, move_back must run first, or the old path is not yet the vorle's folder. A bookmark
  // failure is ignored here so that the first error is the one reported.
  auto put_back = [&](AppError e) -> std::expected<void, AppError> {
    drive::set_drive_icon(old);
    (void)drive::add_bookmarks(old, row.name);
    return std::unexpected(std::move(e));
  };
  auto home = drive::drive_root();
  if (!home) return put_back(home.error());
  fs::path place = old;
  bool moved = false;
  fs::path moving = core::moving_folder(*home);
  if (old == *home) {
    if (auto r = drive::remove_bookmarks(old); !r) return put_back(r.error());
    struct stat st {};
    // Checked because rename would silently replace an empty directory of that name.
    if (::stat(moving.c_str(), &st) == 0) {
      return put_back(AppError("cannot move " + home->string() + " into itself: " +
                               moving.string() +
                               " is in the way; move it elsewhere and try again"));
    }
    if (::rename(home->c_str(), moving.c_str()) != 0) {
      return put_back(AppError::io(
          "cannot move " + home->string() + ": if a file in it is open, close it and try again",
          std::error_code(errno, std::generic_category())));
    }
    auto made = drive::make_drive_root(*home, moving, name);
    if (!made) {
      // make_drive_root failed, so the folder is treated as still being at the moving path and
      // there is no place to take it back from.
      move_back(*home, moving, std::nullopt);
      return put_back(made.error());
    }
    place = *made;
    moved = true;
  }
  // The row is changed only after the folder is in its new place. If the store refuses, a move
  // made above is undone so that the old path in the row still holds the vorle; without a move
  // there is nothing to undo.
  if (auto r = store.set_root_path(row.vorle_id, place); !r) {
    if (moved) {
      move_back(*home, moving, place);
      return put_back(AppError::from(r.error()));
    }
    return std::unexpected(AppError::from(r.error()));
  }
  drive::set_drive_icon(place);
  // By now the folder and the row agree on the new place, so a bookmark error is reported without
  // undoing the move.
  if (auto r = drive::add_bookmarks(place, row.name); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace

// Looks among the own vorles for one whose folder is the drive root itself and moves it. Finding
// none counts as success, so callers can run this each time without asking first; once a move has
// gone through, the row no longer matches.
runtime::Task<std::expected<void, std::string>> move_first_vorle_in(shell::App& app) {
  auto& st = app.state<state::AppState>();
  auto store = st.store;
  fs::path data = st.data_folder;
  auto find = [store]() -> std::expected<std::optional<core::store::OwnedVorle>, AppError> {
    auto home = drive::drive_root();
    if (!home) return std::unexpected(home.error());
    auto own = state::list_own_vorles(*store);
    if (!own) return std::unexpected(own.error());
    for (auto& r : *own) {
      if (r.root_path == *home) return std::optional<core::store::OwnedVorle>(std::move(r));
    }
    return std::optional<core::store::OwnedVorle>();
  };
  auto first = co_await blocking_step(app.runtime(), std::move(find));
  if (!first) co_return std::unexpected(first.error());
  if (!*first) co_return std::expected<void, std::string>{};
  auto id = (*first)->vorle_id;
  auto taking = busy::begin_busy(app, id, busy::kMovingIn);
  auto taken = co_await std::move(taking);
  if (!taken) co_return std::unexpected(taken.error());
  auto job = [store, data, row = **first] { return move_vorle_folder(data, *store, row); };
  auto moved = co_await blocking_step(app.runtime(), std::move(job));
  // The busy mark is ended before the result is looked at, because returning early on a failed
  // move would leave the vorle marked as busy.
  auto ending = busy::end_busy(app, id);
  co_await std::move(ending);
  app.emit("mount-changed", nullptr);
  co_return moved;
}

runtime::Task<Answer> rename(shell::App& app, const Args& args) {
  auto id = args.vorle_id();
  if (!id) co_return std::unexpected(id.error());
  auto name = args.string("name");
  if (!name) co_return std::unexpected(name.error());
  auto st = app.try_state<state::AppState>();
  if (!st) co_return std::unexpected(args.missing_state("state"));
  // Done whichever vorle is being renamed, and before its row is read: if it is the one moved, its
  // root_path has just changed and an earlier row would name the old folder. It also has to finish
  // before begin_busy below, since it takes and ends a busy mark of its own, possibly for the same
  // id.
  auto moving = move_first_vorle_in(app);
  auto moved = co_await std::move(moving);
  if (!moved) co_return std::unexpected(moved.error());
  auto row = co_await state::core_blocking_vorle(app.runtime(), *st, *id);
  if (!row) co_return std::unexpected(words::window_text_for_error(row.error()));
  auto taking = busy::begin_busy(app, *id, busy::kRenaming);
  auto taken = co_await std::move(taking);
  if (!taken) co_return std::unexpected(taken.error());
  auto services = app.try_state<Services>();
  auto job = [services, st, r = *row,
              wanted = *name]() -> std::expected<std::optional<std::string>, AppError> {
    // neighbours lives inside the job, so a failure of rename_work is turned into an AppError
    // here, while the object that error_of belongs to still exists.
    sharing::HomeNeighbours neighbours(*st, *services);
    core::VorleHomeContext ctx{st->data_folder, *st->store, neighbours};
    auto done = core::rename_work(ctx, r.vorle_id, r.name, r.root_path, wanted);
    if (!done) return std::unexpected(neighbours.error_of(done.error()));
    return *done;
  };
  auto renamed = co_await blocking_step(app.runtime(), std::move(job));
  auto ending = busy::end_busy(app, *id);
  co_await std::move(ending);
  // The events and the tray refresh come before the error check, so the windows are brought up to
  // date even when the rename failed part of the way. The busy mark has already been ended by
  // then.
  app.emit("vorles-changed", nullptr);
  app.emit("mount-changed", nullptr);
  app.emit("sharing-changed", nullptr);
  auto refreshing = refresh_tray(app);
  co_await std::move(refreshing);
  if (!renamed) co_return std::unexpected(renamed.error());
  // A rename that went through can still bring back a text; the optional is handed on as it is,
  // with or without one.
  show_not_a_drive_problem(app, *id, *renamed);
  co_return Json(nullptr);
}

}  // namespace brennoak::app::commands
