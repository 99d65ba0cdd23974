#include "platform/runtime/runtime.h"

#include <malloc.h>

#include <asio/executor_work_guard.hpp>

#include "platform/log/log.h"
#include "platform/runtime/threads.h"

namespace brennoak::runtime {

std::string BlockingError::message() const {
  return (kind == Kind::Cancelled ? "blocking task was cancelled: " : "blocking task failed: ") +
         reason;
}

namespace detail {

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace detail

namespace {

// Every process that builds a runtime keeps the C allocator to 2 arenas: each thread otherwise
// gets an arena of its own, and what a crowd of connections freed stays spread over them, held.
// Set as the program loads, before main, so no thread (a runtime's or any other) made an arena
// of its own first.
[[maybe_unused]] const bool g_arenas_limited = [] { return mallopt(M_ARENA_MAX, kAllocatorArenas) == 1; }();

}  // namespace

// Concurrency hint 1: what a worker hands on (a post, a task it wakes) waits in that worker's
// own queue until its turn ends, where another worker would be woken through the kernel for
// each; workers still share one locked queue, and work from outside the runtime (the network
// thread, the blocking pool, another runtime) still wakes an idle one.
Runtime::Runtime(const RuntimeOptions& options)
    : io_(1),
      blocking_(options.blocking_threads, options.thread_name + "-blk", options.blocking_keep_alive) {}

std::expected<std::unique_ptr<Runtime>, RuntimeError> Runtime::build(RuntimeOptions options) {
  std::size_t count = options.workers == 0 ? default_worker_count() : options.workers;
  if (count == 0) return std::unexpected(RuntimeError{"a runtime needs at least one worker"});
  std::unique_ptr<Runtime> rt(new Runtime(options));
  rt->guard_.emplace(asio::make_work_guard(rt->io_));
  try {
    for (std::size_t i = 0; i < count; ++i) {
      rt->workers_.emplace_back([io = &rt->io_, prefix = options.thread_name, i] {
        name_this_thread(prefix, i);
        for (;;) {
          try {
            io->run();
            return;
          } catch (const std::exception& e) {
            log::write(log::Level::Error, "brennoak_platform::runtime",
                       "a task ended with an exception", {log::field("error", e.what())});
          }
        }
      });
    }
  } catch (const std::system_error& e) {
    rt->shutdown();
    return std::unexpected(RuntimeError{std::string("cannot start a runtime thread: ") + e.what()});
  }
  return rt;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(Task<void> task) {
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
    if (e) {
      log::write(log::Level::Error, "brennoak_platform::runtime", "a task ended with an error",
                 {log::field("error", detail::exception_text(e))});
    }
  });
}

void Runtime::shutdown() {
  if (stopped_.exchange(true)) return;
  // The blocking pool first: jobs not yet run are dropped and post their Cancelled answers
  // while the workers still run.
  blocking_.stop();
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }
}

}  // namespace brennoak::runtime
