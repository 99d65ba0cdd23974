// Releases what a test's other threads wait on (a latch, a promise, a gate) however the test
// leaves its scope: a failed ASSERT returns at once, and a thread still waiting would hang the
// program where the test should fail. Declare it after everything whose end waits on that
// thread (a std::async future, a pool), so it runs before those do.
#pragma once

#include <functional>
#include <utility>

namespace brennoak::testing {

class LetGo {
 public:
  explicit LetGo(std::function<void()> release) : release_(std::move(release)) {}
  LetGo(const LetGo&) = delete;
  LetGo& operator=(const LetGo&) = delete;
  ~LetGo() { now(); }
  // Releases at this line; the end of the scope then does nothing more.
  void now() {
    if (auto release = std::exchange(release_, nullptr)) release();
  }

 private:
  std::function<void()> release_;
};

}  // namespace brennoak::testing
