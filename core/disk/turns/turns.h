// Disk turns: the per-process turn-taker that orders sharing's disk reads. Work that reads
// files asks for a turn on the file's disk, reads while it holds the turn and gives it back with
// a record of what it did; waiting work is served in ticket order, readers' work first. After
// each turn the disk's estimate may ask for a pause before the next one.
//
// Every wait here blocks the calling thread: call only from blocking threads (the blocking pool,
// the made-blobs runtime), never from an async worker. Waits come in slices of at most 500 ms
// (50 ms while an idle shared turn's window is open, 5 s in a pause) with the owner's stop
// check between slices.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include "core/disk/turns/clock.h"
#include "core/disk/turns/counters.h"
#include "core/disk/disk_key.h"
#include "core/disk/turns/estimate.h"
#include "core/io/io_error.h"

namespace brennoak::core::disk {

inline constexpr std::uint64_t kTurnFiles = 64;
inline constexpr std::uint64_t kTurnBytes = 64ull * 1024 * 1024;

// Answers nothing to carry on, or the error that stops the waiting work ("sharing stopped").
using StopCheck = std::function<std::optional<IoError>()>;

struct TurnTicket {
  std::uint64_t number = 0;
  std::uint8_t urgent = 0;  // 1 when readers wait for the work, 0 for background work
};

// What one turn did.
struct TurnRecord {
  DiskCounters start_counters;
  Duration counted_time{0};
  Duration read_time{0};
  std::uint64_t files = 0;
  std::uint64_t counted_bytes = 0;
  std::uint64_t all_bytes = 0;
  std::uint64_t operations_delta = 0;
  std::uint64_t read_delta = 0;
  std::uint64_t written_delta = 0;
  std::uint32_t readings = 0;
  bool served = false;
  bool counters_missing = false;
};

// Adds the saturating differences of two readings to the record's deltas.
void add_counter_deltas(TurnRecord& record, const DiskCounters& start, const DiskCounters& end);

// One disk's queue of turns; shared by the turn-taker and every holder.
struct DiskQueue {
  DiskQueue(DiskKey key, std::shared_ptr<TurnClock> clock,
            std::shared_ptr<DiskCountersSource> counters)
      : key(std::move(key)), clock(std::move(clock)), counters(std::move(counters)) {}

  const DiskKey key;
  const std::shared_ptr<TurnClock> clock;
  const std::shared_ptr<DiskCountersSource> counters;

  std::mutex mutex;
  std::condition_variable changed;  // signalled to all when a turn is released or a wait given up
  // Guarded by mutex:
  std::deque<TurnTicket> queue;
  Duration until{0};
  std::optional<Duration> window_start;
  ShareEstimate estimate;
  std::uint64_t next_ticket = 0;
  std::uint64_t turn = 0;
  std::uint32_t streak = 0;
  bool held = false;
  std::uint8_t held_urgent = 0;
};

struct DiskTurns {
  std::shared_ptr<TurnClock> clock;
  std::shared_ptr<DiskCountersSource> counters;
  std::mutex mutex;
  std::unordered_map<DiskKey, std::shared_ptr<DiskQueue>, SeededDiskKeyHash> disks;
};

// A turn-taker on the kernel's counters under /sys.
std::shared_ptr<DiskTurns> new_disk_turns(std::shared_ptr<TurnClock> clock);
// The same with another counters source (tests).
std::shared_ptr<DiskTurns> new_disk_turns(std::shared_ptr<TurnClock> clock,
                                          std::shared_ptr<DiskCountersSource> counters);

// The key's queue, made on first use; never removed.
std::shared_ptr<DiskQueue> disk_queue(DiskTurns& turns, const DiskKey& key);

// Queues a ticket and waits for its turn (and then for the pause the last turn asked for);
// answers the turn's number.
std::expected<std::uint64_t, IoError> take_turn(DiskQueue& queue, std::uint8_t urgent,
                                                const StopCheck& stop);
// The holder gives its turn back.
void finish_turn(DiskQueue& queue, const std::optional<TurnRecord>& record);
// Gives back turn n if it is still the disk's current turn, else only records the work.
void end_turn(DiskQueue& queue, std::uint64_t n, const std::optional<TurnRecord>& record);
bool disk_giving_way(DiskQueue& queue);

struct TurnReader;
struct SpreadReader;

// One scan's hold on one disk. Belongs to the scan's thread.
class HeldTurn {
 public:
  HeldTurn(std::shared_ptr<DiskQueue> queue, StopCheck stop, std::uint8_t urgent)
      : queue_(std::move(queue)), stop_(std::move(stop)), urgent_(urgent) {}
  ~HeldTurn() { end(); }
  HeldTurn(const HeldTurn&) = delete;
  HeldTurn& operator=(const HeldTurn&) = delete;

  // Gives the turn back with what it did; nothing when no turn is held.
  void end();
  bool holding() const { return state_ != kNotHeld; }
  const TurnRecord& record() const { return record_; }
  DiskQueue& queue() { return *queue_; }

 private:
  friend std::expected<std::size_t, IoError> read_in_turn_by(TurnReader& reader, std::size_t want,
                                                             const SpreadReader& read);
  friend std::uint64_t turn_room(const TurnReader& reader);
  static constexpr int kHeldNoCounters = 0;
  static constexpr int kHeld = 1;
  static constexpr int kNotHeld = 2;

  std::shared_ptr<DiskQueue> queue_;
  StopCheck stop_;
  std::uint8_t urgent_;
  int state_ = kNotHeld;
  TurnRecord record_;
};

// The turns of one scan that reads files one after the other, possibly on several disks.
struct ScanTurns {
  ScanTurns(std::shared_ptr<DiskTurns> turns, StopCheck stop, std::uint8_t urgent)
      : turns(std::move(turns)), stop(std::move(stop)), urgent(urgent) {}
  ~ScanTurns();
  ScanTurns(const ScanTurns&) = delete;
  ScanTurns& operator=(const ScanTurns&) = delete;

  std::optional<DiskKey> current;
  std::shared_ptr<DiskTurns> turns;
  StopCheck stop;
  std::unordered_map<DiskKey, std::unique_ptr<HeldTurn>, SeededDiskKeyHash> held;
  std::uint8_t urgent;
};

// The scan's turn for the disk, ending its turn on the previous disk.
HeldTurn& enter_disk(ScanTurns& scan, const DiskKey& key);
// Ends every turn the scan still holds.
void release_disk_turns(ScanTurns& scan);

// Reads a file within a HeldTurn, by positioned reads from `position`.
struct TurnReader {
  std::uint64_t limit = 0;  // reads at or past it bypass the turn
  std::uint64_t position = 0;
  HeldTurn* turn = nullptr;
  int fd = -1;
  bool counted = false;    // this reader's file was counted
  bool uncounted = false;  // reads count only as all bytes and read time
};

// One read (it may answer fewer bytes than asked); the stop check's error comes back as the
// read's error. An interrupted read is answered as the Interrupted error, for the caller to retry.
std::expected<std::size_t, IoError> read_in_turn(TurnReader& reader, std::span<std::uint8_t> buffer);

// What a read done by several threads at once did: the bytes it read from the position on, and
// the sum of the times of its reads (each thread's own reading, not its work between reads).
struct SpreadRead {
  std::size_t bytes = 0;
  Duration took{0};
};
// Reads up to `want` bytes of the reader's file from `position`; `clock` (none without a turn) is
// the one its reads are timed on.
struct SpreadReader {
  std::function<std::expected<SpreadRead, IoError>(std::uint64_t position, std::size_t want,
                                                   const TurnClock* clock)>
      read;
};
// One read of up to `want` bytes, done by `read` (which may share it among threads), taken and
// accounted as read_in_turn takes and accounts one read: the turn taken before it, the file
// counted, its bytes and reading time added, the turn ended at its 64 MiB.
std::expected<std::size_t, IoError> read_in_turn_by(TurnReader& reader, std::size_t want, const SpreadReader& read);
// The bytes the reader's turn may still read before it ends: a whole turn's when none is held.
std::uint64_t turn_room(const TurnReader& reader);

}  // namespace brennoak::core::disk
