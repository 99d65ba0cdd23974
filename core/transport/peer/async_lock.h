// An async mutex: lock() suspends the calling task (never a thread) until the lock is free, so a
// holder may wait on the network or a store while others queue. Used for a fetcher's batch
// slot. Any thread; waiters are woken in arrival order.
#pragma once

#include <memory>
#include <mutex>

#include "platform/runtime/channel.h"

namespace brennoak::core::transport::peer {

class AsyncLock {
 public:
  // True once held; false when the waiting task was cancelled (the lock is then not held).
  runtime::Task<bool> lock() {
    for (;;) {
      {
        std::lock_guard guard(*mutex_);
        if (!held_) {
          held_ = true;
          co_return true;
        }
      }
      co_await runtime::detail::wait_on(mutex_, waiters_, [this] { return !held_; });
      if (co_await runtime::detail::cancelled()) {
        // A wake-up meant for us must not be lost.
        std::lock_guard guard(*mutex_);
        if (!held_) waiters_.wake_one();
        co_return false;
      }
    }
  }

  void unlock() {
    std::lock_guard guard(*mutex_);
    held_ = false;
    waiters_.wake_one();
  }

 private:
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  runtime::detail::WaitList waiters_;
  bool held_ = false;
};

}  // namespace brennoak::core::transport::peer
