// Waiting on a condition guarded by a mutex, as an asio awaitable: the building block of every
// operation of the peer endpoint that may have to wait (data, room, a stream, a close). Safe
// from any thread; a wait honours asio cancellation (it then throws operation_aborted, as asio's
// own operations do), so callers can race it against a timer.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/peer/mutex.h"

namespace brennoak::peer::detail {

class WakeBatch;

// The io_context an executor runs its work on, or none for another kind of executor.
inline asio::io_context* io_context_of(const asio::any_io_executor& ex) {
  using Plain = asio::io_context::executor_type;
  using Tracked = asio::io_context::basic_executor_type<std::allocator<void>, 4>;  // work counted
  if (auto* e = ex.target<Plain>()) return &e->context();
  if (auto* e = ex.target<Tracked>()) return &e->context();
  if (auto* e = ex.target<asio::strand<Plain>>()) return &e->get_inner_executor().context();
  if (auto* e = ex.target<asio::strand<Tracked>>()) return &e->get_inner_executor().context();
  return nullptr;
}

// The completion of one waiting operation, type-erased. fire() posts the handler to its own
// executor; inside a WakeBatch it is held for the batch's end instead, and under a Locked for
// the lock's end.
class Wake {
 public:
  Wake() = default;
  template <class Handler>
  Wake(Handler handler, asio::any_io_executor fallback)
      : impl_(std::make_unique<Impl<Handler>>(std::move(handler), std::move(fallback))) {}
  explicit operator bool() const { return impl_ != nullptr; }
  inline void fire(bool woken);

 private:
  friend class WakeBatch;
  struct Base {
    virtual ~Base() = default;
    // `inline_ok`: the handler may run on this thread now, when its executor allows.
    virtual void fire(bool woken, bool inline_ok) = 0;
    // The io_context the handler runs on, when it runs on one and not on this thread.
    virtual asio::io_context* elsewhere() const = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    Impl(Handler h, asio::any_io_executor ex) : handler(std::move(h)), fallback(std::move(ex)) {}
    void fire(bool woken, bool inline_ok) override {
      auto ex = asio::get_associated_executor(handler, fallback);
      auto run = [h = std::move(handler), woken]() mutable { std::move(h)(woken); };
      if (inline_ok) {
        asio::dispatch(ex, std::move(run));
      } else {
        asio::post(ex, std::move(run));
      }
    }
    asio::io_context* elsewhere() const override {
      auto* io = io_context_of(asio::any_io_executor(asio::get_associated_executor(handler, fallback)));
      return io && !io->get_executor().running_in_this_thread() ? io : nullptr;
    }
    Handler handler;
    asio::any_io_executor fallback;
  };
  std::unique_ptr<Base> impl_;
};

// Holds the wakes fired on this thread while it lives and runs them when the outermost batch
// ends, on this thread where the waiter's executor allows. An I/O completion opens one before it
// takes its owner's mutex, so a burst of input resumes the readers and writers it woke once
// each, after the mutex is free, without handing them to another thread. Those bound for
// another thread's io_context go to it in one hand-off and run there one after another where
// their executors allow: a burst that wakes several readers wakes one of its threads, not one
// per reader. Only for completions that run straight from the executor, where no caller's lock
// can be held.
class WakeBatch {
 public:
  WakeBatch() { ++state().depth; }
  ~WakeBatch() {
    auto& st = state();
    if (--st.depth != 0) return;
    while (!st.held.empty()) {
      auto held = std::move(st.held);
      st.held.clear();
      std::vector<std::pair<asio::io_context*, std::vector<std::unique_ptr<Wake::Base>>>> away;
      for (auto& w : held) {
        if (held.size() > 1) {
          if (auto* io = w->elsewhere()) {
            auto it = std::find_if(away.begin(), away.end(), [&](const auto& g) { return g.first == io; });
            if (it == away.end()) it = away.emplace(away.end(), io, std::vector<std::unique_ptr<Wake::Base>>{});
            it->second.push_back(std::move(w));
            continue;
          }
        }
        // A resumed waiter may wake others in turn; past a few levels they go to the queue.
        bool inline_ok = st.nesting < kMaxNesting;
        ++st.nesting;
        w->fire(true, inline_ok);
        --st.nesting;
      }
      for (auto& [io, wakes] : away) {
        if (wakes.size() == 1) {
          wakes.front()->fire(true, false);
          continue;
        }
        asio::post(io->get_executor(), [wakes = std::move(wakes)] {
          // One waiter's failure leaves the others' resumptions to them.
          std::exception_ptr failed;
          for (auto& w : wakes) {
            try {
              w->fire(true, true);
            } catch (...) {
              if (!failed) failed = std::current_exception();
            }
          }
          if (failed) std::rethrow_exception(failed);
        });
      }
    }
  }
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

 private:
  friend class Wake;
  static constexpr int kMaxNesting = 4;
  friend class Locked;
  struct State {
    int depth = 0;
    int nesting = 0;
    std::vector<std::unique_ptr<Wake::Base>> held;
    // Fired under a Locked: posted once the outermost one has let its lock go.
    int locked = 0;
    std::vector<std::pair<std::unique_ptr<Wake::Base>, bool>> deferred;
  };
  static State& state() {
    thread_local State st;
    return st;
  }
};

// The owner's lock, taken in place of a std::lock_guard wherever a wake may fire. A post to an
// executor that is shutting down destroys the handler at once, and with it a coroutine frame
// whose streams take this same lock as they go: so what fires under it waits for the unlock.
class Locked {
 public:
  explicit Locked(Mutex& mu) : mu_(mu) {
    ++WakeBatch::state().locked;
    mu_.lock();
  }
  ~Locked() {
    mu_.unlock();
    auto& st = WakeBatch::state();
    if (--st.locked != 0) return;
    while (!st.deferred.empty()) {
      auto deferred = std::move(st.deferred);
      st.deferred.clear();
      for (auto& [w, woken] : deferred) w->fire(woken, false);
    }
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  Mutex& mu_;
};

inline void Wake::fire(bool woken) {
  auto impl = std::move(impl_);
  if (!impl) return;
  auto& st = WakeBatch::state();
  if (woken && st.depth > 0) {
    st.held.push_back(std::move(impl));
    return;
  }
  if (st.locked > 0) {
    st.deferred.emplace_back(std::move(impl), woken);
    return;
  }
  impl->fire(woken, false);
}

// The waiters of one condition. Every member is called under the owner's mutex, held by a
// Locked.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList() { notify_all(); }

  std::uint64_t add(Wake wake) {
    waiters_.emplace_back(next_, std::move(wake));
    return next_++;
  }
  // Wakes every waiter; each polls its condition again.
  void notify_all() {
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& [id, wake] : waiters) wake.fire(true);
  }
  void cancel(std::uint64_t id) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->first == id) {
        auto wake = std::move(it->second);
        waiters_.erase(it);
        wake.fire(false);
        return;
      }
    }
  }
  bool empty() const { return waiters_.empty(); }

 private:
  std::vector<std::pair<std::uint64_t, Wake>> waiters_;
  std::uint64_t next_ = 1;
};

// Polls under `mu` until `poll` gives a value, sleeping on `list` in between. `keep` owns `mu`
// and `list`; a cancellation that arrives once the wait is over finds it gone and does nothing.
// `quick` looks first, and again after every wake, for what can be taken without `mu` (bytes
// that arrived under a lock of their own, say): a waiter woken for them then takes them without
// meeting the I/O thread, which holds `mu` while it handles the input that follows.
template <class T, class Poll, class Quick>
asio::awaitable<T> wait_for(std::shared_ptr<void> keep, Mutex& mu, WaitList& list, Poll poll,
                            Quick quick) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (std::optional<T> now = quick()) co_return std::move(*now);
    std::optional<T> ready;
    bool woken = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
        [&](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          Locked lock(mu);
          ready = poll();
          if (ready) {
            Wake(std::move(handler), ex).fire(true);
            return;
          }
          auto id = list.add(Wake(std::move(handler), ex));
          if (slot.is_connected()) {
            // A weak reference: the slot may keep its handler after this wait, and dropping the
            // last reference to an owner must not happen under the owner's mutex.
            slot.assign([weak = std::weak_ptr<void>(keep), &mu, &list, id](
                            asio::cancellation_type type) {
              if (type == asio::cancellation_type::none) return;
              auto owner = weak.lock();
              if (!owner) return;
              Locked lock(mu);
              list.cancel(id);
            });
          }
        },
        asio::use_awaitable);
    if (ready) co_return std::move(*ready);
    if (!woken) throw asio::system_error(asio::error::operation_aborted);
  }
}

template <class T, class Poll>
asio::awaitable<T> wait_for(std::shared_ptr<void> keep, Mutex& mu, WaitList& list, Poll poll) {
  // What is ready at once is taken without a trip through the executor.
  auto once = [&mu, poll, first = true]() mutable -> std::optional<T> {
    if (!first) return std::nullopt;
    first = false;
    Locked lock(mu);
    return poll();
  };
  return wait_for<T>(std::move(keep), mu, list, std::move(poll), std::move(once));
}

}  // namespace brennoak::peer::detail
