// The clock disk turns run on: time since the clock was made, monotonic, and a sleep of the
// calling thread. The real one reads the steady clock; tests use ManualTurnClock, whose sleep
// moves its time on at once. Any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace brennoak::core::disk {

using Duration = std::chrono::nanoseconds;

class TurnClock {
 public:
  virtual ~TurnClock() = default;
  // Time since the clock was made; never below zero.
  virtual Duration now() const = 0;
  // Blocks the calling thread for the whole duration.
  virtual void sleep(Duration duration) const = 0;
};

// The steady clock, started now.
std::shared_ptr<TurnClock> system_turn_clock();

class ManualTurnClock final : public TurnClock {
 public:
  Duration now() const override;
  // Moves the time on by the duration and remembers it; does not block.
  void sleep(Duration duration) const override;
  void advance(Duration duration);
  std::vector<Duration> sleeps() const;

 private:
  mutable std::mutex mutex_;
  mutable Duration now_{0};
  mutable std::vector<Duration> sleeps_;
};

}  // namespace brennoak::core::disk
