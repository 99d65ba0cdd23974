// The made-blob store's disk part: every file read for a reader takes turns on its disk with
// the process's other users of that disk, one shared turn per disk (by device number); it tells
// whether any of those disks gives way now, and is stopped when the vorle's serving stops. Any
// thread; the turns are waited for on blocking threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/blob/made/made.h"
#include "core/disk/turns/shared_turn.h"
#include "core/disk/turns/turns.h"
#include "core/io/io_error.h"

namespace brennoak::core::transport {

struct MadeDiskState {
  std::shared_ptr<disk::DiskTurns> turns;
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<disk::SharedTurn>> devices;  // guarded
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
};

std::shared_ptr<MadeDiskState> new_made_disk_state(std::shared_ptr<disk::DiskTurns> turns);
// Joins every plaintext read of the blob to its disk's shared turn.
std::expected<void, IoError> attach_disk_turns(MadeDiskState& disks, MadeBlob& blob);
bool made_disks_giving_way(MadeDiskState& disks);
// Reads waiting for a turn give up with "sharing stopped"; the disks are let go.
void stop_made_disk_state(MadeDiskState& disks);

}  // namespace brennoak::core::transport
