// What a received vorle leaves on this computer besides its files: its rows in the state
// database, its sharing link and reader key in the key store, its working folder under
// `joined`, and the receive mark in its receive folder. Small stateless operations on them,
// shared by the application's receiving. Every one blocks (database, key store, files): call
// them on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/ed25519/ed25519.h"
#include "core/errors/receive_errors.h"
#include "core/ids/ids.h"
#include "core/secret/secret.h"
#include "core/store/sqlite/state_store.h"

namespace brennoak::core::received {

// The error of taking up, keeping and forgetting a received vorle.
using JoinError = ReceiveError;

// The reader key of the vorle (it signs this receiver's reports); a missing or damaged entry is
// replaced by a new key, stored before it is handed out.
std::expected<SigningKey, SecretStoreError> load_or_make_reader_key(SecretStore& secrets,
                                                                    const VorleId& id);
// The same entry, never made: none when missing or not 32 bytes.
std::expected<std::optional<SigningKey>, SecretStoreError> read_reader_key(SecretStore& secrets,
                                                                           const VorleId& id);

// The vorle's name, or "Vorle " and the first 8 hex digits of its id when it has none.
std::string shown_vorle_name(const std::optional<std::string>& name, const VorleId& id);

// <data>/joined/<hex>: the vorle's batch stores. Computed only.
std::filesystem::path joined_dir(const std::filesystem::path& data_folder, const VorleId& id);

// Marks the row as being forgotten, then removes the key-store entries, the working folder,
// the rows and the receive mark. A forget begun earlier is finished. A vorle with no row at all
// answers the database's not-found error and nothing changes.
std::expected<void, JoinError> forget_received(store::StateStore& store, SecretStore& secrets,
                                               const std::filesystem::path& data_folder,
                                               const VorleId& id);

struct ForgetFailure {
  std::string name;  // shown_vorle_name
  JoinError error;
};

// At start-up: finishes every forget an earlier run left, each under the vorle's download lock;
// a vorle whose lock another program holds is left for a later start without a word.
std::expected<std::vector<ForgetFailure>, JoinError> finish_forgetting(
    store::StateStore& store, SecretStore& secrets, const std::filesystem::path& data_folder);

}  // namespace brennoak::core::received
