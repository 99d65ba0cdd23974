// A set of spawned tasks whose ends can be awaited one by one, and which can all be stopped.
// Owned by one coroutine at a time; spawn, join_next and abort_all are not for concurrent use.
// To wait for an end inside select(), use select_join(set): join_next() would take the end
// with it when it loses.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/defer.hpp>
#include <asio/post.hpp>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <variant>

#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"

namespace brennoak::runtime {

// How a task of a set ended other than with its value.
struct TaskError {
  enum class Kind { Cancelled, Failed };
  Kind kind;
  std::string reason;
  std::string message() const {
    return (kind == Kind::Cancelled ? "task was cancelled: " : "task failed: ") + reason;
  }
};

template <class T>
class TaskSet {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  using Result = std::expected<Value, TaskError>;

  explicit TaskSet(Executor ex) : ex_(std::move(ex)), done_(unbounded_channel<Ended>()) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  // Starts a task in the set; its id is returned. Each task runs on a strand of its own, or on
  // the set's executor when that is a strand (its tasks then take turns on it).
  std::uint64_t spawn(Task<T> task) { return start(std::move(task), serial_executor(ex_), false); }

  // The same on `serial`, an executor whose jobs run one at a time (a strand the caller keeps
  // for work that must take turns with this task), in place of a strand made for it. Started
  // once the spawner's current turn ends, on its thread when that is a worker of the same
  // context: a run the spawner just made ready (an entity actor taking its first command) then
  // goes on without waking another worker through the kernel, and another worker still takes it
  // up if more work is queued by then.
  std::uint64_t spawn(Task<T> task, Executor serial) {
    return start(std::move(task), std::move(serial), true);
  }

  // The result of the next task to end; std::nullopt when the set is empty.
  Task<std::optional<Result>> join_next() {
    if (running_ == 0) co_return std::nullopt;
    auto ended = co_await done_.second.recv();
    if (!ended) co_return std::nullopt;  // cancelled while waiting
    --running_;
    co_return std::move(ended->result);
  }

  // Waits until a task has ended (or at once when the set is empty) and takes nothing, so it can
  // lose a select without losing an end.
  Task<void> ready() {
    if (running_ == 0) co_return;
    co_await done_.second.ready();
  }

  // Where ready_any() waits for an end; ready at once when the set is empty, as ready() is.
  detail::ReadySource ready_source() {
    auto source = done_.second.ready_source();
    if (running_ == 0) source.ready = [](const void*) { return true; };
    return source;
  }

  // The next ended task's result, if one has ended; takes nothing otherwise.
  std::optional<Result> try_join_next() {
    auto ended = done_.second.try_recv();
    if (!ended) return std::nullopt;
    --running_;
    return std::move(ended->result);
  }

  // Asks every task to stop; their ends still come through join_next.
  void abort_all() {
    std::lock_guard lock(entries_->mutex);
    for (auto& [id, entry] : entries_->map) abort_entry(entry);
  }
  void abort(std::uint64_t id) {
    std::lock_guard lock(entries_->mutex);
    auto it = entries_->map.find(id);
    if (it != entries_->map.end()) abort_entry(it->second);
  }

  std::size_t size() const { return running_; }
  bool empty() const { return running_ == 0; }

 private:
  std::uint64_t start(Task<T> task, Executor serial, bool deferred) {
    auto entry = std::make_shared<Entry>(std::move(serial));
    std::uint64_t id = next_id_++;
    {
      std::lock_guard lock(entries_->mutex);
      entries_->map.emplace(id, entry);
    }
    ++running_;
    auto tx = done_.first;
    auto entries = entries_;
    // Started from a job on its own strand: co_spawn from a worker thread would otherwise run
    // the task inline, on the spawner's thread, up to its first wait.
    auto job = [task = wrap(std::move(task)), tx, entries, entry, id]() mutable {
      asio::co_spawn(entry->strand, std::move(task),
                     asio::bind_cancellation_slot(
                         entry->signal.slot(),
                         [tx, entries, entry, id](std::exception_ptr e, Value v) mutable {
                           {
                             std::lock_guard lock(entries->mutex);
                             entries->map.erase(id);
                           }
                           Result r = e ? Result(std::unexpect, to_error(e, entry->aborted))
                                        : Result(std::move(v));
                           (void)tx.try_send(Ended{id, std::move(r)});
                         }));
    };
    if (deferred) {
      asio::defer(entry->strand, std::move(job));
    } else {
      asio::post(entry->strand, std::move(job));
    }
    return id;
  }

  struct Entry {
    explicit Entry(Executor s) : strand(std::move(s)) {}
    Executor strand;
    asio::cancellation_signal signal;
    std::atomic<bool> aborted{false};
  };
  struct Entries {
    std::mutex mutex;
    std::map<std::uint64_t, std::shared_ptr<Entry>> map;
  };
  struct Ended {
    std::uint64_t id;
    Result result;
  };

  static void abort_entry(const std::shared_ptr<Entry>& entry) {
    entry->aborted = true;
    asio::post(entry->strand, [entry] { entry->signal.emit(asio::cancellation_type::all); });
  }

  static TaskError to_error(std::exception_ptr e, bool aborted) {
    std::string text = detail::exception_text(e);
    if (aborted) return TaskError{TaskError::Kind::Cancelled, "it was aborted"};
    return TaskError{TaskError::Kind::Failed, text};
  }

  static Task<Value> wrap(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      co_return std::monostate{};
    } else {
      co_return co_await std::move(task);
    }
  }

  Executor ex_;
  std::pair<Sender<Ended>, Receiver<Ended>> done_;
  std::shared_ptr<Entries> entries_ = std::make_shared<Entries>();
  std::uint64_t next_id_ = 1;
  std::size_t running_ = 0;
};

// A select arm for the next end of a set: when it loses, the end stays in the set. Its answer
// is std::nullopt when the set was empty.
template <class T>
struct JoinArm {
  TaskSet<T>* set;
};

template <class T>
JoinArm<T> select_join(TaskSet<T>& set) {
  return JoinArm<T>{&set};
}

namespace detail {
template <class T>
struct ArmTraits<JoinArm<T>> {
  using Started = std::monostate;
  using Out = std::optional<typename TaskSet<T>::Result>;
  static Task<std::monostate> start(JoinArm<T>& arm) {
    return [](TaskSet<T>* set) -> Task<std::monostate> {
      co_await set->ready();
      co_return std::monostate{};
    }(arm.set);
  }
  static Out finish(JoinArm<T>& arm, std::monostate&&) { return arm.set->try_join_next(); }
};
}  // namespace detail

}  // namespace brennoak::runtime
