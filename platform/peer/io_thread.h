// One endpoint's I/O context and the single thread that runs it. Its sockets and timers live
// here, so socket readiness, timers and the sends they cause complete on one thread that waits
// in the kernel itself, instead of a shared scheduler handing its reactor between threads.
//
// Copies share the context; objects made on it hold a copy so it outlives them. The thread
// ends once the last copy is gone and no handler is pending; it is never joined, so the last
// copy may be dropped on the thread itself.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <memory>
#include <optional>
#include <string>

namespace brennoak::peer::detail {

class IoThread {
 public:
  // Starts the thread, named `name` for tools that list threads.
  static std::shared_ptr<IoThread> start(std::string name);
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  asio::io_context::executor_type executor() { return state_->io.get_executor(); }

 private:
  struct State {
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  };
  explicit IoThread(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace brennoak::peer::detail
