// Port mapping on the home router: an endpoint that accepts connections asks the router of its
// network to forward its IPv4 UDP port, over NAT-PMP (libnatpmp) and UPnP IGD (libminiupnpc) at
// once, and hands out the router's external address while the mapping holds. Only where the
// default route goes through a private address of ours to a private gateway (a home network
// behind NAT): elsewhere nothing is asked and nothing waits. A thread of its own per mapper;
// the router's answers are untrusted and cost at most their bounded waits. Private to the peer
// layer.
#pragma once

#include <asio/ip/address_v4.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/peer/peer.h"

namespace brennoak::peer::detail {

// The IPv4 default route: its gateway and our address on its interface.
struct LanRoute {
  asio::ip::address_v4 gateway;
  asio::ip::address_v4 local;
  bool operator==(const LanRoute&) const = default;
};

// The default route where both ends are private (10/8, 172.16/12, 192.168/16, 100.64/10);
// none otherwise. Read from /proc/net/route and the interface list.
std::optional<LanRoute> lan_default_route();
// `route_text` in /proc/net/route's layout; `local_of` names our address on an interface.
std::optional<LanRoute> lan_default_route_in(
    const std::string& route_text, const std::function<std::optional<asio::ip::address_v4>(const std::string&)>& local_of);

bool is_private_lan(const asio::ip::address_v4& a);
// Whether a router's external address may go into links: not private, shared, loopback,
// link-local, "this network", multicast or broadcast (a second NAT, or a broken router).
bool usable_external(const asio::ip::address_v4& a);

struct PortMapTimes {
  // Asked of the router (TransportConfig::port_map_lease); renewed at half of what it grants.
  std::chrono::seconds lease{7200};
  // How long addr() waits after the start for the first answer.
  std::chrono::milliseconds first_answer{2000};
  // SSDP discovery: how long to listen for routers.
  std::chrono::milliseconds discovery{1000};
  // A failed renewal is tried again after this, doubling up to retry_max.
  std::chrono::seconds retry{5};
  std::chrono::seconds retry_max{60};
  // No router mapped: asked again after this.
  std::chrono::seconds seek_again{120};
  // How often the default route is read for another network.
  std::chrono::seconds route_check{5};
};

class PortMapper : public std::enable_shared_from_this<PortMapper> {
 public:
  // Maps `port`; `bound` is the IPv4 address the socket is bound to (any, or one of ours).
  static std::shared_ptr<PortMapper> start(std::uint16_t port, asio::ip::address_v4 bound,
                                           PortMapTimes times = {});
  ~PortMapper();

  // The router's external address with the mapped port while a mapping holds. Until the first
  // answer (and at most first_answer after the start) it waits for it.
  std::optional<SocketAddr> external();
  // Ends the mapper: the mapping is deleted on the router. Waits at most `bound` for that.
  void stop(std::chrono::milliseconds bound);
  // Whether the mapper has ended (after stop, once its mapping is deleted or given up).
  bool ended();
  // Whether it seeks or holds a mapping now (so ending it has a router to tell).
  bool asking();

  struct State;

 private:
  explicit PortMapper(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace brennoak::peer::detail
