/*
 * Keeps one vorle's claim rows in step with a download round. A claim goes through decide_room;
 * after that remaining_ counts down the bytes still to come, while stored_ remembers what the
 * download row was last set to. Arriving bytes lower the count at once but the row only in larger
 * steps, which spares the database. A refused claim and a claim of 0 bytes both end in the
 * give-back.
 */
#include "core/space/room.h"

#include "platform/log/log.h"

namespace brennoak::core::space {
namespace {
constexpr const char* kTarget = "brennoak_core::space::room";
}

DownloadRoom::DownloadRoom(std::filesystem::path data_dir, std::filesystem::path output_dir,
                           std::shared_ptr<disk::Disks> disks,
                           std::shared_ptr<store::StateStore> store, VorleId vorle_id)
    : data_dir_(std::move(data_dir)),
      output_dir_(std::move(output_dir)),
      disks_(std::move(disks)),
      store_(std::move(store)),
      vorle_id_(vorle_id) {}

bool DownloadRoom::claim_download_room(std::uint64_t bytes) {
  {
    std::lock_guard lock(problem_mutex_);
    problem_.reset();
  }
  if (bytes == 0) {
    give_back_download_room();
    return false;
  }
  auto decided =
      decide_room(*disks_, *store_, data_dir_, vorle_id_, output_dir_, bytes, kScratchBytes);
  if (decided) {
    std::lock_guard lock(claim_mutex_);
    remaining_ = bytes;
    stored_ = bytes;
    return false;
  }
  give_back_download_room();  // no row of this download stays behind
  std::lock_guard lock(problem_mutex_);
  problem_ = std::move(decided.error());
  return true;
}

void DownloadRoom::update_download_room(std::uint64_t arrived) {
  std::uint64_t write;
  {
    std::lock_guard lock(claim_mutex_);
    std::uint64_t old = remaining_;
    std::uint64_t now = old > arrived ? old - arrived : 0;
    remaining_ = now;
    // Without a row, or with one already at 0, there is nothing left to lower.
    if (stored_ == 0) return;
    std::uint64_t drop = stored_ > now ? stored_ - now : 0;
    // Written when the rest reaches 0 or the row lags by a full step: after 10 MiB nothing is
    // written, after 60 MiB more the lag is 70 MiB and the row is rewritten.
    if (!(old <= arrived || drop >= kRewriteStep)) return;
    stored_ = now;
    write = now;
  }
  // After a concurrent give-back this matches no row and changes nothing.
  if (auto r = store_->set_claim_bytes(vorle_id_, store::ClaimKind::Download, write); !r) {
    brennoak::log::warn(kTarget, "the download's room could not be updated",
                        {{"error", r.error().message()}});
  }
}

void DownloadRoom::give_back_download_room() {
  {
    // Cleared before the rows are deleted, so an update that starts from here on stops at its
    // check of stored_.
    std::lock_guard lock(claim_mutex_);
    remaining_ = 0;
    stored_ = 0;
  }
  // Each kind is tried even when the other fails; a failure is logged and not passed on.
  for (auto kind : {store::ClaimKind::Download, store::ClaimKind::Scratch}) {
    if (auto r = store_->delete_space_claim(vorle_id_, kind); !r) {
      brennoak::log::warn(kTarget, "the download's room could not be given back",
                          {{"error", r.error().message()}});
    }
  }
}

std::optional<SpaceError> DownloadRoom::take_room_problem() {
  std::lock_guard lock(problem_mutex_);
  // Moving from an optional would leave it holding a moved-from value; the exchange empties it, so
  // a second call returns nothing.
  return std::exchange(problem_, std::nullopt);
}

}  // namespace brennoak::core::space
