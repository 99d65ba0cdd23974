// The runner's waits on its stop signal.
#include "core/download/round/receive.h"

#include <gtest/gtest.h>

#include "platform/runtime/select.h"

namespace brennoak::core::download {
namespace {

using runtime::Task;
using namespace std::chrono_literals;

TEST(StopWaits, SleepOrWokenAndWaitWoken) {
  auto rt = *runtime::Runtime::build({.workers = 1, .thread_name = "wait", .blocking_threads = 1});
  StopSignal stop;
  EXPECT_TRUE(rt->block_on(sleep_or_woken(1ms, stop)));
  // Raised while sleeping: the wait ends long before its delay.
  auto raise = [&]() -> Task<void> {
    co_await runtime::sleep_for(5ms);
    stop.raise();
  };
  rt->spawn(raise());
  const auto t0 = Clock::now();
  EXPECT_FALSE(rt->block_on(sleep_or_woken(std::chrono::hours(1), stop)));
  EXPECT_LT(Clock::now() - t0, std::chrono::minutes(1));
  EXPECT_FALSE(rt->block_on(sleep_or_woken(std::chrono::hours(1), stop)));
  rt->block_on(wait_woken(stop));
}

}  // namespace
}  // namespace brennoak::core::download
