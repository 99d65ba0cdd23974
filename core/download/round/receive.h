// The runner's waits on its stop signal, and the one sleep of the download that tests may run on
// virtual time.
#pragma once

#include <functional>

#include "core/download/round/events.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core::download {

// Returns once the signal is raised (at once when it already is).
runtime::Task<void> wait_woken(const StopSignal& stop);
// wait_woken as an arm of a select: true once the signal is raised.
runtime::Task<bool> woken_arm(const StopSignal& stop);
// True when the delay passed, false once the signal is raised (also as the delay ends).
runtime::Task<bool> sleep_or_woken(Clock::duration delay, const StopSignal& stop);

// Sleeps through `sleep` when given (a test's virtual time), else on a real timer.
runtime::Task<void> sleep_with(const std::function<runtime::Task<void>(Clock::duration)>& sleep, Clock::duration d);

}  // namespace brennoak::core::download
