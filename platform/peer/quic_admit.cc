// New peers of the QUIC endpoint: the first packet of an unknown connection makes state (an
// ngtcp2 connection and a TLS session, tens of KiB) only while few handshakes are under way;
// past that a peer first gets a stateless Retry and must send its token back from the same
// address, and past the caps even that is dropped. A flood of first packets, from addresses
// real or forged, so holds the endpoint to a bounded number of handshakes. Before any of that,
// the endpoint's turn-away hook may close a connection at the door, keeping nothing.
#include <netinet/in.h>

#include <string_view>

#include "platform/peer/quic_endpoint.h"

namespace brennoak::peer::quic {

namespace {

// The IP address without the port: many peers behind one NAT share it, and a flood from one
// host comes from many ports.
std::string address_key(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return std::string(reinterpret_cast<const char*>(&in->sin_addr), sizeof in->sin_addr);
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  return std::string(reinterpret_cast<const char*>(&in6->sin6_addr), sizeof in6->sin6_addr);
}

// The IP address as the turn-away hook is asked about it: an IPv4 one mapped into IPv6 as IPv4.
asio::ip::address ip_address(const sockaddr* sa) {
  auto address = to_endpoint(sa).address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

}  // namespace

std::shared_ptr<QuicConn> QuicEndpoint::admit(Socket* s, sockaddr* from, socklen_t fromlen,
                                              const std::uint8_t* data, std::size_t len) {
  if (closed) return nullptr;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
  const auto& t = opts.transport;
  const ngtcp2_tstamp ts = now_ts();
  if (opts.turn_away && opts.turn_away(ip_address(from))) {
    // A refusal, not a failure: the dialler reads the reason as its application's (enter_draining).
    send_stateless_close(s, from, hd, NGTCP2_CONNECTION_REFUSED, "busy");
    return nullptr;
  }
  std::optional<ngtcp2_cid> odcid;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid original;
    if (ngtcp2_crypto_verify_retry_token(&original, hd.token.base, hd.token.len,
                                         token_secret.data(), token_secret.size(), hd.version,
                                         reinterpret_cast<const ngtcp2_sockaddr*>(from), fromlen,
                                         &hd.dcid, to_ns(t.retry_token_lifetime), ts) != 0) {
      // A peer that followed a Retry takes no second one: tell it at once, keeping nothing.
      send_stateless_close(s, from, hd, NGTCP2_INVALID_TOKEN, {});
      return nullptr;
    }
    odcid = original;
  }
  // Other tokens are none of ours (this endpoint hands out no others): as if absent.
  auto at = handshakes_from.find(address_key(from));
  const std::size_t here = at == handshakes_from.end() ? 0 : at->second;
  if (handshakes >= t.max_handshakes || here >= t.max_handshakes_per_address) return nullptr;
  if (!odcid &&
      (handshakes >= t.handshakes_before_retry || here >= t.handshakes_before_retry_per_address)) {
    send_retry(s, from, fromlen, hd);
    return nullptr;
  }
  return accept_new(s, from, fromlen, hd, odcid ? &*odcid : nullptr);
}

void QuicEndpoint::send_stateless_close(Socket* s, const sockaddr* to, const ngtcp2_pkt_hd& hd,
                                        std::uint64_t code, std::string_view reason) {
  std::array<std::uint8_t, 256> buf{};
  auto n = ngtcp2_crypto_write_connection_close(buf.data(), buf.size(), hd.version, &hd.scid, &hd.dcid, code,
                                                reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  if (n > 0) send_stateless(s, to, buf.data(), static_cast<std::size_t>(n));
}

void QuicEndpoint::send_retry(Socket* s, const sockaddr* from, socklen_t fromlen,
                              const ngtcp2_pkt_hd& hd) {
  ngtcp2_cid retry_scid;
  retry_scid.datalen = kCidLen;
  random_bytes(retry_scid.data, kCidLen);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  auto tokenlen = ngtcp2_crypto_generate_retry_token(
      token.data(), token_secret.data(), token_secret.size(), hd.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(from), fromlen, &retry_scid, &hd.dcid, now_ts());
  if (tokenlen < 0) return;
  std::array<std::uint8_t, 256> buf{};
  auto n = ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &retry_scid,
                                     &hd.dcid, token.data(), static_cast<std::size_t>(tokenlen));
  if (n > 0) send_stateless(s, from, buf.data(), static_cast<std::size_t>(n));
}

void QuicEndpoint::count_handshake(QuicConn& c, const sockaddr* from) {
  auto key = address_key(from);
  ++handshakes;
  ++handshakes_from[key];
  c.handshake_from = std::move(key);
}

void QuicEndpoint::handshake_over(QuicConn& c) {
  if (!c.handshake_from) return;
  --handshakes;
  auto at = handshakes_from.find(*c.handshake_from);
  if (at != handshakes_from.end() && --at->second == 0) handshakes_from.erase(at);
  c.handshake_from.reset();
}

}  // namespace brennoak::peer::quic
