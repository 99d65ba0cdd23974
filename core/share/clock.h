// The wall clock that publishing signs sequence numbers with: milliseconds since the Unix epoch
// (0 before it). The system one reads the real time; tests set a ManualClock. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace brennoak::core::share {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t now_ms() const = 0;
};

std::shared_ptr<const Clock> system_clock();

class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t ms = 0) : ms_(ms) {}
  std::uint64_t now_ms() const override { return ms_.load(); }
  void set(std::uint64_t ms) { ms_.store(ms); }

 private:
  std::atomic<std::uint64_t> ms_;
};

}  // namespace brennoak::core::share
