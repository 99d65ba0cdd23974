/*
 * Grants each disk to one holder at a time and spaces the turns by pauses. take_turn queues a
 * ticket, waits until can_grant picks it and then sits out the pause while already holding the
 * disk. finish_turn and end_turn give the disk back, feed the record to the disk's estimate and
 * set the time before which the next holder may not read. Scans go through enter_disk and
 * read_in_turn, which take a turn lazily on the first read and end it at its limits. The queue's
 * mutex guards the shared state and is released around stop checks, sleeps and file reads.
 */
#include "core/disk/turns/turns.h"
#include "core/disk/saturating.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace brennoak::core::disk {
namespace {

using namespace std::chrono_literals;

bool background_waiting(const DiskQueue& q) {
  return std::any_of(q.queue.begin(), q.queue.end(), [](const TurnTicket& t) { return t.urgent == 0; });
}

// Under the queue's lock.
bool can_grant(DiskQueue& q, std::uint64_t n, Duration now) {
  // May change the queue: when it answers true for an idle turn, that turn has already been taken
  // from its holder, so the caller must go on to claim the disk.
  if (q.queue.empty()) return false;
  const TurnTicket* candidate = nullptr;
  for (const auto& t : q.queue) {
    if (t.urgent == 1) {
      candidate = &t;
      break;
    }
  }
  // The oldest urgent ticket normally wins, but after a streak of 3 the front ticket goes next, so
  // background work is not starved. With background ticket 4 ahead of urgent ticket 5, ticket 5 is
  // granted at streak 2 and ticket 4 at streak 3.
  if (candidate == nullptr || (background_waiting(q) && q.streak >= 3)) candidate = &q.queue.front();
  if (candidate->number != n) return false;
  if (q.held) {
    // A held turn without a window is in use and cannot be taken over. A window opened at 100 ms
    // refuses at 149 ms and yields at 150 ms; a clock reading before its start also refuses.
    if (!q.window_start || now < *q.window_start || now - *q.window_start < 50ms) return false;
    // The idle shared turn is taken over without being finished.
    q.held = false;
    q.window_start.reset();
  }
  return true;
}

void remove_ticket(DiskQueue& q, std::uint64_t n) {
  auto it = std::find_if(q.queue.begin(), q.queue.end(),
                         [n](const TurnTicket& t) { return t.number == n; });
  if (it != q.queue.end()) q.queue.erase(it);
}

// Under the queue's lock: the pause the record asks for.
Duration record_pause(DiskQueue& q, const TurnRecord& r) {
  Duration p1{0};
  if (r.files != 0 || r.counted_bytes != 0) {
    std::optional<TurnCounterDeltas> counters;
    // Deltas are passed on only when no reading of the turn was missing; otherwise the estimate
    // gets none rather than partial ones.
    if (!r.counters_missing && r.readings != 0) {
      counters = TurnCounterDeltas{r.operations_delta, r.read_delta, r.written_delta, r.all_bytes};
    }
    p1 = q.estimate.record_turn(r.served, r.files, r.counted_bytes, r.counted_time, counters);
  }
  Duration p2 = q.estimate.pause_after(r.read_time);
  return std::max(p1, p2);
}

}  // namespace

void add_counter_deltas(TurnRecord& record, const DiskCounters& start, const DiskCounters& end) {
  // Saturating at both ends: a counter going from 100 to 90 adds 0 instead of wrapping to a huge
  // value.
  record.operations_delta = sat_add(record.operations_delta, sat_sub(end.operations, start.operations));
  record.read_delta = sat_add(record.read_delta, sat_sub(end.bytes_read, start.bytes_read));
  record.written_delta =
      sat_add(record.written_delta, sat_sub(end.bytes_written, start.bytes_written));
  record.readings += 1;
}

std::shared_ptr<DiskTurns> new_disk_turns(std::shared_ptr<TurnClock> clock) {
  return new_disk_turns(std::move(clock), std::make_shared<KernelDiskCounters>("/sys"));
}

std::shared_ptr<DiskTurns> new_disk_turns(std::shared_ptr<TurnClock> clock,
                                          std::shared_ptr<DiskCountersSource> counters) {
  auto turns = std::make_shared<DiskTurns>();
  turns->clock = std::move(clock);
  turns->counters = std::move(counters);
  return turns;
}

std::shared_ptr<DiskQueue> disk_queue(DiskTurns& turns, const DiskKey& key) {
  // Held over both the lookup and the insert, so two threads asking for a new key get the same
  // queue and cannot hold the disk twice.
  std::lock_guard lock(turns.mutex);
  auto found = turns.disks.find(key);
  if (found != turns.disks.end()) return found->second;
  auto queue = std::make_shared<DiskQueue>(key, turns.clock, turns.counters);
  turns.disks.emplace(key, queue);
  return queue;
}

std::expected<std::uint64_t, IoError> take_turn(DiskQueue& q, std::uint8_t urgent,
                                                const StopCheck& stop) {
  std::unique_lock lock(q.mutex);
  std::uint64_t n = q.next_ticket++;
  q.queue.push_back(TurnTicket{n, urgent});
  for (;;) {
    if (can_grant(q, n, q.clock->now())) break;
    lock.unlock();
    auto stopped = stop ? stop() : std::nullopt;
    lock.lock();
    if (stopped) {
      remove_ticket(q, n);
      lock.unlock();
      q.changed.notify_all();
      return std::unexpected(std::move(*stopped));
    }
    // Asked again because the lock was released for the stop check, and a release signalled in
    // that gap would otherwise be slept through.
    if (can_grant(q, n, q.clock->now())) break;
    // Nobody signals the moment a window runs out, so waiters look again by themselves, more often
    // while one is open.
    q.changed.wait_for(lock, q.window_start ? Duration(50ms) : Duration(500ms));
  }
  remove_ticket(q, n);
  q.held = true;
  q.held_urgent = urgent;
  // The new number is how end_turn and a shared turn's users find out that an older turn is gone.
  q.turn += 1;
  q.window_start.reset();
  std::uint64_t granted = q.turn;
  Duration until = q.until;
  lock.unlock();
  for (;;) {
    if (auto stopped = stop ? stop() : std::nullopt) {
      {
        std::lock_guard relock(q.mutex);
        // The pause end stays in place, so the next holder still waits for what is left of it.
        q.held = false;
      }
      q.changed.notify_all();
      return std::unexpected(std::move(*stopped));
    }
    Duration now = q.clock->now();
    if (now >= until) return granted;
    // A pause of 12 s sleeps 5, 5 and 2 s, with a stop check before each slice.
    q.clock->sleep(std::min(until - now, Duration(5s)));
  }
}

void finish_turn(DiskQueue& q, const std::optional<TurnRecord>& record) {
  {
    std::lock_guard lock(q.mutex);
    // A turn that read nothing leaves both the streak and the pause as they were.
    if (record && record->all_bytes != 0) {
      q.streak = (q.held_urgent == 1 && background_waiting(q)) ? q.streak + 1 : 0;
      q.until = q.clock->now() + record_pause(q, *record);
    }
    q.held = false;
  }
  q.changed.notify_all();
}

void end_turn(DiskQueue& q, std::uint64_t n, const std::optional<TurnRecord>& record) {
  {
    std::unique_lock lock(q.mutex);
    if (q.held && q.turn == n) {
      // With the window closed and the turn still held, no waiter can take the disk over between
      // this unlock and finish_turn, which locks the same mutex itself.
      q.window_start.reset();
      lock.unlock();
      finish_turn(q, record);
      return;
    }
  }
  if (record && record->all_bytes != 0) {
    std::lock_guard lock(q.mutex);
    Duration later = q.clock->now() + record_pause(q, *record);
    // The turn had lapsed, so its pause may only push the end later, not shorten one set by a
    // newer turn.
    q.until = std::max(q.until, later);
  }
}

bool disk_giving_way(DiskQueue& q) {
  std::lock_guard lock(q.mutex);
  return q.estimate.giving_way();
}

void HeldTurn::end() {
  if (state_ == kNotHeld) return;
  int was = state_;
  state_ = kNotHeld;
  // Read before the disk is given back, so that the next holder's reads stay out of this turn's
  // deltas.
  auto reading = queue_->counters ? queue_->counters->read(queue_->key) : std::nullopt;
  if (was == kHeld && reading) {
    add_counter_deltas(record_, record_.start_counters, *reading);
  } else {
    record_.counters_missing = true;
  }
  finish_turn(*queue_, record_);
}

ScanTurns::~ScanTurns() { release_disk_turns(*this); }

HeldTurn& enter_disk(ScanTurns& scan, const DiskKey& key) {
  if (scan.current && *scan.current == key) return *scan.held.at(key);
  if (scan.current) {
    auto previous = scan.held.find(*scan.current);
    // The old turn ends before the new disk is entered, so the scan does not hold one disk while
    // queuing for another.
    scan.current.reset();
    if (previous != scan.held.end()) previous->second->end();
  }
  scan.current = key;
  auto found = scan.held.find(key);
  if (found == scan.held.end()) {
    found = scan.held
                .emplace(key, std::make_unique<HeldTurn>(disk_queue(*scan.turns, key), scan.stop,
                                                         scan.urgent))
                .first;
  }
  // Entries stay in the map after their turns end, so coming back to a disk reuses the same
  // HeldTurn.
  return *found->second;
}

void release_disk_turns(ScanTurns& scan) {
  for (auto& [key, turn] : scan.held) turn->end();
  scan.current.reset();
}

std::expected<std::size_t, IoError> read_in_turn(TurnReader& reader, std::span<std::uint8_t> buffer) {
  const SpreadReader once{[&](std::uint64_t position, std::size_t want,
                              const TurnClock* clock) -> std::expected<SpreadRead, IoError> {
    Duration before = clock ? clock->now() : Duration{0};
    ssize_t n = ::pread(reader.fd, buffer.data(), want, static_cast<off_t>(position));
    Duration after = clock ? clock->now() : Duration{0};
    if (n < 0) return std::unexpected(IoError::last_os_error());
    // A later reading earlier than the first gives no time.
    return SpreadRead{static_cast<std::size_t>(n), after > before ? after - before : Duration{0}};
  }};
  return read_in_turn_by(reader, buffer.size(), once);
}

std::expected<std::size_t, IoError> read_in_turn_by(TurnReader& reader, std::size_t want, const SpreadReader& read) {
  want = std::min<std::size_t>(want, static_cast<std::size_t>(std::numeric_limits<ssize_t>::max()));
  if (want == 0 || reader.position >= reader.limit || reader.turn == nullptr) {
    auto n = read.read(reader.position, want, nullptr);
    if (!n) return std::unexpected(n.error());
    reader.position += n->bytes;
    // Bytes found at or past the limit show that the file goes on, so later reads go through the
    // turn when there is one.
    if (n->bytes > 0) reader.limit = std::numeric_limits<std::uint64_t>::max();
    return n->bytes;
  }
  HeldTurn& t = *reader.turn;
  bool new_file = !reader.counted && !reader.uncounted;
  // The file limit is checked only when a new file starts: the 64th file may be read on, and a
  // 65th first ends the turn and queues for another.
  if (new_file && t.state_ != HeldTurn::kNotHeld && t.record_.files >= kTurnFiles) t.end();
  if (t.state_ == HeldTurn::kNotHeld) {
    auto granted = take_turn(*t.queue_, t.urgent_, t.stop_);
    if (!granted) return std::unexpected(granted.error());
    t.record_ = TurnRecord{};
    // Taken once the turn is granted and its pause is over, so other holders' work is not
    // measured.
    auto start = t.queue_->counters ? t.queue_->counters->read(t.queue_->key) : std::nullopt;
    if (start) {
      t.state_ = HeldTurn::kHeld;
      t.record_.start_counters = *start;
    } else {
      t.state_ = HeldTurn::kHeldNoCounters;
      t.record_.counters_missing = true;
    }
  }
  if (new_file) {
    reader.counted = true;
    t.record_.files += 1;
  }
  // Never read past the limit inside the turn: the bytes there are not this turn's to count.
  std::uint64_t left = reader.limit - reader.position;
  // With the limit at 1000, the position at 900 and 4096 bytes wanted, this asks for 100.
  auto n = read.read(reader.position, static_cast<std::size_t>(std::min<std::uint64_t>(want, left)),
                     t.queue_->clock.get());
  // The turn stays held and the file stays counted, so a retry does not count it twice.
  if (!n) return std::unexpected(n.error());
  reader.position += n->bytes;
  t.record_.read_time += n->took;
  t.record_.all_bytes = sat_add(t.record_.all_bytes, n->bytes);
  if (!reader.uncounted) {
    t.record_.counted_time += n->took;
    t.record_.counted_bytes = sat_add(t.record_.counted_bytes, n->bytes);
  }
  if (t.record_.all_bytes >= kTurnBytes) t.end();
  return n->bytes;
}

std::uint64_t turn_room(const TurnReader& reader) {
  if (reader.turn == nullptr || reader.turn->state_ == HeldTurn::kNotHeld) return kTurnBytes;
  const auto used = reader.turn->record_.all_bytes;
  // A last read may overshoot the turn's size, and the plain subtraction would then wrap.
  return used >= kTurnBytes ? 0 : kTurnBytes - used;
}

}  // namespace brennoak::core::disk
