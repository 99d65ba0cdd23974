// A spawned task with a handle that can stop it (abort) and wait for its end (join). Dropping
// the handle leaves the task running. The handle and its copies may be used from any thread;
// abort() of a task that already ended does nothing.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"

namespace brennoak::runtime {

// How a task ended: on its own (ok), aborted, or with an exception (its text).
struct TaskEnd {
  enum class Kind { Finished, Aborted, Failed };
  Kind kind = Kind::Finished;
  std::string reason;
  bool ok() const { return kind == Kind::Finished; }
  // "task was cancelled: it was aborted" / "task failed: <reason>"
  std::string message() const {
    if (kind == Kind::Aborted) return "task was cancelled: it was aborted";
    if (kind == Kind::Failed) return "task failed: " + reason;
    return "task finished";
  }
};

class TaskHandle {
 public:
  TaskHandle() = default;

  // Asks the task to stop at its next wait.
  void abort() {
    if (!state_) return;
    {
      // An ended task needs no signal: saves a post to its strand.
      std::lock_guard lock(*state_->mutex);
      if (state_->end) return;
    }
    state_->aborted = true;
    auto st = state_;
    asio::post(st->strand, [st] { st->signal.emit(asio::cancellation_type::all); });
  }
  bool is_finished() const {
    if (!state_) return true;
    std::lock_guard lock(*state_->mutex);
    return state_->end.has_value();
  }
  // Waits until the task has ended and tells how.
  Task<TaskEnd> join() {
    if (!state_) co_return TaskEnd{};
    auto st = state_;
    co_await detail::wait_on(st->mutex, st->waiters, [&] { return st->end.has_value(); });
    std::lock_guard lock(*st->mutex);
    co_return *st->end;
  }
  explicit operator bool() const { return state_ != nullptr; }

  friend TaskHandle spawn_task(Executor ex, Task<void> task);

 private:
  struct State {
    explicit State(Executor s) : strand(std::move(s)) {}
    Executor strand;
    asio::cancellation_signal signal;
    std::atomic<bool> aborted{false};
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::optional<TaskEnd> end;  // guarded by mutex
    detail::WaitList waiters;    // guarded by mutex
  };
  std::shared_ptr<State> state_;
};

// Starts the task on a strand of `ex` and answers its handle.
inline TaskHandle spawn_task(Executor ex, Task<void> task) {
  TaskHandle handle;
  auto st = std::make_shared<TaskHandle::State>(new_strand(ex));
  handle.state_ = st;
  asio::co_spawn(st->strand, std::move(task),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e) {
                   // An aborted task counts as aborted however it came to its end.
                   TaskEnd end;
                   if (st->aborted) {
                     end.kind = TaskEnd::Kind::Aborted;
                     end.reason = "it was aborted";
                   } else if (e) {
                     end.kind = TaskEnd::Kind::Failed;
                     end.reason = detail::exception_text(e);
                   }
                   detail::Woken woken;
                   std::lock_guard lock(*st->mutex);
                   st->end = std::move(end);
                   st->waiters.wake_all(woken);
                 }));
  return handle;
}

}  // namespace brennoak::runtime
