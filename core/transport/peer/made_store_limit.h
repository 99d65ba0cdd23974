// The made-blob store's work limit: how much blob-making work of one vorle runs at once (work
// slots), and the vorle's window budget (places for the window buffers its exports hold). Any
// thread; a task waits with acquire(), a blocking thread with acquire_blocking().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core::transport {

// At most `limit` pieces of blob-making work of one vorle at once (an export's opening or one
// of its steps, a window made ahead, a probe); the rest wait (exports as tasks, probes on their
// blocking thread) or, made ahead, are left to the export's own step. Waiters are served in
// turn: a slot let go goes straight to the longest waiting, and no one takes it from a waiter,
// so under a crowd of try_acquire a waiter still gets the next slot instead of waiting on.
class WorkLimit {
 public:
  explicit WorkLimit(std::size_t limit) : free_(limit) {}
  runtime::Task<void> acquire();
  void acquire_blocking();
  // A slot when one is free now and no one is waiting.
  bool try_acquire();
  void release();
  std::size_t waiting() const;

 private:
  struct Turn {
    bool given = false;            // guarded by mutex_
    bool blocking = false;
    runtime::detail::WaitList wake;  // the task waiting, guarded by mutex_
  };
  // Hands a slot to the first waiter, or frees it. Called under the lock.
  void give_locked(runtime::detail::Woken& woken);
  // A task that stops waiting gives up its turn, or hands on the slot given to it.
  void leave(const std::shared_ptr<Turn>& turn);

  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::condition_variable given_;
  std::size_t free_;                         // guarded by mutex_
  std::deque<std::shared_ptr<Turn>> turns_;  // guarded by mutex_; free_ is 0 while any waits
};

// A slot of the work limit, taken already; given back when dropped.
struct LimitSlot {
  explicit LimitSlot(std::shared_ptr<WorkLimit> l) : limit(std::move(l)) {}
  ~LimitSlot() {
    if (limit) limit->release();
  }
  LimitSlot(const LimitSlot&) = delete;
  LimitSlot& operator=(const LimitSlot&) = delete;
  std::shared_ptr<WorkLimit> limit;
};

inline constexpr std::size_t kMadeWorkPerVorle = 16;
// An export makes its blob's bytes a window at a time, each on a place of its vorle's window
// budget: the places are given back as the windows' bytes are sent, so what the exports of all
// readers hold between making and sending (a step's items, the requester's channel, the
// stream's writes waiting for room) stays within kWindowsPerVorle windows, 32 MiB, however many
// readers there are. A step waits for its first window's place as a task, before it takes a
// work slot; exports whose readers take nothing stop making windows once their channel is full.
inline constexpr std::size_t kMadeWindowBytes = 256 << 10;
inline constexpr std::size_t kWindowsPerVorle = 128;

}  // namespace brennoak::core::transport
