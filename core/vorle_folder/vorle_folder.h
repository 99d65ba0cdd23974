// The file-system steps of removing a vorle that must never harm anything else of the user's:
// the guard on which folder may be deleted at all, and the walk that deletes what the folder
// holds. The walk works relative to open folders (openat/fstatat/unlinkat with O_NOFOLLOW), so
// it never follows a symbolic link, never enters another file system, and a folder swapped for a
// link while the walk runs deletes nothing outside. Blocking: call on the blocking pool.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "core/drive_marker/drive_marker.h"
#include "core/errors/share_errors.h"
#include "core/ids/ids.h"
#include "core/secret/secret.h"
#include "core/store/sqlite/state_store.h"

namespace brennoak::core {

// One path the walk could not remove or read, in the order met.
struct RemoveFailure {
  std::filesystem::path path;
  std::error_code error;
};

// Deletes the path and, for a folder on the device `device`, everything in it, depth first. A
// folder on another device (a file system mounted inside) is left alone; a symbolic link is
// removed itself. Failures go into the list and do not stop the walk.
void remove_tree(const std::filesystem::path& path, dev_t device,
                 std::vector<RemoveFailure>& errors);

// The same walk, staying on the file system of the folder that holds the path; a missing path
// is one failure (ENOENT).
std::vector<RemoveFailure> remove_tree(const std::filesystem::path& path);

// The outcome of deleting a vorle's own folder.
struct FolderDeletion {
  enum class Kind {
    Deleted,    // everything but mounts inside is gone, marker included
    Untouched,  // the folder's marker does not name the vorle: nothing was touched
    Refused,    // a folder no vorle may have: nothing was deleted
    Io,         // a failure at `path`; the marker and the folder stay
  };
  Kind kind = Kind::Deleted;
  std::filesystem::path path;
  std::error_code error;
};

// Deletes a vorle's own folder when its marker names the vorle: every entry but the marker
// first, then the marker, then the empty folder (a failure of that last step is ignored). It
// refuses the file system's root, the home folder and any folder holding it, a folder holding
// the data folder or inside it, and the vorles' home folder ("Brennoak" in the home folder).
FolderDeletion delete_marked_folder(const std::filesystem::path& root_path, const VorleId& id,
                                    const std::filesystem::path& data_dir);

// "{root_path} cannot be a vorle's folder; nothing was deleted"
std::string refusal_message(const std::filesystem::path& root_path);

// The application's drive hook: given the vorle's row, takes its folder out of the file
// managers' bookmarks; answers the failure's message, or nothing.
using DriveHook = std::function<std::optional<std::string>(const store::OwnedVorle&)>;

// The last step of removing a vorle already marked as being removed, in this order: the drive
// hook; the folder (only a folder of this program, without a disk image, whose marker names the
// vorle; see delete_marked_folder; a folder that holds another owned vorle's folder or a linked
// entry of any owned vorle is refused, so removing one vorle never deletes another's files); the secret-store entries signing-key, vorle-key and, when
// the vorle has a node id of its own, node-key; the cache folder; the database rows. The first
// failure ends it and leaves the rest for a later attempt.
// Failures: Drive for the hook's message and for a refused folder (the vorle stays marked), Io,
// Secret, Store.
std::expected<void, VorleLifeError> delete_vorle_folder(store::StateStore& store,
                                                        SecretStore& secrets,
                                                        const std::filesystem::path& data_dir,
                                                        const store::OwnedVorle& row,
                                                        const DriveHook& drive_hook);

// Removes cache/<hex> in the data folder with everything in it; a missing one counts as removed.
std::expected<void, VorleLifeError> remove_vorle_cache(const std::filesystem::path& data_dir,
                                                          const VorleId& id);

// After a new link: true when the vorle's folder marker names the vorle (rewriting a marker
// that names an older link of it, followed through the retired links), or the vorle needs no
// marker; false when the marker names neither. `owned` holds every owned vorle, those being
// removed included. A failed marker write is Share.
std::expected<bool, VorleLifeError> rewrite_drive_marker(
    const store::OwnedVorle& row, const std::vector<store::RetiredVorle>& retired,
    const std::vector<store::OwnedVorle>& owned);

}  // namespace brennoak::core
