// Shared turns: the made-blob store's concurrent reads of one disk join one turn, the
// SharedTurn of that disk, so that readers of many files take the disk once and give it back
// after 64 files or 64 MiB. When the last reader leaves an unspent turn, the disk stays theirs
// for 50 ms (the window) so that a reader coming back at once continues the turn.
//
// Blocking: call from the made-blobs runtime's threads or the blocking pool only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/disk/turns/turns.h"

namespace brennoak::core::disk {

struct SharedTurn {
  explicit SharedTurn(std::shared_ptr<DiskQueue> queue) : queue(std::move(queue)) {
    record.served = true;
  }
  // A turn still held goes back to the disk.
  ~SharedTurn();
  SharedTurn(const SharedTurn&) = delete;
  SharedTurn& operator=(const SharedTurn&) = delete;

  const std::shared_ptr<DiskQueue> queue;
  std::mutex mutex;
  std::condition_variable changed;  // a taking ended, or a spent turn was ended
  // Guarded by mutex:
  bool holding = false;
  std::uint64_t turn = 0;
  TurnRecord record;
  std::optional<DiskCounters> start_counters;
  Duration start_time{0};
  std::uint32_t users = 0;
  bool taking = false;
  bool spent = false;
};

// One user joins the disk's shared turn, waiting for one when needed.
std::optional<IoError> wait_for_turn(SharedTurn& shared, const StopCheck& stop);
// The user leaves with what its read did; counts_as_file counts the read's file when it read
// something.
void leave_turn(SharedTurn& shared, std::uint64_t bytes, bool counts_as_file);

// Runs each plaintext read of a made blob within a turn on its file's disk.
class DiskTurnHook {
 public:
  virtual ~DiskTurnHook() = default;
  using Read = std::function<std::expected<std::size_t, IoError>()>;
  // `first` is true only for the first read of a file through its hook.
  virtual std::expected<std::size_t, IoError> read_in_turn(bool first, const Read& read) = 0;
};

// The hook over a disk's SharedTurn; once `stopped` is set a read that must wait fails with
// "sharing stopped" without reading.
class SharedTurnHook final : public DiskTurnHook {
 public:
  SharedTurnHook(std::shared_ptr<SharedTurn> shared, std::shared_ptr<const std::atomic<bool>> stopped)
      : shared_(std::move(shared)), stopped_(std::move(stopped)) {}
  std::expected<std::size_t, IoError> read_in_turn(bool first, const Read& read) override;

 private:
  std::shared_ptr<SharedTurn> shared_;
  std::shared_ptr<const std::atomic<bool>> stopped_;
};

// One read inside the shared turn: wait_for_turn, the read, leave_turn (also when the read
// fails or throws).
std::expected<std::size_t, IoError> run_in_turn(SharedTurn& shared, const StopCheck& stop,
                                                bool counts_as_file, const DiskTurnHook::Read& read);

}  // namespace brennoak::core::disk
