#include "core/transport/peer/made_store_limit.h"

#include <algorithm>

namespace brennoak::core::transport {

runtime::Task<void> WorkLimit::acquire() {
  // A turn is made only when there is a wait: a free slot is taken without one.
  std::shared_ptr<Turn> turn;
  {
    std::lock_guard lock(*mutex_);
    if (free_ > 0) {
      --free_;
      co_return;
    }
    turn = std::make_shared<Turn>();
    turns_.push_back(turn);
  }
  struct Leave {
    WorkLimit* limit;
    std::shared_ptr<Turn> turn;
    bool kept = false;
    ~Leave() {
      if (!kept) limit->leave(turn);
    }
  } leave{this, turn};
  for (;;) {
    co_await runtime::detail::wait_on(mutex_, turn->wake, [&turn] { return turn->given; });
    std::lock_guard lock(*mutex_);
    if (turn->given) {
      leave.kept = true;
      co_return;
    }
  }
}

void WorkLimit::leave(const std::shared_ptr<Turn>& turn) {
  runtime::detail::Woken woken;
  std::lock_guard lock(*mutex_);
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
  auto turn = std::move(turns_.front());
  turns_.pop_front();
  turn->given = true;
  if (turn->blocking) {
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
  runtime::detail::Woken woken;
  std::lock_guard lock(*mutex_);
  give_locked(woken);
}

}  // namespace brennoak::core::transport
