// A vorle's life on this device: making a new vorle (its keys in the secret store, then its row
// in the state database). Blocking (secret store, database): call on the blocking pool, under
// setup.lock held by the caller.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/ed25519/ed25519.h"
#include "core/keys/keys.h"
#include "core/secret/secret.h"
#include "core/store/sqlite/state_store.h"
#include "platform/peer/peer.h"

namespace brennoak::core {

// A vorle just made or given a new link: its row and its three keys. Holds secrets: no text or
// debug form.
struct NewVorle {
  store::OwnedVorle row;
  SigningKey signing_key;
  std::array<std::uint8_t, 32> vorle_key;
  peer::SecretKey node_key;
  ~NewVorle();
};

// Makes the vorle's signing key (its id), vorle key and node key, writes them to the secret
// store (signing-key, vorle-key, node-key) and adds the row: XChaCha20-Poly1305, seq 0, no
// record, sharing wanted, made now. The answer's errors are only Store and Secret. Secrets
// written before a failure are deleted again, so a failed make leaves no keys behind.
std::expected<NewVorle, KeyError> create_vorle(
    store::StateStore& store, SecretStore& secrets, const std::filesystem::path& root_path,
    const std::string& name, store::OwningProgram kind,
    const std::optional<std::filesystem::path>& image_path);

}  // namespace brennoak::core
