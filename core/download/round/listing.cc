#include "core/download/round/listing.h"

#include "blobs/api/blobs.h"
#include "core/blob/stream/stream.h"
#include "core/download/round/blocking.h"
#include "core/download/round/events.h"
#include "core/keys/keys.h"
#include "core/manifest/record.h"
#include "platform/log/log.h"

namespace brennoak::core::download {

namespace tp = transport::peer;
using runtime::Task;

namespace {

// The "manifest" batch keeps the manifest of the version accepted last and the one this listing
// fetches; the blobs of earlier versions, and of versions refused or given up, go. Tidying that
// fails leaves more behind; the listing goes on.
Task<void> keep_manifests(const tp::FetchConnection& connection, std::vector<blobs::Hash> keep) {
  auto kept = co_await tp::keep_only_blobs(connection.batches, std::move(keep));
  if (!kept)
    log::warn("brennoak_core::download", "earlier manifests stay in the batch", {log::field("error", kept.error().message())});
}

std::vector<blobs::Hash> hash_of(const std::optional<store::VersionRef>& floor) {
  if (!floor) return {};
  return {floor->manifest_hash};
}

Task<std::expected<Listing, DownloadError>> fetch_accepted_listing(
    runtime::Runtime& rt, const tp::FetchConnection& connection, const Ticket& vorle,
    store::StateStore& store, std::optional<store::VersionRef> floor,
    std::shared_ptr<const std::atomic<bool>> stop) {
  std::string manifest_batch(tp::kManifestBatch);
  auto opened = co_await tp::open_batch(connection.batches, manifest_batch);
  if (!opened) co_return std::unexpected(DownloadError(opened.error()));

  auto signed_record = co_await tp::fetch_record(connection, vorle.vorle_id);
  if (!signed_record) co_return std::unexpected(DownloadError(signed_record.error()));
  auto record = accept_manifest_record(*signed_record, vorle.vorle_id, vorle);
  if (!record) co_return std::unexpected(DownloadError(download_error::RecordRejected{record.error()}));
  bool newer = true;
  if (floor) {
    if (auto ok = check_record_floor(*record, floor->seq, floor->manifest_hash); !ok)
      co_return std::unexpected(DownloadError(download_error::RecordRejected{ok.error()}));
    newer = record->seq > floor->seq;
  }
  {
    auto keep = hash_of(floor);
    keep.push_back(record->manifest_hash);
    co_await keep_manifests(connection, std::move(keep));
  }

  // A manifest is held in memory whole: an owner that announces or sends more than the cap is
  // cut off at its first chunk group, and a stop request ends the fetch.
  auto too_large = std::make_shared<std::atomic<std::uint64_t>>(0);
  tp::SizeCheck size_ok = [too_large](std::uint64_t announced) {
    if (announced <= kMaxManifestBlob) return true;
    too_large->store(announced);
    return false;
  };
  tp::OnProgress on_progress = [stop, too_large](std::uint64_t received)
      -> std::optional<std::chrono::milliseconds> {
    if (received > kMaxManifestBlob) {
      too_large->store(received);
      return std::nullopt;
    }
    if (stop && stop->load()) return std::nullopt;
    return std::chrono::milliseconds(0);
  };
  const blobs::Hash manifest_hash = record->manifest_hash;
  auto fetching = tp::fetch_blob(connection, manifest_hash, std::move(on_progress), std::move(size_ok));
  auto fetched = co_await std::move(fetching);
  if (too_large->load() != 0)
    co_return std::unexpected(DownloadError(BlobError(blob_error::TooLarge{too_large->load(), kMaxManifestBlob})));
  if (!fetched) {
    if (fetched.error().is<transport_error::Cancelled>()) co_return std::unexpected(cancelled_error());
    co_return std::unexpected(DownloadError(fetched.error()));
  }

  auto batch = co_await tp::batch_store(connection.batches);
  if (!batch) co_return std::unexpected(DownloadError(batch.error()));
  // Read into one buffer that is deciphered in place and then decoded: the blob, its plaintext
  // and the entries are never all held at once, nor any of them twice.
  auto bytes = co_await blobs::api::export_bao_vector(*batch, manifest_hash, kMaxManifestBlob);
  if (!bytes)
    co_return std::unexpected(DownloadError(TransportError(transport_error::Storage{bytes.error().message()})));
  if (bytes->size() > kMaxManifestBlob)
    co_return std::unexpected(DownloadError(BlobError(blob_error::TooLarge{bytes->size(), kMaxManifestBlob})));
  if (bytes->size() < 2) co_return std::unexpected(DownloadError(BlobError(blob_error::Truncated{})));
  const std::uint8_t cipher_id = bytes->data()[1];
  if (cipher_id >= 2) co_return std::unexpected(DownloadError(BlobError(blob_error::UnknownCipher{cipher_id})));
  auto cipher = derive_blob_keys(static_cast<CipherId>(cipher_id), vorle.vorle_key);

  auto decode = [cipher, plain = std::move(*bytes)]() mutable -> std::expected<std::shared_ptr<const Manifest>, DownloadError> {
    if (auto n = decipher_blob_in_place(*cipher, plain); !n) return std::unexpected(DownloadError(n.error()));
    auto manifest = decode_manifest(plain);
    std::vector<std::uint8_t>().swap(plain);  // gone before the entries are checked
    if (!manifest) return std::unexpected(DownloadError(manifest.error()));
    if (auto paths = check_listing_paths(*manifest); !paths) return std::unexpected(paths.error());
    return std::make_shared<const Manifest>(std::move(*manifest));
  };
  auto manifest = co_await blocking(rt, std::move(decode));
  if (!manifest) co_return std::unexpected(manifest.error());

  if (newer) {
    ManifestRecord raised = *record;
    auto raise = [&store, raised]() -> std::expected<void, DownloadError> {
      auto r = store.raise_record_floor(raised);
      if (!r) return std::unexpected(DownloadError(r.error()));
      return {};
    };
    auto ok = co_await blocking(rt, std::move(raise));
    if (!ok) co_return std::unexpected(ok.error());
  }
  co_return Listing{std::move(*manifest), record->seq, record->manifest_hash, cipher};
}

}  // namespace

Task<std::expected<Listing, DownloadError>> fetch_listing(
    runtime::Runtime& rt, const tp::FetchConnection& connection, const Ticket& vorle,
    store::StateStore& store, std::optional<store::VersionRef> floor,
    std::shared_ptr<const std::atomic<bool>> stop) {
  auto listed = co_await fetch_accepted_listing(rt, connection, vorle, store, floor, stop);
  // Arguments are made before the co_await: GCC 12 mishandles temporaries made inside it.
  if (listed) {
    std::vector<blobs::Hash> keep{listed->manifest_hash};
    co_await keep_manifests(connection, std::move(keep));
  } else if (!listed.error().is<TransportError>() && !listed.error().is<download_error::Cancelled>()) {
    // A manifest refused is not kept. One cut off on its way stays, so that the next try goes on
    // from where it was.
    auto keep = hash_of(floor);
    co_await keep_manifests(connection, std::move(keep));
  }
  co_return listed;
}

}  // namespace brennoak::core::download
