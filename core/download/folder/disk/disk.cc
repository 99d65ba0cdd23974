#include "core/download/folder/disk/disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/shown_text/shown_text.h"

namespace brennoak::core::download {
namespace fs = std::filesystem;

DownloadError io_error_at(const fs::path& path, IoError error) {
  return DownloadError(download_error::Io{path, std::move(error)});
}

DownloadError io_error_at(const fs::path& path, int error_number) {
  return io_error_at(path, IoError::from_errno(error_number));
}

DownloadError refusing_to_write(std::string_view path, std::string_view reason) {
  return DownloadError(download_error::RefusedToWrite{shown_text(path), std::string(reason)});
}

std::string display_to_string(const DownloadError& error) { return shown_text(error.message()); }

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

LinkState symlink_state(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return S_ISLNK(st.st_mode) ? LinkState::Link : LinkState::Present;
  return errno == ENOENT ? LinkState::Absent : LinkState::Present;
}

std::vector<std::string_view> split_path(std::string_view relative) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at != std::string_view::npos;) out.push_back(next_name(relative, at));
  return out;
}

namespace {

bool plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string_view::npos;
}

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens one folder below `dir` without following a link; on failure, what is there instead.
std::expected<Fd, Reach> open_folder(int dir, const std::string& name, std::size_t depth, bool create) {
  Reach stop;
  stop.depth = depth;
  if (!plain_component(name)) {
    stop.kind = Reach::Kind::Failed;
    stop.error = EINVAL;
    return std::unexpected(stop);
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::openat(dir, name.c_str(), kFolderFlags);
    if (fd >= 0) return Fd(fd);
    int e = errno;
    if (e == ENOENT) {
      if (!create || attempt == 1) {
        stop.kind = create ? Reach::Kind::Failed : Reach::Kind::Missing;
        stop.error = e;
        return std::unexpected(stop);
      }
      if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) {
        stop.kind = Reach::Kind::Failed;
        stop.error = errno;
        return std::unexpected(stop);
      }
      continue;  // made, or made meanwhile by someone else: open it again, no-follow
    }
    if (e == ENOTDIR || e == ELOOP) {
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        stop.kind = S_ISLNK(st.st_mode) ? Reach::Kind::Link : Reach::Kind::NotFolder;
      } else {
        stop.kind = Reach::Kind::Failed;
        stop.error = e;
      }
      return std::unexpected(stop);
    }
    stop.kind = Reach::Kind::Failed;
    stop.error = e;
    return std::unexpected(stop);
  }
  stop.kind = Reach::Kind::Failed;
  stop.error = ENOENT;
  return std::unexpected(stop);
}

Look look_at(int dir, std::string_view name_view) {
  Look look;
  std::string name(name_view);
  if (!plain_component(name)) {
    look.kind = Look::Kind::Failed;
    look.error = EINVAL;
    return look;
  }
  if (::fstatat(dir, name.c_str(), &look.st, AT_SYMLINK_NOFOLLOW) == 0) {
    look.kind = S_ISLNK(look.st.st_mode) ? Look::Kind::Link : Look::Kind::Present;
    return look;
  }
  look.error = errno;
  if (look.error == ENOENT) {
    look.kind = Look::Kind::Absent;
  } else if (look.error == ENOTDIR) {
    look.kind = Look::Kind::NotFolder;
  } else {
    look.kind = Look::Kind::Failed;
  }
  return look;
}

Look look_from_reach(const Reach& r) {
  Look look;
  switch (r.kind) {
    case Reach::Kind::Folder:
      return look_at(r.parent, r.name);
    case Reach::Kind::Missing:
      look.kind = Look::Kind::Absent;
      break;
    case Reach::Kind::Link:
      look.kind = Look::Kind::Link;
      break;
    case Reach::Kind::NotFolder:
      look.kind = Look::Kind::NotFolder;
      break;
    case Reach::Kind::Failed:
      look.kind = Look::Kind::Failed;
      look.error = r.error;
      break;
  }
  return look;
}

}  // namespace

ReceiveRoot ReceiveRoot::open(const fs::path& folder) {
  ReceiveRoot root;
  root.path_ = folder;
  int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    root.error_ = errno;
  } else {
    root.fd_ = Fd(fd);
  }
  return root;
}

Reach ReceiveRoot::walk(std::string_view relative, bool create, std::vector<Fd>& held) const {
  held.clear();
  Reach r;
  if (!fd_) {
    r.kind = (error_ == ENOENT && !create) ? Reach::Kind::Missing : Reach::Kind::Failed;
    r.error = error_;
    return r;
  }
  // Name by name, with no list of the names made: every landing walks its place.
  int cur = fd_.get();
  std::size_t at = 0;
  std::string_view name = next_name(relative, at);
  std::size_t depth = 0;
  for (; at != std::string_view::npos; name = next_name(relative, at), ++depth) {
    auto opened = open_folder(cur, std::string(name), depth, create);
    if (!opened) return opened.error();
    held.push_back(std::move(*opened));
    cur = held.back().get();
  }
  r.kind = Reach::Kind::Folder;
  r.parent = cur;
  r.name = std::string(name);
  r.depth = depth;
  return r;
}

Reach FolderLooks::reach(std::string_view relative) {
  auto parts = split_path(relative);
  const std::size_t folders = parts.size() - 1;
  Reach r;
  if (root_->fd() < 0) {
    r.kind = root_->error() == ENOENT ? Reach::Kind::Missing : Reach::Kind::Failed;
    r.error = root_->error();
    return r;
  }
  std::size_t k = 0;
  while (k < chain_names_.size() && k < folders && chain_names_[k] == parts[k]) ++k;
  chain_names_.resize(k);
  chain_.resize(k);
  if (k < folders) {
    std::string prefix;
    for (std::size_t i = 0; i < k; ++i) {
      if (i) prefix += '/';
      prefix += parts[i];
    }
    for (std::size_t i = k; i < folders; ++i) {
      if (i) prefix += '/';
      prefix += parts[i];
      if (auto it = stopped_.find(prefix); it != stopped_.end()) return it->second;
      int cur = chain_.empty() ? root_->fd() : chain_.back().get();
      auto opened = open_folder(cur, std::string(parts[i]), i, false);
      if (!opened) {
        stopped_.emplace(prefix, opened.error());
        return opened.error();
      }
      chain_.push_back(std::move(*opened));
      chain_names_.emplace_back(parts[i]);
    }
  }
  r.kind = Reach::Kind::Folder;
  r.parent = chain_.empty() ? root_->fd() : chain_.back().get();
  r.name = std::string(parts.back());
  r.depth = folders;
  return r;
}

Look FolderLooks::look(std::string_view relative) { return look_from_reach(reach(relative)); }

}  // namespace brennoak::core::download
