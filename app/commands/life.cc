/*
 * Carries out the window's requests on vorles that already exist: removing one, stopping or
 * restarting its sharing, changing its link, and opening and filling the confirm window. Each
 * handler checks its arguments and state first, runs store and key work through a blocking step,
 * and only then touches the shared serving map, the tray and the window's events. remove and
 * new_link also take a busy mark before the job and the sharing lock inside it. The serving map is
 * used under serving_mu, and no co_await happens while that mutex is held.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "app/busy/busy.h"
#include "app/commands/vorle_commands.h"
#include "app/dialog/dialog.h"
#include "app/drive/drive.h"
#include "app/problems/problems.h"
#include "app/receiving/holder.h"
#include "app/seams/seams.h"
#include "app/sharing/sharing.h"
#include "app/state/state.h"
#include "app/windows/windows.h"
#include "core/locks/locks.h"
#include "core/vorle_life/vorle_life.h"

namespace brennoak::app::commands {

namespace fs = std::filesystem;

namespace {

// An empty name is treated like a missing one. The fallback takes the first eight hex digits of
// the id, so an id starting 3fa91c07d2 is shown as "Vorle 3fa91c07".
std::string shown_vorle_name(const std::optional<std::string>& name, const core::VorleId& id) {
  if (name && !name->empty()) return *name;
  return "Vorle " + windows::vorle_id_hex(id).substr(0, 8);
}

}  // namespace

// The lock is handed to the caller, who must keep it in a local for as long as the work lasts:
// letting go of the value gives up the lock. The jobs in remove and new_link hold it until they
// return.
std::expected<core::LockFile, AppError> take_sharing_lock(const fs::path& data_folder,
                                                          const core::VorleId& id,
                                                          const std::string& name) {
  auto lock = core::share_lock(data_folder, id, name);
  if (!lock) return std::unexpected(AppError::from(lock.error()));
  return std::move(*lock);
}

// Passed to core::remove_vorle as its hook. An empty result means the drive's traces are gone or
// there were none; a text says what could not be cleared. The bookmarks go first, and if that
// fails the image file is not touched.
std::optional<std::string> forget_vorle_drive(const core::store::OwnedVorle& row) {
  if (auto removed = drive::remove_bookmarks(row.root_path); !removed) {
    return words::window_text_for_error(removed.error());
  }
  if (!row.image_path) return std::nullopt;
  // Only a disk image file goes: whatever else the recorded path names now is left alone.
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the recorded path is not a regular file and
  // stays, and so does its target. A path that no longer exists counts as done, which lets a
  // removal be repeated after a partial one.
  if (::lstat(row.image_path->c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return "cannot delete " + row.image_path->string() + ": " + std::strerror(errno);
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  // The file may vanish between the lstat and this call, so ENOENT is again a success.
  if (::unlink(row.image_path->c_str()) != 0 && errno != ENOENT) {
    return "cannot delete " + row.image_path->string() + ": " + std::strerror(errno);
  }
  return std::nullopt;
}

// The row is read before the busy mark is taken, because its name is needed for the sharing lock
// and an unknown vorle should fail without marking anything. What the window knows of the vorle is
// dropped only after the job has succeeded.
runtime::Task<Answer> remove(shell::App& app, const Args& args) {
  auto id = args.vorle_id();
  if (!id) co_return std::unexpected(id.error());
  auto st = app.try_state<state::AppState>();
  if (!st) co_return std::unexpected(args.missing_state("state"));
  auto row = co_await state::core_blocking_vorle(app.runtime(), *st, *id);
  if (!row) co_return std::unexpected(words::window_text_for_error(row.error()));
  auto taking = busy::begin_busy(app, *id, busy::kRemoving);
  auto taken = co_await std::move(taking);
  if (!taken) co_return std::unexpected(taken.error());
  auto services = app.try_state<Services>();
  auto store = st->store;
  fs::path data = st->data_folder;
  auto job = [services, store, data, vid = *id, name = row->name]() -> std::expected<void, AppError> {
    // Keys are opened before the lock is taken, so a key store that cannot be opened ends the job
    // with the vorle untouched.
    auto secrets = services->open_keys(*store, data);
    if (!secrets) return std::unexpected(secrets.error());
    auto lock = take_sharing_lock(data, vid, name);
    if (!lock) return std::unexpected(lock.error());
    auto removed = core::remove_vorle(*store, **secrets, data, vid, forget_vorle_drive);
    if (!removed) return std::unexpected(AppError::from(removed.error()));
    return {};
  };
  auto removed = co_await blocking_step(app.runtime(), std::move(job));
  if (removed) {
    {
      // The inner scope releases the mutex before the awaits below. A coroutine may resume on
      // another thread, and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(st->serving_mu);
      st->serving.erase(*id);
    }
    close_share_window(app, *id);
    problems::show_problem(app, *id, problems::VorleProblem::cleared());
  } else {
    // After a failed job the vorle is still there, so its busy mark is ended to let other actions
    // have it again.
    auto ending = busy::end_busy(app, *id);
    co_await std::move(ending);
  }
  // The tray and the events follow both outcomes, and the error is returned only after them, so
  // the window reads the current state again even when the removal failed.
  auto refreshing = refresh_tray(app);
  co_await std::move(refreshing);
  app.emit("sharing-changed", nullptr);
  app.emit("vorles-changed", nullptr);
  app.emit("mount-changed", nullptr);
  if (!removed) co_return std::unexpected(removed.error());
  co_return Json(nullptr);
}

namespace {

// The row must be one of this program's: the companion's rows are not the window's to change.
std::expected<void, AppError> set_wanted(core::store::StateStore& store, const core::VorleId& id,
                                         bool wanted) {
  auto row = store.owned_vorle(id);
  if (!row) return std::unexpected(AppError::from(row.error()));
  // A missing row passes this test and is caught below, when set_sharing_wanted reports
  // VorleNotFound. Only a row that exists under another program is answered with kVorleGone here.
  if (*row && (*row)->kind != core::store::OwningProgram::App) {
    return std::unexpected(AppError(state::kVorleGone));
  }
  auto done = store.set_sharing_wanted(id, wanted);
  if (!done) {
    // No row is no failure of the database: the page reads the store's own words.
    if (done.error().is<core::store::StoreError::VorleNotFound>()) {
      return std::unexpected(AppError(done.error().message()));
    }
    return std::unexpected(AppError::from(done.error()));
  }
  return {};
}

}  // namespace

// The wish is stored before the running share is turned off. If the write fails the handler
// returns early and sharing goes on, so the running state does not part from what the store says.
runtime::Task<Answer> stop_sharing(shell::App& app, const Args& args) {
  auto id = args.vorle_id();
  if (!id) co_return std::unexpected(id.error());
  auto st = app.try_state<state::AppState>();
  if (!st) co_return std::unexpected(args.missing_state("state"));
  auto store = st->store;
  auto job = [store, vid = *id] { return set_wanted(*store, vid, false); };
  auto stored = co_await blocking_step(app.runtime(), std::move(job));
  if (!stored) co_return std::unexpected(stored.error());
  auto off = busy::turn_off(app, *id);
  co_await std::move(off);
  auto refreshing = refresh_tray(app);
  co_await std::move(refreshing);
  app.emit("sharing-changed", nullptr);
  co_return Json(nullptr);
}

// Answers as soon as the start has been handed over; it does not wait for sharing to be running,
// and a null answer says only that the wish was stored and the row found.
runtime::Task<Answer> start_sharing_again(shell::App& app, const Args& args) {
  auto id = args.vorle_id();
  if (!id) co_return std::unexpected(id.error());
  auto st = app.try_state<state::AppState>();
  if (!st) co_return std::unexpected(args.missing_state("state"));
  auto store = st->store;
  auto job = [store, vid = *id]() -> std::expected<core::store::OwnedVorle, AppError> {
    // The row is read after the write and in the same job, so the row passed to the starting task
    // already carries the new wish.
    if (auto set = set_wanted(*store, vid, true); !set) return std::unexpected(set.error());
    return state::find_owned_vorle(*store, vid);
  };
  auto row = co_await blocking_step(app.runtime(), std::move(job));
  if (!row) co_return std::unexpected(row.error());
  sharing::spawn_start_sharing(app, std::move(*row));
  co_return Json(nullptr);
}

runtime::Task<Answer> open_dialog(shell::App& app, const Args& args) {
  auto quit = args.boolean("quit");
  if (!quit) co_return std::unexpected(quit.error());
  auto text = args.string_or_null("vorleId");
  if (!text) co_return std::unexpected(text.error());
  // Left as constructed when quitting, which is how the confirm window is asked for the whole
  // program instead of one vorle. A vorleId sent along with quit must still be a string or null,
  // but is otherwise ignored.
  dialog::DialogFor what;
  if (!*quit) {
    if (!*text) co_return std::unexpected(std::string("which vorle?"));
    auto id = windows::parse_vorle_id(**text);
    if (!id) co_return std::unexpected(id.error());
    what = *id;
  }
  auto opened = dialog::open_confirm_window(app, what);
  if (!opened) co_return std::unexpected(opened.error().text);
  co_return Json(nullptr);
}

// Answers in one shape for two questions. With a vorleId the view covers that vorle and its four
// lists stay empty; without one it sums up everything that quitting would interrupt: shared,
// downloading, copying and receiving. The page can therefore read the same fields in both cases.
runtime::Task<Answer> confirm_view(shell::App& app, const Args& args) {
  auto text = args.string_or_null("vorleId");
  if (!text) co_return std::unexpected(text.error());
  auto st = app.try_state<state::AppState>();
  if (!st) co_return std::unexpected(args.missing_state("state"));
  auto receivers = app.try_state<receiving::Receivers>();
  if (!receivers) co_return std::unexpected(args.missing_state("receivers"));
  // Read before the serving mutex is taken, since this awaits. The rows and the serving map are
  // thus taken at slightly different moments, and either may hold a vorle the other lacks.
  auto own = co_await state::core_blocking(app.runtime(), *st);
  if (!own) co_return std::unexpected(words::window_text_for_error(own.error()));
  std::optional<core::VorleId> id;
  if (*text) {
    auto parsed = windows::parse_vorle_id(**text);
    if (!parsed) co_return std::unexpected(parsed.error());
    id = *parsed;
  }
  Json view = Json::object();
  Json shared = Json::array(), downloading = Json::array(), copying = Json::array();
  if (id) {
    std::lock_guard lock(st->serving_mu);
    view["sharing"] = state::vorle_entry_state(st->serving, *id);
    view["readers"] = state::hold_vorle_entry(st->serving, *id);
    // Stays null when the id is not among this program's own rows; that is no error.
    Json name = nullptr;
    for (const auto& r : *own) {
      if (r.vorle_id == *id) {
        name = r.name;
        break;
      }
    }
    view["name"] = std::move(name);
    view["shared"] = Json::array();
    view["downloading"] = Json::array();
    view["receiving"] = Json::array();
    view["copying"] = Json::array();
    co_return view;
  }
  {
    std::lock_guard lock(st->serving_mu);
    bool sharing = false;
    std::uint64_t readers = 0;
    // The totals run over the whole serving map, while the name lists run over the own rows. Two
    // entries with 2 and 3 readers give readers 5, even if one of them has no row and so adds no
    // name.
    for (const auto& [vid, slot] : st->serving) {
      sharing = sharing || state::vorle_entry_state(st->serving, vid);
      readers += state::hold_vorle_entry(st->serving, vid);
    }
    for (const auto& r : *own) {
      if (state::vorle_entry_state(st->serving, r.vorle_id)) shared.push_back(r.name);
      if (state::hold_vorle_entry(st->serving, r.vorle_id) > 0) downloading.push_back(r.name);
    }
    view["sharing"] = sharing;
    view["readers"] = readers;
    view["name"] = nullptr;
    view["shared"] = std::move(shared);
    view["downloading"] = std::move(downloading);
  }
  for (const auto& r : *own) {
    if (busy::is_copying(*st, r.vorle_id)) copying.push_back(r.name);
  }
  // A copy of the ids being received at this moment. The job only matches them against the joined
  // rows, so an id without a row is left out of the list.
  auto now = receiving::receiving_now(*receivers);
  auto store = st->store;
  auto job = [store, now]() -> std::expected<std::vector<std::string>, AppError> {
    auto rows = store->list_joined_vorles();
    if (!rows) return std::unexpected(AppError::from(rows.error()));
    std::vector<std::string> out;
    for (const auto& row : *rows) {
      if (std::find(now.begin(), now.end(), row.vorle_id) != now.end()) {
        out.push_back(shown_vorle_name(row.name, row.vorle_id));
      }
    }
    return out;
  };
  auto names = co_await blocking_step(app.runtime(), std::move(job));
  if (!names) co_return std::unexpected(names.error());
  view["receiving"] = *names;
  view["copying"] = std::move(copying);
  co_return view;
}

}  // namespace brennoak::app::commands

namespace brennoak::app::commands {

// Gives the vorle a new id and answers with it in hex. Everything kept in memory under the old id,
// meaning the serving entry, the share window and the shown problem, has to be cleared here,
// because nothing would look it up under the new id.
runtime::Task<Answer> new_link(shell::App& app, const Args& args) {
  auto id = args.vorle_id();
  if (!id) co_return std::unexpected(id.error());
  auto st = app.try_state<state::AppState>();
  if (!st) co_return std::unexpected(args.missing_state("state"));
  auto row = co_await state::core_blocking_vorle(app.runtime(), *st, *id);
  if (!row) co_return std::unexpected(words::window_text_for_error(row.error()));
  auto taking = busy::begin_busy(app, *id, busy::kChangingLink);
  auto taken = co_await std::move(taking);
  if (!taken) co_return std::unexpected(taken.error());
  auto services = app.try_state<Services>();
  auto store = st->store;
  fs::path data = st->data_folder;
  auto job = [services, store, data, vid = *id,
              name = row->name]() -> std::expected<core::VorleId, AppError> {
    auto secrets = services->open_keys(*store, data);
    if (!secrets) return std::unexpected(secrets.error());
    auto lock = take_sharing_lock(data, vid, name);
    if (!lock) return std::unexpected(lock.error());
    auto changed = core::change_link(*store, **secrets, data, vid);
    if (!changed) return std::unexpected(AppError::from(changed.error()));
    // Only the new id leaves the job. The lock and the opened keys are released as the job
    // returns, before the coroutine goes on.
    return changed->row.vorle_id;
  };
  auto changed = co_await blocking_step(app.runtime(), std::move(job));
  if (!changed) {
    // The id has not changed for the caller on this path, so the mark is ended under the old one.
    // The serving entry and share window are left as they were.
    auto ending = busy::end_busy(app, *id);
    co_await std::move(ending);
    app.emit("sharing-changed", nullptr);
    co_return std::unexpected(changed.error());
  }
  {
    std::lock_guard lock(st->serving_mu);
    st->serving.erase(*id);
  }
  close_share_window(app, *id);
  problems::show_problem(app, *id, problems::VorleProblem::cleared());
  // From here on the vorle is known by the new id, so the mark is ended under that one and not
  // under the id it was begun with.
  auto ending = busy::end_busy(app, *changed);
  co_await std::move(ending);
  auto refreshing = refresh_tray(app);
  co_await std::move(refreshing);
  app.emit("sharing-changed", nullptr);
  app.emit("vorles-changed", nullptr);
  co_return Json(windows::vorle_id_hex(*changed));
}

}  // namespace brennoak::app::commands
