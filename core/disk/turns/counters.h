// The kernel's activity counters of a disk: completed operations and bytes read and written.
// DiskCountersSource is the seam: KernelDiskCounters reads the block device's stat file under
// /sys (a test may give another root); tests of turns give made-up counters. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "core/disk/disk_key.h"

namespace brennoak::core::disk {

struct DiskCounters {
  std::uint64_t operations = 0;  // reads completed plus writes completed
  std::uint64_t bytes_read = 0;
  std::uint64_t bytes_written = 0;
  bool operator==(const DiskCounters&) const = default;
};

class DiskCountersSource {
 public:
  virtual ~DiskCountersSource() = default;
  // Nothing when the disk has no counters or they cannot be read.
  virtual std::optional<DiskCounters> read(const DiskKey& key) = 0;
};

class KernelDiskCounters final : public DiskCountersSource {
 public:
  explicit KernelDiskCounters(std::filesystem::path root = "/sys");
  ~KernelDiskCounters() override;
  KernelDiskCounters(const KernelDiskCounters&) = delete;
  KernelDiskCounters& operator=(const KernelDiskCounters&) = delete;
  std::optional<DiskCounters> read(const DiskKey& key) override;

 private:
  std::optional<std::filesystem::path> find_stat_file(unsigned major, unsigned minor) const;

  std::filesystem::path root_;
  std::mutex mutex_;
  // Found or not, an answer stays for the object's lifetime; a found file stays open (-1 when
  // it is not), since turns read it around every read of a served file.
  struct StatFile {
    std::optional<std::filesystem::path> path;
    int fd = -1;
  };
  std::map<std::pair<unsigned, unsigned>, StatFile> stat_files_;
};

// Fields of a block device's stat file; nothing unless it has at least 7 unsigned numbers.
std::optional<DiskCounters> parse_disk_stat(std::string_view text);

}  // namespace brennoak::core::disk
