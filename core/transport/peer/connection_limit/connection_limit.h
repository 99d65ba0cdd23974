// How many connections one served vorle takes at once, and from whom. Blob connections and the
// short record and report exchanges have places of their own, so a full house of blob readers
// never keeps a reader from its record or its report; every connection also counts against
// its remote node and its remote address, so one reader, or one address, cannot take every
// place. A connection that opens no stream soon after its handshake is closed, so an idle one
// does not keep its place. Shared by the three handlers of a vorle; any thread.
#pragma once

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/peer/peer.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core::transport::peer {

namespace net = brennoak::peer;

enum class ConnectionKind : std::uint8_t { Blob, Exchange };

struct ConnectionCaps {
  std::size_t blob = 256;     // blob connections at once
  std::size_t exchange = 64;  // record and report connections at once
  std::size_t per_node = 8;
  std::size_t per_address = 64;  // readers behind one NAT share an address
  // From the handshake to the first stream.
  std::chrono::steady_clock::duration first_stream = std::chrono::seconds(10);
};

class ConnectionLimit {
  struct State;

 public:
  // A connection's place; given back when dropped.
  class Place {
   public:
    Place(Place&& other) noexcept;
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    ~Place();

   private:
    friend class ConnectionLimit;
    Place(std::shared_ptr<State> state, ConnectionKind kind, net::NodeId node,
          std::optional<asio::ip::address> address);
    std::shared_ptr<State> state_;
    ConnectionKind kind_;
    net::NodeId node_;
    std::optional<asio::ip::address> address_;
  };

  explicit ConnectionLimit(ConnectionCaps caps = {});
  const ConnectionCaps& caps() const { return caps_; }

  // A place, or none (and nothing counted) when one of the caps is reached.
  std::optional<Place> try_enter(ConnectionKind kind, const net::NodeId& node,
                                 std::optional<asio::ip::address> address);
  // The same for a connection, by its remote node and address; a refused one is closed with
  // code 0 and reason "busy".
  std::optional<Place> enter_or_close(ConnectionKind kind, net::Connection& connection);

  std::size_t open(ConnectionKind kind) const;
  // Connections let in or refused so far.
  std::uint64_t decided() const;

 private:
  ConnectionCaps caps_;
  std::shared_ptr<State> state_;
};

// The remote address of a connection's selected path, or of its first direct path; IPv4
// addresses mapped into IPv6 count as IPv4. None when it has no direct path.
std::optional<asio::ip::address> remote_address(const net::Connection& connection);

// The first stream the reader opens; none when it opened none within `within`, and then the
// connection is closed with code 0 and reason "done". An accept failure is passed on.
runtime::Task<std::optional<net::Result<net::BiStream>>> accept_first_stream(
    net::Connection& connection, std::chrono::steady_clock::duration within);

}  // namespace brennoak::core::transport::peer
