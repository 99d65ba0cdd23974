/*
 * Turns fetched files into placed and recorded ones. take_one passes a file from the fetch queue
 * to queue_for_landing, which starts its entry step and, when the window is full, first calls
 * land_one for the oldest. land_one sends the outcome through note_landed to store_records, which
 * writes once a group is full. To leave nothing behind, land_files must be followed by land_queued
 * and then store_records(true). landing_room stands apart and works out disk space beforehand.
 */
#include "core/download/round/landing.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "core/blob/made/made.h"
#include "core/disk/saturating.h"
#include "core/download/round/blocking.h"
#include "core/download/round/fetch_queue.h"
#include "core/download/round/joined.h"

namespace brennoak::core::download {

using runtime::Task;

namespace {
// Threads of the blocking pool that decipher a long blob beside its entry step's own.
constexpr std::size_t kSpreadHelpers = 3;
}  // namespace

Task<std::expected<void, DownloadError>> LandingQueue::store_records(bool all) {
  // Without `all`, fewer than 256 records stay in memory and their folders stay unsynced until a
  // later call.
  if (records_.empty() || (!all && records_.size() < kRecordGroup)) co_return std::expected<void, DownloadError>{};
  auto records = std::exchange(records_, {});
  auto store = cx_.store;
  auto id = cx_.id;
  auto syncs = syncs_;
  // A record names a stamp that must survive a power loss: the renames are synced first.
  auto job = [store, id, syncs, records = std::move(records)]() -> std::expected<void, DownloadError> {
    if (auto synced = syncs->flush(); !synced) return synced;
    return record_downloaded_files(*store, id, records);
  };
  co_return co_await blocking(*cx_.rt, cx_.busy, std::move(job));
}

Task<std::expected<void, DownloadError>> LandingQueue::note_landed(const FileRecord& file,
                                                                   const std::optional<FileStamp>& stamp) {
  // No stamp means the file was kept, not placed: it is counted but gets no record and cannot
  // serve as a source for copies.
  if (!stamp) {
    ++counts_.kept;
    co_return std::expected<void, DownloadError>{};
  }
  ++counts_.landed;
  // A content that lands twice overwrites its entry, so later copies use the latest place.
  landed_[file.entry.blob_hash] = Landed{file.saved_as, *stamp};
  records_.push_back(store::DownloadedFile{file.entry.path, file.saved_as, stamp->size, stamp->mtime_ns,
                                           stamp->ctime_ns, file.entry.blob_hash});
  co_return co_await store_records(false);
}

// The line must not be empty; both loops that call this check it first. The entry leaves the line
// before its outcome is awaited, so a failed step frees its share of the window too.
Task<std::expected<void, DownloadError>> LandingQueue::land_one() {
  PendingEntry p = std::move(pending_.front());
  pending_.pop_front();
  // The sum may have been capped when it was built up, so the subtraction stops at zero instead of
  // wrapping.
  queued_bytes_ -= std::min(queued_bytes_, p.file.entry.size);
  LandResult landed = co_await entry_outcome(p);
  if (!landed) co_return std::unexpected(landed.error());
  const std::optional<FileStamp> stamp = *landed;
  // The sink's stop answer is held back until the file is noted, because its outcome already
  // stands and would otherwise be missing from the counts and records.
  const bool stop = stamp ? cx_.tell(event::FileLanded{p.file.entry.path, p.file.saved_as})
                          : cx_.tell(event::FileKept{p.file.saved_as});
  if (auto ok = co_await note_landed(p.file, stamp); !ok) co_return ok;
  if (stop) co_return std::unexpected(cancelled_error());
  co_return std::expected<void, DownloadError>{};
}

Task<std::expected<void, DownloadError>> LandingQueue::land_queued() {
  std::optional<DownloadError> first;
  while (!pending_.empty()) {
    auto r = co_await land_one();
    // A failure does not end the loop: the other steps are already running, and their outcomes
    // still have to be taken and recorded.
    if (!r && !first) first = r.error();
  }
  if (first) co_return std::unexpected(*first);
  co_return std::expected<void, DownloadError>{};
}

Task<std::expected<void, DownloadError>> LandingQueue::queue_for_landing(FileRecord file, FetchedFiles fetched) {
  auto must_land_first = [&] {
    // An empty line accepts any file, which ends the loop below and lets a file larger than the
    // whole window in by itself.
    if (pending_.empty()) return false;
    // A file of exactly 4,194,304 bytes still counts as small. Sixteen of those make 67,108,864
    // bytes, just the byte limit, so with the present constants the file count is reached first.
    if (file.entry.size > kSmallFile) return true;
    for (const auto& p : pending_)
      if (p.file.entry.size > kSmallFile) return true;
    if (pending_.size() >= kLandingFiles) return true;
    return disk::sat_add(queued_bytes_, file.entry.size) > kLandingBytes;
  };
  while (must_land_first())
    if (auto ok = co_await land_one(); !ok) co_return ok;
  if (!spread_) spread_ = std::make_shared<const Spread>(cx_.rt->blocking_pool(), kSpreadHelpers);
  // The size is added before the next line moves the file away.
  queued_bytes_ = disk::sat_add(queued_bytes_, file.entry.size);
  pending_.push_back(run_entry_blocking(cx_, std::move(file), std::move(fetched), syncs_, spread_, folders()));
  co_return std::expected<void, DownloadError>{};
}

const std::shared_ptr<LandingFolders>& LandingQueue::folders() {
  if (!folders_) folders_ = std::make_shared<LandingFolders>(cx_.folder);
  return folders_;
}

// Finds content whose step has started but whose outcome is not taken yet, and which landed()
// therefore does not know.
bool LandingQueue::on_line(const blobs::Hash& hash) const {
  return std::any_of(pending_.begin(), pending_.end(),
                     [&](const PendingEntry& p) { return p.file.entry.blob_hash == hash; });
}

std::optional<Landed> LandingQueue::landed(const blobs::Hash& hash) const {
  auto it = landed_.find(hash);
  if (it == landed_.end()) return std::nullopt;
  return it->second;
}

Task<std::expected<bool, DownloadError>> take_one(FetchQueue& queue, LandingQueue& landing) {
  auto next = co_await queue.next();
  if (!next) co_return std::unexpected(next.error());
  if (auto* f = std::get_if<QueueFetched>(&*next)) {
    auto ok = co_await landing.queue_for_landing(std::move(f->file), std::move(f->files));
    if (!ok) co_return std::unexpected(ok.error());
    // True means the file's step was started, not that the file is in place; a failure of that
    // step shows up in a later land_one.
    co_return true;
  }
  co_return false;
}

Task<std::expected<void, DownloadError>> land_files(FetchQueue& queue, LandingQueue& landing) {
  for (;;) {
    auto r = co_await take_one(queue, landing);
    if (!r) co_return std::unexpected(r.error());
    if (!*r) co_return std::expected<void, DownloadError>{};
  }
}

std::uint64_t landing_room(const std::vector<ManifestEntry>& entries, const std::vector<PlaceState>& states,
                           const Cipher& cipher, std::uint64_t block) {
  std::uint64_t rounding = 0;
  std::uint64_t largest = 0;
  std::vector<std::uint64_t> small;
  const std::size_t n = std::min(entries.size(), states.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto kind = states[i].kind;
    if (kind != PlaceState::Free && kind != PlaceState::OwnCopy) continue;
    const std::uint64_t size = entries[i].size;
    // With 4096-byte blocks, a file of 5000 bytes takes 8192, so 3192 is added here. Own copies
    // add no more than this, as no fetched blob waits beside them.
    rounding = disk::sat_add(rounding, disk::sat_round_up(size, block) - size);
    if (kind != PlaceState::Free) continue;
    // A blob size that cannot be worked out counts as the largest number, so the room comes out
    // too big rather than too small.
    const std::uint64_t blob = blob_size(cipher, size).value_or(std::numeric_limits<std::uint64_t>::max());
    if (blob <= kLandFromMemory) continue;
    if (size > kSmallFile) {
      largest = std::max(largest, disk::sat_round_up(blob, block));
    } else {
      small.push_back(disk::sat_round_up(blob, block));
    }
  }
  // At most 32 + 16 = 48 small blobs are counted. Of 120, the 48 largest are summed, which covers
  // whichever ones happen to wait together; the partial sort leaves the rest unordered.
  const std::size_t held = std::min(small.size(), kQueueFiles + kLandingFiles);
  std::partial_sort(small.begin(), small.begin() + static_cast<std::ptrdiff_t>(held), small.end(), std::greater<>());
  std::uint64_t room = disk::sat_add(rounding, largest);
  for (std::size_t i = 0; i < held; ++i) room = disk::sat_add(room, small[i]);
  return room;
}

}  // namespace brennoak::core::download
