/*
 * Holds the steps for making, reading and clearing away what a received vorle keeps on this
 * computer. A forget is built to survive being cut short: the row is marked first and deleted only
 * after the keys and the working folder are gone, so the mark tells a later call what is
 * unfinished. Both forget_received and finish_forgetting end in complete_forget, which can be run
 * again from its start. The two reader key functions work on one key-store entry and accept only a
 * length of 32 bytes.
 */
#include "core/received/received.h"

#include <algorithm>

#include "core/download/files/files.h"
#include "core/lock_file/lock_file.h"
#include "core/vorle_folder/vorle_folder.h"
#include "platform/log/log.h"

namespace brennoak::core::received {

namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "brennoak_core::received";

// The copy takes its length from the input, so callers must check for 32 bytes first. The local
// seed is zeroed once the key has been built from it.
SigningKey key_from(const SecretBytes& bytes) {
  std::array<std::uint8_t, 32> seed{};
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  auto key = SigningKey::from_seed(seed);
  std::fill(seed.begin(), seed.end(), 0);
  return key;
}

// Steps 3.1 to 3.5 of a forget, once the row carries the forgetting mark.
std::expected<void, JoinError> complete_forget(store::StateStore& store, SecretStore& secrets,
                                               const fs::path& data_folder, const VorleId& id) {
  // The receive folder's path is taken from the row now, because forget_joined below deletes that
  // row and the path with it.
  auto rows = store.list_forgetting_vorles();
  if (!rows) return std::unexpected(JoinError(rows.error()));
  std::optional<fs::path> folder;
  for (auto& row : *rows) {
    if (row.vorle_id == id && !row.output_dir.empty()) folder = row.output_dir;
  }
  // A key-store error returns while the row is still marked, so the next attempt begins again at
  // this step.
  if (auto r = secrets.delete_entry(SecretName::vorle_ticket(id)); !r) {
    return std::unexpected(JoinError(r.error()));
  }
  if (auto r = secrets.delete_entry(SecretName::reader_key(id)); !r) {
    return std::unexpected(JoinError(r.error()));
  }
  auto working = joined_dir(data_folder, id);
  for (const auto& failure : remove_tree(working)) {
    // A working folder that is already gone counts as removed, which lets a repeated forget get
    // past this step. A failure at a path inside it still stops the forget.
    if (failure.path == working && failure.error == std::errc::no_such_file_or_directory) continue;
    return std::unexpected(JoinError(receive_error::Io{failure.path, IoError::from_code(failure.error)}));
  }
  // After this no marked row is left to resume from, so a partial folder that can't be removed is
  // logged below instead of being returned as an error.
  if (auto r = store.forget_joined(id); !r) return std::unexpected(JoinError(r.error()));
  if (folder) {
    // What receiving made in the receive folder goes (the partial folder when nothing else is in
    // it, and the mark); the saved files stay.
    if (download::has_received_mark(*folder, id.bytes)) {
      if (auto r = download::remove_partial_folder(*folder / download::kPartialName); !r) {
        log::debug(kTarget, "a received folder's partial folder stays",
                   {log::field("error", r.error().message())});
      }
    }
    // The mark goes after the partial folder, because the check above needs it to still be there.
    download::remove_received_mark(*folder, id.bytes);
  }
  return {};
}
}  // namespace

// A failed read returns its error without making a key, so a key store that is merely locked
// doesn't get a good entry overwritten. Only a missing entry or one of the wrong length leads to a
// new key.
std::expected<SigningKey, SecretStoreError> load_or_make_reader_key(SecretStore& secrets,
                                                                    const VorleId& id) {
  auto name = SecretName::reader_key(id);
  auto got = secrets.get(name);
  if (!got) return std::unexpected(got.error());
  if (*got && (*got)->size() == 32) return key_from(**got);
  if (*got) log::warn(kTarget, "a received vorle's reader key was damaged; a new one is made");
  auto key = new_signing_key();
  auto seed = key.seed();
  auto stored = secrets.set(name, seed);
  // The seed copy is zeroed before the result is looked at, so this happens whether or not storing
  // worked.
  std::fill(seed.begin(), seed.end(), 0);
  if (!stored) return std::unexpected(stored.error());
  return key;
}

// An error means the key store could not be read, while an empty optional means there is no usable
// key. A damaged entry is left as it is.
std::expected<std::optional<SigningKey>, SecretStoreError> read_reader_key(SecretStore& secrets,
                                                                           const VorleId& id) {
  auto got = secrets.get(SecretName::reader_key(id));
  if (!got) return std::unexpected(got.error());
  if (!*got || (*got)->size() != 32) return std::optional<SigningKey>();
  return std::optional<SigningKey>(key_from(**got));
}

std::string shown_vorle_name(const std::optional<std::string>& name, const VorleId& id) {
  if (name && !name->empty()) return *name;
  return "Vorle " + id.to_hex().substr(0, 8);
}

fs::path joined_dir(const fs::path& data_folder, const VorleId& id) {
  return data_folder / "joined" / id.to_hex();
}

std::expected<void, JoinError> forget_received(store::StateStore& store, SecretStore& secrets,
                                               const fs::path& data_folder, const VorleId& id) {
  auto marked = store.update_joined(id, store::JoinedChange{store::JoinedChange::Forgetting{}});
  if (!marked) {
    // Not found may also mean that an earlier forget has already marked this row, so the marked
    // rows are searched before giving up.
    if (!marked.error().is<store::StoreError::VorleNotFound>()) {
      return std::unexpected(JoinError(marked.error()));
    }
    auto rows = store.list_forgetting_vorles();
    if (!rows) return std::unexpected(JoinError(rows.error()));
    bool begun = std::any_of(rows->begin(), rows->end(),
                             [&](const store::JoinedVorle& r) { return r.vorle_id == id; });
    if (!begun) return std::unexpected(JoinError(marked.error()));
  }
  return complete_forget(store, secrets, data_folder, id);
}

// Only a failure to list the rows fails the whole call. Trouble with one vorle is added to the
// list and the loop moves on to the next.
std::expected<std::vector<ForgetFailure>, JoinError> finish_forgetting(
    store::StateStore& store, SecretStore& secrets, const fs::path& data_folder) {
  auto rows = store.list_forgetting_vorles();
  if (!rows) return std::unexpected(JoinError(rows.error()));
  std::vector<ForgetFailure> failures;
  for (auto& row : *rows) {
    auto name = shown_vorle_name(row.name, row.vorle_id);
    // The lock object lives to the end of this pass of the loop, so it spans the whole of
    // complete_forget.
    auto lock = try_lock_file(download_lock_path(data_folder, row.vorle_id));
    if (!lock) {
      failures.push_back({name, JoinError(LockError(lock.error()))});
      continue;
    }
    if (!*lock) continue;  // another program receives it now; a later start finishes it
    if (auto r = complete_forget(store, secrets, data_folder, row.vorle_id); !r) {
      failures.push_back({name, r.error()});
    }
  }
  return failures;
}

}  // namespace brennoak::core::received
