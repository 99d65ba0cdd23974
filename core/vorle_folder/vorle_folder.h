// The file-system steps of removing a vorle that must never harm anything else of the user's:
// the guard on which folder may be deleted at all, and the walk that deletes what the folder
// holds. The walk works relative to open folders (openat/fstatat/unlinkat with O_NOFOLLOW), so
// it never follows a symbolic link, never enters another file system, and a folder swapped for a
// link while the walk runs deletes nothing outside. Blocking: call on the blocking pool.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/ids/ids.h"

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

}  // namespace brennoak::core
