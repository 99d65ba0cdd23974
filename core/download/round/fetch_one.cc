/*
 * Brings a fetched blob from the batch store to where the rest of a round can use it, and supplies
 * the guards put around the fetch. Old files of the blob are cleared first, the fetch runs with a
 * size check and a progress handler sharing one BlobBound, and the export then hands back
 * FetchedFiles; a blob past its bound is deleted from the store instead. Small blobs come back as
 * bytes, larger ones as a file copy. Unlinking and link checks block, so the coroutines send them
 * through blocking().
 */
#include "core/download/round/fetch_one.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "blobs/api/blobs.h"
#include "core/download/round/blocking.h"
#include "platform/log/log.h"

namespace brennoak::core::download {

namespace tp = transport::peer;
using runtime::Task;

// When blob_size gives no value, `most` keeps its default of UINT64_MAX and fits() accepts every
// count.
std::shared_ptr<BlobBound> bound_of(const Cipher& cipher, const ManifestEntry& entry) {
  auto bound = std::make_shared<BlobBound>();
  // No size that large is ever served whole; the entry step's size check still holds it.
  if (auto most = blob_size(cipher, entry.size)) bound->most = *most;
  return bound;
}

tp::SizeCheck size_check(std::shared_ptr<BlobBound> bound) {
  return [bound](std::uint64_t announced) { return bound->fits(announced); };
}

namespace {
void warn_oversized_stays(const blobs::Hash& hash, const std::string& error) {
  log::warn("brennoak_core::download", "a blob larger than its entry stays in its batch",
            {log::field("hash", blob_hex(hash)), log::field("error", error)});
}
}  // namespace

// Answers Corrupt on every path: failing to open the store or to delete the blob is logged and
// does not change what the caller reports.
Task<TransportError> drop_oversized(const tp::FetchConnection& connection, const blobs::Hash& hash) {
  auto batch = co_await tp::batch_store(connection.batches);
  if (!batch) {
    warn_oversized_stays(hash, batch.error().message());
    co_return TransportError(transport_error::Corrupt{});
  }
  std::vector<blobs::Hash> hashes(1, hash);
  auto gone = co_await blobs::api::delete_blobs(*batch, std::move(hashes), true);
  if (!gone) warn_oversized_stays(hash, gone.error().message());
  co_return TransportError(transport_error::Corrupt{});
}

namespace {
// Names are resolved against the open descriptor, so the files removed are in the folder that was
// checked even if its path comes to mean another one. A file already gone (ENOENT) counts as
// cleared.
std::expected<void, DownloadError> clear_blob_files_in(int partial_fd, const std::filesystem::path& partial,
                                                       const blobs::Hash& hash) {
  const std::string hex = blob_hex(hash);
  for (const auto& name : {hex + ".blob", hex + ".plain"})
    if (::unlinkat(partial_fd, name.c_str(), 0) != 0 && errno != ENOENT)
      return std::unexpected(io_error_at(partial / name, errno));
  return {};
}
}  // namespace

std::expected<void, DownloadError> clear_blob_files(const std::filesystem::path& partial, const blobs::Hash& hash) {
  auto opened = open_partial_folder(partial);
  if (!opened) return std::unexpected(opened.error());
  return clear_blob_files_in(opened->get(), partial, hash);
}

// out[i] belongs to files[i], and an empty slot means the fetch may go ahead. One refusal does not
// stop the rest: with three files and the second behind a link, the answer is empty, error, empty,
// and the second blob's old files stay.
std::vector<std::optional<DownloadError>> check_and_clear(const std::filesystem::path& folder,
                                                          const std::filesystem::path& partial,
                                                          const std::vector<PlaceToCheck>& files,
                                                          blobs::FirstNamed* cleared) {
  std::vector<std::optional<DownloadError>> out(files.size());
  // The outer optional says whether opening was tried, the inner expected how it went. A failure
  // is kept too, so later files get the same error without another try.
  std::optional<std::expected<Fd, DownloadError>> opened;
  const ReceiveRoot root = ReceiveRoot::open(folder);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (auto joined = join_without_links(root, files[i].saved_as); !joined) {
      out[i] = joined.error();
      continue;
    }
    if (!opened) opened = open_partial_folder(partial);
    if (!*opened) {
      out[i] = opened->error();
      continue;
    }
    // Asked after both checks, so a file whose blob has nothing to remove is still refused for its
    // place or for the folder.
    if (cleared && cleared->first(files[i].hash)) continue;
    if (auto gone = clear_blob_files_in((*opened)->get(), partial, files[i].hash); !gone) out[i] = gone.error();
  }
  return out;
}

namespace {
// partial/{hex}{suffix}, made as one text: appending to a copy of the folder's path would copy
// and grow its list of parts once more for every file.
std::filesystem::path partial_file(const std::filesystem::path& partial, const std::string& hex,
                                   std::string_view suffix) {
  std::string text;
  text.reserve(partial.native().size() + 1 + hex.size() + suffix.size());
  text += partial.native();
  if (!text.empty() && text.back() != '/') text += '/';
  text += hex;
  text += suffix;
  return std::filesystem::path(std::move(text));
}
}  // namespace

// Takes the first way that works: bytes in `held`, a small complete blob read back from the store,
// or a copy written to a file. Bytes in the result mean this call wrote no blob file. `connection`
// is a plain pointer used after suspension, so it must outlive the task.
Task<std::expected<FetchedFiles, DownloadError>> export_fetched(runtime::Runtime* rt, const tp::FetchConnection* connection,
                                                               const std::filesystem::path& partial,
                                                               std::shared_ptr<const void> busy, blobs::Hash hash,
                                                               bool cleared, std::optional<blobs::Bytes> held) {
  const std::string hex = blob_hex(hash);
  auto blob_file = partial_file(partial, hex, ".blob");
  auto plain_file = partial_file(partial, hex, ".plain");
  // Done before the memory shortcut as well, so a blob landed from bytes leaves no stale files of
  // the same hash beside it.
  if (!cleared) {
    auto prepare = [partial, hash]() { return clear_blob_files(partial, hash); };
    if (auto ok = co_await blocking(*rt, busy, std::move(prepare)); !ok) co_return std::unexpected(ok.error());
  }
  if (held && held->size() <= kLandFromMemory)
    co_return FetchedFiles{std::move(blob_file), std::move(plain_file), std::move(*held)};
  auto batch_open = co_await tp::batch_store(connection->batches);
  if (!batch_open) co_return std::unexpected(DownloadError(batch_open.error()));
  auto batch = std::move(*batch_open);
  // The status of a blob just written is answered once its entry is committed, as the export's
  // own lookup is: a blob landed from memory is in the store for good before it lands.
  if (auto status = co_await blobs::api::blob_status(batch, hash); status) {
    const auto* complete = std::get_if<blobs::api::BlobComplete>(&*status);
    if (complete && complete->size <= kLandFromMemory) {
      auto bytes = co_await blobs::api::export_bao_stream(batch, hash);
      // A short or failed read is no error here: control falls through to the file export, which
      // reports its own.
      if (bytes && bytes->size() == complete->size)
        co_return FetchedFiles{std::move(blob_file), std::move(plain_file), std::move(*bytes)};
    }
  }
  std::error_code ec;
  auto target = std::filesystem::absolute(blob_file, ec);
  if (ec) co_return std::unexpected(DownloadError(TransportError(transport_error::Io{IoError::from_errno(ec.value())})));
  blobs::api::ExportPathRequest request;
  request.hash = hash;
  request.mode = blobs::ExportMode::Copy;
  request.target = target.string();
  auto export_progress = blobs::api::export_path(batch, std::move(request));
  auto exported = co_await export_progress.finish();
  if (!exported) {
    // The blob file goes into the receive folder: a full disk there is this computer's.
    const auto* io = exported.error().io();
    if (io && (io->kind() == IoKind::StorageFull || io->kind() == IoKind::QuotaExceeded)) {
      // An os_error of 0 means there is no errno to rebuild the error from, so the kind and
      // message are carried over.
      IoError full = io->os_error() != 0 ? IoError::from_errno(io->os_error()) : IoError::custom(io->kind(), io->message());
      co_return std::unexpected(DownloadError(download_error::Io{blob_file, std::move(full)}));
    }
    co_return std::unexpected(DownloadError(TransportError(transport_error::Storage{exported.error().message()})));
  }
  co_return FetchedFiles{std::move(blob_file), std::move(plain_file), std::nullopt};
}

// The blob must be in the batch store already; with no held bytes, its size there decides between
// memory and file.
Task<std::expected<FetchedFiles, DownloadError>> fetch_one(const RoundContext& cx, const ManifestEntry& entry) {
  co_return co_await export_fetched(cx.rt, cx.connection, cx.partial, cx.busy, entry.blob_hash, false);
}

Task<std::expected<void, DownloadError>> check_saved_place(const RoundContext& cx, const std::string& saved_as) {
  auto folder = cx.folder;
  auto job = [folder, saved_as]() -> std::expected<void, DownloadError> {
    auto joined = join_without_links(folder, saved_as);
    if (!joined) return std::unexpected(joined.error());
    return {};
  };
  co_return co_await blocking(*cx.rt, cx.busy, std::move(job));
}

// nullopt stops the fetch; a duration is how long to hold before going on, zero meaning not at
// all. cx, path and pacing are kept as plain pointers and must outlive the handler.
tp::OnProgress on_blob_progress(RoundContext& cx, RoundPath& path, Pacing& pacing, std::shared_ptr<BlobBound> bound,
                                std::shared_ptr<WatchResult> too_long, std::string file_path) {
  auto last = std::make_shared<std::uint64_t>(0);
  return [cx = &cx, path = &path, pacing = &pacing, bound = std::move(bound), too_long = std::move(too_long),
          file_path = std::move(file_path), last](std::uint64_t got) -> std::optional<std::chrono::milliseconds> {
    // `got` is a running total: 65536 then 196608 adds 131072, and a total that falls back adds 0.
    const std::uint64_t delta = got > *last ? got - *last : 0;
    *last = got;
    if (cx->received) cx->received->fetch_add(delta);
    if (!bound->fits(got)) return std::nullopt;
    auto watched = path->watch(*cx, delta);
    if (watched.answer == WatchAnswer::RelayedTooLong) {
      *too_long = watched;
      return std::nullopt;
    }
    if (watched.answer == WatchAnswer::Stop || cx->stop_asked()) return std::nullopt;
    if (cx->tell(event::FileProgress{got, file_path})) return std::nullopt;
    if (!has_limiter(*path->limiter)) return std::chrono::milliseconds(0);
    // Paced by the limiter's own answer, on 64 KiB boundaries at most every 20 ms.
    const auto now = Clock::now();
    if (!pacing->step_due(delta, now)) return std::chrono::milliseconds(0);
    Clock::duration wait{};
    {
      std::lock_guard lock(path->limiter->mutex);
      if (path->limiter->limiter) wait = relay_limiter_step(*path->limiter->limiter, now, RoundPath::relayed(*cx));
    }
    // Rounded up, so a wait of 0.4 ms becomes 1 ms; rounding down would turn it into none and let
    // data run ahead of the limiter.
    return std::chrono::ceil<std::chrono::milliseconds>(wait);
  };
}

}  // namespace brennoak::core::download
