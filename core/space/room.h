// The room of one run of a received vorle: claims the bytes a round still has to fetch (plus the
// batch stores' fixed room), lowers the claim as bytes arrive, and gives it back. Methods may be
// called from several tasks at once; each database call runs in place on the calling thread
// (the runtime has no way to hand a worker's queue away first, so the calls are kept short: the
// disk figures are read before the one immediate transaction).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "core/space/space.h"

namespace brennoak::core::space {

// The download row is rewritten once it has dropped by this much, or reached 0.
inline constexpr std::uint64_t kRewriteStep = 67'108'864;  // 64 MiB

class DownloadRoom {
 public:
  DownloadRoom(std::filesystem::path data_dir, std::filesystem::path output_dir,
               std::shared_ptr<disk::Disks> disks, std::shared_ptr<store::StateStore> store,
               VorleId vorle_id);

  // False when the room is held (or `bytes` is 0); true when it could not be claimed, the
  // reason then kept as the room's problem.
  bool claim_download_room(std::uint64_t bytes);
  // Lowers the download claim by the bytes that arrived.
  void update_download_room(std::uint64_t arrived);
  // Drops both claims of the vorle.
  void give_back_download_room();
  // The problem of the last failed claim, taken out.
  std::optional<SpaceError> take_room_problem();

 private:
  std::filesystem::path data_dir_;
  std::filesystem::path output_dir_;
  std::shared_ptr<disk::Disks> disks_;
  std::shared_ptr<store::StateStore> store_;
  VorleId vorle_id_;

  // Never held together, never held across a database call.
  std::mutex claim_mutex_;
  std::uint64_t remaining_ = 0;
  std::uint64_t stored_ = 0;  // last value written to the download row; 0: none written
  std::mutex problem_mutex_;
  std::optional<SpaceError> problem_;
};

}  // namespace brennoak::core::space
