#include "core/download/round/receive.h"

#include <chrono>
#include <utility>

#include "platform/runtime/select.h"

namespace brennoak::core::download {

using runtime::Task;

Task<void> wait_woken(const StopSignal& stop) {
  auto waiter = stop.waiter();
  while (!stop.stopped()) {
    if (!co_await waiter.changed()) {
      // The signal's writer is gone; nothing can raise it any more.
      if (!stop.stopped()) co_await runtime::sleep_for(std::chrono::hours(24 * 365));
    }
  }
}

Task<bool> woken_arm(const StopSignal& stop) {
  co_await wait_woken(stop);
  co_return true;
}

Task<bool> sleep_or_woken(Clock::duration delay, const StopSignal& stop) {
  if (stop.stopped()) co_return false;
  auto slept = runtime::sleep_for(delay);
  auto r = co_await runtime::select(std::move(slept), woken_arm(stop));
  // A stop raised as the delay ends is a stop all the same.
  co_return r.index() == 0 && !stop.stopped();
}

Task<void> sleep_with(const std::function<Task<void>(Clock::duration)>& sleep, Clock::duration d) {
  if (sleep) {
    co_await sleep(d);
  } else {
    co_await runtime::sleep_for(d);
  }
}

}  // namespace brennoak::core::download
