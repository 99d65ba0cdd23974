/*
 * Deletes a vorle's folder, cache, secrets and store row, and puts right a drive marker left by a
 * replaced vorle. Deletion works through open folder descriptors, entry by entry, without
 * following links below the starting folder or crossing into another file system.
 * delete_vorle_folder runs the whole removal and closes the store row last, so a failed step can
 * be tried again. The marker file decides whether a folder may be touched, and a set of refused
 * places guards the data and home folders even when the marker matches.
 */
#include "core/vorle_folder/vorle_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "core/drive_marker/drive_marker.h"
#include "core/paths/paths.h"

namespace brennoak::core {
namespace {

// Has to be called straight after the failing call, because any later system call, a close
// included, may overwrite errno.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// Sole owner of a descriptor, closed at the end of its scope. It cannot be copied, as two owners
// would close the same number twice; a negative value means nothing is open.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The names in an open folder ("." and ".." left out). On failure the error, and the names
// read so far.
std::vector<std::string> list_names(int folder_fd, std::error_code& error) {
  std::vector<std::string> names;
  // closedir closes the descriptor handed to fdopendir, so a duplicate is given and folder_fd
  // stays usable. The two share one read position, so a second listing through the same folder_fd
  // would start at the end.
  int copy = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    error = last_error();
    return names;
  }
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    error = last_error();
    ::close(copy);
    return names;
  }
  while (true) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) error = last_error();
      break;
    }
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  return names;
}

// Deletes one entry of an open folder, and for a folder its contents first. A failure is added to
// errors and the walk goes on with the siblings, so one stubborn file does not keep the rest.
// shown only serves the error reports; the work goes by parent_fd and name.
void remove_at(int parent_fd, const std::string& name, const std::filesystem::path& shown,
               dev_t device, std::vector<RemoveFailure>& errors) {
  struct stat st;
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    errors.push_back({shown, last_error()});
    return;
  }
  // A symbolic link ends up here too, since the stat did not follow it: the link is deleted and
  // its target stays.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent_fd, name.c_str(), 0) != 0) errors.push_back({shown, last_error()});
    return;
  }
  if (st.st_dev != device) return;  // a file system mounted inside stays as it is
  // O_NOFOLLOW makes the open fail if the name has become a link since the stat; a real folder put
  // in its place is caught by comparing device and inode below.
  Fd folder(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.ok()) {
    errors.push_back({shown, last_error()});
    return;
  }
  struct stat opened;
  if (::fstat(folder.get(), &opened) != 0) {
    errors.push_back({shown, last_error()});
    return;
  }
  // Swapped for another folder since it was looked at: not the one to walk.
  if (opened.st_dev != device || opened.st_ino != st.st_ino) return;
  std::error_code listing;
  // The names are all read before the first deletion, so the folder does not change under the
  // listing. After a listing error, those already read are still deleted.
  auto names = list_names(folder.get(), listing);
  if (listing) errors.push_back({shown, listing});
  for (const auto& child : names) remove_at(folder.get(), child, shown / child, device, errors);
  // What kept the folder is recorded already.
  ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
}

// An unset or empty HOME gives none, and refused then leaves out its home checks.
std::optional<std::filesystem::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return absolute_path(home);
}

// Tells whether a folder must not be deleted, whatever its marker says. With a home of /home/a, it
// refuses /, /home, /home/a and /home/a/Brennoak, but allows /home/a/Brennoak/x.
bool refused(const std::filesystem::path& folder, const std::filesystem::path& data,
             const std::optional<std::filesystem::path>& home) {
  if (folder.empty() || same_path(folder, "/") || !folder.has_relative_path()) return true;
  // Both directions count: a folder that holds the data folder, and one that lies inside it.
  if (path_starts_with(data, folder) || path_starts_with(folder, data)) return true;
  if (home) {
    if (path_starts_with(*home, folder)) return true;  // the home folder or one holding it
    if (same_path(folder, absolute_path(*home / "Brennoak"))) return true;  // holds the vorles' folders
  }
  return false;
}

}  // namespace

// Starts the walk at a path, on the file system the caller names. The last name must be a real
// one: "a/" has an empty filename and is rejected along with "." and "..". Links in the parent
// part are followed, a link in the last place is not.
void remove_tree(const std::filesystem::path& path, dev_t device,
                 std::vector<RemoveFailure>& errors) {
  auto parent = path.parent_path();
  auto name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    errors.push_back({path, std::make_error_code(std::errc::invalid_argument)});
    return;
  }
  // A bare name such as "x" has an empty parent, which stands for the current folder.
  Fd parent_fd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd.ok()) {
    errors.push_back({path, last_error()});
    return;
  }
  remove_at(parent_fd.get(), name, path, device, errors);
}

// Takes the device from the parent, so a path that is itself a mount point counts as another file
// system and is left alone.
std::vector<RemoveFailure> remove_tree(const std::filesystem::path& path) {
  std::vector<RemoveFailure> errors;
  const auto parent = path.parent_path();
  struct stat st;
  if (::stat(parent.empty() ? "." : parent.c_str(), &st) != 0) {
    errors.push_back({path, last_error()});
    return errors;
  }
  remove_tree(path, st.st_dev, errors);
  return errors;
}

std::string refusal_message(const std::filesystem::path& root_path) {
  return root_path.string() + " cannot be a vorle's folder; nothing was deleted";
}

FolderDeletion delete_marked_folder(const std::filesystem::path& root_path, const VorleId& id,
                                    const std::filesystem::path& data_dir) {
  using Kind = FolderDeletion::Kind;
  // Everything below works on this one open folder, so a folder swapped for another (or for a
  // link) after this point is never the one deleted.
  Fd folder(::open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.ok() || !drive_marker_names_at(folder.get(), id)) return {Kind::Untouched, {}, {}};

  const auto data = absolute_path(data_dir);
  const auto home = home_folder();
  // Where the folder actually opened lies, which differs from root_path when that leads through a
  // link. This relies on absolute_path resolving the /proc entry. Both spellings must pass the
  // check, so a link cannot hide a refused place.
  const auto opened = absolute_path("/proc/self/fd/" + std::to_string(folder.get()));
  if (refused(absolute_path(root_path), data, home) || refused(opened, data, home)) {
    return {Kind::Refused, {}, {}};
  }

  struct stat st;
  if (::fstat(folder.get(), &st) != 0) return {Kind::Io, root_path, last_error()};
  std::error_code listing;
  auto names = list_names(folder.get(), listing);
  if (listing) return {Kind::Io, root_path, listing};

  std::vector<RemoveFailure> errors;
  for (const auto& name : names) {
    // The marker is kept until the rest is gone: if a deletion fails, a later call still finds the
    // folder marked and can carry on.
    if (name == kDriveMarkerName) continue;
    remove_at(folder.get(), name, root_path / name, st.st_dev, errors);
  }
  // All entries were tried, but only the first failure is reported.
  if (!errors.empty()) return {Kind::Io, errors.front().path, errors.front().error};

  if (::unlinkat(folder.get(), kDriveMarkerName, 0) != 0) {
    return {Kind::Io, root_path / kDriveMarkerName, last_error()};
  }
  // The empty folder itself, only while its place still holds the folder that was walked.
  Fd parent(::open(opened.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat here;
  const auto name = opened.filename().string();
  // A failure from here on is not reported: with the marker gone the result is Deleted even if the
  // folder itself stays.
  if (parent.ok() && ::fstatat(parent.get(), name.c_str(), &here, AT_SYMLINK_NOFOLLOW) == 0 &&
      here.st_dev == st.st_dev && here.st_ino == st.st_ino) {
    ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
  }
  return {Kind::Deleted, {}, {}};
}

std::expected<void, VorleLifeError> remove_vorle_cache(const std::filesystem::path& data_dir,
                                                          const VorleId& id) {
  const auto cache = data_dir / "cache" / id.to_hex();
  struct stat st;
  if (::lstat(cache.c_str(), &st) != 0) {
    // A cache that is not there counts as removed, so a repeated removal gets past this step.
    if (errno == ENOENT) return {};
    return std::unexpected(VorleLifeError(vorle_life_error::Io{cache, IoError::last_os_error()}));
  }
  std::vector<RemoveFailure> errors;
  // Passes the cache folder's own device, unlike the overload that takes only a path and uses the
  // parent's.
  remove_tree(cache, st.st_dev, errors);
  if (!errors.empty()) {
    return std::unexpected(
        VorleLifeError(vorle_life_error::Io{errors.front().path, IoError::from_code(errors.front().error)}));
  }
  return {};
}

// Whether the folder holds the folder of another owned vorle (live or being removed) or a linked
// entry of any owned vorle.
std::expected<bool, store::StoreError> holds_others(store::StateStore& store,
                                                    const store::OwnedVorle& row) {
  auto live = store.list_owned_vorles();
  if (!live) return std::unexpected(live.error());
  auto removing = store.list_removing_vorles();
  if (!removing) return std::unexpected(removing.error());
  live->insert(live->end(), removing->begin(), removing->end());
  const auto folder = absolute_path(row.root_path);
  for (const auto& v : *live) {
    if (v.vorle_id != row.vorle_id && path_starts_with(absolute_path(v.root_path), folder)) {
      return true;
    }
    // Linked entries are checked for the row's own vorle as well; only the folder test above skips
    // it.
    auto linked = store.linked_entries(v.vorle_id);
    if (!linked) return std::unexpected(linked.error());
    for (const auto& e : *linked) {
      if (path_starts_with(absolute_path(e.path), folder)) return true;
    }
  }
  return false;
}

// Runs in a fixed order: drive hook, folder, secrets, cache, store row. Each failure returns at
// once, before finish_removal, so the row remains for another attempt.
std::expected<void, VorleLifeError> delete_vorle_folder(store::StateStore& store,
                                                        SecretStore& secrets,
                                                        const std::filesystem::path& data_dir,
                                                        const store::OwnedVorle& row,
                                                        const DriveHook& drive_hook) {
  using vorle_life_error::Drive;
  using E = VorleLifeError;
  if (auto failed = drive_hook(row)) return std::unexpected(E(Drive{*failed}));
  if (row.kind == store::OwningProgram::App && !row.image_path) {
    auto others = holds_others(store, row);
    if (!others) return std::unexpected(E(others.error()));
    // Others inside matter only while the marker names this vorle; otherwise delete_marked_folder
    // would leave the folder untouched anyway.
    if (*others && drive_marker_names(row.root_path, row.vorle_id)) {
      return std::unexpected(E(Drive{refusal_message(row.root_path)}));
    }
    auto r = delete_marked_folder(row.root_path, row.vorle_id, data_dir);
    switch (r.kind) {
      case FolderDeletion::Kind::Deleted:
      // Untouched is no error: the folder could not be opened or its marker does not name this
      // vorle, and the rest of the removal still goes on.
      case FolderDeletion::Kind::Untouched:
        break;
      case FolderDeletion::Kind::Refused:
        return std::unexpected(E(Drive{refusal_message(row.root_path)}));
      case FolderDeletion::Kind::Io:
        return std::unexpected(E(vorle_life_error::Io{r.path, IoError::from_code(r.error)}));
    }
  }
  std::vector<SecretName> names = {SecretName::signing_key(row.vorle_id),
                                   SecretName::vorle_key(row.vorle_id)};
  if (row.node_id) names.push_back(SecretName::vorle_node_key(row.vorle_id));
  for (const auto& name : names) {
    if (auto r = secrets.delete_entry(name); !r) return std::unexpected(E(r.error()));
  }
  if (auto r = remove_vorle_cache(data_dir, row.vorle_id); !r) return std::unexpected(r.error());
  if (auto r = store.finish_removal(row.vorle_id); !r) {
    return std::unexpected(E(r.error()));
  }
  return {};
}

// Answers true when the marker names the row, was rewritten to do so, or does not matter for a Cli
// row; false when it leads to no such link. Example: A was replaced by B and B by C, the row is C
// and the marker names A. From B the walk steps to C, which is owned, so the marker is rewritten
// to C.
std::expected<bool, VorleLifeError> rewrite_drive_marker(
    const store::OwnedVorle& row, const std::vector<store::RetiredVorle>& retired,
    const std::vector<store::OwnedVorle>& owned) {
  if (row.kind == store::OwningProgram::Cli) return true;
  if (drive_marker_names(row.root_path, row.vorle_id)) return true;
  auto is_owned = [&](const VorleId& id) {
    for (const auto& v : owned) {
      if (v.vorle_id == id) return true;
    }
    return false;
  };
  for (const auto& pair : retired) {
    // Follow the chain of links from the one that replaced `old` to an owned vorle.
    VorleId at = pair.replaced_by;
    // The step bound ends the walk when retired links form a circle, such as A to B and B to A.
    for (std::size_t steps = 0; !is_owned(at) && steps < retired.size(); ++steps) {
      const store::RetiredVorle* next = nullptr;
      for (const auto& r : retired) {
        if (r.vorle_id == at) {
          next = &r;
          break;
        }
      }
      if (next == nullptr) break;
      at = next->replaced_by;
    }
    // Ownership is asked again because the walk can also stop at a missing link or at the step
    // bound.
    if (at == row.vorle_id && is_owned(at) && drive_marker_names(row.root_path, pair.vorle_id)) {
      auto written = write_drive_marker(row.root_path, row.vorle_id);
      if (!written) return std::unexpected(VorleLifeError(written.error()));
      return true;
    }
  }
  return false;
}

}  // namespace brennoak::core
