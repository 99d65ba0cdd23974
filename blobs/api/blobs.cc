/*
 * Turns calls on the blob store into commands sent through a Store, and reads the replies. Calls
 * with one answer go through rpc and wait for it. Streaming calls return a progress object that
 * keeps the command in pending_ and sends it on the first read, so an object that is never read or
 * started asks the store nothing; import_bao and batch send at once instead. Sending moves the
 * reply sender to the store, and the stream ends when that sender is dropped. Readers that collect
 * a result treat an end without the closing item as an error.
 */
#include "blobs/api/blobs.h"

#include <algorithm>

#include "blobs/api/tags.h"
#include "platform/log/log.h"

namespace brennoak::blobs::api {

namespace {

constexpr std::string_view kBlobsTarget = "blobs::api::blobs";

// The text is built only when trace logging is on for the target. Callers trace before they move
// the request into a command, while its fields are still in place.
void trace_request(std::string_view target, const Request& request) {
  if (log::enabled(log::Level::Trace, target)) log::trace(target, debug_string(request));
}

// Unlike send_once, this leaves the store handle with the caller, because AddProgress needs it
// again to create a tag.
template <class T>
runtime::Task<std::expected<void, RpcError>> send_pending(Store& store, std::optional<Command>& pending) {
  if (!pending) co_return std::expected<void, RpcError>{};
  Command c = std::move(*pending);
  // Moving out of an optional leaves it engaged, so it is reset explicitly, and before the await.
  // The command is therefore sent at most once, even when the send fails.
  pending.reset();
  co_return co_await store.send(std::move(c));
}

// Folds two layers of failure into one: the outer error means that the request or its answer was
// lost, the inner one that the store answered with a failure.
template <class V>
std::expected<void, RequestError> unit_answer(std::expected<std::expected<void, IoError>, RpcError> r) {
  if (!r) return std::unexpected(RequestError::rpc(r.error()));
  if (!*r) return std::unexpected(RequestError::inner(r->error()));
  return {};
}

// Hands the request over and lets go of the handle, so that a reader of a long stream does not
// keep the store running.
runtime::Task<std::expected<void, RpcError>> send_once(std::optional<Store>& store,
                                                       std::optional<Command>& pending) {
  // With nothing left to send this succeeds, so it may be called again after the first send.
  if (!pending || !store) co_return std::expected<void, RpcError>{};
  Command c = std::move(*pending);
  pending.reset();
  // The handle moves into the coroutine frame, where it lives just until the send has finished;
  // the reset leaves the progress object without one.
  Store s = std::move(*store);
  store.reset();
  co_return co_await s.send(std::move(c));
}

}  // namespace

// The answer carries no data, but waiting for it shows that the store took the request up. A store
// that is gone gives a Send error, one that drops the request unanswered gives OneshotRecv.
runtime::Task<std::expected<void, RpcError>> shutdown(Store store) {
  ShutdownRequest req;
  auto r = co_await rpc<std::monostate>(std::move(store), req);
  if (!r) co_return std::unexpected(r.error());
  co_return std::expected<void, RpcError>{};
}

runtime::Task<std::expected<void, RpcError>> wait_idle(Store store) {
  WaitIdleRequest req;
  auto r = co_await rpc<std::monostate>(std::move(store), req);
  if (!r) co_return std::unexpected(r.error());
  co_return std::expected<void, RpcError>{};
}

runtime::Task<std::expected<void, RequestError>> sync_db(Store store) {
  SyncDbRequest req;
  co_return unit_answer<void>(co_await rpc<std::expected<void, IoError>>(std::move(store), req));
}

runtime::Task<std::expected<void, RequestError>> clear_protected(Store store) {
  ClearProtectedRequest req;
  co_return unit_answer<void>(co_await rpc<std::expected<void, IoError>>(std::move(store), req));
}

runtime::Task<std::expected<BlobStatus, RpcError>> blob_status(Store store, Hash hash) {
  BlobStatusRequest req{hash};
  co_return co_await rpc<BlobStatus>(std::move(store), req);
}

runtime::Task<std::expected<void, RequestError>> delete_blobs(Store store, std::vector<Hash> hashes,
                                                             bool force) {
  BlobDeleteRequest req{std::move(hashes), force};
  // Must come before the move in the next statement, which would take the hash list out of the
  // request.
  trace_request(kBlobsTarget, req);
  co_return unit_answer<void>(co_await rpc<std::expected<void, IoError>>(std::move(store), std::move(req)));
}

runtime::Task<std::expected<std::vector<HashAndFormat>, RpcError>> list_temp_tags(Store store) {
  ListTempTagsRequest req;
  trace_request(kBlobsTarget, req);
  co_return co_await rpc<std::vector<HashAndFormat>>(std::move(store), req);
}

runtime::Task<std::expected<TempTag, RpcError>> create_temp_tag(Store store, std::uint64_t scope,
                                                                HashAndFormat value) {
  CreateTempTagRequest req{scope, value};
  co_return co_await rpc<TempTag>(std::move(store), req);
}

// ---- Imports ----

runtime::Task<std::optional<AddProgressItem>> AddProgress::next() {
  // After a Done or an error item, or a closed channel, further calls return nothing without
  // touching the channel again.
  if (ended_) co_return std::nullopt;
  if (pending_) {
    auto sent = co_await send_pending<void>(store_, pending_);
    if (!sent) {
      ended_ = true;
      // A failed send becomes an ordinary IoError item, so a caller has one kind of failure to
      // handle. A stopped store shows up as a single broken pipe item followed by the end.
      co_return AddProgressItem(sent.error().to_io());
    }
  }
  auto item = co_await rx_.recv();
  // The stream closed without a final item. next() reports only the end; temp_tag() is what makes
  // an error of it.
  if (!item) {
    ended_ = true;
    co_return std::nullopt;
  }
  // Done and error items are final. Marking the end here means that the next call need not wait
  // for the store to drop its sender.
  if (std::holds_alternative<AddDone>(*item) || std::holds_alternative<IoError>(*item)) ended_ = true;
  co_return item;
}

// Reads past progress items until the import is decided. Ownership of the temp tag passes to the
// caller, and the tag protects the blob only as long as the caller keeps it.
runtime::Task<std::expected<TempTag, RequestError>> AddProgress::temp_tag() {
  for (;;) {
    auto item = co_await next();
    if (!item) co_return std::unexpected(RequestError::inner(unexpected_end_of_stream()));
    if (auto* done = std::get_if<AddDone>(&*item)) co_return std::move(done->tag);
    if (auto* err = std::get_if<IoError>(&*item)) co_return std::unexpected(RequestError::inner(*err));
  }
}

runtime::Task<std::expected<TagInfo, RequestError>> AddProgress::with_tag() {
  auto tt = co_await temp_tag();
  if (!tt) co_return std::unexpected(tt.error());
  // Copied out now because the temp tag is moved away below, while the hash and format are still
  // needed for the result.
  HashAndFormat value = tt->value();
  auto name = co_await create_tag(store_, value);
  // The temp tag goes only now, so the blob is protected until the tag exists.
  TempTag released = std::move(*tt);
  // Checked after the temp tag was taken over, so the tag is released on failure too, and the blob
  // then has neither this temp tag nor a new one.
  if (!name) co_return std::unexpected(name.error());
  co_return TagInfo{std::move(*name), value.hash, value.format};
}

// Sends nothing yet: the command waits in the returned object until next(), temp_tag() or
// with_tag() is first awaited.
AddProgress add_bytes(Store store, AddBytesOptions options) {
  ImportBytes req{std::move(options.data), options.format, options.scope};
  trace_request(kBlobsTarget, req);
  auto [tx, rx] = item_channel<AddProgressItem>(kReplyQueueSize);
  Command c(ImportBytesMsg{std::move(req), std::move(tx), {}});
  return AddProgress(std::move(store), std::move(c), std::move(rx));
}

AddProgress import_path(Store store, ImportPathRequest request) {
  trace_request(kBlobsTarget, request);
  auto [tx, rx] = item_channel<AddProgressItem>(kReplyQueueSize);
  Command c(ImportPathMsg{std::move(request), std::move(tx), {}});
  return AddProgress(std::move(store), std::move(c), std::move(rx));
}

// Uses two channels in opposite directions: updates go to the store, progress comes back. The
// store receives its end of the update channel only with the command, which is sent on the first
// read of the progress. Until then at most update_capacity updates fit in the queue.
ByteStreamImport import_byte_stream(Store store, ImportByteStreamRequest request,
                                    std::size_t update_capacity) {
  trace_request(kBlobsTarget, request);
  auto [tx, rx] = item_channel<AddProgressItem>(kReplyQueueSize);
  auto [utx, urx] = item_channel<ImportByteStreamUpdate>(update_capacity);
  Command c(ImportByteStreamMsg{request, std::move(tx), std::move(urx)});
  return ByteStreamImport{std::move(utx), AddProgress(std::move(store), std::move(c), std::move(rx))};
}

// Sends at once but does not wait for the answer. The caller needs the item sender in the handle
// to supply the content, and waiting here would keep it from doing so.
runtime::Task<std::expected<ImportBaoHandle, RpcError>> import_bao(Store store, Hash hash,
                                                                  std::uint64_t size,
                                                                  std::size_t capacity) {
  ImportBaoRequest req{hash, size};
  trace_request(kBlobsTarget, req);
  auto [otx, orx] = runtime::oneshot<ImportBaoAnswer>();
  auto [itx, irx] = item_channel<BaoContentItem>(capacity);
  Command command(ImportBaoMsg{req, std::move(otx), std::move(irx)});
  auto sent = co_await store.send(std::move(command));
  if (!sent) co_return std::unexpected(sent.error());
  co_return ImportBaoHandle{std::move(itx), std::move(orx)};
}

// Waits for the scope number that the store assigns before it returns. A store that takes the
// command but drops the answer channel gives a oneshot-closed error, and the update sender is then
// dropped as well.
runtime::Task<std::expected<Batch, RpcError>> batch(Store store) {
  trace_request(kBlobsTarget, BatchRequest{});
  auto [otx, orx] = runtime::oneshot<std::uint64_t>();
  auto [utx, urx] = item_channel<BatchUpdate>(32);
  Command command(BatchMsg{BatchRequest{}, std::move(otx), std::move(urx)});
  auto sent = co_await store.send(std::move(command));
  if (!sent) co_return std::unexpected(sent.error());
  auto scope = co_await orx.recv();
  if (!scope) co_return std::unexpected(RpcError::oneshot_closed());
  co_return Batch{*scope, std::move(utx)};
}

// ---- Exports ----

runtime::Task<std::expected<std::optional<ExportProgressItem>, RpcError>> ExportProgress::next() {
  // The result has three cases: an error when the request could not be sent, an empty optional at
  // the end of the stream, and otherwise an item. The request is not sent again after a failure.
  if (pending_) {
    auto sent = co_await send_once(store_, pending_);
    if (!sent) co_return std::unexpected(sent.error());
  }
  co_return co_await rx_.recv();
}

runtime::Task<std::expected<std::uint64_t, RequestError>> ExportProgress::finish() {
  // Optional, so that an announced size of 0 is distinct from none. A later announcement replaces
  // an earlier one: 5, then 7, then ExportDone returns 7.
  std::optional<std::uint64_t> size;
  for (;;) {
    auto item = co_await next();
    if (!item) co_return std::unexpected(RequestError::rpc(item.error()));
    if (!*item) co_return std::unexpected(RequestError::inner(unexpected_end_of_stream()));
    auto& it = **item;
    if (auto* s = std::get_if<SizeKnown>(&it)) size = s->size;
    if (std::holds_alternative<ExportDone>(it)) {
      if (size) co_return *size;
      // ExportDone without any announced size is treated like a stream that broke off, since there
      // is no size to return.
      co_return std::unexpected(RequestError::inner(unexpected_end_of_stream()));
    }
    if (auto* e = std::get_if<IoError>(&it)) co_return std::unexpected(RequestError::inner(*e));
  }
}

ExportProgress export_path(Store store, ExportPathRequest request) {
  trace_request(kBlobsTarget, request);
  auto [tx, rx] = item_channel<ExportProgressItem>(kReplyQueueSize);
  Command c(ExportPathMsg{std::move(request), std::move(tx), {}});
  return ExportProgress(std::move(store), std::move(c), std::move(rx));
}

runtime::Task<std::expected<std::optional<Bitfield>, RpcError>> ObserveProgress::next() {
  // An object made for empty content has neither command nor store and goes straight to the
  // prepared channel.
  if (pending_ && store_) {
    auto sent = co_await send_once(store_, pending_);
    if (!sent) co_return std::unexpected(sent.error());
  }
  co_return co_await rx_.recv();
}

runtime::Task<std::expected<Bitfield, RequestError>> ObserveProgress::first() {
  auto item = co_await next();
  if (!item) co_return std::unexpected(RequestError::rpc(item.error()));
  if (!*item) co_return std::unexpected(RequestError::inner(unexpected_end_of_stream()));
  co_return std::move(**item);
}

ObserveProgress observe(Store store, Hash hash) {
  if (hash == empty_hash()) {
    // Capacity 1 is enough for the single item. The local sender is destroyed on return, so a
    // reader gets this complete bitfield of size 0 and then the end.
    auto [tx, rx] = item_channel<Bitfield>(1);
    (void)tx.try_send(Bitfield{0, ChunkSet::all()});
    return ObserveProgress(std::move(rx));
  }
  ObserveRequest req{hash};
  trace_request(kBlobsTarget, req);
  auto [tx, rx] = item_channel<Bitfield>(kReplyQueueSize);
  Command c(ObserveMsg{req, std::move(tx), {}});
  return ObserveProgress(std::move(store), std::move(c), std::move(rx));
}

// Lets a caller send the request and learn of a send failure before reading. Once the command has
// gone, further calls succeed without effect.
runtime::Task<std::expected<void, ExportBaoError>> ExportBaoProgress::start() {
  if (!pending_) co_return std::expected<void, ExportBaoError>{};
  auto sent = co_await send_once(store_, pending_);
  if (!sent) co_return std::unexpected(export_bao_error_from_rpc(sent.error()));
  co_return std::expected<void, ExportBaoError>{};
}

runtime::Task<std::expected<std::optional<EncodedItem>, ExportBaoError>> ExportBaoProgress::next() {
  if (pending_) {
    auto started = co_await start();
    if (!started) co_return std::unexpected(started.error());
  }
  co_return co_await rx_.recv();
}

// Does not send the request, so start() or next() has to come first. An empty result may mean that
// nothing was sent yet, and so does not by itself mark the end of the stream.
std::optional<EncodedItem> ExportBaoProgress::try_next() {
  if (pending_) return std::nullopt;
  auto item = rx_.try_recv();
  if (!item) return std::nullopt;
  return std::move(*item);
}

std::optional<EncodedItem> ExportBaoProgress::try_next(const runtime::Executor& ex) {
  if (pending_) return std::nullopt;
  auto item = rx_.try_recv(ex);
  if (!item) return std::nullopt;
  return std::move(*item);
}

// The caller picks the queue length here, where the other streams use kReplyQueueSize.
ExportBaoProgress export_bao(Store store, ExportBaoRequest request, std::size_t queue) {
  trace_request(kBlobsTarget, request);
  auto [tx, rx] = item_channel<EncodedItem>(queue);
  Command c(ExportBaoMsg{std::move(request), std::move(tx), {}});
  return ExportBaoProgress(std::move(store), std::move(c), std::move(rx));
}

runtime::Task<std::expected<std::vector<std::uint8_t>, ExportBaoError>> export_bao_vector(
    Store store, Hash hash, std::uint64_t reserve_at_most) {
  auto progress = export_bao(std::move(store), ExportBaoRequest{hash, ChunkSet::all()}, kReplyQueueSize);
  auto started = co_await progress.start();
  if (!started) co_return std::unexpected(started.error());
  std::vector<std::uint8_t> out;
  for (;;) {
    auto item = co_await progress.next();
    if (!item) co_return std::unexpected(item.error());
    // Bytes gathered so far are discarded: without EncodedDone the blob may be incomplete. This
    // break in the stream is ExportBaoIo, whereas a failure the store itself reports becomes
    // ExportBaoInner.
    if (!*item) {
      co_return std::unexpected(ExportBaoError(ExportBaoError::Kind::ExportBaoIo,
                                               share_error(unexpected_end_of_stream())));
    }
    auto& it = **item;
    if (auto* size = std::get_if<EncodedSize>(&it)) {
      // The cap limits the reservation, not the result. With a cap of 16 MiB, an announced 100 MiB
      // reserves 16 MiB and the vector grows from there as data arrives; an announced 1,000 bytes
      // reserves 1,000.
      out.reserve(static_cast<std::size_t>(std::min(size->size, reserve_at_most)));
    } else if (auto* leaf = std::get_if<BaoLeaf>(&it)) {
      // Leaves are appended in order of arrival and their position is not looked at, so the result
      // relies on the store sending them in blob order.
      out.insert(out.end(), leaf->data.data(), leaf->data.data() + leaf->data.size());
    } else if (auto* err = std::get_if<IoError>(&it)) {
      co_return std::unexpected(ExportBaoError(ExportBaoError::Kind::ExportBaoInner, share_error(*err)));
    } else if (std::holds_alternative<EncodedDone>(it)) {
      break;
    }
  }
  co_return out;
}

runtime::Task<std::expected<Bytes, ExportBaoError>> export_bao_stream(Store store, Hash hash) {
  // Hash sequences and small blobs: the announced size is trusted only this far in advance.
  constexpr std::uint64_t kReserveAtMost = 16u << 20;
  auto bytes = co_await export_bao_vector(std::move(store), hash, kReserveAtMost);
  if (!bytes) co_return std::unexpected(bytes.error());
  if (bytes->empty()) co_return Bytes();
  co_return Bytes(std::move(*bytes));
}

// The end of the stream is passed on as an empty optional without judging whether the export was
// complete; that is left to the caller, who sees the items.
runtime::Task<std::expected<std::optional<ExportRangesItem>, RpcError>> ExportRangesProgress::next() {
  if (pending_) {
    auto sent = co_await send_once(store_, pending_);
    if (!sent) co_return std::unexpected(sent.error());
  }
  co_return co_await rx_.recv();
}

ExportRangesProgress export_ranges(Store store, ExportRangesRequest request) {
  trace_request(kBlobsTarget, request);
  auto [tx, rx] = item_channel<ExportRangesItem>(kReplyQueueSize);
  Command c(ExportRangesMsg{std::move(request), std::move(tx), {}});
  return ExportRangesProgress(std::move(store), std::move(c), std::move(rx));
}

// Three layers: the outer error means that the request was not sent, an empty optional ends the
// list, and the inner value is a hash or an IoError from the store. Such an IoError does not stop
// this reader, so the caller decides whether to read on.
runtime::Task<std::expected<std::optional<std::expected<Hash, IoError>>, RpcError>> ListBlobs::next() {
  if (pending_) {
    auto sent = co_await send_once(store_, pending_);
    if (!sent) co_return std::unexpected(sent.error());
  }
  co_return co_await rx_.recv();
}

ListBlobs list_blobs(Store store) {
  auto [tx, rx] = item_channel<std::expected<Hash, IoError>>(kReplyQueueSize);
  Command c(ListMsg{ListRequest{}, std::move(tx), {}});
  return ListBlobs(std::move(store), std::move(c), std::move(rx));
}

}  // namespace brennoak::blobs::api
