// The sharing work's blocking helper: runs a closure on the blocking pool and waits for it. A
// closure that throws, or that the runtime dropped before it ran, ends the waiting task with an
// exception of the same words, which the runtime logs; no error value comes back. The closure
// must return a value (not void).
#pragma once

#include <stdexcept>
#include <type_traits>

#include "platform/runtime/runtime.h"

namespace brennoak::core::share {

template <class F>
runtime::Task<std::invoke_result_t<F&>> blocking(runtime::BlockingPool& pool, F f) {
  static_assert(!std::is_void_v<std::invoke_result_t<F&>>);
  auto r = co_await runtime::spawn_blocking(pool, std::move(f));
  if (!r) throw std::runtime_error(r.error().message());
  co_return std::move(*r);
}

}  // namespace brennoak::core::share
