// A periodic timer whose first tick comes at once. Ticks are due at start + n × period; a tick
// missed because its taker was late is due at once, so missed ticks run one after another in a
// burst (each answers the moment it was due). One task at a time takes its ticks.
#pragma once

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "platform/runtime/runtime.h"

namespace brennoak::runtime {

class Interval {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Interval(Clock::duration period) : period_(period) {}

  // Waits for the next due tick and answers the moment it was due.
  Task<Clock::time_point> tick() {
    if (!next_) next_ = Clock::now();
    Clock::time_point due = *next_;
    if (Clock::now() < due) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_at(due);
      co_await timer.async_wait(asio::use_awaitable);
    }
    *next_ = due + period_;
    co_return due;
  }
  Clock::duration period() const { return period_; }

 private:
  Clock::duration period_;
  std::optional<Clock::time_point> next_;
};

}  // namespace brennoak::runtime
