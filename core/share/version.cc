/*
 * Turns a manifest into a served version: encode, encipher, write the file, sign and record if the
 * blob is new, then hand over. A failing step returns at once and what earlier steps did stays:
 * the file may be newer than the stored record, and a record may exist that was not handed over.
 * Publishing the same manifest again picks up from there, as an unchanged blob hash reuses the
 * record in latest. The recording publisher and the system clock are defined here too.
 */
#include "core/share/version.h"

#include "core/blob/stream/stream.h"
#include "core/keys/keys.h"
#include "core/share/blocking.h"
#include "core/share/latest.h"
#include "platform/blake3/blake3.h"
#include "platform/log/log.h"

namespace brennoak::core::share {
namespace {
constexpr const char* kVersionTarget = "brennoak_core::share::version";
}

std::expected<ManifestBlob, BlobError> make_manifest_blob(std::vector<std::uint8_t> encoded,
                                                          std::shared_ptr<const Cipher> cipher) {
  auto blob = encipher_bytes(encoded, std::move(cipher));
  if (!blob) return std::unexpected(blob.error());
  ManifestBlob out;
  // The hash covers the enciphered bytes, and is taken before they are moved out.
  out.hash.bytes = blake3::hash(*blob);
  out.bytes = std::move(*blob);
  return out;
}

std::expected<std::uint64_t, ShareError> next_seq(std::uint64_t last_signed_seq,
                                                  std::uint64_t now_ms) {
  // Refused before adding: last + 1 would wrap at the top, and the database keeps no seq above
  // 2^63 - 1, so a larger one could never be stored.
  if (last_signed_seq >= kMaxSignedSeq) {
    return std::unexpected(ShareError(share_error::SeqExhausted{}));
  }
  // Capping now keeps the result storable. Last 41 at time 42 gives 42; last 42 at time 42 gives
  // 43, so the seq rises even when the clock stands still or goes back.
  return std::max(last_signed_seq + 1, std::min(now_ms, kMaxSignedSeq));
}

runtime::Task<std::expected<PublishedVersion, ShareError>> publish_version(
    Manifest manifest, const PublishContext& ctx, LatestVersion& latest, std::uint64_t reused) {
  auto encoded = encode_manifest(manifest);
  if (!encoded) co_return std::unexpected(ShareError(encoded.error()));

  auto make = [bytes = std::move(*encoded), cipher = ctx.cipher]() mutable {
    return make_manifest_blob(std::move(bytes), cipher);
  };
  auto blob = co_await blocking(ctx.pool, std::move(make));
  if (!blob) co_return std::unexpected(ShareError(blob.error()));
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(blob->bytes));
  const blobs::Hash manifest_hash = blob->hash;

  auto keep = [dir = ctx.publisher.cache_dir(), bytes] {
    return write_latest_manifest(dir, *bytes);
  };
  if (auto kept = co_await blocking(ctx.pool, std::move(keep)); !kept) {
    co_return std::unexpected(kept.error());
  }

  SignedManifestRecord record;
  bool new_version = false;
  // Same blob as announced: the file was written again above, but no seq is spent and the store is
  // not touched.
  if (latest.latest && latest.latest->record.manifest_hash == manifest_hash) {
    record = *latest.latest;
  } else {
    auto seq = next_seq(latest.last_signed_seq, ctx.clock->now_ms());
    if (!seq) co_return std::unexpected(seq.error());
    record = sign_manifest_record(ctx.signing_key, *seq, manifest_hash);
    auto store_it = [store = ctx.store, record, partial = manifest.partial] {
      return store->record_signed_version(record, partial);
    };
    if (auto stored = co_await blocking(ctx.pool, std::move(store_it)); !stored) {
      co_return std::unexpected(ShareError(stored.error()));
    }
    // Updated only once the store has taken the record, and before the hand-over: if that fails,
    // the next call with the same manifest finds this record and does not sign again.
    latest.last_signed_seq = *seq;
    latest.latest = record;
    new_version = true;
  }

  // Read now, since manifest is moved from below.
  const bool partial = manifest.partial;
  const std::size_t files = manifest.entries.size();
  auto shared = std::make_shared<const Manifest>(std::move(manifest));
  BlobBytes handed_bytes = bytes;
  std::shared_ptr<const Manifest> handed_manifest = shared;
  auto handed = co_await ctx.publisher.publish_served_version(std::move(handed_bytes),
                                                              std::move(handed_manifest), record);
  if (!handed) co_return std::unexpected(ShareError(handed.error()));

  log::info(kVersionTarget, "published vorle",
            {{"seq", std::to_string(record.record.seq)},
             {"new_version", new_version ? "true" : "false"},
             {"partial", partial ? "true" : "false"},
             {"reused", std::to_string(reused)},
             {"files", std::to_string(files)}});
  co_return PublishedVersion{shared, manifest_hash, record.record.seq, record, reused, new_version};
}

// Appends, so the newest is at the back; while refuse is set nothing is recorded.
runtime::Task<std::expected<void, TransportError>> RecordingPublisher::publish_served_version(
    BlobBytes blob, std::shared_ptr<const Manifest> manifest, const SignedManifestRecord& record) {
  if (refuse) co_return std::unexpected(*refuse);
  served.push_back(Served{std::move(blob), std::move(manifest), record});
  co_return std::expected<void, TransportError>{};
}

std::shared_ptr<const Clock> system_clock() {
  struct System final : Clock {
    std::uint64_t now_ms() const override { return system_time_ms(); }
  };
  // Built once on first use and shared by all callers.
  static const auto clock = std::make_shared<const System>();
  return clock;
}

}  // namespace brennoak::core::share
