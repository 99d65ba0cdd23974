// The receive folder as an open folder handle, and walks under it that never follow a symbolic
// link: every folder on the way is opened relative to the one before with O_NOFOLLOW, places are
// looked at with fstatat(AT_SYMLINK_NOFOLLOW), and folders are made one component at a time, so
// a folder swapped for a link between a look and a write cannot redirect the write, and no path
// is ever longer than one name. Also the download error of a failed call on a path.
// Blocking file-system work: run on the blocking pool; one object per thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/errors/receive_errors.h"
#include "core/io/io_error.h"

namespace brennoak::core::download {

// "I/O error on {path}: {error}".
DownloadError io_error_at(const std::filesystem::path& path, IoError error);
DownloadError io_error_at(const std::filesystem::path& path, int error_number);
// "refusing to write {path}: {reason}", the path shown with its control characters escaped.
DownloadError refusing_to_write(std::string_view path, std::string_view reason);
// The error's message as it can be shown: control characters and direction marks escaped.
std::string display_to_string(const DownloadError& error);

inline constexpr std::string_view kThroughLink = "it would pass through a symbolic link";
inline constexpr std::string_view kIsLink = "it is a symbolic link";
inline constexpr std::string_view kNotPlain = "it is not a plain file or folder name here";

// An owned file descriptor; -1 when empty.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// The link state of a path read without following links.
enum class LinkState : std::uint8_t { Link = 0, Present = 1, Absent = 2 };
LinkState symlink_state(const std::filesystem::path& path);

// Splits on every '/', empty pieces kept.
std::vector<std::string_view> split_path(std::string_view relative);

// The same pieces one at a time, with no list made: the piece that starts at `from`; `from`
// moves past its '/', or to npos when it was the last.
inline std::string_view next_name(std::string_view relative, std::size_t& from) {
  const auto slash = relative.find('/', from);
  const auto name = relative.substr(from, slash == std::string_view::npos ? slash : slash - from);
  from = slash == std::string_view::npos ? slash : slash + 1;
  return name;
}

// Where a no-follow walk to a place ended.
struct Reach {
  enum class Kind : std::uint8_t {
    Folder,     // every folder on the way is a real folder: `parent` and `name` hold
    Missing,    // a folder on the way does not exist (so neither does the place)
    Link,       // a folder on the way is a symbolic link
    NotFolder,  // something that is not a folder is where a folder on the way should be
    Failed,     // another error (errno in `error`) at component `depth`
  };
  Kind kind = Kind::Missing;
  int parent = -1;     // Folder: the place's folder (borrowed, valid while the walker lives)
  std::string name;    // Folder: the place's own name
  int error = 0;       // Failed
  std::size_t depth = 0;  // the component where the walk stopped
};

// What lies at a place, looked at without following links on the way or at the place.
struct Look {
  enum class Kind : std::uint8_t {
    Absent,     // nothing there (or a folder on the way is missing)
    Link,       // a symbolic link on the way or at the place
    NotFolder,  // a non-folder is in the way of a folder
    Failed,     // the status could not be read (errno in `error`)
    Present,    // `st` holds the place's status
  };
  Kind kind = Kind::Absent;
  int error = 0;
  struct stat st {};
};

// The receive folder, opened once. The folder itself is taken as the user chose it (a link to
// it is followed); nothing below it is.
class ReceiveRoot {
 public:
  // A folder that cannot be opened gives a root whose every place is absent (error() tells why).
  static ReceiveRoot open(const std::filesystem::path& folder);
  ReceiveRoot() = default;

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  int error() const { return error_; }

  // Opens the folders of the relative place from the root, no-follow; with `create`, a missing
  // folder is made (0777 before the umask) and opened again without following a link.
  // `held` receives the opened folders (the last one is the place's folder).
  Reach walk(std::string_view relative, bool create, std::vector<Fd>& held) const;

 private:
  std::filesystem::path path_;
  Fd fd_;
  int error_ = 0;
};

// A walker for one receive: looks at many places under one root, keeping the folders of the
// last walk open (sorted paths share them) and the state of every folder prefix it met that is
// not a folder, so a deep tree costs one status read per distinct folder.
class FolderLooks {
 public:
  explicit FolderLooks(const ReceiveRoot& root) : root_(&root) {}
  const ReceiveRoot& root() const { return *root_; }

  // The place's status without following any link; the place itself is always read afresh.
  Look look(std::string_view relative);
  // Where the walk of the place's folders ends (cached); `parent` stays valid until the next call.
  Reach reach(std::string_view relative);

 private:
  const ReceiveRoot* root_;
  std::vector<std::string> chain_names_;
  std::vector<Fd> chain_;
  std::unordered_map<std::string, Reach> stopped_;  // folder prefix -> where a walk stopped
};

}  // namespace brennoak::core::download
