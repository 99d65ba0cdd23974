/*
 * Turns entry names and store errors into text, tests a store with a throw-away entry, and
 * implements the in-memory store. SecretName::text() and SecretName::parse() are two halves of one
 * format and have to change together. The in-memory store files its entries under that text, and
 * one mutex guards its entries, faults and call log. keyring_health_check works through the
 * SecretStore interface alone, so it runs the same way on the in-memory store as on a real one.
 */
#include "core/secret/secret.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>

#include "platform/encoding/hex.h"

namespace brennoak::core {
namespace {

// getrandom may deliver fewer bytes than asked for, so the loop goes on from `done` until the span
// is full. An empty span returns at once.
void fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal interrupted the call before it gave any bytes, so the same request is made again.
      if (errno == EINTR) continue;
      std::abort();  // no random source: nothing safe can be done
    }
    done += static_cast<std::size_t>(n);
  }
}

// Puts the text in quotes and escapes quotes and backslashes, so a"b becomes "a\"b". Other
// characters, line breaks included, pass through as they are.
std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// The id stays all-zero for this kind; the eight bytes in check_ are what tells two such names
// apart.
SecretName SecretName::health_check(const std::array<std::uint8_t, 8>& bytes) {
  SecretName name(Kind::HealthCheck);
  name.check_ = bytes;
  return name;
}

// Accepts exactly the texts that text() can produce. Hex parts are decoded and encoded again, and
// a different spelling of the same bytes is refused, so no two texts give the same name.
std::optional<SecretName> SecretName::parse(std::string_view text) {
  if (text == "node-key") return node_key();
  if (text.starts_with("health-check/")) {
    // 13 is the length of "health-check/"; the rest must be the 16 digits of eight bytes.
    std::string_view digits = text.substr(13);
    auto bytes = encoding::from_hex_array<8>(digits);
    if (!bytes || encoding::to_hex(*bytes) != digits) return std::nullopt;
    return health_check(*bytes);
  }
  // "vorle/" takes 6 characters and the id 64, so the second slash is at index 70 and the text
  // needs at least 71. The size test has to come before text[70] is read. A text of exactly 71
  // characters has an empty kind and falls through to nullopt at the end.
  if (!text.starts_with("vorle/") || text.size() < 6 + 64 + 1 || text[6 + 64] != '/') {
    return std::nullopt;
  }
  std::string_view hex = text.substr(6, 64);
  auto id = VorleId::from_hex(hex);
  if (!id || id->to_hex() != hex) return std::nullopt;  // lower case only
  std::string_view kind = text.substr(6 + 64 + 1);
  if (kind == "node-key") return vorle_node_key(*id);
  if (kind == "signing-key") return signing_key(*id);
  if (kind == "vorle-key") return vorle_key(*id);
  if (kind == "ticket") return vorle_ticket(*id);
  if (kind == "reader-key") return reader_key(*id);
  return std::nullopt;
}

// Stores look entries up by this text, so changing one of these strings would make entries already
// written under it impossible to find.
std::string SecretName::text() const {
  switch (kind_) {
    case Kind::NodeKey:
      return "node-key";
    case Kind::VorleNodeKey:
      return "vorle/" + vorle_.to_hex() + "/node-key";
    case Kind::SigningKey:
      return "vorle/" + vorle_.to_hex() + "/signing-key";
    case Kind::VorleKey:
      return "vorle/" + vorle_.to_hex() + "/vorle-key";
    case Kind::VorleTicket:
      return "vorle/" + vorle_.to_hex() + "/ticket";
    case Kind::ReaderKey:
      return "vorle/" + vorle_.to_hex() + "/reader-key";
    case Kind::HealthCheck:
      return "health-check/" + encoding::to_hex(check_);
  }
  return {};
}

// Each kind reads just the fields it needs, so whoever builds an error by hand must fill those:
// InsecurePermissions, for one, needs path and mode.
std::string SecretStoreError::message() const {
  switch (kind) {
    case Kind::Unavailable:
      return "no secure storage available (" + store + "): " + reason;
    case Kind::AccessDenied:
      return "access to " + store + " was denied or it is locked: " + reason;
    case Kind::UserDenied:
      return "you chose Deny, so Brennoak could not read its keys in " + store;
    case Kind::NotDurable:
      return store + " does not keep secrets across restarts, so keys would be lost";
    case Kind::Unreliable:
      return store + " did not give back what was written to it: " + reason;
    case Kind::WrongPassphraseOrDamaged:
      return "wrong passphrase, or the key file is damaged";
    case Kind::EmptyPassphrase:
      return "the passphrase must not be empty";
    case Kind::InsecurePermissions: {
      char octal[16];
      // Octal is the form chmod uses, so 0644 prints as 644. A 32-bit value has at most 11 octal
      // digits, which fits the buffer with its end mark.
      std::snprintf(octal, sizeof octal, "%o", mode);
      return path.string() + " can be read by other users (mode " + octal +
             "); run: chmod 600 " + path.string();
    }
    case Kind::NotAKeyFile:
      return path.string() + " is not a Brennoak key file";
    case Kind::UnsupportedKeyFileVersion:
      // to_string turns the one-byte version into a number, so 3 prints as "3"; appended directly
      // it would be taken as a character.
      return path.string() + " was written by a newer version of Brennoak (format " +
             std::to_string(version) + "); update Brennoak";
    case Kind::InvalidKeyFileParams:
      return "key file parameters are out of range: " + reason;
    case Kind::Backend:
      return store + " failed: " + reason;
    case Kind::Io:
      return "I/O error on " + path.string() + ": " + source.message();
  }
  return {};
}

std::optional<std::error_code> SecretStoreError::cause() const {
  if (kind == Kind::Io) return source;
  return std::nullopt;
}

std::string SecretStoreError::debug() const {
  switch (kind) {
    case Kind::Unavailable:
      return "Unavailable { store: " + quote(store) + ", reason: " + quote(reason) + " }";
    case Kind::AccessDenied:
      return "AccessDenied { store: " + quote(store) + ", reason: " + quote(reason) + " }";
    case Kind::UserDenied:
      return "UserDenied { store: " + quote(store) + " }";
    case Kind::NotDurable:
      return "NotDurable { store: " + quote(store) + " }";
    case Kind::Unreliable:
      return "Unreliable { store: " + quote(store) + ", reason: " + quote(reason) + " }";
    case Kind::WrongPassphraseOrDamaged:
      return "WrongPassphraseOrDamaged";
    case Kind::EmptyPassphrase:
      return "EmptyPassphrase";
    case Kind::InsecurePermissions:
      // The mode is decimal here, unlike in message(): 0644 comes out as 420.
      return "InsecurePermissions { path: " + quote(path.string()) +
             ", mode: " + std::to_string(mode) + " }";
    case Kind::NotAKeyFile:
      return "NotAKeyFile { path: " + quote(path.string()) + " }";
    case Kind::UnsupportedKeyFileVersion:
      return "UnsupportedKeyFileVersion { path: " + quote(path.string()) +
             ", version: " + std::to_string(version) + " }";
    case Kind::InvalidKeyFileParams:
      return "InvalidKeyFileParams(" + quote(reason) + ")";
    case Kind::Backend:
      return "Backend { store: " + quote(store) + ", reason: " + quote(reason) + " }";
    case Kind::Io:
      return "Io { path: " + quote(path.string()) + ", source: " + quote(source.message()) + " }";
  }
  return {};
}

std::expected<void, SecretStoreError> keyring_health_check(SecretStore& store) {
  // This comes before any write, so a store that would lose its contents is not touched.
  if (store.check()) return std::unexpected(SecretStoreError::not_durable(store.label()));
  std::array<std::uint8_t, 8> name_bytes;
  SecretBytes value(32);
  // The random name keeps the test entry apart from real entries and from another check running at
  // the same time.
  fill_random(name_bytes);
  fill_random(value);
  const SecretName name = SecretName::health_check(name_bytes);

  if (auto r = store.set(name, value); !r) return std::unexpected(r.error());
  auto got = store.get(name);
  // The entry is deleted before the result of the read is judged, so the early returns below do
  // not leave it behind. If both calls failed, the error of the read is the one reported.
  auto deleted = store.delete_entry(name);
  if (!got) return std::unexpected(got.error());
  if (!got->has_value()) {
    return std::unexpected(SecretStoreError::unreliable(
        store.label(), "a test entry was written but could not be found"));
  }
  if (**got != value) {
    return std::unexpected(SecretStoreError::unreliable(
        store.label(), "a test entry came back with different content"));
  }
  if (!deleted) return std::unexpected(deleted.error());
  // A delete that reports success is not taken at its word: a second read has to find nothing.
  auto again = store.get(name);
  if (!again) return std::unexpected(again.error());
  if (again->has_value()) {
    return std::unexpected(
        SecretStoreError::unreliable(store.label(), "a deleted test entry is still there"));
  }
  return {};
}

bool MemorySecretStore::check() const {
  std::lock_guard lock(mutex_);
  return faults_.not_durable;
}

std::expected<void, SecretStoreError> MemorySecretStore::set(const SecretName& name,
                                                             std::span<const std::uint8_t> value) {
  std::lock_guard lock(mutex_);
  // The call is logged before the faults are looked at, so calls() also lists calls that failed.
  // With drop_writes an earlier value under the name stays as it was.
  calls_.push_back("set " + name.text());
  if (faults_.fail_set) return std::unexpected(*faults_.fail_set);
  if (!faults_.drop_writes) entries_[name.text()] = SecretBytes(value.begin(), value.end());
  return {};
}

std::expected<std::optional<SecretBytes>, SecretStoreError> MemorySecretStore::get(
    const SecretName& name) {
  std::lock_guard lock(mutex_);
  calls_.push_back("get " + name.text());
  if (faults_.fail_get) return std::unexpected(*faults_.fail_get);
  auto it = entries_.find(name.text());
  if (it == entries_.end()) return std::optional<SecretBytes>{};
  // The fault works on a copy, so the stored entry keeps its right bytes. Flipping the lowest bit
  // turns a last byte of 0x02 into 0x03; an empty value has no byte to change and comes back as it
  // is.
  SecretBytes out = it->second;
  if (faults_.flip_reads && !out.empty()) out.back() ^= 0x01;
  return std::optional<SecretBytes>{std::move(out)};
}

std::expected<void, SecretStoreError> MemorySecretStore::delete_entry(const SecretName& name) {
  std::lock_guard lock(mutex_);
  calls_.push_back("delete " + name.text());
  if (faults_.fail_delete) return std::unexpected(*faults_.fail_delete);
  // Erasing a name that is not in the map does nothing, which gives the no-error answer for
  // missing entries.
  if (!faults_.keep_deleted) entries_.erase(name.text());
  return {};
}

// Replaces all faults at once, so a flag left out goes back to its default. Entries and the call
// log stay.
void MemorySecretStore::set_faults(Faults faults) {
  std::lock_guard lock(mutex_);
  faults_ = std::move(faults);
}

std::vector<std::string> MemorySecretStore::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // The map is sorted by name, so the order does not depend on the order of the writes.
  for (const auto& [name, value] : entries_) out.push_back(name);
  return out;
}

std::vector<std::string> MemorySecretStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace brennoak::core
