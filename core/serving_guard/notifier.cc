#include "core/serving_guard/notifier.h"

namespace brennoak::core {

std::uint64_t Notifier::seen() const {
  std::lock_guard lock(*mutex_);
  return wakeups_;
}

runtime::Task<void> Notifier::wait(std::uint64_t seen) {
  // Named first: GCC 12 miscopies a capturing lambda made inside a co_await.
  auto woken = [this, seen] { return wakeups_ != seen; };
  co_await runtime::detail::wait_on(mutex_, waiters_, woken);
}

void Notifier::notify_waiters() {
  runtime::detail::Woken woken;
  std::lock_guard lock(*mutex_);
  ++wakeups_;
  waiters_.wake_all(woken);
}

}  // namespace brennoak::core
