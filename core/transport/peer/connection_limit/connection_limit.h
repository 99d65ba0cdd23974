// How many connections one served vorle takes at once, and from whom. Blob connections and the
// short record and report exchanges have places of their own, so a full house of blob readers
// never keeps a reader from its record or its report; every connection also counts against
// its remote node, and against its remote address among the places of its kind, so one reader,
// or a few addresses, cannot take every place. When the places are full, a newcomer takes the
// place of a connection that has taken nothing for a while (a reader that stopped reading,
// vanished, or sits idle): however many connections a crowd opens, a reader gets in. A
// connection that opens no stream soon after its handshake is closed, so an idle one does not
// keep its place. Shared by the three handlers of a vorle; any thread.
#pragma once

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
  // Blob places one address holds: readers behind one NAT (a school of 30) all get in, and eight
  // addresses are needed to fill the house.
  std::size_t per_address = 32;
  std::size_t exchange_per_address = 16;
  // From the handshake to the first stream.
  std::chrono::steady_clock::duration first_stream = std::chrono::seconds(10);
  // A connection that has taken nothing this long gives its place to a newcomer when the places
  // are full; a reader that takes bytes is never closed for one.
  std::chrono::steady_clock::duration give_way_after = std::chrono::seconds(5);
  // An address made to give way waits this long before its newcomers may take the place of
  // another connection: a crowd that comes straight back waits behind the others. So long, too,
  // an address refused or made to give way is turned away before its handshake while it could
  // not get in anyway (turns_away).
  std::chrono::steady_clock::duration come_back_after = std::chrono::seconds(2);
  // While an address waits at the door and a place might take it (one is free, or its wait is
  // over while the house is still full), only as many of its newcomers go on to their
  // handshakes as places could take them (one at least), each counted for at most this long: a
  // crowd of diallers behind one address makes the owner do one handshake for a freed place,
  // not one each.
  std::chrono::steady_clock::duration door_try = std::chrono::seconds(1);
};

class ConnectionLimit {
  struct State;

 public:
  // What the limit asks of a connection in a place: when it last took something
  // (net::Connection::taken_at), how to close it when it gives way, and whether this side holds
  // one of its requests (net::Connection::awaits_answer; none: never).
  struct Holder {
    std::function<std::chrono::steady_clock::time_point()> taken_at;
    std::function<void()> close;
    std::function<bool()> awaits_answer;
  };

  // A connection's place; given back when dropped, or when the connection gives way.
  class Place {
   public:
    Place(Place&& other) noexcept;
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    ~Place();

   private:
    friend class ConnectionLimit;
    Place(std::shared_ptr<State> state, std::uint64_t id);
    std::shared_ptr<State> state_;
    std::uint64_t id_;
  };

  explicit ConnectionLimit(ConnectionCaps caps = {});
  const ConnectionCaps& caps() const { return caps_; }

  // A place, or none (and nothing counted) when a cap is reached and no connection in the way
  // has taken nothing for long enough. One that stopped taking (a stalled, vanished or idle
  // reader) gives way first; one whose request this side holds (waiting for a window place, say)
  // gives way only when none did, and only to an address holding fewer places than its own: a
  // crowd's held requests do not keep their places for it, and a reader held beside a crowd is
  // not pushed out by the crowd. The one that gives way is closed with `Holder::close`, after
  // the limit's lock is let go.
  std::optional<Place> try_enter(ConnectionKind kind, const net::NodeId& node,
                                 std::optional<asio::ip::address> address, Holder holder);
  // The same for a connection, by its remote node and address; a refused one, and one that
  // gives way, are closed with code 0 and reason "busy".
  std::optional<Place> enter_or_close(ConnectionKind kind, net::Connection& connection);

  // Whether a new connection from `address` is turned away before its handshake: the address
  // was refused a blob place or made to give way one within `come_back_after`, and it still
  // holds its share of blob places or the house is full. An address that holds no place and was
  // not refused is never turned away. One that waits at the door sends only as many newcomers to
  // their handshakes as places could take them (`door_try`) when a place might: beside free
  // places, or once its wait is over while it still could not get in; its wait is over once one
  // of its newcomers got a place while it was not behind the others, and the door opens to it
  // again once its wait is over and it could get in. Takes no lock a connection's calls take:
  // the endpoint asks it with its own state locked.
  bool turns_away(const asio::ip::address& address) const;
  // turns_away as the endpoint's hook (net::BindOptions::turn_away); it outlives the limit.
  net::TurnAway door() const;

  std::size_t open(ConnectionKind kind) const;
  // Connections let in or refused so far.
  std::uint64_t decided() const;
  // Connections that gave their place to a newcomer so far.
  std::uint64_t given_way() const;

 private:
  ConnectionCaps caps_;
  std::shared_ptr<State> state_;
};

// The remote address of a connection's selected path, or of its first direct path; IPv4
// addresses mapped into IPv6 count as IPv4. None when it has no direct path.
std::optional<asio::ip::address> remote_address(const net::Connection& connection);
// Who a connection's requests are from when the serving shares what it holds among readers
// (blobs::api::ExportBaoRequest::holder): its remote address, as the limit counts it, or the
// connection itself when it has none.
std::uint64_t holder_key(const net::Connection& connection);

// The first stream the reader opens; none when it opened none within `within`, and then the
// connection is closed with code 0 and reason "done". An accept failure is passed on.
runtime::Task<std::optional<net::Result<net::BiStream>>> accept_first_stream(
    net::Connection& connection, std::chrono::steady_clock::duration within);

}  // namespace brennoak::core::transport::peer
