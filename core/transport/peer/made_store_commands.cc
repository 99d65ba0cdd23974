// The made-blob store's command actor: one request at a time, an export task started for each
// blob read, presence answered from the served version, everything else refused or answered
// empty.
#include "core/transport/peer/made_store.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

namespace brennoak::core::transport {

namespace {

// One error serves all refusals: ListMsg and the single replies get it wrapped in std::unexpected,
// while refuse_stream sends it bare as an item.
blobs::IoError refused() {
  return blobs::IoError::custom(blobs::IoKind::Other, "this store only serves blobs");
}

// Works for any sender whose items can be made from an IoError. The send's result is dropped,
// since a requester that has gone needs no answer.
template <class Tx>
runtime::Task<void> refuse_stream(Tx& tx) {
  (void)co_await tx.send(refused());
}

}  // namespace

// Takes commands in order of arrival and awaits its own sends, so a slow receiver delays the next
// command; exports are started and left to run, so a long transfer does not. Ends on ShutdownMsg
// or once the channel yields nothing.
runtime::Task<void> made_store_commands(blobs::ItemReceiver<blobs::api::Command> rx,
                                        MadeStoreState state) {
  using namespace blobs::api;
  auto ex = made_blobs_runtime().executor();
  // One copy shared by every export it starts.
  const auto shared = std::make_shared<const MadeStoreState>(std::move(state));
  for (;;) {
    auto next = co_await rx.recv();
    // Ends only the actor: exports already started hold their own share of the state and go on.
    if (!next) co_return;
    Command command = std::move(*next);
    bool stop = false;
    if (auto* m = std::get_if<ListMsg>(&command)) {
      (void)co_await m->tx.send(std::unexpected(refused()));
    } else if (std::holds_alternative<BatchMsg>(command)) {
      // no answer: the requester sees its reply channel closed
    } else if (auto* m = std::get_if<BlobDeleteMsg>(&command)) {
      std::move(m->tx).send(std::unexpected(refused()));
    } else if (auto* m = std::get_if<ImportBaoMsg>(&command)) {
      std::move(m->tx).send(std::unexpected(refused()));
    } else if (auto* m = std::get_if<ExportBaoMsg>(&command)) {
      // Started from here when it need not wait; else one task, one sequence: an export needs
      // no strand of its own.
      if (!made_store_try_start(shared, m->inner, m->tx))
        asio::co_spawn(ex, made_store_serve_one(shared, std::move(m->inner), std::move(m->tx)), asio::detached);
    } else if (auto* m = std::get_if<ExportRangesMsg>(&command)) {
      co_await refuse_stream(m->tx);
    } else if (auto* m = std::get_if<ObserveMsg>(&command)) {
      // A served blob counts as complete although no enciphered copy exists, because it can be
      // made on demand: a size of 5000 gives complete_of(5000), no size gives the empty field. One
      // item is sent; later changes are not followed.
      auto size = served_blob_size(*shared, m->inner.hash);
      blobs::Bitfield field = size ? blobs::Bitfield::complete_of(*size) : blobs::Bitfield::empty();
      (void)co_await m->tx.send(std::move(field));
    } else if (auto* m = std::get_if<BlobStatusMsg>(&command)) {
      // The same lookup as for ObserveMsg, so both agree while the served version stays the same.
      // The answer is complete with the size or not found, never partial.
      auto size = served_blob_size(*shared, m->inner.hash);
      BlobStatus status = size ? BlobStatus(BlobComplete{*size}) : BlobStatus(BlobNotFound{});
      std::move(m->tx).send(std::move(status));
    } else if (auto* m = std::get_if<ImportBytesMsg>(&command)) {
      co_await refuse_stream(m->tx);
    } else if (auto* m = std::get_if<ImportByteStreamMsg>(&command)) {
      co_await refuse_stream(m->tx);
    } else if (auto* m = std::get_if<ImportPathMsg>(&command)) {
      co_await refuse_stream(m->tx);
    } else if (auto* m = std::get_if<ExportPathMsg>(&command)) {
      co_await refuse_stream(m->tx);
    } else if (auto* m = std::get_if<ListTagsMsg>(&command)) {
      // No tags are kept here, so listing succeeds with an empty answer, while setting, deleting,
      // renaming or creating one is refused.
      std::move(m->tx).send({});
    } else if (auto* m = std::get_if<SetTagMsg>(&command)) {
      std::move(m->tx).send(std::unexpected(refused()));
    } else if (auto* m = std::get_if<DeleteTagsMsg>(&command)) {
      std::move(m->tx).send(std::unexpected(refused()));
    } else if (auto* m = std::get_if<RenameTagMsg>(&command)) {
      std::move(m->tx).send(std::unexpected(refused()));
    } else if (auto* m = std::get_if<CreateTagMsg>(&command)) {
      std::move(m->tx).send(std::unexpected(refused()));
    } else if (auto* m = std::get_if<ListTempTagsMsg>(&command)) {
      std::move(m->tx).send({});
    } else if (auto* m = std::get_if<CreateTempTagMsg>(&command)) {
      // Answered rather than refused, yet nothing is recorded in this store: the tag carries the
      // requested value and is detached before it is handed over.
      blobs::TempTag tag(m->inner.value, {});
      tag.detach();
      std::move(m->tx).send(std::move(tag));
    } else if (auto* m = std::get_if<SyncDbMsg>(&command)) {
      std::move(m->tx).send({});
    } else if (auto* m = std::get_if<WaitIdleMsg>(&command)) {
      std::move(m->tx).send(std::monostate{});
    } else if (auto* m = std::get_if<ShutdownMsg>(&command)) {
      // Closed before the answer: once shutdown has returned, the store takes no command.
      rx.close();
      std::move(m->tx).send(std::monostate{});
      stop = true;
    } else if (auto* m = std::get_if<ClearProtectedMsg>(&command)) {
      std::move(m->tx).send({});
    }
    if (stop) {
      rx.close();
      co_return;
    }
  }
}

blobs::api::Store start_made_store(MadeStoreState state) {
  auto [tx, rx] = blobs::item_channel<blobs::api::Command>(kMadeStoreChannel);
  auto& rt = made_blobs_runtime();
  // The strand keeps the actor's steps in sequence whichever runtime thread resumes it; waiting
  // exports are spawned on the plain executor, so they do not queue behind it.
  asio::co_spawn(asio::make_strand(rt.executor()), made_store_commands(std::move(rx), std::move(state)),
                 asio::detached);
  return blobs::api::Store(std::move(tx));
}

}  // namespace brennoak::core::transport
