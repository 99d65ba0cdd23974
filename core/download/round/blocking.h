// The download's blocking helper: runs a closure that answers an expected value on the runtime's
// blocking pool and awaits it. A closure that threw, or that the runtime dropped before it ran
// (it shuts down), ends the awaiting task with that fatal error ("blocking task failed: ...",
// "blocking task was cancelled: ..."), which the runtime logs; it never becomes an error value
// of the download. Called from the download's task.
#pragma once

#include <expected>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/errors/receive_errors.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core::download {

// `busy` is held by the job as long as it runs, also when the awaiting task was dropped, so that
// a caller can tell when every job it started has ended.
template <class F>
auto blocking(runtime::Runtime& rt, std::shared_ptr<const void> busy, F f) -> runtime::Task<
    std::expected<typename std::invoke_result_t<F&>::value_type, DownloadError>> {
  using R = std::invoke_result_t<F&>;
  auto job = runtime::spawn_blocking(rt, [busy = std::move(busy), f = std::move(f)]() mutable { return f(); });
  auto r = co_await std::move(job);
  if (!r) throw std::runtime_error(r.error().message());
  R inner = std::move(*r);
  if (!inner) co_return std::unexpected(DownloadError(std::move(inner.error())));
  if constexpr (std::is_void_v<typename R::value_type>)
    co_return std::expected<void, DownloadError>{};
  else
    co_return std::move(*inner);
}

template <class F>
auto blocking(runtime::Runtime& rt, F f) {
  return blocking(rt, nullptr, std::move(f));
}

}  // namespace brennoak::core::download
