/*
 * Judges from the connection's byte totals whether the newest bytes came directly or through a
 * relay, and holds relayed traffic to a rate. relay_watch compares the totals with those of its
 * last check, keeping the verdict in PathCheck and the relayed spell in PathState. The limiter
 * turns relayed bytes into a debt, update_relay_pause turns the debt into a point in time, and
 * pause_left reads that back as a wait. Pacing picks which of several concurrent callers takes a
 * limiter step.
 */
#include "core/download/round/path.h"

#include <cmath>
#include <mutex>

#include "core/disk/saturating.h"
#include "platform/log/log.h"

namespace brennoak::core::download {

namespace tp = transport::peer;

WatchResult relay_watch(PathCheck& check, std::uint64_t bytes,
                        const std::function<tp::PathTotals()>& totals,
                        const std::function<bool()>& local_network_declined, Clock::time_point now,
                        const EventSink& sink, RelaySlot* limiter) {
  auto tell = [&](DownloadEvent e) { return sink ? sink(e) : false; };
  check.bytes_since_check = disk::sat_add(check.bytes_since_check, bytes);
  if (check.bytes_since_check < kPathCheckEvery) return {};
  // Reset to zero, not lowered by 4 MiB: a single call with 9 MiB makes one check, and the excess
  // is dropped.
  check.bytes_since_check = 0;
  const tp::PathTotals t = totals();
  // A total that went down counts as nothing new; a plain subtraction would wrap around to a huge
  // number.
  const std::uint64_t new_direct = t.total_direct > check.totals.total_direct ? t.total_direct - check.totals.total_direct : 0;
  const std::uint64_t new_relay = t.total_relay > check.totals.total_relay ? t.total_relay - check.totals.total_relay : 0;
  log::debug("brennoak_core::download::path", "receiving path check",
             {log::field("total_direct", t.total_direct), log::field("total_relay", t.total_relay),
              log::field("new_direct", new_direct), log::field("new_relay", new_relay)});
  // Stored before the tie is handled, so the next check measures from here even when this one
  // gives no verdict.
  check.totals = t;
  if (new_direct == new_relay) return {};
  const bool relayed = new_direct < new_relay;
  const bool changed = relayed != check.relayed;
  check.relayed = relayed;
  PathState& state = *check.state;
  if (relayed) {
    // Only the first relayed verdict of a spell starts the clock. With a wait of 60 s, verdicts at
    // 0, 59 and 60 s answer too long at the third.
    if (!state.relayed_since) state.relayed_since = now;
    if (now - *state.relayed_since >= state.relay_wait) {
      const bool stop = tell(event::RelayedTooLong{});
      return {WatchAnswer::RelayedTooLong, stop};
    }
  } else {
    // One direct verdict ends the spell and also undoes earlier doublings of the wait.
    state.relayed_since.reset();
    state.relay_wait = kFirstRelayWait;
  }
  bool stop = false;
  if (changed) stop = tell(event::RelayedChanged{relayed});
  const bool declined = local_network_declined();
  if (declined != state.local_network_declined) {
    state.local_network_declined = declined;
    if (!stop) stop = tell(event::LocalNetworkDeclinedChanged{declined});
  }
  // Once the sink has asked to stop, the limit is neither told nor marked as told.
  if (limiter && !stop) {
    std::optional<std::uint64_t> announce;
    {
      std::lock_guard lock(limiter->mutex);
      if (limiter->limiter) {
        if (relayed && !limiter->limiter->announced) {
          limiter->limiter->announced = true;
          const double bits = limiter->limiter->rate * 8.0;
          // The rate is in bytes, so 1,000 is told as 8,000 bits. Casting a double of 2^64 or more
          // to the integer is undefined, hence the cap.
          announce = bits >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(bits);
        } else if (!relayed) {
          limiter->limiter->announced = false;
        }
      }
    }
    // Told after the lock is released.
    if (announce) stop = tell(event::RelayLimited{*announce});
  }
  return {stop ? WatchAnswer::Stop : WatchAnswer::Continue, false};
}

void double_relay_wait(PathState& state) {
  state.relayed_since.reset();
  // From 60 s the wait goes 120, 240, 480, 960, and the fifth doubling is cut from 1,920 to 1,800
  // s.
  state.relay_wait = std::min(2 * state.relay_wait, kLongestRelayWait);
}

RelayLimiter make_relay_limiter(std::uint64_t bits_per_second, Clock::time_point now,
                                std::uint64_t relay_bytes) {
  RelayLimiter l;
  // Bits become bytes: 8,000 gives 1,000 per second. The floor of 1 keeps the divisions by the
  // rate away from zero.
  l.rate = std::max(static_cast<double>(bits_per_second) * 0.125, 1.0);
  l.balance = l.rate * 0.5;
  l.last = now;
  // What was relayed before the limiter began is not charged to it.
  l.last_relay_bytes = relay_bytes;
  return l;
}

Clock::duration relay_limiter_step(RelayLimiter& l, Clock::time_point now, std::uint64_t relay_bytes) {
  const double elapsed = now > l.last ? std::chrono::duration<double>(now - l.last).count() : 0.0;
  // The refill is capped before the new bytes are charged, so a long idle time earns at most half
  // a second of traffic. The balance may go below zero; that is the debt.
  double balance = std::min(l.balance + elapsed * l.rate, 0.5 * l.rate);
  // A NaN would stay in the balance and reach the duration cast below, so the bucket is refilled
  // instead.
  if (std::isnan(balance)) balance = 0.5 * l.rate;
  if (relay_bytes > l.last_relay_bytes) balance -= static_cast<double>(relay_bytes - l.last_relay_bytes);
  l.balance = balance;
  // Keeps the highest total seen: a caller that arrives with an older, lower figure charges
  // nothing, and no bytes are charged twice.
  l.last_relay_bytes = std::max(l.last_relay_bytes, relay_bytes);
  l.last = now;
  if (balance >= 0) return Clock::duration::zero();
  // The pause is the time the rate needs to pay the debt: 500 in the bucket less 1,500 relayed is
  // -1,000, which at 1,000 per second is 1 s.
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::nano>(std::round(-balance / l.rate * 1e9)));
}

void update_relay_pause(RelaySlot& limiter, PauseSlot& pause, Clock::time_point now, std::uint64_t relay_bytes) {
  Clock::duration wait{};
  {
    std::lock_guard lock(limiter.mutex);
    if (!limiter.limiter) return;
    wait = relay_limiter_step(*limiter.limiter, now, relay_bytes);
  }
  std::lock_guard lock(pause.mutex);
  if (wait > Clock::duration::zero()) {
    // The debt still holds what earlier steps left unpaid, so the new end replaces the old one and
    // is not added to it.
    pause.until = now + wait;
  } else {
    pause.until.reset();
  }
}

bool has_limiter(RelaySlot& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.limiter.has_value();
}

std::chrono::milliseconds pause_left(PauseSlot& pause, Clock::time_point now) {
  std::lock_guard lock(pause.mutex);
  if (!pause.until || *pause.until <= now) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(*pause.until - now);
}

bool Pacing::step_due(std::uint64_t delta, Clock::time_point now) {
  // Each caller gets its own range of the count, so a boundary is crossed by just one of them:
  // 65,000 plus 1,000 passes 65,536, and the quotient goes from 0 to 1.
  const std::uint64_t before = counted.fetch_add(delta);
  if (before / kPacingEvery == (before + delta) / kPacingEvery) return false;
  const auto t = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now > started ? now - started : Clock::duration::zero()).count());
  std::uint64_t last = last_ms.load();
  // All ones is tested first, because adding 20 to it would wrap to 19 and refuse a first step in
  // the first 19 ms.
  if (last != UINT64_MAX && t < last + static_cast<std::uint64_t>(kPacingGap.count())) return false;
  return last_ms.compare_exchange_strong(last, t);
}

WatchResult RoundPath::watch(const RoundContext& cx, std::uint64_t bytes) {
  const auto* conn = cx.connection;
  auto totals = [conn]() { return tp::take_path_counts(*conn); };
  auto declined = [conn]() { return tp::local_network_declined(*conn); };
  return relay_watch(check, bytes, totals, declined, cx.now(), cx.sink, limiter.get());
}

std::uint64_t RoundPath::relayed(const RoundContext& cx) { return tp::take_path_counts(*cx.connection).total_relay; }

}  // namespace brennoak::core::download
