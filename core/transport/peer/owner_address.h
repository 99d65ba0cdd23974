// Small pieces the fetcher and the endpoint set-up share: the owner's endpoint address as a
// ticket gives it (its node id, the relay hints that parse as relay URLs and the direct socket
// addresses, each once), the words for an endpoint's relay choice, and the options of a link
// preview's endpoint. Any thread.
#pragma once

#include <expected>

#include "core/errors/receive_errors.h"
#include "core/transport/peer/mod.h"
#include "core/ticket/ticket.h"
#include "platform/peer/peer.h"

namespace brennoak::core::transport::peer {

// Unreachable "the ticket has an invalid node id" when the node id is not a public key; a relay
// hint that does not parse is skipped.
std::expected<net::EndpointAddr, TransportError> owner_address(const Ticket& ticket);

// This build knows no public relay servers: an endpoint without a relay list connects directly.
inline constexpr const char* kDefaultRelaysText = "no public relays in this build (direct connections only)";

// "no relay (local only)" when local only (whatever the list); the default phrase when no list
// is given; else the phrase, " and ", and the listed URLs joined by ", ".
std::string relay_choice_text(const EndpointOptions& options);

// No relay list, the process's shared probe, the given key and flag.
EndpointOptions endpoint_options_for_preview(net::SecretKey secret_key, bool local_only);

}  // namespace brennoak::core::transport::peer
