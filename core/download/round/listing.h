// The listing of a round: the owner's record accepted against the ticket and the record floor,
// the manifest blob it names fetched into the batch "manifest", deciphered and decoded.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "core/blob/blob.h"
#include "core/errors/receive_errors.h"
#include "core/manifest/manifest.h"
#include "core/store/sqlite/state_store.h"
#include "core/ticket/ticket.h"
#include "core/transport/peer/fetcher.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core::download {

struct Listing {
  // Shared, never copied: a manifest may list a million entries, and the round, its events and
  // the preview all read this one.
  std::shared_ptr<const Manifest> manifest;
  std::uint64_t seq = 0;
  blobs::Hash manifest_hash;
  std::shared_ptr<const Cipher> cipher;
};

// The manifest blob is refused past this size, also while it arrives.
inline constexpr std::uint64_t kMaxManifestBlob = kMaxInMemoryBlob;

// Fetches and accepts the owner's record (against the ticket and the floor), fetches the
// manifest blob into the batch "manifest", deciphers and decodes it, checks its paths and raises
// the record floor when the record is newer. `stop` set: the manifest's fetch is cancelled.
runtime::Task<std::expected<Listing, DownloadError>> fetch_listing(
    runtime::Runtime& rt, const transport::peer::FetchConnection& connection, const Ticket& vorle,
    store::StateStore& store, std::optional<store::VersionRef> floor,
    std::shared_ptr<const std::atomic<bool>> stop);

}  // namespace brennoak::core::download
