// Bytes the process's allocator has handed out and not had back: the sanitizer allocator's
// count in a sanitized build, glibc's otherwise.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime has it; GCC ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace brennoak::testing {

inline std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// The most heap in use while it lives, sampled from a thread of its own every millisecond: what
// is held for longer than that is seen, a briefer spike may not be.
class HeapPeak {
 public:
  HeapPeak() : start_(heap_in_use()), peak_(start_) {
    sampler_ = std::thread([this] {
      while (!done_.load()) {
        peak_.store(std::max(peak_.load(), heap_in_use()));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~HeapPeak() { stop(); }
  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;

  // The peak above what was in use at the start; sampling ends.
  std::size_t above_start() {
    stop();
    return peak_.load() > start_ ? peak_.load() - start_ : 0;
  }

 private:
  void stop() {
    done_.store(true);
    if (sampler_.joinable()) sampler_.join();
    peak_.store(std::max(peak_.load(), heap_in_use()));
  }
  const std::size_t start_;
  std::atomic<std::size_t> peak_;
  std::atomic<bool> done_{false};
  std::thread sampler_;
};

}  // namespace brennoak::testing
