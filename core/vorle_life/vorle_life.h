// A vorle's life on this device: made, removed, given a new link, and what an interrupted step left
// finished at the next start. Each step touches the secret store, the database and the file
// system, which cannot change together, so the writes are ordered for the next start to finish:
// a removal is marked first and finished later; a new link's keys are written before the
// database switches to it; an old link's keys go only once the folder's marker names the new
// id. Every function blocks (secret store, database, file system): run on the blocking pool.
// Callers of remove_vorle and change_link hold the vorle's sharing lock; finish_old_links takes
// each vorle's lock itself.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ed25519/ed25519.h"
#include "core/keys/keys.h"
#include "core/errors/share_errors.h"
#include "core/ids/ids.h"
#include "core/secret/secret.h"
#include "core/store/sqlite/state_store.h"
#include "core/vorle_folder/vorle_folder.h"
#include "platform/peer/peer.h"

namespace brennoak::core {

// Takes the vorle's folder out of the desktop before anything is deleted; answers the failure's
// words, or nothing.
using RemovalHook = DriveHook;

// A vorle's row with its three keys, as making it or giving it a new link answers them. Holds
// secrets: no text or debug form.
struct NewVorle {
  store::OwnedVorle row;
  SigningKey signing_key;
  std::array<std::uint8_t, 32> vorle_key{};
  peer::SecretKey node_key;
  ~NewVorle();
};

// Makes the vorle's signing key (its id), vorle key and node key, writes them to the secret
// store (signing-key, vorle-key, node-key) and adds the row: XChaCha20-Poly1305, seq 0, no
// record, sharing wanted, made now. The answer's errors are only Store and Secret. Secrets
// written before a failure are deleted again, so a failed make leaves no keys behind. Call
// under setup.lock held by the caller.
std::expected<NewVorle, KeyError> create_vorle(
    store::StateStore& store, SecretStore& secrets, const std::filesystem::path& root_path,
    const std::string& name, store::OwningProgram kind,
    const std::optional<std::filesystem::path>& image_path);

// One vorle (or old link) that finishing could not finish, with the words that name it.
using LifeFailures = std::vector<std::pair<std::string, VorleLifeError>>;

// Marks the vorle as being removed, then removes its folder, keys, cache and rows. NotFound for
// a vorle that is not owned or already marked; whatever stays undone keeps the row marked.
std::expected<void, VorleLifeError> remove_vorle(store::StateStore& store, SecretStore& secrets,
                                                 const std::filesystem::path& data_dir,
                                                 const VorleId& id, const RemovalHook& hook);

// Gives the vorle a new id, vorle key and node key. The new keys are written first (deleted again
// when writing them or switching the database fails); once the database switched, the folder's
// marker moves to the new id and the old link's keys, cache and retired row go. Failures after
// the switch are warnings, left for retire_old_links.
std::expected<NewVorle, VorleLifeError> change_link(store::StateStore& store, SecretStore& secrets,
                                                    const std::filesystem::path& data_dir,
                                                    const VorleId& id);

// Finishes every removal left from before, oldest first, each under its sharing lock; one whose
// lock another program holds is skipped silently.
std::expected<LifeFailures, VorleLifeError> finish_old_links(store::StateStore& store,
                                                             SecretStore& secrets,
                                                             const std::filesystem::path& data_dir,
                                                             const RemovalHook& hook);

// Moves drive markers to their vorles' current ids, then deletes the keys, cache and retired row
// of every old link whose chain ends at a confirmed vorle or at no vorle at all.
std::expected<LifeFailures, VorleLifeError> retire_old_links(store::StateStore& store,
                                                             SecretStore& secrets,
                                                             const std::filesystem::path& data_dir);

}  // namespace brennoak::core
