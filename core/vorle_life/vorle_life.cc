/*
 * Removes a vorle, swaps its link for a new one, and finishes at a later start what either of them
 * left undone. The state that survives an interruption is in the database: a removing mark, which
 * remove_vorle sets and finish_old_links works through, and a retired row, which change_link
 * creates and retire_old_links works through. An old link's secrets are dropped only after
 * rewrite_drive_marker has confirmed the new id, or when no owned vorle follows from that link. In
 * the two finishing functions a failed list query ends the call, while trouble with a single vorle
 * is collected and the loop goes on.
 */
#include "core/vorle_life/vorle_life.h"

#include <sodium.h>

#include <chrono>
#include <optional>
#include <set>

#include "core/lock_file/lock_file.h"
#include "platform/log/log.h"

namespace brennoak::core {
namespace {

constexpr const char* kTarget = "brennoak_core::vorle_life";

void warn(const std::string& message, const std::string& error) {
  brennoak::log::warn(kTarget, message, {{"message", message}, {"error", error}});
}

// A clock set before 1970 gives a negative count; it becomes 0, because casting -1 to unsigned
// would give 18446744073709551615.
std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::array<std::uint8_t, 32> random_key() {
  std::array<std::uint8_t, 32> key{};
  ::randombytes_buf(key.data(), key.size());
  return key;
}

// Every deletion of a link's secrets in this code goes by this list. A further key must be added
// both here and to secrets_to_write in change_link, or it would stay behind in the secret store.
std::vector<SecretName> key_names(const VorleId& id) {
  return {SecretName::signing_key(id), SecretName::vorle_key(id), SecretName::vorle_node_key(id)};
}

// The old link's keys, then its cache folder, then its retired row; the first failure stops.
std::expected<void, VorleLifeError> drop_old_link(store::StateStore& store, SecretStore& secrets,
                                                  const std::filesystem::path& data_dir,
                                                  const VorleId& old_id) {
  for (const auto& name : key_names(old_id)) {
    if (auto r = secrets.delete_entry(name); !r) return std::unexpected(VorleLifeError(r.error()));
  }
  if (auto r = remove_vorle_cache(data_dir, old_id); !r) return std::unexpected(r.error());
  // The retired row goes last because it is what retire_old_links finds the link by; if a key or
  // the cache could not be deleted, the row is still there for another try.
  if (auto r = store.forget_retired(old_id); !r) return std::unexpected(VorleLifeError(r.error()));
  return {};
}

}  // namespace

std::expected<void, VorleLifeError> remove_vorle(store::StateStore& store, SecretStore& secrets,
                                                 const std::filesystem::path& data_dir,
                                                 const VorleId& id, const RemovalHook& hook) {
  using E = VorleLifeError;
  auto live = store.owned_vorle(id);
  if (!live) return std::unexpected(E(live.error()));
  // The lookup answers nothing for an unknown id and also for a vorle already marked, so a second
  // removal ends here.
  if (!*live) return std::unexpected(E(vorle_life_error::NotFound{}));
  // The mark comes before any deletion: if the process dies after this line, finish_old_links
  // still finds the vorle.
  if (auto r = store.mark_removing(id); !r) return std::unexpected(E(r.error()));
  // Once marked, the vorle is no longer answered by owned_vorle, so its row is fetched from the
  // removing list.
  auto removing = store.list_removing_vorles();
  if (!removing) return std::unexpected(E(removing.error()));
  for (const auto& row : *removing) {
    if (row.vorle_id == id) return delete_vorle_folder(store, secrets, data_dir, row, hook);
  }
  return std::unexpected(E(vorle_life_error::NotFound{}));
}

std::expected<NewVorle, VorleLifeError> change_link(store::StateStore& store, SecretStore& secrets,
                                                    const std::filesystem::path& data_dir,
                                                    const VorleId& id) {
  using E = VorleLifeError;
  auto old = store.owned_vorle(id);
  if (!old) return std::unexpected(E(old.error()));
  if (!*old) return std::unexpected(E(vorle_life_error::NotFound{}));
  const store::OwnedVorle& old_row = **old;

  auto node_seed = random_key();
  // Starts from a copy of the old row, so name, folder and whatever else does not belong to the
  // link carry over; the fields that do are overwritten further down.
  NewVorle made{old_row, new_signing_key(), random_key(),
                peer::SecretKey{std::span<const std::uint8_t, 32>(node_seed)}};
  // Must stay after made is built, which reads the seed. Unlike a plain memset, sodium_memzero is
  // not optimised away.
  sodium_memzero(node_seed.data(), node_seed.size());
  const VorleId new_id{made.signing_key.public_key()};
  const NodeId new_node{made.node_key.public_key().bytes};

  // The spans below only point at the key bytes, so this local and made have to outlive the loop.
  const auto seed = made.signing_key.seed();
  const std::pair<SecretName, std::span<const std::uint8_t>> secrets_to_write[] = {
      {SecretName::signing_key(new_id), seed},
      {SecretName::vorle_key(new_id), made.vorle_key},
      {SecretName::vorle_node_key(new_id), std::span<const std::uint8_t>(made.node_key.seed())},
  };
  // A failure is kept rather than returned at once, so that a refused secret and a refused
  // database switch go through the same cleanup.
  std::optional<E> failed;
  for (const auto& [name, value] : secrets_to_write) {
    if (auto r = secrets.set(name, value); !r) {
      failed = E(r.error());
      break;
    }
  }

  made.row.vorle_id = new_id;
  made.row.node_id = new_node;
  // The sequence belongs to the id: the new one has signed nothing yet, so it starts at 0 with no
  // latest record.
  made.row.last_signed_seq = 0;
  made.row.latest_record.reset();
  made.row.latest_partial = false;
  if (!failed) {
    // The point of no return: before it the old link is the valid one, after it the new one is.
    if (auto r = store.replace_link(id, made.row, now_ms()); !r) failed = E(r.error());
  }
  if (failed) {
    // Goes through all three names even if fewer were written: when the second set is refused,
    // only the signing key is there to delete. A failing delete is logged and ends the cleanup,
    // and the caller still gets the first error.
    for (const auto& name : key_names(new_id)) {
      if (auto r = secrets.delete_entry(name); !r) {
        warn("the keys of a failed new link could not be deleted", r.error().message());
        break;
      }
    }
    return std::unexpected(*failed);
  }

  // The new link exists from here on; what fails below is finished at the next start.
  auto confirmed = [&]() -> std::expected<bool, E> {
    // Inside the lambda a failed list query becomes a value to log. Returning it from change_link
    // would lose the keys of a link that already exists.
    auto retired = store.list_retired_vorles();
    if (!retired) return std::unexpected(E(retired.error()));
    auto owned = store.list_owned_vorles();
    if (!owned) return std::unexpected(E(owned.error()));
    auto removing = store.list_removing_vorles();
    if (!removing) return std::unexpected(E(removing.error()));
    owned->insert(owned->end(), removing->begin(), removing->end());
    return rewrite_drive_marker(made.row, *retired, *owned);
  }();
  // There are three outcomes: an error is logged, true drops the old link now, and false, as with
  // an unplugged folder, keeps the old link without a word for retire_old_links.
  if (!confirmed) {
    warn("the vorle's marker names its old link until the next start", confirmed.error().message());
  } else if (*confirmed) {
    if (auto r = drop_old_link(store, secrets, data_dir, id); !r) {
      warn("the old link's keys are deleted at the next start", r.error().message());
    }
  }
  return made;
}

std::expected<LifeFailures, VorleLifeError> finish_old_links(store::StateStore& store,
                                                             SecretStore& secrets,
                                                             const std::filesystem::path& data_dir,
                                                             const RemovalHook& hook) {
  auto removing = store.list_removing_vorles();
  if (!removing) return std::unexpected(VorleLifeError(removing.error()));
  LifeFailures failures;
  for (const auto& row : *removing) {
    // The lock lives for one turn of the loop, so each vorle is released before the next is tried.
    // An error in taking it is recorded for this vorle only.
    auto lock = try_lock_file(share_lock_path(data_dir, row.vorle_id));
    if (!lock) {
      failures.emplace_back(row.name, VorleLifeError(LockError(lock.error())));
      continue;
    }
    if (!*lock) continue;  // another program works on it; a later start finishes it
    if (auto r = delete_vorle_folder(store, secrets, data_dir, row, hook); !r) {
      failures.emplace_back(row.name, r.error());
    }
  }
  return failures;
}

std::expected<LifeFailures, VorleLifeError> retire_old_links(store::StateStore& store,
                                                             SecretStore& secrets,
                                                             const std::filesystem::path& data_dir) {
  using E = VorleLifeError;
  auto retired = store.list_retired_vorles();
  if (!retired) return std::unexpected(E(retired.error()));
  auto owned = store.list_owned_vorles();
  if (!owned) return std::unexpected(E(owned.error()));
  // Markers are told apart from every owned id, those being removed included.
  auto removing = store.list_removing_vorles();
  if (!removing) return std::unexpected(E(removing.error()));
  // A copy, because owned itself must keep only the live vorles: the marker loop and owner_of
  // below rely on that.
  std::vector<store::OwnedVorle> every = *owned;
  every.insert(every.end(), removing->begin(), removing->end());

  LifeFailures failures;
  std::set<VorleId> confirmed;
  for (const auto& row : *owned) {
    auto r = rewrite_drive_marker(row, *retired, every);
    if (!r) {
      failures.emplace_back(row.name, r.error());
    } else if (*r) {
      confirmed.insert(row.vorle_id);
    }
  }

  // Answers a pointer into owned, which is not changed after this. A vorle being removed is not
  // found here, so its old links count as having no owner.
  auto owner_of = [&](const VorleId& id) -> const store::OwnedVorle* {
    for (const auto& v : *owned) {
      if (v.vorle_id == id) return &v;
    }
    return nullptr;
  };
  // Follows replaced_by until it meets an owned vorle. With A replaced by B and B by C, link A
  // starts at B, finds B's retired row, moves to C and stops there. The step limit is the number
  // of retired rows, so rows that point at each other in a circle cannot loop forever.
  for (const auto& link : *retired) {
    VorleId at = link.replaced_by;
    const store::OwnedVorle* owner = owner_of(at);
    for (std::size_t steps = 0; owner == nullptr && steps < retired->size(); ++steps) {
      const store::RetiredVorle* next = nullptr;
      for (const auto& r : *retired) {
        if (r.vorle_id == at) {
          next = &r;
          break;
        }
      }
      // The chain ends at an id that is neither owned nor retired; owner stays null and the link
      // is dropped below.
      if (next == nullptr) break;
      at = next->replaced_by;
      owner = owner_of(at);
    }
    // The retired row stays too, so the next call tries again. Without an owner there is no marker
    // to wait for.
    if (owner != nullptr && !confirmed.contains(owner->vorle_id)) continue;  // may carry the old id
    if (auto r = drop_old_link(store, secrets, data_dir, link.vorle_id); !r) {
      std::string label = owner ? owner->name + "'s old link" : "a removed vorle's old link";
      failures.emplace_back(std::move(label), r.error());
    }
  }
  return failures;
}

}  // namespace brennoak::core
