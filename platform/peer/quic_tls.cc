// The TLS session of each QUIC connection: its set-up and the check of the peer's key.
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "platform/peer/quic_endpoint.h"

namespace brennoak::peer::quic {

// Needs c.conn to exist already, since the finished session is handed to it at the end. A failure
// after gnutls_init leaves the session in c.tls.
Result<void> QuicEndpoint::setup_tls(QuicConn& c) {
  int flags = c.server ? GNUTLS_SERVER : GNUTLS_CLIENT;
  // QUIC does not use TLS's EndOfEarlyData message. Without tickets no session is resumed that
  // way.
  flags |= GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
  if (c.server) flags |= GNUTLS_NO_AUTO_SEND_TICKET;
  int rv = gnutls_init(&c.tls, static_cast<unsigned>(flags));
  if (rv < 0) {
    c.tls = nullptr;
    return std::unexpected(PeerError::make(Kind::HandshakeFailed, gnutls_strerror(rv)));
  }
  rv = c.server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  // Each step runs only if the one before returned 0, so the first failure is kept and reported
  // below.
  if (rv == 0) rv = gnutls_priority_set(c.tls, tls->priority());
  if (rv == 0) rv = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, tls->credentials());
  if (rv != 0) return std::unexpected(PeerError::make(Kind::HandshakeFailed, "TLS set-up failed"));
  // TLS clients send a certificate only when asked; without this the server would have no key to
  // identify the peer by.
  if (c.server) gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(c.tls, &QuicEndpoint::verify_peer);

  std::vector<std::string> offered;
  if (c.server) {
    offered = opts.alpns;
    // An endpoint that accepts no protocol yet offers one nobody asks for, so a dial fails.
    if (offered.empty()) offered.push_back(std::string("\0", 1));
  } else {
    offered.push_back(c.alpn);
  }
  std::vector<gnutls_datum_t> datums;
  // The datums point into the strings of offered, which must therefore stay unchanged until the
  // call below has taken them.
  for (auto& a : offered) {
    datums.push_back({reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
  }
  rv = gnutls_alpn_set_protocols(c.tls, datums.data(), static_cast<unsigned>(datums.size()),
                                 GNUTLS_ALPN_MANDATORY);
  if (rv != 0) return std::unexpected(PeerError::make(Kind::HandshakeFailed, "ALPN set-up failed"));

  c.ref.get_conn = [](ngtcp2_crypto_conn_ref* r) {
    return static_cast<QuicConn*>(r->user_data)->conn;
  };
  c.ref.user_data = &c;
  // The ngtcp2 callbacks and verify_peer find the connection through this pointer, so c must stay
  // at its address while the session is in use.
  gnutls_session_set_ptr(c.tls, &c.ref);
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return {};
}

// GnuTLS calls this during the handshake, and a nonzero result aborts it. The flag in the
// connection records that the identity was the reason.
int QuicEndpoint::verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<QuicConn*>(ref->user_data);
  auto key = detail::peer_certificate_key(session);
  if (!key || !key->is_valid_key()) {
    c->identity_failed = true;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  // With no expected node, any valid key passes and remote_node tells who it was.
  if (c->expected_node && *c->expected_node != *key) {
    c->identity_failed = true;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  c->remote_node = *key;
  return 0;
}

}  // namespace brennoak::peer::quic
