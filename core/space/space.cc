/*
 * Decides whether a download fits on the disks it writes to and records its claims when it does.
 * needs_of gathers the figures of one or two disks, live_claims picks the rows whose lock is held,
 * and room_of takes the reserve and those rows off the free bytes. decide_room does the last two
 * inside the store's callback, so the check and the write work from the same rows. download_room
 * and disk_room do the same sums without claiming anything, so their answer can be outdated by the
 * time a claim follows.
 */
#include "core/space/space.h"

#include <algorithm>

#include "core/disk/saturating.h"
#include "core/lock_file/lock_file.h"

namespace brennoak::core::space {
namespace {

using disk::sat_add;
using disk::sat_sub;

// Adds up the claims on one disk, matched by its key. The sum saturates, so very large rows make
// the disk look full instead of wrapping to a small number.
std::uint64_t claimed_on(const std::vector<store::SpaceClaim>& live, const std::string& disk) {
  std::uint64_t sum = 0;
  for (const auto& c : live) {
    if (c.disk == disk) sum = sat_add(sum, c.bytes);
  }
  return sum;
}

SpaceError io_error(const std::filesystem::path& path, IoError e) {
  return SpaceError{SpaceError::Io{path, std::move(e)}};
}

}  // namespace

std::string SpaceError::message() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, DoesNotFit>) {
          return "does not fit: needs " + std::to_string(v.needed) + " bytes, " +
                 std::to_string(v.available) + " are left";
        } else if constexpr (std::is_same_v<V, Io>) {
          return "I/O error on " + v.path.string() + ": " + v.source.message();
        } else {
          // The store's and the lock's errors both land here and word themselves.
          return v.message();
        }
      },
      value);
}

// Integer division rounds down: 100 GiB keep back 10 GiB, 300 GiB would keep 30 but are capped at
// 20, and a total of 9 bytes keeps back nothing.
std::uint64_t reserve_of(std::uint64_t total) { return std::min(total / 10, kReserveCap); }

// Tells live rows from stale ones by trying to take each holder's lock file. The first lock that
// cannot be probed fails the whole call, since a row of unknown state can be neither counted nor
// dropped.
std::expected<std::vector<store::SpaceClaim>, LockError> live_claims(
    const std::filesystem::path& data_dir, const std::vector<store::SpaceClaim>& claims,
    const std::optional<ClaimExclusion>& exclude) {
  std::vector<store::SpaceClaim> live;
  for (const auto& c : claims) {
    if (exclude && exclude->vorle_id == c.vorle_id &&
        std::find(exclude->kinds.begin(), exclude->kinds.end(), c.kind) != exclude->kinds.end()) {
      // Skipped before the probe: a caller that holds its own lock would otherwise find its
      // earlier rows live and count them against itself.
      continue;
    }
    // Cache rows stand under the vorle's share lock, other kinds under its download lock, so a
    // download row and a scratch row of one vorle live and lapse together.
    auto path = c.kind == store::ClaimKind::Cache ? share_lock_path(data_dir, c.vorle_id)
                                                  : download_lock_path(data_dir, c.vorle_id);
    auto lock = try_lock_file(path);
    if (!lock) return std::unexpected(LockError(lock.error()));
    // Held by another open file: the claim is live. Taken: nobody holds it, and dropping it
    // here releases it at once.
    if (!lock->has_value()) live.push_back(c);
  }
  return live;
}

namespace {

// One disk's part of a download's claims: the output folder's disk needs the download bytes, the
// data folder's disk the scratch bytes; on one disk both add up.
struct Need {
  std::string disk;
  std::filesystem::path folder;
  std::uint64_t bytes;
  std::uint64_t available = 0;
  std::uint64_t total = 0;
};

// Collects the need and the figures per disk. The output folder's entry comes first and the data
// folder's last; on a shared disk both are the same single entry, which callers rely on when they
// use front() and back().
std::expected<std::vector<Need>, SpaceError> needs_of(disk::Disks& disks,
                                                      const std::filesystem::path& data_dir,
                                                      const std::filesystem::path& output_dir,
                                                      std::uint64_t download_bytes,
                                                      std::uint64_t scratch_bytes) {
  auto out_disk = disks.disk_key(output_dir);
  if (!out_disk) return std::unexpected(io_error(output_dir, out_disk.error()));
  auto data_disk = disks.disk_key(data_dir);
  if (!data_disk) return std::unexpected(io_error(data_dir, data_disk.error()));
  std::vector<Need> needs{{*out_disk, output_dir, download_bytes}};
  if (*data_disk == *out_disk) {
    // One disk has to hold both parts at once: 88 GiB of download and 2 GiB of scratch are checked
    // as 90 GiB.
    needs[0].bytes = sat_add(needs[0].bytes, scratch_bytes);
  } else {
    needs.push_back({*data_disk, data_dir, scratch_bytes});
  }
  for (auto& n : needs) {
    auto a = disks.available_bytes(n.folder);
    if (!a) return std::unexpected(io_error(n.folder, a.error()));
    auto t = disks.total_bytes(n.folder);
    if (!t) return std::unexpected(io_error(n.folder, t.error()));
    n.available = *a;
    n.total = *t;
  }
  return needs;
}

// Both subtractions stop at 0: with 5 GiB free and a reserve of 10 GiB the room is 0, not a huge
// wrapped number.
std::uint64_t room_of(const Need& n, const std::vector<store::SpaceClaim>& live) {
  return sat_sub(sat_sub(n.available, reserve_of(n.total)), claimed_on(live, n.disk));
}

}  // namespace

std::expected<void, SpaceError> decide_room(disk::Disks& disks, store::StateStore& store,
                                            const std::filesystem::path& data_dir,
                                            const VorleId& vorle_id,
                                            const std::filesystem::path& output_dir,
                                            std::uint64_t download_bytes,
                                            std::uint64_t scratch_bytes) {
  // The slow figures come before the transaction.
  auto needs = needs_of(disks, data_dir, output_dir, download_bytes, scratch_bytes);
  if (!needs) return std::unexpected(std::move(needs.error()));
  // Two rows even when both parts share a disk, so the download row can later be lowered while the
  // scratch row keeps its size.
  std::vector<store::SpaceClaim> ours{
      {vorle_id, store::ClaimKind::Download, needs->front().disk, download_bytes},
      {vorle_id, store::ClaimKind::Scratch, needs->back().disk, scratch_bytes},
  };

  // The callback can only return rows, so the reason for a refusal is carried out through this
  // variable, next to an empty list that writes nothing.
  std::optional<SpaceError> decision;
  auto written = store.put_space_claim([&](const std::vector<store::SpaceClaim>& all) {
    // The vorle's own earlier rows never count against it.
    auto live = live_claims(
        data_dir, all,
        ClaimExclusion{vorle_id, {store::ClaimKind::Download, store::ClaimKind::Scratch}});
    if (!live) {
      decision = SpaceError{live.error()};
      return std::vector<store::SpaceClaim>{};
    }
    for (const auto& n : *needs) {
      std::uint64_t room = room_of(n, *live);
      // A need equal to the room still fits. The output disk is checked first, so its shortage is
      // the one reported when both disks are too full.
      if (n.bytes > room) {
        decision = SpaceError{SpaceError::DoesNotFit{n.bytes, room}};
        return std::vector<store::SpaceClaim>{};
      }
    }
    return ours;
  });
  // A store error is looked at first; without one, a set decision means that the claim was refused
  // and no row written.
  if (!written) return std::unexpected(SpaceError{written.error()});
  if (decision) return std::unexpected(std::move(*decision));
  return {};
}

std::expected<std::uint64_t, SpaceError> download_room(disk::Disks& disks,
                                                       store::StateStore& store,
                                                       const std::filesystem::path& data_dir,
                                                       const std::filesystem::path& output_dir,
                                                       std::uint64_t scratch_bytes) {
  // With 0 download bytes the first entry holds just the scratch on a shared disk, or 0 when the
  // data folder has its own disk.
  auto needs = needs_of(disks, data_dir, output_dir, 0, scratch_bytes);
  if (!needs) return std::unexpected(std::move(needs.error()));
  auto claims = store.space_claims();
  if (!claims) return std::unexpected(SpaceError{claims.error()});
  // Nothing is excluded here, so rows of a download that is running right now count as well.
  auto live = live_claims(data_dir, *claims, std::nullopt);
  if (!live) return std::unexpected(SpaceError{live.error()});
  // The scratch on a disk of its own that does not fit leaves no room for any download.
  for (std::size_t i = 1; i < needs->size(); ++i) {
    // Index 0 is the output disk; this loop has work only when the data folder is on another one.
    if ((*needs)[i].bytes > room_of((*needs)[i], *live)) return 0;
  }
  // On one disk of 100 GiB, all free, this gives 100 - 10 of reserve - 2 of scratch = 88 GiB.
  return sat_sub(room_of(needs->front(), *live), needs->front().bytes);
}

// The same sum as room_of for the disk of one path, with no scratch taken off and no vorle left
// out.
std::expected<std::uint64_t, SpaceError> disk_room(disk::Disks& disks, store::StateStore& store,
                                                   const std::filesystem::path& data_dir,
                                                   const std::filesystem::path& path) {
  auto key = disks.disk_key(path);
  if (!key) return std::unexpected(io_error(path, key.error()));
  auto available = disks.available_bytes(path);
  if (!available) return std::unexpected(io_error(path, available.error()));
  auto total = disks.total_bytes(path);
  if (!total) return std::unexpected(io_error(path, total.error()));
  auto claims = store.space_claims();
  if (!claims) return std::unexpected(SpaceError{claims.error()});
  auto live = live_claims(data_dir, *claims, std::nullopt);
  if (!live) return std::unexpected(SpaceError{live.error()});
  return sat_sub(sat_sub(*available, reserve_of(*total)), claimed_on(*live, *key));
}

}  // namespace brennoak::core::space
