#include "core/download/round/round.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <unordered_map>

#include "blobs/api/blobs.h"
#include "blobs/get/remote.h"
#include "core/blob/landing/landing.h"
#include "core/blob/made/made.h"
#include "core/blob/stream/stream.h"
#include "core/download/folder/disk/disk.h"
#include "core/download/folder/folder.h"
#include "core/download/round/blocking.h"
#include "core/keys/keys.h"
#include "core/manifest/record.h"
#include "core/shown_text/shown_text.h"
#include "platform/encoding/hex.h"
#include "platform/log/log.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task_set.h"

namespace brennoak::core::download {

namespace tp = transport::peer;
using runtime::Task;

namespace {
DownloadError cancelled() { return download_error::Cancelled{}; }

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

  // A manifest is held in memory whole: an owner that announces or sends more than the cap is
  // cut off at its first chunk group, and a stop request ends the fetch.
  auto too_large = std::make_shared<std::atomic<std::uint64_t>>(0);
  tp::SizeCheck size_ok = [too_large](std::uint64_t announced) {
    if (announced <= kMaxManifestBlob) return true;
    too_large->store(announced);
    return false;
  };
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
  auto fetching = tp::fetch_blob(connection, manifest_hash, std::move(on_progress), std::move(size_ok));
  auto fetched = co_await std::move(fetching);
  if (too_large->load() != 0)
    co_return std::unexpected(DownloadError(BlobError(blob_error::TooLarge{too_large->load(), kMaxManifestBlob})));
  if (!fetched) {
    if (fetched.error().is<transport_error::Cancelled>()) co_return std::unexpected(cancelled());
    co_return std::unexpected(DownloadError(fetched.error()));
  }

  auto batch = co_await tp::batch_store(connection.batches);
  if (!batch) co_return std::unexpected(DownloadError(batch.error()));
  auto bytes = co_await blobs::api::export_bao_stream(*batch, manifest_hash);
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
    const LandingAids& aids, const Spread* spread, std::optional<std::span<const std::uint8_t>> blob_bytes) {
  // The deciphered file is made in the partial folder as it is now, and only while it is ours:
  // a folder swapped for a link after the fetch's look cannot take it elsewhere.
  auto partial = open_partial_folder(plain_file.parent_path());
  if (!partial) return std::unexpected(partial.error());
  LandingAids in_partial = aids;
  in_partial.partial_fd = partial->get();
  std::optional<FileStamp> stamp;
  LandingRequest request;
  request.folder_fd = partial->get();
  request.blob_path = blob_file;
  request.blob_bytes = blob_bytes;
  request.new_path = plain_file;
  request.entry_path = saved_as;
  request.size = entry.size;
  request.mtime = entry.mtime;
  request.receive_folder = receive_folder;
  request.spread = spread;
  request.place = [&](const std::string& place, const std::filesystem::path& temp,
                      const std::filesystem::path& folder) -> std::expected<void, DownloadError> {
    auto placed = partial_path(place, temp, folder, expected, in_partial);
    if (!placed) return std::unexpected(placed.error());
    stamp = *placed;
    return {};
  };
  if (auto ok = decipher_to_file(request, cipher); !ok) return std::unexpected(ok.error());
  return stamp;
}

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
    if (name == std::string(kHereName) + ".new" || name == kHereName || is_partial_temp_name(name))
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

// ---- retries of a blob the owner still prepares, the relay watch and the limiter ----

bool not_ready_back_off(NotReadyRetry& retry, Clock::time_point now) {
  using namespace std::chrono_literals;
  if (!retry.delay) {
    retry.first_failure = now;
    retry.delay = std::chrono::duration_cast<Clock::duration>(250ms);
    retry.next_try = now;
  }
  auto elapsed = now > *retry.first_failure ? now - *retry.first_failure : Clock::duration::zero();
  if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) >= kNotReadyGiveUp) return true;
  retry.next_try = now + *retry.delay;
  retry.delay = std::min<Clock::duration>(2 * *retry.delay, kNotReadyLongestPause);
  return false;
}

WatchResult relay_watch(PathCheck& check, std::uint64_t bytes,
                        const std::function<tp::PathTotals()>& totals,
                        const std::function<bool()>& local_network_declined, Clock::time_point now,
                        const EventSink& sink, RelaySlot* limiter) {
  auto tell = [&](DownloadEvent e) { return sink ? sink(e) : false; };
  check.bytes_since_check =
      bytes > UINT64_MAX - check.bytes_since_check ? UINT64_MAX : check.bytes_since_check + bytes;
  if (check.bytes_since_check < kPathCheckEvery) return {};
  check.bytes_since_check = 0;
  const tp::PathTotals t = totals();
  const std::uint64_t new_direct = t.total_direct > check.totals.total_direct ? t.total_direct - check.totals.total_direct : 0;
  const std::uint64_t new_relay = t.total_relay > check.totals.total_relay ? t.total_relay - check.totals.total_relay : 0;
  log::debug("brennoak_core::download::path", "receiving path check",
             {log::field("total_direct", t.total_direct), log::field("total_relay", t.total_relay),
              log::field("new_direct", new_direct), log::field("new_relay", new_relay)});
  check.totals = t;
  if (new_direct == new_relay) return {};
  const bool relayed = new_direct < new_relay;
  const bool changed = relayed != check.relayed;
  check.relayed = relayed;
  PathState& state = *check.state;
  if (relayed) {
    if (!state.relayed_since) state.relayed_since = now;
    if (now - *state.relayed_since >= state.relay_wait) {
      const bool stop = tell(event::RelayedTooLong{});
      return {WatchAnswer::RelayedTooLong, stop};
    }
  } else {
    state.relayed_since.reset();
    state.relay_wait = kFirstRelayWait;
  }
  bool stop = false;
  if (changed) stop = tell(event::RelayedChanged{relayed});
  const bool declined = local_network_declined();
  if (declined != state.local_network_declined) {
    state.local_network_declined = declined;
    if (!stop) stop = tell(event::LocalNetworkDeclinedChanged{declined});
  }
  if (limiter && !stop) {
    std::optional<std::uint64_t> announce;
    {
      std::lock_guard lock(limiter->mutex);
      if (limiter->limiter) {
        if (relayed && !limiter->limiter->announced) {
          limiter->limiter->announced = true;
          const double bits = limiter->limiter->rate * 8.0;
          announce = bits >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(bits);
        } else if (!relayed) {
          limiter->limiter->announced = false;
        }
      }
    }
    // Told after the lock is released.
    if (announce) stop = tell(event::RelayLimited{*announce});
  }
  return {stop ? WatchAnswer::Stop : WatchAnswer::Continue, false};
}

void double_relay_wait(PathState& state) {
  state.relayed_since.reset();
  state.relay_wait = std::min(2 * state.relay_wait, kLongestRelayWait);
}

RelayLimiter make_relay_limiter(std::uint64_t bits_per_second, Clock::time_point now,
                                std::uint64_t relay_bytes) {
  RelayLimiter l;
  l.rate = std::max(static_cast<double>(bits_per_second) * 0.125, 1.0);
  l.balance = l.rate * 0.5;
  l.last = now;
  l.last_relay_bytes = relay_bytes;
  return l;
}

Clock::duration relay_limiter_step(RelayLimiter& l, Clock::time_point now, std::uint64_t relay_bytes) {
  const double elapsed = now > l.last ? std::chrono::duration<double>(now - l.last).count() : 0.0;
  double balance = std::min(l.balance + elapsed * l.rate, 0.5 * l.rate);
  if (std::isnan(balance)) balance = 0.5 * l.rate;
  if (relay_bytes > l.last_relay_bytes) balance -= static_cast<double>(relay_bytes - l.last_relay_bytes);
  l.balance = balance;
  l.last_relay_bytes = std::max(l.last_relay_bytes, relay_bytes);
  l.last = now;
  if (balance >= 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::nano>(std::round(-balance / l.rate * 1e9)));
}

void update_relay_pause(RelaySlot& limiter, PauseSlot& pause, Clock::time_point now, std::uint64_t relay_bytes) {
  Clock::duration wait{};
  {
    std::lock_guard lock(limiter.mutex);
    if (!limiter.limiter) return;
    wait = relay_limiter_step(*limiter.limiter, now, relay_bytes);
  }
  std::lock_guard lock(pause.mutex);
  if (wait > Clock::duration::zero()) {
    pause.until = now + wait;
  } else {
    pause.until.reset();
  }
}

// ---- the round ----

namespace {

bool has_limiter(RelaySlot& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.limiter.has_value();
}

// What is left of the pause, in whole milliseconds rounded up.
std::chrono::milliseconds pause_left(PauseSlot& pause, Clock::time_point now) {
  std::lock_guard lock(pause.mutex);
  if (!pause.until || *pause.until <= now) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(*pause.until - now);
}

// Claims the next pacing step when the count crossed a 64 KiB boundary and 20 ms passed since
// the last one; only the winner of the exchange steps.
bool claim_pacing(std::uint64_t before, std::uint64_t after, std::atomic<std::uint64_t>& last_ms,
                  Clock::time_point started, Clock::time_point now) {
  if (before / kPacingEvery == after / kPacingEvery) return false;
  const auto t = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now > started ? now - started : Clock::duration::zero()).count());
  std::uint64_t last = last_ms.load();
  if (last != UINT64_MAX && t < last + static_cast<std::uint64_t>(kPacingGap.count())) return false;
  return last_ms.compare_exchange_strong(last, t);
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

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

std::shared_ptr<BlobBound> bound_of(const Cipher& cipher, const ManifestEntry& entry) {
  auto bound = std::make_shared<BlobBound>();
  // No size that large is ever served whole; the entry step's size check still holds it.
  if (auto most = blob_size(cipher, entry.size)) bound->most = *most;
  return bound;
}

tp::SizeCheck size_check(std::shared_ptr<BlobBound> bound) {
  return [bound](std::uint64_t announced) { return bound->fits(announced); };
}

// A blob past its bound is damaged as far as this version goes: what the batch store took of it
// goes, so that no later round finds it again.
void warn_oversized_stays(const blobs::Hash& hash, const std::string& error) {
  log::warn("brennoak_core::download", "a blob larger than its entry stays in its batch",
            {log::field("hash", hex_of(hash)), log::field("error", error)});
}

Task<TransportError> drop_oversized(const tp::FetchConnection& connection, const blobs::Hash& hash) {
  auto batch = co_await tp::batch_store(connection.batches);
  std::vector<blobs::Hash> hashes(1, hash);
  auto gone = co_await blobs::api::delete_blobs(batch, std::move(hashes), true);
  if (!gone) warn_oversized_stays(hash, gone.error().message());
  co_return TransportError(transport_error::Corrupt{});
}

// Threads of the blocking pool that decipher a long blob beside its entry step's own.
constexpr std::size_t kSpreadHelpers = 3;

// What fetching one file carries.
struct FileRecord {
  std::size_t index = 0;
  ManifestEntry entry;
  std::string saved_as;
  PlaceState expected;
};

struct WaitingFile {
  FileRecord file;
  NotReadyRetry retry;
};

// Shared by the queue and the progress callbacks of its fetches (which may outlive a turn).
struct FetchProgress {
  std::atomic<std::uint64_t> fresh_bytes{0};
  std::atomic<std::uint64_t> total_bytes{0};
  std::atomic<bool> stop{false};
  // Limiter updates by the callbacks: the last one, in ms after `started` (all ones: never).
  std::atomic<std::uint64_t> last_check_ms{UINT64_MAX};
  Clock::time_point started = Clock::now();
};

// Blobs up to this size (what a batch store keeps inline in its database) are read out of the
// store and landed from memory: no blob file is written, read back and removed.
constexpr std::uint64_t kLandFromMemory = 16384;

struct FetchedFiles {
  std::filesystem::path blob_file;
  std::filesystem::path plain_file;
  // A small blob read out of the store: landed from memory, no blob file written.
  std::optional<blobs::Bytes> blob = std::nullopt;
};

// A queue fetch's end: the fetch's own answer, and when it succeeded, the export of its blob.
struct FetchResult {
  blobs::Hash hash;
  std::expected<tp::FetchedBlob, TransportError> fetched;
  std::optional<std::expected<FetchedFiles, DownloadError>> files;
  // The saved place or the partial folder refused before the fetch.
  std::optional<DownloadError> refused;
};
using LandResult = std::expected<std::optional<FileStamp>, DownloadError>;

}  // namespace

std::uint64_t landing_room(const std::vector<ManifestEntry>& entries, const std::vector<PlaceState>& states,
                           const Cipher& cipher) {
  std::uint64_t largest = 0;
  std::vector<std::uint64_t> small;
  const std::size_t n = std::min(entries.size(), states.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (states[i].kind != PlaceState::Free) continue;
    const std::uint64_t blob = blob_size(cipher, entries[i].size).value_or(std::numeric_limits<std::uint64_t>::max());
    if (blob <= kLandFromMemory) continue;
    if (entries[i].size > kSmallFile) {
      largest = std::max(largest, blob);
    } else {
      small.push_back(blob);
    }
  }
  const std::size_t held = std::min(small.size(), kQueueFiles + kLandingFiles);
  std::partial_sort(small.begin(), small.begin() + static_cast<std::ptrdiff_t>(held), small.end(), std::greater<>());
  std::uint64_t room = largest;
  for (std::size_t i = 0; i < held; ++i) room = add_saturating(room, small[i]);
  return room;
}

namespace {
// The entry step's answer, or how it was lost (a fatal error of the awaiting task).
using StepResult = std::expected<LandResult, runtime::BlockingError>;

struct PendingEntry {
  FileRecord file;
  std::shared_ptr<runtime::OneshotReceiver<StepResult>> outcome;
};

struct Landed {
  std::string saved_as;
  FileStamp stamp;
};

struct RoundState {
  RoundInputs in;
  Listing listing;
  FolderReceive receive;
  std::filesystem::path partial;
  RoundCounts counts;
  std::vector<store::DownloadedFile> records;
  // The folders of the landings not yet recorded, synced once each before their records go in.
  std::shared_ptr<FolderSyncs> syncs = std::make_shared<FolderSyncs>();
  // Long blobs are deciphered on the round's blocking pool beside their entry step (made once
  // the runtime is known).
  std::shared_ptr<const Spread> spread;
  PathState own_path_state;
  PathCheck path_check;
  // The fetch queue.
  std::unique_ptr<runtime::TaskSet<FetchResult>> in_flight;
  std::unordered_map<blobs::Hash, WaitingFile> waiting;
  std::shared_ptr<FetchProgress> progress = std::make_shared<FetchProgress>();
  // The relay limiter and the pause it asks for, shared with the fetches' callbacks.
  std::shared_ptr<RelaySlot> relay = std::make_shared<RelaySlot>();
  std::shared_ptr<PauseSlot> pause = std::make_shared<PauseSlot>();
  // The large path's pacing count and last step.
  std::shared_ptr<std::atomic<std::uint64_t>> large_paced = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> large_last_ms = std::make_shared<std::atomic<std::uint64_t>>(UINT64_MAX);
  Clock::time_point large_started = Clock::now();
  // The landing line.
  std::deque<PendingEntry> pending;
  std::uint64_t queued_bytes = 0;
  std::unordered_map<blobs::Hash, Landed> landed;

  bool tell(DownloadEvent e) { return in.sink ? in.sink(e) : false; }
  Clock::time_point now() const { return in.timing.now(); }
  Task<void> sleep(Clock::duration d) {
    if (in.timing.sleep) {
      co_await in.timing.sleep(d);
    } else {
      co_await runtime::sleep_for(d);
    }
  }
  bool stop_asked() const { return in.stop && in.stop->load(); }
};

std::string saved_place(const RoundState& s, std::size_t i) {
  if (i < s.receive.saved.size() && s.receive.saved[i]) return *s.receive.saved[i];
  return s.listing.manifest.entries[i].path;
}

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
  co_return co_await blocking(*s.in.rt, s.in.busy, std::move(job));
}

// ---- landing ----

Task<void> run_entry(runtime::Runtime* rt, std::function<LandResult()> job,
                     runtime::OneshotSender<StepResult> tx) {
  auto done = co_await runtime::spawn_blocking(*rt, std::move(job));
  (void)std::move(tx).send(std::move(done));
}

// Starts the entry step of a fetched file on the blocking pool; its outcome is taken in order.
void start_entry(RoundState& s, FileRecord file, FetchedFiles fetched) {
  auto [tx, rx] = runtime::oneshot<StepResult>();
  auto cipher = s.listing.cipher;
  auto folder = s.in.folder;
  // The syncs are shared: the landing defers its folder's sync to the next record group.
  if (!s.spread) s.spread = std::make_shared<const Spread>(s.in.rt->blocking_pool(), kSpreadHelpers);
  std::function<LandResult()> job = [cipher, fetched = std::move(fetched), folder, saved_as = file.saved_as,
                                     entry = file.entry, expected = file.expected, syncs = s.syncs,
                                     spread = s.spread, busy = s.in.busy]() {
    std::optional<std::span<const std::uint8_t>> held;
    if (fetched.blob) held = fetched.blob->span();
    return land_file(*cipher, fetched.blob_file, fetched.plain_file, folder, saved_as, entry, expected,
                     LandingAids{cipher, syncs.get(), -1}, spread.get(), held);
  };
  s.in.rt->spawn(run_entry(s.in.rt, std::move(job), std::move(tx)));
  s.queued_bytes = add_saturating(s.queued_bytes, file.entry.size);
  s.pending.push_back(PendingEntry{std::move(file), std::make_shared<runtime::OneshotReceiver<StepResult>>(std::move(rx))});
}

// A placed file is remembered for copies and recorded (in groups); a kept one counts as kept,
// the one counter completion reads.
Task<std::expected<void, DownloadError>> note_landed(RoundState& s, const FileRecord& file,
                                                     const std::optional<FileStamp>& stamp) {
  if (!stamp) {
    ++s.counts.kept;
    co_return std::expected<void, DownloadError>{};
  }
  ++s.counts.landed;
  s.landed[file.entry.blob_hash] = Landed{file.saved_as, *stamp};
  s.records.push_back(store::DownloadedFile{file.entry.path, file.saved_as, stamp->size, stamp->mtime_ns,
                                            stamp->ctime_ns, file.entry.blob_hash});
  co_return co_await store_records(s, false);
}

Task<std::expected<void, DownloadError>> land_one(RoundState& s) {
  PendingEntry p = std::move(s.pending.front());
  s.pending.pop_front();
  s.queued_bytes -= std::min(s.queued_bytes, p.file.entry.size);
  auto got = co_await p.outcome->recv();
  // A lost step is a fatal error of this task, never an error of the round.
  if (!got) throw std::runtime_error("placing a file was cancelled: the step was lost");
  if (!*got) {
    const runtime::BlockingError& lost = got->error();
    if (lost.kind == runtime::BlockingError::Kind::Cancelled)
      throw std::runtime_error("placing a file was cancelled: " + lost.reason);
    throw std::runtime_error(lost.message());
  }
  LandResult& landed = **got;
  if (!landed) co_return std::unexpected(landed.error());
  const std::optional<FileStamp> stamp = *landed;
  const bool stop = stamp ? s.tell(event::FileLanded{p.file.entry.path, p.file.saved_as})
                          : s.tell(event::FileKept{p.file.saved_as});
  if (auto ok = co_await note_landed(s, p.file, stamp); !ok) co_return ok;
  if (stop) co_return std::unexpected(cancelled());
  co_return std::expected<void, DownloadError>{};
}

Task<std::expected<void, DownloadError>> land_queued(RoundState& s) {
  std::optional<DownloadError> first;
  while (!s.pending.empty()) {
    auto r = co_await land_one(s);
    if (!r && !first) first = r.error();
  }
  if (first) co_return std::unexpected(*first);
  co_return std::expected<void, DownloadError>{};
}

Task<std::expected<void, DownloadError>> queue_for_landing(RoundState& s, FileRecord file, FetchedFiles fetched) {
  auto must_land_first = [&] {
    if (s.pending.empty()) return false;
    if (file.entry.size > kSmallFile) return true;
    for (const auto& p : s.pending)
      if (p.file.entry.size > kSmallFile) return true;
    if (s.pending.size() >= kLandingFiles) return true;
    return add_saturating(s.queued_bytes, file.entry.size) > kLandingBytes;
  };
  while (must_land_first())
    if (auto ok = co_await land_one(s); !ok) co_return ok;
  start_entry(s, std::move(file), std::move(fetched));
  co_return std::expected<void, DownloadError>{};
}

// ---- fetching one file ----

// Exports a fetched blob to "{hex}.blob" in the partial folder, once the folder is seen to be
// still ours: nothing in it is removed before that.
// The partial folder is seen to be still ours before the blob's old files in it go.
std::expected<void, DownloadError> clear_blob_files(const std::filesystem::path& partial, const blobs::Hash& hash) {
  auto opened = open_partial_folder(partial);
  if (!opened) return std::unexpected(opened.error());
  const std::string hex = hex_of(hash);
  for (const auto& name : {hex + ".blob", hex + ".plain"})
    if (::unlinkat(opened->get(), name.c_str(), 0) != 0 && errno != ENOENT)
      return std::unexpected(io_error_at(partial / name, errno));
  return {};
}

// Exports a fetched blob to "{hex}.blob" in the partial folder, once the folder is seen to be
// still ours (`cleared`: by the caller already): nothing in it is removed before that. `held`:
// the bytes the fetch itself verified, the blob committed to the store before it answered; a
// small blob lands from them with no second read of the store.
Task<std::expected<FetchedFiles, DownloadError>> export_fetched(runtime::Runtime* rt, const tp::FetchConnection* connection,
                                                               std::filesystem::path partial,
                                                               std::shared_ptr<const void> busy, blobs::Hash hash,
                                                               bool cleared, std::optional<blobs::Bytes> held = {}) {
  const std::string hex = hex_of(hash);
  const auto blob_file = partial / (hex + ".blob");
  const auto plain_file = partial / (hex + ".plain");
  if (!cleared) {
    auto prepare = [partial, hash]() { return clear_blob_files(partial, hash); };
    if (auto ok = co_await blocking(*rt, busy, std::move(prepare)); !ok) co_return std::unexpected(ok.error());
  }
  if (held && held->size() <= kLandFromMemory) co_return FetchedFiles{blob_file, plain_file, std::move(*held)};
  auto batch_open = co_await tp::batch_store(connection->batches);
  if (!batch_open) co_return std::unexpected(DownloadError(batch_open.error()));
  auto batch = std::move(*batch_open);
  // The status of a blob just written is answered once its entry is committed, as the export's
  // own lookup is: a blob landed from memory is in the store for good before it lands.
  if (auto status = co_await blobs::api::blob_status(batch, hash); status) {
    const auto* complete = std::get_if<blobs::api::BlobComplete>(&*status);
    if (complete && complete->size <= kLandFromMemory) {
      auto bytes = co_await blobs::api::export_bao_stream(batch, hash);
      if (bytes && bytes->size() == complete->size) co_return FetchedFiles{blob_file, plain_file, std::move(*bytes)};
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
      IoError full = io->os_error() != 0 ? IoError::from_errno(io->os_error()) : IoError::custom(io->kind(), io->message());
      co_return std::unexpected(DownloadError(download_error::Io{blob_file, std::move(full)}));
    }
    co_return std::unexpected(DownloadError(TransportError(transport_error::Storage{exported.error().message()})));
  }
  co_return FetchedFiles{blob_file, plain_file};
}

Task<std::expected<FetchedFiles, DownloadError>> fetch_one(RoundState& s, const ManifestEntry& entry) {
  co_return co_await export_fetched(s.in.rt, s.in.connection, s.partial, s.in.busy, entry.blob_hash, false);
}

Task<std::expected<void, DownloadError>> check_saved_place(RoundState& s, const std::string& saved_as) {
  auto folder = s.in.folder;
  auto job = [folder, saved_as]() -> std::expected<void, DownloadError> {
    auto joined = join_without_links(folder, saved_as);
    if (!joined) return std::unexpected(joined.error());
    return {};
  };
  co_return co_await blocking(*s.in.rt, s.in.busy, std::move(job));
}

// ---- the fetch queue ----

// What a queue fetch needs besides the connection: the round's folders and its jobs' token.
struct FetchPlace {
  runtime::Runtime* rt = nullptr;
  std::filesystem::path folder;   // the receive folder
  std::filesystem::path partial;  // its partial folder
  std::string saved_as;
  std::shared_ptr<const void> busy;
  std::shared_ptr<BlobBound> bound = std::make_shared<BlobBound>();
};

// One file's way through the queue, beside the others: its saved place checked and the blob's
// old files cleared (one blocking step), the fetch, then the export of the fetched blob.
Task<FetchResult> fetch_task(const tp::FetchConnection* connection, blobs::Hash hash,
                             std::shared_ptr<FetchProgress> progress, std::shared_ptr<RelaySlot> relay,
                             std::shared_ptr<PauseSlot> pause, std::shared_ptr<const void> keep_alive,
                             FetchPlace place) {
  {
    auto check = [folder = place.folder, saved_as = place.saved_as, partial = place.partial,
                  hash]() -> std::expected<void, DownloadError> {
      if (auto joined = join_without_links(folder, saved_as); !joined) return std::unexpected(joined.error());
      return clear_blob_files(partial, hash);
    };
    auto checked = co_await blocking(*place.rt, place.busy, std::move(check));
    if (!checked) {
      keep_alive.reset();
      FetchResult refused{hash, {}, std::nullopt, std::move(checked.error())};
      co_return refused;
    }
  }
  auto last = std::make_shared<std::uint64_t>(0);
  auto bound = place.bound;
  tp::OnProgress on_progress = [progress, relay, pause, connection, last, bound](
                                   std::uint64_t got) -> std::optional<std::chrono::milliseconds> {
    const std::uint64_t delta = got > *last ? got - *last : 0;
    *last = got;
    progress->fresh_bytes.fetch_add(delta);
    if (progress->stop.load() || !bound->fits(got)) return std::nullopt;
    const std::uint64_t before = progress->total_bytes.fetch_add(delta);
    const auto now = Clock::now();
    if (claim_pacing(before, before + delta, progress->last_check_ms, progress->started, now) && has_limiter(*relay))
      update_relay_pause(*relay, *pause, now, tp::take_path_counts(*connection).total_relay);
    return pause_left(*pause, now);
  };
  auto r = co_await tp::fetch_blob(*connection, hash, std::move(on_progress), size_check(bound));
  if (bound->over.load() || (r && !bound->fits(r->already_local)))
    r = std::unexpected(co_await drop_oversized(*connection, hash));
  std::optional<std::expected<FetchedFiles, DownloadError>> files;
  if (r && !progress->stop.load()) {
    files = co_await export_fetched(place.rt, connection, std::move(place.partial), std::move(place.busy), hash, true,
                                    std::move(r->blob));
    r->blob.reset();
  }
  keep_alive.reset();
  co_return FetchResult{hash, std::move(r), std::move(files), std::nullopt};
}

void start_fetch(RoundState& s, const blobs::Hash& hash) {
  if (!s.in_flight) s.in_flight = std::make_unique<runtime::TaskSet<FetchResult>>(s.in.rt->executor());
  FetchPlace place;
  place.rt = s.in.rt;
  place.folder = s.in.folder;
  place.partial = s.partial;
  place.busy = s.in.busy;
  if (auto it = s.waiting.find(hash); it != s.waiting.end()) {
    place.saved_as = it->second.file.saved_as;
    place.bound = bound_of(*s.listing.cipher, it->second.file.entry);
  }
  s.in_flight->spawn(fetch_task(s.in.connection, hash, s.progress, s.relay, s.pause, s.in.keep_alive, std::move(place)));
}

void queue_add(RoundState& s, const blobs::Hash& hash, FileRecord file) {
  s.waiting.insert_or_assign(hash, WaitingFile{std::move(file), {}});
  start_fetch(s, hash);
}

// Stops every running fetch, gives them 3 s to end, then cancels the rest and waits for them
// to be gone: no fetch may touch the batch store once the queue has failed.
Task<DownloadError> wind_down(RoundState& s, DownloadError error) {
  using namespace std::chrono_literals;
  s.progress->stop.store(true);
  if (s.in_flight) {
    const auto deadline = Clock::now() + 3s;
    while (!s.in_flight->empty()) {
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) break;
      auto join = runtime::select_join(*s.in_flight);
      auto timer = runtime::sleep_for(left);
      auto ended = co_await runtime::select(std::move(join), std::move(timer));
      if (ended.index() == 1) break;
    }
    s.in_flight->abort_all();
    while (!s.in_flight->empty()) {
      auto r = co_await s.in_flight->join_next();
      if (!r) break;
    }
  }
  s.waiting.clear();
  // A fresh progress state for the next batch's fetches.
  s.progress = std::make_shared<FetchProgress>();
  co_return error;
}

struct QueueFetched {
  FileRecord file;
  FetchedFiles files;
};
struct QueueFinished {};
using QueueOutcome = std::variant<QueueFetched, QueueFinished>;

// One turn of the queue; none: nothing to hand out yet. A failure is wound down by the caller.
Task<std::expected<std::optional<QueueOutcome>, DownloadError>> queue_turn(RoundState& s) {
  using namespace std::chrono_literals;
  {
    const auto now = s.now();
    std::vector<blobs::Hash> due;
    for (auto& [hash, w] : s.waiting)
      if (w.retry.delay && w.retry.next_try <= now) {
        w.retry.next_try = now + 3600s;
        due.push_back(hash);
      }
    for (const auto& h : due) start_fetch(s, h);
    if (s.waiting.empty()) co_return std::optional<QueueOutcome>(QueueFinished{});

    std::optional<FetchResult> arrived;
    std::optional<std::string> lost;
    if (!s.in_flight || s.in_flight->empty()) {
      Clock::duration wait = 100ms;
      for (const auto& [hash, w] : s.waiting)
        if (w.retry.delay) wait = std::min(wait, w.retry.next_try > now ? w.retry.next_try - now : Clock::duration::zero());
      co_await s.sleep(wait);
    } else {
      auto join = runtime::select_join(*s.in_flight);
      auto tick = runtime::sleep_for(100ms);
      auto r = co_await runtime::select(std::move(join), std::move(tick));
      if (r.index() == 0 && std::get<0>(r)) {
        auto& ended = *std::get<0>(r);
        if (ended) arrived = std::move(*ended);
        else lost = ended.error().message();
      }
    }

    const std::uint64_t fresh = s.progress->fresh_bytes.exchange(0);
    if (s.in.received) s.in.received->fetch_add(fresh);
    auto* conn = s.in.connection;
    auto totals = [conn]() { return tp::take_path_counts(*conn); };
    auto declined = [conn]() { return tp::local_network_declined(*conn); };
    auto watched = relay_watch(s.path_check, fresh, totals, declined, s.now(), s.in.sink, s.relay.get());
    if (watched.answer == WatchAnswer::RelayedTooLong) {
      if (watched.too_long_stop) co_return std::unexpected(cancelled());
      double_relay_wait(*s.path_check.state);
      co_return std::unexpected(DownloadError(download_error::SeekingDirectPath{}));
    }
    if (has_limiter(*s.relay)) update_relay_pause(*s.relay, *s.pause, Clock::now(), totals().total_relay);
    if (watched.answer == WatchAnswer::Stop || s.stop_asked())
      co_return std::unexpected(cancelled());

    if (lost)
      co_return std::unexpected(DownloadError(TransportError(transport_error::Interrupted{*lost})));
    if (!arrived) co_return std::optional<QueueOutcome>();
    if (arrived->refused) co_return std::unexpected(std::move(*arrived->refused));
    auto& hash = arrived->hash;
    auto& result = arrived->fetched;
    if (!result) {
      const TransportError& e = result.error();
      if (e.is<transport_error::NotReady>()) {
        auto it = s.waiting.find(hash);
        if (it == s.waiting.end()) co_return std::optional<QueueOutcome>();
        const bool first = !it->second.retry.delay;
        if (not_ready_back_off(it->second.retry, s.now()))
          co_return std::unexpected(DownloadError(e));
        if (first && s.tell(event::OwnerPreparing{it->second.file.saved_as}))
          co_return std::unexpected(cancelled());
        co_return std::optional<QueueOutcome>();
      }
      if (e.is<transport_error::Cancelled>()) co_return std::unexpected(cancelled());
      co_return std::unexpected(DownloadError(e));
    }
    auto it = s.waiting.find(hash);
    if (it == s.waiting.end())
      co_return std::unexpected(DownloadError(TransportError(transport_error::Protocol{"a fetch landed for no file"})));
    FileRecord file = std::move(it->second.file);
    s.waiting.erase(it);
    if (!arrived->files) co_return std::unexpected(cancelled());  // stopped before its export
    auto& files = *arrived->files;
    if (!files) co_return std::unexpected(files.error());
    if (s.tell(event::FileFetched{file.saved_as, file.entry.size, result->already_local, result->received}))
      co_return std::unexpected(cancelled());
    co_return std::optional<QueueOutcome>(QueueFetched{std::move(file), std::move(*files)});
  }
}

Task<std::expected<QueueOutcome, DownloadError>> queue_next(RoundState& s) {
  for (;;) {
    auto turn = co_await queue_turn(s);
    if (!turn) {
      DownloadError e = std::move(turn.error());
      auto wound = co_await wind_down(s, std::move(e));
      co_return std::unexpected(std::move(wound));
    }
    if (*turn) co_return std::move(**turn);
  }
}

// One queue outcome taken: a fetched file goes to the landing line.
Task<std::expected<bool, DownloadError>> take_one(RoundState& s) {
  auto next = co_await queue_next(s);
  if (!next) co_return std::unexpected(next.error());
  if (auto* f = std::get_if<QueueFetched>(&*next)) {
    auto ok = co_await queue_for_landing(s, std::move(f->file), std::move(f->files));
    if (!ok) co_return std::unexpected(ok.error());
    co_return true;
  }
  co_return false;  // finished
}

Task<std::expected<void, DownloadError>> land_files(RoundState& s) {
  for (;;) {
    auto r = co_await take_one(s);
    if (!r) co_return std::unexpected(r.error());
    if (!*r) co_return std::expected<void, DownloadError>{};
  }
}

// ---- a large file, alone ----

Task<std::expected<void, DownloadError>> fetch_large(RoundState& s, FileRecord file) {
  if (auto ok = co_await land_files(s); !ok) co_return ok;
  if (auto ok = co_await check_saved_place(s, file.saved_as); !ok) co_return ok;
  std::uint64_t present = 0;
  {
    auto batch = co_await tp::batch_store(s.in.connection->batches);
    if (!batch) co_return std::unexpected(DownloadError(batch.error()));
    const blobs::HashAndFormat content{file.entry.blob_hash, blobs::BlobFormat::Raw};
    auto info = co_await blobs::get::local_info(*batch, content);
    if (!info)
      co_return std::unexpected(DownloadError(TransportError(transport_error::Storage{info.error().message()})));
    present = blobs::get::local_info_bytes(*info);
  }
  if (s.tell(event::LargeFileStarted{file.entry.size, present, file.saved_as})) co_return std::unexpected(cancelled());
  NotReadyRetry retry;
  for (;;) {
    auto too_long = std::make_shared<WatchResult>();
    auto last = std::make_shared<std::uint64_t>(0);
    auto bound = bound_of(*s.listing.cipher, file.entry);
    RoundState* sp = &s;
    const std::string path = file.entry.path;
    tp::OnProgress on_progress = [sp, too_long, last, path, bound](std::uint64_t got) -> std::optional<std::chrono::milliseconds> {
      const std::uint64_t delta = got > *last ? got - *last : 0;
      *last = got;
      if (sp->in.received) sp->in.received->fetch_add(delta);
      if (!bound->fits(got)) return std::nullopt;
      auto* conn = sp->in.connection;
      auto totals = [conn]() { return tp::take_path_counts(*conn); };
      auto declined = [conn]() { return tp::local_network_declined(*conn); };
      auto watched = relay_watch(sp->path_check, delta, totals, declined, sp->now(), sp->in.sink, sp->relay.get());
      if (watched.answer == WatchAnswer::RelayedTooLong) {
        *too_long = watched;
        return std::nullopt;
      }
      if (watched.answer == WatchAnswer::Stop || sp->stop_asked()) return std::nullopt;
      if (sp->tell(event::FileProgress{got, path})) return std::nullopt;
      if (!has_limiter(*sp->relay)) return std::chrono::milliseconds(0);
      // Paced by the limiter's own answer, on 64 KiB boundaries at most every 20 ms.
      const std::uint64_t before = sp->large_paced->fetch_add(delta);
      const auto now = Clock::now();
      if (!claim_pacing(before, before + delta, *sp->large_last_ms, sp->large_started, now))
        return std::chrono::milliseconds(0);
      Clock::duration wait{};
      {
        std::lock_guard lock(sp->relay->mutex);
        if (sp->relay->limiter) wait = relay_limiter_step(*sp->relay->limiter, now, totals().total_relay);
      }
      return std::chrono::ceil<std::chrono::milliseconds>(wait);
    };
    const blobs::Hash hash = file.entry.blob_hash;
    auto fetched = co_await tp::fetch_blob(*s.in.connection, hash, std::move(on_progress), size_check(bound));
    if (bound->over.load() || (fetched && !bound->fits(fetched->already_local)))
      co_return std::unexpected(DownloadError(co_await drop_oversized(*s.in.connection, hash)));
    if (fetched) {
      auto files = co_await fetch_one(s, file.entry);
      if (!files) co_return std::unexpected(files.error());
      if (s.tell(event::FileFetched{file.saved_as, file.entry.size, fetched->already_local, fetched->received}))
        co_return std::unexpected(cancelled());
      co_return co_await queue_for_landing(s, std::move(file), std::move(*files));
    }
    const TransportError& e = fetched.error();
    if (e.is<transport_error::NotReady>()) {
      const bool first = !retry.delay;
      if (first && s.tell(event::OwnerPreparing{file.saved_as})) co_return std::unexpected(cancelled());
      const auto before = retry.delay;
      if (not_ready_back_off(retry, s.now())) co_return std::unexpected(DownloadError(e));
      co_await s.sleep(before ? *before : retry.next_try - s.now());
      continue;
    }
    if (e.is<transport_error::Cancelled>()) {
      // As the queue does: a stop answer to RelayedTooLong is a stop.
      if (too_long->answer == WatchAnswer::RelayedTooLong && !too_long->too_long_stop) {
        double_relay_wait(*s.path_check.state);
        co_return std::unexpected(DownloadError(download_error::SeekingDirectPath{}));
      }
      co_return std::unexpected(cancelled());
    }
    co_return std::unexpected(DownloadError(e));
  }
}

// ---- a batch ----

Task<std::expected<void, DownloadError>> bring_file(RoundState& s, FileRecord file) {
  const blobs::Hash hash = file.entry.blob_hash;
  // One entry step per blob at a time: the same content waits for the first to land.
  while (s.waiting.contains(hash)) {
    auto r = co_await take_one(s);
    if (!r) co_return std::unexpected(r.error());
  }
  auto on_line = [&] {
    for (const auto& p : s.pending)
      if (p.file.entry.blob_hash == hash) return true;
    return false;
  };
  while (on_line())
    if (auto ok = co_await land_one(s); !ok) co_return ok;
  if (auto it = s.landed.find(hash); it != s.landed.end()) {
    const Landed source = it->second;
    auto copy = s.partial / (hex_of(hash) + ".copy");
    auto folder = s.in.folder;
    auto job = [file, source, copy, folder, cipher = s.listing.cipher, syncs = s.syncs]() {
      return partial_file_state(file.saved_as, file.entry.size, file.entry.mtime, source.saved_as, source.stamp,
                                copy, folder, file.expected, LandingAids{cipher, syncs.get(), -1});
    };
    auto copied = co_await blocking(*s.in.rt, s.in.busy, std::move(job));
    if (!copied) co_return std::unexpected(copied.error());
    if (auto* stamp = std::get_if<std::optional<FileStamp>>(&*copied)) {
      const bool stop = *stamp ? s.tell(event::FileCopied{file.entry.size, file.saved_as})
                               : s.tell(event::PlaceOccupied{file.entry.size, file.saved_as});
      if (*stamp) ++s.counts.copied;
      if (auto ok = co_await note_landed(s, file, *stamp); !ok) co_return ok;
      if (stop) co_return std::unexpected(cancelled());
      co_return std::expected<void, DownloadError>{};
    }
    // The first copy changed since: fetch after all.
  }
  if (file.entry.size > kSmallFile) co_return co_await fetch_large(s, std::move(file));
  // The saved place is checked by the file's fetch, before anything is asked of the owner.
  while (s.waiting.size() >= kQueueFiles) {
    auto r = co_await take_one(s);
    if (!r) co_return std::unexpected(r.error());
  }
  queue_add(s, hash, std::move(file));
  co_return std::expected<void, DownloadError>{};
}

Task<std::expected<void, DownloadError>> fetch_files(RoundState& s, const std::vector<FetchBatch>& batches) {
  const auto& entries = s.listing.manifest.entries;
  for (const auto& batch : batches) {
    const std::size_t end = std::min(batch.end, s.receive.states.size());
    bool wanted = false;
    for (std::size_t i = batch.start; i < end; ++i) {
      auto k = s.receive.states[i].kind;
      wanted = wanted || k == PlaceState::Free || k == PlaceState::OwnCopy;
    }
    std::string name = batch.name;
    if (wanted) {
      if (auto ok = co_await tp::open_batch(s.in.connection->batches, name); !ok)
        co_return std::unexpected(DownloadError(ok.error()));
    }
    for (std::size_t i = batch.start; i < end; ++i) {
      const ManifestEntry& entry = entries[i];
      FileRecord file{i, entry, saved_place(s, i), s.receive.states[i]};
      bool stop = false;
      switch (file.expected.kind) {
        case PlaceState::InPlace:
          ++s.counts.in_place;
          stop = s.tell(event::AlreadyInPlace{entry.size, file.saved_as});
          break;
        case PlaceState::Occupied:
          ++s.counts.kept;
          stop = s.tell(event::PlaceOccupied{entry.size, file.saved_as});
          break;
        case PlaceState::Unsavable:
          ++s.counts.unsavable;
          stop = s.tell(event::FileUnsavable{entry.size, entry.path});
          break;
        case PlaceState::LeftOut:
          ++s.counts.left_out_files;
          break;
        default:
          if (s.stop_asked()) co_return std::unexpected(cancelled());
          if (auto ok = co_await bring_file(s, std::move(file)); !ok) co_return ok;
      }
      if (stop) co_return std::unexpected(cancelled());
    }
    if (auto ok = co_await land_files(s); !ok) co_return ok;
    if (auto ok = co_await land_queued(s); !ok) co_return ok;
    if (auto ok = co_await store_records(s, true); !ok) co_return ok;
    if (wanted) {
      if (auto ok = co_await tp::close_batch(s.in.connection->batches, name); !ok)
        co_return std::unexpected(DownloadError(ok.error()));
    }
  }
  co_return std::expected<void, DownloadError>{};
}

}  // namespace

Task<std::expected<RoundOutcome, DownloadError>> download_round(RoundInputs in) {
  auto s_owner = std::make_unique<RoundState>();
  RoundState& s = *s_owner;
  s.in = std::move(in);
  runtime::Runtime& rt = *s.in.rt;
  auto store = s.in.store;
  const VorleId id = s.in.vorle.vorle_id;
  PathState& path_state = s.in.path_state ? *s.in.path_state : s.own_path_state;

  const bool declined = tp::local_network_declined(*s.in.connection);
  s.path_check.totals = tp::take_path_counts(*s.in.connection);
  if (s.in.relay_limit) s.relay->limiter = make_relay_limiter(*s.in.relay_limit, Clock::now(), s.path_check.totals.total_relay);
  s.path_check.relayed = declined;
  s.path_check.state = &path_state;
  if (s.tell(event::RoundStarted{declined})) co_return std::unexpected(cancelled());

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
    if (auto ok = co_await blocking(rt, s.in.busy, std::move(job)); !ok) co_return std::unexpected(ok.error());
  }
  // A version refused earlier is not asked for again: only a newer one is downloaded.
  if (s.in.retry && s.in.retry->refused) {
    auto saved = std::move(*s.in.retry->refused);
    s.in.retry->refused.reset();
    if (saved.first) {
      if (s.listing.seq <= *saved.first) co_return std::unexpected(std::move(saved.second));
      if (s.tell(event::NewerVersionOffered{s.listing.seq})) co_return std::unexpected(cancelled());
    }
  }
  if (s.in.current_version) *s.in.current_version = s.listing.seq;

  std::uint64_t bytes = 0;
  for (const auto& e : manifest.entries) bytes = add_saturating(bytes, e.size);
  const bool already_complete = s.in.joined.completed && s.in.joined.completed->seq == s.listing.seq &&
                                s.in.joined.completed->manifest_hash == s.listing.manifest_hash;
  if (s.tell(event::ListingReceived{already_complete, manifest.partial, s.listing.seq, manifest.entries.size(), bytes}))
    co_return std::unexpected(cancelled());
  {
    auto shared = std::make_shared<const Manifest>(manifest);
    auto top = top_level_entries(manifest, std::nullopt, nullptr);
    if (s.tell(event::TopEntries{std::move(top), shared})) co_return std::unexpected(cancelled());
  }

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
    auto receive = co_await blocking(rt, s.in.busy, std::move(job));
    if (!receive) co_return std::unexpected(receive.error());
    s.receive = std::move(*receive);
  }
  for (const auto& path : s.receive.forget) {
    auto job = [store, id, path]() -> std::expected<void, DownloadError> {
      auto r = store->delete_downloaded_file(id, path);
      if (!r) return std::unexpected(DownloadError(r.error()));
      return {};
    };
    if (auto ok = co_await blocking(rt, s.in.busy, std::move(job)); !ok) co_return std::unexpected(ok.error());
  }
  const std::size_t n = std::min(s.receive.states.size(), manifest.entries.size());
  std::uint64_t needed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto k = s.receive.states[i].kind;
    if (k == PlaceState::Free || k == PlaceState::OwnCopy) needed = add_saturating(needed, manifest.entries[i].size);
  }
  {
    // What a failed round left in the partial folder holds room this claim must not count.
    auto folder = s.in.folder;
    auto job = [folder]() { return clear_partial_leftovers(folder); };
    if (auto ok = co_await blocking(rt, s.in.busy, std::move(job)); !ok) co_return std::unexpected(ok.error());
  }
  const std::uint64_t landing = landing_room(manifest.entries, s.receive.states, *s.listing.cipher);
  if (s.tell(event::RoomNeeded{needed, landing})) co_return std::unexpected(cancelled());
  for (const auto& line : s.receive.lines)
    if (s.tell(event::SavedLineFound{line.files, line.path, line.saved_as})) co_return std::unexpected(cancelled());
  for (const auto& t : s.receive.left_out_totals)
    if (s.tell(event::LeftOutTotal{t.files, t.bytes, t.name})) co_return std::unexpected(cancelled());
  {
    auto records = s.receive.new_records;
    auto job = [store, id, records]() { return record_downloaded_files(*store, id, records); };
    if (auto ok = co_await blocking(rt, s.in.busy, std::move(job)); !ok) co_return std::unexpected(ok.error());
  }
  if (s.receive.staying_records != 0 && s.tell(event::RecordsStaying{s.receive.staying_records}))
    co_return std::unexpected(cancelled());

  {
    auto folder = s.in.folder;
    std::optional<std::array<std::uint8_t, 32>> mark;
    if (s.in.joined.kind == store::OwningProgram::App) mark = id.bytes;
    auto job = [folder, mark]() { return prepare_partial_folder(folder, mark); };
    auto partial = co_await blocking(rt, s.in.busy, std::move(job));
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

  auto fetched = co_await fetch_files(s, batches);
  if (!fetched && (!s.waiting.empty() || (s.in_flight && !s.in_flight->empty()))) {
    DownloadError e = fetched.error();
    (void)co_await wind_down(s, std::move(e));
  }
  // What landed before a failure is landed and recorded either way.
  auto landed = co_await land_queued(s);
  auto recorded = co_await store_records(s, true);
  if (!fetched) co_return std::unexpected(fetched.error());
  if (!landed) co_return std::unexpected(landed.error());
  if (!recorded) co_return std::unexpected(recorded.error());

  {
    auto partial = s.partial;
    auto job = [partial]() { return remove_partial_folder(partial); };
    if (auto ok = co_await blocking(rt, s.in.busy, std::move(job)); !ok) co_return std::unexpected(ok.error());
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
  for (const auto& line : s.receive.lines) done.other_name_files = add_saturating(done.other_name_files, line.files);
  if (done.kept == 0 && done.unsavable == 0) {
    store::VersionRef version{s.listing.seq, s.listing.manifest_hash};
    auto job = [store, id, version]() -> std::expected<void, DownloadError> {
      auto r = store->complete_download(id, version);
      if (!r) return std::unexpected(DownloadError(r.error()));
      return {};
    };
    if (auto ok = co_await blocking(rt, s.in.busy, std::move(job)); !ok) co_return std::unexpected(ok.error());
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
