/*
 * Collects the files a metadata write transaction wants gone and unlinks them after its commit.
 * Pairs of hash and file kind are recorded while the guard lives; apply() turns each pair into a
 * path in the data directory, unlinks it and empties the set, while a guard dropped without
 * apply() empties the set and leaves the files alone. Every access to the pairs takes the one
 * mutex, and a failed insert makes later changes fail.
 */
#include "blobs/store/fs/delete_set/delete_set.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/log/log.h"

namespace brennoak::blobs::fs {
namespace {
constexpr std::string_view kTarget = "blobs::store::fs::delete_set";
}

std::string_view blob_file_kind_name(BlobFileKind kind) {
  switch (kind) {
    case BlobFileKind::Outboard:
      return "Outboard";
    case BlobFileKind::Data:
      return "Data";
    case BlobFileKind::Sizes:
      return "Sizes";
    case BlobFileKind::Bitfield:
      return "Bitfield";
  }
  // Reached only by a value outside the four kinds.
  return "Unknown";
}

std::string_view blob_file_suffix(BlobFileKind kind) {
  switch (kind) {
    case BlobFileKind::Outboard:
      return ".obao4";
    case BlobFileKind::Data:
      return ".data";
    case BlobFileKind::Sizes:
      return ".sizes4";
    case BlobFileKind::Bitfield:
      return ".bitfield";
  }
  return "";
}

std::filesystem::path blob_file_path(const std::filesystem::path& data_dir, const Hash& hash,
                                     BlobFileKind kind) {
  return data_dir / (hash.to_hex() + std::string(blob_file_suffix(kind)));
}

DeleteSet::DeleteSet(std::shared_ptr<const StorePaths> paths) : paths_(std::move(paths)) {}

DeleteSet::WriteGuard& DeleteSet::WriteGuard::operator=(WriteGuard&& o) noexcept {
  if (this != &o) {
    // The transaction this guard held ends first. `o` is left null, so its destructor does not
    // empty the set a second time.
    if (set_) set_->end_write();
    set_ = std::exchange(o.set_, nullptr);
  }
  return *this;
}

DeleteSet::WriteGuard::~WriteGuard() {
  if (set_) set_->end_write();
}

std::expected<DeleteSet::WriteGuard, DeleteSetError> DeleteSet::begin_write() {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(DeleteSetError{});
  return WriteGuard(this);
}

std::expected<void, DeleteSetError> DeleteSet::add(const Hash& hash, BlobFileKind kind) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(DeleteSetError{});
  try {
    entries_.emplace(hash, kind);
  } catch (...) {
    // An insert can throw, for instance when memory runs out. From here on begin_write(), add(),
    // protect() and keep() fail and apply() deletes nothing.
    poisoned_ = true;
    return std::unexpected(DeleteSetError{});
  }
  return {};
}

std::expected<void, DeleteSetError> DeleteSet::protect(const Hash& hash) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(DeleteSetError{});
  for (auto kind :
       {BlobFileKind::Outboard, BlobFileKind::Data, BlobFileKind::Sizes, BlobFileKind::Bitfield}) {
    entries_.erase({hash, kind});
  }
  return {};
}

std::expected<void, DeleteSetError> DeleteSet::keep(const Hash& hash, BlobFileKind kind) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(DeleteSetError{});
  entries_.erase({hash, kind});
  return {};
}

std::vector<DeleteSet::Entry> DeleteSet::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

void DeleteSet::WriteGuard::apply() {
  std::lock_guard lock(set_->mutex_);
  if (set_->poisoned_) return;
  for (const auto& [hash, kind] : set_->entries_) {
    const auto name = blob_file_kind_name(kind);
    log::debug(kTarget, "deleting " + std::string(name) + " for " + hash.to_hex());
    const auto path = blob_file_path(set_->paths_->data_dir, hash, kind);
    // unlink, not remove: a folder in the file's place is never taken away.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      const auto error = std::error_code(errno, std::system_category()).message();
      log::warn(kTarget,
                "failed to delete " + std::string(name) + " " + path.string() + ": " + error);
    }
  }
  // Pairs whose unlink failed are dropped as well: the failure is logged, not retried. The guard's
  // own end then finds an empty set.
  set_->entries_.clear();
}

void DeleteSet::end_write() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace brennoak::blobs::fs
