// The room ledger: keeps downloads of this program and of the companion program from promising
// the same free bytes of a disk twice. A claim is a row of `space_claims`; it counts only while
// its holder's lock file is held, so rows left by a program that stopped are ignored. Blocking
// (file system, lock files, database): call off the async workers, or in place on a worker as the
// download room does.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/disk/disks.h"
#include "core/io/io_error.h"
#include "core/locks/locks.h"
#include "core/store/sqlite/state_store.h"

namespace brennoak::core::space {

// The fixed room a download keeps for its batch stores on the data folder's disk.
inline constexpr std::uint64_t kScratchBytes = 2'147'483'648;  // 2 GiB
// A disk keeps back a tenth of its size, at most this much.
inline constexpr std::uint64_t kReserveCap = 21'474'836'480;  // 20 GiB

struct SpaceError {
  // `available` is the room left after the reserve and the live claims.
  struct DoesNotFit {
    std::uint64_t needed = 0;
    std::uint64_t available = 0;
  };
  struct Io {
    std::filesystem::path path;
    IoError source;
  };
  std::variant<DoesNotFit, Io, store::StoreError, LockError> value;

  template <class V>
  const V* get() const {
    return std::get_if<V>(&value);
  }
  // "does not fit: needs {needed} bytes, {available} are left", "I/O error on {path}: {source}",
  // or the store's or lock's error's own message.
  std::string message() const;
};

// The reserve of a disk of `total` bytes.
std::uint64_t reserve_of(std::uint64_t total);

// Claims of the excluded vorle with an excluded kind are neither probed nor answered.
struct ClaimExclusion {
  VorleId vorle_id;
  std::vector<store::ClaimKind> kinds;
};

// The claims whose holder's lock file is held by another open file, in the given order. A lock
// file that is free is taken for an instant (and made when missing) and released again.
std::expected<std::vector<store::SpaceClaim>, LockError> live_claims(
    const std::filesystem::path& data_dir, const std::vector<store::SpaceClaim>& claims,
    const std::optional<ClaimExclusion>& exclude);

// Claims `download_bytes` on the output folder's disk and `scratch_bytes` on the data folder's
// disk for one received vorle, or fails writing nothing.
std::expected<void, SpaceError> decide_room(disk::Disks& disks, store::StateStore& store,
                                            const std::filesystem::path& data_dir,
                                            const VorleId& vorle_id,
                                            const std::filesystem::path& output_dir,
                                            std::uint64_t download_bytes,
                                            std::uint64_t scratch_bytes);

// The most download bytes `decide_room` would claim for a download into `output_dir` with
// `scratch_bytes` of scratch: the output disk's room less the scratch when the data folder is on
// that disk, none when the scratch does not fit on a data disk of its own. Writes nothing.
std::expected<std::uint64_t, SpaceError> download_room(disk::Disks& disks,
                                                       store::StateStore& store,
                                                       const std::filesystem::path& data_dir,
                                                       const std::filesystem::path& output_dir,
                                                       std::uint64_t scratch_bytes);

// The bytes a new claim on the disk of `path` could still get. Writes nothing.
std::expected<std::uint64_t, SpaceError> disk_room(disk::Disks& disks, store::StateStore& store,
                                                   const std::filesystem::path& data_dir,
                                                   const std::filesystem::path& path);

}  // namespace brennoak::core::space
