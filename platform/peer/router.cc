/*
 * Accepts connections from one endpoint and gives each to the handler registered for its protocol.
 * Builder::spawn moves the handlers into a shared State, adds their protocols to the endpoint and
 * starts run, which spawns a serve task for each match. Router copies share that State, and its
 * mutex guards the flags and the waiters. Shutdown closes the endpoint, which makes the pending
 * accept fail and so ends run, and then waits for task_done.
 */
#include "platform/peer/router.h"

#include <asio/co_spawn.hpp>

#include <exception>
#include <mutex>

#include "platform/peer/wait.h"

namespace brennoak::peer {

struct Router::State {
  Endpoint endpoint;
  std::map<std::string, std::shared_ptr<ProtocolHandler>> handlers;
  detail::Mutex mu;
  bool task_done = false;
  bool shut = false;
  detail::WaitList done_waiters;
};

namespace {

// The handler gets a copy of the connection, so this task can still close it after a failure.
Task<void> serve(std::shared_ptr<ProtocolHandler> handler, Connection connection) {
  bool ok = false;
  try {
    auto r = co_await handler->accept(connection);
    ok = r.has_value();
  } catch (...) {
    ok = false;
  }
  // An accept error ends that connection only.
  if (!ok) connection.close(0, "error");
}

// Holding the state by value keeps it alive for the loop even when no Router is left.
Task<void> run(std::shared_ptr<Router::State> state) {
  auto ex = state->endpoint.executor();
  for (;;) {
    Result<Connection> incoming = std::unexpected(PeerError::make(PeerError::Kind::EndpointClosed));
    try {
      incoming = co_await state->endpoint.accept();
    } catch (...) {
      break;
    }
    if (!incoming) break;
    std::shared_ptr<ProtocolHandler> handler;
    {
      detail::Locked lock(state->mu);
      auto it = state->handlers.find(incoming->alpn());
      if (it != state->handlers.end()) handler = it->second;
    }
    // The endpoint's options can name protocols of their own, so one without a handler here can be
    // agreed on.
    if (!handler) {
      incoming->close(0, "error");
      continue;
    }
    // Detached, so a slow handler doesn't delay the next accept; shutdown doesn't wait for these
    // tasks either.
    asio::co_spawn(ex, serve(std::move(handler), std::move(*incoming)),
                   [](std::exception_ptr) {});
  }
  detail::Locked lock(state->mu);
  state->task_done = true;
  state->done_waiters.notify_all();
}

}  // namespace

Router::Builder::Builder(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

Router::Builder& Router::Builder::accept(std::string alpn,
                                         std::shared_ptr<ProtocolHandler> handler) {
  handlers_[std::move(alpn)] = std::move(handler);
  return *this;
}

Router Router::Builder::spawn() {
  auto state = std::make_shared<State>();
  state->endpoint = endpoint_;
  state->handlers = std::move(handlers_);
  // Walks the state's map because handlers_ was just moved from. The protocols are added before
  // the accept task is started.
  for (auto& [alpn, handler] : state->handlers) endpoint_.add_alpn(alpn);
  asio::co_spawn(endpoint_.executor(), run(state), [](std::exception_ptr) {});
  return Router(state);
}

Endpoint Router::endpoint() const { return state_->endpoint; }

Task<void> Router::shutdown() {
  // The coroutine keeps its own reference, so the waits below don't depend on this Router object.
  auto state = state_;
  {
    detail::Locked lock(state->mu);
    if (state->shut) co_return;
    state->shut = true;
  }
  co_await state->endpoint.close();
  co_await detail::wait_for<bool>(state, state->mu, state->done_waiters,
                                  [&]() -> std::optional<bool> {
                                    if (state->task_done) return true;
                                    return std::nullopt;
                                  });
  std::map<std::string, std::shared_ptr<ProtocolHandler>> handlers;
  {
    detail::Locked lock(state->mu);
    // Copied so that the lock isn't held across the handlers' co_await.
    handlers = state->handlers;
  }
  for (auto& [alpn, handler] : handlers) co_await handler->shutdown();
}

// Turns true as soon as a shutdown begins, not when it has finished.
bool Router::is_shut_down() const {
  detail::Locked lock(state_->mu);
  return state_->shut;
}

}  // namespace brennoak::peer
