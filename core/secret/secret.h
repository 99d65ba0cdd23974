// The secret store: where every key, ticket and reader key of this program lives (never in the
// data folder or the database). `SecretStore` is the one interface; `open_secret_store` gives the
// desktop's Secret Service (libsecret over the D-Bus session bus) and `MemorySecretStore` is the
// in-memory one for tests. Every operation blocks (bus round trips, unlock prompts): call them on
// the blocking pool or another non-async thread, never on the GTK main thread or a runtime worker.
// Secret values never appear in an error text or a debugging form.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/ids/ids.h"
#include "core/secret_backend/secret_backend.h"

namespace brennoak::core {

// The bytes of one entry.
using SecretBytes = std::vector<std::uint8_t>;

// The name of one entry; its text is built fresh from the kind and its id on every use.
class SecretName {
 public:
  enum class Kind { NodeKey, VorleNodeKey, SigningKey, VorleKey, VorleTicket, ReaderKey, HealthCheck };

  static SecretName node_key() { return SecretName(Kind::NodeKey); }
  static SecretName vorle_node_key(const VorleId& id) { return SecretName(Kind::VorleNodeKey, id); }
  static SecretName signing_key(const VorleId& id) { return SecretName(Kind::SigningKey, id); }
  static SecretName vorle_key(const VorleId& id) { return SecretName(Kind::VorleKey, id); }
  static SecretName vorle_ticket(const VorleId& id) { return SecretName(Kind::VorleTicket, id); }
  static SecretName reader_key(const VorleId& id) { return SecretName(Kind::ReaderKey, id); }
  static SecretName health_check(const std::array<std::uint8_t, 8>& bytes);
  // The name whose text this is, nullopt for any other text.
  static std::optional<SecretName> parse(std::string_view text);

  Kind kind() const { return kind_; }
  // The vorle the entry belongs to (all-zero for NodeKey and HealthCheck).
  const VorleId& vorle_id() const { return vorle_; }
  // "node-key", "vorle/<hex>/signing-key", "health-check/<16 hex digits>", ...
  std::string text() const;
  // "SecretName(<text>)", the form messages show.
  std::string debug() const { return "SecretName(" + text() + ")"; }

  bool operator==(const SecretName&) const = default;

 private:
  explicit SecretName(Kind kind, VorleId id = {}) : kind_(kind), vorle_(id) {}
  Kind kind_;
  VorleId vorle_{};
  std::array<std::uint8_t, 8> check_{};
};

struct SecretStoreError {
  enum class Kind {
    Unavailable,
    AccessDenied,
    UserDenied,
    NotDurable,
    Unreliable,
    WrongPassphraseOrDamaged,
    EmptyPassphrase,
    InsecurePermissions,
    NotAKeyFile,
    UnsupportedKeyFileVersion,
    InvalidKeyFileParams,
    Backend,
    Io,
  };
  Kind kind = Kind::Backend;
  std::string store;
  std::string reason;  // also the text of InvalidKeyFileParams
  std::filesystem::path path;
  std::uint32_t mode = 0;
  std::uint8_t version = 0;
  std::error_code source;  // Io only

  static SecretStoreError make(Kind kind, std::string store = {}, std::string reason = {}) {
    SecretStoreError e;
    e.kind = kind;
    e.store = std::move(store);
    e.reason = std::move(reason);
    return e;
  }
  static SecretStoreError unavailable(std::string store, std::string reason) {
    return make(Kind::Unavailable, std::move(store), std::move(reason));
  }
  static SecretStoreError access_denied(std::string store, std::string reason) {
    return make(Kind::AccessDenied, std::move(store), std::move(reason));
  }
  static SecretStoreError user_denied(std::string store) {
    return make(Kind::UserDenied, std::move(store));
  }
  static SecretStoreError not_durable(std::string store) {
    return make(Kind::NotDurable, std::move(store));
  }
  static SecretStoreError unreliable(std::string store, std::string reason) {
    return make(Kind::Unreliable, std::move(store), std::move(reason));
  }
  static SecretStoreError backend(std::string store, std::string reason) {
    return make(Kind::Backend, std::move(store), std::move(reason));
  }
  static SecretStoreError io(std::filesystem::path path, std::error_code source) {
    SecretStoreError e = make(Kind::Io);
    e.path = std::move(path);
    e.source = source;
    return e;
  }

  std::string message() const;
  // The underlying operating-system error of Io; the other variants have none.
  std::optional<std::error_code> cause() const;
  // The variant and its fields by name.
  std::string debug() const;
};

// A store of named secrets. Implementations are safe to call from several threads at once.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The store's name in every message ("Secret Service").
  virtual std::string label() const = 0;
  // True when the store would lose what is written to it.
  virtual bool check() const = 0;
  // Writes the bytes under the name, replacing an earlier value.
  virtual std::expected<void, SecretStoreError> set(const SecretName& name,
                                                    std::span<const std::uint8_t> value) = 0;
  // The bytes, or nullopt when there is no such entry (never an error).
  virtual std::expected<std::optional<SecretBytes>, SecretStoreError> get(const SecretName& name) = 0;
  // Removes the entry; an entry that does not exist is no error.
  virtual std::expected<void, SecretStoreError> delete_entry(const SecretName& name) = 0;
};

// The store for a backend: the Secret Service on the user's session bus, or Unavailable when it
// cannot be reached or for any backend this system does not have.
std::expected<std::shared_ptr<SecretStore>, SecretStoreError> open_secret_store(
    const SecretBackend& backend);

// Proves that a store keeps what it is given: writes, reads back and deletes a throw-away
// entry under a fresh random name; leaves nothing behind unless the deletion itself failed.
std::expected<void, SecretStoreError> keyring_health_check(SecretStore& store);

// An in-memory store for tests, with a few faults a real store can show.
class MemorySecretStore : public SecretStore {
 public:
  struct Faults {
    bool not_durable = false;      // check() answers true
    bool drop_writes = false;      // set succeeds but keeps nothing
    bool flip_reads = false;       // get answers the bytes with the last one changed
    bool keep_deleted = false;     // delete succeeds but keeps the entry
    std::optional<SecretStoreError> fail_set, fail_get, fail_delete;
  };

  explicit MemorySecretStore(std::string label = "Secret Service") : label_(std::move(label)) {}

  std::string label() const override { return label_; }
  bool check() const override;
  std::expected<void, SecretStoreError> set(const SecretName& name,
                                            std::span<const std::uint8_t> value) override;
  std::expected<std::optional<SecretBytes>, SecretStoreError> get(const SecretName& name) override;
  std::expected<void, SecretStoreError> delete_entry(const SecretName& name) override;

  void set_faults(Faults faults);
  // Entry names in order, for tests that look at what is left.
  std::vector<std::string> names() const;
  // Every set, get and delete so far, as "set <name>", "get <name>", "delete <name>".
  std::vector<std::string> calls() const;

 private:
  std::string label_;
  mutable std::mutex mutex_;
  Faults faults_;
  std::map<std::string, SecretBytes> entries_;
  std::vector<std::string> calls_;
};

}  // namespace brennoak::core
