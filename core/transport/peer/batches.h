// A receiver's batch stores: every set of blobs a download fetches lands in a file-system blob
// store of its own sub-folder ("manifest", or a numbered batch) of the fetcher's folder, and
// exactly one of them is open at a time. The open batch sits in a slot behind an async lock, so
// a switch is never seen half made; folder work runs on the runtime's blocking pool, store work
// on each store's own runtime.
//
// A batch folder holds the store's "blobs.db" (with its lock file "blobs.db-lock"), "data" and
// "temp". Removals never follow a symbolic link: a link is removed as a link.
//
// Any task of the runtime given to new_batches may call these; the runtime must outlive them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blobs/api/proto.h"
#include "blobs/hash/first_named.h"
#include "blobs/store/fs/store.h"
#include "core/errors/receive_errors.h"
#include "core/transport/peer/mod.h"
#include "platform/runtime/async_mutex.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core::transport::peer {

inline constexpr std::string_view kManifestBatch = "manifest";

// Not empty, and only ASCII letters, digits and '-'.
bool valid_batch_name(std::string_view name);

// The options every batch store is opened with.
blobs::fs::FsStoreOptions batch_store_options(const std::filesystem::path& batch_folder);

struct Batch {
  std::string name;
  // None only after a switch whose new store and every reopen failed; `lost` says why.
  std::optional<blobs::fs::FsStore> store;
  std::optional<TransportError> lost;
  std::uint64_t opened = 0;  // stores put in the slot so far: a caller can tell a switch
  // Set while the store is one opened on a new folder and no client of it was handed out to
  // write other than through fetches (batch_store drops it). Such a store holds only the blobs
  // fetches have begun into it since, so a blob named here the first time is not in it yet and
  // its fetch need not ask the store.
  std::shared_ptr<blobs::FirstNamed> fresh;
};

struct BatchSlot {
  runtime::AsyncMutex lock;
  Batch batch;
};

struct Batches {
  std::filesystem::path folder;  // absolute
  std::shared_ptr<BatchSlot> slot;
  runtime::Runtime* rt = nullptr;  // whose blocking pool does the folder work
};

// Holds the batch lock; the open batch may be read and replaced through it. Released when
// dropped.
class BatchGuard {
 public:
  BatchGuard() = default;
  BatchGuard(std::shared_ptr<BatchSlot> slot, runtime::AsyncMutexGuard held)
      : slot_(std::move(slot)), held_(std::move(held)) {}
  BatchGuard(BatchGuard&&) noexcept = default;
  BatchGuard& operator=(BatchGuard&&) = delete;
  Batch& batch() { return slot_->batch; }

 private:
  // Declared first so it goes last: the lock lives in the slot.
  std::shared_ptr<BatchSlot> slot_;
  runtime::AsyncMutexGuard held_;
};

// Waits for the batch lock. Cancelled while waiting: the task ends with operation_aborted.
runtime::Task<BatchGuard> lock_batches(const Batches& batches);

// Creates the folder with its parents and opens "manifest" in it.
runtime::Task<std::expected<Batches, TransportError>> new_batches(runtime::Runtime& rt,
                                                                 std::filesystem::path folder);

// Opens the store of batch `name` in `folder` (the batch folder made with its parents). The name
// is not checked here. With `made`, tells whether the batch folder was new.
runtime::Task<std::expected<blobs::fs::FsStore, TransportError>> open_batch_store(
    runtime::Runtime& rt, std::filesystem::path folder, std::string name, bool* made = nullptr);

// The open store, waiting while a switch holds the lock; the error of the last failed open when
// the slot holds none. Its caller may write to it: the store is no longer taken as fresh.
runtime::Task<std::expected<blobs::api::Store, TransportError>> batch_store(const Batches& batches);
// The open batch's store with the slot's count of opened stores at that moment, for a fetch
// into it (fetch_blob), and what is known of a fresh store.
struct NumberedStore {
  blobs::api::Store store;
  std::uint64_t opened = 0;
  std::shared_ptr<blobs::FirstNamed> fresh;
};
runtime::Task<std::expected<NumberedStore, TransportError>> numbered_batch_store(
    const Batches& batches);
// The open batch's name, read under the lock.
runtime::Task<std::string> open_batch_name(const Batches& batches);

// Makes `name` the open batch. When its store cannot be opened, the batch that was open is
// opened again (else "manifest"), so the slot never holds a store that was shut down; when
// neither opens, the slot holds no store until a later switch opens one.
runtime::Task<std::expected<void, TransportError>> open_batch(const Batches& batches,
                                                             std::string name);
// The same with the lock already held.
runtime::Task<std::expected<void, TransportError>> open_batch_locked(const Batches& batches,
                                                                    BatchGuard& guard,
                                                                    std::string name);

// Ends batch `name`: when it is open, "manifest" is opened afresh in its place; its folder is
// removed either way. The space of its long blobs is given back just after, on the blocking
// pool, and the batch lock is let go only then.
runtime::Task<std::expected<void, TransportError>> close_batch(const Batches& batches,
                                                              std::string name);

// Removes every batch folder other than "manifest", the open batch and `keep`; entries that are
// not folders (symbolic links included, never followed) or not batch names stay.
runtime::Task<std::expected<void, TransportError>> clear_batches(const Batches& batches,
                                                                std::vector<std::string> keep);
runtime::Task<std::expected<void, TransportError>> clear_batches_locked(
    const Batches& batches, BatchGuard& guard, const std::vector<std::string>& keep);

// Deletes every blob of the open batch's store but those in `keep` (partly fetched ones too);
// done once their files are gone.
runtime::Task<std::expected<void, TransportError>> keep_only_blobs(const Batches& batches,
                                                                  std::vector<blobs::Hash> keep);

// Shuts the open store down (and waits until it has stopped), then removes the folder unless
// `keep_folder`.
runtime::Task<std::expected<void, TransportError>> close_batches(Batches batches,
                                                                bool keep_folder);

// Removes a folder and everything in it; a missing folder counts as removed, a symbolic link is
// removed itself.
runtime::Task<std::expected<void, TransportError>> remove_batch(runtime::Runtime& rt,
                                                               std::filesystem::path path);

// Sends the store its shutdown request and lets go of the handle; with `wait`, also waits on the
// blocking pool until its threads and database are gone.
runtime::Task<std::expected<void, TransportError>> shut_store_down(runtime::Runtime& rt,
                                                                  blobs::fs::FsStore& store,
                                                                  bool wait);

}  // namespace brennoak::core::transport::peer
