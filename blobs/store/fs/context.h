// What the main actor, its tasks and every entity actor of one file-system store share: the
// options, the metadata actor's client, the task-command sender, the delete set and the store's
// stop signals; the task commands; the per-hash entity parameters and the per-hash tasks.
// Shared read-only; its senders and signals may be used from any task and thread.
#pragma once

#include "platform/log/span.h"
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "blobs/api/proto.h"
#include "blobs/store/fs/delete_set/delete_set.h"
#include "blobs/store/fs/files/files.h"
#include "blobs/store/fs/meta/meta.h"
#include "blobs/store/fs/options/options.h"
#include "blobs/store/fs/storage.h"
#include "blobs/store/fs/util/entity_manager/entity_manager.h"
#include "platform/runtime/channel.h"

namespace brennoak::blobs::fs {

// A flag that is set once; waiters wake when it is set.
class Latch {
 public:
  void set();
  bool is_set() const { return set_.load(); }
  // Ends once the latch is set; true then.
  runtime::Task<bool> wait();
  // Waits not yet ended, and calls to come.
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiters_.size() + calls_.size();
  }
  // Calls `f` once the latch is set, on the thread that sets it; false (and no call) when it is
  // set already. forget() takes a call back before that.
  bool on_set(std::uint64_t& id, std::function<void()> f);
  void forget(std::uint64_t id);

 private:
  std::atomic<bool> set_{false};
  std::mutex mutex_;
  std::uint64_t next_waiter_ = 0;
  std::vector<std::pair<std::uint64_t, runtime::Sender<std::monostate>>> waiters_;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> calls_;
};

// A finished import on its way to the entity of its hash.
struct FinishImport {
  ImportEntry entry;
  ItemSender<api::AddProgressItem> tx;
  // The import's own span: finishing it is logged inside it.
  log::Span span;
};
struct ClearScope {
  std::uint64_t scope = 0;
};
using TaskCommand = std::variant<FinishImport, ClearScope>;

struct StoreContext {
  std::shared_ptr<const FsStoreOptions> options;
  meta::MetaClient meta;
  runtime::Sender<TaskCommand> task_tx;
  std::shared_ptr<DeleteSet> protect;
  // Set when the store stops taking requests: observers end.
  std::shared_ptr<Latch> stopping;
  // Set a while later: per-hash work still waiting on its client is cut off.
  std::shared_ptr<Latch> cut;
  // Set when a client asked the store to shut down: the metadata actor is closing.
  std::shared_ptr<Latch> shut_down = std::make_shared<Latch>();
};

// Gives the runtime a turn: the task goes to the back of its executor's queue, so a long copy
// lets the other work of its thread run between pieces.
inline runtime::Task<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Runs a piece-wise copy to its end with a turn for the runtime after every piece; `progress`
// hears each piece's offset.
template <class F>
runtime::Task<IoResult<void>> copy_with_turns(PieceCopy& copy, F progress) {
  while (!copy.done()) {
    auto offset = copy.step();
    if (!offset) co_return std::unexpected(offset.error());
    if (auto p = progress(*offset); !p) co_return std::unexpected(p.error());
    co_await yield_now();
  }
  co_return IoResult<void>{};
}

struct FsEntity;
using EntityContext = entity_manager::EntityContext<FsEntity>;
using SpawnArg = entity_manager::SpawnArg<FsEntity>;
using TaskFn = entity_manager::TaskFn<FsEntity>;

struct FsEntity {
  using Global = StoreContext;
  using State = StorageCell;
  // Back to Initial, observers woken.
  static void reset_state(StorageCell& cell);
  // Persists a partial blob's bitfield and releases the storage.
  static runtime::Task<void> on_shutdown(EntityContext ctx, entity_manager::ShutdownCause cause);
};

// Brings the entity's storage in from the metadata and its files, once.
runtime::Task<void> load_storage(const EntityContext& ctx);
// Lands a batch of verified items and reports the new entry state to the metadata.
runtime::Task<IoResult<void>> write_batch(const EntityContext& ctx,
                                          std::vector<api::BaoContentItem> items, Bitfield batch);
// Takes the storage out (leaving Poisoned) and writes a partial blob's bitfield file.
void persist(const EntityContext& ctx);

// The per-hash task functions of the dispatch and of a finished import.
TaskFn observe_task(api::ObserveMsg msg);
TaskFn import_bao_task(api::ImportBaoMsg msg);
TaskFn export_bao_task(api::ExportBaoMsg msg);
TaskFn export_ranges_task(api::ExportRangesMsg msg);
TaskFn export_path_task(api::ExportPathMsg msg);
TaskFn finish_import_task(FinishImport command, TempTag tag);

// The import tasks, run on the main actor's task set.
runtime::Task<void> import_bytes(api::ImportBytesMsg msg, std::shared_ptr<StoreContext> ctx);
runtime::Task<void> import_byte_stream(api::ImportByteStreamMsg msg,
                                       std::shared_ptr<StoreContext> ctx);
runtime::Task<void> import_path(api::ImportPathMsg msg, std::shared_ptr<StoreContext> ctx);

}  // namespace brennoak::blobs::fs
