/*
 * Finds the data folder, ties a new database to one secret store, and loads the keys a vorle is
 * served with. Every key loaded for serving passes through read_vorle_secret, which checks its
 * form; vorle_node_key then checks the endpoint key against the node id in the database. A missing
 * or wrong key ends in a KeyError, and no new key is made in its place. After a move between
 * secret stores, MovedKeysStore and old_keys_left_check take care of the copies left behind.
 */
#include "core/keys/keys.h"

#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <limits>

#include "core/paths/paths.h"
#include "platform/blake3/blake3.h"
#include "platform/log/log.h"

namespace brennoak::core {
namespace {

// Joins several lambdas into one callable for std::visit. message() and debug() have no catch-all
// lambda, so a new KeyError alternative does not compile until both handle it.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Escapes quotes and backslashes, nothing else: a"b becomes "a\"b", while a line break passes
// through as it is.
std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

const char* non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// The two blob-key contexts: fixed, of fixed widths (47 and 41 bytes), distinct from every other
// context of the system.
constexpr std::string_view kBlobCipherKeyContext = "brennoak 2024-05-01 vorle blob cipher key, v1.0";
constexpr std::string_view kNoncePrefixKeyContext = "brennoak 2024-05-01 blob nonce prefix, v1";
// Another wording gives other keys for the same vorle key, and blobs sealed earlier would no
// longer open. The asserts catch a changed length, not a changed letter.
static_assert(kBlobCipherKeyContext.size() == 47);
static_assert(kNoncePrefixKeyContext.size() == 41);

const std::string kOpenQuote = "\xe2\x80\x9c";
const std::string kCloseQuote = "\xe2\x80\x9d";

}  // namespace

// Both lambdas name the whole variant as their return type, because std::visit needs one common
// type from them.
KeyError::KeyError(const store::OpenError& e)
    : value(std::visit(Overloaded{
                           [](const store::OpenError::Io& io) -> decltype(value) {
                             return Io{io.path, io.source};
                           },
                           [](const store::StoreError& s) -> decltype(value) { return Store{s}; },
                       },
                       e.value)) {}

std::string KeyError::message() const {
  return std::visit(
      Overloaded{
          [](const NoHome&) { return std::string("cannot find your home folder ($HOME is not set)"); },
          [](const Io& e) { return "I/O error on " + e.path.string() + ": " + e.source.message(); },
          [](const KeyMissing& e) {
            return "the key " + e.name + " is missing from " + e.store +
                   ". It was created earlier and is needed by tickets you already shared; "
                   "Brennoak will not replace it. Restore it (e.g. unlock or restore your "
                   "keyring) and try again.";
          },
          [](const KeyDamaged& e) { return "the key " + e.name + " in " + e.store + " is damaged"; },
          [](const NodeKeyExists& e) {
            return e.store + " already holds a Brennoak node key, but the database at " +
                   e.database.string() +
                   " is new. Restore the database or remove the old key yourself; Brennoak will "
                   "not overwrite it.";
          },
          [](const OtherSecretStore& e) {
            return "this device keeps its keys in " + e.recorded + ", but this program uses " +
                   e.given +
                   "; keys made here would be where the database does not look for them. Use "
                   "the program that uses " +
                   e.recorded + ".";
          },
          [](const NodeKeyMismatch& e) {
            return "the network key of the vorle " + kOpenQuote + e.vorle + kCloseQuote +
                   " is not the one recorded for it; Brennoak will not use it (its links name "
                   "another). Restore the right key.";
          },
          [](const NoDeviceNodeKey& e) {
            return "the vorle " + kOpenQuote + e.vorle + kCloseQuote +
                   " uses this device's network key, but the database records none; the "
                   "database is inconsistent";
          },
          [](const Lock& e) { return e.error.message(); },
          [](const Store& e) { return e.error.message(); },
          [](const Secret& e) { return e.error.message(); },
      },
      value);
}

// When an inner error has no cause of its own, control falls through to nullopt, the same answer
// as for alternatives without an inner error.
std::optional<std::string> KeyError::cause() const {
  if (auto* io = get<Io>()) return io->source.message();
  if (auto* l = get<Lock>()) return l->error.cause();
  if (auto* s = get<Store>()) {
    if (auto source = s->error.source()) return source->message;
  }
  if (auto* s = get<Secret>()) {
    if (auto source = s->error.cause()) return source->message();
  }
  return std::nullopt;
}

std::string KeyError::debug() const {
  return std::visit(
      Overloaded{
          [](const NoHome& e) { return "NoHome(" + quote(e.variable) + ")"; },
          [](const Io& e) {
            return "Io { path: " + quote(e.path.string()) + ", source: " + quote(e.source.message()) +
                   " }";
          },
          [](const KeyMissing& e) {
            // The name goes in without quotes because it already has the form SecretName(...); the
            // store label is plain text and gets them.
            return "KeyMissing { name: " + e.name + ", store: " + quote(e.store) + " }";
          },
          [](const KeyDamaged& e) {
            return "KeyDamaged { name: " + e.name + ", store: " + quote(e.store) + " }";
          },
          [](const NodeKeyExists& e) {
            return "NodeKeyExists { store: " + quote(e.store) +
                   ", database: " + quote(e.database.string()) + " }";
          },
          [](const OtherSecretStore& e) {
            return "OtherSecretStore { recorded: " + quote(e.recorded) +
                   ", given: " + quote(e.given) + " }";
          },
          [](const NodeKeyMismatch& e) { return "NodeKeyMismatch { vorle: " + quote(e.vorle) + " }"; },
          [](const NoDeviceNodeKey& e) { return "NoDeviceNodeKey { vorle: " + quote(e.vorle) + " }"; },
          [](const Lock& e) { return "Lock(" + e.error.debug() + ")"; },
          [](const Store& e) { return "Store(" + e.error.debug() + ")"; },
          [](const Secret& e) { return "Secret(" + e.error.debug() + ")"; },
      },
      value);
}

std::expected<std::filesystem::path, KeyError> data_dir() {
  if (const char* dir = non_empty_env("BRENNOAK_DATA_DIR")) return std::filesystem::path(dir);
  if (auto xdg = xdg_base_folder("XDG_DATA_HOME")) return *xdg / "brennoak";
  // Reached when neither earlier variable gave a folder: an empty XDG_DATA_HOME and HOME=/h give
  // /h/.local/share/brennoak.
  if (const char* home = non_empty_env("HOME")) {
    return std::filesystem::path(home) / ".local/share/brennoak";
  }
  return std::unexpected(KeyError(KeyError::NoHome{}));
}

std::uint64_t system_time_ms() {
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  // Whole seconds and the remainder are converted apart, so overflow can be tested before it
  // happens. 1.234567 s splits into 1 s and 234567000 ns, which gives 1000 + 234 = 1234 ms.
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  auto s = static_cast<std::uint64_t>(secs.count());
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Dividing the limit keeps the test itself from wrapping; the subtraction in the last line
  // serves the same end for the addition.
  if (s > kMax / 1000) return kMax;
  std::uint64_t ms = s * 1000;
  auto extra = static_cast<std::uint64_t>(nanos / 1000000);
  return ms > kMax - extra ? kMax : ms + extra;
}

std::expected<void, KeyError> open_device(store::StateStore& store,
                                          const std::filesystem::path& data_dir,
                                          SecretStore& secrets, const SecretBackend& backend) {
  // The result nests two answers: an empty expected is a failed query, an empty optional inside it
  // a database without a device row. Only the second may lead to a set-up.
  auto device = store.device();
  if (!device) return std::unexpected(KeyError(device.error()));
  if (*device) {
    const SecretBackend& recorded = (*device)->secret_backend;
    if (recorded == backend) return {};
    return std::unexpected(KeyError(KeyError::OtherSecretStore{
        secret_backend_label(recorded), secret_backend_label(backend)}));
  }
  // A new database. A node key still in the store belongs to an earlier database that shared
  // tickets may name: it is never overwritten.
  auto old = secrets.get(SecretName::node_key());
  // A secret store that cannot be read stops the set-up here. Going on would treat "cannot tell"
  // as "no old key", and the row would tie the database to a store that may hold one.
  if (!old) return std::unexpected(KeyError(old.error()));
  if (old->has_value()) {
    return std::unexpected(
        KeyError(KeyError::NodeKeyExists{secrets.label(), data_dir / "state.sqlite"}));
  }
  store::DeviceRow row;
  // Without a device node id, a vorle that has none of its own cannot be loaded: vorle_node_key
  // answers NoDeviceNodeKey.
  row.node_id = std::nullopt;
  row.secret_backend = backend;
  row.created_at_ms = system_time_ms();
  if (auto r = store.create_device(row); !r) return std::unexpected(KeyError(r.error()));
  return {};
}

// Checks the entry before handing it out and wipes the buffer the store returned, on the
// wrong-length path as well as the good one. The returned array is a further copy of the secret,
// which the caller has to wipe.
std::expected<std::array<std::uint8_t, 32>, KeyError> read_vorle_secret(SecretStore& secrets,
                                                                        const SecretName& name) {
  auto value = secrets.get(name);
  if (!value) return std::unexpected(KeyError(value.error()));
  if (!value->has_value()) {
    return std::unexpected(KeyError(KeyError::KeyMissing{name.debug(), secrets.label()}));
  }
  SecretBytes& bytes = **value;
  // Must come before the copy: a 33-byte entry would write past the end of the array, and a
  // 31-byte one would leave its last byte unset.
  if (bytes.size() != 32) {
    sodium_memzero(bytes.data(), bytes.size());
    return std::unexpected(KeyError(KeyError::KeyDamaged{name.debug(), secrets.label()}));
  }
  std::array<std::uint8_t, 32> out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  sodium_memzero(bytes.data(), bytes.size());
  if (name.kind() == SecretName::Kind::SigningKey) {
    // A signing key is only this vorle's when its public half is the vorle id.
    auto key = SigningKey::from_seed(out);
    // The secret already sits in the result array here, so this failure has to wipe that as well
    // as the store's buffer.
    if (key.public_key() != name.vorle_id().bytes) {
      sodium_memzero(out.data(), out.size());
      return std::unexpected(KeyError(KeyError::KeyDamaged{name.debug(), secrets.label()}));
    }
  }
  return out;
}

// Declaring a destructor leaves the struct without an implicit move constructor, so returning one
// copies it. Each copy wipes its own vorle key when it goes; the two key objects are left to their
// own types.
VorleKeys::~VorleKeys() { sodium_memzero(vorle_key.data(), vorle_key.size()); }

// Reads the signing key, then the vorle key, then the endpoint key, and stops at the first
// failure. A missing or foreign signing key is therefore reported before another entry is asked
// for.
std::expected<VorleKeys, KeyError> vorle_node_key(store::StateStore& store, SecretStore& secrets,
                                                  const store::OwnedVorle& row) {
  auto signing = read_vorle_secret(secrets, SecretName::signing_key(row.vorle_id));
  if (!signing) return std::unexpected(signing.error());
  auto vorle_key = read_vorle_secret(secrets, SecretName::vorle_key(row.vorle_id));
  if (!vorle_key) return std::unexpected(vorle_key.error());

  NodeId expected;
  std::optional<SecretName> node_name;
  // The row decides which endpoint the vorle uses: with a node id of its own the key lies under
  // the vorle's name, otherwise the device's id and key stand in. The id and the entry name must
  // come from the same branch, or the comparison below would set unrelated keys side by side.
  if (row.node_id) {
    expected = *row.node_id;
    node_name = SecretName::vorle_node_key(row.vorle_id);
  } else {
    auto device = store.device();
    if (!device) return std::unexpected(KeyError(device.error()));
    if (!*device || !(*device)->node_id) {
      return std::unexpected(KeyError(KeyError::NoDeviceNodeKey{row.name}));
    }
    expected = *(*device)->node_id;
    node_name = SecretName::node_key();
  }
  auto node_seed = read_vorle_secret(secrets, *node_name);
  if (!node_seed) return std::unexpected(node_seed.error());
  peer::SecretKey node_key(*node_seed);
  // Wiped before the comparison, so the mismatch return leaves no seed behind in this array.
  sodium_memzero(node_seed->data(), node_seed->size());
  // read_vorle_secret compares public halves for signing keys only. An endpoint key of the right
  // length but from another endpoint passes there and is caught here.
  if (node_key.public_key().bytes != expected.bytes) {
    return std::unexpected(KeyError(KeyError::NodeKeyMismatch{row.name}));
  }
  // The endpoint key is moved from, so its check has to stand before this line.
  VorleKeys keys{row, SigningKey::from_seed(*signing), *vorle_key, std::move(node_key)};
  sodium_memzero(signing->data(), signing->size());
  sodium_memzero(vorle_key->data(), vorle_key->size());
  return keys;
}

std::shared_ptr<const Cipher> derive_blob_keys(CipherId cipher,
                                               const std::array<std::uint8_t, 32>& vorle_key) {
  // Every cipher id but XChaCha20-Poly1305 ends here, and the vorle key then plays no part in the
  // result.
  if (cipher != CipherId::XChaCha20Poly1305) return make_none_cipher();
  // The same vorle key under two contexts gives two independent keys, so one value never serves as
  // both cipher key and nonce key.
  CipherKey cipher_key = blake3::derive_key(kBlobCipherKeyContext, vorle_key);
  CipherKey nonce_key = blake3::derive_key(kNoncePrefixKeyContext, vorle_key);
  auto out = make_xchacha_cipher(cipher_key, nonce_key);
  sodium_memzero(cipher_key.data(), cipher_key.size());
  sodium_memzero(nonce_key.data(), nonce_key.size());
  return out;
}

std::expected<void, SecretStoreError> MovedKeysStore::delete_entry(const SecretName& name) {
  // The new store goes first: if it refuses, the old copy is untouched and the caller learns that
  // the key is still there.
  if (auto r = new_->delete_entry(name); !r) return r;
  if (auto r = old_->delete_entry(name); !r) {
    log::warn("brennoak_core::keys", "an old copy of a deleted key stays in the login keychain",
              {log::field("error", r.error().message())});
  }
  return {};
}

// Works in three passes: gather every entry name the database implies, compare old and new values,
// then delete. A run that broke off can be repeated, since names already gone from the old store
// are skipped.
std::expected<void, KeyError> old_keys_left_check(store::StateStore& store, SecretStore& old_store,
                                                  SecretStore& new_store) {
  auto left = store.old_keys_left();
  if (!left) return std::unexpected(KeyError(left.error()));
  if (!*left) return {};
  std::vector<SecretName> names{SecretName::node_key()};
  // Vorles being removed are listed too, as their keys may still lie in the old store. Leaving
  // them out would clear the record while those copies remain. The same holds for the forgetting
  // list below.
  for (auto list : {&store::StateStore::list_owned_vorles, &store::StateStore::list_removing_vorles}) {
    auto rows = (store.*list)();
    if (!rows) return std::unexpected(KeyError(rows.error()));
    for (const auto& row : *rows) {
      names.push_back(SecretName::signing_key(row.vorle_id));
      names.push_back(SecretName::vorle_key(row.vorle_id));
      if (row.node_id) names.push_back(SecretName::vorle_node_key(row.vorle_id));
    }
  }
  for (auto list : {&store::StateStore::list_joined_vorles, &store::StateStore::list_forgetting_vorles}) {
    auto rows = (store.*list)();
    if (!rows) return std::unexpected(KeyError(rows.error()));
    for (const auto& row : *rows) {
      names.push_back(SecretName::vorle_ticket(row.vorle_id));
      names.push_back(SecretName::reader_key(row.vorle_id));
    }
  }
  // Every old copy is checked against the new one before any is deleted: an old copy is the
  // only one until the new store is known to hold it.
  std::vector<SecretName> doomed;
  for (const auto& name : names) {
    auto old_value = old_store.get(name);
    if (!old_value) return std::unexpected(KeyError(old_value.error()));
    if (!*old_value) continue;
    auto new_value = new_store.get(name);
    if (!new_value) return std::unexpected(KeyError(new_value.error()));
    // The first half guards the dereference; a key absent from the new store and one with other
    // bytes both count as not the same.
    const bool same = *new_value && **new_value == **old_value;
    // Both values are wiped before the mismatch return, so neither outcome of the comparison
    // leaves them in memory here.
    sodium_memzero((*old_value)->data(), (*old_value)->size());
    if (*new_value) sodium_memzero((*new_value)->data(), (*new_value)->size());
    if (!same) return std::unexpected(KeyError(KeyError::KeyMissing{name.debug(), new_store.label()}));
    doomed.push_back(name);
  }
  for (const auto& name : doomed) {
    if (auto r = old_store.delete_entry(name); !r) return std::unexpected(KeyError(r.error()));
  }
  // Comes last: if a delete fails, the record still says that old copies are left, and the next
  // call takes up the rest.
  if (auto r = store.move_to_protected_keychain(false); !r) return std::unexpected(KeyError(r.error()));
  return {};
}

}  // namespace brennoak::core
