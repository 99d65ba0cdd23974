// Template bodies of runtime.h. Not included directly.
#pragma once

#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <exception>
#include <type_traits>
#include <utility>

namespace brennoak::runtime {
namespace detail {

std::string exception_text(std::exception_ptr e);

// Runs f, an exception turned into BlockingError Failed with its text.
template <class Result, class F>
Result run_blocking(F& f) {
  using R = typename Result::value_type;
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      return Result();
    } else {
      return Result(f());
    }
  } catch (...) {
    return Result(std::unexpect, BlockingError{BlockingError::Kind::Failed, exception_text(std::current_exception())});
  }
}

// A job run on the pool (or dropped unrun) hands its result to `complete`, once.
template <class F, class Complete, class Result>
class BlockingJobImpl final : public BlockingJob {
 public:
  BlockingJobImpl(F f, Complete complete) : f_(std::move(f)), complete_(std::move(complete)) {}

  void run() override { complete_(run_blocking<Result>(f_)); }

  void drop() override {
    complete_(Result(std::unexpect, BlockingError{BlockingError::Kind::Cancelled, "the runtime shut down before it ran"}));
  }

 private:
  F f_;
  Complete complete_;
};

}  // namespace detail

template <class F, class Complete>
void post_blocking(BlockingPool& pool, F f, Complete complete) {
  using Result = std::expected<std::invoke_result_t<F&>, BlockingError>;
  pool.post(std::make_unique<detail::BlockingJobImpl<F, Complete, Result>>(std::move(f), std::move(complete)));
}

template <class F>
auto spawn_blocking(BlockingPool& pool, F f)
    -> Task<std::expected<std::invoke_result_t<F&>, BlockingError>> {
  using Result = std::expected<std::invoke_result_t<F&>, BlockingError>;
  Executor ex = co_await asio::this_coro::executor;
  // GCC 12 copies a capturing lambda built inside a co_await expression byte for byte, which
  // frees its captures twice; build it first.
  auto initiate = [&pool, &f, ex](auto handler) mutable {
    // The caller resumes on its own executor.
    auto complete = [h = std::move(handler), ex](Result result) mutable {
      auto on = asio::get_associated_executor(h, ex);
      asio::post(on, [h = std::move(h), r = std::move(result)]() mutable { h(std::move(r)); });
    };
    pool.post(std::make_unique<detail::BlockingJobImpl<F, decltype(complete), Result>>(std::move(f),
                                                                                       std::move(complete)));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Result)>(
      std::move(initiate), asio::use_awaitable);
}

template <class F>
auto spawn_blocking(Runtime& rt, F f)
    -> Task<std::expected<std::invoke_result_t<F&>, BlockingError>> {
  return spawn_blocking(rt.blocking_pool(), std::move(f));
}

}  // namespace brennoak::runtime
