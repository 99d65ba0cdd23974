// Runs a closure on a runtime's blocking pool and resumes the caller on its own executor, for
// store tasks that run on strands. (The initiation is a named object: GCC 12 miscompiles a
// capturing temporary inside a co_await, which bites when the caller's executor is a strand.)
#pragma once

#include <expected>
#include <type_traits>

#include "platform/runtime/runtime.h"

namespace brennoak::blobs {

template <class F>
auto run_blocking(runtime::BlockingPool& pool, F f)
    -> runtime::Task<std::expected<std::invoke_result_t<F&>, runtime::BlockingError>> {
  using Result = std::expected<std::invoke_result_t<F&>, runtime::BlockingError>;
  runtime::Executor ex = co_await asio::this_coro::executor;
  runtime::BlockingPool* p = &pool;
  F* fp = &f;
  runtime::Executor* exp = &ex;
  auto init = [p, fp, exp](auto handler) {
    using H = decltype(handler);
    p->post(std::make_unique<runtime::detail::BlockingJobImpl<F, H, Result>>(std::move(*fp), std::move(handler),
                                                                           *exp));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Result)>(std::move(init),
                                                                                   asio::use_awaitable);
}

}  // namespace brennoak::blobs
