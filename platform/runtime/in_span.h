// A task that stays inside a log span however often it suspends: the span is entered on the
// thread that runs each of its resumptions and left when that piece of it returns, so a record
// written after a hop to another worker still shows the span. What the task spawns from inside
// (through its own executor) inherits the span too.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

#include "platform/log/span.h"
#include "platform/runtime/runtime.h"

namespace brennoak::runtime {

// An executor that runs every piece of work it is given inside `span`.
class SpanExecutor {
 public:
  SpanExecutor(Executor inner, log::Span span) noexcept
      : inner_(std::move(inner)), span_(std::move(span)) {}

  template <class P>
    requires asio::can_query<const Executor&, const P&>::value
  decltype(auto) query(const P& p) const {
    return asio::query(inner_, p);
  }
  template <class P>
    requires asio::can_require<const Executor&, const P&>::value
  SpanExecutor require(const P& p) const {
    return SpanExecutor(asio::require(inner_, p), span_);
  }
  template <class P>
    requires asio::can_prefer<const Executor&, const P&>::value
  SpanExecutor prefer(const P& p) const {
    return SpanExecutor(asio::prefer(inner_, p), span_);
  }

  template <class F>
  void execute(F&& f) const {
    inner_.execute([span = span_, f = std::forward<F>(f)]() mutable {
      auto entered = span.enter();
      std::move(f)();
    });
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.span_ == b.span_;
  }

  const Executor& inner() const noexcept { return inner_; }
  const log::Span& span() const noexcept { return span_; }

 private:
  Executor inner_;
  log::Span span_;
};

namespace detail {
template <class T>
Task<T> run_in_span(log::Span span, Task<T> task) {
  Executor outer = co_await asio::this_coro::executor;
  SpanExecutor inside(std::move(outer), std::move(span));
  auto running = asio::co_spawn(inside, std::move(task), asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(running);
  } else {
    co_return co_await std::move(running);
  }
}
}  // namespace detail

// `task` run to its end inside `span`, on the executor of whoever awaits it. A disabled span
// (its level filtered out) costs nothing: the task is handed back as it is.
template <class T>
Task<T> in_span(log::Span span, Task<T> task) {
  if (!span.enabled()) return task;
  return detail::run_in_span(std::move(span), std::move(task));
}

}  // namespace brennoak::runtime
