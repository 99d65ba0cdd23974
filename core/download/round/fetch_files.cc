#include "core/download/round/fetch_files.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "blobs/get/remote.h"
#include "core/download/round/blocking.h"
#include "core/download/round/fetch_one.h"

namespace brennoak::core::download {

namespace tp = transport::peer;
using runtime::Task;

namespace {

std::string saved_place(const FetchFiles& f, std::size_t i) {
  if (i < f.receive.saved.size() && f.receive.saved[i]) return *f.receive.saved[i];
  return f.manifest.entries[i].path;
}

// The place checks of a batch's small files, made ahead in groups: one blocking step answers for
// the next files the queue will take (each entry index once), instead of one step per file.
struct ChecksAhead {
  std::unordered_map<std::size_t, std::optional<DownloadError>> answers;
};

bool wanted_small(const FetchFiles& f, std::size_t i) {
  const auto k = f.receive.states[i].kind;
  return (k == PlaceState::Free || k == PlaceState::OwnCopy) && f.manifest.entries[i].size <= kSmallFile;
}

// Checks `first` and the small files after it up to `end`, at most a queue's worth. A file whose
// content is on its way (waiting, on the landing line, landed this round, or earlier in the group)
// is left for its own turn: its blob's files belong to that other step meanwhile.
Task<void> check_ahead(FetchFiles& f, ChecksAhead& ahead, std::size_t first, std::size_t end) {
  std::vector<std::size_t> group{first};
  std::vector<PlaceToCheck> places{PlaceToCheck{saved_place(f, first), f.manifest.entries[first].blob_hash}};
  for (std::size_t i = first + 1; i < end && group.size() < kQueueFiles; ++i) {
    if (!wanted_small(f, i) || ahead.answers.contains(i)) continue;
    const blobs::Hash& hash = f.manifest.entries[i].blob_hash;
    // A group is a queue's worth at most: a look along it costs less than a set made per group.
    const bool in_group = std::ranges::any_of(places, [&hash](const PlaceToCheck& p) { return p.hash == hash; });
    if (in_group || f.queue.waits_for(hash) || f.landing.on_line(hash) || f.landing.landed(hash)) continue;
    group.push_back(i);
    places.push_back(PlaceToCheck{saved_place(f, i), hash});
  }
  auto job = [folder = f.cx.folder, partial = f.cx.partial, places = std::move(places), cleared = f.cx.cleared]()
      -> std::expected<std::vector<std::optional<DownloadError>>, DownloadError> {
    return check_and_clear(folder, partial, places, cleared.get());
  };
  auto answered = co_await blocking(*f.cx.rt, f.cx.busy, std::move(job));
  for (std::size_t g = 0; g < group.size(); ++g) {
    std::optional<DownloadError> answer;
    if (!answered) answer = answered.error();
    else answer = std::move((*answered)[g]);
    ahead.answers.insert_or_assign(group[g], std::move(answer));
  }
}

// A large file, alone: everything the queue holds is landed first.
Task<std::expected<void, DownloadError>> fetch_large(FetchFiles& f, FileRecord file) {
  if (auto ok = co_await land_files(f.queue, f.landing); !ok) co_return ok;
  if (auto ok = co_await check_saved_place(f.cx, file.saved_as); !ok) co_return ok;
  std::uint64_t present = 0;
  {
    auto batch = co_await tp::batch_store(f.cx.connection->batches);
    if (!batch) co_return std::unexpected(DownloadError(batch.error()));
    const blobs::HashAndFormat content{file.entry.blob_hash, blobs::BlobFormat::Raw};
    auto info = co_await blobs::get::local_info(*batch, content);
    if (!info)
      co_return std::unexpected(DownloadError(TransportError(transport_error::Storage{info.error().message()})));
    present = blobs::get::local_info_bytes(*info);
  }
  if (f.cx.tell(event::LargeFileStarted{file.entry.size, present, file.saved_as})) co_return std::unexpected(cancelled_error());
  NotReadyRetry retry;
  for (;;) {
    auto too_long = std::make_shared<WatchResult>();
    auto bound = bound_of(*f.cx.cipher, file.entry);
    auto on_progress = on_blob_progress(f.cx, f.path, f.large_pacing, bound, too_long, file.entry.path);
    const blobs::Hash hash = file.entry.blob_hash;
    auto fetched = co_await tp::fetch_blob(*f.cx.connection, hash, std::move(on_progress), size_check(bound));
    if (bound->over.load() || (fetched && !bound->fits(fetched->already_local)))
      co_return std::unexpected(DownloadError(co_await drop_oversized(*f.cx.connection, hash)));
    if (fetched) {
      auto files = co_await fetch_one(f.cx, file.entry);
      if (!files) co_return std::unexpected(files.error());
      if (f.cx.tell(event::FileFetched{file.saved_as, file.entry.size, fetched->already_local, fetched->received}))
        co_return std::unexpected(cancelled_error());
      co_return co_await f.landing.queue_for_landing(std::move(file), std::move(*files));
    }
    const TransportError& e = fetched.error();
    if (e.is<transport_error::NotReady>()) {
      const bool first = !retry.delay;
      if (first && f.cx.tell(event::OwnerPreparing{file.saved_as})) co_return std::unexpected(cancelled_error());
      const auto before = retry.delay;
      if (not_ready_back_off(retry, f.cx.now())) co_return std::unexpected(DownloadError(e));
      co_await f.cx.sleep(before ? *before : retry.next_try - f.cx.now());
      continue;
    }
    if (e.is<transport_error::Cancelled>()) {
      // As the queue does: a stop answer to RelayedTooLong is a stop.
      if (too_long->answer == WatchAnswer::RelayedTooLong && !too_long->too_long_stop) {
        double_relay_wait(*f.path.check.state);
        co_return std::unexpected(DownloadError(download_error::SeekingDirectPath{}));
      }
      co_return std::unexpected(cancelled_error());
    }
    co_return std::unexpected(DownloadError(e));
  }
}

Task<std::expected<void, DownloadError>> bring_file(FetchFiles& f, FileRecord file, ChecksAhead& ahead,
                                                   std::size_t end) {
  const blobs::Hash hash = file.entry.blob_hash;
  // One entry step per blob at a time: the same content waits for the first to land.
  while (f.queue.waits_for(hash)) {
    auto r = co_await take_one(f.queue, f.landing);
    if (!r) co_return std::unexpected(r.error());
  }
  while (f.landing.on_line(hash))
    if (auto ok = co_await f.landing.land_one(); !ok) co_return ok;
  if (auto landed = f.landing.landed(hash)) {
    const Landed source = *landed;
    auto copy = f.cx.partial / (blob_hex(hash) + ".copy");
    auto folder = f.cx.folder;
    auto job = [file, source, copy, folder, cipher = f.cx.cipher, syncs = f.landing.syncs(),
                folders = f.landing.folders()]() {
      return partial_file_state(file.saved_as, file.entry.size, file.entry.mtime, source.saved_as, source.stamp,
                                copy, folder, file.expected, LandingAids{cipher, syncs.get(), -1, -1, folders.get()});
    };
    auto copied = co_await blocking(*f.cx.rt, f.cx.busy, std::move(job));
    if (!copied) co_return std::unexpected(copied.error());
    if (auto* stamp = std::get_if<std::optional<FileStamp>>(&*copied)) {
      const bool stop = *stamp ? f.cx.tell(event::FileCopied{file.entry.size, file.saved_as})
                               : f.cx.tell(event::PlaceOccupied{file.entry.size, file.saved_as});
      if (*stamp) ++f.counts.copied;
      if (auto ok = co_await f.landing.note_landed(file, *stamp); !ok) co_return ok;
      if (stop) co_return std::unexpected(cancelled_error());
      co_return std::expected<void, DownloadError>{};
    }
    // The first copy changed since: fetch after all.
  }
  if (file.entry.size > kSmallFile) co_return co_await fetch_large(f, std::move(file));
  // The saved place is checked before anything is asked of the owner.
  auto checked = ahead.answers.find(file.index);
  if (checked == ahead.answers.end()) {
    co_await check_ahead(f, ahead, file.index, end);
    checked = ahead.answers.find(file.index);
  }
  std::optional<DownloadError> refused = std::move(checked->second);
  ahead.answers.erase(checked);
  if (refused) co_return std::unexpected(std::move(*refused));
  while (f.queue.waiting() >= kQueueFiles) {
    auto r = co_await take_one(f.queue, f.landing);
    if (!r) co_return std::unexpected(r.error());
  }
  f.queue.add(hash, std::move(file), true);
  co_return std::expected<void, DownloadError>{};
}

}  // namespace

Task<std::expected<void, DownloadError>> fetch_files(FetchFiles f, const std::vector<FetchBatch>& batches) {
  const auto& entries = f.manifest.entries;
  auto wants_fetching = [&](const FetchBatch& batch) {
    const std::size_t end = std::min(batch.end, f.receive.states.size());
    for (std::size_t i = batch.start; i < end; ++i) {
      auto k = f.receive.states[i].kind;
      if (k == PlaceState::Free || k == PlaceState::OwnCopy) return true;
    }
    return false;
  };
  for (std::size_t b = 0; b < batches.size(); ++b) {
    const FetchBatch& batch = batches[b];
    const std::size_t end = std::min(batch.end, f.receive.states.size());
    const bool wanted = wants_fetching(batch);
    std::string name = batch.name;
    ChecksAhead ahead;
    if (wanted) {
      if (auto ok = co_await tp::open_batch(f.cx.connection->batches, name); !ok)
        co_return std::unexpected(DownloadError(ok.error()));
    }
    for (std::size_t i = batch.start; i < end; ++i) {
      const ManifestEntry& entry = entries[i];
      FileRecord file{i, entry, saved_place(f, i), f.receive.states[i]};
      bool stop = false;
      switch (file.expected.kind) {
        case PlaceState::InPlace:
          ++f.counts.in_place;
          stop = f.cx.tell(event::AlreadyInPlace{entry.size, file.saved_as});
          break;
        case PlaceState::Occupied:
          ++f.counts.kept;
          stop = f.cx.tell(event::PlaceOccupied{entry.size, file.saved_as});
          break;
        case PlaceState::Unsavable:
          ++f.counts.unsavable;
          stop = f.cx.tell(event::FileUnsavable{entry.size, entry.path});
          break;
        case PlaceState::LeftOut:
          ++f.counts.left_out_files;
          break;
        default:
          if (f.cx.stop_asked()) co_return std::unexpected(cancelled_error());
          if (auto ok = co_await bring_file(f, std::move(file), ahead, end); !ok) co_return ok;
      }
      if (stop) co_return std::unexpected(cancelled_error());
    }
    if (auto ok = co_await land_files(f.queue, f.landing); !ok) co_return ok;
    if (auto ok = co_await f.landing.land_queued(); !ok) co_return ok;
    if (auto ok = co_await f.landing.store_records(true); !ok) co_return ok;
    if (wanted) {
      // The next batch's store takes this one's place at once, so a "manifest" store is not
      // opened in between only to be shut down again; closing then removes this batch's folder.
      std::optional<TransportError> next_failed;
      if (b + 1 < batches.size() && wants_fetching(batches[b + 1])) {
        if (auto ok = co_await tp::open_batch(f.cx.connection->batches, batches[b + 1].name); !ok)
          next_failed = ok.error();
      }
      if (auto ok = co_await tp::close_batch(f.cx.connection->batches, name); !ok)
        co_return std::unexpected(DownloadError(ok.error()));
      if (next_failed) co_return std::unexpected(DownloadError(std::move(*next_failed)));
    }
  }
  co_return std::expected<void, DownloadError>{};
}

}  // namespace brennoak::core::download
