// The client's blob operations on a Store: each builds one request, logs its debug form at trace
// level and hands it over with its channels; the result handles collect the answers. A handle
// sends nothing until it is first asked for something; dropping it abandons its request.
// Handles belong to one task at a time; the Store inside may be shared.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "blobs/api/errors.h"
#include "blobs/api/proto.h"

namespace brennoak::blobs::api {

// ---- One-shot calls ----

template <class Reply, class Req>
runtime::Task<std::expected<Reply, RpcError>> rpc(Store store, Req request) {
  auto [tx, rx] = runtime::oneshot<Reply>();
  // Built outside the co_await: GCC 12 miscompiles aggregate temporaries inside one.
  Command command(WithChannels<Req, Oneshot<Reply>>{std::move(request), std::move(tx), {}});
  auto sent = co_await store.send(std::move(command));
  if (!sent) co_return std::unexpected(sent.error());
  auto answer = co_await rx.recv();
  if (!answer) co_return std::unexpected(RpcError::oneshot_closed());
  co_return std::move(*answer);
}

// Shutdown: answered once the store has stopped taking requests.
runtime::Task<std::expected<void, RpcError>> shutdown(Store store);
runtime::Task<std::expected<void, RpcError>> wait_idle(Store store);
runtime::Task<std::expected<void, RequestError>> sync_db(Store store);
runtime::Task<std::expected<void, RequestError>> clear_protected(Store store);
runtime::Task<std::expected<BlobStatus, RpcError>> blob_status(Store store, Hash hash);
runtime::Task<std::expected<void, RequestError>> delete_blobs(Store store, std::vector<Hash> hashes,
                                                             bool force);
runtime::Task<std::expected<std::vector<HashAndFormat>, RpcError>> list_temp_tags(Store store);
runtime::Task<std::expected<TempTag, RpcError>> create_temp_tag(Store store, std::uint64_t scope,
                                                                HashAndFormat value);

// ---- Imports ----

struct AddBytesOptions {
  Bytes data;
  BlobFormat format = BlobFormat::Raw;
  std::uint64_t scope = 0;
};

// What an awaited add-and-tag answers: the new tag's name with the blob's hash and format.
using TagInfoResult = TagInfo;

// The pending import of add_bytes, import_path or import_byte_stream.
class AddProgress {
 public:
  AddProgress(Store store, Command command, ItemReceiver<AddProgressItem> rx)
      : store_(std::move(store)), pending_(std::move(command)), rx_(std::move(rx)) {}

  // The next progress item: the store's items unchanged; a failed hand-over becomes one Error
  // item; none after the last.
  runtime::Task<std::optional<AddProgressItem>> next();
  // Waits for the import's temp tag; Error and a stream that ends early fail it.
  runtime::Task<std::expected<TempTag, RequestError>> temp_tag();
  // Waits for the temp tag, then creates a tag with an automatic name for its value; the temp
  // tag is held until the tag exists.
  runtime::Task<std::expected<TagInfo, RequestError>> with_tag();

 private:
  Store store_;
  std::optional<Command> pending_;
  ItemReceiver<AddProgressItem> rx_;
  bool ended_ = false;
};

AddProgress add_bytes(Store store, AddBytesOptions options);
AddProgress import_path(Store store, ImportPathRequest request);

// A byte-stream import: the caller sends the bytes on `updates` and ByteStreamEnd at the end.
struct ByteStreamImport {
  ItemSender<ImportByteStreamUpdate> updates;
  AddProgress progress;
};
ByteStreamImport import_byte_stream(Store store, ImportByteStreamRequest request,
                                    std::size_t update_capacity = 32);

// An import of a verified stream: the caller sends the parent and leaf items, drops `items` to
// end the stream, then waits for `answer`.
struct ImportBaoHandle {
  ItemSender<BaoContentItem> items;
  runtime::OneshotReceiver<ImportBaoAnswer> answer;
};
runtime::Task<std::expected<ImportBaoHandle, RpcError>> import_bao(Store store, Hash hash,
                                                                  std::uint64_t size,
                                                                  std::size_t capacity);

// A batch: its temp-tag scope, and the update stream whose end ends the batch.
struct Batch {
  std::uint64_t scope = 0;
  ItemSender<BatchUpdate> updates;
};
runtime::Task<std::expected<Batch, RpcError>> batch(Store store);

// ---- Exports ----

class ExportProgress {
 public:
  ExportProgress(Store store, Command command, ItemReceiver<ExportProgressItem> rx)
      : store_(std::move(store)), pending_(std::move(command)), rx_(std::move(rx)) {}
  // The next item; a failed hand-over gives the Rpc failure.
  runtime::Task<std::expected<std::optional<ExportProgressItem>, RpcError>> next();
  // The blob's size once Done came after a Size; "unexpected end of stream" otherwise.
  runtime::Task<std::expected<std::uint64_t, RequestError>> finish();

 private:
  std::optional<Store> store_;  // dropped once the request is handed over
  std::optional<Command> pending_;
  ItemReceiver<ExportProgressItem> rx_;
};

ExportProgress export_path(Store store, ExportPathRequest request);

class ObserveProgress {
 public:
  // Observe through the store.
  ObserveProgress(Store store, Command command, ItemReceiver<Bitfield> rx)
      : store_(std::move(store)), pending_(std::move(command)), rx_(std::move(rx)) {}
  // The empty content's answer, made without the store.
  explicit ObserveProgress(ItemReceiver<Bitfield> rx) : rx_(std::move(rx)) {}
  runtime::Task<std::expected<std::optional<Bitfield>, RpcError>> next();
  // The present state: the first item.
  runtime::Task<std::expected<Bitfield, RequestError>> first();

 private:
  std::optional<Store> store_;
  std::optional<Command> pending_;
  ItemReceiver<Bitfield> rx_;
};

ObserveProgress observe(Store store, Hash hash);

class ExportBaoProgress {
 public:
  ExportBaoProgress(Store store, Command command, ItemReceiver<EncodedItem> rx)
      : store_(std::move(store)), pending_(std::move(command)), rx_(std::move(rx)) {}
  // Hands the request over (once); a failure is mapped to its ExportBaoError.
  runtime::Task<std::expected<void, ExportBaoError>> start();
  // The next item (starting the request if needed); none after the last.
  runtime::Task<std::expected<std::optional<EncodedItem>, ExportBaoError>> next();
  // An item already queued, taken without waiting; none when nothing is queued yet or the
  // request was not handed over: next() then tells what follows.
  std::optional<EncodedItem> try_next();
  // The same from a coroutine on `ex`: the export, parked on a full queue, is woken once the
  // queue has drained to half or this handler ends, rather than for every item taken.
  std::optional<EncodedItem> try_next(const runtime::Executor& ex);

 private:
  std::optional<Store> store_;  // dropped once the request is handed over
  std::optional<Command> pending_;
  ItemReceiver<EncodedItem> rx_;
};

ExportBaoProgress export_bao(Store store, ExportBaoRequest request, std::size_t queue);
// The whole blob, read through a verified-stream export of every chunk. A stream that ends
// without Done fails with ExportBaoIo "unexpected end of stream": a shorter blob is never a
// success.
runtime::Task<std::expected<Bytes, ExportBaoError>> export_bao_stream(Store store, Hash hash);
// The same into one buffer of its own, which the caller may write: the size the store announces
// is reserved before the first leaf (at most `reserve_at_most` bytes; a longer blob grows the
// buffer), so a blob held whole is read with no second copy of it.
runtime::Task<std::expected<std::vector<std::uint8_t>, ExportBaoError>> export_bao_vector(
    Store store, Hash hash, std::uint64_t reserve_at_most);

class ExportRangesProgress {
 public:
  ExportRangesProgress(Store store, Command command, ItemReceiver<ExportRangesItem> rx)
      : store_(std::move(store)), pending_(std::move(command)), rx_(std::move(rx)) {}
  runtime::Task<std::expected<std::optional<ExportRangesItem>, RpcError>> next();

 private:
  std::optional<Store> store_;  // dropped once the request is handed over
  std::optional<Command> pending_;
  ItemReceiver<ExportRangesItem> rx_;
};
ExportRangesProgress export_ranges(Store store, ExportRangesRequest request);

class ListBlobs {
 public:
  ListBlobs(Store store, Command command, ItemReceiver<std::expected<Hash, IoError>> rx)
      : store_(std::move(store)), pending_(std::move(command)), rx_(std::move(rx)) {}
  runtime::Task<std::expected<std::optional<std::expected<Hash, IoError>>, RpcError>> next();

 private:
  std::optional<Store> store_;  // dropped once the request is handed over
  std::optional<Command> pending_;
  ItemReceiver<std::expected<Hash, IoError>> rx_;
};
ListBlobs list_blobs(Store store);

}  // namespace brennoak::blobs::api
