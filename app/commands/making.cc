/*
 * Makes new vorles, each a folder in the drive root with a database row, a marker file and
 * bookmarks, and answers the first-launch questions around that. plug_in makes the first vorle and
 * new_vorle any further one; both run a blocking step that opens the keys, takes the setup lock
 * and ends in make_vorle_drive. Sharing is started afterwards by a separate task that reads the
 * new row again. The Local Network step is kept both in memory and in the store, so that a failed
 * write can be made good by plug_in.
 */
#include <sys/stat.h>

#include <cerrno>

#include "app/busy/busy.h"
#include "app/commands/vorle_commands.h"
#include "app/drive/drive.h"
#include "core/paths/paths.h"
#include "core/vorle_home/vorle_home.h"
#include "app/problems/problems.h"
#include "app/seams/seams.h"
#include "app/sharing/sharing.h"
#include "app/state/state.h"
#include "app/windows/windows.h"
#include "core/drive_marker/drive_marker.h"
#include "core/folders/folders.h"
#include "core/keys/keys.h"
#include "core/locks/locks.h"
#include "core/names/names.h"
#include "core/vorle_life/vorle_life.h"
#include "platform/log/log.h"

namespace brennoak::app::commands {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMakingTarget = "brennoak_app::commands::making";

// Whether the path (following links) is a regular file.
bool regular_file(const fs::path& path) {
  // stat follows links, so a link to a regular file counts too. A path that cannot be read counts
  // as no file.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// rmdir deletes only an empty directory, so a folder that has gained any content survives the
// clean-up. The result is ignored because the callers already have an error to report.
void remove_empty(const fs::path& folder) { ::rmdir(folder.c_str()); }

std::vector<std::string> names_of(const std::vector<core::store::OwnedVorle>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

// Both makings' shared last steps.
std::expected<MadeDrive, AppError> clean_and_make(core::store::StateStore& store,
                                                  core::SecretStore& secrets,
                                                  const fs::path& data_folder,
                                                  const std::string& typed,
                                                  const std::vector<std::string>& others) {
  // The rejected name's own message goes to the user as it stands. The others are the names
  // already in use, which the cleaning takes into account.
  auto clean = core::clean_vorle_name(typed, others);
  if (!clean) return std::unexpected(AppError(clean.error().message()));
  return make_vorle_drive(store, secrets, data_folder, *clean);
}

using PlugInOutcome = std::optional<MadeDrive>;  // none: a vorle of this program exists

// The keys are opened and tested before anything is written, so a broken keyring leaves no device
// behind. An outcome without a value is a success in which nothing had to be made.
std::expected<PlugInOutcome, AppError> plug_in_blocking_step(const Services& services,
                                                             const fs::path& data_folder,
                                                             const std::string& name,
                                                             core::store::StateStore& store,
                                                             bool local_network_shown) {
  auto secrets = services.open_keys(store, data_folder);
  if (!secrets) return std::unexpected(secrets.error());
  if (auto ok = core::keyring_health_check(**secrets); !ok) {
    return std::unexpected(AppError::from(ok.error()));
  }
  auto backend = services.check_key_place(store, data_folder);
  if (!backend) return std::unexpected(backend.error());
  // Stays in scope until the function returns, so opening the device, looking for existing vorles
  // and making the new one happen as one step towards other holders of this lock.
  auto lock = core::setup_lock(data_folder);
  if (!lock) return std::unexpected(AppError::from(lock.error()));
  if (auto ok = core::open_device(store, data_folder, **secrets, *backend); !ok) {
    return std::unexpected(AppError::from(ok.error()));
  }
  // The step may have been shown before it could be stored, so it is written here, after the
  // device has been opened.
  if (local_network_shown) {
    if (auto ok = store.write_local_network_explained(); !ok) {
      return std::unexpected(AppError::from(ok.error()));
    }
  }
  // plug_in has already looked, but without the lock. Of two requests that both saw an empty list,
  // the second finds the first one's vorle here and makes no other.
  auto own = state::list_own_vorles(store);
  if (!own) return std::unexpected(own.error());
  if (!own->empty()) return PlugInOutcome();
  // No names are passed as taken, because the list was just found to be empty.
  auto made = clean_and_make(store, **secrets, data_folder, name, {});
  if (!made) return std::unexpected(made.error());
  return PlugInOutcome(std::move(*made));
}

std::expected<MadeDrive, AppError> new_vorle_blocking_step(const Services& services,
                                                           const fs::path& data_folder,
                                                           const std::string& name,
                                                           core::store::StateStore& store) {
  auto secrets = services.open_keys(store, data_folder);
  if (!secrets) return std::unexpected(secrets.error());
  auto lock = core::setup_lock(data_folder);
  if (!lock) return std::unexpected(AppError::from(lock.error()));
  // Listed under the lock, so no other making that takes this lock can add a name between this
  // reading and the new row.
  auto own = state::list_own_vorles(store);
  if (!own) return std::unexpected(own.error());
  return clean_and_make(store, **secrets, data_folder, name, names_of(*own));
}

void start_sharing_of(shell::App& app, core::store::StateStore& store, const core::VorleId& id) {
  // The row is read again on the blocking pool by the starting task itself.
  (void)store;
  auto& rt = app.runtime();
  auto* target = &app;
  // The lambda captures nothing and gets everything as parameters. Parameters are copied into the
  // coroutine's frame, while captures would live in the closure, which is gone once this function
  // returns. The held BackgroundTask likewise lives until the task ends.
  auto task = [](shell::App* app, core::VorleId id,
                 [[maybe_unused]] std::shared_ptr<BackgroundTask> held) -> runtime::Task<void> {
    auto& st = app->state<state::AppState>();
    auto row = co_await state::core_blocking_vorle(app->runtime(), st, id);
    // A row that can no longer be read, for instance because the vorle was removed meanwhile, ends
    // the task quietly.
    if (row) sharing::spawn_start_sharing(*app, std::move(*row));
  };
  rt.spawn(task(target, id, std::make_shared<BackgroundTask>()));
}

}  // namespace

// Expects a name that has already been cleaned. All checks come before the first mkdir, so a
// refusal leaves the disk as it was. Each later failure up to the marker undoes what was made
// before it; after the marker the vorle counts as made, and trouble with the bookmarks is only
// reported.
std::expected<MadeDrive, AppError> make_vorle_drive(core::store::StateStore& store,
                                                    core::SecretStore& secrets,
                                                    const fs::path& data_folder,
                                                    const std::string& clean_name) {
  auto home = drive::drive_root();
  if (!home) return std::unexpected(home.error());
  // The folder name can differ from the vorle's name: it is derived from it and then adjusted to
  // one that is free in the drive root.
  std::string name = core::free_folder_name(*home, core::vorle_folder_name(clean_name));
  fs::path folder = *home / name;
  if (auto free = core::check_folder_free(store, data_folder, folder); !free) {
    // A failure of the store while checking is passed on as a store error, apart from the answer
    // that the folder itself is unsuitable.
    if (auto* s = free.error().get<core::FolderError::Store>()) {
      return std::unexpected(AppError::from(s->error));
    }
    return std::unexpected(AppError::from(free.error()));
  }
  // A marker directly in the drive root means the root itself is still the first vorle's folder,
  // and a new folder would end up inside that vorle. new_vorle therefore calls move_first_vorle_in
  // before it gets here.
  if (regular_file(*home / core::kDriveMarkerName)) {
    return std::unexpected(AppError("the first vorle is still " + home->string() +
                                    "; it moves first"));
  }
  struct stat st {};
  // The root is created only when nothing is there, and only its last level: mkdir does not create
  // missing parents. The umask narrows the 0777.
  if (::lstat(home->c_str(), &st) != 0 && ::mkdir(home->c_str(), 0777) != 0) {
    return std::unexpected(AppError::io("cannot create " + home->string(),
                                        std::error_code(errno, std::generic_category())));
  }
  // Unlike the root, this folder must not exist yet. If something took the name since it was found
  // free, mkdir fails and that content is neither used nor removed.
  if (::mkdir(folder.c_str(), 0777) != 0) {
    return std::unexpected(AppError::io("cannot create " + folder.string(),
                                        std::error_code(errno, std::generic_category())));
  }
  auto made = core::create_vorle(store, secrets, folder, clean_name, core::store::OwningProgram::App,
                                 std::nullopt);
  if (!made) {
    // No row exists at this point, so taking away the empty folder is the whole undo.
    remove_empty(folder);
    return std::unexpected(AppError::from(made.error()));
  }
  core::VorleId id = made->row.vorle_id;
  if (auto marked = core::write_drive_marker(folder, id); !marked) {
    // The bookmarks are added only further down, so the removal has no drive traces to forget.
    auto no_hook = [](const core::store::OwnedVorle&) -> std::optional<std::string> {
      return std::nullopt;
    };
    // Without its marker the new vorle is taken back, row first and folder after. If the removal
    // fails too, that is only logged, and the caller still gets the marker error, which was the
    // cause.
    if (auto removed = core::remove_vorle(store, secrets, data_folder, id, no_hook); !removed) {
      log::warn(kMakingTarget, "a vorle that could not be made stays being removed",
                {log::field("message", removed.error().message())});
    }
    remove_empty(folder);
    return std::unexpected(
        AppError("cannot mark the vorle's folder").caused_by(AppError::from(marked.error())));
  }
  drive::set_drive_icon(folder);
  MadeDrive out{id, std::nullopt};
  // A vorle without bookmarks still works, so the failure travels as drive_text beside the id and
  // the callers show it as a problem of that vorle.
  if (auto marks = drive::add_bookmarks(folder, clean_name); !marks) {
    out.drive_text = words::window_text_for_error(marks.error());
  }
  return out;
}

// Without a reason nothing is shown. With the reason "no access" the text reads "It is not shown
// as a drive (no access); use Mount to try again."
void show_not_a_drive_problem(shell::App& app, const core::VorleId& id,
                              const std::optional<std::string>& reason) {
  if (!reason) return;
  problems::show_problem(app, id,
                         problems::VorleProblem::failed("It is not shown as a drive (" + *reason +
                                                        "); use Mount to try again."));
}

runtime::Task<Answer> app_state(shell::App& app, const Args& args) {
  auto st = app.try_state<state::AppState>();
  if (!st) co_return std::unexpected(args.missing_state("state"));
  auto store = st->store;
  auto received_job = [store]() -> std::expected<bool, AppError> {
    auto rows = store->list_joined_vorles();
    if (!rows) return std::unexpected(AppError::from(rows.error()));
    for (const auto& r : *rows) {
      // Only vorles joined by this program count. Rows of another program do not end the first
      // launch.
      if (r.kind == core::store::OwningProgram::App) return true;
    }
    return false;
  };
  auto received = co_await blocking_step(app.runtime(), std::move(received_job));
  if (!received) co_return std::unexpected(received.error());
  auto own = co_await state::core_blocking(app.runtime(), *st);
  if (!own) co_return std::unexpected(words::window_text_for_error(own.error()));
  Json out = Json::object();
  out["platform"] = "linux";
  // True only while this program has neither made nor joined a vorle; one of either kind is enough
  // to make it false.
  out["first_launch"] = own->empty() && !*received;
  out["explain_local_network"] = !st->local_network.get();
  // No keys ever wait to be moved between key stores in this build.
  out["move_keys"] = nullptr;
  co_return out;
}

// Answers null both when a vorle was made and when one already existed, so a repeated request is
// harmless. The early look at the rows merely saves the keyring work; the deciding one is made
// under the setup lock.
runtime::Task<Answer> plug_in(shell::App& app, const Args& args) {
  auto name = args.string("name");
  if (!name) co_return std::unexpected(name.error());
  auto st = app.try_state<state::AppState>();
  if (!st) co_return std::unexpected(args.missing_state("state"));
  auto own = co_await state::core_blocking(app.runtime(), *st);
  if (!own) co_return std::unexpected(words::window_text_for_error(own.error()));
  if (!own->empty()) co_return Json(nullptr);
  auto services = app.try_state<Services>();
  auto store = st->store;
  fs::path data = st->data_folder;
  // Read once before the job starts. It tells the blocking step whether the Local Network step
  // still has to be written to the store.
  bool shown = st->local_network_step_shown.load();
  auto job = [services, store, data, typed = *name, shown] {
    return plug_in_blocking_step(*services, data, typed, *store, shown);
  };
  auto outcome = co_await blocking_step(app.runtime(), std::move(job));
  if (!outcome) co_return std::unexpected(outcome.error());
  app.emit("mount-changed", nullptr);
  // Empty when another request made the first vorle in the meantime, in which case this one has
  // nothing to report or start.
  if (*outcome) {
    show_not_a_drive_problem(app, (*outcome)->id, (*outcome)->drive_text);
    start_sharing_of(app, *store, (*outcome)->id);
  }
  co_return Json(nullptr);
}

runtime::Task<Answer> new_vorle(shell::App& app, const Args& args) {
  auto name = args.string("name");
  if (!name) co_return std::unexpected(name.error());
  auto st = app.try_state<state::AppState>();
  if (!st) co_return std::unexpected(args.missing_state("state"));
  // The first vorle must be out of the drive root before a second can be made beside it. If the
  // move fails, nothing new is begun.
  auto moving = move_first_vorle_in(app);
  auto moved = co_await std::move(moving);
  if (!moved) co_return std::unexpected(moved.error());
  auto services = app.try_state<Services>();
  auto store = st->store;
  fs::path data = st->data_folder;
  auto job = [services, store, data, typed = *name] {
    return new_vorle_blocking_step(*services, data, typed, *store);
  };
  auto made = co_await blocking_step(app.runtime(), std::move(job));
  // Sent before the result is looked at, because the move above may already have changed what the
  // window and tray show, even if the making failed.
  app.emit("vorles-changed", nullptr);
  app.emit("mount-changed", nullptr);
  auto refreshing = refresh_tray(app);
  co_await std::move(refreshing);
  if (!made) co_return std::unexpected(made.error());
  show_not_a_drive_problem(app, made->id, made->drive_text);
  start_sharing_of(app, *store, made->id);
  co_return Json(windows::vorle_id_hex(made->id));
}

// Passes on the store's own yes or no along with the error, though the handler below looks only at
// the error.
std::expected<bool, AppError> local_network_explained_step(core::store::StateStore& store) {
  auto r = store.write_local_network_explained();
  if (!r) return std::unexpected(AppError::from(r.error()));
  return *r;
}

runtime::Task<Answer> local_network_explained(shell::App& app, const Args& args) {
  auto st = app.try_state<state::AppState>();
  if (!st) co_return std::unexpected(args.missing_state("state"));
  // Memory is set and the waiting side told before the store is written, so the step counts as
  // shown for this run whatever the write does.
  st->local_network_step_shown.store(true);
  st->local_network.send(true);
  auto store = st->store;
  auto job = [store] { return local_network_explained_step(*store); };
  auto written = co_await blocking_step(app.runtime(), std::move(job));
  // A failed write is no failure for the user: it is logged, the answer is still null, and
  // plug_in_blocking_step writes it again if a first vorle is made in this run.
  if (!written) {
    log::warn(kMakingTarget, "the Local Network step could not be remembered",
              {log::field("error", written.error())});
  }
  co_return Json(nullptr);
}

}  // namespace brennoak::app::commands
