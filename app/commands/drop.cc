// Copying files and folders onto a vorle, sharing them where they are, and removing an entry.
#include <sys/stat.h>

#include "app/busy/busy.h"
#include "app/commands/vorle_commands.h"
#include "app/state/state.h"
#include "app/windows/windows.h"
#include "core/disk/disks.h"
#include "core/drive/copy.h"
#include "core/drive_marker/drive_marker.h"
#include "core/folders/folders.h"
#include "core/keys/keys.h"
#include "core/manifest/walk/walk.h"
#include "core/names/names.h"
#include "core/space/space.h"

namespace brennoak::app::commands {

namespace fs = std::filesystem;
using state::ServingSlot;

// Members are initialised in the order the class declares them, so now_ must be declared ahead of
// last_, whose initialiser calls it. The first quarter second counts from construction, not from
// the first report.
CopyProgressReporter::CopyProgressReporter(shell::App& app, core::VorleId id, Clock now)
    : app_(app), id_(id), now_(std::move(now)), last_(now_()) {}

void CopyProgressReporter::operator()(std::uint64_t done, std::uint64_t total) {
  auto now = now_();
  // At most one report per 250 ms gets through: with last_ at 1000 ms, a call at 1249 is dropped
  // and one at 1250 is sent. The final report, where done equals total, skips the limit so that
  // the end of a copy is not lost. If the clock steps back behind last_, reports stay dropped
  // until it has passed last_ by 250 ms.
  if (done != total && (now < last_ || now - last_ < std::chrono::milliseconds(250))) return;
  last_ = now;
  Json payload = Json::object();
  payload["vorle_id"] = windows::vorle_id_hex(id_);
  payload["done"] = done;
  payload["total"] = total;
  app_.emit("copy-progress", payload);
}

namespace {

// Ask stops before copying when a name is already there. KeepBoth and Replace go straight to the
// copy and differ in the replace flag given to add_to_drive.
enum class OnConflict { Ask, KeepBoth, Replace };

// Whether `inner` is `outer` or lies below it, component by component.
bool within(const fs::path& inner, const fs::path& outer) {
  // Comparing whole components keeps sibling names apart: /a/b/c lies within /a/b, but /a/bc does
  // not, though its text starts the same way. Equal paths count as within.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The chosen paths less those whose names are never shared: they would be copied and then never
// served (or, replacing, delete the vorle's own marker), so they are left out as a copied
// folder leaves them out.
std::vector<fs::path> without_never_shared(std::vector<fs::path> paths) {
  // Judged by the last component alone. A name that is not valid UTF-8 is kept in the list and is
  // not put to is_never_shared_name.
  std::erase_if(paths, [](const fs::path& path) {
    const auto name = path.filename().string();
    return core::is_valid_utf8(name) && core::is_never_shared_name(name);
  });
  return paths;
}

// What add_to_drive would copy but must not: Brennoak's data folder or a folder holding it.
std::expected<void, AppError> refuse_unsharable(const std::vector<fs::path>& paths,
                                                const fs::path& data_folder) {
  // Both sides are resolved before they are compared, so a symbolic link or a path with dots in it
  // is still recognised as the data folder. If the data folder itself cannot be resolved, its path
  // is used as given.
  std::error_code ec;
  auto data = fs::weakly_canonical(data_folder, ec);
  if (ec) data = data_folder;
  for (const auto& path : paths) {
    auto real = fs::weakly_canonical(path, ec);
    if (ec) continue;  // the copy's own checks tell the error
    if (real == data) {
      return std::unexpected(AppError(path.string() + " cannot be copied: it is Brennoak's data folder"));
    }
    // The data folder is the inner path here: this catches a chosen folder that holds it at some
    // depth. within is also true for equal paths, so the equality test has to come first for its
    // own message to be seen.
    if (within(data, real)) {
      return std::unexpected(
          AppError(path.string() + " cannot be copied: it contains Brennoak's data folder"));
    }
  }
  return {};
}

// The disk part of add_paths, run in blocking_step. A name clash and a lack of room come back as
// normal answers with a kind, already_there or does_not_fit, so the caller can tell them from
// errors; other failures are errors. The refusals all stand ahead of add_to_drive, so a refused
// request copies nothing, not even the paths that were fine.
std::expected<Json, AppError> add_paths_blocking_step(shell::App& app, const fs::path& folder,
                                                      core::store::StateStore& store,
                                                      core::disk::Disks& disks,
                                                      const fs::path& data_folder,
                                                      const core::VorleId& id,
                                                      const std::vector<fs::path>& chosen,
                                                      OnConflict on_conflict) {
  struct stat st {};
  // The marker file stands for the vorle being mounted. lstat looks at the name itself without
  // following a link, and a failure of whatever kind is answered as ejected.
  if (::lstat((folder / core::kDriveMarkerName).c_str(), &st) != 0) {
    return std::unexpected(AppError("the vorle is ejected; mount it first"));
  }
  // Has to stay ahead of disk_room, so that the room is measured after the clearing and not before
  // it.
  core::clear_cut_short_copies(folder);
  auto room = core::space::disk_room(disks, store, data_folder, folder);
  if (!room) return std::unexpected(AppError::from(room.error()));
  auto linked = store.linked_entries(id);
  if (!linked) return std::unexpected(AppError::from(linked.error()));
  // Linked entries are shared from where they are, so their names come from the store and not from
  // a listing of the folder. add_to_drive gets them as names already in use.
  std::vector<std::string> taken;
  for (const auto& e : *linked) taken.push_back(e.name);
  const auto paths = without_never_shared(chosen);
  // A folder holding the vorle (the home folder, say) is refused as on the vorle, before the
  // data folder it may hold too.
  if (auto r = core::check_not_on_vorle(folder, paths); !r) {
    return std::unexpected(AppError::from(r.error()));
  }
  if (auto r = refuse_unsharable(paths, data_folder); !r) return std::unexpected(r.error());
  // With no clash, Ask falls through and copies with replace off, just as KeepBoth does. With a
  // clash it returns the names before a byte is copied, and the request can be sent again with
  // keep_both or replace.
  if (on_conflict == OnConflict::Ask) {
    auto names = core::collect_names(folder, paths);
    if (!names.empty()) {
      Json out = Json::object();
      out["kind"] = "already_there";
      out["names"] = names;
      return out;
    }
  }
  // The lambda refers to this one reporter, so the time of the last report carries over between
  // calls even if the callback is copied. The reporter lives on this stack frame, so the callback
  // must not be kept after add_to_drive returns.
  CopyProgressReporter reporter(app, id);
  auto progress = [&reporter](std::uint64_t done, std::uint64_t total) { reporter(done, total); };
  auto copied = core::add_to_drive(folder, *room, taken, paths, on_conflict == OnConflict::Replace,
                                   progress);
  if (!copied) {
    // Only this error becomes an answer, carrying both figures from the failed copy; the rest go
    // through AppError::from below.
    if (auto* fit = copied.error().get<core::drive_copy_error::DoesNotFit>()) {
      Json out = Json::object();
      out["kind"] = "does_not_fit";
      out["needed"] = fit->needed;
      out["left"] = fit->left;
      return out;
    }
    return std::unexpected(AppError::from(copied.error()));
  }
  return Json{{"kind", "copied"}};
}

// Passes a notice to the vorle's running serving after its linked entries have changed. Nothing
// happens when the vorle has no slot, the slot is not On, or it holds no serving. serving_mu is
// held during notice(), so the slot cannot change under the call by code that takes the same lock.
void tell_serving(state::AppState& st, const core::VorleId& id) {
  std::lock_guard lock(st.serving_mu);
  auto it = st.serving.find(id);
  if (it == st.serving.end()) return;
  if (auto* on = std::get_if<ServingSlot::On>(&it->second.value); on && on->serving) {
    on->serving->notice();
  }
}

}  // namespace

// Checks the arguments, marks the copy as begun, and leaves the disk work to
// add_paths_blocking_step, whose answer or error is returned unchanged.
runtime::Task<Answer> add_paths(shell::App& app, const Args& args) {
  auto id = args.vorle_id();
  if (!id) co_return std::unexpected(id.error());
  auto texts = args.strings("paths");
  if (!texts) co_return std::unexpected(texts.error());
  auto answer = args.string_or_null("onConflict");
  if (!answer) co_return std::unexpected(answer.error());
  auto st = app.try_state<state::AppState>();
  if (!st) co_return std::unexpected(args.missing_state("state"));
  OnConflict on_conflict = OnConflict::Ask;
  // The outer value is the parse result and the inner one the optional text. A null answer leaves
  // Ask in place; any text other than the two below is refused, and that includes "ask".
  if (*answer) {
    if (**answer == "keep_both") {
      on_conflict = OnConflict::KeepBoth;
    } else if (**answer == "replace") {
      on_conflict = OnConflict::Replace;
    } else {
      co_return std::unexpected(std::string("That answer is not one of the choices."));
    }
  }
  // The copy is begun before is_busy is asked, so the check is made with the guard already held.
  // The guard is a local of the coroutine: it stays held across both co_awaits and is let go when
  // the coroutine ends, early returns included.
  auto guard = state::begin_copy(*st, *id);
  if (!guard) co_return std::unexpected(guard.error());
  if (busy::is_busy(*st, *id)) {
    co_return std::unexpected(std::string(
        "The vorle is being changed (renamed, moved, given a new link or removed); drop again "
        "once that is done."));
  }
  auto row = co_await state::core_blocking_vorle(app.runtime(), *st, *id);
  if (!row) co_return std::unexpected(words::window_text_for_error(row.error()));
  std::vector<fs::path> paths;
  for (const auto& text : *texts) paths.push_back(core::chosen_entry(text));
  auto store = st->store;
  auto disks = st->disks;
  fs::path data = st->data_folder;
  auto* target = &app;
  // The job keeps its own copies of the folder, id and paths, and its own copies of the store and
  // disks handles, so it does not refer to locals of the coroutine. The app goes in as a pointer
  // and must outlive the job.
  auto job = [target, folder = row->root_path, store, disks, data, vid = *id, paths, on_conflict] {
    return add_paths_blocking_step(*target, folder, *store, *disks, data, vid, paths,
                                   on_conflict);
  };
  auto done = co_await blocking_step(app.runtime(), std::move(job));
  // Sent whatever the outcome, since even a step that ends in an error may have changed the folder
  // before it stopped.
  app.emit("vorle-changed", nullptr);
  co_return done;
}

// Shares paths where they are by adding entries to the store; no file is copied. The paths are
// checked one by one in the job, and the store is written once, after the last has passed.
runtime::Task<Answer> link_paths(shell::App& app, const Args& args) {
  auto id = args.vorle_id();
  if (!id) co_return std::unexpected(id.error());
  auto texts = args.strings("paths");
  if (!texts) co_return std::unexpected(texts.error());
  auto st = app.try_state<state::AppState>();
  if (!st) co_return std::unexpected(args.missing_state("state"));
  if (busy::is_busy(*st, *id)) {
    co_return std::unexpected(
        std::string("The vorle is being changed; share it as it is once that is done."));
  }
  auto row = co_await state::core_blocking_vorle(app.runtime(), *st, *id);
  if (!row) co_return std::unexpected(words::window_text_for_error(row.error()));
  auto store = st->store;
  fs::path data = st->data_folder;
  auto job = [store, data, vid = *id, paths = *texts]() -> std::expected<void, AppError> {
    std::vector<core::store::LinkedEntry> accepted;
    for (const auto& path : paths) {
      // The entries accepted so far are handed in because the store does not hold them yet;
      // without them a path could not be checked against the earlier ones of the same request. If
      // the third of three paths is refused, two entries are in accepted and the store has gained
      // none.
      auto entry = core::check_new_paths(*store, vid, data, accepted, path, core::system_time_ms());
      if (!entry) {
        // A failure of the store is unwrapped, so that its own error is reported and not a refusal
        // of the path.
        if (auto* s = entry.error().get<core::LinkError::Store>()) {
          return std::unexpected(AppError::from(s->error));
        }
        return std::unexpected(AppError::from(entry.error()));
      }
      accepted.push_back(std::move(*entry));
    }
    // All or nothing: a failure half-way must not leave some of the paths shared unseen.
    if (auto r = store->add_linked_entries(vid, accepted); !r) {
      return std::unexpected(AppError::from(r.error()));
    }
    return {};
  };
  auto linked = co_await blocking_step(app.runtime(), std::move(job));
  if (!linked) co_return std::unexpected(linked.error());
  // Comes after the store has taken the entries, so the serving is not told of a change that was
  // refused.
  tell_serving(*st, *id);
  app.emit("vorle-changed", nullptr);
  co_return Json(nullptr);
}

// One name can stand for a linked entry or for something in the vorle's folder. The job's result
// says which was removed: true for a linked entry, false for one in the folder.
runtime::Task<Answer> remove_entry(shell::App& app, const Args& args) {
  auto id = args.vorle_id();
  if (!id) co_return std::unexpected(id.error());
  auto name = args.string("name");
  if (!name) co_return std::unexpected(name.error());
  auto st = app.try_state<state::AppState>();
  if (!st) co_return std::unexpected(args.missing_state("state"));
  auto row = co_await state::core_blocking_vorle(app.runtime(), *st, *id);
  if (!row) co_return std::unexpected(words::window_text_for_error(row.error()));
  // Mid-move the row's folder may name the Brennoak folder, which then holds the vorle itself.
  if (busy::is_busy(*st, *id)) co_return std::unexpected(std::string(busy::kBusy));
  auto store = st->store;
  auto job = [store, vid = *id, folder = row->root_path,
              entry = *name]() -> std::expected<bool, AppError> {
    auto linked = store->linked_entries(vid);
    if (!linked) return std::unexpected(AppError::from(linked.error()));
    for (const auto& e : *linked) {
      // Linked entries are tried first. When a linked entry has the name, its row in the store is
      // removed and the job ends there, so nothing of that name in the vorle's folder is touched.
      if (e.name != entry) continue;
      if (auto r = store->remove_linked_entry(vid, entry); !r) {
        return std::unexpected(AppError::from(r.error()));
      }
      return true;
    }
    // The marker, a running copy's temporary folder and the like are no entries of the vorle.
    if (core::is_never_shared_name(entry)) {
      return std::unexpected(AppError(entry + " is not on the vorle"));
    }
    // Reached only when no linked entry has the name and it is not one of the never-shared names,
    // so the marker cannot be deleted by this route.
    if (auto r = core::remove_named_entry(folder, entry); !r) {
      return std::unexpected(AppError::from(r.error()));
    }
    return false;
  };
  auto removed = co_await blocking_step(app.runtime(), std::move(job));
  if (!removed) co_return std::unexpected(removed.error());
  // Only a change to the linked entries is passed on to the serving; a removal from the folder
  // sends just the event below.
  if (*removed) tell_serving(*st, *id);
  app.emit("vorle-changed", nullptr);
  co_return Json(nullptr);
}

}  // namespace brennoak::app::commands
