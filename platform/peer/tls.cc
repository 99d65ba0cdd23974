/*
 * Builds an endpoint's TLS identity from its node key and reads the node key back out of a peer's
 * certificate. `make` parses the priorities, allocates credentials, imports the key, signs a
 * certificate with it and hands both to the credentials. The priorities and credentials belong to
 * the `TlsIdentity` from the start, so an early return frees them through its destructor, while
 * the temporary handles go through `cleanup`. `peer_certificate_key` accepts the kind of
 * certificate `make` produces: X.509 with an Ed25519 key.
 */
#include "platform/peer/tls.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <cstring>
#include <ctime>

namespace brennoak::peer::detail {

// Each `-...-ALL` empties a category before the `+` entries fill it, so only what is listed can be
// negotiated; a peer without TLS 1.3 or Ed25519 signatures fails the handshake.
const char* const kTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "%DISABLE_TLS13_COMPAT_MODE";

namespace {

std::atomic<std::size_t> g_priorities{0};

// `step` names the stage that failed: "key" gives "TLS set-up failed (key): " followed by GnuTLS's
// text for `rv`.
PeerError tls_error(const char* step, int rv) {
  return PeerError::make(PeerError::Kind::Bind,
                         std::string("TLS set-up failed (") + step + "): " + gnutls_strerror(rv));
}

}  // namespace

Result<std::shared_ptr<TlsIdentity>> TlsIdentity::make(const SecretKey& key) {
  std::shared_ptr<TlsIdentity> id(new TlsIdentity());
  int rv = gnutls_priority_init2(&id->priority_, kTlsPriority, nullptr, 0);
  if (rv < 0) {
    // Null tells the destructor to skip this handle and its decrement, as the counter hasn't been
    // raised yet.
    id->priority_ = nullptr;
    return std::unexpected(tls_error("priority", rv));
  }
  g_priorities.fetch_add(1, std::memory_order_relaxed);
  rv = gnutls_certificate_allocate_credentials(&id->cred_);
  if (rv < 0) {
    id->cred_ = nullptr;
    return std::unexpected(tls_error("credentials", rv));
  }

  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  // Takes the handles by reference and skips null ones, so it fits any exit, however far the
  // set-up got.
  auto cleanup = [&] {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (pub) gnutls_pubkey_deinit(pub);
    if (priv) gnutls_privkey_deinit(priv);
  };

  std::array<std::uint8_t, 32> seed{};
  std::memcpy(seed.data(), key.seed().data(), 32);
  auto public_key = key.public_key();
  gnutls_datum_t x{public_key.bytes.data(), 32};
  gnutls_datum_t k{seed.data(), 32};
  rv = gnutls_privkey_init(&priv);
  if (rv >= 0) rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  // The wipe comes after the import, which reads `seed` through `k`, and before the check, so the
  // failure path leaves no copy here either.
  sodium_memzero(seed.data(), seed.size());
  if (rv < 0) {
    cleanup();
    return std::unexpected(tls_error("key", rv));
  }
  // Each step runs only if the ones before it succeeded, so `rv` still holds the first error when
  // it is checked after signing.
  rv = gnutls_pubkey_init(&pub);
  if (rv >= 0) rv = gnutls_pubkey_import_privkey(pub, priv, 0, 0);
  if (rv >= 0) rv = gnutls_x509_crt_init(&crt);
  if (rv >= 0) rv = gnutls_x509_crt_set_version(crt, 3);
  std::array<std::uint8_t, 16> serial{};
  randombytes_buf(serial.data(), serial.size());
  // DER integers are signed, so a set top bit would read as negative: 0x9c becomes 0x1c.
  serial[0] &= 0x7f;  // a positive number
  if (rv >= 0) rv = gnutls_x509_crt_set_serial(crt, serial.data(), serial.size());
  std::time_t now = std::time(nullptr);
  // Starting a day back (86400 seconds) keeps the certificate valid for a peer whose clock runs
  // somewhat behind.
  if (rv >= 0) rv = gnutls_x509_crt_set_activation_time(crt, now - 24 * 3600);
  // Peers check the key, not the dates; a far end keeps clocks out of the way.
  if (rv >= 0) rv = gnutls_x509_crt_set_expiration_time(crt, static_cast<std::time_t>(-1));
  static const char kName[] = "brennoak node";
  if (rv >= 0) {
    rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, kName,
                                       sizeof kName - 1);
  }
  if (rv >= 0) rv = gnutls_x509_crt_set_pubkey(crt, pub);
  // The certificate is passed as its own issuer, which makes it self-signed.
  if (rv >= 0) rv = gnutls_x509_crt_privkey_sign(crt, crt, priv, GNUTLS_DIG_SHA512, 0);
  if (rv < 0) {
    cleanup();
    return std::unexpected(tls_error("certificate", rv));
  }
  gnutls_pcert_st pcert;
  rv = gnutls_pcert_import_x509(&pcert, crt, 0);
  if (rv < 0) {
    cleanup();
    return std::unexpected(tls_error("certificate", rv));
  }
  // The credentials take the certificate and the private key.
  rv = gnutls_certificate_set_key(id->cred_, nullptr, 0, &pcert, 1, priv);
  if (rv < 0) {
    // On failure the credentials have taken nothing, so `pcert` and `priv` are still released
    // here.
    gnutls_pcert_deinit(&pcert);
    cleanup();
    return std::unexpected(tls_error("credentials", rv));
  }
  // The credentials own the private key now; clearing the handle keeps `cleanup` from freeing it a
  // second time.
  priv = nullptr;
  cleanup();
  return id;
}

TlsIdentity::~TlsIdentity() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
  // Sessions still open hold a reference of their own: GnuTLS frees it with the last of them.
  if (priority_) {
    gnutls_priority_deinit(priority_);
    g_priorities.fetch_sub(1, std::memory_order_relaxed);
  }
}

std::size_t tls_priorities() { return g_priorities.load(std::memory_order_relaxed); }

std::optional<NodeId> peer_certificate_key(gnutls_session_t session) {
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) {
    return std::nullopt;
  }
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  // The list belongs to the session and isn't freed here. Its first entry is the peer's own
  // certificate; later ones are ignored.
  if (!certs || count == 0) return std::nullopt;
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) < 0) return std::nullopt;
  std::optional<NodeId> out;
  if (gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) >= 0 &&
      gnutls_x509_crt_get_pk_algorithm(crt, nullptr) == GNUTLS_PK_EDDSA_ED25519) {
    gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
    gnutls_datum_t x{}, y{};
    if (gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y) >= 0) {
      // The size check guards the fixed 32-byte copy below.
      if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
        NodeId id;
        std::memcpy(id.bytes.data(), x.data, 32);
        out = id;
      }
      // GnuTLS allocated both buffers for the caller, so they are freed whether or not the curve
      // matched.
      gnutls_free(x.data);
      gnutls_free(y.data);
    }
  }
  gnutls_x509_crt_deinit(crt);
  return out;
}

}  // namespace brennoak::peer::detail
