// A notifier that wakes, at once, every task that asked to be woken before the wake-up, and
// keeps no wake-up for a task that asks later. A waiter first takes a reading (`seen`), then
// looks at what it waits for under that state's own lock, and only then waits past the
// reading, so a wake-up between the look and the wait is never lost. Any thread may notify;
// waits are tasks on any runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core {

class Notifier {
 public:
  // The count of wake-ups so far.
  std::uint64_t seen() const;
  // Ends at the first wake-up after the reading `seen` (at once when one already came).
  runtime::Task<void> wait(std::uint64_t seen);
  // Wakes every waiter.
  void notify_waiters();

 private:
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  runtime::detail::WaitList waiters_;  // guarded by mutex_
  std::uint64_t wakeups_ = 0;          // guarded by mutex_
};

}  // namespace brennoak::core
