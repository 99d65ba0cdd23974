// The TLS side of a peer endpoint on GnuTLS: one certificate per endpoint, made at bind time
// from its node key, and the reading of the key a peer proved. Private to the module; the
// credentials are used by the endpoint's own thread of control only.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/peer/peer.h"

namespace brennoak::peer::detail {

// TLS 1.3 only, Ed25519 signatures only (both sides' certificates carry node keys).
extern const char* const kTlsPriority;

class TlsIdentity {
 public:
  // A self-signed X.509 certificate for the key's public half, and credentials holding it.
  static Result<std::shared_ptr<TlsIdentity>> make(const SecretKey& key);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  gnutls_certificate_credentials_t credentials() const { return cred_; }
  // kTlsPriority parsed once for all the endpoint's sessions: parsing it per connection cost
  // tens of KiB each, held as long as the session.
  gnutls_priority_t priority() const { return priority_; }

 private:
  TlsIdentity() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
};

// Parsed priorities of this process that are not freed yet, for tests.
std::size_t tls_priorities();

// The Ed25519 key of the certificate the peer presented in this session; none when it
// presented none or one of another kind. The handshake's CertificateVerify is what proves the
// peer holds the key; the certificate's own signature is not looked at.
std::optional<NodeId> peer_certificate_key(gnutls_session_t session);

}  // namespace brennoak::peer::detail
