/*
 * Lets concurrent reads of one disk share a single turn of its queue. A read joins through
 * wait_for_turn, runs without the shared mutex and leaves through leave_turn, which adds its bytes
 * to the common record. The first user of a busy period takes the start time and counters; the
 * last one out closes the measurement, then ends a spent turn or opens the idle window. Where both
 * mutexes are held, the shared one is taken before the queue's.
 */
#include "core/disk/turns/shared_turn.h"
#include "core/disk/saturating.h"

#include <limits>
#include <utility>

namespace brennoak::core::disk {
namespace {

using namespace std::chrono_literals;

}  // namespace

SharedTurn::~SharedTurn() {
  if (holding) end_turn(*queue, turn, std::nullopt);
}

std::optional<IoError> wait_for_turn(SharedTurn& s, const StopCheck& stop) {
  if (auto stopped = stop ? stop() : std::nullopt) return stopped;
  std::unique_lock lock(s.mutex);
  for (;;) {
    bool wait = false;
    if (s.holding) {
      // A spent turn admits no newcomers, or a steady flow of overlapping reads could keep it
      // going past its limits.
      if (s.spent) {
        wait = true;
      } else if (s.users > 0) {
        s.users += 1;
        return std::nullopt;
      } else {
        bool resumed = false;
        {
          std::lock_guard queue_lock(s.queue->mutex);
          // The holding flag is only this side's view: another ticket may have taken the idle turn
          // over, so the number must match too.
          if (s.queue->held && s.queue->turn == s.turn) {
            s.queue->window_start.reset();
            resumed = true;
          }
        }
        if (resumed) {
          s.start_time = s.queue->clock->now();
          s.start_counters = s.queue->counters ? s.queue->counters->read(s.queue->key) : std::nullopt;
          if (!s.start_counters) s.record.counters_missing = true;
          s.users = 1;
          return std::nullopt;
        }
        s.holding = false;  // the idle turn lapsed to another holder
        continue;
      }
    } else if (s.taking) {
      wait = true;
    } else {
      // One thread queues a single ticket for everyone, with the mutex released because take_turn
      // can block for long.
      s.taking = true;
      lock.unlock();
      auto granted = take_turn(*s.queue, 1, stop);
      lock.lock();
      s.taking = false;
      s.changed.notify_all();
      if (!granted) return granted.error();
      s.holding = true;
      s.turn = *granted;
      continue;
    }
    if (wait) {
      s.changed.wait_for(lock, 500ms);
      lock.unlock();
      auto stopped = stop ? stop() : std::nullopt;
      if (stopped) return stopped;
      lock.lock();
    }
  }
}

void leave_turn(SharedTurn& s, std::uint64_t bytes, bool counts_as_file) {
  std::lock_guard lock(s.mutex);
  s.users -= 1;
  s.record.all_bytes = sat_add(s.record.all_bytes, bytes);
  s.record.counted_bytes = sat_add(s.record.counted_bytes, bytes);
  if (bytes != 0 && counts_as_file) s.record.files += 1;
  if (s.record.files >= kTurnFiles || s.record.all_bytes >= kTurnBytes) s.spent = true;
  // Only the last user out measures, so overlapping reads count once: reads over 0-20 ms and 10-30
  // ms add 30 ms, not 40.
  if (s.users != 0) return;
  Duration now = s.queue->clock->now();
  Duration elapsed = now > s.start_time ? now - s.start_time : Duration{0};
  s.record.read_time += elapsed;
  s.record.counted_time += elapsed;
  auto reading = s.queue->counters ? s.queue->counters->read(s.queue->key) : std::nullopt;
  auto start = std::exchange(s.start_counters, std::nullopt);
  if (start && reading) {
    add_counter_deltas(s.record, *start, *reading);
  } else {
    // One gap marks the whole turn, since its deltas would no longer cover all its bytes.
    s.record.counters_missing = true;
  }
  if (!s.holding) return;
  if (s.spent) {
    TurnRecord record = s.record;
    s.record = TurnRecord{};
    s.record.served = true;
    s.holding = false;
    s.spent = false;
    end_turn(*s.queue, s.turn, record);
    s.changed.notify_all();
    return;
  }
  bool idle = false;
  {
    std::lock_guard queue_lock(s.queue->mutex);
    if (s.queue->held && s.queue->turn == s.turn) {
      s.queue->window_start = s.queue->clock->now();
      idle = true;
    }
  }
  // Wakes waiting tickets so that they change from 500 ms waits to the 50 ms slices that notice
  // the window's end.
  if (idle) s.queue->changed.notify_all();
}

std::expected<std::size_t, IoError> run_in_turn(SharedTurn& shared, const StopCheck& stop,
                                                bool counts_as_file, const DiskTurnHook::Read& read) {
  if (auto stopped = wait_for_turn(shared, stop)) return std::unexpected(std::move(*stopped));
  struct Leave {
    SharedTurn& shared;
    bool counts;
    std::uint64_t bytes = 0;
    // A failed or throwing read leaves with 0 bytes and counts no file, but still gives up its
    // place.
    ~Leave() { leave_turn(shared, bytes, counts); }
  } leave{shared, counts_as_file};
  auto result = read();
  if (result) leave.bytes = *result;
  return result;
}

std::expected<std::size_t, IoError> SharedTurnHook::read_in_turn(bool first, const Read& read) {
  auto stopped = stopped_;
  StopCheck stop = [stopped]() -> std::optional<IoError> {
    if (stopped && stopped->load(std::memory_order_acquire)) {
      return IoError::custom(IoKind::Other, "sharing stopped");
    }
    return std::nullopt;
  };
  return run_in_turn(*shared_, stop, first, read);
}

}  // namespace brennoak::core::disk
