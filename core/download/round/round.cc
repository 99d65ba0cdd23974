#include "core/download/round/round.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "blobs/api/blobs.h"
#include "core/blob/landing/landing.h"
#include "core/blob/stream/stream.h"
#include "core/download/folder/disk/disk.h"
#include "core/download/folder/folder.h"
#include "core/keys/keys.h"
#include "core/manifest/record.h"
#include "core/shown_text/shown_text.h"
#include "platform/encoding/hex.h"
#include "platform/log/log.h"

namespace brennoak::core::download {

namespace tp = transport::peer;
using runtime::Task;

namespace {

DownloadError cancelled() { return download_error::Cancelled{}; }

DownloadError lost_job(const runtime::BlockingError& e) {
  return download_error::Io{{}, IoError::custom(IoKind::Other, e.message())};
}

// Runs f on the blocking pool; a lost job becomes an error of the round.
template <class F>
auto blocking(runtime::Runtime& rt, F f) -> Task<std::expected<
    typename std::invoke_result_t<F&>::value_type, DownloadError>> {
  using R = std::invoke_result_t<F&>;
  auto job = runtime::spawn_blocking(rt, std::move(f));
  auto r = co_await std::move(job);
  if (!r) co_return std::unexpected(lost_job(r.error()));
  R inner = std::move(*r);
  if (!inner) co_return std::unexpected(DownloadError(std::move(inner.error())));
  if constexpr (std::is_void_v<typename R::value_type>)
    co_return std::expected<void, DownloadError>{};
  else
    co_return std::move(*inner);
}

std::string hex_of(const blobs::Hash& h) {
  return encoding::to_hex(std::span<const std::uint8_t>(h.bytes.data(), h.bytes.size()));
}

}  // namespace

// ---- batches ----

FetchBatch batch_name(const std::vector<ManifestEntry>& entries, std::size_t number,
                      std::size_t start, std::size_t end) {
  const auto& h = entries.at(start).blob_hash.bytes;
  return FetchBatch{"b" + std::to_string(number) + "-" +
                        encoding::to_hex(std::span<const std::uint8_t>(h.data(), 8)),
                    start, end};
}

std::vector<FetchBatch> split_batches(const std::vector<ManifestEntry>& entries,
                                      std::uint64_t max_bytes, std::size_t max_files) {
  std::vector<FetchBatch> out;
  std::size_t start = 0;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint64_t size = entries[i].size;
    if (i == start) {
      sum = size;
      continue;
    }
    // Written so that no sum wraps: sum may already exceed max_bytes for a lone large entry.
    const bool fits = i - start < max_files && sum <= max_bytes && size <= max_bytes - sum;
    if (fits) {
      sum += size;
    } else {
      out.push_back(batch_name(entries, out.size(), start, i));
      start = i;
      sum = size;
    }
  }
  if (start < entries.size()) out.push_back(batch_name(entries, out.size(), start, entries.size()));
  return out;
}

// ---- the listing ----

Task<std::expected<Listing, DownloadError>> fetch_listing(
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

  // A manifest is held in memory whole: an owner that sends more than the cap is cut off while
  // it sends, and a stop request ends the fetch.
  auto too_large = std::make_shared<std::atomic<std::uint64_t>>(0);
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
  auto fetched = co_await tp::fetch_blob(connection, manifest_hash, std::move(on_progress));
  if (too_large->load() != 0)
    co_return std::unexpected(DownloadError(BlobError(blob_error::TooLarge{too_large->load(), kMaxManifestBlob})));
  if (!fetched) {
    if (fetched.error().is<transport_error::Cancelled>()) co_return std::unexpected(cancelled());
    co_return std::unexpected(DownloadError(fetched.error()));
  }

  auto batch = co_await tp::batch_store(connection.batches);
  auto bytes = co_await blobs::api::export_bao_stream(batch, manifest_hash);
  if (!bytes)
    co_return std::unexpected(DownloadError(TransportError(transport_error::Storage{bytes.error().message()})));
  if (bytes->size() > kMaxManifestBlob)
    co_return std::unexpected(DownloadError(BlobError(blob_error::TooLarge{bytes->size(), kMaxManifestBlob})));
  if (bytes->size() < 2) co_return std::unexpected(DownloadError(BlobError(blob_error::Truncated{})));
  const std::uint8_t cipher_id = bytes->data()[1];
  if (cipher_id >= 2) co_return std::unexpected(DownloadError(BlobError(blob_error::UnknownCipher{cipher_id})));
  auto cipher = derive_blob_keys(static_cast<CipherId>(cipher_id), vorle.vorle_key);

  auto decode = [cipher, blob = *bytes]() -> std::expected<Manifest, DownloadError> {
    std::vector<std::uint8_t> plain;
    auto n = read_blob_plaintext(*cipher, std::span<const std::uint8_t>(blob.data(), blob.size()), plain);
    if (!n) return std::unexpected(DownloadError(n.error()));
    auto manifest = decode_manifest(plain);
    if (!manifest) return std::unexpected(DownloadError(manifest.error()));
    if (auto paths = check_listing_paths(*manifest); !paths) return std::unexpected(paths.error());
    return std::move(*manifest);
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

// ---- landing one file ----

std::expected<std::optional<FileStamp>, DownloadError> land_file(
    const Cipher& cipher, const std::filesystem::path& blob_file,
    const std::filesystem::path& plain_file, const std::filesystem::path& receive_folder,
    const std::string& saved_as, const ManifestEntry& entry, const PlaceState& expected,
    const LandingAids& aids) {
  std::optional<FileStamp> stamp;
  LandingRequest request;
  request.blob_path = blob_file;
  request.new_path = plain_file;
  request.entry_path = saved_as;
  request.size = entry.size;
  request.mtime = entry.mtime;
  request.receive_folder = receive_folder;
  request.place = [&](const std::string& place, const std::filesystem::path& temp,
                      const std::filesystem::path& folder) -> std::expected<void, DownloadError> {
    auto placed = partial_path(place, temp, folder, expected, aids);
    if (!placed) return std::unexpected(placed.error());
    stamp = *placed;
    return {};
  };
  if (auto ok = decipher_to_file(request, cipher); !ok) return std::unexpected(ok.error());
  return stamp;
}

namespace {

bool is_hash_temp(std::string_view name) {
  auto dot = name.find('.');
  if (dot != 64) return false;
  for (char c : name.substr(0, 64))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  auto ext = name.substr(64);
  return ext == ".blob" || ext == ".plain" || ext == ".copy";
}

}  // namespace

std::expected<void, DownloadError> remove_partial_folder(const std::filesystem::path& partial) {
  int fd = ::open(partial.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(io_error_at(partial, errno));
  }
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int e = errno;
    ::close(fd);
    return std::unexpected(io_error_at(partial, e));
  }
  std::vector<std::string> names;
  while (auto* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    if (name == std::string(kHereName) + ".new" || name == kHereName || is_hash_temp(name))
      names.emplace_back(name);
    else
      log::debug("brennoak_core::download", "a name in the partial folder is not ours and stays",
                 {log::field("path", (partial / std::string(name)).string())});
  }
  std::optional<DownloadError> failed;
  for (const auto& name : names) {
    if (::unlinkat(::dirfd(dir), name.c_str(), 0) != 0 && errno != ENOENT && !failed)
      failed = io_error_at(partial / name, errno);
  }
  ::closedir(dir);
  if (failed) return std::unexpected(*failed);
  // Names that are not ours (a user's own folder or file of that name) keep the folder.
  if (::rmdir(partial.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
    return std::unexpected(io_error_at(partial, errno));
  return {};
}

std::expected<void, DownloadError> record_downloaded_files(store::StateStore& store, const VorleId& id,
                                                           const std::vector<store::DownloadedFile>& records) {
  for (std::size_t at = 0; at < records.size(); at += kRecordGroup) {
    auto end = std::min(records.size(), at + kRecordGroup);
    std::vector<store::DownloadedFile> group(records.begin() + static_cast<std::ptrdiff_t>(at),
                                             records.begin() + static_cast<std::ptrdiff_t>(end));
    if (auto ok = store.put_downloaded_files(id, group); !ok) return std::unexpected(DownloadError(ok.error()));
  }
  return {};
}

// ---- the round ----

namespace {

struct RoundState {
  RoundInputs in;
  Listing listing;
  FolderReceive receive;
  std::filesystem::path partial;
  RoundCounts counts;
  std::vector<store::DownloadedFile> records;
  // The folders of the landings not yet recorded, synced once each before their records go in.
  std::shared_ptr<FolderSyncs> syncs = std::make_shared<FolderSyncs>();
};

Task<std::expected<void, DownloadError>> store_records(RoundState& s, bool all) {
  if (s.records.empty() || (!all && s.records.size() < kRecordGroup)) co_return std::expected<void, DownloadError>{};
  auto records = std::exchange(s.records, {});
  auto store = s.in.store;
  auto id = s.in.vorle.vorle_id;
  auto syncs = s.syncs;
  // A record names a stamp that must survive a power loss: the renames are synced first.
  auto job = [store, id, syncs, records = std::move(records)]() -> std::expected<void, DownloadError> {
    if (auto synced = syncs->flush(); !synced) return synced;
    return record_downloaded_files(*store, id, records);
  };
  co_return co_await blocking(*s.in.rt, std::move(job));
}

// Fetches one entry's blob into the open batch, exports it to its ".blob" file and lands it.
Task<std::expected<void, DownloadError>> fetch_and_land(RoundState& s, std::size_t index) {
  const ManifestEntry entry = s.listing.manifest.entries[index];
  const PlaceState expected = s.receive.states[index];
  const std::string saved_as = index < s.receive.saved.size() && s.receive.saved[index]
                                   ? *s.receive.saved[index]
                                   : entry.path;
  auto received = s.in.received;
  auto stop = s.in.stop;
  auto last = std::make_shared<std::uint64_t>(0);
  tp::OnProgress on_progress = [received, stop, last](std::uint64_t got) -> std::optional<std::chrono::milliseconds> {
    if (got > *last) {
      if (received) received->fetch_add(got - *last);
      *last = got;
    }
    if (stop && stop->load()) return std::nullopt;
    return std::chrono::milliseconds(0);
  };
  const blobs::Hash hash = entry.blob_hash;
  auto fetched = co_await tp::fetch_blob(*s.in.connection, hash, std::move(on_progress));
  if (!fetched) {
    if (fetched.error().is<transport_error::Cancelled>()) co_return std::unexpected(cancelled());
    co_return std::unexpected(DownloadError(fetched.error()));
  }

  const std::string hex = hex_of(hash);
  const auto blob_file = s.partial / (hex + ".blob");
  const auto plain_file = s.partial / (hex + ".plain");
  // The folder must still be ours before anything in it is removed.
  auto partial = s.partial;
  auto prepare = [partial, blob_file, plain_file]() -> std::expected<void, DownloadError> {
    if (auto here = check_here_mark(partial); !here) return here;
    for (const auto& p : {blob_file, plain_file})
      if (::unlink(p.c_str()) != 0 && errno != ENOENT) return std::unexpected(io_error_at(p, errno));
    return {};
  };
  if (auto ok = co_await blocking(*s.in.rt, std::move(prepare)); !ok) co_return std::unexpected(ok.error());

  auto batch = co_await tp::batch_store(s.in.connection->batches);
  auto target = std::filesystem::absolute(blob_file);
  blobs::api::ExportPathRequest request;
  request.hash = hash;
  request.mode = blobs::ExportMode::Copy;
  request.target = target.string();
  auto export_progress = blobs::api::export_path(batch, std::move(request));
  auto exported = co_await export_progress.finish();
  if (!exported)
    co_return std::unexpected(DownloadError(TransportError(transport_error::Storage{exported.error().message()})));

  auto cipher = s.listing.cipher;
  auto folder = s.in.folder;
  LandingAids aids{cipher, s.syncs.get()};
  auto land = [cipher, blob_file, plain_file, folder, saved_as, entry, expected, aids]() {
    return land_file(*cipher, blob_file, plain_file, folder, saved_as, entry, expected, aids);
  };
  auto landed = co_await blocking(*s.in.rt, std::move(land));
  if (!landed) co_return std::unexpected(landed.error());
  if (!*landed) {
    // The place changed since it was looked at: the user's file stays, and the version is not
    // complete.
    ++s.counts.kept;
    co_return std::expected<void, DownloadError>{};
  }
  ++s.counts.landed;
  const FileStamp stamp = **landed;
  s.records.push_back(store::DownloadedFile{entry.path, saved_as, stamp.size, stamp.mtime_ns, stamp.ctime_ns, hash});
  co_return co_await store_records(s, false);
}

Task<std::expected<void, DownloadError>> fetch_batches(RoundState& s, const std::vector<FetchBatch>& batches) {
  const auto& entries = s.listing.manifest.entries;
  for (const auto& batch : batches) {
    bool wanted = false;
    for (std::size_t i = batch.start; i < batch.end && i < s.receive.states.size(); ++i) {
      auto k = s.receive.states[i].kind;
      wanted = wanted || k == PlaceState::Free || k == PlaceState::OwnCopy;
    }
    if (!wanted) continue;
    std::string name = batch.name;
    if (auto ok = co_await tp::open_batch(s.in.connection->batches, name); !ok)
      co_return std::unexpected(DownloadError(ok.error()));
    for (std::size_t i = batch.start; i < batch.end && i < s.receive.states.size(); ++i) {
      auto k = s.receive.states[i].kind;
      if (k != PlaceState::Free && k != PlaceState::OwnCopy) continue;
      if (s.in.stop && s.in.stop->load()) co_return std::unexpected(cancelled());
      if (auto ok = co_await fetch_and_land(s, i); !ok) co_return ok;
    }
    if (auto ok = co_await store_records(s, true); !ok) co_return ok;
    (void)entries;
    if (auto ok = co_await tp::close_batch(s.in.connection->batches, name); !ok)
      co_return std::unexpected(DownloadError(ok.error()));
  }
  co_return std::expected<void, DownloadError>{};
}

}  // namespace

Task<std::expected<RoundOutcome, DownloadError>> download_round(RoundInputs in) {
  RoundState s{std::move(in), {}, {}, {}, {}, {}};
  runtime::Runtime& rt = *s.in.rt;
  auto store = s.in.store;
  const VorleId id = s.in.vorle.vorle_id;

  auto listing = co_await fetch_listing(rt, *s.in.connection, s.in.vorle, *store, s.in.floor, s.in.stop);
  if (!listing) co_return std::unexpected(listing.error());
  s.listing = std::move(*listing);
  const Manifest& manifest = s.listing.manifest;

  if (!s.in.joined.name || *s.in.joined.name != manifest.name) {
    auto name = manifest.name;
    auto job = [store, id, name]() -> std::expected<void, DownloadError> {
      auto r = store->update_joined(id, store::JoinedChange{store::JoinedChange::Name{name}});
      if (!r) return std::unexpected(DownloadError(r.error()));
      return {};
    };
    if (auto ok = co_await blocking(rt, std::move(job)); !ok) co_return std::unexpected(ok.error());
  }
  // A version refused earlier is not asked for again: only a newer one is downloaded.
  if (s.in.retry && s.in.retry->refused) {
    auto saved = std::move(*s.in.retry->refused);
    s.in.retry->refused.reset();
    if (saved.first && s.listing.seq <= *saved.first) co_return std::unexpected(std::move(saved.second));
  }
  if (s.in.current_version) *s.in.current_version = s.listing.seq;
  if (s.in.stop && s.in.stop->load()) co_return std::unexpected(cancelled());

  std::uint64_t bytes = 0;
  for (const auto& e : manifest.entries)
    bytes = e.size > std::numeric_limits<std::uint64_t>::max() - bytes ? std::numeric_limits<std::uint64_t>::max()
                                                                        : bytes + e.size;

  // The receive step: what is recorded, what is left out, and every file's place.
  {
    auto folder = s.in.folder;
    auto cipher = s.listing.cipher;
    auto listed = std::make_shared<const Manifest>(manifest);
    auto job = [store, id, folder, cipher, listed]() -> std::expected<FolderReceive, DownloadError> {
      auto recorded = store->downloaded_files(id);
      if (!recorded) return std::unexpected(DownloadError(recorded.error()));
      auto left_out = store->left_out_names(id);
      if (!left_out) return std::unexpected(DownloadError(left_out.error()));
      return prepare_folder_receive(folder, *listed, *recorded, *left_out, cipher);
    };
    auto receive = co_await blocking(rt, std::move(job));
    if (!receive) co_return std::unexpected(receive.error());
    s.receive = std::move(*receive);
  }
  for (const auto& path : s.receive.forget) {
    auto job = [store, id, path]() -> std::expected<void, DownloadError> {
      auto r = store->delete_downloaded_file(id, path);
      if (!r) return std::unexpected(DownloadError(r.error()));
      return {};
    };
    if (auto ok = co_await blocking(rt, std::move(job)); !ok) co_return std::unexpected(ok.error());
  }
  const std::size_t n = std::min(s.receive.states.size(), manifest.entries.size());
  for (std::size_t i = 0; i < n; ++i) {
    switch (s.receive.states[i].kind) {
      case PlaceState::InPlace: ++s.counts.in_place; break;
      case PlaceState::Occupied: ++s.counts.kept; break;
      case PlaceState::Unsavable: ++s.counts.unsavable; break;
      case PlaceState::LeftOut: ++s.counts.left_out_files; break;
      default: break;
    }
  }
  {
    auto records = s.receive.new_records;
    auto job = [store, id, records]() { return record_downloaded_files(*store, id, records); };
    if (auto ok = co_await blocking(rt, std::move(job)); !ok) co_return std::unexpected(ok.error());
  }

  {
    auto folder = s.in.folder;
    std::optional<std::array<std::uint8_t, 32>> mark;
    if (s.in.joined.kind == store::OwningProgram::App) mark = id.bytes;
    auto job = [folder, mark]() { return prepare_partial_folder(folder, mark); };
    auto partial = co_await blocking(rt, std::move(job));
    if (!partial) co_return std::unexpected(partial.error());
    s.partial = *partial;
  }

  const auto batches = split_batches(manifest.entries, kBatchMaxBytes, kBatchMaxFiles);
  {
    std::vector<std::string> keep;
    for (const auto& b : batches) keep.push_back(b.name);
    if (auto ok = co_await tp::clear_batches(s.in.connection->batches, std::move(keep)); !ok)
      co_return std::unexpected(DownloadError(ok.error()));
  }

  auto fetched = co_await fetch_batches(s, batches);
  // What landed before a failure is recorded either way.
  auto recorded = co_await store_records(s, true);
  if (!fetched) co_return std::unexpected(fetched.error());
  if (!recorded) co_return std::unexpected(recorded.error());

  {
    auto partial = s.partial;
    auto job = [partial]() { return remove_partial_folder(partial); };
    if (auto ok = co_await blocking(rt, std::move(job)); !ok) co_return std::unexpected(ok.error());
  }

  if (manifest.partial) co_return RoundOutcome(VersionPartial{s.listing.seq});

  VersionDone done;
  done.seq = s.listing.seq;
  done.files = manifest.entries.size();
  done.bytes = bytes;
  done.in_place = s.counts.in_place;
  done.kept = s.counts.kept;
  done.unsavable = s.counts.unsavable;
  done.left_out_files = s.counts.left_out_files;
  for (const auto& line : s.receive.lines) done.other_name_files += line.files;
  if (done.kept == 0 && done.unsavable == 0) {
    store::VersionRef version{s.listing.seq, s.listing.manifest_hash};
    auto job = [store, id, version]() -> std::expected<void, DownloadError> {
      auto r = store->complete_download(id, version);
      if (!r) return std::unexpected(DownloadError(r.error()));
      return {};
    };
    if (auto ok = co_await blocking(rt, std::move(job)); !ok) co_return std::unexpected(ok.error());
    done.recorded_complete = true;
  }
  co_return RoundOutcome(done);
}

RetryStep decide_retry(RetryState& state, const DownloadError& error,
                       std::optional<std::uint64_t> current_version, std::uint64_t received) {
  using namespace std::chrono_literals;
  if (error.is<download_error::SeekingDirectPath>()) return {true, 0ms, false};
  const auto* transport = error.get<TransportError>();
  if (!transport) return {};
  if (transport->is<transport_error::NotReady>()) return {true, 250ms, false};
  if (transport->is<transport_error::Refused>() || transport->is<transport_error::OwnerFailed>()) {
    if (state.refused_count < 10 && !state.refused) {
      ++state.refused_count;
      state.refused.emplace(current_version, error);
      return {true, 0ms, false};
    }
    return {};
  }
  if (transport->is<transport_error::Interrupted>()) {
    const bool progress = received > state.received_at_failure;
    if (state.attempts < 5 || progress) {
      if (progress) state.attempts = 0;
      ++state.attempts;
      state.received_at_failure = received;
      return {true, std::chrono::seconds(state.attempts), true};
    }
    return {};
  }
  return {};
}

}  // namespace brennoak::core::download
