// Ed25519 keys as this system uses them: signing keys made from a 32-byte seed, pure Ed25519
// signatures, strict verification, and the test that 32 bytes are a public key at all (they
// decode to a curve point). Signing and verifying come from libsodium; the point decoding is
// our own, because libsodium's point check also refuses small-order points that do decode.
// Pure functions and plain values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/ids/ids.h"

namespace brennoak::core {

using PublicKeyBytes = std::array<std::uint8_t, 32>;
using SignatureBytes = std::array<std::uint8_t, 64>;

// An Ed25519 signing key. It holds a secret: it has no text or debug form, and its memory is
// wiped when it goes.
class SigningKey {
 public:
  static SigningKey from_seed(std::span<const std::uint8_t, 32> seed);
  SigningKey(const SigningKey& other) = default;
  SigningKey& operator=(const SigningKey& other) = default;
  ~SigningKey();

  // The 32-byte seed, for the secret store only.
  std::array<std::uint8_t, 32> seed() const;
  PublicKeyBytes public_key() const;
  // Pure Ed25519 (no prehash) over the whole message.
  SignatureBytes sign(std::span<const std::uint8_t> message) const;

 private:
  SigningKey() = default;
  std::array<std::uint8_t, 64> secret_{};  // seed followed by the public key
};

// A new key from 32 bytes of the operating system's random source.
SigningKey new_signing_key();

// True when the bytes are the encoding of a point of the Ed25519 curve (RFC 8032, 5.1.3): the
// y coordinate is below p, x is a square root of (y^2 - 1) / (d y^2 + 1), and the sign bit is
// not set for x = 0. Small-order points pass.
bool decodes_to_point(std::span<const std::uint8_t, 32> bytes);

// The bytes as a key when they decode to a point; nullopt otherwise.
std::optional<NodeId> node_id_from_bytes(std::span<const std::uint8_t, 32> bytes);
std::optional<VorleId> vorle_id_from_bytes(std::span<const std::uint8_t, 32> bytes);

// Strict verification: the RFC 8032 equation, and besides it S below the group order, and
// neither R nor the public key of small order.
bool verify_strict(std::span<const std::uint8_t, 32> public_key,
                   std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t, 64> signature);

}  // namespace brennoak::core
