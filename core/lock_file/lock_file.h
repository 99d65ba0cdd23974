// Lock files: an exclusive, non-blocking flock(2) on a file in the data folder, held while the
// file stays open. The companion program takes the same locks, so two programs never work on
// one vorle, one download or one set of keys at once. Blocking calls: run them on the blocking
// pool or another non-async thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/ids/ids.h"

namespace brennoak::core {

// An open file on which this process holds the lock; closing it (destruction) releases it.
class LockFile {
 public:
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  const std::filesystem::path& path() const { return path_; }

 private:
  friend struct LockFileAccess;
  LockFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// The lock file could not be opened or the lock call failed for a reason other than another
// holder.
struct LockIoError {
  std::filesystem::path path;
  std::error_code source;
  std::string message() const;  // "I/O error on <path>: <source>"
};

// The held lock, std::nullopt when another open file (in this or another process) holds it.
// A second open of the same file in this process counts as another holder.
std::expected<std::optional<LockFile>, LockIoError> try_lock_file(
    const std::filesystem::path& path);

// try_lock_file, and when another holds the lock, once more 50 ms later (a holder that is just
// letting go gets that moment); the second answer stands.
std::expected<std::optional<LockFile>, LockIoError> try_lock_file_twice(
    const std::filesystem::path& path);

// <folder>/share-<hex>.lock and <folder>/download-<hex>.lock.
std::filesystem::path share_lock_path(const std::filesystem::path& folder, const VorleId& id);
std::filesystem::path download_lock_path(const std::filesystem::path& folder, const VorleId& id);

}  // namespace brennoak::core
