/*
 * Rations blob-making work and window buffers with two counters, each backed by a queue of turns
 * under its own mutex. A caller takes what is free or queues a turn and waits; whoever gives
 * something back picks the next turn, marks it given and wakes it. The giver settles the counts,
 * so a woken waiter has nothing left to take. Work turns are served in arrival order, window turns
 * by what each holder has.
 */
#include "core/transport/peer/made_store_limit.h"

#include <algorithm>

namespace brennoak::core::transport {

namespace {

// Waits until the turn is given; a task that stops waiting first hands it to `leave`, which
// gives up the turn, or hands on what was given to it.
template <class Turn, class Leave>
runtime::Task<void> wait_for_turn(std::shared_ptr<std::mutex> mutex, std::shared_ptr<Turn> turn, Leave leave) {
  // The destructor also runs when the suspended coroutine is destroyed, which is how a cancelled
  // wait reaches `leave`. `leave` locks the mutex itself, so it must not be held at that point.
  struct Left {
    Leave& leave;
    std::shared_ptr<Turn>& turn;
    bool kept = false;
    ~Left() {
      if (!kept) leave(turn);
    }
  } left{leave, turn};
  for (;;) {
    co_await runtime::detail::wait_on(mutex, turn->wake, [&turn] { return turn->given; });
    std::lock_guard lock(*mutex);
    if (turn->given) {
      left.kept = true;
      co_return;
    }
  }
}

}  // namespace

runtime::Task<void> WorkLimit::acquire() {
  // A turn is made only when there is a wait: a free slot is taken without one.
  std::shared_ptr<Turn> turn;
  {
    std::lock_guard lock(*mutex_);
    // free_ grows only when the queue is empty, so a free slot means that taking it passes over no
    // one.
    if (free_ > 0) {
      --free_;
      co_return;
    }
    turn = std::make_shared<Turn>();
    turns_.push_back(turn);
  }
  auto give_up = [this](const std::shared_ptr<Turn>& t) { leave(t); };
  co_await wait_for_turn(mutex_, std::move(turn), give_up);
}

void WorkLimit::leave(const std::shared_ptr<Turn>& turn) {
  runtime::detail::Woken woken;
  std::lock_guard lock(*mutex_);
  // A given turn has already left turns_, so its slot must be handed on here or the limit would
  // shrink by one for good.
  if (turn->given) {
    give_locked(woken);
    return;
  }
  std::erase(turns_, turn);
}

bool WorkLimit::try_acquire() {
  std::lock_guard lock(*mutex_);
  if (free_ == 0) return false;
  --free_;
  return true;
}

void WorkLimit::acquire_blocking() {
  std::unique_lock lock(*mutex_);
  if (free_ > 0) {
    --free_;
    return;
  }
  auto turn = std::make_shared<Turn>();
  turn->blocking = true;
  turns_.push_back(turn);
  given_.wait(lock, [&turn] { return turn->given; });
}

void WorkLimit::give_locked(runtime::detail::Woken& woken) {
  if (turns_.empty()) {
    ++free_;
    return;
  }
  // The slot passes over without touching free_: with a limit of 1 and one waiter, release()
  // leaves free_ at 0 and a try_acquire() right after it fails.
  auto turn = std::move(turns_.front());
  turns_.pop_front();
  turn->given = true;
  if (turn->blocking) {
    // Blocking threads share one condition variable but each waits for its own flag, so waking
    // just one could wake the wrong thread.
    given_.notify_all();
  } else {
    turn->wake.wake_one(woken);
  }
}

std::size_t WorkLimit::waiting() const {
  std::lock_guard lock(*mutex_);
  return turns_.size();
}

void WorkLimit::release() {
  // Declared before the lock, so it is destroyed only after the mutex is let go.
  runtime::detail::Woken woken;
  std::lock_guard lock(*mutex_);
  give_locked(woken);
}

// ---- Window budget ----

bool WindowBudget::allowed_locked(const Share& share) const {
  if (free_ == 0) return false;
  // With 128 places and 64 kept, a share that holds some gets another at 65 free but not at 64,
  // while an empty-handed one gets its first even at 1 free.
  return share.held_ == 0 || free_ > kept_free_;
}

std::shared_ptr<WindowBudget::Share> WindowBudget::share(std::uint64_t holder) const {
  auto share = std::make_shared<Share>();
  share->holder_ = holder;
  return share;
}

void WindowBudget::take_locked(Share& share) {
  // The caller must have checked allowed_locked under this same lock, or the unsigned count could
  // wrap below zero.
  --free_;
  ++share.held_;
  ++held_by_[share.holder_];
}

void WindowBudget::let_go_locked(Share& share) {
  --share.held_;
  ++free_;
  auto it = held_by_.find(share.holder_);
  if (it != held_by_.end() && --it->second == 0) held_by_.erase(it);
}

std::size_t WindowBudget::held_by_locked(std::uint64_t holder) const {
  auto it = held_by_.find(holder);
  return it == held_by_.end() ? 0 : it->second;
}

bool WindowBudget::try_take(Share& share) {
  std::lock_guard lock(*mutex_);
  if (!allowed_locked(share)) return false;
  take_locked(share);
  return true;
}

runtime::Task<WindowBudget::Taken> WindowBudget::take(std::shared_ptr<Share> share) {
  std::shared_ptr<Turn> turn;
  {
    std::lock_guard lock(*mutex_);
    // Each give-back serves the queue before unlocking, so turns still queued are ones the rule
    // refuses, and taking at once overtakes none that could go.
    if (allowed_locked(*share)) {
      take_locked(*share);
      co_return Taken(this, std::move(share));
    }
    turn = std::make_shared<Turn>();
    turn->share = share;
    turns_.push_back(turn);
  }
  auto give_up = [this](const std::shared_ptr<Turn>& t) { leave(t); };
  co_await wait_for_turn(mutex_, std::move(turn), give_up);
  co_return Taken(this, std::move(share));
}

void WindowBudget::leave(const std::shared_ptr<Turn>& turn) {
  runtime::detail::Woken woken;
  std::lock_guard lock(*mutex_);
  if (turn->given) {
    // The place was already counted to the share when the turn was given, so that is undone before
    // the others are served.
    let_go_locked(*turn->share);
    serve_locked(woken);
    return;
  }
  std::erase(turns_, turn);
}

void WindowBudget::give_back(Share& share) {
  runtime::detail::Woken woken;
  std::lock_guard lock(*mutex_);
  let_go_locked(share);
  serve_locked(woken);
}

void WindowBudget::give_back(Share& share, std::unique_ptr<std::vector<std::uint8_t>> buffer) {
  runtime::detail::Woken woken;
  std::lock_guard lock(*mutex_);
  if (buffer && spares_.size() < kSpareBuffers) spares_.push_back(std::move(buffer));
  let_go_locked(share);
  serve_locked(woken);
}

std::unique_ptr<std::vector<std::uint8_t>> WindowBudget::spare_buffer() {
  {
    std::lock_guard lock(*mutex_);
    if (!spares_.empty()) {
      auto buffer = std::move(spares_.back());
      spares_.pop_back();
      return buffer;
    }
  }
  return std::make_unique<std::vector<std::uint8_t>>();
}

void WindowBudget::serve_locked(runtime::detail::Woken& woken) {
  // One place at a time, as what each holder holds changes with every place given.
  while (free_ > 0) {
    auto best = turns_.end();
    std::pair<std::size_t, bool> best_rank{};
    for (auto it = turns_.begin(); it != turns_.end(); ++it) {
      const Share& share = *(*it)->share;
      if (!allowed_locked(share)) continue;
      std::pair<std::size_t, bool> rank{held_by_locked(share.holder_), share.held_ != 0};
      // Pairs compare the holder's count first, so {1, true} beats {2, false}. The strict
      // comparison leaves ties to the earlier turn, and the end() test admits the first candidate,
      // since no rank is below the initial {0, false}.
      if (best == turns_.end() || rank < best_rank) {
        best = it;
        best_rank = rank;
      }
    }
    // Places may still be free here: they are the kept ones, and the waiters left all hold some
    // already.
    if (best == turns_.end()) return;
    auto turn = std::move(*best);
    turns_.erase(best);
    take_locked(*turn->share);
    turn->given = true;
    turn->wake.wake_one(woken);
  }
}

std::size_t WindowBudget::free() const {
  std::lock_guard lock(*mutex_);
  return free_;
}

std::size_t WindowBudget::waiting() const {
  std::lock_guard lock(*mutex_);
  return turns_.size();
}

}  // namespace brennoak::core::transport
