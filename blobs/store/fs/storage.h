// The per-hash storage of the file-system store: one StorageCell per blob at work, holding where
// the blob's bytes are right now (nothing known yet, loading, absent, partial in its files,
// complete in memory or files, or poisoned after a failed transition), the transitions that land
// verified batches, load an entry, complete an import and persist a partial blob, and the readers
// that exports and observers use.
//
// Threads: the cell may be used from any thread; its lock is never held across a suspension.
// Transitions run their file work inline, on the store's worker threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <variant>
#include <vector>

#include "blobs/api/proto.h"
#include "blobs/store/fs/delete_set/delete_set.h"
#include "blobs/store/fs/entry_state/entry_state.h"
#include "blobs/store/fs/files/files.h"
#include "blobs/store/fs/files/partial.h"
#include "blobs/store/fs/options/options.h"
#include "blobs/store/util/partial_mem_storage.h"
#include "blobs/util/bitfield.h"
#include "platform/runtime/channel.h"
#include "platform/verified/verified.h"

namespace brennoak::blobs::fs {

struct StorageInitial {};
struct StorageLoading {};
struct StorageAbsent {};
struct StoragePoisoned {};

using BlobStorage = std::variant<StorageInitial, StorageLoading, StorageAbsent, PartialFileStorage,
                                 CompleteStorage, StoragePoisoned>;

// "Initial", "Loading", "Absent", "PartialFile", "Complete", "Poisoned"
const char* storage_name(const BlobStorage& storage);

class StorageCell {
 public:
  StorageCell() = default;
  StorageCell(const StorageCell&) = delete;
  StorageCell& operator=(const StorageCell&) = delete;

  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(storage_);
  }
  // `f` changes the storage and says whether the change counts (counter grows, observers wake
  // after the lock is released).
  template <class F>
  void write(F&& f) {
    bool changed;
    {
      std::unique_lock lock(mutex_);
      changed = f(storage_);
      if (changed) version_.fetch_add(1);
    }
    if (changed) notify();
  }
  // A wake-up channel: one item is pending after any number of changes since the last read.
  // Subscribe before reading the state, so no change is missed.
  runtime::Receiver<std::monostate> subscribe();
  std::uint64_t version() const { return version_.load(); }

  // Set when the entity stops: observers end instead of keeping it alive.
  void mark_closing() {
    closing_.store(true);
    notify();
  }
  bool closing() const { return closing_.load(); }

  void notify();

 private:
  mutable std::shared_mutex mutex_;
  BlobStorage storage_{StorageInitial{}};
  std::atomic<std::uint64_t> version_{0};
  std::atomic<bool> closing_{false};
  std::mutex watch_mutex_;
  std::vector<runtime::Sender<std::monostate>> watchers_;
};

// What a transition needs of the store: the hash, the options and the delete set.
struct StorageContext {
  Hash hash;
  const FsStoreOptions* options = nullptr;
  DeleteSet* delete_set = nullptr;
};

struct BatchOutcome {
  BlobStorage storage;
  // The state to report to the metadata, loaded form.
  std::optional<EntryState> update;
};

// Lands one batch of verified items: small blobs assemble in memory, larger ones in their files;
// a blob whose bitfield becomes complete becomes Complete. A batch for a complete blob changes
// nothing; one for a poisoned, initial or loading storage is an error.
IoResult<BatchOutcome> storage_write_batch(BlobStorage storage,
                                           std::span<const api::BaoContentItem> items,
                                           const Bitfield& batch, const StorageContext& ctx);

// The complete storage of a blob held whole in memory (its bitfield is complete).
IoResult<PlacedImport> partial_mem_into_complete(store::PartialBlobStorage mem,
                                                 const StorageContext& ctx);
// Moves a partial in-memory blob into its files (protected from pending deletes) and syncs them.
IoResult<PartialFileStorage> spill_mem_entry_to_files(const store::PartialBlobStorage& mem,
                                                      const StorageContext& ctx);

// Whether any of the partial blob's three files lost its name (deleted under the entry).
bool partial_files_unlinked(const PartialFileStorage& storage);

// Replaces Absent or partial with the given complete storage; other states keep theirs.
void storage_set_complete(StorageCell& cell, CompleteStorage storage);

// Readers. storage_bitfield is the observer's form (Absent: size 0, no chunks).
IoResult<Bitfield> storage_bitfield(const BlobStorage& storage);
IoResult<Bitfield> storage_bitfield_locked(const StorageCell& cell);
IoResult<std::uint64_t> storage_current_size(const StorageCell& cell);

// Readers of a cell's data and outboard for the verified-stream encoder; each read takes the
// read lock for that read only.
class CellDataReader final : public verified::ReadAt {
 public:
  explicit CellDataReader(std::shared_ptr<StorageCell> cell) : cell_(std::move(cell)) {}
  std::expected<void, std::error_code> read_exact_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> out) const override;

 private:
  std::shared_ptr<StorageCell> cell_;
};
class CellOutboardReader final : public verified::ReadAt {
 public:
  explicit CellOutboardReader(std::shared_ptr<StorageCell> cell) : cell_(std::move(cell)) {}
  std::expected<void, std::error_code> read_exact_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> out) const override;

 private:
  std::shared_ptr<StorageCell> cell_;
};

// Reads data bytes of the current storage ("failed to fill whole buffer" past what is there).
IoResult<std::vector<std::uint8_t>> storage_read_data(const StorageCell& cell, std::uint64_t offset,
                                                      std::uint64_t length);

// The io errors of the entity answers.
IoError entity_dead_error();
IoError entity_busy_error();

}  // namespace brennoak::blobs::fs
