// The async runtime: a multi-threaded Asio io_context driven by C++20 coroutines, with a
// blocking-thread pool for file-system, database and key-store work. What a worker hands on
// waits for that worker's turn to end rather than waking another; work from outside the
// runtime wakes an idle one.
//
// Tasks are asio::awaitable<T> coroutines. Spawn them with Runtime::spawn (fire and forget) or
// a TaskSet (awaitable ends). Any thread may call spawn/block_on; a runtime worker must never
// call block_on.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <vector>

#include "platform/runtime/blocking_pool.h"

namespace brennoak::runtime {

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

struct RuntimeOptions {
  // Worker threads; 0 takes the count from BRENNOAK_WORKER_THREADS (see threads.h).
  std::size_t workers = 0;
  // Thread names are "<prefix>-<n>", cut to the 15 characters Linux allows.
  std::string thread_name = "brennoak";
  // Threads of the blocking pool.
  std::size_t blocking_threads = 8;
  // Without: the blocking threads start with the runtime and live as long. With: they start
  // when work needs them and end after this long idle.
  std::optional<std::chrono::steady_clock::duration> blocking_keep_alive = std::nullopt;
};

struct RuntimeError {
  std::string text;
  const std::string& message() const { return text; }
};

class Runtime {
 public:
  // A count of 0 after the variable is read, or a thread that cannot be made, is an error.
  static std::expected<std::unique_ptr<Runtime>, RuntimeError> build(RuntimeOptions options);
  ~Runtime();  // shutdown() with no time-out

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return io_.get_executor(); }
  asio::io_context& io_context() { return io_; }
  BlockingPool& blocking_pool() { return blocking_; }
  std::size_t worker_count() const { return workers_.size(); }

  // Starts a task; an exception it throws is logged (target brennoak_platform::runtime) and
  // ends only that task.
  void spawn(Task<void> task);

  // Runs a task from a thread that is not a worker of this runtime and waits for its result.
  template <class T>
  T block_on(Task<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(io_, std::move(task), [&promise](std::exception_ptr e, auto... value) {
      if (e) {
        promise.set_exception(e);
      } else {
        promise.set_value(std::move(value)...);
      }
    });
    return future.get();
  }

  // Stops the workers and the blocking pool. Tasks still suspended are destroyed; blocking
  // closures not yet run are dropped (their callers see BlockingError::Cancelled).
  void shutdown();
  bool is_shut_down() const { return stopped_.load(); }

 private:
  explicit Runtime(const RuntimeOptions& options);
  asio::io_context io_;
  BlockingPool blocking_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stopped_{false};
};

// A strand of `ex`: its jobs run one at a time, in order. On a runtime's own executor it is a
// strand of the io_context's executor, small enough for an Executor to hold in place: no
// allocation per copy, per resumption or per job. On any other executor (a strand) it nests in
// it, so its jobs stay serialized with that executor's.
inline Executor new_strand(const Executor& ex) {
  // Asio's target<T>() casts whatever the executor holds: the type is checked first.
  if (ex.target_type() == typeid(asio::io_context::executor_type)) {
    return asio::make_strand(*ex.target<asio::io_context::executor_type>());
  }
  return asio::make_strand(ex);
}

// Whether `ex` is a strand: its jobs already run one at a time.
inline bool is_strand(const Executor& ex) {
  return ex.target_type() == typeid(asio::strand<asio::io_context::executor_type>) ||
         ex.target_type() == typeid(asio::strand<Executor>);
}

// Where work started from `ex` runs one job at a time: `ex` itself when it is a strand already
// (a strand nested in it would serialize the work just the same, at the price of a strand made
// and a hop through both for every job), else a new strand of it.
inline Executor serial_executor(const Executor& ex) {
  return is_strand(ex) ? ex : new_strand(ex);
}

// The lost-task error of the blocking helper.
struct BlockingError {
  enum class Kind { Cancelled, Failed };
  Kind kind = Kind::Cancelled;
  std::string reason;
  // "blocking task was cancelled: <reason>" / "blocking task failed: <reason>"
  std::string message() const;
};

// Runs f() on the runtime's blocking pool and resumes the caller on its own executor with the
// result. A closure dropped before it runs (shutdown) gives BlockingError Cancelled; one that
// throws gives Failed with the exception's text.
template <class F>
auto spawn_blocking(Runtime& rt, F f)
    -> Task<std::expected<std::invoke_result_t<F&>, BlockingError>>;

// The same on a given pool (stores that own their pool).
template <class F>
auto spawn_blocking(BlockingPool& pool, F f)
    -> Task<std::expected<std::invoke_result_t<F&>, BlockingError>>;

// Runs f() on the pool with nobody waiting: no task is woken at its end. `complete` gets f's
// result, or the BlockingError of a closure that threw or was dropped unrun, on the thread that
// ran or dropped it.
template <class F, class Complete>
void post_blocking(BlockingPool& pool, F f, Complete complete);

}  // namespace brennoak::runtime

#include "platform/runtime/runtime_impl.h"
