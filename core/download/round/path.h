// The round's relay watch as its fetches share it: where the newest bytes came from, told when it
// changes, the relay limiter, and the pacing of limiter steps from progress callbacks. The watch
// runs on the round's task; the limiter and the pause are shared with the progress callbacks of
// its fetches, each under its own mutex, never both held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/download/round/parts.h"

namespace brennoak::core::download {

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
