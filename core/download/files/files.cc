#include "core/download/files/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/io/file_times.h"
#include "core/paths/paths.h"
#include "platform/encoding/hex.h"
#include "platform/log/log.h"

namespace brennoak::core::download {
namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// The marker names are handed to the *at calls as they are.
static_assert(kPartialName.data()[kPartialName.size()] == '\0' && kHereName.data()[kHereName.size()] == '\0');
constexpr std::string_view kFilesTarget = "brennoak_core::download::files";
constexpr std::string_view kReceiveTarget = "brennoak_core::download::receive";

fs::path joined(const fs::path& folder, std::string_view relative) {
  fs::path out = folder;
  for (auto part : split_path(relative)) out /= fs::path(std::string(part));
  return out;
}

// The folder of the walk's stopping point, for messages: the receive folder and the components
// up to and including `depth`.
fs::path prefix_path(const fs::path& folder, std::string_view relative, std::size_t depth) {
  fs::path out = folder;
  auto parts = split_path(relative);
  for (std::size_t i = 0; i <= depth && i < parts.size(); ++i) out /= fs::path(std::string(parts[i]));
  return out;
}

int sync_folder(int folder_fd) {
  int fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = ::fsync(fd);
  int e = rc == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

// The folder the temporary file is in: the receive folder's partial folder opened no-follow
// when it is that one, else the caller's folder as given.
// `owned` keeps a folder opened here.
std::expected<int, DownloadError> temp_folder(const ReceiveRoot& root, const fs::path& temp_file,
                                             int partial_fd, Fd& owned) {
  if (partial_fd >= 0 && in_partial_folder(root.path(), temp_file)) return partial_fd;
  fs::path parent = temp_file.parent_path();
  int fd = ::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_at(temp_file, errno));
  owned = Fd(fd);
  return fd;
}

// The opened partial folder is ours while its here mark is a regular file in it.
bool has_here_mark(int folder_fd) {
  struct stat st {};
  return ::fstatat(folder_fd, kHereName.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

std::expected<Fd, DownloadError> marked(Fd folder, const fs::path& shown) {
  if (!has_here_mark(folder.get())) return std::unexpected(io_error_at(shown, ENOENT));
  return folder;
}

std::expected<Fd, DownloadError> open_partial(const ReceiveRoot& root) {
  const fs::path partial = root.path() / kPartialName;
  int fd = ::openat(root.fd(), kPartialName.data(), kFolderFlags);
  if (fd < 0) return std::unexpected(io_error_at(partial, ENOENT));
  return marked(Fd(fd), partial);
}

// The partial folder a caller opened (see LandingAids), its mark looked at again.
std::expected<Fd, DownloadError> held_partial(const ReceiveRoot& root, int partial_fd) {
  const fs::path partial = root.path() / kPartialName;
  int fd = ::fcntl(partial_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(io_error_at(partial, errno));
  return marked(Fd(fd), partial);
}

// An own copy found with its stamp unchanged where change times are not kept: it is still ours
// only if its content is still the recorded one. With no record given the stamp alone decides;
// with a record but no cipher to hash with, it cannot be told and is kept.
bool own_copy_content_unchanged(int parent, const std::string& name, std::string_view place,
                                const fs::path& path, const PlaceState& expected, const LandingAids& aids) {
  if (!expected.recorded) return true;
  if (!aids.cipher) return false;
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  Fd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || file_stamp(st) != expected.stamp) return false;
  auto hashed = core::detail::hash_open_file(std::string(place), path, fd, aids.cipher, nullptr, std::nullopt);
  return hashed && hashed->entry.blob_hash == *expected.recorded;
}

}  // namespace

std::expected<void, DownloadError> FolderSyncs::add(int folder_fd, const fs::path& receive_folder,
                                                    std::string_view place) {
  // Most landings find their folder kept already: its shown path is made only for a new one.
  auto shown = [&] { return joined(receive_folder, place).parent_path(); };
  struct stat st {};
  if (::fstat(folder_fd, &st) != 0) return std::unexpected(io_error_at(shown(), errno));
  return add(folder_fd, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
             receive_folder, place);
}

std::expected<void, DownloadError> FolderSyncs::add(int folder_fd, std::uint64_t dev, std::uint64_t ino,
                                                    const fs::path& receive_folder, std::string_view place) {
  std::lock_guard lock(mutex_);
  auto key = std::make_pair(dev, ino);
  if (folders_.contains(key)) return {};
  int fd = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(io_error_at(joined(receive_folder, place).parent_path(), errno));
  folders_.emplace(key, std::make_pair(Fd(fd), joined(receive_folder, place).parent_path()));
  return {};
}

std::expected<void, DownloadError> FolderSyncs::flush() {
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::pair<Fd, fs::path>> folders;
  {
    std::lock_guard lock(mutex_);
    folders.swap(folders_);
  }
  std::optional<DownloadError> failed;
  std::uint64_t done = 0;
  for (auto& [key, folder] : folders) {
    if (int e = sync_folder(folder.first.get()); e != 0) {
      if (!failed) failed = io_error_at(folder.second, e);
    } else {
      ++done;
    }
  }
  {
    std::lock_guard lock(mutex_);
    synced_ += done;
  }
  if (failed) return std::unexpected(*failed);
  return {};
}

std::size_t FolderSyncs::pending() const {
  std::lock_guard lock(mutex_);
  return folders_.size();
}

std::uint64_t FolderSyncs::synced() const {
  std::lock_guard lock(mutex_);
  return synced_;
}

std::string_view place_state_word(PlaceState::Kind kind) {
  switch (kind) {
    case PlaceState::Free: return "free";
    case PlaceState::OwnCopy: return "own-copy";
    case PlaceState::InPlace: return "in-place";
    case PlaceState::Occupied: return "occupied";
    case PlaceState::Unsavable: return "unsavable";
    case PlaceState::LeftOut: return "left-out";
  }
  return "free";
}

ReceiveContext::ReceiveContext(const fs::path& folder, std::shared_ptr<const Cipher> cipher,
                               const Manifest* manifest)
    : root_(ReceiveRoot::open(folder)), looks_(root_), cipher_(std::move(cipher)), manifest_(manifest) {}

std::expected<fs::path, DownloadError> join_without_links(const fs::path& folder, std::string_view relative) {
  return join_without_links(ReceiveRoot::open(folder), relative);
}

std::expected<fs::path, DownloadError> join_without_links(const ReceiveRoot& root, std::string_view relative) {
  const fs::path& folder = root.path();
  if (root.fd() >= 0) {
    std::vector<Fd> held;
    Reach r = root.walk(relative, false, held);
    if (r.kind == Reach::Kind::Link) return std::unexpected(refusing_to_write(relative, kThroughLink));
    if (r.kind == Reach::Kind::Folder) {
      struct stat st {};
      if (::fstatat(r.parent, r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return std::unexpected(refusing_to_write(relative, kThroughLink));
      }
    }
  }
  return joined(folder, relative);
}

std::expected<fs::path, DownloadError> walk_path_no_links(ReceiveContext& context, std::string_view relative) {
  if (context.looks().look(relative).kind == Look::Kind::Link) {
    return std::unexpected(refusing_to_write(relative, kThroughLink));
  }
  return joined(context.folder(), relative);
}

namespace {

// Every component a plain file or folder name: none empty, "." or "..", no NUL or backslash.
bool plain_relative_path(std::string_view relative) {
  for (std::size_t at = 0; at != std::string_view::npos;) {
    const auto part = next_name(relative, at);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos ||
        part.find('\\') != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::expected<void, DownloadError> check_listing_paths(const Manifest& manifest) {
  for (const auto& e : manifest.entries) {
    if (!plain_relative_path(e.path)) return std::unexpected(refusing_to_write(e.path, kNotPlain));
  }
  return {};
}

bool in_partial_folder(const fs::path& receive_folder, const fs::path& file) {
  // Told from the texts first, as a round joins them: most landings never parse a path here.
  std::string_view rest = file.native();
  const std::string_view folder = receive_folder.native();
  if (!folder.empty() && rest.starts_with(folder)) {
    rest.remove_prefix(folder.size());
    if (rest.starts_with('/') && rest.substr(1).starts_with(kPartialName)) {
      rest.remove_prefix(1 + kPartialName.size());
      if (rest.starts_with('/') && rest.size() > 1 && rest.find('/', 1) == std::string_view::npos) return true;
    }
  }
  return file.has_filename() &&
         file.parent_path().lexically_normal() == (receive_folder / kPartialName).lexically_normal();
}

std::expected<Fd, DownloadError> open_partial_folder(const fs::path& partial_folder) {
  fs::path parent = partial_folder.parent_path();
  int pfd = ::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) return std::unexpected(io_error_at(partial_folder, ENOENT));
  Fd parent_fd(pfd);
  int fd = ::openat(pfd, partial_folder.filename().c_str(), kFolderFlags);
  if (fd < 0) return std::unexpected(io_error_at(partial_folder, ENOENT));
  return marked(Fd(fd), partial_folder);
}

LandingFolders::LandingFolders(fs::path receive_folder)
    : receive_folder_(std::move(receive_folder)), partial_folder_(receive_folder_ / kPartialName) {}

bool LandingFolders::open() {
  if (open_.load(std::memory_order_acquire)) return true;
  std::lock_guard lock(opening_);
  if (open_.load(std::memory_order_relaxed)) return true;
  ReceiveRoot root = ReceiveRoot::open(receive_folder_);
  if (root.fd() < 0) return false;
  int fd = ::openat(root.fd(), kPartialName.data(), kFolderFlags);
  if (fd < 0) return false;
  Fd partial(fd);
  if (::fstat(root.fd(), &root_st_) != 0 || ::fstat(partial.get(), &partial_st_) != 0) return false;
  root_ = std::move(root);
  partial_ = std::move(partial);
  open_.store(true, std::memory_order_release);
  return true;
}

const ReceiveRoot* LandingFolders::root() { return open() ? &root_ : nullptr; }

Reach LandingFolders::walk(std::string_view place, std::vector<std::shared_ptr<const Known>>& hold,
                          std::optional<std::pair<std::uint64_t, std::uint64_t>>& id) {
  hold.clear();
  id = std::pair(static_cast<std::uint64_t>(root_st_.st_dev), static_cast<std::uint64_t>(root_st_.st_ino));
  // Most landings go to a folder an earlier one went to: one look per folder on the way, where
  // opening it afresh takes an open and a close, and its sync a look of its own.
  int cur = root_.fd();
  std::size_t at = 0;
  std::string_view name = next_name(place, at);
  bool all_known = true;
  for (; at != std::string_view::npos; name = next_name(place, at)) {
    std::shared_ptr<const Known> known;
    {
      std::lock_guard lock(known_mutex_);
      if (auto it = known_.find(std::string(place.substr(0, at - 1))); it != known_.end()) known = it->second;
    }
    struct stat st {};
    if (!known || ::fstatat(cur, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_dev) != known->dev || static_cast<std::uint64_t>(st.st_ino) != known->ino) {
      all_known = false;
      break;
    }
    cur = known->fd.get();
    id = std::pair(known->dev, known->ino);
    hold.push_back(std::move(known));
  }
  Reach r;
  if (all_known) {
    r.kind = Reach::Kind::Folder;
    r.parent = cur;
    r.name = std::string(name);
    r.depth = hold.size();
    return r;
  }
  hold.clear();
  std::vector<Fd> held;
  r = root_.walk(place, false, held);
  if (r.kind != Reach::Kind::Folder) return r;
  // Kept for the next landings, each folder under the path of the way up to it.
  std::size_t end = 0;
  for (auto& fd : held) {
    end = place.find('/', end);
    struct stat st {};
    const bool seen = ::fstat(fd.get(), &st) == 0;
    auto folder = std::make_shared<Known>(Known{std::move(fd), static_cast<std::uint64_t>(st.st_dev),
                                                static_cast<std::uint64_t>(st.st_ino)});
    // One that cannot be looked at is only held: its sync looks again and tells.
    id.reset();
    if (seen) {
      id = std::pair(folder->dev, folder->ino);
      std::lock_guard lock(known_mutex_);
      if (known_.size() >= kKnownFolders) known_.clear();
      known_.insert_or_assign(std::string(place.substr(0, end)), folder);
    }
    hold.push_back(std::move(folder));
    ++end;
  }
  return r;
}

std::expected<int, DownloadError> LandingFolders::check_mark(int partial_fd) {
  if (partial_fd < 0 || !open_.load(std::memory_order_acquire) || partial_fd != partial_.get()) return check();
  if (!has_here_mark(partial_fd)) return std::unexpected(io_error_at(partial_folder_, ENOENT));
  return partial_fd;
}

std::expected<int, DownloadError> LandingFolders::check() {
  auto gone = [&] { return std::unexpected(io_error_at(partial_folder_, ENOENT)); };
  auto same = [](const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; };
  if (!open()) return gone();
  // Looked at again for every landing: the folders may have been moved, replaced or swapped for
  // links since they were opened.
  struct stat st {};
  if (::stat(receive_folder_.c_str(), &st) != 0 || !same(st, root_st_)) return gone();
  if (::fstatat(root_.fd(), kPartialName.data(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(st.st_mode) || !same(st, partial_st_)) {
    return gone();
  }
  if (!has_here_mark(partial_.get())) return gone();
  return partial_.get();
}

std::expected<void, DownloadError> check_here_mark(const fs::path& partial_folder) {
  auto opened = open_partial_folder(partial_folder);
  if (!opened) return std::unexpected(opened.error());
  return {};
}

std::expected<std::optional<FileStamp>, DownloadError> partial_path(std::string_view place,
                                                                    const fs::path& temp_file,
                                                                    const fs::path& receive_folder,
                                                                    const PlaceState& expected,
                                                                    const LandingAids& aids) {
  // Refused whole before the walk makes a folder for its first components.
  if (!plain_relative_path(place)) return std::unexpected(refusing_to_write(place, kNotPlain));
  LandingFolders* folders = aids.folders && aids.folders->receive_folder() == receive_folder ? aids.folders : nullptr;
  const ReceiveRoot* held_root = folders ? folders->root() : nullptr;
  ReceiveRoot opened;
  if (!held_root) {
    opened = ReceiveRoot::open(receive_folder);
    if (opened.fd() < 0) return std::unexpected(io_error_at(receive_folder, opened.error()));
  }
  const ReceiveRoot& root = held_root ? *held_root : opened;
  std::vector<Fd> held;
  std::vector<std::shared_ptr<const LandingFolders::Known>> known;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> folder_id;
  Reach first = held_root ? folders->walk(place, known, folder_id) : root.walk(place, false, held);
  if (first.kind == Reach::Kind::Link) return std::unexpected(refusing_to_write(place, kThroughLink));
  // Only an own copy may be replaced, so only then is the place looked at before the move:
  // for any other, the move itself refuses whatever is there and the look comes after it.
  const bool walked_whole = first.kind == Reach::Kind::Folder;
  const bool may_replace = expected.kind == PlaceState::OwnCopy;
  // Nothing at the place when the walk found every folder there: the move below refuses to
  // replace anything that came since, so the place is not looked at a second time.
  bool absent_at_first = false;
  if (walked_whole && may_replace) {
    struct stat st {};
    if (::fstatat(first.parent, first.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return std::unexpected(refusing_to_write(place, kThroughLink));
    } else {
      absent_at_first = errno == ENOENT;
    }
  }
  std::expected<Fd, DownloadError> partial = Fd();
  int partial_fd = -1;
  if (folders) {
    auto checked = folders->check_mark(aids.partial_fd);
    if (!checked) return std::unexpected(checked.error());
    partial_fd = *checked;
  } else {
    partial = aids.partial_fd >= 0 ? held_partial(root, aids.partial_fd) : open_partial(root);
    if (!partial) return std::unexpected(partial.error());
    partial_fd = partial->get();
  }

  // Folders are made one at a time, each opened again without following a link, so the walk
  // that makes them is also the second check of the way. When every folder was there, the
  // first walk's folders, opened without following a link, are the way: everything below is
  // done relative to them, so a folder swapped since cannot redirect it.
  Reach r = first.kind == Reach::Kind::Folder ? std::move(first) : root.walk(place, true, held);
  if (!walked_whole) folder_id.reset();
  switch (r.kind) {
    case Reach::Kind::Folder:
      break;
    case Reach::Kind::Link:
      return std::unexpected(refusing_to_write(place, kThroughLink));
    case Reach::Kind::NotFolder:
      return std::unexpected(io_error_at(prefix_path(receive_folder, place, r.depth), EEXIST));
    case Reach::Kind::Missing:
    case Reach::Kind::Failed:
      return std::unexpected(io_error_at(prefix_path(receive_folder, place, r.depth), r.error ? r.error : ENOENT));
  }
  Fd temp_owned;
  auto tdir = temp_folder(root, temp_file, partial_fd, temp_owned);
  if (!tdir) return std::unexpected(tdir.error());
  const char* temp_name = file_name_of(temp_file);
  // Named only in errors: not made for a landing that has none.
  auto place_path = [&] { return joined(receive_folder, place); };

  const bool unnamed = aids.temp_fd >= 0;
  auto drop_temp = [&]() -> std::expected<std::optional<FileStamp>, DownloadError> {
    if (unnamed) return std::optional<FileStamp>{};  // gone with its descriptor
    if (::unlinkat(*tdir, temp_name, 0) != 0 && errno != ENOENT) {
      return std::unexpected(io_error_at(temp_file, errno));
    }
    return std::optional<FileStamp>{};
  };

  // One link into the place's folder: a rename out of the shared partial folder would take
  // the file system's rename lock and both folders' locks.
  auto move = [&] {
    return unnamed ? link_unnamed_file(aids.temp_fd, r.parent, r.name.c_str())
                   : rename_no_replace(*tdir, temp_name, r.parent, r.name.c_str());
  };
  struct stat st {};
  const bool moved_unlooked = !may_replace && move() == 0;
  bool absent = absent_at_first || moved_unlooked;
  if (!absent && ::fstatat(r.parent, r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return drop_temp();
    absent = true;
  }
  if (absent) {
    if (!moved_unlooked) {
      int e = move();
      if (e == EEXIST) return drop_temp();  // someone made a file there after the look: it stays
      if (e != 0) return std::unexpected(io_error_at(place_path(), e));
    }
  } else if (S_ISLNK(st.st_mode) && walked_whole && !may_replace) {
    // What the look before the move found refused, as it would have been then.
    return std::unexpected(refusing_to_write(place, kThroughLink));
  } else if (S_ISREG(st.st_mode) && expected.kind == PlaceState::OwnCopy && file_stamp(st) == expected.stamp) {
    if (!change_time_kept(st) &&
        !own_copy_content_unchanged(r.parent, r.name, place, place_path(), expected, aids)) {
      return drop_temp();  // edited within one time step, or it cannot be told: it stays
    }
    // Replacing takes a rename: the file gets its name in the partial folder first.
    if (unnamed) {
      if (::unlinkat(*tdir, temp_name, 0) != 0 && errno != ENOENT) {
        return std::unexpected(io_error_at(temp_file, errno));
      }
      if (int e = link_unnamed_file(aids.temp_fd, *tdir, temp_name); e != 0) {
        return std::unexpected(io_error_at(temp_file, e));
      }
    }
    if (::renameat(*tdir, temp_name, r.parent, r.name.c_str()) != 0) {
      return std::unexpected(io_error_at(place_path(), errno));
    }
  } else {
    return drop_temp();
  }
  // An unnamed file is still open: its own status is the placed file's, whatever the name
  // holds by now.
  if (unnamed ? ::fstat(aids.temp_fd, &st) != 0 : ::fstatat(r.parent, r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(io_error_at(place_path(), errno));
  }
  FileStamp landed = file_stamp(st);
  // Without this a power loss can lose the rename while the new stamp is already recorded.
  if (aids.syncs) {
    auto kept = folder_id ? aids.syncs->add(r.parent, folder_id->first, folder_id->second, receive_folder, place)
                          : aids.syncs->add(r.parent, receive_folder, place);
    if (!kept) return std::unexpected(kept.error());
  } else if (int e = sync_folder(r.parent); e != 0) {
    return std::unexpected(io_error_at(place_path().parent_path(), e));
  }
  return std::optional<FileStamp>(landed);
}

std::expected<CopyOutcome, DownloadError> partial_file_state(
    std::string_view place, std::uint64_t size, std::uint64_t mtime, std::string_view source_place,
    const FileStamp& source_stamp, const fs::path& temp_file, const fs::path& receive_folder,
    const PlaceState& expected, const LandingAids& aids) {
  ReceiveRoot root = ReceiveRoot::open(receive_folder);
  if (root.fd() < 0) return CopyOutcome(SourceUnusable{});
  std::vector<Fd> held;
  Reach r = root.walk(source_place, false, held);
  if (r.kind != Reach::Kind::Folder) return CopyOutcome(SourceUnusable{});
  int sfd = ::openat(r.parent, r.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (sfd < 0) return CopyOutcome(SourceUnusable{});
  Fd source(sfd);
  struct stat st {};
  if (::fstat(sfd, &st) != 0 || !S_ISREG(st.st_mode) || file_stamp(st) != source_stamp) {
    return CopyOutcome(SourceUnusable{});
  }

  // The copy is made in the partial folder while it is ours, by name in the folder opened
  // without following a link: never by a path, never anywhere else.
  auto partial = aids.partial_fd >= 0 ? held_partial(root, aids.partial_fd) : open_partial(root);
  if (!partial) return std::unexpected(partial.error());
  if (temp_file.parent_path().lexically_normal() != (root.path() / kPartialName).lexically_normal()) {
    return std::unexpected(io_error_at(temp_file, EINVAL));
  }
  auto tdir = std::move(partial);
  const std::string temp_name = temp_file.filename().native();
  if (::unlinkat(tdir->get(), temp_name.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(io_error_at(temp_file, errno));
  }
  int ofd = ::openat(tdir->get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     st.st_mode & 07777);
  if (ofd < 0) return std::unexpected(io_error_at(temp_file, errno));
  Fd out(ofd);
  auto remove_copy = [&]() -> std::expected<CopyOutcome, DownloadError> {
    out = Fd();
    if (::unlinkat(tdir->get(), temp_name.c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(io_error_at(temp_file, errno));
    }
    return CopyOutcome(SourceUnusable{});
  };

  std::vector<char> buf(1 << 16);
  std::uint64_t copied = 0;
  for (;;) {
    ssize_t n = ::read(sfd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return remove_copy();
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(ofd, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        remove_copy();
        return std::unexpected(io_error_at(temp_file, e));
      }
      done += w;
    }
    copied += static_cast<std::uint64_t>(n);
  }
  struct stat again {};
  if (copied != size || ::fstat(sfd, &again) != 0 || file_stamp(again) != source_stamp) return remove_copy();

  if (mtime <= static_cast<std::uint64_t>(std::numeric_limits<time_t>::max())) {
    if (int e = set_modification_time(ofd, {static_cast<time_t>(mtime), 0}); e != 0) {
      return std::unexpected(io_error_at(temp_file, e));
    }
  } else {
    log::warn(kFilesTarget, "a file time too large to set; the copy keeps its own",
              {log::field("path", std::string(place))});
  }
  if (::fsync(ofd) != 0) return std::unexpected(io_error_at(temp_file, errno));
  if (::close(out.release()) != 0) return std::unexpected(io_error_at(temp_file, errno));
  auto landed = partial_path(place, temp_file, receive_folder, expected, aids);
  if (!landed) return std::unexpected(landed.error());
  return CopyOutcome(*landed);
}

std::optional<blobs::Hash> place_blob_hash(ReceiveContext& context, std::string_view place) {
  std::string key(place);
  if (auto it = context.hashes_.find(key); it != context.hashes_.end()) return it->second;
  std::optional<blobs::Hash> answer;
  Reach r = context.looks().reach(place);
  if (r.kind == Reach::Kind::Folder && context.cipher()) {
    // Only a regular file is read: a FIFO or a device there would hang or read forever.
    int fd = ::openat(r.parent, r.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        ++context.files_hashed_;
        auto hashed = core::detail::hash_open_file(key, joined(context.folder(), place), fd, context.cipher(),
                                             nullptr, std::nullopt);
        if (hashed) answer = hashed->entry.blob_hash;
      }
      ::close(fd);
    }
  }
  context.hashes_.emplace(std::move(key), answer);
  return answer;
}

int path_kind(ReceiveContext& context, std::string_view place, bool check_content, std::size_t index) {
  std::string key(place);
  std::uint8_t kind;
  if (auto it = context.kinds_.find(key); it != context.kinds_.end()) {
    kind = it->second;
  } else {
    Look look = context.looks().look(place);
    switch (look.kind) {
      case Look::Kind::Link: kind = 3; break;
      case Look::Kind::Present: kind = S_ISDIR(look.st.st_mode) ? 2 : 1; break;
      default: kind = 0; break;
    }
    context.kinds_.emplace(key, kind);
  }
  if (kind == 3) return 1;
  if (kind != 1 || !check_content) return kind;
  const Manifest* m = context.manifest();
  if (!m || index >= m->entries.size()) return 1;
  auto hash = place_blob_hash(context, place);
  return hash && *hash == m->entries[index].blob_hash ? 0 : 1;
}

// ---- markers ----

std::expected<void, IoError> write_small_file_at(int folder_fd, std::string_view name, std::string_view bytes,
                                                 bool sync) {
  const std::string target(name);
  const std::string temp = target + ".new";
  // A stale ".new", or a link or hard link planted under that name, goes; it is never opened.
  if (::unlinkat(folder_fd, temp.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(IoError::last_os_error());
  int fd = ::openat(folder_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  Fd out(fd);
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    done += static_cast<std::size_t>(w);
  }
  if (sync && ::fsync(fd) != 0) return std::unexpected(IoError::last_os_error());
  if (::close(out.release()) != 0) return std::unexpected(IoError::last_os_error());
  if (::renameat(folder_fd, temp.c_str(), folder_fd, target.c_str()) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  if (sync) {
    if (int e = sync_folder(folder_fd); e != 0) return std::unexpected(IoError::from_errno(e));
  }
  return {};
}

std::expected<void, IoError> write_small_file(const fs::path& path, std::string_view bytes) {
  fs::path parent = path.parent_path();
  int fd = ::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  Fd folder(fd);
  return write_small_file_at(fd, path.filename().native(), bytes, false);
}

std::expected<void, IoError> write_received_mark(const fs::path& receive_folder,
                                                 const std::array<std::uint8_t, 32>& vorle_id) {
  int fd = ::open(receive_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  Fd folder(fd);
  return write_small_file_at(fd, kReceivedName, encoding::to_hex(vorle_id), true);
}

namespace {
bool mark_names(int folder_fd, const std::array<std::uint8_t, 32>& vorle_id) {
  int fd = ::openat(folder_fd, std::string(kReceivedName).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  Fd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char buf[65];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == 64 && std::string_view(buf, 64) == encoding::to_hex(vorle_id);
}
}  // namespace

bool has_received_mark(const fs::path& receive_folder, const std::array<std::uint8_t, 32>& vorle_id) {
  int fd = ::open(receive_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  Fd folder(fd);
  return mark_names(fd, vorle_id);
}

void remove_received_mark(const fs::path& receive_folder, const std::array<std::uint8_t, 32>& vorle_id) {
  int fd = ::open(receive_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  Fd folder(fd);
  if (!mark_names(fd, vorle_id)) return;
  if (::unlinkat(fd, std::string(kReceivedName).c_str(), 0) != 0) {
    log::debug(kReceiveTarget, "a received folder's mark stays",
               {log::field("error", IoError::last_os_error().message())});
  }
}

bool is_partial_temp_name(std::string_view name) {
  auto dot = name.find('.');
  if (dot != 64) return false;
  for (char c : name.substr(0, 64))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  auto ext = name.substr(64);
  return ext == ".blob" || ext == ".plain" || ext == ".copy";
}

namespace {

// Unlinks the entries of the opened folder `fd` (taken over, and closed) that `ours` picks.
template <class Ours>
std::expected<void, DownloadError> unlink_ours_in(int fd, const fs::path& folder, Ours ours) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int e = errno;
    ::close(fd);
    return std::unexpected(io_error_at(folder, e));
  }
  std::vector<std::string> names;
  while (auto* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    if (name != "." && name != ".." && ours(name)) names.emplace_back(name);
  }
  std::optional<DownloadError> failed;
  for (const auto& name : names) {
    if (::unlinkat(::dirfd(dir), name.c_str(), 0) != 0 && errno != ENOENT && !failed)
      failed = io_error_at(folder / name, errno);
  }
  ::closedir(dir);
  if (failed) return std::unexpected(*failed);
  return {};
}

}  // namespace

std::expected<void, DownloadError> clear_partial_leftovers(const fs::path& receive_folder) {
  int rfd = ::open(receive_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rfd < 0) return {};
  Fd root(rfd);
  int pfd = ::openat(rfd, std::string(kPartialName).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (pfd < 0) return {};
  if (!has_here_mark(pfd)) {
    ::close(pfd);
    return {};
  }
  return unlink_ours_in(pfd, receive_folder / kPartialName, is_partial_temp_name);
}

std::expected<fs::path, DownloadError> prepare_partial_folder(const fs::path& receive_folder,
                                                             const std::optional<std::array<std::uint8_t, 32>>& vorle_id) {
  if (vorle_id && !has_received_mark(receive_folder, *vorle_id)) {
    return std::unexpected(io_error_at(receive_folder, ENOENT));
  }
  const fs::path partial = receive_folder / kPartialName;
  const std::string name(kPartialName);
  int rfd = ::open(receive_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rfd < 0) return std::unexpected(io_error_at(partial, errno));
  Fd root(rfd);
  struct stat st {};
  if (::fstatat(rfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(refusing_to_write(kPartialName, kIsLink));
  }
  if (::mkdirat(rfd, name.c_str(), 0777) != 0 && errno != EEXIST) {
    return std::unexpected(io_error_at(partial, errno));
  }
  int pfd = ::openat(rfd, name.c_str(), kFolderFlags);
  if (pfd < 0) {
    int e = errno;
    if (::fstatat(rfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return std::unexpected(refusing_to_write(kPartialName, kIsLink));
    }
    return std::unexpected(io_error_at(partial, e));
  }
  Fd folder(pfd);
  if (auto w = write_small_file_at(pfd, kHereName, "", false); !w) {
    return std::unexpected(io_error_at(partial, w.error()));
  }
  return partial;
}

std::expected<void, DownloadError> remove_partial_folder(const std::filesystem::path& partial) {
  int fd = ::open(partial.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(io_error_at(partial, errno));
  }
  auto ours = [&partial](std::string_view name) {
    if (name == std::string(kHereName) + ".new" || name == kHereName || is_partial_temp_name(name)) return true;
    log::debug("brennoak_core::download", "a name in the partial folder is not ours and stays",
               {log::field("path", (partial / std::string(name)).string())});
    return false;
  };
  if (auto r = unlink_ours_in(fd, partial, ours); !r) return r;
  // Names that are not ours (a user's own folder or file of that name) keep the folder.
  if (::rmdir(partial.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
    return std::unexpected(io_error_at(partial, errno));
  return {};
}

}  // namespace brennoak::core::download
