// The lock files of the data folder above the flock primitive (core/lock_file): `setup.lock`
// around the device's set-up, a vorle's `share-<hex>.lock` and the device's `node-key.lock`
// while a vorle is served, and `LockError`, which names who holds a lock in plain words. The
// companion program takes the same files, so two programs never set the device up, share one
// vorle or use one node key at once. Lock order: setup.lock, then a sharing lock, then
// node-key.lock. Blocking (file system, database): call on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

#include "core/ids/ids.h"
#include "core/lock_file/lock_file.h"
#include "core/store/sqlite/state_store.h"

namespace brennoak::core {

struct LockError {
  // The vorle's sharing lock is held by another program.
  struct VorleInUse {
    std::string name;
  };
  // node-key.lock is held: another vorle served under the device's one key is being shared.
  struct NodeKeyInUse {
    std::optional<std::string> shared;
  };
  struct KeyFileInUse {};
  struct SetupInUse {};
  struct DownloadInUse {};
  struct Io {
    std::filesystem::path path;
    std::error_code source;
  };
  struct Store {
    store::StoreError error;
  };
  std::variant<VorleInUse, NodeKeyInUse, KeyFileInUse, SetupInUse, DownloadInUse, Io, Store> value;

  template <class V>
    requires std::is_constructible_v<decltype(value), V>
  LockError(V v) : value(std::move(v)) {}  // NOLINT: every variant converts implicitly
  LockError(store::StoreError e) : value(Store{std::move(e)}) {}  // NOLINT
  LockError(const LockIoError& e) : value(Io{e.path, e.source}) {}  // NOLINT

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value);
  }

  std::string message() const;
  // The underlying cause's words: the I/O error of Io, the store error's own cause for Store;
  // none for the others.
  std::optional<std::string> cause() const;
  // The variant and its fields by name.
  std::string debug() const;
};

// What lock_for_sharing hands back, held for as long as the vorle is served.
struct SharingLocks {
  LockFile share;
  std::optional<LockFile> node_key;  // only for a vorle without a node key of its own
  store::OwnedVorle row;              // read again while the sharing lock is held
};

// setup.lock in the data folder; SetupInUse when another program holds it.
std::expected<LockFile, LockError> setup_lock(const std::filesystem::path& data_dir);

// The vorle's sharing lock, tried once more after 50 ms when held (a holder that is just letting
// go gets that moment); VorleInUse with `name` when another still holds it.
std::expected<LockFile, LockError> share_lock(const std::filesystem::path& data_dir, const VorleId& id,
                                              const std::string& name);

// node-key.lock in the data folder. When another program holds it, names the older vorle
// (one without a node key of its own, other than `row`) whose sharing lock is held.
std::expected<LockFile, LockError> node_key_lock(const std::filesystem::path& data_dir,
                                                 store::StateStore& store,
                                                 const store::OwnedVorle& row);

// The vorle's sharing lock (tried once more after 50 ms when held), then node-key.lock when
// the vorle has no node key of its own.
std::expected<SharingLocks, LockError> lock_for_sharing(const std::filesystem::path& data_dir,
                                                        store::StateStore& store,
                                                        const VorleId& id);

}  // namespace brennoak::core
