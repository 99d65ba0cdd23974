/*
 * Keeps each own vorle's database row and its folder on disk in step, at start-up and on a rename.
 * Start-up lists the own vorles, sets up the device, searches by marker for folders that left
 * their recorded place, then has the waiting work finished; a step that reports a failure ends it.
 * A rename holds the setup lock and the vorle's share lock, makes its checks before it changes
 * bookmarks, folder or row, and undoes its steps when the store refuses. Both work on the data
 * folder, store and neighbours of one context, and turn failures into one error type.
 */
#include "core/vorle_home/vorle_home.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "core/drive/copy.h"
#include "core/download/saved_names/saved_names.h"
#include "core/drive_marker/drive_marker.h"
#include "core/lock_file/lock_file.h"
#include "core/paths/paths.h"
#include "core/vorle_folder/vorle_folder.h"

namespace brennoak::core {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

using E = VorleHomeError;
using namespace vorle_home_error;

std::expected<std::vector<store::OwnedVorle>, store::StoreError> list_own_vorles(
    store::StateStore& store) {
  auto all = store.list_owned_vorles();
  if (!all) return std::unexpected(all.error());
  std::vector<store::OwnedVorle> own;
  for (auto& v : *all) {
    if (v.kind == store::OwningProgram::App) own.push_back(std::move(v));
  }
  return own;
}

// Uses lstat, so a link counts as being there even when its target is gone, and a name held by a
// broken link is still taken.
bool lexists(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

// The rename text names only the two paths; the system's reason comes from cause(). The generic
// arm serves the store, key, lock and name errors, which bring their own message().
std::string VorleHomeError::message() const {
  return std::visit(
      Overload{
          [](const Shell& e) { return e.message; },
          [](const Refused& e) { return e.message; },
          [](const Rename& e) { return "cannot rename " + e.from.string() + " to " + e.to.string(); },
          [](const Io& e) { return "I/O error on " + e.path.string() + ": " + e.source.message(); },
          [](const auto& wrapped) { return wrapped.message(); },
      },
      value_);
}

std::optional<std::string> VorleHomeError::cause() const {
  using Cause = std::optional<std::string>;
  return std::visit(
      Overload{
          [](const store::StoreError& e) -> Cause {
            if (auto s = e.source()) return s->message;
            return std::nullopt;
          },
          [](const SecretStoreError& e) -> Cause {
            if (auto c = e.cause()) return c->message();
            return std::nullopt;
          },
          [](const KeyError& e) { return e.cause(); },
          [](const LockError& e) { return e.cause(); },
          [](const Rename& e) -> Cause { return e.source.message(); },
          [](const Io& e) -> Cause { return e.source.message(); },
          [](const auto&) -> Cause { return std::nullopt; },
      },
      value_);
}

// Has no generic arm, unlike message() and cause(): a type added to the error does not compile
// here until it gets its own text.
std::string VorleHomeError::debug() const {
  return std::visit(
      Overload{
          [](const store::StoreError& e) { return "Store(" + e.debug() + ")"; },
          [](const SecretStoreError& e) { return "Secret(" + e.debug() + ")"; },
          [](const KeyError& e) { return "Keys(" + e.debug() + ")"; },
          [](const LockError& e) { return "Lock(" + e.debug() + ")"; },
          [](const VorleNameError& e) { return "Name(" + quote(e.message()) + ")"; },
          [](const Shell& e) { return "Shell(" + quote(e.message) + ")"; },
          [](const Refused& e) { return "Refused(" + quote(e.message) + ")"; },
          [](const Rename& e) {
            return "Rename { from: " + quote(e.from.string()) + ", to: " + quote(e.to.string()) +
                   ", source: " + quote(e.source.message()) + " }";
          },
          [](const Io& e) {
            return "Io { path: " + quote(e.path.string()) + ", source: " + quote(e.source.message()) + " }";
          },
      },
      value_);
}

// Slashes are replaced before the test for dots and spaces, so "a/b\c" gives "a_b_c", while " .. .
// " has nothing else left and gives "Vorle". An empty name finds nothing either and ends the same
// way.
std::string vorle_folder_name(const std::string& name) {
  std::string folder = normalize_name(name);
  for (auto& c : folder) {
    if (c == '/' || c == '\\') c = '_';
  }
  if (folder.find_first_not_of(". ") == std::string::npos) return "Vorle";
  return download::savable_name(folder, true);
}

// home must not end in a slash: parent_path() of "/x/Brennoak/" is "/x/Brennoak", which would put
// the waiting folder inside the home folder.
std::filesystem::path moving_folder(const std::filesystem::path& home) {
  return home.parent_path() / kMovingFolderName;
}

namespace {
// A folder receiving a vorle is never taken for an own vorle's folder.
bool own_folder_of(const std::filesystem::path& folder, const VorleId& id) {
  return !lexists(folder / ".brennoak-received") && drive_marker_names(folder, id);
}
}  // namespace

// Tries the recorded place, the moving folder and the home folder's entries in that order and
// stops at the first match. Only the database learns a new place; row keeps the old one, so a
// caller must read it again.
std::expected<void, VorleHomeError> find_vorle_folder(VorleHomeContext& ctx,
                                                      const store::OwnedVorle& row) {
  auto home = ctx.neighbours.drive_root();
  if (!home) return std::unexpected(E(Shell{home.error()}));
  if (drive_marker_names(row.root_path, row.vorle_id)) return {};

  const auto moving = moving_folder(*home);
  struct stat st;
  if (::lstat(moving.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && own_folder_of(moving, row.vorle_id)) {
    const auto wanted = free_folder_name(*home, vorle_folder_name(row.name));
    auto moved = ctx.neighbours.make_drive_root(*home, moving, wanted);
    if (!moved) return std::unexpected(E(Shell{moved.error()}));
    // The folder has moved by now. If this write fails, the next start can still find it, since
    // the scan below matches its marker in the home folder.
    if (auto r = ctx.store.set_root_path(row.vorle_id, *moved); !r) return std::unexpected(E(r.error()));
    return {};
  }

  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(home->c_str()), ::closedir);
  // A home folder that cannot be opened counts as a vorle not found, not as a failure.
  if (!dir) return {};
  while (dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    // Without this, a marker in the home folder itself or in its parent could match.
    if (name == "." || name == "..") continue;
    const auto path = *home / name;
    // A link to a vorle's folder never becomes its place: a removal would delete through it.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!own_folder_of(path, row.vorle_id)) continue;
    if (auto r = ctx.store.set_root_path(row.vorle_id, path); !r) return std::unexpected(E(r.error()));
    return {};
  }
  return {};
}

std::expected<void, VorleHomeError> set_up_device(VorleHomeContext& ctx) {
  auto keys = ctx.neighbours.open_keys();
  if (!keys) return std::unexpected(E(Shell{keys.error()}));
  if (auto r = keyring_health_check(**keys); !r) return std::unexpected(E(r.error()));
  auto place = ctx.neighbours.check_key_place();
  if (!place) return std::unexpected(E(Shell{place.error()}));
  // The local holds the lock until the return, so open_device runs under it; the key checks come
  // before it and run without it.
  auto setup = setup_lock(ctx.data_dir);
  if (!setup) return std::unexpected(E(setup.error()));
  if (auto r = open_device(ctx.store, ctx.data_dir, **keys, *place); !r) return std::unexpected(E(r.error()));
  return {};
}

std::expected<std::vector<std::string>, VorleHomeError> startup_work(VorleHomeContext& ctx) {
  // What link previews left; a folder mounted inside or a link in its place is not followed.
  remove_path_quietly(ctx.data_dir / "previews");

  // Read before the device is set up, so a store that cannot be read ends start-up before the key
  // store is opened.
  auto own = list_own_vorles(ctx.store);
  if (!own) return std::unexpected(E(own.error()));
  if (auto r = set_up_device(ctx); !r) return std::unexpected(r.error());
  ctx.neighbours.remember_local_network_step();
  ctx.neighbours.drop_old_key_copies();
  for (const auto& row : *own) {
    if (auto r = find_vorle_folder(ctx, row); !r) return std::unexpected(r.error());
  }
  auto lines = ctx.neighbours.finish_waiting_work();
  if (!lines) return std::unexpected(E(Shell{lines.error()}));
  return std::move(*lines);
}

std::expected<std::optional<std::string>, VorleHomeError> rename_work(
    VorleHomeContext& ctx, const VorleId& id, const std::string& current_name,
    const std::filesystem::path& current_folder, const std::string& new_name) {
  auto setup = setup_lock(ctx.data_dir);
  if (!setup) return std::unexpected(E(setup.error()));
  auto share = share_lock(ctx.data_dir, id, current_name);
  if (!share) return std::unexpected(E(share.error()));

  auto own = list_own_vorles(ctx.store);
  if (!own) return std::unexpected(E(own.error()));
  std::vector<std::string> others;
  for (const auto& v : *own) {
    // The vorle's own name stays out, or a change from "Photos" to "photos" would clash with
    // itself.
    if (v.vorle_id != id) others.push_back(v.name);
  }
  auto cleaned = clean_vorle_name(new_name, others);
  if (!cleaned) return std::unexpected(E(cleaned.error()));

  // "/" has no relative part and a bare "Photos" has an empty parent path; neither has a folder
  // around it to rename in.
  const bool has_parent = current_folder.has_relative_path() && current_folder.has_parent_path() &&
                          current_folder.parent_path() != current_folder;
  std::filesystem::path parent;
  if (has_parent) {
    parent = current_folder.parent_path();
  } else {
    // The home folder only stands in here so that a name can be worked out; a folder without a
    // parent is still refused below, before anything changes.
    auto home = ctx.neighbours.drive_root();
    if (!home) return std::unexpected(E(Shell{home.error()}));
    parent = *home;
  }
  const std::string current_leaf = current_folder.filename().string();
  std::string chosen = vorle_folder_name(*cleaned);
  auto in_the_way = [&](const std::string& n) {
    return ctx.neighbours.other_name_in_the_way(parent, current_leaf, n);
  };
  if (in_the_way(chosen)) chosen = unique_name(chosen, in_the_way);

  // A vorle whose folder is the home folder itself would take everything in it along, so it is
  // refused.
  if (auto home = ctx.neighbours.drive_root(); home && same_path(absolute_path(current_folder), absolute_path(*home))) {
    return std::unexpected(E(Refused{"the vorle moves into the Brennoak folder first; try again"}));
  }
  if (!has_parent) return std::unexpected(E(Refused{current_folder.string() + " has no folder around it"}));

  const auto target = parent / chosen;
  const bool moves = target != current_folder;
  const std::string in_the_way_words = target.string() + " is in the way; choose another name";
  if (moves && lexists(target)) return std::unexpected(E(Refused{in_the_way_words}));

  // Removed while the folder is still at the old path; a failure here leaves folder and row as
  // they were.
  if (auto r = ctx.neighbours.remove_bookmarks(current_folder); !r) {
    return std::unexpected(E(Shell{r.error()}));
  }
  if (moves) {
    // Never replaces what appeared at the target since it was looked at.
    if (const int error = rename_no_replace(AT_FDCWD, current_folder.c_str(), AT_FDCWD, target.c_str());
        error != 0) {
      (void)ctx.neighbours.add_bookmarks(current_folder, current_name);
      if (error == EEXIST) return std::unexpected(E(Refused{in_the_way_words}));
      return std::unexpected(E(Rename{current_folder, target, IoError::from_errno(error)}));
    }
  }
  ctx.neighbours.set_drive_icon(target);
  std::optional<std::string> warning;
  if (auto r = ctx.neighbours.add_bookmarks(target, *cleaned); !r) warning = r.error();
  // A database that refuses the new place or name gets the folder back where its row says it
  // is, with its old bookmarks, so the two never disagree.
  auto undo = [&](bool place_stored) {
    (void)ctx.neighbours.remove_bookmarks(target);
    if (moves) {
      // The row goes back only once the folder has; if the folder cannot return, a stored new
      // place still names where it is.
      if (rename_no_replace(AT_FDCWD, target.c_str(), AT_FDCWD, current_folder.c_str()) == 0 &&
          place_stored) {
        (void)ctx.store.set_root_path(id, current_folder);
      }
    }
    ctx.neighbours.set_drive_icon(moves ? current_folder : target);
    (void)ctx.neighbours.add_bookmarks(current_folder, current_name);
  };
  if (moves) {
    if (auto r = ctx.store.set_root_path(id, target); !r) {
      undo(false);
      return std::unexpected(E(r.error()));
    }
  }
  // Runs even when the folder stays, since a new name can give the same folder name: "a/b" and
  // "a_b" both give "a_b". By now a move's new place is stored, so undo must reset that too.
  if (auto r = ctx.store.rename_owned(id, *cleaned); !r) {
    undo(true);
    return std::unexpected(E(r.error()));
  }
  return warning;
}

}  // namespace brennoak::core
