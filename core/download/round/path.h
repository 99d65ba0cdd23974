// The round's relay watch as its fetches share it: where the newest bytes came from, told when it
// changes, the relay limiter, and the pacing of limiter steps from progress callbacks. The watch
// runs on the round's task; the limiter and the pause are shared with the progress callbacks of
// its fetches, each under its own mutex, never both held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <functional>
#include <mutex>
#include <optional>

#include "core/download/round/events.h"
#include "core/download/round/parts.h"
#include "core/transport/peer/fetcher.h"

namespace brennoak::core::download {

// The relay watch of one round.
struct PathCheck {
  std::uint64_t bytes_since_check = 0;
  transport::peer::PathTotals totals;
  bool relayed = false;
  PathState* state = nullptr;
};
inline constexpr std::uint64_t kPathCheckEvery = 4'194'304;

struct RelayLimiter {
  Clock::time_point last{};
  double rate = 1.0;  // bytes per second
  double balance = 0.5;
  std::uint64_t last_relay_bytes = 0;
  bool announced = false;
};
// The round's limiter, shared with the progress callbacks of its fetches; none: no limit.
struct RelaySlot {
  std::mutex mutex;
  std::optional<RelayLimiter> limiter;
};
// Until when relayed traffic pauses; shared the same way. Never locked with the slot above.
struct PauseSlot {
  std::mutex mutex;
  std::optional<Clock::time_point> until;
};
enum class WatchAnswer { Continue, Stop, RelayedTooLong };
struct WatchResult {
  WatchAnswer answer = WatchAnswer::Continue;
  bool too_long_stop = false;  // RelayedTooLong was answered with stop
};
// Every 4 MiB: where the newest bytes came from, told when it changes, and relayed too long
// once relayed verdicts have lasted relay_wait.
// With a limiter, a relayed verdict announces the limit once per relayed spell.
WatchResult relay_watch(PathCheck& check, std::uint64_t bytes,
                        const std::function<transport::peer::PathTotals()>& totals,
                        const std::function<bool()>& local_network_declined, Clock::time_point now,
                        const EventSink& sink, RelaySlot* limiter = nullptr);
// After a relayed-too-long ending: the wait doubles (at most 30 min) and the spell is over.
void double_relay_wait(PathState& state);

RelayLimiter make_relay_limiter(std::uint64_t bits_per_second, Clock::time_point now,
                                std::uint64_t relay_bytes);
// The pause still owed after relay_bytes have been relayed in all.
Clock::duration relay_limiter_step(RelayLimiter& limiter, Clock::time_point now,
                                   std::uint64_t relay_bytes);
// The limiter's step (nothing without a limiter), then the pause: set to now + the pause, or
// cleared when there is none.
void update_relay_pause(RelaySlot& limiter, PauseSlot& pause, Clock::time_point now, std::uint64_t relay_bytes);
// Limiter updates from progress callbacks: on 64 KiB boundaries, at most one per 20 ms.
inline constexpr std::uint64_t kPacingEvery = 65'536;
inline constexpr std::chrono::milliseconds kPacingGap{20};

bool has_limiter(RelaySlot& slot);
// What is left of the pause, in whole milliseconds rounded up.
std::chrono::milliseconds pause_left(PauseSlot& pause, Clock::time_point now);

// Limiter steps taken from progress callbacks: the bytes counted for pacing and the last step, in
// ms after `started` (all ones: never).
struct Pacing {
  std::atomic<std::uint64_t> counted{0};
  std::atomic<std::uint64_t> last_ms{UINT64_MAX};
  Clock::time_point started = Clock::now();

  // Counts `delta`; true when this caller is to take a limiter step: the count crossed a 64 KiB
  // boundary, 20 ms passed since the last step, and it won the exchange of the step's time.
  bool step_due(std::uint64_t delta, Clock::time_point now);
};

// The round's relay watch: its check and its limiter (none without a relay limit).
struct RoundPath {
  PathCheck check;
  std::shared_ptr<RelaySlot> limiter = std::make_shared<RelaySlot>();

  // relay_watch over the owner connection's path figures.
  WatchResult watch(const RoundContext& cx, std::uint64_t bytes);
  // The relayed byte total now.
  static std::uint64_t relayed(const RoundContext& cx);
};

}  // namespace brennoak::core::download
