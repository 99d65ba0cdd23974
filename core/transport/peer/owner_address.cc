/*
 * Turns a ticket's node id and hints into the address to dial, and puts an endpoint's relay choice
 * into words. Only an invalid node id is an error: hints that do not parse drop out, so the result
 * may hold the node id alone. Direct addresses and relay URLs each keep the ticket's order.
 */
#include "core/transport/peer/owner_address.h"

#include <algorithm>
#include <variant>

#include "platform/log/log.h"

namespace brennoak::core::transport::peer {

std::expected<net::EndpointAddr, TransportError> owner_address(const Ticket& ticket) {
  net::EndpointAddr addr;
  addr.node_id.bytes = ticket.node_id.bytes;
  if (!addr.node_id.is_valid_key()) {
    return std::unexpected(TransportError(transport_error::Unreachable{"the ticket has an invalid node id"}));
  }
  auto add_direct = [&addr](const net::SocketAddr& a) {
    if (std::find(addr.direct_addresses.begin(), addr.direct_addresses.end(), a) ==
        addr.direct_addresses.end()) {
      addr.direct_addresses.push_back(a);
    }
  };
  for (const auto& hint : ticket.hints) {
    if (const auto* v4 = std::get_if<Ipv4Hint>(&hint)) {
      add_direct(net::SocketAddr(asio::ip::address_v4(v4->address), v4->port));
    } else if (const auto* v6 = std::get_if<Ipv6Hint>(&hint)) {
      // The second argument is the IPv6 scope id; zero names no network interface.
      add_direct(net::SocketAddr(asio::ip::address_v6(v6->address, 0), v6->port));
    } else {
      const auto& relay = std::get<RelayHint>(hint);
      auto url = net::RelayUrl::parse(relay.url);
      if (!url) {
        log::debug("brennoak_core::transport::peer", "skipping relay hint that does not parse");
        continue;
      }
      // The parsed URLs are compared, not the hint texts, so two spellings of one relay are kept
      // once.
      if (std::find(addr.relay_urls.begin(), addr.relay_urls.end(), *url) == addr.relay_urls.end()) {
        addr.relay_urls.push_back(*url);
      }
    }
  }
  return addr;
}

std::string relay_choice_text(const EndpointOptions& options) {
  if (options.local_only) return "no relay (local only)";
  std::string text = kDefaultRelaysText;
  if (!options.relays) return text;
  text += " and ";
  for (std::size_t i = 0; i < options.relays->size(); ++i) {
    if (i) text += ", ";
    text += (*options.relays)[i];
  }
  return text;
}

EndpointOptions endpoint_options_for_preview(net::SecretKey secret_key, bool local_only) {
  // The bind address and port stay unset, which leaves both to the platform.
  EndpointOptions options(std::move(secret_key));
  options.probe = init_shared_probe();
  options.local_only = local_only;
  return options;
}

}  // namespace brennoak::core::transport::peer
