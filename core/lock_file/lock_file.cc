/*
 * Takes exclusive flock locks on files and ties each one to an object that owns the open
 * descriptor. A taken lock is reported as an empty optional and a system failure as an error, so
 * callers must check both layers. Moving a LockFile hands the descriptor on and leaves -1 behind,
 * which keeps it from being closed twice.
 */
#include "core/lock_file/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

namespace brennoak::core {

struct LockFileAccess {
  static LockFile make(int fd, std::filesystem::path path) { return LockFile(fd, std::move(path)); }
};

LockFile::LockFile(LockFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    // Lets go of the lock held so far before taking over the other one; the self-check above keeps
    // an object from closing its own descriptor.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string LockIoError::message() const {
  return "I/O error on " + path.string() + ": " + source.message();
}

std::expected<std::optional<LockFile>, LockIoError> try_lock_file(
    const std::filesystem::path& path) {
  // Without O_TRUNC the file's contents survive. O_CLOEXEC keeps an executed child from inheriting
  // the descriptor, which would hold the lock after this process closes its own.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected(LockIoError{path, std::error_code(errno, std::system_category())});
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<LockFile>{};
    return std::unexpected(LockIoError{path, std::error_code(err, std::system_category())});
  }
  return std::optional<LockFile>{LockFileAccess::make(fd, path)};
}

std::filesystem::path share_lock_path(const std::filesystem::path& folder, const VorleId& id) {
  return folder / ("share-" + id.to_hex() + ".lock");
}

std::filesystem::path download_lock_path(const std::filesystem::path& folder, const VorleId& id) {
  return folder / ("download-" + id.to_hex() + ".lock");
}

std::expected<std::optional<LockFile>, LockIoError> try_lock_file_twice(
    const std::filesystem::path& path) {
  auto first = try_lock_file(path);
  // Errors and a lock that was obtained return at once; only the held case waits.
  if (!first || *first) return first;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return try_lock_file(path);
}

}  // namespace brennoak::core
