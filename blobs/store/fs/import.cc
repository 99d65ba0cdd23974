// The import tasks of the file-system store: bytes, byte streams and files are gathered (in
// memory, in a temp file, or by reference), hashed with their outboard and handed to the main
// actor to finish in the entity of their hash. File work runs inline on the store's workers.
#include <unistd.h>

#include "blobs/store/fs/context.h"
#include "platform/log/log.h"
#include "platform/verified/verified.h"

namespace brennoak::blobs::fs {
namespace {

using namespace api;
using runtime::Task;

constexpr std::string_view kImportTarget = "blobs::store::fs::import";

IoError receiver_gone() { return IoError::custom(IoKind::BrokenPipe, "receiver gone"); }

// Per-chunk items are offered: a full queue drops them, a gone receiver fails the import.
ProgressSink offer_sink(ItemSender<AddProgressItem>* tx) {
  ProgressSink sink;
  sink.offer = [tx](AddProgressItem item) -> IoResult<void> {
    auto offered = tx->try_send(std::move(item));
    if (!offered && offered.error().kind == runtime::TrySendFailure::Closed) {
      return std::unexpected(receiver_gone());
    }
    return {};
  };
  return sink;
}

AddProgressItem size_item(std::uint64_t n) { return AddProgressItem(SizeKnown{n}); }
AddProgressItem copy_done_item() { return AddProgressItem(CopyDone{}); }
AddProgressItem copy_progress_item(std::uint64_t n) { return AddProgressItem(CopyProgress{n}); }
IoResult<ImportEntry> failed_entry(IoError e) { return std::unexpected(std::move(e)); }

Task<IoResult<void>> send_stage(ItemSender<AddProgressItem>& tx, AddProgressItem item) {
  bool sent = co_await tx.send(std::move(item));
  if (!sent) co_return std::unexpected(receiver_gone());
  co_return IoResult<void>{};
}

// Hashes the source; a failure removes the temp files the import made.
IoResult<ImportEntry> hash_source(ImportSource source, BlobFormat format, std::uint64_t scope,
                                  const FsStoreOptions& options, const ProgressSink& sink) {
  std::filesystem::path temp;
  if (source.kind == ImportSource::Kind::TempFile) temp = source.path;
  auto entry = hash_and_outboard(std::move(source), format, scope, options, sink);
  if (!entry && !temp.empty()) ::unlink(temp.c_str());
  return entry;
}

// Gathers a path import's bytes; a copy gives the runtime a turn after every piece.
Task<IoResult<ImportSource>> gather_path_with_turns(OpenedImport opened, ImportMode mode,
                                                    const FsStoreOptions& options,
                                                    const ProgressSink& sink) {
  auto gather = PathGather::start(std::move(opened), mode, options);
  if (!gather) co_return std::unexpected(gather.error());
  if (auto* copy = gather->copy()) {
    auto offer = [&sink](std::uint64_t offset) { return sink.offer(CopyProgress{offset}); };
    auto copied = co_await copy_with_turns(*copy, offer);
    // A failed copy's temp file goes with the gathering, before the failure is reported.
    if (!copied) co_return std::unexpected(copied.error());
  }
  co_return gather->finish();
}

// Hands a finished import to the main actor, or tells the requester why it failed.
Task<void> end_import(IoResult<ImportEntry> entry, ItemSender<AddProgressItem> tx,
                      std::shared_ptr<StoreContext> ctx) {
  if (!entry) {
    log::trace(kImportTarget, "import failed: " + entry.error().message());
    AddProgressItem failed(entry.error());
    co_await tx.send(std::move(failed));
    co_return;
  }
  TaskCommand command = FinishImport{std::move(*entry), std::move(tx), log::Span::current()};
  auto sent = co_await ctx->task_tx.send(std::move(command));
  if (!sent) {
    // The store is stopping: nobody will own these files.
    auto& finish = std::get<FinishImport>(sent.error().value);
    discard_import_files(finish.entry);
  }
}

}  // namespace

Task<void> import_bytes(ImportBytesMsg msg, std::shared_ptr<StoreContext> ctx) {
  const FsStoreOptions& options = *ctx->options;
  const std::uint64_t n = msg.inner.data.size();
  const std::uint64_t outboard = verified::outboard_size(n);
  if (n <= options.inline_limits.max_inline_data &&
      outboard <= options.inline_limits.max_inline_outboard) {
    auto s = co_await send_stage(msg.tx, size_item(n));
    if (s) s = co_await send_stage(msg.tx, copy_done_item());
    if (!s) {
      co_await end_import(failed_entry(s.error()), std::move(msg.tx), ctx);
      co_return;
    }
    auto computed = verified::hash_and_outboard(msg.inner.data.span());
    ImportEntry entry;
    std::copy(computed.hash.begin(), computed.hash.end(), entry.hash.bytes.begin());
    entry.format = msg.inner.format;
    entry.scope = msg.inner.scope;
    entry.source = ImportSource::memory(msg.inner.data);
    entry.outboard.mem = std::move(computed.outboard);
    co_await end_import(std::move(entry), std::move(msg.tx), ctx);
    co_return;
  }
  // Larger bytes go the way of a stream of one chunk, without a copy.
  auto sink = offer_sink(&msg.tx);
  ChunkGatherer gatherer(options, sink);
  auto pushed = gatherer.push(msg.inner.data);
  if (!pushed) {
    co_await end_import(failed_entry(pushed.error()), std::move(msg.tx), ctx);
    co_return;
  }
  auto source = gatherer.finish();
  if (!source) {
    co_await end_import(failed_entry(source.error()), std::move(msg.tx), ctx);
    co_return;
  }
  std::uint64_t size = source->size;
  std::filesystem::path temp = source->kind == ImportSource::Kind::TempFile ? source->path : "";
  auto s = co_await send_stage(msg.tx, size_item(size));
  if (s) s = co_await send_stage(msg.tx, copy_done_item());
  if (!s) {
    if (!temp.empty()) ::unlink(temp.c_str());
    co_await end_import(failed_entry(s.error()), std::move(msg.tx), ctx);
    co_return;
  }
  auto entry = hash_source(std::move(*source), msg.inner.format, msg.inner.scope, options, sink);
  co_await end_import(std::move(entry), std::move(msg.tx), ctx);
}

Task<void> import_byte_stream(ImportByteStreamMsg msg, std::shared_ptr<StoreContext> ctx) {
  const FsStoreOptions& options = *ctx->options;
  auto sink = offer_sink(&msg.tx);
  std::optional<IoError> failure;
  std::optional<ImportSource> source;
  {
    ChunkGatherer gatherer(options, sink);
    for (;;) {
      auto update = co_await msg.rx.recv();
      if (!update) {
        // The sender went away without saying the blob ended: a cut-off stream, not a blob.
        failure = IoError::custom(IoKind::UnexpectedEof, "unexpected end of file");
        break;
      }
      if (std::holds_alternative<ByteStreamEnd>(*update)) break;
      auto pushed = gatherer.push(std::move(std::get<blobs::Bytes>(*update)));
      if (!pushed) {
        failure = pushed.error();
        break;
      }
      if (*pushed) {
        bool sent = co_await msg.tx.send(copy_progress_item(**pushed));
        if (!sent) {
          failure = receiver_gone();
          break;
        }
      }
    }
    if (!failure) {
      auto finished = gatherer.finish();
      if (!finished) {
        failure = finished.error();
      } else {
        source = std::move(*finished);
      }
    }
  }
  if (failure) {
    co_await end_import(failed_entry(std::move(*failure)), std::move(msg.tx), ctx);
    co_return;
  }
  std::filesystem::path temp = source->kind == ImportSource::Kind::TempFile ? source->path : "";
  auto s = co_await send_stage(msg.tx, size_item(source->size));
  if (s) s = co_await send_stage(msg.tx, copy_done_item());
  if (!s) {
    if (!temp.empty()) ::unlink(temp.c_str());
    co_await end_import(failed_entry(s.error()), std::move(msg.tx), ctx);
    co_return;
  }
  auto entry = hash_source(std::move(*source), msg.inner.format, msg.inner.scope, options, sink);
  co_await end_import(std::move(entry), std::move(msg.tx), ctx);
}

Task<void> import_path(ImportPathMsg msg, std::shared_ptr<StoreContext> ctx) {
  const FsStoreOptions& options = *ctx->options;
  auto sink = offer_sink(&msg.tx);
  // Opened first and checked on the descriptor: what is read is what was checked.
  auto opened = open_import_path(msg.inner.path);
  if (!opened) {
    co_await end_import(failed_entry(opened.error()), std::move(msg.tx), ctx);
    co_return;
  }
  auto s = co_await send_stage(msg.tx, size_item(opened->size));
  if (!s) {
    co_await end_import(failed_entry(s.error()), std::move(msg.tx), ctx);
    co_return;
  }
  auto source = co_await gather_path_with_turns(std::move(*opened), msg.inner.mode, options, sink);
  if (!source) {
    co_await end_import(failed_entry(source.error()), std::move(msg.tx), ctx);
    co_return;
  }
  if (source->kind != ImportSource::Kind::External) {
    std::filesystem::path temp = source->kind == ImportSource::Kind::TempFile ? source->path : "";
    s = co_await send_stage(msg.tx, copy_done_item());
    if (!s) {
      if (!temp.empty()) ::unlink(temp.c_str());
      co_await end_import(failed_entry(s.error()), std::move(msg.tx), ctx);
      co_return;
    }
  }
  auto entry = hash_source(std::move(*source), msg.inner.format, msg.inner.scope, options, sink);
  co_await end_import(std::move(entry), std::move(msg.tx), ctx);
}

}  // namespace brennoak::blobs::fs
