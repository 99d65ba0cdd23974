/*
 * Turns a vorle's own folder and its linked entries into one sorted list of files, and later
 * reopens files from that list while checking that they are still the same ones. walk_vorle_roots
 * walks the own folder first, leaves out what a linked entry shadows, then adds each linked entry
 * under its name, or its recorded files when it is unusable. The device and inode stored with a
 * walked file are what WalkedFileOpener compares after opening it.
 */
#include "core/manifest/walk/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>

#include "platform/log/log.h"
#include "platform/encoding/compact.h"

namespace brennoak::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "brennoak_core::manifest::build";

// Reads errno, so it must run before any other call can overwrite it.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swapping leaves the old descriptor in o, which closes it when it is destroyed; open_folders
  // relies on this to drop each parent folder.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Lowercases under the root locale, so that names compare alike whatever language the system is
// set to.
std::string lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

bool starts_with_brennoak_any_case(std::string_view name) {
  constexpr std::string_view prefix = ".brennoak-";
  if (name.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// A root to walk: a folder, opened.
std::expected<Fd, ManifestError> open_root(const fs::path& root) {
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0) {
    return std::unexpected(ManifestError::io_error(root, last_error()));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(ManifestError::not_a_directory(root));
  Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(ManifestError::io_error(root, last_error()));
  return fd;
}

// The names in one folder (its fd stays with the caller), in listing order.
std::expected<std::vector<std::string>, ManifestError> list_names(int dir_fd, const fs::path& dir_path) {
  // closedir closes the descriptor it was given, so the listing gets a duplicate and the caller's
  // stays open for fstatat and openat. The two share one read position, which is why the listing
  // is rewound before reading.
  int list_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (list_fd < 0) return std::unexpected(ManifestError::io_error(dir_path, last_error()));
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    auto e = last_error();
    ::close(list_fd);
    return std::unexpected(ManifestError::io_error(dir_path, e));
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared before each call
    // tells them apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        auto e = last_error();
        ::closedir(dir);
        return std::unexpected(ManifestError::io_error(dir_path, e));
      }
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Lists one folder (its fd stays with the caller) and visits its entries in listing order.
std::expected<void, ManifestError> walk_dir(int dir_fd, const fs::path& dir_path,
                                            const SizedWalkVisitor& visitor) {
  // The whole listing is read and closed before any entry is visited, so going deeper keeps one
  // descriptor open per level, not two.
  auto listed = list_names(dir_fd, dir_path);
  if (!listed) return std::unexpected(listed.error());
  for (const auto& name : *listed) {
    fs::path path = dir_path / name;
    // A left-out folder is skipped before it is opened, so nothing below it is seen. A name that
    // is not UTF-8 is never left out, even one beginning with "._".
    if (is_valid_utf8(name) && is_never_shared_name(name)) continue;
    struct stat st{};
    // A link is reported as a link and ends up in the last branch. An entry removed since the
    // listing fails the whole walk here.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(ManifestError::io_error(path, last_error()));
    }
    if (S_ISREG(st.st_mode)) {
      auto r = visitor(path,
                       WalkedFileId{static_cast<std::uint64_t>(st.st_dev),
                                    static_cast<std::uint64_t>(st.st_ino)},
                       static_cast<std::uint64_t>(st.st_size));
      if (!r) return r;
    } else if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes the open fail if the folder was swapped for a link after fstatat, instead
      // of walking the link's target.
      Fd child(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.get() < 0) return std::unexpected(ManifestError::io_error(path, last_error()));
      auto r = walk_dir(child.get(), path, visitor);
      if (!r) return r;
    } else {
      log::debug(kLogTarget, "skipping non-regular file", {log::field("path", path.string())});
    }
  }
  return {};
}

// Visits the regular files below a folder by their manifest paths (`prefix` is the folder's,
// empty or ending in '/'), as walk_dir followed by relative_entry_path would, without building
// and taking apart a full path for every file.
using RelativeVisitor = std::function<std::expected<void, ManifestError>(std::string, WalkedFileId)>;

std::expected<void, ManifestError> walk_dir_relative(int dir_fd, const fs::path& dir_path,
                                                     const std::string& prefix, bool prefix_utf8,
                                                     const RelativeVisitor& visitor) {
  auto listed = list_names(dir_fd, dir_path);
  if (!listed) return std::unexpected(listed.error());
  for (const auto& name : *listed) {
    const bool utf8 = is_valid_utf8(name);
    if (utf8 && is_never_shared_name(name)) continue;
    struct stat st{};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(ManifestError::io_error(dir_path / name, last_error()));
    }
    if (S_ISREG(st.st_mode)) {
      // A folder name that is not UTF-8 matters only once a regular file turns up below it, which
      // is why prefix_utf8 is passed down; an empty folder with such a name does not fail the
      // walk.
      if (!prefix_utf8 || !utf8) return std::unexpected(ManifestError::non_utf8_path(dir_path / name));
      std::string rel = prefix + name;
      if (auto ok = check_manifest_path(rel); !ok) return std::unexpected(ManifestError::invalid_path(rel));
      auto r = visitor(std::move(rel), WalkedFileId{static_cast<std::uint64_t>(st.st_dev),
                                                    static_cast<std::uint64_t>(st.st_ino)});
      if (!r) return r;
    } else if (S_ISDIR(st.st_mode)) {
      Fd child(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.get() < 0) return std::unexpected(ManifestError::io_error(dir_path / name, last_error()));
      auto r = walk_dir_relative(child.get(), dir_path / name, prefix + name + "/", prefix_utf8 && utf8, visitor);
      if (!r) return r;
    } else {
      log::debug(kLogTarget, "skipping non-regular file", {log::field("path", (dir_path / name).string())});
    }
  }
  return {};
}

std::expected<void, ManifestError> walk_root_relative(const fs::path& root, const RelativeVisitor& visitor) {
  auto fd = open_root(root);
  if (!fd) return std::unexpected(fd.error());
  return walk_dir_relative(fd->get(), root, std::string(), true, visitor);
}

// Splits at every slash and gives at least one component: "a/z.txt" gives "a" and "z.txt", and an
// empty path gives one empty string.
std::vector<std::string> components_of(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view s) { return encoding::is_utf8(s); }

bool is_never_shared_name(std::string_view name) {
  static constexpr std::array<std::string_view, 18> kNames = {
      ".apdisk",        ".Spotlight-V100",      ".Trashes",
      ".TemporaryItems", ".DS_Store",           ".VolumeIcon.icns",
      "Thumbs.db",      ".metadata_never_index", ".fseventsd",
      ".DocumentRevisions-V100", ".directory",  "System Volume Information",
      "desktop.ini",    ".com.apple.timemachine.donotpresent", "$RECYCLE.BIN",
      ".brennoak-drive", ".brennoak-partial",   ".brennoak-received",
  };
  if (std::find(kNames.begin(), kNames.end(), name) != kNames.end()) return true;
  return name.starts_with("._") || name.starts_with(".Trash-") || starts_with_brennoak_any_case(name);
}

std::expected<void, ManifestError> walk_root(const fs::path& root, const WalkVisitor& visitor) {
  return walk_root_sized(root, [&visitor](const fs::path& path, WalkedFileId id, std::uint64_t) {
    return visitor(path, id);
  });
}

std::expected<void, ManifestError> walk_root_sized(const fs::path& root,
                                                   const SizedWalkVisitor& visitor) {
  auto fd = open_root(root);
  if (!fd) return std::unexpected(fd.error());
  return walk_dir(fd->get(), root, visitor);
}

std::expected<std::string, ManifestError> relative_entry_path(const fs::path& root,
                                                              const fs::path& path) {
  // Works on the text of the paths without touching the disk, so root and path must be spelled the
  // same way, with no link resolved in just one of them.
  auto rel = path.lexically_relative(root);
  std::string joined;
  bool first = true;
  for (const auto& part : rel) {
    const std::string& text = part.native();
    if (!is_valid_utf8(text)) return std::unexpected(ManifestError::non_utf8_path(path));
    if (!first) joined += '/';
    joined += text;
    first = false;
  }
  if (auto ok = check_manifest_path(joined); !ok) {
    return std::unexpected(ManifestError::invalid_path(joined));
  }
  return joined;
}

bool linked_entry_unusable(const LinkedRoot& entry) {
  struct stat st{};
  if (::lstat(entry.path.c_str(), &st) != 0) return true;
  if (S_ISLNK(st.st_mode)) return true;
  bool same_kind = entry.is_dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (!same_kind) return true;
  // Its disk is gone when an empty mount point or another disk is in its place.
  return entry.disk && *entry.disk != static_cast<std::uint64_t>(st.st_dev);
}

bool has_linked_entry_named(std::span<const LinkedRoot> entries, std::string_view name) {
  auto wanted = lower(name);
  return std::any_of(entries.begin(), entries.end(),
                     [&](const LinkedRoot& e) { return lower(e.name) == wanted; });
}

std::expected<VorleWalk, ManifestError> walk_vorle_roots(const fs::path& own_folder,
                                                         std::span<const LinkedRoot> linked,
                                                         std::span<const std::string> recorded) {
  VorleWalk out;
  // The own folder must come first: a file's root number is an index into roots, and
  // catalogue_full_path takes 0 for the own folder.
  out.roots.push_back(CatalogueRoot{own_folder, std::nullopt, true});
  // Whether a top name is shadowed, asked once per run of files under the same top folder.
  std::string last_top;
  bool last_shadowed = false;
  bool asked = false;
  auto own = walk_root_relative(own_folder, [&](std::string rel, WalkedFileId id)
                                                -> std::expected<void, ManifestError> {
    if (!linked.empty()) {
      std::string_view top = std::string_view(rel).substr(0, rel.find('/'));
      // The walk is depth first, so files below one top folder arrive together and one lookup
      // serves them all. The asked flag covers the first file, when last_top does not yet hold a
      // name.
      if (!asked || top != last_top) {
        last_top = std::string(top);
        last_shadowed = has_linked_entry_named(linked, top);
        asked = true;
      }
      if (last_shadowed) {
        if (std::find(out.shadowed_names.begin(), out.shadowed_names.end(), last_top) ==
            out.shadowed_names.end()) {
          out.shadowed_names.push_back(last_top);
        }
        return {};
      }
    }
    out.files.push_back(CatalogueFile{std::move(rel), false, 0, id});
    return {};
  });
  if (!own) return std::unexpected(own.error());
  for (const auto& entry : linked) {
    if (linked_entry_unusable(entry)) {
      // For an entry "Docs" this keeps "Docs" and "Docs/a.txt" but not "Docs2/b.txt", because the
      // character after the entry's name must be a slash.
      for (const auto& path : recorded) {
        if (path == entry.name ||
            (path.size() > entry.name.size() && path.starts_with(entry.name) &&
             path[entry.name.size()] == '/')) {
          out.files.push_back(CatalogueFile{path, true, 0, {}});
        }
      }
      out.unusable_entries.push_back(entry.name);
      continue;
    }
    // The index this entry gets when it is pushed at the end of the round. Unusable entries are
    // not pushed, so they use up no number.
    auto number = static_cast<std::uint32_t>(out.roots.size());
    if (entry.is_dir) {
      auto r = walk_root_relative(entry.path, [&](std::string rel, WalkedFileId id)
                                                  -> std::expected<void, ManifestError> {
        out.files.push_back(CatalogueFile{entry.name + "/" + rel, false, number, id});
        return {};
      });
      if (!r) return std::unexpected(r.error());
    } else {
      struct stat st{};
      // If the file went away since the check, it is still listed with a zero id, and a file put
      // there later fails the comparison in checked_file.
      WalkedFileId id;
      if (::lstat(entry.path.c_str(), &st) == 0) {
        id = WalkedFileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
      }
      out.files.push_back(CatalogueFile{entry.name, false, number, id});
    }
    out.roots.push_back(CatalogueRoot{entry.path, entry.name, entry.is_dir});
  }
  // Paths compare byte by byte, not folder by folder: "a b/.a" comes before "a/z.txt", since a
  // space is 0x20 and a slash 0x2f. Without the sort the result would depend on the system's
  // listing order.
  std::stable_sort(out.files.begin(), out.files.end(),
                   [](const CatalogueFile& a, const CatalogueFile& b) { return a.path < b.path; });
  return out;
}

fs::path catalogue_full_path(const fs::path& own_folder, const VorleWalk& walk,
                             const CatalogueFile& file) {
  auto parts = components_of(file.path);
  if (file.root == 0) {
    fs::path p = own_folder;
    for (const auto& c : parts) p /= c;
    return p;
  }
  const auto& root = walk.roots.at(file.root);
  if (!root.is_dir) return root.path;
  fs::path p = root.path;
  // Component 0 is the entry's name, not a folder below the root: "Photos/2024/a.jpg" becomes the
  // root's path followed by "2024/a.jpg".
  for (std::size_t i = 1; i < parts.size(); ++i) p /= parts[i];
  return p;
}

namespace {

// ELOOP is what opening a link with O_NOFOLLOW gives, and ENOTDIR comes up when something else
// took a folder's place; callers see both as a missing file.
bool is_gone(int e) { return e == ENOENT || e == ELOOP || e == ENOTDIR; }

std::error_code gone_or_last_error() {
  return is_gone(errno) ? std::make_error_code(std::errc::no_such_file_or_directory) : last_error();
}

// The file opened must be the regular file the walk met; opened without blocking (a FIFO put in
// its place must not hang us), it is read normally from here on.
std::expected<int, std::error_code> checked_file(Fd fd, const CatalogueFile& file, struct stat& st) {
  // Asks the open descriptor, not the path, so the answer holds for the very file that will be
  // read even if its name is reused meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != file.id.dev ||
      static_cast<std::uint64_t>(st.st_ino) != file.id.ino) {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  // Only the status flags change here; O_NONBLOCK is the one set of them.
  ::fcntl(fd.get(), F_SETFL, 0);
  return fd.release();
}

// The folders of `parts` but the last, opened one at a time below `fd`.
std::expected<Fd, std::error_code> open_folders(Fd fd, const std::vector<std::string>& parts,
                                                std::size_t first) {
  // Stops before the last part, the file itself. With "Photos/2024/a.jpg" and first 1 only "2024"
  // is opened; for a file right below the root the loop does not run and the root's own descriptor
  // comes back.
  for (std::size_t i = first; i + 1 < parts.size(); ++i) {
    Fd next(::openat(fd.get(), parts[i].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_DIRECTORY));
    if (next.get() < 0) return std::unexpected(gone_or_last_error());
    fd = std::move(next);
  }
  return fd;
}

constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

}  // namespace

std::expected<int, std::error_code> open_walked_file(const CatalogueRoot& root,
                                                     const CatalogueFile& file) {
  struct stat st{};
  WalkedFileOpener opener;
  return opener.open(root, file, st);
}

WalkedFileOpener::~WalkedFileOpener() { forget_folder(); }

void WalkedFileOpener::forget_folder() {
  if (folder_fd_ >= 0) ::close(folder_fd_);
  // A descriptor of -1 marks that no folder is held; an empty folder_ cannot serve, as it also
  // stands for the root itself.
  folder_fd_ = -1;
  folder_.clear();
}

std::expected<int, std::error_code> WalkedFileOpener::open(const CatalogueRoot& root,
                                                           const CatalogueFile& file,
                                                           struct stat& st) {
  if (!root.is_dir) {
    Fd fd(::open(root.path.c_str(), kFileFlags));
    if (fd.get() < 0) return std::unexpected(gone_or_last_error());
    return checked_file(std::move(fd), file, st);
  }
  // For "a/1" the folder is "a/" and the leaf "1"; without a slash the folder is empty and the
  // leaf is the whole path. The leaf points into file.path.
  const auto slash = file.path.rfind('/');
  const std::string_view folder =
      slash == std::string::npos ? std::string_view() : std::string_view(file.path).substr(0, slash + 1);
  const char* leaf = file.path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  // The held folder is recognised by the file's root number and folder text, not by the root
  // passed in, so one opener must serve the files of a single walk, each with its own root.
  if (folder_fd_ < 0 || folder_root_ != file.root || folder != folder_) {
    // Dropped before anything can fail, so that an error below leaves no folder held under an
    // outdated key.
    forget_folder();
    Fd top(::open(root.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.get() < 0) return std::unexpected(gone_or_last_error());
    auto parts = components_of(file.path);
    std::size_t first = root.name ? 1 : 0;  // a linked folder's files begin with its name
    auto opened = open_folders(std::move(top), parts, first);
    if (!opened) return std::unexpected(opened.error());
    folder_fd_ = opened->release();
    folder_root_ = file.root;
    folder_ = std::string(folder);
  }
  // Looked up in the held folder itself, so a link put in that folder's place since is not
  // followed; checked_file still compares the file's own device and inode.
  Fd fd(::openat(folder_fd_, leaf, kFileFlags));
  if (fd.get() < 0) return std::unexpected(gone_or_last_error());
  return checked_file(std::move(fd), file, st);
}

}  // namespace brennoak::core
