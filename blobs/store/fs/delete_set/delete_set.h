// The store's files to remove once the current metadata write transaction has committed. The
// metadata actor takes a write guard at the start of every write transaction, records pairs
// (hash, file kind) through it, applies the set after the commit and empties it when the
// transaction ends either way. Per-hash storage code takes its blob's files out again when it
// creates them anew (protect). One mutex guards the set; any thread may call.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blobs/hash/hash.h"
#include "blobs/store/fs/options/options.h"

namespace brennoak::blobs::fs {

// The four owned files of a blob.
enum class BlobFileKind : std::uint8_t { Outboard = 0, Data = 1, Sizes = 2, Bitfield = 3 };

// "Outboard", "Data", "Sizes", "Bitfield".
std::string_view blob_file_kind_name(BlobFileKind kind);
// ".obao4", ".data", ".sizes4", ".bitfield".
std::string_view blob_file_suffix(BlobFileKind kind);
// <data_dir>/<64 hex digits><suffix>
std::filesystem::path blob_file_path(const std::filesystem::path& data_dir, const Hash& hash,
                                     BlobFileKind kind);

// The set was left half-changed by a failed operation and is not used any more.
struct DeleteSetError {
  std::string message() const { return "the delete set is unusable"; }
};

class DeleteSet {
 public:
  using Entry = std::pair<Hash, BlobFileKind>;

  explicit DeleteSet(std::shared_ptr<const StorePaths> paths);
  static std::shared_ptr<DeleteSet> create(StorePaths paths) {
    return std::make_shared<DeleteSet>(std::make_shared<const StorePaths>(std::move(paths)));
  }

  // Held by one write transaction; giving it up empties the set (end of the transaction).
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& o) noexcept : set_(std::exchange(o.set_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept;
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard();

    std::expected<void, DeleteSetError> add(const Hash& hash, BlobFileKind kind) {
      return set_->add(hash, kind);
    }
    std::expected<void, DeleteSetError> keep(const Hash& hash, BlobFileKind kind) {
      return set_->keep(hash, kind);
    }
    // Removes the file of every pair (after the commit) and empties the set.
    void apply();

   private:
    friend class DeleteSet;
    explicit WriteGuard(DeleteSet* set) : set_(set) {}
    DeleteSet* set_;
  };

  // Waits until no one else holds the set; fails when it is unusable. The set outlives the guard.
  std::expected<WriteGuard, DeleteSetError> begin_write();
  // A pair already present stays once.
  std::expected<void, DeleteSetError> add(const Hash& hash, BlobFileKind kind);
  // Takes every pair of this hash out again: its files are being created anew.
  std::expected<void, DeleteSetError> protect(const Hash& hash);
  // Takes one pair out: the file is claimed again by a later write of the transaction.
  std::expected<void, DeleteSetError> keep(const Hash& hash, BlobFileKind kind);

  // The pairs recorded now, in the set's order (tests and diagnostics).
  std::vector<Entry> entries() const;
  const StorePaths& paths() const { return *paths_; }

 private:
  void end_write();

  std::shared_ptr<const StorePaths> paths_;
  mutable std::mutex mutex_;
  std::set<Entry> entries_;
  bool poisoned_ = false;
};

}  // namespace brennoak::blobs::fs
