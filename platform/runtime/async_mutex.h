// An asynchronous lock: one holder at a time, waiters served in the order in which they asked.
// Waiting suspends the task, never a thread. A waiter that goes away (its task is cancelled,
// as the losing arm of a select is) leaves the queue and takes nothing. Unlocking hands the
// lock straight to the first waiter, so a newcomer can never overtake the queue.
// Any thread may lock and unlock; the guard unlocks when it goes.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/runtime/runtime.h"

namespace brennoak::runtime {

class AsyncMutex;

// Proof of holding an AsyncMutex; move-only, unlocks on destruction.
class AsyncMutexGuard {
 public:
  AsyncMutexGuard() = default;
  explicit AsyncMutexGuard(AsyncMutex* m) : mutex_(m) {}
  AsyncMutexGuard(AsyncMutexGuard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
  AsyncMutexGuard& operator=(AsyncMutexGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      mutex_ = std::exchange(o.mutex_, nullptr);
    }
    return *this;
  }
  AsyncMutexGuard(const AsyncMutexGuard&) = delete;
  AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
  ~AsyncMutexGuard() { unlock(); }
  inline void unlock();
  explicit operator bool() const { return mutex_ != nullptr; }

 private:
  AsyncMutex* mutex_ = nullptr;
};

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. Cancelled while waiting, it throws asio's operation_aborted and the
  // lock is not taken.
  Task<AsyncMutexGuard> lock() {
    {
      std::lock_guard l(*core_->mutex);
      if (!core_->locked) {
        core_->locked = true;
        co_return AsyncMutexGuard(this);
      }
    }
    Executor ex = co_await asio::this_coro::executor;
    auto core = core_;
    auto initiate = [core, ex](auto handler) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto hex = asio::get_associated_executor(handler, ex);
      auto shared = std::make_shared<decltype(handler)>(std::move(handler));
      auto resume = [shared, hex](std::error_code ec) {
        asio::post(hex, [shared, ec]() mutable {
          asio::get_associated_cancellation_slot(*shared).clear();
          std::move (*shared)(ec);
        });
      };
      std::unique_lock l(*core->mutex);
      if (!core->locked) {
        core->locked = true;
        l.unlock();
        resume({});
        return;
      }
      std::uint64_t id = core->next_id++;
      core->waiters.push_back({id, resume});
      if (slot.is_connected()) {
        slot.assign([core, id](asio::cancellation_type) {
          std::function<void(std::error_code)> gone;
          {
            std::lock_guard l2(*core->mutex);
            for (auto it = core->waiters.begin(); it != core->waiters.end(); ++it) {
              if (it->id == id) {
                gone = std::move(it->resume);
                core->waiters.erase(it);
                break;
              }
            }
          }
          // Not found: the lock was already handed over, and the waiter resumes holding it.
          if (gone) gone(asio::error::operation_aborted);
        });
      }
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(
        std::move(initiate), asio::use_awaitable);
    co_return AsyncMutexGuard(this);
  }

  // Takes the lock when it is free, without waiting.
  std::optional<AsyncMutexGuard> try_lock() {
    std::lock_guard l(*core_->mutex);
    if (core_->locked) return std::nullopt;
    core_->locked = true;
    return AsyncMutexGuard(this);
  }

  // Waiters in the queue (for tests).
  std::size_t waiting() const {
    std::lock_guard l(*core_->mutex);
    return core_->waiters.size();
  }

 private:
  friend class AsyncMutexGuard;
  struct Waiter {
    std::uint64_t id;
    std::function<void(std::error_code)> resume;
  };
  struct Core {
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    bool locked = false;
    std::uint64_t next_id = 1;
    std::deque<Waiter> waiters;
  };
  void unlock() {
    std::function<void(std::error_code)> next;
    {
      std::lock_guard l(*core_->mutex);
      if (core_->waiters.empty()) {
        core_->locked = false;
        return;
      }
      next = std::move(core_->waiters.front().resume);
      core_->waiters.pop_front();
    }
    next({});  // stays locked: ownership passes to the first waiter
  }
  std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

inline void AsyncMutexGuard::unlock() {
  if (auto* m = std::exchange(mutex_, nullptr)) m->unlock();
}

}  // namespace brennoak::runtime
