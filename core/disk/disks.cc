/*
 * Answers which disk a path is on, its size, free space and block size, either from the operating
 * system or from a table set by hand. The system side first climbs to the nearest ancestor that
 * exists, so a path not yet created can be asked about, then calls stat or statfs. The table side
 * compares path text alone and picks the deepest folder holding the path. Its mutex covers one
 * call at a time, so two questions in a row may see different settings.
 */
#include "core/disk/disks.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>

#include "core/disk/saturating.h"

namespace brennoak::core::disk {
namespace {

bool can_stat(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// c_str() is read up to the first NUL, so a system call would be asked about a shorter, different
// path; such paths are refused with EINVAL.
bool has_nul(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }

std::expected<struct statfs, IoError> statfs_of(const std::filesystem::path& path) {
  auto at = nearest_existing(path);
  if (has_nul(at)) return std::unexpected(IoError::from_errno(EINVAL));
  struct statfs fs {};
  int rc;
  do {
    rc = ::statfs(at.c_str(), &fs);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(IoError::last_os_error());
  return fs;
}

std::uint64_t block_size(const struct statfs& fs) {
  return fs.f_frsize != 0 ? static_cast<std::uint64_t>(fs.f_frsize)
                          : static_cast<std::uint64_t>(fs.f_bsize);
}

}  // namespace

// For /data/new/x with only /data present this gives /data. A stat that fails for whatever reason
// counts as absent. When no ancestor answers, as for a relative a/b with neither there, the path
// comes back unchanged and the caller's own system call reports the error.
std::filesystem::path nearest_existing(const std::filesystem::path& path) {
  if (has_nul(path)) return path;
  std::filesystem::path p = path;
  for (;;) {
    if (can_stat(p)) return p;
    if (p.empty()) break;
    std::filesystem::path parent = p.parent_path();
    // The root and an empty path have no parent.
    if (parent == p) break;
    if (parent.empty()) break;
    p = parent;
  }
  return path;
}

std::expected<std::string, IoError> SystemDisks::disk_key(const std::filesystem::path& path) {
  auto at = nearest_existing(path);
  if (has_nul(at)) return std::unexpected(IoError::from_errno(EINVAL));
  struct stat st {};
  if (::stat(at.c_str(), &st) != 0) return std::unexpected(IoError::last_os_error());
  return disk_key_text(static_cast<std::uint64_t>(st.st_dev));
}

std::expected<std::uint64_t, IoError> SystemDisks::available_bytes(
    const std::filesystem::path& path) {
  auto fs = statfs_of(path);
  if (!fs) return std::unexpected(fs.error());
  // f_bavail leaves out blocks reserved for privileged users, so this can be less than the free
  // space.
  return sat_mul(static_cast<std::uint64_t>(fs->f_bavail), block_size(*fs));
}

std::expected<std::uint64_t, IoError> SystemDisks::total_bytes(const std::filesystem::path& path) {
  auto fs = statfs_of(path);
  if (!fs) return std::unexpected(fs.error());
  return sat_mul(static_cast<std::uint64_t>(fs->f_blocks), block_size(*fs));
}

std::expected<std::uint64_t, IoError> SystemDisks::block_bytes(const std::filesystem::path& path) {
  auto fs = statfs_of(path);
  if (!fs) return std::unexpected(fs.error());
  return block_size(*fs);
}

void MadeUpDisks::set(const std::filesystem::path& folder, Disk disk) {
  std::lock_guard lock(mutex_);
  disks_[folder.lexically_normal()] = std::move(disk);
}

void MadeUpDisks::set_available(const std::filesystem::path& folder, std::uint64_t available) {
  std::lock_guard lock(mutex_);
  // at() throws std::out_of_range for a folder that set has not entered.
  disks_.at(folder.lexically_normal()).available = available;
}

std::expected<MadeUpDisks::Disk, IoError> MadeUpDisks::find(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  auto p = path.lexically_normal();
  const Disk* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& [folder, disk] : disks_) {
    // For the folder /data, the path /data/a gives a and /data itself gives a single dot, both
    // under it; /data2 gives ../data2 and is not, though its text begins the same.
    auto rel = p.lexically_relative(folder);
    bool under = !rel.empty() && *rel.begin() != "..";
    if (under && folder.native().size() >= best_len) {
      best = &disk;
      best_len = folder.native().size();
    }
  }
  if (best == nullptr) return std::unexpected(IoError::from_errno(ENOENT));
  // Checked after the choice, so a failing inner disk is reported and not passed over for the one
  // around it.
  if (best->fail_errno != 0) return std::unexpected(IoError::from_errno(best->fail_errno));
  return *best;
}

std::expected<std::string, IoError> MadeUpDisks::disk_key(const std::filesystem::path& path) {
  auto d = find(path);
  if (!d) return std::unexpected(d.error());
  return d->key;
}

std::expected<std::uint64_t, IoError> MadeUpDisks::available_bytes(
    const std::filesystem::path& path) {
  auto d = find(path);
  if (!d) return std::unexpected(d.error());
  return d->available;
}

std::expected<std::uint64_t, IoError> MadeUpDisks::total_bytes(const std::filesystem::path& path) {
  auto d = find(path);
  if (!d) return std::unexpected(d.error());
  return d->total;
}

std::expected<std::uint64_t, IoError> MadeUpDisks::block_bytes(const std::filesystem::path& path) {
  auto d = find(path);
  if (!d) return std::unexpected(d.error());
  return d->block;
}

}  // namespace brennoak::core::disk
