/*
 * The system clock measures from its own creation and blocks the sleeping thread, while the manual
 * clock moves only through sleep and advance and keeps its time and list of sleeps under one
 * mutex.
 */
#include "core/disk/turns/clock.h"

#include <thread>

namespace brennoak::core::disk {
namespace {

class SystemTurnClock final : public TurnClock {
 public:
  Duration now() const override {
    auto d = std::chrono::steady_clock::now() - start_;
    return d < Duration{0} ? Duration{0} : std::chrono::duration_cast<Duration>(d);
  }
  void sleep(Duration duration) const override {
    // sleep_until resumes after signals until the deadline has passed.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + duration);
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

std::shared_ptr<TurnClock> system_turn_clock() { return std::make_shared<SystemTurnClock>(); }

Duration ManualTurnClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualTurnClock::sleep(Duration duration) const {
  std::lock_guard lock(mutex_);
  // A zero or negative sleep leaves the time where it is, so sleeping cannot turn the clock back,
  // but it is still recorded.
  if (duration > Duration{0}) now_ += duration;
  sleeps_.push_back(duration);
}

void ManualTurnClock::advance(Duration duration) {
  std::lock_guard lock(mutex_);
  now_ += duration;
}

std::vector<Duration> ManualTurnClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace brennoak::core::disk
