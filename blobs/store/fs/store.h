// The file-system blob store: the blobs of one store root on disk (blobs.db, the data folder with
// the files of larger blobs, the temp folder of imports in progress), served through the blob
// store's client interface. A loaded store runs on its own multi-threaded runtime (threads
// "blobs-store-<n>", numbered across the process): a metadata actor owns the database, a main
// actor routes every request, one entity actor per blob at work holds the blob's state, and
// imports, batches and listings run as tasks.
//
// The store stops once every client handle (the FsStore and every Store copied from it) is
// gone: live entities persist partial blobs, tasks are collected, the database is closed and
// the runtime shut down, on a thread of its own so that nothing waits for itself. Any thread and
// task may use the handles.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>

#include "blobs/api/proto.h"
#include "blobs/store/fs/options/options.h"
#include "blobs/util/io_error.h"
#include "platform/runtime/runtime.h"

namespace brennoak::blobs::fs {

// Set once a store has stopped completely (database closed, runtime down).
class StoreStopped {
 public:
  // False when the store has not stopped within `limit`.
  bool wait(std::chrono::steady_clock::duration limit) const;
  bool is_stopped() const;
  void set();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
};

class FsStore {
 public:
  FsStore(api::Store client, std::shared_ptr<StoreStopped> stopped)
      : client_(std::move(client)), stopped_(std::move(stopped)) {}

  // A client handle; the store runs while any exists.
  api::Store client() const { return *client_; }
  std::shared_ptr<const StoreStopped> stopped() const { return stopped_; }
  // Gives up this handle's own client: the store stops once the copies are gone too.
  void close() { client_.reset(); }

 private:
  std::optional<api::Store> client_;
  std::shared_ptr<StoreStopped> stopped_;
};

// Loads the store whose database is `db_path` (made with every missing folder, as are the data
// and temp folders; temp is emptied). Called from the caller's own async context. The error's
// message is that of its cause.
runtime::Task<std::expected<FsStore, IoError>> fs_store_load(std::filesystem::path db_path,
                                                             FsStoreOptions options);

// The store of a root as the application opens it: blobs.db, data and temp in the root.
runtime::Task<std::expected<FsStore, IoError>> fs_store_load_root(std::filesystem::path root);

// The process-wide number of the next store thread (for tests).
std::uint64_t next_store_thread_number();

}  // namespace brennoak::blobs::fs
