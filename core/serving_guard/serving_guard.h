// The guard of one blob request the owner serves: while it lives, the held store answering the
// request counts it in `in_flight`, so the publisher does not remove that store. Dropping the
// guard (the request completed, failed or was cancelled) takes the request back out and wakes
// the tasks waiting on the serving state's notifier. A guard is released exactly once, on
// whatever thread drops it; declare it last in the answer that owns it, so it goes before the
// store's handle and probe.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "core/serving_guard/notifier.h"

namespace brennoak::core {

// What the guard touches of the serving state: under its one lock `mutex`, the map `held` from
// store key to a held store with its `in_flight` count.
template <class State>
concept HeldStoresState = requires(State& s, std::uint64_t key) {
  { s.mutex } -> std::convertible_to<std::mutex&>;
  s.held.find(key) != s.held.end();
  { s.held.find(key)->second.in_flight } -> std::convertible_to<std::uint64_t>;
};

template <HeldStoresState State>
class InFlightGuard {
 public:
  // For a request whose `in_flight` was already raised under the state's lock.
  InFlightGuard(std::shared_ptr<State> state, std::shared_ptr<Notifier> notifier,
                std::uint64_t store_key)
      : state_(std::move(state)), notifier_(std::move(notifier)), store_key_(store_key) {}
  InFlightGuard(InFlightGuard&& other) noexcept
      : state_(std::move(other.state_)),
        notifier_(std::move(other.notifier_)),
        store_key_(other.store_key_) {}
  InFlightGuard& operator=(InFlightGuard&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      notifier_ = std::move(other.notifier_);
      store_key_ = other.store_key_;
    }
    return *this;
  }
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  ~InFlightGuard() { release(); }

  std::uint64_t store_key() const { return store_key_; }

 private:
  void release() {
    if (!state_) return;  // moved from: released by its new owner
    {
      std::lock_guard lock(state_->mutex);
      auto it = state_->held.find(store_key_);
      // A store removed meanwhile changes nothing; a count never goes below 0.
      if (it != state_->held.end() && it->second.in_flight > 0) --it->second.in_flight;
    }
    // Only after the lock is released: a woken waiter looks again under it.
    if (notifier_) notifier_->notify_waiters();
    state_.reset();
    notifier_.reset();
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<Notifier> notifier_;
  std::uint64_t store_key_ = 0;
};

// Releases the guard now: lowers its store's `in_flight` and wakes the notifier's waiters.
template <class State>
void release_in_flight(InFlightGuard<State> guard) {
  (void)guard;  // released when it goes out of scope here
}

}  // namespace brennoak::core
