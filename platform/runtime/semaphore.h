// A counting semaphore for handing jobs to a set of threads. Every release wakes a waiting
// thread while there is one, and never waits itself: a condition variable's signal can block
// the signaller until a woken thread runs, and GCC 12's std::counting_semaphore wakes every
// waiter for a release at zero and none for a release above it, so jobs queued in a burst run
// one after another.
#pragma once

#include <semaphore.h>

#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>

namespace brennoak::runtime {

class Semaphore {
 public:
  Semaphore() {
    if (::sem_init(&sem_, 0, 0) != 0) std::abort();
  }
  ~Semaphore() { ::sem_destroy(&sem_); }
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void release(std::size_t n = 1) {
    for (std::size_t i = 0; i < n; ++i) ::sem_post(&sem_);
  }
  void acquire() {
    while (::sem_wait(&sem_) != 0 && errno == EINTR) {
    }
  }
  bool try_acquire() { return ::sem_trywait(&sem_) == 0; }
  // False when nothing came within `limit` (measured on the monotonic clock).
  bool try_acquire_for(std::chrono::steady_clock::duration limit) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
    timespec until{};
    const long long total = static_cast<long long>(now.tv_nsec) + ns % 1'000'000'000;
    until.tv_sec = now.tv_sec + static_cast<time_t>(ns / 1'000'000'000 + total / 1'000'000'000);
    until.tv_nsec = static_cast<long>(total % 1'000'000'000);
    for (;;) {
      if (::sem_clockwait(&sem_, CLOCK_MONOTONIC, &until) == 0) return true;
      if (errno != EINTR) return false;
    }
  }

 private:
  sem_t sem_;
};

}  // namespace brennoak::runtime
