// Publishing a version: the manifest enciphered into its blob, kept in the latest-manifest file,
// signed with the next sequence number unless it is the version already announced, recorded in
// the state database, and handed to the vorle's publisher. One call at a time per vorle (the
// pass that owns the LatestVersion); the blocking steps run one after the other on the pool.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "core/blob/blob.h"
#include "core/ed25519/ed25519.h"
#include "core/errors/share_errors.h"
#include "core/manifest/manifest.h"
#include "core/manifest/record.h"
#include "core/share/clock.h"
#include "core/share/publisher.h"
#include "core/store/sqlite/state_store.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core::share {

// The highest seq the database keeps (a signed 64-bit column): no version is signed past it.
inline constexpr std::uint64_t kMaxSignedSeq = (std::uint64_t{1} << 63) - 1;

struct PublishContext {
  PublishTarget& publisher;
  std::shared_ptr<store::StateStore> store;
  std::shared_ptr<const Clock> clock;
  const SigningKey& signing_key;
  std::shared_ptr<const Cipher> cipher;
  runtime::BlockingPool& pool;
};

// The caller's view of what was announced last; publish_version keeps it up to date.
struct LatestVersion {
  std::optional<SignedManifestRecord> latest;
  std::uint64_t last_signed_seq = 0;
};

struct PublishedVersion {
  std::shared_ptr<const Manifest> manifest;
  blobs::Hash manifest_hash;
  std::uint64_t seq = 0;
  SignedManifestRecord record;
  std::uint64_t reused = 0;
  bool new_version = false;
};

struct ManifestBlob {
  std::vector<std::uint8_t> bytes;
  blobs::Hash hash;
};
// The blob of the encoded manifest and its BLAKE3 hash; the same bytes under the same key give
// the same blob.
std::expected<ManifestBlob, BlobError> make_manifest_blob(std::vector<std::uint8_t> encoded,
                                                          std::shared_ptr<const Cipher> cipher);

// The next seq: max(last + 1, now); SeqExhausted once last reaches kMaxSignedSeq.
std::expected<std::uint64_t, ShareError> next_seq(std::uint64_t last_signed_seq,
                                                  std::uint64_t now_ms);

runtime::Task<std::expected<PublishedVersion, ShareError>> publish_version(
    Manifest manifest, const PublishContext& ctx, LatestVersion& latest, std::uint64_t reused);

}  // namespace brennoak::core::share
