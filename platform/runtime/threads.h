// Sizing of the process's runtimes. Called once on the main thread at start-up, before any
// runtime is built; default_worker_count may be called from any thread afterwards.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace brennoak::runtime {

// The C allocator's arenas in every process that builds a runtime, set as the program loads
// (runtime.cc).
inline constexpr int kAllocatorArenas = 2;

// The variable that sizes every runtime built without an explicit count.
inline constexpr const char* kWorkerThreadsVariable = "BRENNOAK_WORKER_THREADS";

// Processors available to the process (its affinity mask), 1 when unknown.
std::size_t available_processors();

// Whether a value of the worker-count variable is kept as it is: valid UTF-8, and after
// trimming Unicode white space an unsigned decimal number above 0 (one leading "+" allowed)
// that fits in a machine word.
std::optional<std::size_t> parse_worker_count(std::string_view value);

// Sets the worker-count variable to min(n, 8) unless it already holds a valid count, and
// returns min(n, 4) for the main runtime.
std::size_t worker_thread_count();

// The count for a runtime built without one: the variable's value, else min(n, 8).
std::size_t default_worker_count();

// Names the calling thread "<prefix>-<n>", cut to the 15 characters Linux allows.
void name_this_thread(std::string_view prefix, std::size_t n);

}  // namespace brennoak::runtime
