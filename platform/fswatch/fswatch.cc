/*
 * Watches folder trees through one inotify descriptor and reports changes to a handler on a
 * background thread. watch adds a root and its subfolders with add_tree, and run polls for events,
 * which handle turns into EventKind calls, adding folders that appear later. The map from watch
 * descriptor to root and folder, and the later failures, are shared between that thread and
 * callers under the mutex. An eventfd wakes the thread so that the destructor can join it.
 */
#include "platform/fswatch/fswatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace brennoak::fswatch {
namespace {

// Everything that changes a file or a folder's list; no open, read or close without writing.
constexpr std::uint32_t kMask = IN_CLOSE_WRITE | IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE |
                                IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF;

std::string error_text(const std::filesystem::path& path, int error) {
  return path.string() + ": " + std::strerror(error);
}

}  // namespace

std::expected<std::unique_ptr<RecursiveWatcher>, std::string> RecursiveWatcher::make(
    Handler handler, AddWatch add_watch) {
  // Non-blocking is required: run reads until EAGAIN, and a blocking read would hang there and
  // miss the wake-up.
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string("inotify: ") + std::strerror(errno));
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    // Saved first, because close may change errno.
    int e = errno;
    ::close(fd);
    return std::unexpected(std::string("eventfd: ") + std::strerror(e));
  }
  if (!add_watch) {
    add_watch = [](int f, const char* path, std::uint32_t mask) { return ::inotify_add_watch(f, path, mask); };
  }
  return std::unique_ptr<RecursiveWatcher>(
      new RecursiveWatcher(fd, wake, std::move(handler), std::move(add_watch)));
}

RecursiveWatcher::RecursiveWatcher(int fd, int wake_fd, Handler handler, AddWatch add_watch)
    : fd_(fd), wake_fd_(wake_fd), handler_(std::move(handler)), add_watch_(std::move(add_watch)) {
  // Started in the body, once the descriptors and callbacks that run uses have been set.
  thread_ = std::thread([this] { run(); });
}

RecursiveWatcher::~RecursiveWatcher() {
  std::uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof one);
  // The join comes before the closes, so the thread does not poll or read a closed descriptor. It
  // also means the handler must not destroy the watcher, as the thread would be joining itself.
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(wake_fd_);
}

std::size_t RecursiveWatcher::watch_count() const {
  std::lock_guard lock(mutex_);
  return dirs_.size();
}

// Recursive. `root` is carried down unchanged so that each entry can be traced to the tree it
// belongs to. A failure undoes nothing: folders already added stay watched.
std::expected<void, std::string> RecursiveWatcher::add_tree(const std::filesystem::path& root,
                                                            const std::filesystem::path& dir,
                                                            bool follow) {
  const std::uint32_t mask = kMask | (follow ? 0 : IN_DONT_FOLLOW);
  // The watch is set before the folder is listed. A subfolder made in between is then either in
  // the listing or announced by an event; the other order would leave a gap.
  int wd = add_watch_(fd_, dir.c_str(), mask);
  if (wd < 0) return std::unexpected(error_text(dir, errno));
  {
    std::lock_guard lock(mutex_);
    // inotify gives the same descriptor for a folder it already watches, so adding one again
    // replaces its entry and does not raise the count.
    dirs_[wd] = {root, dir};
  }
  struct stat st{};
  if ((follow ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st)) != 0) {
    return std::unexpected(error_text(dir, errno));
  }
  // A root may be a plain file; its own watch is then enough.
  if (!S_ISDIR(st.st_mode)) return {};
  std::error_code ec;
  std::optional<std::string> first_failure;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return std::unexpected(dir.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(dir.string() + ": " + ec.message());
    // Links are not followed: nothing outside the tree is watched.
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    // One unreadable subfolder does not stop its siblings from being watched; the first error is
    // kept for the caller.
    if (auto r = add_tree(root, it->path(), false); !r && !first_failure) first_failure = r.error();
  }
  if (first_failure) return std::unexpected(*first_failure);
  return {};
}

std::expected<void, std::string> RecursiveWatcher::watch(const std::filesystem::path& root) {
  {
    std::lock_guard lock(mutex_);
    // A new attempt starts with a clean record, so later_failure speaks of this watch and not an
    // earlier one.
    later_failures_.erase(root);
  }
  return add_tree(root, root, true);
}

std::optional<std::string> RecursiveWatcher::later_failure(const std::filesystem::path& root) const {
  std::lock_guard lock(mutex_);
  auto it = later_failures_.find(root);
  if (it == later_failures_.end()) return std::nullopt;
  return it->second;
}

void RecursiveWatcher::unwatch(const std::filesystem::path& root) {
  std::lock_guard lock(mutex_);
  later_failures_.erase(root);
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    // Matches the root path exactly as it was given to watch; another spelling of the same folder
    // finds nothing.
    if (it->second.first == root) {
      ::inotify_rm_watch(fd_, it->first);
      it = dirs_.erase(it);
    } else {
      ++it;
    }
  }
}

// Walks records of varying size: a fixed header, then `len` bytes of name with padding. The
// handler is called with the mutex released, so it may call back into methods that lock it.
void RecursiveWatcher::handle(const char* buffer, std::size_t length) {
  for (std::size_t off = 0; off + sizeof(inotify_event) <= length;) {
    const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
    off += sizeof(inotify_event) + ev->len;
    // The kernel's queue was full and events were lost. Such a record belongs to no watch, so it
    // is reported without a lookup.
    if (ev->mask & IN_Q_OVERFLOW) {
      handler_(EventKind::Other);
      continue;
    }
    // The kernel's notice that a watch has ended, after unwatch or the folder's deletion. Erasing
    // an entry that unwatch already removed does nothing.
    if (ev->mask & IN_IGNORED) {
      std::lock_guard lock(mutex_);
      dirs_.erase(ev->wd);
      continue;
    }
    if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO)) && ev->len > 0) {
      // A folder made or moved in: watched from now on, with all below it.
      std::optional<std::pair<std::filesystem::path, std::filesystem::path>> parent;
      {
        std::lock_guard lock(mutex_);
        // Copied under the lock, because unwatch may erase the entry while add_tree runs. No entry
        // means the tree is no longer watched, so the new folder is not added.
        if (auto p = dirs_.find(ev->wd); p != dirs_.end()) parent = p->second;
      }
      if (parent) {
        if (auto r = add_tree(parent->first, parent->second / ev->name, false); !r) {
          {
            std::lock_guard lock(mutex_);
            // try_emplace keeps the first failure of a root; later ones still reach the handler.
            later_failures_.try_emplace(parent->first, r.error());
          }
          handler_(std::unexpected(r.error()));
        }
      }
    }
    EventKind kind = EventKind::Other;
    if (ev->mask & IN_CLOSE_WRITE) {
      kind = EventKind::CloseWrite;
    } else if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
      kind = EventKind::Create;
    } else if (ev->mask & (IN_MODIFY | IN_ATTRIB)) {
      kind = EventKind::Modify;
    } else if (ev->mask & (IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVE_SELF)) {
      kind = EventKind::Remove;
    }
    handler_(kind);
  }
}

void RecursiveWatcher::run() {
  // Aligned because handle reads inotify_event headers in place.
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      handler_(std::unexpected(std::string("poll: ") + std::strerror(errno)));
      return;
    }
    // Checked before the events, so on shutdown those still waiting are dropped.
    if (fds[1].revents & POLLIN) return;
    if (fds[0].revents & POLLIN) {
      for (;;) {
        ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN) handler_(std::unexpected(std::string("inotify: ") + std::strerror(errno)));
          break;
        }
        handle(buffer, static_cast<std::size_t>(got));
      }
    }
  }
}

}  // namespace brennoak::fswatch
