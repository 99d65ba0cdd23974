/*
 * Puts files and folder trees into one folder and lists or removes what lies there, using POSIX
 * calls on Linux and handing failures back as DriveCopyError values. add_to_drive first checks
 * where the chosen paths lie, their kind and their total size, then clears leftovers, then copies
 * each path under a temporary name and renames it into place, so a half-written copy does not
 * carry its final name. copy_tree recurses through folders and hands regular files to copy_file;
 * one CopyProgress goes by reference through the whole call and counts on from file to file. The
 * temporary and aside names link add_to_drive to clear_cut_short_copies, which finds by prefix
 * what an earlier call left. The two listings and remove_named_entry work on the folder as it
 * stands.
 */
#include "core/drive/copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string_view>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

#include "core/drive_marker/drive_marker.h"
#include "core/io/file_times.h"
#include "core/manifest/walk/walk.h"
#include "core/names/names.h"
#include "core/paths/paths.h"
#include "core/vorle_folder/vorle_folder.h"
#include "platform/log/log.h"

namespace brennoak::core {
namespace {

// Both ways of copying move at most this much per step, so a progress callback comes at least
// every 1 << 20 = 1048576 bytes copied.
constexpr std::size_t kChunk = 1 << 20;
constexpr const char* kTarget = "brennoak_core::drive::copy";

// The default argument reads errno at the place of the call. Use it straight after the failed
// call, and pass the code yourself when it comes from a std::error_code or a return value.
DriveCopyError io(const std::filesystem::path& path, int error = errno) {
  return DriveCopyError(drive_copy_error::Io{path, IoError::from_errno(error)});
}
DriveCopyError not_copyable(const std::filesystem::path& path, std::string reason) {
  return DriveCopyError(drive_copy_error::NotCopyable{path, std::move(reason)});
}

// Owns one descriptor and closes it on every way out of a scope. Copying is deleted because two
// owners would close the same number twice, and the second close could hit a descriptor opened in
// the meantime.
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

// The codes on which add_to_drive gives up the exchanging rename and moves the entries in two
// steps; any other code ends the call.
bool flags_refused(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP; }

// The names of a folder; nullopt (errno set) when it cannot be listed or an entry not read.
std::optional<std::vector<std::string>> list_names(const std::filesystem::path& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // must be zero before each call.
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return std::nullopt;
      break;
    }
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  return names;
}

// Looks at the entry itself, so a link whose target is gone still counts as present.
bool lexists(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Accepts a single path component only. Without the '/' and ".." checks, folder / name could lead
// out of the folder, and an absolute name would replace the folder altogether.
bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

// A failure midway leaves the partial destination behind; add_to_drive removes the whole temporary
// tree when it gets the error.
std::expected<void, DriveCopyError> copy_file(const std::filesystem::path& source,
                                              const std::filesystem::path& destination,
                                              CopyProgress& progress,
                                              const ProgressCallback& callback) {
  // copy_tree saw a regular file here, but it may have been swapped for a link since; O_NOFOLLOW
  // makes the open fail then instead of copying the link's target.
  Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.ok()) return std::unexpected(io(source));
  // O_EXCL refuses an existing destination, so nothing is overwritten. The mode 0666 less the
  // umask holds only until the fchmod at the end.
  Fd out(::open(destination.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.ok()) return std::unexpected(io(destination));
  auto advance = [&](std::size_t n) {
    progress.done += n;
    if (callback) callback(progress.done, progress.total);
  };
  // The kernel copies one chunk at a time where it can; progress still follows every chunk.
  bool copied_in_kernel = true;
  std::uint64_t in_kernel = 0;
  while (true) {
    // Null offsets make the kernel use and advance both descriptors' own positions, so each call
    // goes on where the last one stopped.
    ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, kChunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      // These codes lead to the read and write loop only while nothing has been copied, for
      // example EXDEV when the two files are on different file systems. After the first copied
      // byte the same codes are reported as errors.
      if (in_kernel == 0 && (error == EXDEV || error == EINVAL || error == ENOSYS ||
                             error == EOPNOTSUPP || error == EBADF)) {
        copied_in_kernel = false;
        break;
      }
      // Which side failed is not told; a read error is the source's only when writing works.
      return std::unexpected(io(error == ENOSPC || error == EDQUOT || error == EFBIG ? destination : source, error));
    }
    if (n == 0) break;
    in_kernel += static_cast<std::uint64_t>(n);
    advance(static_cast<std::size_t>(n));
  }
  if (!copied_in_kernel) {
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    // A file of 2.5 MiB takes three passes of 1048576, 1048576 and 524288 bytes, the third also
    // meeting the end. A file of exactly 2 MiB takes a third pass that reads nothing, writes
    // nothing and reports no progress.
    while (true) {
      // Fill one chunk; a read cut short by a signal is tried again.
      std::size_t got = 0;
      bool end = false;
      while (got < kChunk) {
        ssize_t n = ::read(in.get(), buffer.get() + got, kChunk - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(io(source));
        if (n == 0) {
          end = true;
          break;
        }
        got += static_cast<std::size_t>(n);
      }
      std::size_t written = 0;
      while (written < got) {
        ssize_t n = ::write(out.get(), buffer.get() + written, got - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(io(destination));
        // Without this a write that takes no bytes would repeat forever, as `written` would not
        // grow.
        if (n == 0) {
          return std::unexpected(DriveCopyError(drive_copy_error::Io{
              destination, IoError::custom(IoKind::Other, "failed to write whole buffer")}));
        }
        written += static_cast<std::size_t>(n);
      }
      if (got > 0) advance(got);
      if (end) break;
    }
  }
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return std::unexpected(io(source));
  // This has to follow the last write, since writing moves the modification time to now.
  if (int e = set_modification_time(out.get(), st.st_mtim); e != 0) return std::unexpected(io(destination, e));
  // Only the permission bits: set-user-id, set-group-id and sticky bits stay behind.
  if (::fchmod(out.get(), st.st_mode & 0777) != 0) return std::unexpected(io(destination));
  return {};
}

}  // namespace

// Stops at the first error and leaves what was copied so far to the caller. Folders do not take
// over the source's mode or time, so a read-only source folder can still be filled.
std::expected<void, DriveCopyError> copy_tree(const std::filesystem::path& source,
                                              const std::filesystem::path& destination,
                                              CopyProgress& progress,
                                              const ProgressCallback& callback) {
  struct stat st;
  if (::lstat(source.c_str(), &st) != 0) return std::unexpected(io(source));
  if (S_ISDIR(st.st_mode)) {
    // mkdir fails when the destination exists, so a tree is never merged into a folder already
    // there.
    if (::mkdir(destination.c_str(), 0777) != 0) return std::unexpected(io(destination));
    auto names = list_names(source);
    if (!names) return std::unexpected(io(source));
    for (const auto& name : *names) {
      // A name that is not valid UTF-8 is copied when it lies inside a chosen folder; add_to_drive
      // refuses it only for the chosen entry itself.
      if (is_valid_utf8(name) && is_never_shared_name(name)) continue;
      if (auto r = copy_tree(source / name, destination / name, progress, callback); !r) return r;
    }
    return {};
  }
  if (S_ISREG(st.st_mode)) return copy_file(source, destination, progress, callback);
  return {};  // links, devices, sockets and pipes are left out
}

void remove_path_quietly(const std::filesystem::path& path) { (void)remove_tree(path); }

// Must not run while a copy into the same folder is under way, as it would take that copy's
// temporary tree for a leftover.
void clear_cut_short_copies(const std::filesystem::path& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return;
  // Names are gathered first and acted on after the loop, so the folder does not change while it
  // is being read.
  std::vector<std::string> found, aside;
  while (dirent* e = ::readdir(dir.get())) {
    std::string name = e->d_name;
    if (!is_valid_utf8(name)) continue;
    if (name.starts_with(kCopyingPrefix)) found.push_back(std::move(name));
    else if (name.starts_with(kReplacedPrefix)) aside.push_back(std::move(name));
  }
  for (const auto& name : found) remove_path_quietly(folder / name);
  // An entry set aside by a replace cut short goes back to its name, unless the copy took it.
  for (const auto& name : aside) {
    // Cutting off the prefix gives the old name back: ".brennoak-replaced-a.txt" becomes "a.txt".
    const auto own = folder / name.substr(std::string_view(kReplacedPrefix).size());
    if (lexists(own)) {
      remove_path_quietly(folder / name);
    } else {
      (void)rename_no_replace(dirfd(dir.get()), name.c_str(), dirfd(dir.get()), own.filename().c_str());
    }
  }
}

std::expected<void, DriveCopyError> check_not_on_vorle(
    const std::filesystem::path& folder, const std::vector<std::filesystem::path>& paths) {
  std::error_code ec;
  // canonical resolves links, so a path that reaches the folder through a link is recognised too.
  // It needs the path to exist, and a failure is in `ec`, not errno.
  const auto f = std::filesystem::canonical(folder, ec);
  if (ec) return std::unexpected(io(folder, ec.value()));
  for (const auto& path : paths) {
    const auto p = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(io(path, ec.value()));
    // The second test catches a chosen folder that holds the vorle's folder: its copy would be
    // written into the tree being read.
    if (path_starts_with(p, f) || path_starts_with(f, p)) {
      return std::unexpected(not_copyable(path, "it is already on the vorle"));
    }
  }
  return {};
}

// std::filesystem gives an empty filename for a path ending in '/', so the slashes must go before
// the name is taken: "/a/dir//" becomes "/a/dir".
std::filesystem::path chosen_entry(const std::filesystem::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Names that cannot be used, such as the empty one of "/", are passed over here without an error;
// add_to_drive is what refuses them. Two paths ending in the same name give it twice.
std::vector<std::string> collect_names(const std::filesystem::path& folder,
                                       const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> names;
  for (const auto& path : paths) {
    const auto name = chosen_entry(path).filename().string();
    if (!is_valid_utf8(name) || !is_plain_name(name)) continue;
    if (lexists(folder / name)) names.push_back(name);
  }
  return names;
}

// The folder is not changed until all paths have passed the checks of place, kind and size. Names
// are checked only when a path's turn comes, so a bad name can end the call after earlier paths
// were placed.
std::expected<std::vector<std::string>, DriveCopyError> add_to_drive(
    const std::filesystem::path& folder, std::uint64_t room, const std::vector<std::string>& taken,
    const std::vector<std::filesystem::path>& paths, bool replace, const ProgressCallback& progress,
    const AfterSwap& after_swap, RenameCall rename) {
  if (auto r = check_not_on_vorle(folder, paths); !r) return std::unexpected(r.error());

  std::uint64_t total = 0;
  for (const auto& path : paths) {
    struct stat st;
    // lstat does not follow a link in the last component, so a chosen link is neither file nor
    // folder here and is refused below.
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(io(path));
    std::uint64_t size = 0;
    if (S_ISREG(st.st_mode)) {
      size = static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      auto under = bytes_under(path);
      if (!under) return std::unexpected(DriveCopyError(under.error()));
      size = *under;
    } else {
      return std::unexpected(not_copyable(path, "only files and folders can go on a vorle"));
    }
    // The sum stops at the maximum instead of wrapping, because a wrapped total would look small
    // and pass the check against `room`. With total at UINT64_MAX - 5 and size 10 the result is
    // UINT64_MAX.
    total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
  }
  // A total equal to `room` fits. Bytes that a replace will free are not subtracted here, as the
  // old entry and its copy exist side by side until the swap.
  if (total > room) {
    return std::unexpected(DriveCopyError(drive_copy_error::DoesNotFit{total, room}));
  }

  // Temporary names count from 0 again in every call, and copy_tree fails on an existing
  // destination, so an old ".brennoak-copying-0" would block the first copy.
  clear_cut_short_copies(folder);
  // Renames happen relative to this one open folder.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return std::unexpected(io(folder));
  struct stat folder_st;
  if (::fstat(dir.get(), &folder_st) != 0) return std::unexpected(io(folder));
  // Handed to remove_tree so that removing a replaced entry keeps to the folder's own file system.
  const dev_t folder_device = folder_st.st_dev;
  // Linked entries' names are told apart as the walk tells names apart: lower-cased.
  std::vector<std::string> linked;
  for (const auto& t : taken) linked.push_back(lower_case(t));
  auto is_linked = [&](const std::string& name) {
    return std::find(linked.begin(), linked.end(), lower_case(name)) != linked.end();
  };
  // Asks the folder afresh each time, so names placed earlier in this call count as well: of two
  // chosen files called "a.txt", the second finds the name taken.
  auto is_taken = [&](const std::string& name) {
    struct stat st;
    return is_linked(name) || ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  };

  CopyProgress state{0, total};
  std::vector<std::string> finals;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto path = chosen_entry(paths[i]);
    const std::string name = path.filename().string();
    if (!is_plain_name(name) || !is_valid_utf8(name)) {
      return std::unexpected(not_copyable(path, "its name is not valid text"));
    }
    // The temporary lies in the folder itself because a rename cannot cross file systems.
    const std::string temporary_name = kCopyingPrefix + std::to_string(i);
    const auto temporary = folder / temporary_name;
    if (auto r = copy_tree(path, temporary, state, progress); !r) {
      remove_path_quietly(temporary);
      return std::unexpected(r.error());
    }
    struct stat st;
    // A linked entry's name is not replaced even when asked: with "Photos" in `taken`, a chosen
    // "photos" goes on to the free-name search below, as does a name that nothing holds.
    if (replace && !is_linked(name) &&
        ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // Swap the new copy in, then remove the old entry under the temporary name: a crash in
      // between leaves the new entry whole, and the next clean-up takes the old one.
      int error = 0;
      // After a successful exchange the old entry is what lies at the temporary path; only the
      // two-step way changes this.
      std::filesystem::path old_entry = temporary;
      // `rename` is the function's parameter, not the C library call, and sets errno;
      // rename_no_replace below returns the error code instead.
      if (rename(dir.get(), temporary_name.c_str(), dir.get(), name.c_str(), RENAME_EXCHANGE) != 0) {
        error = errno;
        if (!flags_refused(error)) {
          remove_path_quietly(temporary);
          return std::unexpected(io(folder / name, error));
        }
        // No exchange here: the old entry steps aside under a name the clean-up puts back, the
        // copy takes its name, and only then is the old one removed.
        const std::string aside_name = kReplacedPrefix + name;
        if ((error = rename_no_replace(dir.get(), name.c_str(), dir.get(), aside_name.c_str(), rename)) != 0) {
          remove_path_quietly(temporary);
          return std::unexpected(io(folder / name, error));
        }
        // When the copy cannot take the name, the old entry is moved back before the copy is
        // dropped. If moving back fails too, it stays under the aside name, where
        // clear_cut_short_copies looks for it.
        if ((error = rename_no_replace(dir.get(), temporary_name.c_str(), dir.get(), name.c_str(), rename)) != 0) {
          (void)rename_no_replace(dir.get(), aside_name.c_str(), dir.get(), name.c_str(), rename);
          remove_path_quietly(temporary);
          return std::unexpected(io(folder / name, error));
        }
        old_entry = folder / aside_name;
      }
      if (after_swap) after_swap();
      std::vector<RemoveFailure> errors;
      remove_tree(old_entry, folder_device, errors);
      if (!errors.empty()) {
        // The copy has the name already: the replace is done, and what is left of the old entry
        // goes with the next clean-up of cut-short copies.
        const DriveCopyError failure(
            drive_copy_error::Io{errors.front().path, IoError::from_code(errors.front().error)});
        log::warn(kTarget, "the replaced entry could not be removed",
                  {log::field("path", old_entry.string()), log::field("error", failure.message())});
      }
      finals.push_back(name);
      continue;
    }
    const std::string final_name = unique_name(name, is_taken);
    // The name was free only at the moment of asking, so this rename must not replace either; on
    // an error just this copy is removed and the earlier ones stay.
    if (int error = rename_no_replace(dir.get(), temporary_name.c_str(), dir.get(), final_name.c_str(), rename);
        error != 0) {
      remove_path_quietly(temporary);
      return std::unexpected(io(folder / final_name, error));
    }
    finals.push_back(final_name);
  }
  return finals;
}

std::expected<std::vector<DriveEntry>, DriveCopyError> list_vorle_entries(
    const std::filesystem::path& folder) {
  auto names = list_names(folder);
  if (!names) return std::unexpected(io(folder));
  std::vector<DriveEntry> entries;
  for (const auto& name : *names) {
    if (!is_valid_utf8(name) || is_never_shared_name(name)) continue;
    const auto path = folder / name;
    struct stat st;
    // An entry that disappears after the names were read fails the whole listing.
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(io(path));
    if (S_ISDIR(st.st_mode)) {
      auto size = bytes_under(path);
      if (!size) return std::unexpected(DriveCopyError(size.error()));
      entries.push_back({name, *size, true});
    } else if (S_ISREG(st.st_mode)) {
      entries.push_back({name, static_cast<std::uint64_t>(st.st_size), false});
    }
  }
  // Names compare byte by byte, so capitals come before small letters: "Zebra" stands before
  // "apple".
  std::sort(entries.begin(), entries.end(),
            [](const DriveEntry& a, const DriveEntry& b) { return a.name < b.name; });
  return entries;
}

std::expected<VorleListing, DriveCopyError> list_vorle_entries_and_used(
    const std::filesystem::path& folder) {
  VorleListing out;
  // std::less<> lets find take a string_view, so a string is built only for a name seen for the
  // first time.
  std::map<std::string, std::uint64_t, std::less<>> below;  // bytes under each top-level name
  const std::string prefix = (folder / "").native();  // the walk's paths begin with it
  auto last = below.end();  // the walk goes depth first: files of one name come together
  auto walked = walk_root_sized(folder, [&](const std::filesystem::path& file, WalkedFileId,
                                            std::uint64_t size) -> std::expected<void, ManifestError> {
    // With the folder "/v" the prefix is "/v/", and "/v/a/b/c.txt" is counted under "a". A file
    // directly in the folder has no '/' left and is counted under its own name.
    std::string_view rest = file.native();
    rest.remove_prefix(std::min(prefix.size(), rest.size()));
    const std::string_view top = rest.substr(0, rest.find('/'));
    // `last` only saves a lookup while the name stays the same. If a name came back later, find
    // would return to its sum, so the result does not depend on the order.
    if (last == below.end() || last->first != top) {
      last = below.find(top);
      if (last == below.end()) last = below.emplace(std::string(top), 0).first;
    }
    auto& sum = last->second;
    sum = sum > UINT64_MAX - size ? UINT64_MAX : sum + size;
    out.used = out.used > UINT64_MAX - size ? UINT64_MAX : out.used + size;
    return {};
  });
  if (!walked) return std::unexpected(DriveCopyError(ShareError(walked.error())));
  // The names are read separately because the walk hands over files, and a folder without any
  // would otherwise be missed.
  auto names = list_names(folder);
  if (!names) return std::unexpected(io(folder));
  for (const auto& name : *names) {
    if (!is_valid_utf8(name) || is_never_shared_name(name)) continue;
    const auto path = folder / name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(io(path));
    if (S_ISDIR(st.st_mode)) {
      auto it = below.find(name);
      // A folder for which the walk reported no file has no sum and is listed with size 0.
      out.entries.push_back({name, it == below.end() ? 0 : it->second, true});
    } else if (S_ISREG(st.st_mode)) {
      out.entries.push_back({name, static_cast<std::uint64_t>(st.st_size), false});
    }
  }
  std::sort(out.entries.begin(), out.entries.end(),
            [](const DriveEntry& a, const DriveEntry& b) { return a.name < b.name; });
  return out;
}

std::expected<void, DriveCopyError> remove_named_entry(const std::filesystem::path& folder,
                                                       const std::string& name) {
  if (!is_plain_name(name)) {
    return std::unexpected(DriveCopyError(drive_copy_error::NotOnVorle{name}));
  }
  const auto path = folder / name;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(DriveCopyError(drive_copy_error::NotOnVorle{name}));
  }
  // Only the first failure's code is reported, against the entry's own path and not the path
  // inside it that failed.
  const auto errors = remove_tree(path);
  if (!errors.empty()) return std::unexpected(io(path, errors.front().error.value()));
  // A file system mounted at the name stays, and so does the folder holding it.
  if (lexists(path) && S_ISDIR(st.st_mode)) return std::unexpected(io(path, ENOTEMPTY));
  return {};
}

}  // namespace brennoak::core
