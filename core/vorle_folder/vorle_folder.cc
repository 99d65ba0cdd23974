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

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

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

void remove_at(int parent_fd, const std::string& name, const std::filesystem::path& shown,
               dev_t device, std::vector<RemoveFailure>& errors) {
  struct stat st;
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    errors.push_back({shown, last_error()});
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent_fd, name.c_str(), 0) != 0) errors.push_back({shown, last_error()});
    return;
  }
  if (st.st_dev != device) return;  // a file system mounted inside stays as it is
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
  auto names = list_names(folder.get(), listing);
  if (listing) errors.push_back({shown, listing});
  for (const auto& child : names) remove_at(folder.get(), child, shown / child, device, errors);
  // What kept the folder is recorded already.
  ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
}

std::optional<std::filesystem::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return absolute_path(home);
}

bool refused(const std::filesystem::path& folder, const std::filesystem::path& data,
             const std::optional<std::filesystem::path>& home) {
  if (folder.empty() || same_path(folder, "/") || !folder.has_relative_path()) return true;
  if (path_starts_with(data, folder) || path_starts_with(folder, data)) return true;
  if (home) {
    if (path_starts_with(*home, folder)) return true;  // the home folder or one holding it
    if (same_path(folder, absolute_path(*home / "Brennoak"))) return true;  // holds the vorles' folders
  }
  return false;
}

}  // namespace

void remove_tree(const std::filesystem::path& path, dev_t device,
                 std::vector<RemoveFailure>& errors) {
  auto parent = path.parent_path();
  auto name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    errors.push_back({path, std::make_error_code(std::errc::invalid_argument)});
    return;
  }
  Fd parent_fd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd.ok()) {
    errors.push_back({path, last_error()});
    return;
  }
  remove_at(parent_fd.get(), name, path, device, errors);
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
    if (name == kDriveMarkerName) continue;
    remove_at(folder.get(), name, root_path / name, st.st_dev, errors);
  }
  if (!errors.empty()) return {Kind::Io, errors.front().path, errors.front().error};

  if (::unlinkat(folder.get(), kDriveMarkerName, 0) != 0) {
    return {Kind::Io, root_path / kDriveMarkerName, last_error()};
  }
  // The empty folder itself, only while its place still holds the folder that was walked.
  Fd parent(::open(opened.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat here;
  const auto name = opened.filename().string();
  if (parent.ok() && ::fstatat(parent.get(), name.c_str(), &here, AT_SYMLINK_NOFOLLOW) == 0 &&
      here.st_dev == st.st_dev && here.st_ino == st.st_ino) {
    ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
  }
  return {Kind::Deleted, {}, {}};
}

}  // namespace brennoak::core
