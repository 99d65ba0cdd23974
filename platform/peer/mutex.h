// The lock of an endpoint's state, which its I/O thread and the callers' workers take often and
// for a few microseconds each. A std::mutex puts a waiter to sleep at once, and every sleep costs
// the holder a wake on unlock: two system calls and an interrupt of another core, more than most
// holds last. This kind tries the lock a while before it sleeps.
#pragma once

#include <pthread.h>

namespace brennoak::peer::detail {

class Mutex {
 public:
  Mutex() = default;
  ~Mutex() { pthread_mutex_destroy(&m_); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() { pthread_mutex_lock(&m_); }
  bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

}  // namespace brennoak::peer::detail
