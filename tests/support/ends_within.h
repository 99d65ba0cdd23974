// Runs work that may hang (a deadlock under test) on a thread of its own, detached, so a hang
// fails the test in place of hanging the program.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace brennoak::testing {

// Whether `work` ended within `limit`.
inline bool ends_within(std::chrono::seconds limit, std::function<void()> work) {
  std::promise<void> ended;
  auto done = ended.get_future();
  std::thread([work = std::move(work), ended = std::move(ended)]() mutable {
    work();
    ended.set_value();
  }).detach();
  return done.wait_for(limit) == std::future_status::ready;
}

}  // namespace brennoak::testing
