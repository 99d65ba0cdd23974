// A watched value: one writer, any number of readers, a version that advances only when the
// writer says the value changed. A reader remembers the version it last saw; changed() ends once
// a newer one is written, or once the writer is gone. Readers see the whole value or the one
// before, never a mix. Any thread may read or write; waits are tasks on any runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/runtime/channel.h"

namespace brennoak::runtime {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  T value;                      // guarded by mutex
  std::uint64_t version = 0;    // guarded by mutex
  bool writer_alive = true;     // guarded by mutex
  std::size_t readers = 0;      // guarded by mutex
  WaitList waiters;             // guarded by mutex
};
}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  // Stores the value, advances the version and wakes every reader.
  void send(T value) {
    send_if_modified([&](T& v) {
      v = std::move(value);
      return true;
    });
  }
  // Lets `f` change the value in place under the lock; only when it answers true is the
  // version advanced and are the readers woken. Answers what f answered.
  template <class F>
  bool send_if_modified(F&& f) {
    detail::Woken woken;
    std::lock_guard lock(*state_->mutex);
    bool changed = f(state_->value);
    if (changed) {
      ++state_->version;
      state_->waiters.wake_all(woken);
    }
    return changed;
  }
  T borrow() const {
    std::lock_guard lock(*state_->mutex);
    return state_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lock(*state_->mutex);
    return state_->version;
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(*state_->mutex);
    return state_->readers;
  }
  // A reader that has seen the current version.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  void close() {
    if (!state_) return;
    detail::Woken woken;
    std::lock_guard lock(*state_->mutex);
    state_->writer_alive = false;
    state_->waiters.wake_all(woken);
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(*state_->mutex);
    ++state_->readers;
    seen_ = state_->version;
  }
  WatchReceiver(const WatchReceiver& o) : WatchReceiver(o.state_) { seen_ = o.seen_; }
  WatchReceiver& operator=(const WatchReceiver& o) {
    if (this != &o) {
      release();
      state_ = o.state_;
      std::lock_guard lock(*state_->mutex);
      ++state_->readers;
      seen_ = o.seen_;
    }
    return *this;
  }
  WatchReceiver(WatchReceiver&& o) noexcept : state_(std::move(o.state_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
      seen_ = o.seen_;
    }
    return *this;
  }
  ~WatchReceiver() { release(); }

  // The current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(*state_->mutex);
    return state_->value;
  }
  // The current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(*state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(*state_->mutex);
    return state_->version != seen_;
  }
  bool writer_alive() const {
    std::lock_guard lock(*state_->mutex);
    return state_->writer_alive;
  }
  // Waits for a version newer than the one seen and marks it seen: true; false once the writer
  // is gone with nothing new.
  Task<bool> changed() {
    auto st = state_;
    std::uint64_t seen = seen_;
    co_await detail::wait_on(st->mutex, st->waiters,
                             [&] { return st->version != seen || !st->writer_alive; });
    std::lock_guard lock(*st->mutex);
    if (st->version == seen) co_return false;
    seen_ = st->version;
    co_return true;
  }

 private:
  void release() {
    if (!state_) return;
    std::lock_guard lock(*state_->mutex);
    if (state_->readers > 0) --state_->readers;
  }
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

// A watched value holding `initial`; the receiver has seen it.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchSender<T> tx(state);
  WatchReceiver<T> rx(state);
  return {std::move(tx), std::move(rx)};
}

}  // namespace brennoak::runtime
