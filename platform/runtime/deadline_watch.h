// One task watching the deadlines of a list of entries: an entry that goes long before its
// deadline costs a place in the list, not a task and a timer of its own. The task starts with
// an entry, sleeps to the earliest deadline, hands each entry past its own to the caller's
// action outside the lock, and ends once the list is empty. What an entry is, when its deadline
// falls and what is done with a late one are the caller's. Any thread may use the watch.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task_handle.h"

namespace brennoak::runtime {

// When the task of an emptied list ends.
enum class WatchEnd {
  // At its next wake: entries that come and go faster than their deadlines start it about
  // once per deadline, not once per entry.
  AtWake,
  // With the removal of the last entry: nothing is left sleeping once the list is empty.
  WithLastEntry,
};

template <class Entry>
class DeadlineWatch : public std::enable_shared_from_this<DeadlineWatch<Entry>> {
 public:
  using Clock = std::chrono::steady_clock;
  struct Rules {
    // The entry's deadline as seen at `now`, under the watch's lock (it may move an entry's
    // clock); one that is not after `now` is past, and the entry leaves the list.
    std::function<Clock::time_point(Entry&, Clock::time_point now)> deadline;
    // Done outside the lock with an entry past its deadline, once it has left the list.
    std::function<void(Entry&)> late;
    WatchEnd end = WatchEnd::AtWake;
  };

  explicit DeadlineWatch(Rules rules) : rules_(std::move(rules)) {}
  static std::shared_ptr<DeadlineWatch> make(Rules rules) {
    return std::make_shared<DeadlineWatch>(std::move(rules));
  }

  // Lists the entry. The task starts on `ex` when none runs, and starts afresh when the entry's
  // deadline comes before the one the running task sleeps to. After stop() none starts.
  void add(Entry entry, const Executor& ex) {
    std::uint64_t generation = 0;
    TaskHandle overtaken;
    {
      std::lock_guard lock(mutex_);
      const auto at = rules_.deadline(entry, Clock::now());
      entries_.push_back(std::move(entry));
      if (stopped_ || (watching_ && !(wake_ && at < *wake_))) return;
      overtaken = std::move(task_);
      watching_ = true;
      wake_.reset();
      generation = ++generation_;
    }
    overtaken.abort();
    // Spawned outside the lock: its strand may run it at once on this thread.
    TaskHandle task = spawn_task(ex, run(this->shared_from_this(), generation));
    {
      std::lock_guard lock(mutex_);
      if (watching_ && generation_ == generation) {
        task_ = std::move(task);
        return;
      }
    }
    // Stopped before its handle was kept: nothing else would wake it from its sleep.
    task.abort();
  }

  // Takes the entry off the list: false when it was not there, as its deadline passed first.
  bool remove(const Entry& entry) {
    TaskHandle ended;
    {
      std::lock_guard lock(mutex_);
      auto it = std::find(entries_.begin(), entries_.end(), entry);
      if (it == entries_.end()) return false;
      entries_.erase(it);
      if (rules_.end != WatchEnd::WithLastEntry || !entries_.empty() || !watching_) return true;
      watching_ = false;
      wake_.reset();
      ended = std::move(task_);
    }
    ended.abort();
    return true;
  }

  // Ends the task at once, and no task starts again; the entries stay listed, unwatched.
  void stop() {
    TaskHandle ended;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      watching_ = false;
      wake_.reset();
      ended = std::move(task_);
    }
    ended.abort();
  }

 private:
  static Task<void> run(std::shared_ptr<DeadlineWatch> self, std::uint64_t generation) {
    for (;;) {
      std::vector<Entry> late;
      std::optional<Clock::time_point> next;
      {
        std::lock_guard lock(self->mutex_);
        if (self->stopped_ || !self->watching_ || self->generation_ != generation) co_return;
        const auto now = Clock::now();
        auto& entries = self->entries_;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
          const auto at = self->rules_.deadline(entries[i], now);
          if (at <= now) {
            late.push_back(std::move(entries[i]));
            continue;
          }
          if (!next || at < *next) next = at;
          if (kept != i) entries[kept] = std::move(entries[i]);
          ++kept;
        }
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
        self->wake_ = next;
        if (!next) {
          self->watching_ = false;
          self->task_ = TaskHandle();
        }
      }
      for (auto& entry : late) self->rules_.late(entry);
      if (!next || !co_await sleep_until(*next)) co_return;
    }
  }

  const Rules rules_;
  std::mutex mutex_;
  std::vector<Entry> entries_;            // under mutex_
  std::uint64_t generation_ = 0;          // the running task's; under mutex_
  bool watching_ = false;                 // under mutex_
  bool stopped_ = false;                  // under mutex_
  std::optional<Clock::time_point> wake_;  // what the running task sleeps to; under mutex_
  TaskHandle task_;                       // under mutex_
};

}  // namespace brennoak::runtime
