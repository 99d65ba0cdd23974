// The landing line of a round: fetched files whose entry steps run side by side on the blocking
// pool (at most 16 files and 64 MiB, a file over 4 MiB alone), their outcomes taken in the order
// they were started, told to the sink, remembered for copies, and recorded in groups. Owned by
// the round and used on its task only.
#pragma once

#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/download/round/entry.h"
#include "core/download/round/parts.h"

namespace brennoak::core {
class Spread;
}

namespace brennoak::core::download {

class FetchQueue;

// The landing window.
inline constexpr std::size_t kLandingFiles = 16;
inline constexpr std::uint64_t kLandingBytes = 67'108'864;

// The room on the receive folder's disk that landing takes beyond the bytes of the files still
// to fetch (free and own-copy places). Each file takes whole blocks of `block` bytes, as the file
// system stores it, so many small files take far more than their bytes. At its peak a fetched,
// enciphered blob also waits beside its deciphered copy until the copy is placed: a large file
// lands alone (its blob is the largest such), the small ones at most a queue and a landing window
// at a time; blobs small enough to land from memory leave no file. The download's room claim and
// the link preview's needs both add this to the bytes, so the two stay one number.
std::uint64_t landing_room(const std::vector<ManifestEntry>& entries, const std::vector<PlaceState>& states,
                           const Cipher& cipher, std::uint64_t block);

// Where a content landed in this round.
struct Landed {
  std::string saved_as;
  FileStamp stamp;
};

class LandingQueue {
 public:
  LandingQueue(const RoundContext& cx, RoundCounts& counts) : cx_(cx), counts_(counts) {}
  LandingQueue(const LandingQueue&) = delete;
  LandingQueue& operator=(const LandingQueue&) = delete;

  // Lands the oldest entries while the new file does not fit the window, then starts its step.
  runtime::Task<std::expected<void, DownloadError>> queue_for_landing(FileRecord file, FetchedFiles fetched);
  // Takes the oldest step's outcome: told, noted, and a stop answer after the file is recorded.
  runtime::Task<std::expected<void, DownloadError>> land_one();
  // Lands everything on the line; the first error, after all of them.
  runtime::Task<std::expected<void, DownloadError>> land_queued();
  // A placed file remembered and recorded (in groups); a kept one counted.
  runtime::Task<std::expected<void, DownloadError>> note_landed(const FileRecord& file,
                                                                const std::optional<FileStamp>& stamp);
  // Stores the records not yet stored: a whole group, or with `all` whatever there is.
  runtime::Task<std::expected<void, DownloadError>> store_records(bool all);

  bool on_line(const blobs::Hash& hash) const;
  // Where the content landed earlier in this round; none: it did not.
  std::optional<Landed> landed(const blobs::Hash& hash) const;
  const std::shared_ptr<FolderSyncs>& syncs() const { return syncs_; }
  // The receive and partial folders, opened once for the round's landings.
  const std::shared_ptr<LandingFolders>& folders();

 private:
  const RoundContext& cx_;
  RoundCounts& counts_;
  std::deque<PendingEntry> pending_;
  std::uint64_t queued_bytes_ = 0;
  std::unordered_map<blobs::Hash, Landed> landed_;
  std::vector<store::DownloadedFile> records_;
  // The folders of the landings not yet recorded, synced once each before their records go in.
  std::shared_ptr<FolderSyncs> syncs_ = std::make_shared<FolderSyncs>();
  // Long blobs are deciphered on the blocking pool beside their entry step (made at first use).
  std::shared_ptr<const Spread> spread_;
  std::shared_ptr<LandingFolders> folders_;
};

// One outcome of the queue taken: a fetched file goes to the landing line. False: the queue
// has finished (nothing waits).
runtime::Task<std::expected<bool, DownloadError>> take_one(FetchQueue& queue, LandingQueue& landing);
// Takes outcomes until the queue has finished.
runtime::Task<std::expected<void, DownloadError>> land_files(FetchQueue& queue, LandingQueue& landing);

}  // namespace brennoak::core::download
