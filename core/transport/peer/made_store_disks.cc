/*
 * Gives the reads of each attached blob a hook into one turn shared by all blobs on the same
 * device. Turns are created on first use in a map guarded by the state's mutex, which the
 * giving-way check also walks. Stopping sets the flag the hooks share, empties the map and wakes
 * the waiters.
 */
#include "core/transport/peer/made_store_disks.h"

#include <sys/stat.h>

namespace brennoak::core::transport {

std::shared_ptr<MadeDiskState> new_made_disk_state(std::shared_ptr<disk::DiskTurns> turns) {
  auto d = std::make_shared<MadeDiskState>();
  d->turns = std::move(turns);
  return d;
}

std::expected<void, IoError> attach_disk_turns(MadeDiskState& disks, MadeBlob& blob) {
  struct stat st {};
  if (::fstat(blob.fd(), &st) != 0) return std::unexpected(IoError::last_os_error());
  std::shared_ptr<disk::SharedTurn> shared;
  {
    std::lock_guard lock(disks.mutex);
    auto& entry = disks.devices[static_cast<std::uint64_t>(st.st_dev)];
    // Looked up and created under one lock, so two openings on the same device cannot end up with
    // separate turns.
    if (!entry) entry = std::make_shared<disk::SharedTurn>(disk::disk_queue(*disks.turns, disk::DiskKey::device(st.st_dev)));
    shared = entry;
  }
  blob.set_turn_hook(std::make_shared<disk::SharedTurnHook>(std::move(shared), disks.stopped));
  return {};
}

bool made_disks_giving_way(MadeDiskState& disks) {
  std::lock_guard lock(disks.mutex);
  for (auto& [dev, shared] : disks.devices)
    if (disk::disk_giving_way(*shared->queue)) return true;
  return false;
}

void stop_made_disk_state(MadeDiskState& disks) {
  disks.stopped->store(true);
  std::unordered_map<std::uint64_t, std::shared_ptr<disk::SharedTurn>> gone;
  {
    std::lock_guard lock(disks.mutex);
    // Swapped out so that the waking below runs without holding the map's mutex.
    gone.swap(disks.devices);
  }
  // Readers waiting for a turn notice the flag when woken.
  for (auto& [dev, shared] : gone) {
    { std::lock_guard l(shared->mutex); }
    // Locking and releasing the mutex first closes a gap: a waiter that checked the flag under it
    // just before it was set is waiting by now, so the wake reaches it.
    shared->changed.notify_all();
    { std::lock_guard l(shared->queue->mutex); }
    shared->queue->changed.notify_all();
  }
}

}  // namespace brennoak::core::transport
