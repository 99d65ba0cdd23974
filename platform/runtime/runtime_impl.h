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

template <class F, class Handler, class Result>
class BlockingJobImpl final : public BlockingJob {
 public:
  BlockingJobImpl(F f, Handler handler, Executor fallback)
      : f_(std::move(f)), handler_(std::move(handler)), fallback_(std::move(fallback)) {}

  void run() override {
    using R = typename Result::value_type;
    std::optional<Result> result;
    try {
      if constexpr (std::is_void_v<R>) {
        f_();
        result.emplace();
      } else {
        result.emplace(f_());
      }
    } catch (...) {
      result.emplace(std::unexpect,
                     BlockingError{BlockingError::Kind::Failed, exception_text(std::current_exception())});
    }
    complete(std::move(*result));
  }

  void drop() override {
    complete(Result(std::unexpect, BlockingError{BlockingError::Kind::Cancelled,
                                                 "the runtime shut down before it ran"}));
  }

 private:
  void complete(Result result) {
    auto ex = asio::get_associated_executor(handler_, fallback_);
    asio::post(ex, [h = std::move(handler_), r = std::move(result)]() mutable { h(std::move(r)); });
  }

  F f_;
  Handler handler_;
  Executor fallback_;
};

}  // namespace detail

template <class F>
auto spawn_blocking(BlockingPool& pool, F f)
    -> Task<std::expected<std::invoke_result_t<F&>, BlockingError>> {
  using Result = std::expected<std::invoke_result_t<F&>, BlockingError>;
  Executor ex = co_await asio::this_coro::executor;
  // GCC 12 copies a capturing lambda built inside a co_await expression byte for byte, which
  // frees its captures twice; build it first.
  auto initiate = [&pool, &f, ex](auto handler) mutable {
    using H = decltype(handler);
    pool.post(std::make_unique<detail::BlockingJobImpl<F, H, Result>>(std::move(f),
                                                                      std::move(handler), ex));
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
