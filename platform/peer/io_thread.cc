#include "platform/peer/io_thread.h"

#include <pthread.h>

#include <thread>

namespace brennoak::peer::detail {

std::shared_ptr<IoThread> IoThread::start(std::string name) {
  auto state = std::make_shared<State>();
  state->guard.emplace(state->io.get_executor());
  std::thread([state, name = std::move(name)] {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    for (;;) {
      try {
        state->io.run();
        break;
      } catch (...) {
        // A handler that throws loses its own work only; the endpoint keeps its thread.
      }
    }
  }).detach();
  return std::shared_ptr<IoThread>(new IoThread(std::move(state)));
}

IoThread::~IoThread() {
  // The work guard may go from any thread; run() returns once pending handlers are done.
  auto state = state_;
  asio::post(state->io, [state] { state->guard.reset(); });
}

}  // namespace brennoak::peer::detail
