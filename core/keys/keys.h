// The device's and each vorle's keys: finding the data folder, setting the device up once
// (`open_device`), loading a shared vorle's keys before it is served (`vorle_node_key`), and
// `KeyError` with every message. Keys live only in the secret store; the database holds public
// ids. Blocking (secret store, database): call on the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

#include "core/blob/blob.h"
#include "core/ed25519/ed25519.h"
#include "core/locks/locks.h"
#include "core/secret/secret.h"
#include "core/store/sqlite/open.h"
#include "core/store/sqlite/state_store.h"
#include "platform/peer/peer.h"

namespace brennoak::core {

struct KeyError {
  struct NoHome {
    std::string variable = "$HOME";
  };
  struct Io {
    std::filesystem::path path;
    std::error_code source;
  };
  // `name` is the entry as "SecretName(<text>)", `store` the store's label.
  struct KeyMissing {
    std::string name, store;
  };
  struct KeyDamaged {
    std::string name, store;
  };
  struct NodeKeyExists {
    std::string store;
    std::filesystem::path database;
  };
  // Backend labels.
  struct OtherSecretStore {
    std::string recorded, given;
  };
  struct NodeKeyMismatch {
    std::string vorle;
  };
  struct NoDeviceNodeKey {
    std::string vorle;
  };
  struct Lock {
    LockError error;
  };
  struct Store {
    store::StoreError error;
  };
  struct Secret {
    SecretStoreError error;
  };
  std::variant<NoHome, Io, KeyMissing, KeyDamaged, NodeKeyExists, OtherSecretStore,
               NodeKeyMismatch, NoDeviceNodeKey, Lock, Store, Secret>
      value;

  template <class V>
    requires std::is_constructible_v<decltype(value), V>
  KeyError(V v) : value(std::move(v)) {}  // NOLINT: every variant converts implicitly
  KeyError(LockError e) : value(Lock{std::move(e)}) {}               // NOLINT
  KeyError(store::StoreError e) : value(Store{std::move(e)}) {}      // NOLINT
  KeyError(SecretStoreError e) : value(Secret{std::move(e)}) {}      // NOLINT
  // Opening the state database: its folder's failure is Io, the rest Store.
  KeyError(const store::OpenError& e);  // NOLINT

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value);
  }

  std::string message() const;
  // The underlying cause's words: Io's error; Lock, Store and Secret pass their inner error's
  // cause on; the others have none.
  std::optional<std::string> cause() const;
  std::string debug() const;
};

// The data folder: BRENNOAK_DATA_DIR (unchanged, even when relative), else "brennoak" under
// XDG_DATA_HOME, else ".local/share/brennoak" under HOME; an empty variable counts as unset, and
// so does a relative XDG_DATA_HOME.
// The folder is not made here.
std::expected<std::filesystem::path, KeyError> data_dir();

// Milliseconds since the Unix epoch: 0 before it, the largest value when it overflows.
std::uint64_t system_time_ms();

// Sets the device up on a new database (no node key of its own; refused while the secret store
// still holds an earlier database's node key) or confirms the recorded backend. Called under
// setup.lock after the store passed the health check.
std::expected<void, KeyError> open_device(store::StateStore& store,
                                          const std::filesystem::path& data_dir,
                                          SecretStore& secrets, const SecretBackend& backend);

// The 32 bytes of an entry; for a vorle's signing key also that its public half is the vorle
// id (a key for another id is damaged, never used).
std::expected<std::array<std::uint8_t, 32>, KeyError> read_vorle_secret(SecretStore& secrets,
                                                                        const SecretName& name);

// Everything the serving of a vorle needs. Holds secrets: no text or debug form.
struct VorleKeys {
  store::OwnedVorle row;
  SigningKey signing_key;
  std::array<std::uint8_t, 32> vorle_key;
  peer::SecretKey node_key;  // the endpoint's, the vorle's own or the device's
  ~VorleKeys();
};

// Loads the vorle's signing key, vorle key and endpoint key, checking the endpoint key against
// the node id its links name. Called under the vorle's sharing lock and node-key.lock.
std::expected<VorleKeys, KeyError> vorle_node_key(store::StateStore& store, SecretStore& secrets,
                                                  const store::OwnedVorle& row);

// The vorle's blob cipher: for XChaCha20-Poly1305 its cipher key and nonce-prefix key, each the
// BLAKE3 key derivation of the vorle key under its own fixed context (the same on every device
// that holds the vorle key); for none, the cipher without keys. Never fails.
std::shared_ptr<const Cipher> derive_blob_keys(CipherId cipher,
                                               const std::array<std::uint8_t, 32>& vorle_key);

// The device's keys while they were moved to a new store and their old copies are still left
// in the old one: label, check, set and get act on the new store; a delete that succeeds there
// also clears the old copy (a failure of that is only logged: the key is gone where it is read).
class MovedKeysStore final : public SecretStore {
 public:
  MovedKeysStore(std::shared_ptr<SecretStore> new_store, std::shared_ptr<SecretStore> old_store)
      : new_(std::move(new_store)), old_(std::move(old_store)) {}
  std::string label() const override { return new_->label(); }
  bool check() const override { return new_->check(); }
  std::expected<void, SecretStoreError> set(const SecretName& name,
                                            std::span<const std::uint8_t> value) override {
    return new_->set(name, value);
  }
  std::expected<std::optional<SecretBytes>, SecretStoreError> get(const SecretName& name) override {
    return new_->get(name);
  }
  std::expected<void, SecretStoreError> delete_entry(const SecretName& name) override;

 private:
  std::shared_ptr<SecretStore> new_, old_;
};

// After a move of the device's keys: when the database records old copies left, deletes each
// old copy whose key the new store holds with the same value, then records that none are left.
// A key missing from the new store or different there is KeyMissing, and nothing is recorded.
std::expected<void, KeyError> old_keys_left_check(store::StateStore& store, SecretStore& old_store,
                                                  SecretStore& new_store);

}  // namespace brennoak::core
