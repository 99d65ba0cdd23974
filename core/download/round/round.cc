/*
 * Runs one download round, from fetching the owner's listing to recording the version as complete.
 * The listing is compared with the records and the folder to give each file its place; then the
 * room is told, the partial folder prepared, and the files are fetched, landed and recorded. All
 * of it shares one RoundParts, with RoundContext as the view its modules work from. Database and
 * disk work goes to blocking jobs that carry copies or shared pointers, and a sink that answers
 * true to an event told here ends the round as cancelled.
 */
#include "core/download/round/round.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "core/disk/saturating.h"
#include "core/download/round/batches.h"
#include "core/download/round/blocking.h"
#include "core/download/round/fetch_files.h"
#include "core/download/round/fetch_queue.h"
#include "core/download/round/joined.h"
#include "core/download/round/landing.h"
#include "core/download/round/listing.h"
#include "core/download/round/parts.h"
#include "core/download/round/path.h"
#include "core/paths/paths.h"

namespace brennoak::core::download {

namespace tp = transport::peer;
using runtime::Task;

// Everything one round owns, on the heap: the callbacks of its fetches point into it.
struct RoundParts {
  RoundInputs in;
  RoundContext cx;
  Listing listing;
  FolderReceive receive;
  RoundCounts counts;
  // Used when the caller passes no path state; the relayed spell and its wait then start afresh
  // with this round.
  PathState own_path_state;
  RoundPath path;
  Pacing large_pacing;
  // The queues are built from cx, path and counts, so they must stay declared after them: members
  // are made in this order and destroyed in reverse.
  FetchQueue queue{cx, path};
  LandingQueue landing{cx, counts};
};

Task<std::expected<RoundOutcome, DownloadError>> download_round(RoundInputs in) {
  auto parts = std::make_unique<RoundParts>();
  RoundParts& p = *parts;
  p.in = std::move(in);
  {
    // The links above the receive folder, and the folder itself when it is one, are the user's:
    // the round works in the folder they lead to, so that only what lies below it is walked
    // without following a link (the blob store's export to a path included).
    auto given = p.in.folder;
    auto job = [given]() -> std::expected<std::filesystem::path, DownloadError> { return resolved_path(given); };
    auto resolved = co_await blocking(*p.in.rt, p.in.busy, std::move(job));
    // A folder that cannot be resolved does not end the round here; the path stays as it was
    // given.
    if (resolved) p.in.folder = std::move(*resolved);
  }
  RoundContext& cx = p.cx;
  cx.rt = p.in.rt;
  cx.connection = p.in.connection;
  cx.store = p.in.store;
  cx.id = p.in.vorle.vorle_id;
  cx.folder = p.in.folder;
  cx.sink = p.in.sink;
  cx.stop = p.in.stop;
  cx.received = p.in.received;
  cx.timing = p.in.timing;
  cx.keep_alive = p.in.keep_alive;
  cx.busy = p.in.busy;
  runtime::Runtime& rt = *p.in.rt;
  auto store = p.in.store;
  const VorleId id = cx.id;
  // The caller's state, when given, carries a relayed spell and a doubled wait from one round into
  // the next.
  PathState& path_state = p.in.path_state ? *p.in.path_state : p.own_path_state;

  const bool declined = tp::local_network_declined(*p.in.connection);
  // The starting point for the first path check, so bytes the connection carried before this round
  // do not sway its verdict. The limiter starts from the same relayed total.
  p.path.check.totals = tp::take_path_counts(*p.in.connection);
  if (p.in.relay_limit) p.path.limiter->limiter = make_relay_limiter(*p.in.relay_limit, Clock::now(), p.path.check.totals.total_relay);
  // RoundStarted already carries the declined flag, so a first relayed verdict after it is not
  // told as a change.
  p.path.check.relayed = declined;
  p.path.check.state = &path_state;
  if (cx.tell(event::RoundStarted{declined})) co_return std::unexpected(cancelled_error());

  auto listing = co_await fetch_listing(rt, *p.in.connection, p.in.vorle, *store, p.in.floor, p.in.stop);
  if (!listing) co_return std::unexpected(listing.error());
  p.listing = std::move(*listing);
  cx.cipher = p.listing.cipher;
  const Manifest& manifest = *p.listing.manifest;

  // The name is written to the database only when none is recorded or it differs from the
  // listing's.
  if (!p.in.joined.name || *p.in.joined.name != manifest.name) {
    auto name = manifest.name;
    auto job = [store, id, name]() -> std::expected<void, DownloadError> {
      auto r = store->update_joined(id, store::JoinedChange{store::JoinedChange::Name{name}});
      if (!r) return std::unexpected(DownloadError(r.error()));
      return {};
    };
    if (auto ok = co_await blocking(rt, p.in.busy, std::move(job)); !ok) co_return std::unexpected(ok.error());
  }
  // A version refused earlier is not asked for again: only a newer one is downloaded.
  if (p.in.retry && p.in.retry->refused) {
    auto saved = std::move(*p.in.retry->refused);
    // The refusal is taken out before it is judged, so it answers one round unless it is set
    // again. With version 7 refused, a listing of 7 or lower ends with the saved error, while 8
    // goes on. A refusal that names no version is dropped.
    p.in.retry->refused.reset();
    if (saved.first) {
      if (p.listing.seq <= *saved.first) co_return std::unexpected(std::move(saved.second));
      if (cx.tell(event::NewerVersionOffered{p.listing.seq})) co_return std::unexpected(cancelled_error());
    }
  }
  if (p.in.current_version) *p.in.current_version = p.listing.seq;

  std::uint64_t bytes = 0;
  // The sum stops at the largest value; wrapping around would report a huge listing as a small
  // one.
  for (const auto& e : manifest.entries) bytes = disk::sat_add(bytes, e.size);
  // Both the number and the manifest hash must match, so the same number over another manifest is
  // not complete. The answer only goes into the event: the round continues either way.
  const bool already_complete = p.in.joined.completed && p.in.joined.completed->seq == p.listing.seq &&
                                p.in.joined.completed->manifest_hash == p.listing.manifest_hash;
  if (cx.tell(event::ListingReceived{already_complete, manifest.partial, p.listing.seq, manifest.entries.size(), bytes}))
    co_return std::unexpected(cancelled_error());
  {
    auto top = top_level_entries(manifest, std::nullopt, nullptr);
    if (cx.tell(event::TopEntries{std::move(top), p.listing.manifest})) co_return std::unexpected(cancelled_error());
  }

  // The receive step: what is recorded, what is left out, and every file's place.
  {
    auto folder = p.in.folder;
    auto cipher = p.listing.cipher;
    auto listed = p.listing.manifest;
    // Both lists are read before the folder is prepared, and a failed read ends the round, so it
    // cannot pass for an empty list.
    auto job = [store, id, folder, cipher, listed]() -> std::expected<FolderReceive, DownloadError> {
      auto recorded = store->downloaded_files(id);
      if (!recorded) return std::unexpected(DownloadError(recorded.error()));
      auto left_out = store->left_out_names(id);
      if (!left_out) return std::unexpected(DownloadError(left_out.error()));
      return prepare_folder_receive(folder, *listed, *recorded, *left_out, cipher);
    };
    auto receive = co_await blocking(rt, p.in.busy, std::move(job));
    if (!receive) co_return std::unexpected(receive.error());
    p.receive = std::move(*receive);
  }
  // Each record is deleted in a job of its own; if one fails, the deletions before it stand.
  for (const auto& path : p.receive.forget) {
    auto job = [store, id, path]() -> std::expected<void, DownloadError> {
      auto r = store->delete_downloaded_file(id, path);
      if (!r) return std::unexpected(DownloadError(r.error()));
      return {};
    };
    if (auto ok = co_await blocking(rt, p.in.busy, std::move(job)); !ok) co_return std::unexpected(ok.error());
  }
  // The index below reads both lists, so it stops at the shorter one.
  const std::size_t n = std::min(p.receive.states.size(), manifest.entries.size());
  std::uint64_t needed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto k = p.receive.states[i].kind;
    // Only places that are free or hold the receiver's own copy add their file's size; the other
    // kinds add nothing.
    if (k == PlaceState::Free || k == PlaceState::OwnCopy) needed = disk::sat_add(needed, manifest.entries[i].size);
  }
  {
    // What a failed round left in the partial folder holds room this claim must not count.
    auto folder = p.in.folder;
    auto job = [folder]() { return clear_partial_leftovers(folder); };
    if (auto ok = co_await blocking(rt, p.in.busy, std::move(job)); !ok) co_return std::unexpected(ok.error());
  }
  std::uint64_t block = 1;
  {
    auto folder = p.in.folder;
    std::shared_ptr<disk::Disks> disks = p.in.disks;
    if (!disks) disks = std::make_shared<disk::SystemDisks>();
    auto job = [folder, disks]() -> std::expected<std::uint64_t, DownloadError> {
      auto b = disks->block_bytes(folder);
      if (!b) return std::unexpected(io_error_at(folder, b.error()));
      return *b;
    };
    auto read = co_await blocking(rt, p.in.busy, std::move(job));
    if (!read) co_return std::unexpected(read.error());
    // The starting value of 1 never reaches landing_room, since a failed read has already ended
    // the round.
    block = *read;
  }
  const std::uint64_t landing = landing_room(manifest.entries, p.receive.states, *p.listing.cipher, block);
  // The sink hears both figures before the partial folder is prepared or any file is fetched, so a
  // stop here costs no transfer.
  if (cx.tell(event::RoomNeeded{needed, landing})) co_return std::unexpected(cancelled_error());
  for (const auto& line : p.receive.lines)
    if (cx.tell(event::SavedLineFound{line.files, line.path, line.saved_as})) co_return std::unexpected(cancelled_error());
  for (const auto& t : p.receive.left_out_totals)
    if (cx.tell(event::LeftOutTotal{t.files, t.bytes, t.name})) co_return std::unexpected(cancelled_error());
  {
    // Stored before fetching starts, so these records remain even if the fetches fail later.
    auto records = p.receive.new_records;
    auto job = [store, id, records]() { return record_downloaded_files(*store, id, records); };
    if (auto ok = co_await blocking(rt, p.in.busy, std::move(job)); !ok) co_return std::unexpected(ok.error());
  }
  if (p.receive.staying_records != 0 && cx.tell(event::RecordsStaying{p.receive.staying_records}))
    co_return std::unexpected(cancelled_error());

  {
    auto folder = p.in.folder;
    std::optional<std::array<std::uint8_t, 32>> mark;
    // Only a receive owned by the App passes the id as a mark; otherwise the folder is prepared
    // without one.
    if (p.in.joined.kind == store::OwningProgram::App) mark = id.bytes;
    // Cleared again once prepared (a folder adopted here may hold files the first clearing did
    // not see): then the first fetch of each blob has nothing of it to remove.
    auto job = [folder, mark]() -> std::expected<std::filesystem::path, DownloadError> {
      auto partial = prepare_partial_folder(folder, mark);
      if (!partial) return partial;
      if (auto cleared = clear_partial_leftovers(folder); !cleared) return std::unexpected(cleared.error());
      return partial;
    };
    auto partial = co_await blocking(rt, p.in.busy, std::move(job));
    if (!partial) co_return std::unexpected(partial.error());
    cx.partial = *partial;
    // Made only after the clearing succeeded, because its presence lets a fetch take a blob named
    // for the first time as having no files to remove.
    cx.cleared = std::make_shared<blobs::FirstNamed>();
  }

  // The split comes before the clearing of batches, which needs the names of this round's batches
  // as the ones to keep.
  const auto batches = split_batches(manifest.entries, kBatchMaxBytes, kBatchMaxFiles);
  {
    std::vector<std::string> keep;
    for (const auto& b : batches) keep.push_back(b.name);
    if (auto ok = co_await tp::clear_batches(p.in.connection->batches, std::move(keep)); !ok)
      co_return std::unexpected(DownloadError(ok.error()));
  }

  auto fetched = co_await fetch_files(
      FetchFiles{cx, manifest, p.receive, p.queue, p.landing, p.path, p.counts, p.large_pacing}, batches);
  // Callbacks of running fetches point into the parts, which are freed when this coroutine ends,
  // so a failure first winds down what is still busy. A copy of the error goes in; the original is
  // returned below.
  if (!fetched && p.queue.busy()) {
    DownloadError e = fetched.error();
    (void)co_await p.queue.wind_down(std::move(e));
  }
  // What landed before a failure is landed and recorded either way.
  auto landed = co_await p.landing.land_queued();
  // Runs even when the fetch or the landing failed, so that files already in place do not lose
  // their records.
  auto recorded = co_await p.landing.store_records(true);
  // The earliest step's error wins: if both a fetch and the record store failed, the caller gets
  // the fetch error.
  if (!fetched) co_return std::unexpected(fetched.error());
  if (!landed) co_return std::unexpected(landed.error());
  if (!recorded) co_return std::unexpected(recorded.error());

  {
    auto partial = cx.partial;
    // Reached only when fetching, landing and recording all succeeded; a round that failed in one
    // of them leaves its partial folder behind.
    auto job = [partial]() { return remove_partial_folder(partial); };
    if (auto ok = co_await blocking(rt, p.in.busy, std::move(job)); !ok) co_return std::unexpected(ok.error());
  }

  // A partial manifest ends here: its files are landed and recorded, but the version is not marked
  // complete.
  if (manifest.partial) co_return RoundOutcome(VersionPartial{p.listing.seq});

  VersionDone done;
  done.seq = p.listing.seq;
  done.files = manifest.entries.size();
  // This is the listing's total, which also counts files that needed no fetch, not the bytes
  // received.
  done.bytes = bytes;
  done.in_place = p.counts.in_place;
  done.kept = p.counts.kept;
  done.unsavable = p.counts.unsavable;
  done.left_out_files = p.counts.left_out_files;
  for (const auto& line : p.receive.lines) done.other_name_files = disk::sat_add(done.other_name_files, line.files);
  // A single kept or unsavable file holds back completion: 10 files with 1 kept still return
  // VersionDone, but recorded_complete stays unset. Files left out do not count against it.
  if (done.kept == 0 && done.unsavable == 0) {
    store::VersionRef version{p.listing.seq, p.listing.manifest_hash};
    auto job = [store, id, version]() -> std::expected<void, DownloadError> {
      auto r = store->complete_download(id, version);
      if (!r) return std::unexpected(DownloadError(r.error()));
      return {};
    };
    if (auto ok = co_await blocking(rt, p.in.busy, std::move(job)); !ok) co_return std::unexpected(ok.error());
    // Set only after the database has accepted the completion.
    done.recorded_complete = true;
  }
  co_return RoundOutcome(done);
}

}  // namespace brennoak::core::download
