// Helpers of the peer tests: a multi-threaded io_context, running a task to its end from the
// test's thread, small stream helpers. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/peer/peer.h"
#include "platform/peer/router.h"

namespace brennoak::peer::testing {

// Gives peer tests a running io_context and the small pieces they share. A test thread hands a
// task to `Loop`, whose threads run it, and blocks on a future until the value or exception comes
// back. The other helpers make byte data, pause a task, or wrap a function such as
// `echo_connection` as a `ProtocolHandler`. Work still pending when a `Loop` is destroyed is
// dropped, not finished.
class Loop {
 public:
  // The work guard keeps `io_.run()` from returning while nothing is queued; without it the
  // threads could end before the first task.
  explicit Loop(int threads = 4) : guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Loop() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  Executor executor() { return io_.get_executor(); }

  // Runs the task on the loop and waits for it, failing the test after `limit`.
  template <class T>
  T run(Task<T> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
    // Call this from outside the loop's threads: with `Loop(1)`, blocking its only thread here
    // would keep the task from running.
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(io_, std::move(task), [&promise](std::exception_ptr e, auto... value) {
      if (e) {
        promise.set_exception(e);
      } else {
        promise.set_value(std::move(value)...);
      }
    });
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish in time";
      // The completion handler refers to `promise` on this stack, so returning with the task
      // unfinished would leave it a dangling reference.
      std::abort();
    }
    return future.get();
  }
  void run(Task<void> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::promise<void> promise;
    auto future = promise.get_future();
    asio::co_spawn(io_, std::move(task), [&promise](std::exception_ptr e) {
      if (e) {
        promise.set_exception(e);
      } else {
        promise.set_value();
      }
    });
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish in time";
      std::abort();
    }
    future.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

inline Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

inline std::string text_of(const std::vector<std::uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

// Deterministic bytes for stream `seed`.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  // The added 1 gives seed 0 a non-zero start; from 0 the shifts would yield only zeros. Seed 0
  // starts at 1, is 0x42021 after one round and gives 0x21 as its first byte.
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<std::uint8_t>(x);
  }
  return out;
}

// A handler that runs a function per connection.
template <class F>
class FnHandler : public ProtocolHandler {
 public:
  explicit FnHandler(F f) : f_(std::move(f)) {}
  // When `f_` is a coroutine lambda its captures stay in this object, so the handler must outlive
  // the tasks it returned.
  Task<Result<void>> accept(Connection c) override { return f_(std::move(c)); }

 private:
  F f_;
};

template <class F>
std::shared_ptr<ProtocolHandler> handler(F f) {
  return std::make_shared<FnHandler<F>>(std::move(f));
}

// Echoes every stream of a connection back, then waits for the peer to close.
inline Task<Result<void>> echo_connection(Connection c) {
  for (;;) {
    auto bi = co_await c.accept_bi();
    if (!bi) co_return Result<void>{};
    // Each stream gets its own coroutine, so a slow one doesn't hold up accepting the next. The
    // stream is a parameter, not a capture, because the coroutine frame keeps parameters after the
    // lambda object is gone.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](BiStream s) -> Task<void> {
          std::vector<std::uint8_t> buf(64 * 1024);
          for (;;) {
            auto n = co_await s.recv.read(buf);
            // A failed read and an empty result, which carries no byte count, both end the echo.
            if (!n || !*n) break;
            auto w = co_await s.send.write_all(std::span(buf).first(**n));
            if (!w) break;
          }
          (void)s.send.finish();
        }(std::move(*bi)),
        [](std::exception_ptr) {});
  }
}

}  // namespace brennoak::peer::testing
