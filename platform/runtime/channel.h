// Multi-producer, single-consumer channels, bounded or unbounded, and one-shot channels.
//
// Senders are copyable and any thread may use them; the one Receiver is moved to its consumer.
// A channel is closed for sending when the receiver is dropped or close()d, and ends for the
// receiver once every sender is gone and the buffer is empty (recv() gives std::nullopt).
// In select(), wait on a receiver with select_recv(rx): the item is taken only when that arm
// wins, so a losing arm never drops one.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/defer.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/runtime/item_queue.h"
#include "platform/runtime/runtime.h"

namespace brennoak::runtime {

enum class TrySendFailure { Full, Closed };
template <class T>
struct TrySendError {
  TrySendFailure kind;
  T value;  // handed back
};
// The receiver is gone; the value is handed back.
template <class T>
struct SendError {
  T value;
};
enum class TryRecvError { Empty, Disconnected };

namespace detail {

struct Waiter;

// What a shutdown took from a parked waiter, destroyed once no lock is held.
struct Dropped {
  virtual ~Dropped() = default;
};

// The waiters parked in the wait lists of one execution context. A parked coroutine sits in no
// asio queue, so the context's shutdown would neither run nor destroy it: its frame, the channel
// it holds and that channel's list holding it would stay behind as a cycle. The shutdown takes
// every parked handler and destroys it, as asio does with the handlers in its own queues.
struct ParkedSet {
  std::mutex mutex;
  std::condition_variable wakes_done;
  std::atomic<bool> closed{false};
  // Wakes under way from any thread: each may still post to the context or hold one of its
  // strands, so the shutdown waits for them before the context's services go.
  std::atomic<std::size_t> waking{0};
  Waiter* head = nullptr;  // guarded by mutex
  void add(Waiter* w);
  void remove(Waiter* w);
  void wake_ended();
  void let_go();
};

// A parked coroutine waiting for a state to change. The first of wake() and the shutdown to
// claim it has its handler; wake() only posts.
struct Waiter {
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  virtual ~Waiter() = default;
  virtual void wake() = 0;
  virtual std::unique_ptr<Dropped> take() = 0;

  std::atomic<bool> claimed{false};
  std::shared_ptr<ParkedSet> set;      // null when not parked in one
  Waiter* prev = nullptr;              // guarded by set->mutex
  Waiter* next = nullptr;
};

inline void ParkedSet::add(Waiter* w) {
  std::lock_guard lock(mutex);
  if (closed.load()) return;
  w->next = head;
  if (head) head->prev = w;
  head = w;
}

inline void ParkedSet::remove(Waiter* w) {
  std::lock_guard lock(mutex);
  if (w->prev) {
    w->prev->next = w->next;
  } else if (head == w) {
    head = w->next;
  } else {
    return;  // added after the close: never linked
  }
  if (w->next) w->next->prev = w->prev;
  w->prev = w->next = nullptr;
}

inline void ParkedSet::wake_ended() {
  if (waking.fetch_sub(1) == 1 && closed.load()) {
    std::lock_guard lock(mutex);
    wakes_done.notify_all();
  }
}

inline void ParkedSet::let_go() {
  std::vector<std::unique_ptr<Dropped>> taken;
  {
    std::unique_lock lock(mutex);
    closed = true;
    for (Waiter* w = head; w; w = w->next) {
      if (!w->claimed.exchange(true)) taken.push_back(w->take());
    }
    // A wake on another thread that claimed its waiter first may still be posting to this
    // context or holding one of its strands: the context's services go only once it ends. The
    // lock is let go while waiting, since that wake may destroy a frame that unparks others.
    wakes_done.wait(lock, [this] { return waking.load() == 0; });
  }
  // Destroying a frame lets go of what it held, which may take other locks and unpark others.
  taken.clear();
}

class ParkedService final : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;
  explicit ParkedService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), set(std::make_shared<ParkedSet>()) {}
  const std::shared_ptr<ParkedSet> set;

 private:
  void shutdown() override { set->let_go(); }
};

inline std::shared_ptr<ParkedSet> parked_set_of(const Executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  // One context per thread is the common case; a closed set means its context is gone.
  thread_local asio::execution_context* cached_ctx = nullptr;
  thread_local std::shared_ptr<ParkedSet> cached;
  if (cached_ctx != &ctx || !cached || cached->closed.load()) {
    cached = asio::use_service<ParkedService>(ctx).set;
    cached_ctx = &ctx;
  }
  return cached;
}

template <class Handler>
class WaiterImpl final : public Waiter {
 public:
  WaiterImpl(Handler h, Executor fallback) : handler_(std::move(h)), fallback_(std::move(fallback)) {
    set = parked_set_of(fallback_);
    set->add(this);
  }
  // Unparked before the handler goes, so the shutdown never takes one being destroyed.
  ~WaiterImpl() override { set->remove(this); }
  void wake() override {
    // Counted before the claim: a shutdown that finds the waiter claimed then waits for the
    // count, since the context may be stopped on another thread while this one posts to it.
    set->waking.fetch_add(1);
    struct Ended {
      ParkedSet& set;
      ~Ended() { set.wake_ended(); }
    } ended{*set};
    if (claimed.exchange(true)) return;
    // The executors go before the count does: the waiter itself may live on in a channel's
    // list (or a Woken) after its context is gone.
    Executor fallback = std::move(fallback_);
    auto ex = asio::get_associated_executor(handler_, fallback);
    // Deferred, not posted: a waker running on the waiter's own context queues it on this
    // thread behind the current handler, without waking another worker through the kernel for
    // every item; a waker anywhere else posts it as before.
    asio::defer(ex, [h = std::move(handler_)]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)();
    });
  }
  std::unique_ptr<Dropped> take() override {
    // The executor goes with the handler: it may be a strand of the context that is shutting
    // down, and this waiter can outlive that context in a channel's list.
    struct Held final : Dropped {
      Held(Handler h, Executor e) : executor(std::move(e)), handler(std::move(h)) {}
      Executor executor;
      Handler handler;
    };
    return std::make_unique<Held>(std::move(handler_), std::move(fallback_));
  }

 private:
  Handler handler_;
  Executor fallback_;
};

// The waiters taken off a list under its lock, woken once this goes out of scope: declare it
// before the lock. A post to an executor that is shutting down destroys the handler at once,
// and with it a coroutine frame that may let go of this very channel and take its lock again.
class Woken {
 public:
  Woken() = default;
  Woken(const Woken&) = delete;
  Woken& operator=(const Woken&) = delete;
  ~Woken() {
    if (first_) first_->wake();
    for (auto& w : rest_) w->wake();
  }
  void add(std::unique_ptr<Waiter> w) {
    if (!first_) {
      first_ = std::move(w);
    } else {
      rest_.push_back(std::move(w));
    }
  }

 private:
  std::unique_ptr<Waiter> first_;  // the common case, without a vector
  std::vector<std::unique_ptr<Waiter>> rest_;
};

// Every member is called under the owner's lock; what it wakes goes to `woken`. Oldest first.
// A vector, not a deque: a list is nearly always empty or holds one waiter, and a channel has
// three of them, which an empty deque would each allocate room for up front.
struct WaitList {
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::unique_ptr<Waiter>>> waiters;
  void wake_one(Woken& woken) { wake_some(1, woken); }
  void wake_some(std::size_t n, Woken& woken) {
    n = std::min(n, waiters.size());
    for (std::size_t i = 0; i < n; ++i) woken.add(std::move(waiters[i].second));
    waiters.erase(waiters.begin(), waiters.begin() + static_cast<std::ptrdiff_t>(n));
  }
  void wake_all(Woken& woken) {
    for (auto& [id, w] : waiters) woken.add(std::move(w));
    waiters.clear();
  }
  bool wake_id(std::uint64_t id, Woken& woken) {
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->first == id) {
        woken.add(std::move(it->second));
        waiters.erase(it);
        return true;
      }
    }
    return false;
  }
};

// Suspends until `list` is woken (or the operation is cancelled). `ready` is checked under the
// lock first so no wake-up is missed.
template <class Ready>
Task<void> wait_on(std::shared_ptr<std::mutex> mutex, WaitList& list, Ready ready) {
  Executor ex = co_await asio::this_coro::executor;
  // Built outside the co_await: GCC 12 miscopies a capturing lambda made inside one.
  auto initiate = [&](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(*mutex);
    if (ready()) {
      lock.unlock();
      auto hex = asio::get_associated_executor(handler, ex);
      asio::defer(hex, std::move(handler));  // this coroutine's own resumption
      return;
    }
    std::uint64_t id = list.next_id++;
    if (slot.is_connected()) {
      slot.assign([mutex, &list, id](asio::cancellation_type) {
        Woken woken;
        std::lock_guard l(*mutex);
        list.wake_id(id, woken);
      });
    }
    list.waiters.emplace_back(
        id, std::make_unique<WaiterImpl<decltype(handler)>>(std::move(handler), ex));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiate),
                                                                      asio::use_awaitable);
}

// Where a wait on several sources parks on one of them: the source's lock, its wait list and
// the test that says whether a wait would end at once (read under the lock).
struct ReadySource {
  std::shared_ptr<std::mutex> mutex;
  WaitList* list;
  bool (*ready)(const void* state);
  const void* state;
};

// One wait parked on several lists at once: a stand-in in each list, all sharing the one parked
// waiter, which the first of them to be woken resumes; the later ones find it claimed. A wake
// that comes while the stand-ins are still being placed is held until all are in: on an executor
// that is not a strand the resumed coroutine could otherwise run beside its own initiation.
struct AnyWait {
  std::unique_ptr<Waiter> waiter;
  enum : int { kPlacing, kArmed, kWakeHeld };
  std::atomic<int> phase{kPlacing};
  void wake() {
    int p = kPlacing;
    if (phase.compare_exchange_strong(p, kWakeHeld) || p == kWakeHeld) return;
    waiter->wake();
  }
  void arm() {
    if (phase.exchange(kArmed) == kWakeHeld) waiter->wake();
  }
};
struct AnyWaitStandIn final : Waiter {
  explicit AnyWaitStandIn(std::shared_ptr<AnyWait> w) : wait(std::move(w)) {}
  void wake() override { wait->wake(); }
  // The shutdown takes the parked waiter itself (it is in the context's parked set).
  std::unique_ptr<Dropped> take() override { return nullptr; }
  std::shared_ptr<AnyWait> wait;
};

template <std::size_t N>
Task<void> wait_any_of(std::array<ReadySource, N> sources) {
  Executor ex = co_await asio::this_coro::executor;
  std::array<std::uint64_t, N> ids{};
  auto initiate = [&](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto wait = std::make_shared<AnyWait>();
    wait->waiter = std::make_unique<WaiterImpl<decltype(handler)>>(std::move(handler), ex);
    bool ready = false;
    for (std::size_t i = 0; i < N && !ready; ++i) {
      auto& src = sources[i];
      std::lock_guard lock(*src.mutex);
      ready = src.ready(src.state);
      if (ready) break;
      ids[i] = src.list->next_id++;
      src.list->waiters.emplace_back(ids[i], std::make_unique<AnyWaitStandIn>(wait));
    }
    if (ready) {
      wait->wake();
    } else if (slot.is_connected()) {
      slot.assign([wait](asio::cancellation_type) { wait->wake(); });
    }
    // Nothing of this frame is touched after this: the coroutine may resume at once.
    wait->arm();
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiate),
                                                                      asio::use_awaitable);
  // The stand-ins that were not woken leave their lists.
  for (std::size_t i = 0; i < N; ++i) {
    if (ids[i] == 0) continue;
    std::unique_ptr<Waiter> gone;
    std::lock_guard lock(*sources[i].mutex);
    auto& waiters = sources[i].list->waiters;
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->first == ids[i]) {
        gone = std::move(it->second);
        waiters.erase(it);
        break;
      }
    }
  }
}

// Whether the calling coroutine has been asked to stop.
inline Task<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

template <class T>
struct ChannelState {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  ItemQueue<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_open = true;
  WaitList receivers;  // the consumer waiting for an item or the end
  WaitList senders_waiting;  // senders waiting for room
  WaitList closed_waiters;   // senders waiting for the receiver to go
  bool room_wake_posted = false;  // a deferred wake of waiting senders is on its way
  bool item_wake_posted = false;  // a deferred wake of the waiting receiver is on its way
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  // Senders waiting on a full queue are woken once it has drained to half, so a producer
  // refills it in one go instead of being handed one slot per item taken.
  std::size_t low_mark() const { return capacity / 2; }
  void wake_senders_for_room(Woken& woken) {
    if (receiver_open && items.size() < capacity) senders_waiting.wake_some(capacity - items.size(), woken);
  }
};

// Where a deferred wake of a channel's other side runs: it touches only the channel, so a strand
// of an io_context gives way to the io_context itself. Deferred to a strand from inside it, the
// job waits behind the strand's running handler, and the strand then posts itself again,
// waking another worker to run the wake; deferred to the io_context, it runs on this thread
// once the strand's handlers are done.
inline Executor wake_executor(const Executor& ex) {
  if (ex.target_type() == typeid(asio::strand<asio::io_context::executor_type>)) {
    return ex.target<asio::strand<asio::io_context::executor_type>>()->get_inner_executor();
  }
  return ex;
}

// After a take above the low mark, the wake of waiting senders is deferred to where the
// receiver runs (wake_executor): it runs once the receiver's current handler ends, i.e. when it
// suspends on anything, so a receiver that stops taking half way never leaves a sender parked
// beside room.
template <class T>
void defer_room_wake(const std::shared_ptr<ChannelState<T>>& state, const Executor& ex) {
  state->room_wake_posted = true;
  asio::defer(wake_executor(ex), [state] {
    Woken woken;
    std::lock_guard lock(*state->mutex);
    state->room_wake_posted = false;
    state->wake_senders_for_room(woken);
  });
}

// A send to a parked receiver defers its wake to where the sender runs (wake_executor): it runs
// once the sender's current handler ends, i.e. when it suspends on anything, so a burst of sends
// costs the receiver one wake, not one per item. Dropped unrun (its context shutting down), it
// wakes the receiver then.
template <class T>
void defer_item_wake(const std::shared_ptr<ChannelState<T>>& state, const Executor& ex) {
  struct Pending {
    std::shared_ptr<ChannelState<T>> state;
    explicit Pending(std::shared_ptr<ChannelState<T>> s) : state(std::move(s)) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending() {
      Woken woken;
      std::lock_guard lock(*state->mutex);
      state->item_wake_posted = false;
      if (!state->items.empty()) state->receivers.wake_one(woken);
    }
  };
  state->item_wake_posted = true;
  asio::defer(wake_executor(ex),
              [pending = std::make_shared<Pending>(state)]() mutable { pending.reset(); });
}

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : state_(o.state_) { add(); }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      release();
      state_ = o.state_;
      add();
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room; fails (handing the value back) when the receiver is gone.
  Task<std::expected<void, SendError<T>>> send(T value) {
    auto& s = *state_;
    Executor ex = co_await asio::this_coro::executor;
    for (;;) {
      {
        std::lock_guard lock(*s.mutex);
        if (!s.receiver_open) co_return std::unexpected(SendError<T>{std::move(value)});
        if (s.items.size() < s.capacity) {
          s.items.push_back(std::move(value));
          if (!s.receivers.waiters.empty() && !s.item_wake_posted) detail::defer_item_wake(state_, ex);
          co_return std::expected<void, SendError<T>>{};
        }
      }
      co_await detail::wait_on(s.mutex, s.senders_waiting, [&s] {
        return !s.receiver_open || s.items.size() < s.capacity;
      });
      if (co_await detail::cancelled()) {
        co_return std::unexpected(SendError<T>{std::move(value)});
      }
    }
  }

  // As send() when there is room, without suspending: the wake of a parked receiver is deferred
  // to `ex`, the sending coroutine's executor. The value stays with the caller when the queue is
  // full or the receiver gone.
  std::expected<void, TrySendFailure> send_now(T& value, const Executor& ex) {
    auto& s = *state_;
    std::lock_guard lock(*s.mutex);
    if (!s.receiver_open) return std::unexpected(TrySendFailure::Closed);
    if (s.items.size() >= s.capacity) return std::unexpected(TrySendFailure::Full);
    s.items.push_back(std::move(value));
    if (!s.receivers.waiters.empty() && !s.item_wake_posted) detail::defer_item_wake(state_, ex);
    return {};
  }

  std::expected<void, TrySendError<T>> try_send(T value) {
    auto& s = *state_;
    detail::Woken woken;
    std::lock_guard lock(*s.mutex);
    if (!s.receiver_open) return std::unexpected(TrySendError<T>{TrySendFailure::Closed, std::move(value)});
    if (s.items.size() >= s.capacity) {
      return std::unexpected(TrySendError<T>{TrySendFailure::Full, std::move(value)});
    }
    s.items.push_back(std::move(value));
    s.receivers.wake_one(woken);
    return {};
  }

  // True once the receiver is dropped or closed.
  bool is_closed() const {
    std::lock_guard lock(*state_->mutex);
    return !state_->receiver_open;
  }

  // Waits until the receiver is gone.
  Task<void> closed() {
    auto& s = *state_;
    co_await detail::wait_on(s.mutex, s.closed_waiters, [&s] { return !s.receiver_open; });
  }

  // Whether two senders feed the same channel.
  bool same_channel(const Sender& o) const { return state_ == o.state_; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  void add() {
    std::lock_guard lock(*state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    // The last holder frees the state and its mutex with it: never while that mutex is held.
    auto state = std::move(state_);
    detail::Woken woken;
    std::lock_guard lock(*state->mutex);
    if (--state->senders == 0) state->receivers.wake_all(woken);
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next item; std::nullopt once every sender is gone (or close() was called) and the
  // buffer is empty, or when cancelled.
  Task<std::optional<T>> recv() {
    auto& s = *state_;
    Executor ex = co_await asio::this_coro::executor;
    for (;;) {
      if (auto item = take(&ex)) co_return item;
      {
        std::lock_guard lock(*s.mutex);
        if (s.items.empty() && (s.senders == 0 || !s.receiver_open)) co_return std::nullopt;
      }
      co_await detail::wait_on(s.mutex, s.receivers, [&s] {
        return !s.items.empty() || s.senders == 0 || !s.receiver_open;
      });
      if (co_await detail::cancelled()) co_return std::nullopt;
    }
  }

  // Waits until recv() would not wait: an item is buffered or the channel has ended. Takes
  // nothing, so it is safe to cancel.
  Task<void> ready() {
    auto& s = *state_;
    co_await detail::wait_on(s.mutex, s.receivers, [&s] {
      return !s.items.empty() || s.senders == 0 || !s.receiver_open;
    });
  }

  // Where ready_any() waits on this receiver.
  detail::ReadySource ready_source() {
    return detail::ReadySource{state_->mutex, &state_->receivers, &Receiver::ready_now,
                               state_.get()};
  }

  std::expected<T, TryRecvError> try_recv() { return try_take(nullptr); }
  // From a coroutine on `ex`: a sender waiting for room is woken as recv() wakes it (at the low
  // mark, else once this handler ends), not for every item taken.
  std::expected<T, TryRecvError> try_recv(const Executor& ex) { return try_take(&ex); }

  // No more sends are accepted; what is buffered can still be received.
  void close() {
    detail::Woken woken;
    std::lock_guard lock(*state_->mutex);
    mark_closed(woken);
  }

  bool is_empty() const {
    std::lock_guard lock(*state_->mutex);
    return state_->items.empty();
  }
  std::size_t len() const {
    std::lock_guard lock(*state_->mutex);
    return state_->items.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  // Under the lock: whether recv() would not wait.
  static bool ready_now(const void* state) {
    const auto& s = *static_cast<const detail::ChannelState<T>*>(state);
    return !s.items.empty() || s.senders == 0 || !s.receiver_open;
  }

  // Decided under one lock: a value sent and its sender dropped between two looks would
  // otherwise read as the end while the value sits in the queue.
  std::expected<T, TryRecvError> try_take(const Executor* ex) {
    auto& s = *state_;
    detail::Woken woken;
    std::lock_guard lock(*s.mutex);
    if (auto item = take_locked(ex, woken)) return std::move(*item);
    if (s.senders == 0 || !s.receiver_open) return std::unexpected(TryRecvError::Disconnected);
    return std::unexpected(TryRecvError::Empty);
  }
  std::optional<T> take(const Executor* ex = nullptr) {
    detail::Woken woken;
    std::lock_guard lock(*state_->mutex);
    return take_locked(ex, woken);
  }
  // Under the lock. `ex` is the taking coroutine's executor; without one (try_recv) a waiting
  // sender is woken right away.
  std::optional<T> take_locked(const Executor* ex, detail::Woken& woken) {
    auto& s = *state_;
    if (s.items.empty()) return std::nullopt;
    T item = std::move(s.items.front());
    s.items.pop_front();
    if (!s.senders_waiting.waiters.empty()) {
      if (ex == nullptr) {
        s.senders_waiting.wake_one(woken);
      } else if (s.items.size() <= s.low_mark()) {
        s.wake_senders_for_room(woken);
      } else if (!s.room_wake_posted) {
        detail::defer_room_wake(state_, *ex);
      }
    }
    return item;
  }
  void mark_closed(detail::Woken& woken) {
    auto& s = *state_;
    if (!s.receiver_open) return;
    s.receiver_open = false;
    s.senders_waiting.wake_all(woken);
    s.closed_waiters.wake_all(woken);
    s.receivers.wake_all(woken);
  }
  void release() {
    if (!state_) return;
    std::optional<detail::ItemQueue<T>> dropped;
    {
      detail::Woken woken;
      std::lock_guard lock(*state_->mutex);
      mark_closed(woken);
      dropped.emplace(std::move(state_->items));  // items (and their reply channels) die outside the lock
    }
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A select() arm that receives from a channel (see select.h).
template <class T>
struct RecvArm {
  Receiver<T>* rx;
};
template <class T>
RecvArm<T> select_recv(Receiver<T>& rx) {
  return RecvArm<T>{&rx};
}

// What a type hands out from its ready_source() so ready_any() can wait on it.
using ReadySource = detail::ReadySource;

// Waits until one of the sources would not wait (as their ready() would end): receivers, or
// anything else with a ready_source(). Takes nothing; safe to cancel. Cheaper than racing their
// ready() waits: one parked waiter stands in every list, and no task is started per source.
template <class... S>
Task<void> ready_any(S&... sources) {
  return detail::wait_any_of<sizeof...(S)>({sources.ready_source()...});
}

// A channel holding at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto state =
      std::make_shared<detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max());
  return {Sender<T>(state), Receiver<T>(state)};
}

// One-shot channel: one value, once. The receiver sees RecvError when the sender is dropped
// unsent.
struct OneshotClosed {};

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(Sender<T> s) : tx_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  // False (value dropped) when the receiver is gone. Consumes the sender.
  bool send(T value) && {
    auto tx = std::move(tx_);
    return tx->try_send(std::move(value)).has_value();
  }
  bool is_closed() const { return !tx_ || tx_->is_closed(); }
  Task<void> closed() { return tx_->closed(); }

 private:
  std::optional<Sender<T>> tx_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(Receiver<T> r) : rx_(std::move(r)) {}
  Task<std::expected<T, OneshotClosed>> recv() {
    auto v = co_await rx_.recv();
    if (!v) co_return std::unexpected(OneshotClosed{});
    co_return std::move(*v);
  }
  std::expected<T, TryRecvError> try_recv() { return rx_.try_recv(); }

 private:
  Receiver<T> rx_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto [tx, rx] = channel<T>(1);
  return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

// Starts f() on the pool and answers its result later, on a oneshot: the caller may go on
// (start more work) before it waits. Errors as spawn_blocking's. `wake` as the pool's post.
template <class F>
auto start_blocking(BlockingPool& pool, F f, BlockingPool::Wake wake = BlockingPool::Wake::Now)
    -> OneshotReceiver<std::expected<std::invoke_result_t<F&>, BlockingError>> {
  using Result = std::expected<std::invoke_result_t<F&>, BlockingError>;
  auto [tx, rx] = oneshot<Result>();
  auto complete = [tx = std::move(tx)](Result result) mutable { (void)std::move(tx).send(std::move(result)); };
  pool.post(std::make_unique<detail::BlockingJobImpl<F, decltype(complete), Result>>(std::move(f), std::move(complete)),
            wake);
  return std::move(rx);
}

}  // namespace brennoak::runtime
