// Disk figures behind one seam: which disk holds a path, how many bytes an ordinary user can
// still write there, how large the disk is, and the block a file's bytes take whole of.
// SystemDisks asks Linux (stat's st_dev, statfs);
// MadeUpDisks answers from figures a test sets. A folder that does not exist yet is measured on
// its nearest existing parent. Blocking file-system calls; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "core/disk/disk_key.h"
#include "core/io/io_error.h"

namespace brennoak::core::disk {

class Disks {
 public:
  virtual ~Disks() = default;
  // The stored text of the key of the disk holding the path (disk_key_text of its st_dev).
  virtual std::expected<std::string, IoError> disk_key(const std::filesystem::path& path) = 0;
  virtual std::expected<std::uint64_t, IoError> available_bytes(
      const std::filesystem::path& path) = 0;
  virtual std::expected<std::uint64_t, IoError> total_bytes(const std::filesystem::path& path) = 0;
  // The unit the disk stores a file's bytes in: a file of n bytes takes n rounded up to it.
  virtual std::expected<std::uint64_t, IoError> block_bytes(const std::filesystem::path& path) = 0;
};

// The path itself when it can be stat'ed, else its nearest parent (by the text of the path)
// that can; the path itself when none can.
std::filesystem::path nearest_existing(const std::filesystem::path& path);

class SystemDisks final : public Disks {
 public:
  std::expected<std::string, IoError> disk_key(const std::filesystem::path& path) override;
  std::expected<std::uint64_t, IoError> available_bytes(const std::filesystem::path& path) override;
  std::expected<std::uint64_t, IoError> total_bytes(const std::filesystem::path& path) override;
  std::expected<std::uint64_t, IoError> block_bytes(const std::filesystem::path& path) override;
};

// Made-up disks for tests: each disk covers the paths under one or more folders (the longest
// matching folder decides); a path under none fails with ENOENT. Figures may change at any time.
class MadeUpDisks final : public Disks {
 public:
  struct Disk {
    std::string key;
    std::uint64_t available = 0;
    std::uint64_t total = 0;
    int fail_errno = 0;  // when set, every figure of this disk fails with it
    std::uint64_t block = 1;
  };
  void set(const std::filesystem::path& folder, Disk disk);
  void set_available(const std::filesystem::path& folder, std::uint64_t available);

  std::expected<std::string, IoError> disk_key(const std::filesystem::path& path) override;
  std::expected<std::uint64_t, IoError> available_bytes(const std::filesystem::path& path) override;
  std::expected<std::uint64_t, IoError> total_bytes(const std::filesystem::path& path) override;
  std::expected<std::uint64_t, IoError> block_bytes(const std::filesystem::path& path) override;

 private:
  std::expected<Disk, IoError> find(const std::filesystem::path& path);
  std::mutex mutex_;
  std::map<std::filesystem::path, Disk> disks_;
};

}  // namespace brennoak::core::disk
