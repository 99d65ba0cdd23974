// Reader activity of a served vorle: the per-connection counters that the blob handler, the
// request hooks, the local-network watches and the event task write, and the activity task that
// turns them every 500 ms into the ReaderActivity the window shows. Counter operations take the
// counters' lock for one update each; any thread. Moments are steady-clock moments, passed in so
// that tests can choose them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/transport/peer/serving.h"
#include "platform/runtime/task_handle.h"
#include "platform/runtime/watch.h"

namespace brennoak::core::transport {

struct ReaderActivity {
  std::uint64_t readers = 0;
  std::uint64_t bytes_per_second = 0;
  bool preparing = false;
  bool only_relayed = false;
  bool giving_way = false;
  bool local_network_declined = false;
  bool operator==(const ReaderActivity&) const = default;
};

using Moment = std::chrono::steady_clock::time_point;

struct Counters {
  std::unordered_map<ConnectionKey, std::uint64_t> active;
  std::unordered_map<ConnectionKey, Moment> idle_since;
  std::unordered_map<ConnectionKey, Moment> waiting_since;
  std::uint64_t sent = 0;
  bool direct = false;
  bool relay_only = false;
  std::unordered_set<ConnectionKey> declined;
  std::optional<Moment> sent_at;
  std::optional<Moment> not_ready_at;
};

struct LockedCounters {
  std::mutex mutex;
  Counters counters;  // guarded by mutex
};

// The activity pair of one serving.
struct Activity {
  std::shared_ptr<LockedCounters> counters;
  std::shared_ptr<runtime::WatchSender<ReaderActivity>> sender;
};

Activity new_activity_state();

inline Moment now_moment() { return std::chrono::steady_clock::now(); }

void touch_activity(const Activity& a, ConnectionKey c, Moment now = now_moment());
void activity_start_transfer(const Activity& a, ConnectionKey c);
void activity_end_transfer(const Activity& a, ConnectionKey c, Moment now = now_moment());
void activity_forget_connection(const Activity& a, ConnectionKey c);
void activity_set_declined(const Activity& a, ConnectionKey c, bool declined);
void activity_add_sent(const Activity& a, std::uint64_t bytes, Moment now = now_moment());
void set_direct(const Activity& a);
void set_relay_only(const Activity& a);
// With the counters' lock held: drops expired idle (30 s) and waiting (70 s) entries, then counts.
std::uint64_t count_readers(Counters& counters, Moment now);

// The activity task's own state: samples (moment, sent), oldest first.
struct ActivityWindow {
  std::deque<std::pair<Moment, std::uint64_t>> samples;
};

// One tick at `now`: computes the activity, writes the watch when it changed (waking watchers
// only then) and answers what it computed.
ReaderActivity activity_tick(ActivityWindow& window, const Activity& activity, Moment now,
                             const std::function<bool()>& giving_way);

inline constexpr std::chrono::milliseconds kActivityPeriod{500};

// Ticks every 500 ms (missed ticks run at once) until aborted.
runtime::Task<void> activity_task(Activity activity, std::function<bool()> giving_way);

}  // namespace brennoak::core::transport
