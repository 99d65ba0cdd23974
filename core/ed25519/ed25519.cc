/*
 * Makes, uses and checks Ed25519 keys through libsodium, and turns raw bytes into typed ids only
 * after decodes_to_point accepts them. Making a key and verifying run ensure_sodium first. Signing
 * does not, because a SigningKey comes only from from_seed or from a copy of such a key, so the
 * library is already set up.
 */
#include "core/ed25519/ed25519.h"

#include <sodium.h>

#include <cstdlib>
#include <mutex>

namespace brennoak::core {
namespace {

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Without a working random source no key or nonce can be made; nothing sensible is left.
    if (sodium_init() < 0) std::abort();
  });
}

}  // namespace

SigningKey SigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  SigningKey key;
  PublicKeyBytes pk{};
  // libsodium writes the seed and then the public key into the 64 bytes of secret_; seed() and
  // public_key() rely on that layout. The separate pk is only needed to satisfy the call.
  crypto_sign_seed_keypair(pk.data(), key.secret_.data(), seed.data());
  sodium_memzero(pk.data(), pk.size());
  return key;
}

SigningKey::~SigningKey() { sodium_memzero(secret_.data(), secret_.size()); }

std::array<std::uint8_t, 32> SigningKey::seed() const {
  std::array<std::uint8_t, 32> out{};
  std::copy_n(secret_.begin(), 32, out.begin());
  return out;
}

PublicKeyBytes SigningKey::public_key() const {
  PublicKeyBytes out{};
  std::copy_n(secret_.begin() + 32, 32, out.begin());
  return out;
}

SignatureBytes SigningKey::sign(std::span<const std::uint8_t> message) const {
  SignatureBytes sig{};
  // The length pointer may be null because a detached signature is always 64 bytes.
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

SigningKey new_signing_key() {
  ensure_sodium();
  std::array<std::uint8_t, 32> seed{};
  randombytes_buf(seed.data(), seed.size());
  SigningKey key = SigningKey::from_seed(seed);
  // A plain array is not wiped when it goes, unlike the key, which keeps its own copy of the seed.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

std::optional<NodeId> node_id_from_bytes(std::span<const std::uint8_t, 32> bytes) {
  // Small-order points pass here, so an id can be valid and still have each of its signatures
  // refused by verify_strict.
  if (!decodes_to_point(bytes)) return std::nullopt;
  NodeId id;
  std::copy(bytes.begin(), bytes.end(), id.bytes.begin());
  return id;
}

std::optional<VorleId> vorle_id_from_bytes(std::span<const std::uint8_t, 32> bytes) {
  if (!decodes_to_point(bytes)) return std::nullopt;
  VorleId id;
  std::copy(bytes.begin(), bytes.end(), id.bytes.begin());
  return id;
}

bool verify_strict(std::span<const std::uint8_t, 32> public_key,
                   std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t, 64> signature) {
  ensure_sodium();
  // libsodium's verification refuses S >= L, a small-order R and a small-order or
  // non-canonical public key before it checks the equation.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

}  // namespace brennoak::core
