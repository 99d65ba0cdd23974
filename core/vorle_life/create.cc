/*
 * Makes a vorle's signing, vorle and node keys, writes them to the key store and then adds the
 * database row. The keys go first, so a row is added only once its keys are stored; a failure of
 * either step deletes the entries written so far and returns that failure.
 */
#include "core/vorle_life/vorle_life.h"

#include <sodium.h>

#include <vector>

#include "platform/log/log.h"

namespace brennoak::core {
namespace {

constexpr const char* kCreateTarget = "brennoak_core::vorle_life";

std::array<std::uint8_t, 32> random_vorle_key() {
  std::array<std::uint8_t, 32> out{};
  randombytes_buf(out.data(), out.size());
  return out;
}

// Deletes what a failed make wrote; a failure here is only logged, the first error stands.
void delete_secrets(SecretStore& secrets, const std::vector<SecretName>& names) {
  for (const auto& name : names) {
    if (auto r = secrets.delete_entry(name); !r) {
      log::warn(kCreateTarget, "the keys of a failed new vorle could not be deleted",
                {{"error", r.error().message()}});
      return;
    }
  }
}

}  // namespace

// sodium_memzero is not optimised away, as a plain memset before the end of the object's life
// could be.
NewVorle::~NewVorle() { sodium_memzero(vorle_key.data(), vorle_key.size()); }

std::expected<NewVorle, KeyError> create_vorle(
    store::StateStore& store, SecretStore& secrets, const std::filesystem::path& root_path,
    const std::string& name, store::OwningProgram kind,
    const std::optional<std::filesystem::path>& image_path) {
  // Gives 1 when the library is already set up, so only a negative value is a failure; the random
  // calls below need it done.
  if (sodium_init() < 0) {
    return std::unexpected(
        KeyError(SecretStoreError::backend(secrets.label(), "no random source")));
  }
  SigningKey signing = new_signing_key();
  VorleId id{signing.public_key()};
  auto vorle_key = random_vorle_key();
  auto node_seed = random_vorle_key();
  peer::SecretKey node_key{std::span<const std::uint8_t, 32>(node_seed)};
  // node_key has the seed now, so the loose copy is wiped.
  sodium_memzero(node_seed.data(), node_seed.size());

  // The entries hold only spans, so this copy, vorle_key and node_key must stay alive until the
  // loop has written them.
  const auto seed = signing.seed();
  const std::vector<std::pair<SecretName, std::span<const std::uint8_t>>> entries = {
      {SecretName::signing_key(id), std::span<const std::uint8_t>(seed)},
      {SecretName::vorle_key(id), std::span<const std::uint8_t>(vorle_key)},
      {SecretName::vorle_node_key(id), std::span<const std::uint8_t>(node_key.seed())},
  };
  std::vector<SecretName> written;
  for (const auto& [entry, value] : entries) {
    if (auto r = secrets.set(entry, value); !r) {
      delete_secrets(secrets, written);
      return std::unexpected(KeyError(r.error()));
    }
    // Noted only after success: if the second entry fails, just the first is deleted.
    written.push_back(entry);
  }

  store::OwnedVorle row;
  row.vorle_id = id;
  row.name = name;
  row.root_path = root_path;
  row.cipher = CipherId::XChaCha20Poly1305;
  row.last_signed_seq = 0;
  row.latest_record = std::nullopt;
  row.created_at_ms = system_time_ms();
  row.drive_letter = std::nullopt;
  row.latest_partial = false;
  row.node_id = NodeId{node_key.public_key().bytes};
  row.kind = kind;
  row.image_path = image_path;
  row.sharing_wanted = true;
  if (auto r = store.add_owned_vorle(row); !r) {
    delete_secrets(secrets, written);
    return std::unexpected(KeyError(r.error()));
  }
  return NewVorle{std::move(row), std::move(signing), vorle_key, std::move(node_key)};
}

}  // namespace brennoak::core
