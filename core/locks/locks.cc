/*
 * Turns plain lock files into the locks that sharing, downloading and setup need, and words the
 * errors for when another program holds one. Sharing goes through lock_for_sharing: it reads the
 * vorle's row, takes the share lock, reads the row again and, for a row without a node id, also
 * takes the one node-key lock. The locks travel back inside the result, so they last as long as
 * the caller keeps it. Every failure on the way returns early, and the locks taken so far are
 * released as their locals are destroyed.
 */
#include "core/locks/locks.h"

#include <chrono>
#include <thread>

namespace brennoak::core {
namespace {

// Puts a backslash before quotes and backslashes only, so a"b becomes "a\"b"; other characters
// pass unchanged.
std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Merges several lambdas into one callable, so that std::visit picks the one that fits the
// alternative held. An alternative without a lambda fails to compile, so a new error kind must be
// added to both visits below.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for clang 16, which deduces no aggregate's arguments by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string LockError::message() const {
  return std::visit(
      Overloaded{
          [](const VorleInUse& e) {
            // The escapes are the UTF-8 bytes of the curly quotes around the name.
            return "the vorle \xe2\x80\x9c" + e.name +
                   "\xe2\x80\x9d is already being shared on this device (by another `brennoak "
                   "share` or the app)";
          },
          [](const NodeKeyInUse& e) {
            std::string who = e.shared ? "the older vorle \xe2\x80\x9c" + *e.shared +
                                             "\xe2\x80\x9d is being shared"
                                       : std::string("another older vorle is being shared");
            return who +
                   "; vorles made before this version of Brennoak share one network identity, so "
                   "only one of them is shared at a time. Stop it first.";
          },
          [](const KeyFileInUse&) {
            return std::string(
                "another Brennoak program is using the key file; with a key file, one program "
                "at a time (stop the other one first)");
          },
          [](const SetupInUse&) {
            return std::string("another Brennoak program is setting up; try again in a moment");
          },
          [](const DownloadInUse&) {
            return std::string(
                "this vorle is already being downloaded on this device (by another `brennoak "
                "get` or the app)");
          },
          [](const Io& e) { return "I/O error on " + e.path.string() + ": " + e.source.message(); },
          [](const Store& e) { return e.error.message(); },
      },
      value);
}

// Only the I/O and store kinds can have an underlying cause; the in-use kinds are complete in
// themselves and give nullopt.
std::optional<std::string> LockError::cause() const {
  if (auto* io = get<Io>()) return io->source.message();
  if (auto* s = get<Store>()) {
    if (auto source = s->error.source()) return source->message;
  }
  return std::nullopt;
}

std::string LockError::debug() const {
  return std::visit(
      Overloaded{
          [](const VorleInUse& e) { return "VorleInUse { name: " + quote(e.name) + " }"; },
          [](const NodeKeyInUse& e) {
            return "NodeKeyInUse { shared: " +
                   (e.shared ? "Some(" + quote(*e.shared) + ")" : std::string("None")) + " }";
          },
          [](const KeyFileInUse&) { return std::string("KeyFileInUse"); },
          [](const SetupInUse&) { return std::string("SetupInUse"); },
          [](const DownloadInUse&) { return std::string("DownloadInUse"); },
          [](const Io& e) {
            return "Io { path: " + quote(e.path.string()) + ", source: " + quote(e.source.message()) +
                   " }";
          },
          [](const Store& e) { return "Store(" + e.error.debug() + ")"; },
      },
      value);
}

std::expected<LockFile, LockError> setup_lock(const std::filesystem::path& data_dir) {
  auto lock = try_lock_file(data_dir / "setup.lock");
  // The outer layer says whether the lock call worked, the inner one whether the lock was free.
  if (!lock) return std::unexpected(LockError(lock.error()));
  if (!*lock) return std::unexpected(LockError(LockError::SetupInUse{}));
  return std::move(**lock);
}

std::expected<LockFile, LockError> share_lock(const std::filesystem::path& data_dir, const VorleId& id,
                                              const std::string& name) {
  // Tries twice because node_key_lock briefly takes other vorles' share locks while probing; the
  // pause gives such a short hold time to pass.
  auto lock = try_lock_file_twice(share_lock_path(data_dir, id));
  if (!lock) return std::unexpected(LockError(lock.error()));
  if (!*lock) return std::unexpected(LockError(LockError::VorleInUse{name}));
  return std::move(**lock);
}

// Expects the caller to hold the share lock of row already, as lock_for_sharing does. On failure
// it spends extra work on finding a name for the message.
std::expected<LockFile, LockError> node_key_lock(const std::filesystem::path& data_dir,
                                                 store::StateStore& store,
                                                 const store::OwnedVorle& row) {
  auto lock = try_lock_file(data_dir / "node-key.lock");
  if (!lock) return std::unexpected(LockError(lock.error()));
  if (*lock) return std::move(**lock);
  // Held elsewhere: name the older vorle being shared, when one is.
  auto vorles = store.list_owned_vorles();
  if (!vorles) return std::unexpected(LockError(vorles.error()));
  for (const auto& other : *vorles) {
    // A vorle with its own node id doesn't use the common key, so it can't be the holder. The row
    // itself must be skipped: its share lock is held by the caller, so the probe would find it
    // taken and name the very vorle being started.
    if (other.node_id || other.vorle_id == row.vorle_id) continue;
    // A probe only: if the lock was free, it is released again at the end of this round.
    auto share = try_lock_file(share_lock_path(data_dir, other.vorle_id));
    if (!share) return std::unexpected(LockError(share.error()));
    if (!*share) return std::unexpected(LockError(LockError::NodeKeyInUse{other.name}));
  }
  // No other share lock was found taken, for instance because the holder has just stopped, so the
  // error carries no name.
  return std::unexpected(LockError(LockError::NodeKeyInUse{std::nullopt}));
}

std::expected<SharingLocks, LockError> lock_for_sharing(const std::filesystem::path& data_dir,
                                                        store::StateStore& store,
                                                        const VorleId& id) {
  // This first read supplies the name for the in-use message and refuses an unknown id before any
  // lock file is created.
  auto row = store.owned_vorle(id);
  if (!row) return std::unexpected(LockError(row.error()));
  if (!*row) return std::unexpected(LockError(store::StoreError(store::StoreError::VorleNotFound{})));

  auto share = share_lock(data_dir, id, (*row)->name);
  if (!share) return std::unexpected(share.error());

  // The row may have changed or gone before the lock was obtained, so what follows relies on this
  // second read alone.
  auto again = store.owned_vorle(id);
  if (!again) return std::unexpected(LockError(again.error()));
  if (!*again) return std::unexpected(LockError(store::StoreError(store::StoreError::VorleNotFound{})));

  std::optional<LockFile> node_key;
  // Stays empty for a vorle with its own node id, so such vorles can be shared side by side.
  if (!(*again)->node_id) {
    auto lock = node_key_lock(data_dir, store, **again);
    if (!lock) return std::unexpected(lock.error());
    node_key = std::move(*lock);
  }
  return SharingLocks{std::move(*share), std::move(node_key), std::move(**again)};
}

}  // namespace brennoak::core
