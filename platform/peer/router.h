// The protocol router: one handler per application protocol on one endpoint. Every incoming
// connection is handed to the handler of the protocol it agreed on, in a task of its own; a
// handler that fails (or throws) has its connection closed. Build with Router::Builder, start
// with spawn(); shutdown() closes the endpoint, waits for the router's accept task and then
// lets each handler shut down. Any thread may call it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/peer/peer.h"

namespace brennoak::peer {

class ProtocolHandler {
 public:
  virtual ~ProtocolHandler() = default;
  // Serves one connection whose handshake completed; returns when done with it.
  virtual Task<Result<void>> accept(Connection connection) = 0;
  // The router is shutting down.
  virtual Task<void> shutdown() { co_return; }
};

class Router {
 public:
  class Builder {
   public:
    explicit Builder(Endpoint endpoint);
    // A second handler for the same protocol replaces the first.
    Builder& accept(std::string alpn, std::shared_ptr<ProtocolHandler> handler);
    // Adds the protocols to the endpoint and starts accepting.
    Router spawn();

   private:
    Endpoint endpoint_;
    std::map<std::string, std::shared_ptr<ProtocolHandler>> handlers_;
  };

  Endpoint endpoint() const;
  // Stops accepting and closes the endpoint (which ends its connections), waits until the
  // router's task has ended, then shuts the handlers down. A second call waits for nothing.
  Task<void> shutdown();
  bool is_shut_down() const;

  struct State;

 private:
  explicit Router(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace brennoak::peer
