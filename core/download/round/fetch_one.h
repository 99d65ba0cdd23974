// Fetching one file: its blob's old temporary files cleared once the partial folder is seen to be
// the receiver's own, the fetched blob exported from the batch store to "{hex}.blob" (or held in
// memory when small), its saved place checked for links, every fetch bounded by the enciphered
// size its entry implies, and the progress handler of a file fetched alone. On the round's task;
// file-system work goes to the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/download/round/parts.h"
#include "core/download/round/path.h"

namespace brennoak::core::download {

// The most a file's blob may hold: the enciphered size its entry implies. A stream that
// announces or sends more is cut off before a byte past it reaches the batch store, so an owner
// that lists a small file cannot fill the receiver's disk through it.
struct BlobBound {
  std::uint64_t most = UINT64_MAX;
  std::atomic<bool> over{false};

  bool fits(std::uint64_t bytes) {
    if (bytes <= most) return true;
    over.store(true);
    return false;
  }
};
std::shared_ptr<BlobBound> bound_of(const Cipher& cipher, const ManifestEntry& entry);
transport::peer::SizeCheck size_check(std::shared_ptr<BlobBound> bound);
// What the batch store took of a blob past its bound goes, so that no later round finds it; the
// answer is the error of a damaged blob.
runtime::Task<TransportError> drop_oversized(const transport::peer::FetchConnection& connection,
                                             const blobs::Hash& hash);

// The partial folder is seen to be still ours before the blob's old files in it go. Blocking.
std::expected<void, DownloadError> clear_blob_files(const std::filesystem::path& partial, const blobs::Hash& hash);

// A file about to be fetched: its saved place and the blob whose old files go.
struct PlaceToCheck {
  std::string saved_as;
  blobs::Hash hash;
};
// For each file, in order, what the fetch's own check would answer: its saved place reached
// without a link (`join_without_links`), then its blob's old files cleared from the partial
// folder, which is seen to be ours once for them all (a blob `cleared` says cannot have files
// there yet has none removed). Blocking.
std::vector<std::optional<DownloadError>> check_and_clear(const std::filesystem::path& folder,
                                                          const std::filesystem::path& partial,
                                                          const std::vector<PlaceToCheck>& files,
                                                          blobs::FirstNamed* cleared = nullptr);

// Exports a fetched blob to "{hex}.blob" in the partial folder, once the folder is seen to be
// still ours (`cleared`: by the caller already): nothing in it is removed before that. `held`:
// the bytes the fetch itself verified, the blob committed to the store before it answered; a
// small blob lands from them with no second read of the store.
runtime::Task<std::expected<FetchedFiles, DownloadError>> export_fetched(
    runtime::Runtime* rt, const transport::peer::FetchConnection* connection, const std::filesystem::path& partial,
    std::shared_ptr<const void> busy, blobs::Hash hash, bool cleared, std::optional<blobs::Bytes> held = {});
runtime::Task<std::expected<FetchedFiles, DownloadError>> fetch_one(const RoundContext& cx, const ManifestEntry& entry);

// The saved place reached under the receive folder without passing a symbolic link.
runtime::Task<std::expected<void, DownloadError>> check_saved_place(const RoundContext& cx, const std::string& saved_as);

// The progress handler of a blob fetched alone: bytes counted, the relay watch, FileProgress told,
// the bound kept, and relayed data paced by the limiter's own answer. `too_long`: set when the
// watch stopped the fetch for being relayed too long.
transport::peer::OnProgress on_blob_progress(RoundContext& cx, RoundPath& path, Pacing& pacing,
                                             std::shared_ptr<BlobBound> bound,
                                             std::shared_ptr<WatchResult> too_long, std::string file_path);

}  // namespace brennoak::core::download
