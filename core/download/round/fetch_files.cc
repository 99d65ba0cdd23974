#include "core/download/round/fetch_files.h"

#include <algorithm>
#include <memory>
#include <string>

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

Task<std::expected<void, DownloadError>> bring_file(FetchFiles& f, FileRecord file) {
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
    auto job = [file, source, copy, folder, cipher = f.cx.cipher, syncs = f.landing.syncs()]() {
      return partial_file_state(file.saved_as, file.entry.size, file.entry.mtime, source.saved_as, source.stamp,
                                copy, folder, file.expected, LandingAids{cipher, syncs.get(), -1});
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
  // The saved place is checked by the file's fetch, before anything is asked of the owner.
  while (f.queue.waiting() >= kQueueFiles) {
    auto r = co_await take_one(f.queue, f.landing);
    if (!r) co_return std::unexpected(r.error());
  }
  f.queue.add(hash, std::move(file));
  co_return std::expected<void, DownloadError>{};
}

}  // namespace

Task<std::expected<void, DownloadError>> fetch_files(FetchFiles f, const std::vector<FetchBatch>& batches) {
  const auto& entries = f.manifest.entries;
  for (const auto& batch : batches) {
    const std::size_t end = std::min(batch.end, f.receive.states.size());
    bool wanted = false;
    for (std::size_t i = batch.start; i < end; ++i) {
      auto k = f.receive.states[i].kind;
      wanted = wanted || k == PlaceState::Free || k == PlaceState::OwnCopy;
    }
    std::string name = batch.name;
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
          if (auto ok = co_await bring_file(f, std::move(file)); !ok) co_return ok;
      }
      if (stop) co_return std::unexpected(cancelled_error());
    }
    if (auto ok = co_await land_files(f.queue, f.landing); !ok) co_return ok;
    if (auto ok = co_await f.landing.land_queued(); !ok) co_return ok;
    if (auto ok = co_await f.landing.store_records(true); !ok) co_return ok;
    if (wanted) {
      if (auto ok = co_await tp::close_batch(f.cx.connection->batches, name); !ok)
        co_return std::unexpected(DownloadError(ok.error()));
    }
  }
  co_return std::expected<void, DownloadError>{};
}

}  // namespace brennoak::core::download
