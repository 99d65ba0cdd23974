/*
 * Keeps count of which connections are reading from this peer and publishes a summary of it. The
 * event functions write to one set of counters under one mutex; activity_tick takes a snapshot
 * under the same mutex, works out rate and flags, and passes the result to the watch sender.
 * activity_task repeats that tick every kActivityPeriod.
 */
#include "core/transport/peer/activity.h"

#include <limits>

#include "platform/runtime/interval.h"

namespace brennoak::core::transport {

using namespace std::chrono_literals;

// Both parts are shared pointers, so copies of an Activity, such as the one activity_task holds,
// work on the same counters and sender.
Activity new_activity_state() {
  auto [tx, rx] = runtime::watch<ReaderActivity>(ReaderActivity{});
  return Activity{std::make_shared<LockedCounters>(),
                  std::make_shared<runtime::WatchSender<ReaderActivity>>(std::move(tx))};
}

// The two stamps serve different ends: not_ready_at drives preparing, waiting_since makes c count
// as a reader for 70 seconds. A later call renews both.
void touch_activity(const Activity& a, ConnectionKey c, Moment now) {
  std::lock_guard lock(a.counters->mutex);
  a.counters->counters.not_ready_at = now;
  a.counters->counters.waiting_since[c] = now;
}

void activity_start_transfer(const Activity& a, ConnectionKey c) {
  std::lock_guard lock(a.counters->mutex);
  auto& k = a.counters->counters;
  k.idle_since.erase(c);
  k.waiting_since.erase(c);
  // A count, since one connection can have several transfers running.
  ++k.active[c];
}

void activity_end_transfer(const Activity& a, ConnectionKey c, Moment now) {
  std::lock_guard lock(a.counters->mutex);
  auto& k = a.counters->counters;
  auto it = k.active.find(c);
  // An end with no matching start, for example after activity_forget_connection, must not make the
  // connection idle and so a reader again.
  if (it == k.active.end()) return;
  // Only the last running transfer starts the idle time: with two running, the first end leaves 1
  // and the second moves c to idle_since.
  if (it->second <= 1) {
    k.active.erase(it);
    k.idle_since[c] = now;
  } else {
    --it->second;
  }
}

void activity_forget_connection(const Activity& a, ConnectionKey c) {
  std::lock_guard lock(a.counters->mutex);
  auto& k = a.counters->counters;
  k.active.erase(c);
  k.idle_since.erase(c);
  k.waiting_since.erase(c);
  k.declined.erase(c);
}

void activity_set_declined(const Activity& a, ConnectionKey c, bool declined) {
  std::lock_guard lock(a.counters->mutex);
  if (declined)
    a.counters->counters.declined.insert(c);
  else
    a.counters->counters.declined.erase(c);
}

void activity_add_sent(const Activity& a, std::uint64_t bytes, Moment now) {
  std::lock_guard lock(a.counters->mutex);
  auto& k = a.counters->counters;
  k.sent += bytes;
  k.sent_at = now;
}

void set_direct(const Activity& a) {
  std::lock_guard lock(a.counters->mutex);
  a.counters->counters.direct = true;
}

void set_relay_only(const Activity& a) {
  std::lock_guard lock(a.counters->mutex);
  a.counters->counters.relay_only = true;
}

// The caller must hold the mutex, because expired entries are erased here. Stamps later than now
// are kept.
std::uint64_t count_readers(Counters& k, Moment now) {
  std::erase_if(k.idle_since, [&](const auto& e) { return e.second <= now && now - e.second >= 30s; });
  std::erase_if(k.waiting_since,
                [&](const auto& e) { return e.second <= now && now - e.second >= 70s; });
  // No connection is in both maps, since starting a transfer clears the idle entry. waiting_since
  // can overlap with either, so the loop adds only connections not yet counted.
  std::uint64_t n = k.active.size() + k.idle_since.size();
  for (const auto& [c, at] : k.waiting_since)
    if (!k.active.contains(c) && !k.idle_since.contains(c)) ++n;
  return n;
}

ReaderActivity activity_tick(ActivityWindow& window, const Activity& activity, Moment now,
                             const std::function<bool()>& giving_way) {
  ReaderActivity next;
  std::uint64_t sent = 0;
  bool direct = false, relay_only = false;
  std::size_t declined = 0;
  {
    std::lock_guard lock(activity.counters->mutex);
    auto& k = activity.counters->counters;
    next.readers = count_readers(k, now);
    sent = k.sent;
    direct = k.direct;
    relay_only = k.relay_only;
    declined = k.declined.size();
    if (k.not_ready_at) {
      auto at = *k.not_ready_at;
      // The cast drops fractions, so 69.9 seconds still counts as recent and the span ends at 70,
      // like the waiting time in count_readers.
      bool recent = now < at || std::chrono::duration_cast<std::chrono::seconds>(now - at) <= 69s;
      bool nothing_since = !k.sent_at || *k.sent_at < at;
      next.preparing = recent && nothing_since;
    }
  }
  window.samples.emplace_back(now, sent);
  // The sample just added has the time now and is never removed, so front and back below are
  // valid.
  while (!window.samples.empty()) {
    auto at = window.samples.front().first;
    if (at < now && now - at > 10s)
      window.samples.pop_front();
    else
      break;
  }
  const auto& [oldest_at, oldest_sent] = window.samples.front();
  const auto& [newest_at, newest_sent] = window.samples.back();
  // A single sample gives no time span to divide by. From 1,000,000 bytes to 6,000,000 over 10
  // seconds the rate is 500,000.
  if (newest_at > oldest_at) {
    double span = std::chrono::duration<double>(newest_at - oldest_at).count();
    double rate = (static_cast<double>(newest_sent) - static_cast<double>(oldest_sent)) / span;
    if (rate <= 0)
      next.bytes_per_second = 0;
    else if (rate >= 18446744073709551615.0)
      next.bytes_per_second = std::numeric_limits<std::uint64_t>::max();
    else
      next.bytes_per_second = static_cast<std::uint64_t>(rate);
  }
  // giving_way runs after the lock is released. preparing must be cleared here because forgetting
  // a connection leaves not_ready_at in place.
  if (next.readers > 0) {
    next.giving_way = giving_way ? giving_way() : false;
  } else {
    next.giving_way = false;
    next.preparing = false;
  }
  next.only_relayed = relay_only && !direct;
  next.local_network_declined = next.readers > 0 && declined > 0;
  // Reports a change only if the summary differs from the one held.
  activity.sender->send_if_modified([&](ReaderActivity& held) {
    bool changed = held != next;
    held = next;
    return changed;
  });
  return next;
}

// The parameters are taken by value because the coroutine outlives the call; window stays in its
// frame, so samples last from tick to tick.
runtime::Task<void> activity_task(Activity activity, std::function<bool()> giving_way) {
  ActivityWindow window;
  runtime::Interval interval(kActivityPeriod);
  for (;;) {
    co_await interval.tick();
    activity_tick(window, activity, now_moment(), giving_way);
  }
}

}  // namespace brennoak::core::transport
