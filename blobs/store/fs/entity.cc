// The per-hash work of the file-system store: loading an entry, landing batches, persisting,
// and the handlers that run in the entity of their hash.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "blobs/store/fs/context.h"
#include "platform/encoding/hex.h"
#include "platform/log/log.h"
#include "platform/log/span.h"
#include "platform/runtime/in_span.h"
#include "platform/runtime/select.h"

namespace brennoak::blobs::fs {
namespace {

using namespace api;
using runtime::Task;

constexpr std::string_view kEntityTarget = "blobs::store::fs";

IoError entity_other(std::string text) { return IoError::custom(IoKind::Other, std::move(text)); }
// Asked before a trace text is put together, so the hex and range strings are not built when
// nobody reads them.
bool entity_trace_on() { return log::enabled(log::Level::Trace, kEntityTarget); }

// The options and the delete set are borrowed as raw pointers from the shared context, so the
// result must not outlive `ctx.global`.
StorageContext storage_context(const EntityContext& ctx) {
  return StorageContext{ctx.id, ctx.global->options.get(), ctx.global->protect.get()};
}

// Once the store stops or was shut down, per-hash work still running fails as its metadata
// goes: that is logged as the store's end, not as a fault.
log::Level level_while_running(const EntityContext& ctx, log::Level level) {
  return ctx.global->stopping->is_set() || ctx.global->shut_down->is_set() ? log::Level::Debug : level;
}

// Reads what the metadata records for the hash and opens it.
Task<BlobStorage> load_from_meta(const EntityContext& ctx) {
  // The empty blob needs neither a record nor files, so it is complete without asking the metadata
  // actor.
  if (ctx.id == empty_hash()) {
    CompleteStorage empty;
    co_return BlobStorage(std::move(empty));
  }
  auto recorded = co_await ctx.global->meta.get(ctx.id);
  // Failures here do not reach the caller as errors. They become StoragePoisoned, which
  // load_storage() puts in the cell, so that later work on this hash meets a poisoned entry
  // instead of a missing one.
  if (!recorded) {
    log::write(level_while_running(ctx, log::Level::Warn), kEntityTarget,
               "cannot load entry: " + recorded.error().message(), {log::field("hash", ctx.id.to_hex())});
    co_return BlobStorage(StoragePoisoned{});
  }
  // The metadata answered and has no record: the blob is absent, which unlike poisoned is a normal
  // state that an import can start from.
  if (!*recorded) co_return BlobStorage(StorageAbsent{});
  const FsStoreOptions& options = *ctx.global->options;
  if (const auto* complete = (*recorded)->as_complete()) {
    auto opened = open_complete(ctx.id, *complete, options);
    if (!opened) {
      log::error(kEntityTarget, "cannot open complete entry: " + opened.error().message(),
                 {log::field("hash", ctx.id.to_hex())});
      co_return BlobStorage(StoragePoisoned{});
    }
    co_return BlobStorage(std::move(*opened));
  }
  // The delete set goes along because the files of a partial blob are claimed here again.
  auto partial = load_partial_entry(ctx.id, options.paths, *ctx.global->protect);
  if (!partial) {
    log::error(kEntityTarget, "cannot open partial entry: " + partial.error().message(),
               {log::field("hash", ctx.id.to_hex())});
    co_return BlobStorage(StoragePoisoned{});
  }
  if (!partial->bitfield.is_complete()) co_return BlobStorage(std::move(*partial));
  // Every byte is there but completion was never recorded (a crash after the last batch).
  auto placed = partial_into_complete(std::move(*partial), options);
  if (!placed) co_return BlobStorage(StoragePoisoned{});
  log::debug(kEntityTarget, "File was reconstructed as complete", {log::field("hash", ctx.id.to_hex())});
  // The storage is handed out as complete only after the metadata has taken the new state. If that
  // fails the entry is poisoned, so memory never says more than the record does.
  auto recorded_now = co_await ctx.global->meta.set(ctx.id, placed->state);
  if (!recorded_now) co_return BlobStorage(StoragePoisoned{});
  co_return BlobStorage(std::move(placed->storage));
}

// Ends once `tx`'s receiver is gone.
template <class T>
Task<bool> receiver_gone(ItemSender<T>* tx) {
  // `tx` points into the caller's message, which has to stay alive until this wait has ended.
  co_await tx->closed();
  co_return true;
}

Task<void> handle_observe(EntityContext ctx, ObserveMsg msg) {
  co_await load_storage(ctx);
  auto& cell = *ctx.state;
  // Subscribed before the first read: a change that lands between the two is then still seen as a
  // change and not lost.
  auto changes = cell.subscribe();
  auto now = cell.read([](const BlobStorage& s) { return storage_bitfield(s); });
  if (!now) co_return;  // poisoned: nothing to tell
  bool sent = co_await msg.tx.send(std::move(*now));
  if (!sent) co_return;
  auto stopping = ctx.global->stopping;
  for (;;) {
    // Looked at on every round, so a client that takes its items quickly cannot keep an observer
    // going after the store began to stop.
    if (stopping->is_set()) co_return;
    auto which = co_await runtime::select(runtime::select_recv(changes), receiver_gone(&msg.tx),
                                          stopping->wait());
    // Index 0 is the change signal. The observer ends when the client is gone, the store is
    // stopping, or the change channel itself reports false.
    if (which.index() != 0 || !std::get<0>(which)) co_return;
    // The state is read anew instead of being carried by the signal, so several changes in a row
    // may reach the client as one item with the latest bitfield.
    auto b = cell.read([](const BlobStorage& s) { return storage_bitfield(s); });
    if (!b) co_return;
    bool ok = co_await msg.tx.send(std::move(*b));
    if (!ok) co_return;
  }
}

// Rounds up without adding 1023 first, which could overflow near the top of the range. 2500 gives
// 2 + 1 = 3, and 2048 gives exactly 2.
std::uint64_t ceil_chunks(std::uint64_t n) { return n / 1024 + (n % 1024 != 0 ? 1 : 0); }

// Gathers items from the client into batches and lands each through write_batch(). Batches already
// written stay when a later item is refused; only the items gathered since the last flush are
// dropped.
Task<IoResult<void>> import_items(const EntityContext& ctx, std::uint64_t size,
                                  ItemReceiver<BaoContentItem>& rx) {
  std::vector<BaoContentItem> batch;
  ChunkSet chunks;
  std::size_t batch_bytes = 0;
  // Index of the chunk that holds the blob's last byte: size 2500 has 3 chunks, so it is 2. Size 0
  // has no such chunk, and the size check on leaves is then skipped.
  const std::optional<std::uint64_t> last_chunk =
      size == 0 ? std::nullopt : std::optional<std::uint64_t>(ceil_chunks(size) - 1);
  // A batch ends where a run of leaves meets the next run's first parent. Runs that are already
  // queued join the batch up to this much leaf data, so a store that fell behind the sender
  // catches up in large writes; one that keeps up writes each run as it comes.
  constexpr std::size_t kBatchBytes = 1 << 20;
  // A plain function that returns write_batch()'s task. Batch, chunk set and byte count are moved
  // out and reset before that task is awaited, so the loop starts the next batch from empty values
  // and not from moved-from ones.
  auto flush = [&] {
    // The bitfield holds only the chunks of this batch, together with the size the client named.
    Bitfield bits{size, std::move(chunks)};
    auto items = std::move(batch);
    batch = {};
    chunks = ChunkSet();
    batch_bytes = 0;
    return write_batch(ctx, std::move(items), std::move(bits));
  };
  // Items already queued are taken as recv() takes them, so a sender waiting for room is woken
  // once the queue has half drained rather than for every slot.
  const runtime::Executor ex = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<BaoContentItem> item;
    if (auto queued = rx.try_recv(ex)) {
      item = std::move(*queued);
    } else {
      // Nothing queued: a batch that ends a run goes out before waiting for the next item.
      if (!batch.empty() && std::holds_alternative<BaoLeaf>(batch.back())) {
        // A batch ending in a parent is held back instead, because the leaves below that parent
        // are still to come.
        if (auto w = co_await flush(); !w) co_return w;
      }
      item = co_await rx.recv();
    }
    // No item means that the client has finished sending. What is left in the batch is written
    // after the loop.
    if (!item) break;
    // The cut is made only between a leaf and a following parent, and only from 1 MiB (1 << 20 =
    // 1048576 bytes) of leaf data on. Since it waits for that border, a batch can grow past the
    // limit.
    if (!batch.empty() && std::holds_alternative<BaoLeaf>(batch.back()) &&
        std::holds_alternative<BaoParent>(*item) && batch_bytes >= kBatchBytes) {
      if (auto w = co_await flush(); !w) co_return w;
    }
    if (const auto* leaf = std::get_if<BaoLeaf>(&*item)) {
      // Verified streams carry whole chunk groups; a leaf inside a chunk is no verified data.
      if (leaf->offset % 1024 != 0) {
        co_return std::unexpected(
            IoError::custom(IoKind::InvalidData, "leaf not aligned to a chunk"));
      }
      ChunkSet range = store::leaf_chunks(leaf->offset, leaf->data.size());
      if (!range.is_empty()) {
        // A leaf that covers the last chunk must end exactly at the size. With size 2500, a leaf
        // at offset 2048 passes with 452 bytes (2048 + 452 = 2500), but fails with 1024 bytes, as
        // it would end at 3072.
        if (last_chunk && range.contains(*last_chunk) && leaf->offset + leaf->data.size() != size) {
          co_return std::unexpected(IoError::custom(IoKind::InvalidData, "invalid size"));
        }
        chunks |= range;
      }
      batch_bytes += leaf->data.size();
    }
    batch.push_back(std::move(*item));
  }
  if (!batch.empty()) {
    if (auto w = co_await flush(); !w) co_return w;
  }
  co_return IoResult<void>{};
}

Task<void> handle_import_bao(EntityContext ctx, ImportBaoMsg msg) {
  co_await load_storage(ctx);
  if (entity_trace_on()) {
    log::trace(kEntityTarget, "importing bao: " + hash_short(ctx.id) + " " +
                            std::to_string(msg.inner.size) + " bytes");
  }
  auto outcome = co_await import_items(ctx, msg.inner.size, msg.rx);
  if (entity_trace_on())
    log::trace(kEntityTarget, outcome ? "Ok(())" : "Err(" + outcome.error().message() + ")");
  if (!outcome) {
    // The client gets exactly one answer: this error, or the done message at the end.
    std::move(msg.tx).send(std::unexpected(std::move(outcome.error())));
    co_return;
  }
  // The entry's own state, as an observer would be told it.
  auto held = storage_bitfield_locked(*ctx.state);
  // A state whose bitfield cannot be read counts as not complete. A successful import of some
  // ranges also answers false while other chunks are missing.
  std::move(msg.tx).send(ImportBaoDone{held && held->is_complete()});
}

IoError verified_io_error(const verified::VerifiedError& e) {
  using K = verified::VerifiedError::Kind;
  // A read that failed for a real reason, not just by running out of bytes, is reported as Other
  // with its own text. The mapping below then sees read failures only when data ended early or no
  // cause was given.
  if ((e.kind == K::kReadData || e.kind == K::kReadOutboard) && e.error &&
      e.error != verified::unexpected_end_error()) {
    return IoError::custom(IoKind::Other, e.message());
  }
  // Hash mismatches become InvalidData, short reads UnexpectedEof, and what remains Other.
  IoKind kind = (e.kind == K::kParentMismatch || e.kind == K::kLeafMismatch) ? IoKind::InvalidData
                : (e.kind == K::kReadData || e.kind == K::kReadOutboard)     ? IoKind::UnexpectedEof
                                                                             : IoKind::Other;
  return IoError::custom(kind, e.message());
}

// Encodes the asked ranges item by item, checks each item and sends it on. An error item ends the
// stream, and EncodedDone comes only after the last good item, so a client can tell a full export
// from a broken one.
Task<void> handle_export_bao(EntityContext ctx, ExportBaoMsg msg) {
  co_await load_storage(ctx);
  auto size = storage_current_size(*ctx.state);
  if (!size) {
    EncodedItem item(size.error());
    co_await msg.tx.send(std::move(item));
    co_return;
  }
  // Size 0 under a hash other than the empty one: the stream ends with no item at all, neither an
  // error nor EncodedDone.
  if (*size == 0 && !(ctx.id == empty_hash())) co_return;
  if (entity_trace_on()) {
    log::trace(kEntityTarget, "exporting bao: " + ctx.id.to_hex() + " " + msg.inner.ranges.to_string() +
                            " size=" + std::to_string(*size));
  }
  // Both readers go through the entity's cell, so the encoder reads from whatever storage the cell
  // holds at that moment.
  CellDataReader data(ctx.state);
  CellOutboardReader outboard(ctx.state);
  verified::StreamEncoder encoder(*size, msg.inner.ranges, data, outboard);
  // Every pair and leaf is checked against the hash above it before it goes out: a reader
  // never gets bytes that do not belong to the blob.
  verified::Digest root;
  // The hash of the entity is the root of trust for the check: the decoder gets it from the id and
  // not from the stored files.
  std::copy(ctx.id.bytes.begin(), ctx.id.bytes.end(), root.begin());
  verified::StreamDecoder check(root, msg.inner.ranges);
  std::vector<std::uint8_t> wire;
  for (;;) {
    auto next = encoder.next();
    if (!next) {
      EncodedItem item(verified_io_error(next.error()));
      co_await msg.tx.send(std::move(item));
      co_return;
    }
    if (!*next) break;
    // Cleared on each round, so the decoder is fed the bytes of just one item. It was built with
    // the same ranges as the encoder and has to see the items in the same order, or the two fall
    // out of step.
    wire.clear();
    verified::append_wire(**next, wire);
    auto checked = check.next(wire);
    if (!checked) {
      EncodedItem item(verified_io_error(checked.error()));
      co_await msg.tx.send(std::move(item));
      co_return;
    }
    std::optional<EncodedItem> out;
    if (auto* s = std::get_if<verified::SizeItem>(&**next)) {
      out.emplace(EncodedSize{s->size});
    } else if (auto* p = std::get_if<verified::ParentItem>(&**next)) {
      BaoParent parent;
      parent.node = store::chunk_level_node(p->node.value);
      parent.left = p->left;
      parent.right = p->right;
      out.emplace(parent);
    } else {
      const auto& l = std::get<verified::LeafItem>(**next);
      BaoLeaf leaf;
      leaf.offset = l.offset;
      leaf.data = blobs::Bytes::copy_from(l.data);
      out.emplace(std::move(leaf));
    }
    bool sent = co_await msg.tx.send(std::move(*out));
    // The client is gone, so nobody is left to hear an error either.
    if (!sent) co_return;
  }
  EncodedItem done(EncodedDone{});
  co_await msg.tx.send(std::move(done));
}

Task<void> handle_export_ranges(EntityContext ctx, ExportRangesMsg msg) {
  co_await load_storage(ctx);
  if (entity_trace_on()) {
    auto size = storage_current_size(*ctx.state);
    log::trace(kEntityTarget, "exporting ranges: " + ctx.id.to_hex() + " " +
                            msg.inner.ranges.to_string() +
                            " size=" + (size ? std::to_string(*size) : std::string("?")));
  }
  // Read once. The ranges below are all checked against this snapshot, while the data itself is
  // read from the cell piece by piece.
  auto bitfield = storage_bitfield_locked(*ctx.state);
  if (!bitfield) {
    ExportRangesItem item(bitfield.error());
    co_await msg.tx.send(std::move(item));
    co_return;
  }
  const std::uint64_t size = bitfield->size;
  // Boundaries come in pairs of start and end. An odd count means that the last range is open, and
  // it then runs to the blob's size.
  auto b = msg.inner.ranges.boundaries();
  for (std::size_t i = 0; i < b.size(); i += 2) {
    // Both ends are cut to the size. With size 2500, the range 1000 to 3000 becomes 1000 to 2500,
    // and 4000 to 5000 becomes the empty range at 2500.
    std::uint64_t start = std::min(b[i], size);
    std::uint64_t end = i + 1 < b.size() ? std::min(b[i + 1], size) : size;
    ChunkSet wanted = chunks_of_bytes(start, end);
    // Checked for the whole range before its first piece goes out. Ranges earlier in the request
    // may already have been sent by then.
    if (!wanted.is_subset_of(bitfield->ranges)) {
      ExportRangesItem item(
          entity_other("missing range: " + wanted.to_string() + ", present: " + bitfield->debug_string()));
      co_await msg.tx.send(std::move(item));
      co_return;
    }
    std::uint64_t offset = start;
    for (;;) {
      // Pieces are at most 1024 bytes, counted from the start of the range and not from chunk
      // borders: 1000 to 2500 goes out as 1000 to 2024 and 2024 to 2500.
      std::uint64_t piece_end = std::min(end, offset + 1024);
      auto bytes = storage_read_data(*ctx.state, offset, piece_end - offset);
      if (!bytes) {
        ExportRangesItem item(bytes.error());
        co_await msg.tx.send(std::move(item));
        co_return;
      }
      BaoLeaf leaf;
      leaf.offset = offset;
      leaf.data = blobs::Bytes(std::move(*bytes));
      ExportRangesItem item(std::move(leaf));
      bool sent = co_await msg.tx.send(std::move(item));
      if (!sent) co_return;
      offset = piece_end;
      // Tested after sending, so an empty range still makes one read of zero bytes and one leaf.
      if (offset >= end) break;
    }
  }
}

// The external paths after adding `target`: sorted, without duplicates, at most 8.
std::vector<std::string> with_path(std::vector<std::string> paths, const std::string& target) {
  paths.push_back(target);
  std::vector<std::filesystem::path> p(paths.begin(), paths.end());
  // Normalised before sorting, so that different spellings of a path meet as neighbours, which
  // std::unique needs. Adding "/a/./y" to "/b/x" and "/a/y" gives just "/a/y" and "/b/x".
  for (auto& x : p) x = x.lexically_normal();
  std::sort(p.begin(), p.end());
  p.erase(std::unique(p.begin(), p.end()), p.end());
  if (p.size() > 8) p.resize(8);
  std::vector<std::string> out;
  for (auto& x : p) out.push_back(x.string());
  return out;
}

// Writes the blob to the target; a copy gives the runtime a turn after every piece.
template <class F>
Task<IoResult<void>> export_with_turns(const CompleteStorage& storage, const std::string& target,
                                       bool sync, F progress) {
  auto e = PathExport::start(storage, target);
  if (!e) co_return std::unexpected(e.error());
  // Null when the export needs no piecewise copy. In that case finish() follows at once.
  if (auto* copy = e->copy()) {
    auto copied = co_await copy_with_turns(*copy, progress);
    if (!copied) co_return copied;
  }
  co_return e->finish(sync);
}

// Exports by what the metadata records, not by the storage in the cell. It can move the data file
// out of the store, add the target to the external paths, link to the data file or copy the bytes.
// Returns the blob's size; the caller turns an error into the stream's last item.
Task<IoResult<std::uint64_t>> export_path_work(const EntityContext& ctx, ExportPathMsg& msg) {
  const auto& target = msg.inner.target;
  if (target.empty() || target[0] != '/') {
    co_return std::unexpected(IoError::custom(IoKind::InvalidInput, "path is not absolute"));
  }
  const FsStoreOptions& options = *ctx.global->options;
  std::optional<EntryState> state;
  if (ctx.id == empty_hash()) {
    // The empty blob has no record, so a complete state is made up for it here.
    state = EntryState::complete(DataLocation::inline_bytes(), OutboardLocation::not_needed());
  } else {
    auto recorded = co_await ctx.global->meta.get(ctx.id);
    if (!recorded) co_return std::unexpected(recorded.error());
    state = std::move(*recorded);
  }
  if (!state) co_return std::unexpected(IoError::custom(IoKind::NotFound, "no entry found"));
  const auto* complete = state->as_complete();
  if (!complete) {
    co_return std::unexpected(IoError::custom(IoKind::InvalidInput, "cannot export partial entry"));
  }
  if (entity_trace_on()) log::trace(kEntityTarget, "exporting " + ctx.id.to_hex() + " to " + target);
  auto storage = open_complete(ctx.id, *complete, options);
  // A storage of its own, opened for this export and let go when it ends. The one in the entity's
  // cell is not touched.
  if (!storage) co_return std::unexpected(storage.error());
  const std::uint64_t size = storage->data.size;
  // The size goes out before any copy progress, so the client can set the offsets against it.
  ExportProgressItem size_item(SizeKnown{size});
  bool size_sent = co_await msg.tx.send(std::move(size_item));
  if (!size_sent) co_return std::unexpected(IoError::custom(IoKind::BrokenPipe, "receiver gone"));
  auto* tx = &msg.tx;
  auto progress = [tx](std::uint64_t offset) -> IoResult<void> {
    // Progress is offered and not waited for: when the channel is full, that report is dropped and
    // the copy goes on. Only a closed channel stops the copy.
    auto offered = tx->try_send(ExportProgressItem(CopyProgress{offset}));
    if (!offered && offered.error().kind == runtime::TrySendFailure::Closed) {
      return std::unexpected(IoError::custom(IoKind::BrokenPipe, "receiver gone"));
    }
    return {};
  };
  const auto* owned = std::get_if<DataLocation::Owned>(&complete->data_location.value);
  const auto* external = std::get_if<DataLocation::External>(&complete->data_location.value);
  // A referenced target becomes the store's own data: it is synced whatever the options say.
  if (msg.inner.mode == ExportMode::TryReference && (owned || external)) {
    std::vector<std::string> paths;
    if (external) {
      // The data already lies outside the store. The target gets a full copy of its own and then
      // joins the recorded paths.
      auto w = co_await export_with_turns(*storage, target, true, progress);
      if (!w) co_return std::unexpected(w.error());
      log::trace(kEntityTarget, "exported " + ctx.id.to_hex() + " also to " + target);
      paths = with_path(external->paths, target);
    } else {
      auto source = blob_file_path(options.paths.data_dir, ctx.id, BlobFileKind::Data);
      auto moved = move_to_path(source, target);
      if (!moved) {
        // EXDEV means that the target is on another file system, where a rename cannot work, so
        // the bytes are copied. Any other error ends the export.
        if (moved.error().os_error() != EXDEV) co_return std::unexpected(moved.error());
        auto w = co_await export_with_turns(*storage, target, true, progress);
        if (!w) co_return std::unexpected(w.error());
      }
      paths = {std::filesystem::path(target).lexically_normal().string()};
    }
    // Recorded only after the file stands at the target, so that the metadata does not name a path
    // before its data is there. The outboard location is carried over unchanged, as only the data
    // has moved.
    EntryState referenced = EntryState::complete(DataLocation::external(std::move(paths), size),
                                                 complete->outboard_location);
    auto recorded = co_await ctx.global->meta.set(ctx.id, std::move(referenced));
    if (!recorded) co_return std::unexpected(recorded.error());
    co_return size;
  }
  // Linked only when the data file holds exactly the blob (a longer one is copied and cut).
  struct stat data_stat {};
  if (options.link_exports && owned && storage->data.is_file() &&
      ::fstat(storage->data.file->get(), &data_stat) == 0 && static_cast<std::uint64_t>(data_stat.st_size) == size) {
    auto source = blob_file_path(options.paths.data_dir, ctx.id, BlobFileKind::Data);
    // A link that cannot be made is no error: the export goes on to the copy below.
    if (link_to_path(source, target, options.sync_exports)) {
      if (entity_trace_on()) log::trace(kEntityTarget, "exported " + ctx.id.to_hex() + " to " + target + " as a link");
      co_return size;
    }
  }
  auto w = co_await export_with_turns(*storage, target, options.sync_exports, progress);
  if (!w) co_return std::unexpected(w.error());
  if (entity_trace_on()) log::trace(kEntityTarget, "exported " + ctx.id.to_hex() + " to " + target);
  co_return size;
}

Task<void> handle_export_path(EntityContext ctx, ExportPathMsg msg) {
  co_await load_storage(ctx);
  // Whatever the outcome, one last item follows, either ExportDone or the error.
  auto done = co_await export_path_work(ctx, msg);
  ExportProgressItem last(ExportDone{});
  if (!done) last = ExportProgressItem(done.error());
  co_await msg.tx.send(std::move(last));
}

// Removes files an import put at the owned names (the metadata refused them).
void remove_placed(const EntityContext& ctx, const EntryState& state) {
  // Only a complete state can name files placed by an import. Parts held inline or at external
  // paths have no file under the owned names and are skipped.
  const auto* c = state.as_complete();
  if (!c) return;
  const auto& dir = ctx.global->options->paths.data_dir;
  if (std::holds_alternative<DataLocation::Owned>(c->data_location.value)) {
    ::unlink(blob_file_path(dir, ctx.id, BlobFileKind::Data).c_str());
  }
  if (std::holds_alternative<OutboardLocation::Owned>(c->outboard_location.value)) {
    ::unlink(blob_file_path(dir, ctx.id, BlobFileKind::Outboard).c_str());
  }
}

// Puts the files of a finished import in place, records the new state, and only then switches the
// entity to complete. The client gets the tag with AddDone, or the error of the step that failed.
Task<void> handle_finish_import(EntityContext ctx, FinishImport cmd, TempTag tag) {
  if (entity_trace_on()) {
    log::trace(kEntityTarget,
               "finish_import: " + cmd.entry.hash.to_hex() + " " + cmd.entry.source.debug_string());
  }
  co_await load_storage(ctx);
  IoResult<void> outcome;
  // For the empty blob nothing is placed or recorded, and the outcome stays a success.
  if (!(ctx.id == empty_hash())) {
    // Taken before place_import() changes anything. It decides later whether the files under the
    // owned names can only have come from this import.
    bool was_absent = ctx.state->read(
        [](const BlobStorage& s) { return std::holds_alternative<StorageAbsent>(s); });
    auto placed = place_import(std::move(cmd.entry), *ctx.global->options, *ctx.global->protect);
    if (!placed) {
      outcome = std::unexpected(placed.error());
    } else {
      // The metadata first: memory says complete only for what the database records.
      auto recorded = co_await ctx.global->meta.update(ctx.id, placed->state);
      if (!recorded) {
        // A reply that got lost may still have been committed: keep the files then.
        if (was_absent && recorded.error().message() != "receive update") {
          remove_placed(ctx, placed->state);
        }
        outcome = std::unexpected(recorded.error());
      } else {
        storage_set_complete(*ctx.state, std::move(placed->storage));
      }
    }
  }
  if (outcome) {
    AddProgressItem done(AddDone{std::move(tag)});
    co_await cmd.tx.send(std::move(done));
  } else {
    AddProgressItem failed(outcome.error());
    co_await cmd.tx.send(std::move(failed));
  }
}

// ---- Task functions ----

// Runs the handler, cut off when the store has been stopping for a while: the latch cancels it
// on its own strand. (A race against the latch's wait cost every handler a strand, a task per
// side and a channel.)
Task<void> until_cut(std::shared_ptr<Latch> cut, Task<void> work) {
  // The executor this coroutine runs on. The work is spawned on it, and the cancellation is posted
  // to it, because a cancellation signal must not be fired from another thread while the work uses
  // its slot.
  const runtime::Executor ex = co_await asio::this_coro::executor;
  // Shared with the posted call, which may run after this function has returned.
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::uint64_t id = 0;
  const bool armed = cut->on_set(id, [ex, signal] {
    asio::post(ex, [signal] { signal->emit(asio::cancellation_type::all); });
  });
  // The latch was set already: the work is dropped without being started.
  if (!armed) co_return;
  std::exception_ptr failed;
  try {
    co_await asio::co_spawn(ex, std::move(work),
                            asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
  } catch (...) {
    // Kept and looked at after the clean-up, so that the slot is cleared and the callback taken
    // back on both ways out.
    failed = std::current_exception();
  }
  // A cancellation still on its way finds nothing to cancel.
  signal->slot().clear();
  cut->forget(id);
  // With the latch set, the exception is taken as the cancellation's own effect and swallowed.
  // Otherwise it is a real failure and goes on to the caller.
  if (failed && !cut->is_set()) std::rethrow_exception(failed);
}

// Called only when the argument is not Active. Busy gets its own error, and anything else counts
// as dead.
IoError refusal(const SpawnArg& arg) {
  return std::holds_alternative<entity_manager::Busy>(arg) ? entity_busy_error()
                                                           : entity_dead_error();
}

}  // namespace

void Latch::set() {
  std::vector<std::pair<std::uint64_t, runtime::Sender<std::monostate>>> waiters;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> calls;
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex: a wait() or on_set() holding it at the same time has either registered
    // already, and is picked up here, or will see the flag. A second set() finds both lists empty.
    set_.store(true);
    waiters = std::move(waiters_);
    waiters_.clear();
    calls = std::move(calls_);
    calls_.clear();
  }
  // Run after the mutex is released, so a callback may itself call forget() or on_set() without a
  // deadlock.
  for (auto& [id, f] : calls) f();
  // Dropping the senders ends every waiter's receive.
}

bool Latch::on_set(std::uint64_t& id, std::function<void()> f) {
  std::lock_guard lock(mutex_);
  if (set_.load()) return false;
  // Written only when the call was registered. wait() draws from the same counter.
  id = next_waiter_++;
  calls_.emplace_back(id, std::move(f));
  return true;
}

void Latch::forget(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // Finds nothing when set() has already taken the call. It does not wait for a callback that is
  // running, so callers must cope with one arriving late.
  std::erase_if(calls_, [id](const auto& c) { return c.first == id; });
}

runtime::Task<bool> Latch::wait() {
  // Nothing is ever sent on this channel. The wake-up comes from set() dropping the sender.
  auto [tx, rx] = runtime::channel<std::monostate>(1);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    // Checked under the mutex that set() also takes, so the latch cannot be set unnoticed between
    // this look and the registration.
    if (set_.load()) co_return true;
    id = next_waiter_++;
    waiters_.emplace_back(id, std::move(tx));
  }
  // ready(), not recv(): nearly every wait loses its select to the work, and a cancelled
  // recv() ends in an exception. A wait that ends before the latch is set takes its sender
  // back, so waits that lost do not pile up for the store's whole life.
  co_await rx.ready();
  {
    std::lock_guard lock(mutex_);
    std::erase_if(waiters_, [id](const auto& w) { return w.first == id; });
  }
  co_return true;
}

void FsEntity::reset_state(StorageCell& cell) {
  cell.write([](BlobStorage& s) {
    // From Initial, the next load_storage() reads the metadata again, which is also the way out of
    // a poisoned state.
    s = StorageInitial{};
    return true;
  });
}

runtime::Task<void> FsEntity::on_shutdown(EntityContext ctx, entity_manager::ShutdownCause cause) {
  if (entity_trace_on()) {
    log::trace(kEntityTarget, "persist " + debug_string(ctx.id) + " due to " +
                            std::string(entity_manager::debug_name(cause)));
  }
  {
    const auto span = log::Span::make(log::Level::Info, kEntityTarget, "persist",
                                      {log::field("hash", hash_short(ctx.id))});
    // Entered only around persist(), which does not suspend. A span held entered across a co_await
    // could stay active for other tasks on the thread.
    const auto entered = span.enter();
    persist(ctx);
  }
  co_return;
}

// The first task to find Initial marks the cell Loading and does the load; tasks that come
// meanwhile wait for its end. Every other state counts as loaded, including Poisoned, so a failed
// load is not tried again until the state is reset.
runtime::Task<void> load_storage(const EntityContext& ctx) {
  auto& cell = *ctx.state;
  // Only a task that finds another one loading waits for a change: it subscribes and looks
  // again, so the load's end cannot slip between the look and the wait.
  std::optional<runtime::Receiver<std::monostate>> changes;
  for (;;) {
    int what = 0;  // 0: loaded already, 1: load now, 2: someone else is loading
    cell.write([&](BlobStorage& s) {
      if (std::holds_alternative<StorageInitial>(s)) {
        s = StorageLoading{};
        what = 1;
        return true;
      }
      if (std::holds_alternative<StorageLoading>(s)) what = 2;
      // False because the cell was only looked at. The switch to Loading above returns true, which
      // counts as a change.
      return false;
    });
    if (what == 0) co_return;
    if (what == 2) {
      // The first round only subscribes and looks again, later rounds wait. A load that ended
      // before the subscription is thus found by the second look.
      if (!changes) {
        changes.emplace(cell.subscribe());
      } else {
        co_await changes->recv();
      }
      continue;
    }
    // Awaited outside of any cell access. The Loading mark keeps other tasks from starting the
    // same load in the meantime.
    BlobStorage loaded = co_await load_from_meta(ctx);
    cell.write([&](BlobStorage& s) {
      s = std::move(loaded);
      return true;
    });
    co_return;
  }
}

runtime::Task<IoResult<void>> write_batch(const EntityContext& ctx,
                                          std::vector<api::BaoContentItem> items, Bitfield batch) {
  if (entity_trace_on()) {
    log::trace(kEntityTarget, "write_batch bitfield=" + batch.debug_string() +
                            " batch=" + std::to_string(items.size()));
  }
  StorageContext sctx = storage_context(ctx);
  std::optional<EntryState> update;
  std::optional<IoError> failure;
  bool first_spill = false;
  ctx.state->write([&](BlobStorage& s) {
    // The storage is taken out and Poisoned left in its place, so a write that fails halfway
    // leaves an entry that cannot be mistaken for a good one. Only success puts a storage back.
    BlobStorage taken = std::exchange(s, StoragePoisoned{});
    const bool was_absent = std::holds_alternative<StorageAbsent>(taken);
    auto r = storage_write_batch(std::move(taken), items, batch, sctx);
    if (!r) {
      failure = r.error();
      return true;  // observers learn that the entry is poisoned
    }
    s = std::move(r->storage);
    update = std::move(r->update);
    // True only when this batch took the entry from absent straight to partial files. A blob that
    // was already partial, or became complete at once, does not count.
    first_spill = was_absent && std::holds_alternative<PartialFileStorage>(s);
    return true;
  });
  // The cause goes to the log; the client is told only that the batch failed.
  if (failure) {
    log::write(level_while_running(ctx, log::Level::Error), kEntityTarget,
               "write batch failed: " + failure->message(), {log::field("hash", ctx.id.to_hex())});
    co_return std::unexpected(entity_other("write batch failed"));
  }
  if (update && first_spill) {
    // The files of a new partial blob exist from now on: without its entry committed, a process
    // killed before the batch's commit would find them unknown and fetch the blob again whole.
    auto committed = co_await ctx.global->meta.update(ctx.id, std::move(*update));
    if (!committed) co_return std::unexpected(committed.error());
  } else if (update) {
    // Later updates are handed to the metadata actor without waiting for their commit, so that
    // batches do not stall on the database. The bytes have landed by then, and load_from_meta()
    // can recover a completion that was not recorded.
    meta::MetaCommand command = meta::Update{ctx.id, std::move(*update), std::nullopt};
    auto sent = co_await ctx.global->meta.send(std::move(command));
    if (!sent) co_return std::unexpected(entity_other("send update"));
  }
  co_return IoResult<void>{};
}

void persist(const EntityContext& ctx) {
  const auto& dir = ctx.global->options->paths.data_dir;
  ctx.state->write([&](BlobStorage& s) {
    BlobStorage taken = std::exchange(s, StoragePoisoned{});
    auto* partial = std::get_if<PartialFileStorage>(&taken);
    // Other storages have no bitfield file to write. They are released when `taken` goes out of
    // scope, and the cell stays poisoned as on every path here.
    if (!partial) return false;
    auto path = blob_file_path(dir, ctx.id, BlobFileKind::Bitfield);
    // Files deleted under the entry hold nothing a later load may trust.
    if (partial_files_unlinked(*partial)) {
      log::warn(kEntityTarget, "files of a partial blob were deleted, not writing its bitfield",
                {log::field("hash", ctx.id.to_hex())});
      return false;
    }
    if (entity_trace_on()) {
      log::trace(kEntityTarget, "writing bitfield for hash " + ctx.id.to_hex() + " to " + path.string());
    }
    auto written = sync_and_write_bitfield(*partial, path);
    if (!written) {
      // Only logged: the entity is going away and no client is waiting for this result.
      log::error(kEntityTarget, "failed to write bitfield for " + ctx.id.to_hex() + " at " +
                              path.string() + ": " + written.error().message());
    }
    return false;
  });
}

// A handler run inside its kind's span, below the span the command was made in.
Task<void> in_kind_span(const log::Span& made_in, std::string_view kind, const Hash& hash, Task<void> work) {
  // This is no coroutine: both references are read before it returns, so callers may pass a local
  // hash and a span held in their closure. Turned into a coroutine, it could read them after they
  // are gone.
  auto span = log::Span::child_of(made_in, log::Level::Info, kEntityTarget, kind,
                                  {log::field("hash", hash_short(hash))});
  return runtime::in_span(std::move(span), std::move(work));
}

TaskFn observe_task(ObserveMsg msg) {
  // The span is captured now, where the command is made, because the returned function may run
  // later in another task. It moves the message out, so it can be called only once.
  return [msg = std::move(msg), made_in = log::Span::current()](SpawnArg arg) mutable -> Task<void> {
    auto* active = std::get_if<entity_manager::Active<FsEntity>>(&arg);
    // A refused observer gets no error item: the message is dropped and its stream simply ends.
    // The message is a parameter of the inner lambda and not a capture, because parameters live in
    // the coroutine's frame.
    if (!active) return [](ObserveMsg) -> Task<void> { co_return; }(std::move(msg));
    Hash hash = msg.inner.hash;
    // Not wrapped in until_cut(): handle_observe() watches the `stopping` latch by itself and ends
    // sooner.
    auto work = handle_observe(std::move(active->context), std::move(msg));
    return in_kind_span(made_in, "observe", hash, std::move(work));
  };
}

TaskFn import_bao_task(ImportBaoMsg msg) {
  return [msg = std::move(msg), made_in = log::Span::current()](SpawnArg arg) mutable -> Task<void> {
    auto* active = std::get_if<entity_manager::Active<FsEntity>>(&arg);
    if (!active) {
      // Message and error are passed as parameters so that the coroutine owns them after this
      // closure is gone.
      return [](ImportBaoMsg m, IoError e) -> Task<void> {
        std::move(m.tx).send(std::unexpected(std::move(e)));
        co_return;
      }(std::move(msg), refusal(arg));
    }
    // Latch and hash are copied out first, since the context and the message are moved into the
    // handler on the next lines.
    auto cut = active->context.global->cut;
    Hash hash = msg.inner.hash;
    auto work = handle_import_bao(std::move(active->context), std::move(msg));
    return until_cut(std::move(cut), in_kind_span(made_in, "import_bao", hash, std::move(work)));
  };
}

TaskFn export_bao_task(ExportBaoMsg msg) {
  return [msg = std::move(msg), made_in = log::Span::current()](SpawnArg arg) mutable -> Task<void> {
    auto* active = std::get_if<entity_manager::Active<FsEntity>>(&arg);
    if (!active) {
      // When refused, the error is the stream's only item and no EncodedDone follows.
      return [](ExportBaoMsg m, IoError e) -> Task<void> {
        EncodedItem item(std::move(e));
        co_await m.tx.send(std::move(item));
      }(std::move(msg), refusal(arg));
    }
    auto cut = active->context.global->cut;
    Hash hash = msg.inner.hash;
    auto work = handle_export_bao(std::move(active->context), std::move(msg));
    return until_cut(std::move(cut), in_kind_span(made_in, "export_bao", hash, std::move(work)));
  };
}

TaskFn export_ranges_task(ExportRangesMsg msg) {
  return [msg = std::move(msg), made_in = log::Span::current()](SpawnArg arg) mutable -> Task<void> {
    auto* active = std::get_if<entity_manager::Active<FsEntity>>(&arg);
    if (!active) {
      return [](ExportRangesMsg m, IoError e) -> Task<void> {
        ExportRangesItem item(std::move(e));
        co_await m.tx.send(std::move(item));
      }(std::move(msg), refusal(arg));
    }
    auto cut = active->context.global->cut;
    Hash hash = msg.inner.hash;
    auto work = handle_export_ranges(std::move(active->context), std::move(msg));
    // until_cut() is the outer layer, so after the cut a handler that has not started yet does not
    // run at all.
    return until_cut(std::move(cut), in_kind_span(made_in, "export_ranges", hash, std::move(work)));
  };
}

TaskFn export_path_task(ExportPathMsg msg) {
  return [msg = std::move(msg), made_in = log::Span::current()](SpawnArg arg) mutable -> Task<void> {
    auto* active = std::get_if<entity_manager::Active<FsEntity>>(&arg);
    if (!active) {
      // The refusal arrives as the last progress item, just as a failed export reports its error.
      return [](ExportPathMsg m, IoError e) -> Task<void> {
        ExportProgressItem item(std::move(e));
        co_await m.tx.send(std::move(item));
      }(std::move(msg), refusal(arg));
    }
    auto cut = active->context.global->cut;
    Hash hash = msg.inner.hash;
    auto work = handle_export_path(std::move(active->context), std::move(msg));
    return until_cut(std::move(cut), in_kind_span(made_in, "export_path", hash, std::move(work)));
  };
}

TaskFn finish_import_task(FinishImport command, TempTag tag) {
  return [command = std::move(command), tag = std::move(tag)](SpawnArg arg) mutable -> Task<void> {
    auto* active = std::get_if<entity_manager::Active<FsEntity>>(&arg);
    if (!active) {
      // The entity will not take the import over, so its files are discarded here before the
      // client hears the error.
      return [](FinishImport c, IoError e) -> Task<void> {
        discard_import_files(c.entry);
        AddProgressItem item(std::move(e));
        co_await c.tx.send(std::move(item));
      }(std::move(command), refusal(arg));
    }
    Hash hash = command.entry.hash;
    // The import's own span, not the current one: the command carries it from the task that did
    // the import.
    log::Span made_in = command.span;
    auto work = handle_finish_import(std::move(active->context), std::move(command), std::move(tag));
    // Runs without until_cut(), so the cut does not break off an import between placing its files
    // and recording them.
    return in_kind_span(made_in, "finish_import", hash, std::move(work));
  };
}

}  // namespace brennoak::blobs::fs
