// The made-blob store's work limit: how much blob-making work of one vorle runs at once (work
// slots), and the vorle's window budget (places for the window buffers its exports hold). Any
// thread; a task waits with acquire(), a blocking thread with acquire_blocking().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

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
// stream's writes waiting for room) stays within kWindowsPerVorle windows, 64 MiB, however many
// readers there are. A step waits for its first window's place as a task, before it takes a
// work slot; exports whose readers take nothing stop making windows once their channel is full.
// The last kWindowsKeptFree places only go to exports that hold none.
// Each window costs its hand-offs between threads (made ahead on one, taken by a step on
// another, the export woken for its items) and the two sealed chunks its ends cut, sealed aside
// and copied; a window of 512 KiB pays them once per eight sealed chunks.
inline constexpr std::size_t kMadeWindowBytes = 512 << 10;
inline constexpr std::size_t kWindowsPerVorle = 128;
inline constexpr std::size_t kWindowsKeptFree = 64;
// Buffers of windows already sent that a vorle keeps for its next windows (4 MiB).
inline constexpr std::size_t kSpareBuffers = 8;

// The vorle's window budget: a place for each window buffer alive, handed out to exports by
// their share. An export that holds no place may take any free one; one that holds some may take
// another only while more than `kept_free` are free. Readers that take nothing, whose places
// never come back, so hold no more than the places above the kept ones beside one place each,
// and every other export still finds its first place. Each share names who asked (its holder:
// the reader's address), and a place let go goes, among the waiters the rule lets take one, to
// one whose holder holds fewest places now, then to one that holds none, then to the longest
// waiting: a crowd of a few addresses that comes straight back, and so always has the most
// exports waiting, cannot keep another address from its part. Any thread.
class WindowBudget {
 public:
  // The places one export holds.
  class Share {
   private:
    friend class WindowBudget;
    std::uint64_t holder_ = 0;
    std::size_t held_ = 0;  // guarded by the budget's mutex
  };

  WindowBudget(std::size_t places, std::size_t kept_free) : free_(places), kept_free_(kept_free) {}
  // A share for one export of `holder`'s; the exports of one holder count together.
  std::shared_ptr<Share> share(std::uint64_t holder = 0) const;
  // A place for the share when the rule gives it one now.
  bool try_take(Share& share);
  // A place taken for a share by take(): given back when dropped unless kept, so a take that
  // ends as the losing arm of a select loses no place.
  class Taken {
   public:
    Taken() = default;
    Taken(WindowBudget* budget, std::shared_ptr<Share> share) : budget_(budget), share_(std::move(share)) {}
    Taken(Taken&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), share_(std::move(other.share_)) {}
    Taken& operator=(Taken&&) = delete;
    ~Taken() {
      if (budget_) budget_->give_back(*share_);
    }
    void keep() { budget_ = nullptr; }

   private:
    WindowBudget* budget_ = nullptr;
    std::shared_ptr<Share> share_;
  };

  // Waits in turn until the rule gives the share a place; a task that stops waiting gives up
  // its turn (or the place given to it).
  runtime::Task<Taken> take(std::shared_ptr<Share> share);
  void give_back(Share& share);
  // Gives back the place of a window buffer freed, keeping the buffer for a later window when
  // fewer than kSpareBuffers are kept: a reused buffer needs neither fresh pages nor zeroing.
  void give_back(Share& share, std::unique_ptr<std::vector<std::uint8_t>> buffer);
  // A kept buffer (its old bytes still in it), or a new empty one.
  std::unique_ptr<std::vector<std::uint8_t>> spare_buffer();
  std::size_t free() const;
  std::size_t waiting() const;

 private:
  struct Turn {
    std::shared_ptr<Share> share;
    bool given = false;              // guarded by mutex_
    runtime::detail::WaitList wake;  // guarded by mutex_
  };
  bool allowed_locked(const Share& share) const;
  void take_locked(Share& share);
  void let_go_locked(Share& share);
  std::size_t held_by_locked(std::uint64_t holder) const;
  // Gives free places to the waiters the rule now allows, in turn. Called under the lock.
  void serve_locked(runtime::detail::Woken& woken);
  void leave(const std::shared_ptr<Turn>& turn);

  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::size_t free_;  // guarded by mutex_
  const std::size_t kept_free_;
  std::deque<std::shared_ptr<Turn>> turns_;  // guarded by mutex_
  std::map<std::uint64_t, std::size_t> held_by_;  // holders holding places; guarded by mutex_
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> spares_;  // guarded by mutex_
};

}  // namespace brennoak::core::transport
