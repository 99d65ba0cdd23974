/*
 * Runs one pass: it turns the vorle's row, file records and roots into a catalogue, works through
 * that in slices, and ends by publishing the complete version. Each slice adds to the list of
 * ready entries and leaves its new rows waiting; they are stored alongside the next slice's
 * reading, or flushed before a publish. The roots are read again after each slice and before
 * publishing from the slices' results, so that a moved folder ends the pass. start_pass wraps
 * run_pass to close an open giving-way report however the pass ended.
 */
#include "core/share/pass.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <set>

#include "core/drive_marker/drive_marker.h"
#include "core/keys/keys.h"
#include "core/manifest/catalogue/catalogue.h"
#include "core/paths/paths.h"
#include "core/share/blocking.h"
#include "platform/log/log.h"

namespace brennoak::core::share {
namespace {

constexpr const char* kPassTarget = "brennoak_core::share::pass";
namespace fs = std::filesystem;

using Result = std::expected<PassOutcome, ShareError>;

// Paths are compared through same_path, the other fields exactly, so a linked root that only got a
// new name still counts as changed.
bool same_root(const VorleRoot& a, const VorleRoot& b) {
  return a.disk == b.disk && same_path(a.path, b.path) && a.name == b.name && a.is_dir == b.is_dir;
}

// Sets the stop flag when the pass ends or is dropped, and gives back the disk turns still held.
struct StopOnExit {
  // Shared with the stop check, which jobs on the pool can hold after the pass's own frame is
  // gone.
  std::shared_ptr<std::atomic<bool>> stop;
  ~StopOnExit() { stop->store(true); }
};

struct SliceResult {
  std::expected<std::vector<CatalogueRecord>, ManifestError> records;
};

// giving_way belongs to the caller, so that the last answer told is still known after any of the
// early returns here.
runtime::Task<Result> run_pass(const PassContext& ctx, std::optional<PartialTimes> partial,
                               bool recheck_all, const PassEventSink& on_event,
                               bool& giving_way) {
  const VorleId id{ctx.signing_key.public_key()};
  auto store = ctx.store;
  auto& pool = ctx.pool;

  // 1-2: the row and what follows from it.
  auto read_row = [store, id] { return store->owned_vorle(id); };
  auto row = co_await blocking(pool, std::move(read_row));
  if (!row) co_return std::unexpected(ShareError(row.error()));
  if (!*row) co_return std::unexpected(ShareError(share_error::NotOwned{}));
  // The pass works from this copy of the row to its end. Later changes of the roots are noticed by
  // check_layout, not here.
  const store::OwnedVorle vorle = **row;
  auto cipher = derive_blob_keys(vorle.cipher, ctx.vorle_key);
  const std::string name = manifest_name(vorle.name);
  const fs::path root = vorle.root_path;
  const bool is_drive = vorle.kind == store::OwningProgram::App;

  // Only a vorle of kind App has a marker to ask for; for others the answer is false without
  // touching the disk.
  auto marker_gone = [&]() -> runtime::Task<bool> {
    if (!is_drive) co_return false;
    auto ask = [root, id] { return drive_marker_names(root, id); };
    co_return !(co_await blocking(pool, std::move(ask)));
  };
  auto drive_missing = [&] { return ShareError(share_error::DriveMissing{root}); };

  // 3: a drive whose marker names another vorle (or none) is not this vorle's folder.
  if (co_await marker_gone()) co_return std::unexpected(drive_missing());

  // 4-5: records and roots.
  auto read_files = [store, id] { return store->list_owned_files(id); };
  auto recorded_rows = co_await blocking(pool, std::move(read_files));
  if (!recorded_rows) co_return std::unexpected(ShareError(recorded_rows.error()));
  auto read_roots = [store, id] { return vorle_roots(*store, id); };
  auto roots = co_await blocking(pool, std::move(read_roots));
  if (!roots) co_return std::unexpected(ShareError(roots.error()));
  // The baseline for every later check_layout; the catalogue is built from the same value.
  const VorleRoots started = *roots;

  // 6: the catalogue.
  const fs::path outboards = ctx.publisher.cache_dir() / "outboards";
  auto build = [roots = started, rows = std::move(*recorded_rows), outboards, recheck_all]() mutable
      -> std::expected<std::shared_ptr<Catalogue>, ManifestError> {
    std::error_code ec;
    // An existing folder is no error here. The error_code form reports a failure as a value, which
    // becomes the ManifestError of the pass.
    fs::create_directories(outboards, ec);
    if (ec) return std::unexpected(ManifestError::io_error(outboards, ec));
    std::vector<LinkedRoot> linked;
    for (const auto& r : roots.linked) {
      linked.push_back(LinkedRoot{r.name.value_or(std::string()), r.path, r.is_dir, r.disk});
    }
    std::vector<RecordedFile> recorded;
    recorded.reserve(rows.size());
    for (auto& r : rows) {
      recorded.push_back(RecordedFile{std::move(r.path), r.size, r.mtime_ns, r.ctime_ns,
                                      r.blob_hash, r.plaintext_hash});
    }
    auto c = build_catalogue(roots.own.path, std::span<const LinkedRoot>(linked),
                             std::move(recorded), recheck_all);
    if (!c) return std::unexpected(c.error());
    // Set before the catalogue is shared, since update_catalogue is not given the folder as an
    // argument.
    c->outboards = outboards;
    return std::make_shared<Catalogue>(std::move(*c));
  };
  auto built = co_await blocking(pool, std::move(build));
  if (!built) co_return std::unexpected(ShareError(built.error()));
  std::shared_ptr<Catalogue> catalogue = std::move(*built);

  // 7-8.
  if (!catalogue->walk.unusable_entries.empty() || !catalogue->walk.shadowed_names.empty()) {
    on_event(pass_event::ListingNotes{catalogue->walk.unusable_entries,
                                      catalogue->walk.shadowed_names});
  }
  // Taken before the first slice changes the catalogue: partial versions fill their unexamined
  // tail from it, and the first one is compared with it.
  const std::vector<ManifestEntry> recorded_entries = entries_of_catalogue(*catalogue);
  const std::uint64_t total = catalogue->walk.files.size();

  // 9.
  PublishContext publish_ctx{ctx.publisher, ctx.store, ctx.clock, ctx.signing_key, cipher, pool};
  LatestVersion latest{vorle.latest_record, vorle.last_signed_seq};

  // 10-11.
  auto& turn_clock = *ctx.disk_turns->clock;
  disk::Duration deadline{0};
  if (partial) {
    // The first wait counts from here, after the catalogue is built, so a long walk does not use
    // it up.
    deadline = turn_clock.now() + partial->first;
    // A vorle without a stored record gets an empty partial version at once, before any file is
    // examined.
    if (!vorle.latest_record) {
      Manifest empty = partial_manifest(name, {});
      auto first = co_await publish_version(std::move(empty), publish_ctx, latest, 0);
      if (!first) co_return std::unexpected(first.error());
      on_event(pass_event::Published{*first});
    }
  }

  // 12: the stop flag, its check and the scan's turns.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  StopOnExit stop_on_exit{stop};
  // Captures copies only, because a slice job on the pool shares the scan and can outlast this
  // coroutine.
  disk::StopCheck stop_check = [stop, root, id, is_drive]() -> std::optional<IoError> {
    if (stop->load()) return IoError::custom(IoKind::Other, "the vorle stopped");
    if (is_drive && !drive_marker_names(root, id)) {
      return IoError::custom(IoKind::Other, "the vorle's drive is gone");
    }
    return std::nullopt;
  };
  auto scan = std::make_shared<disk::ScanTurns>(ctx.disk_turns, stop_check, 0);

  std::vector<ManifestEntry> ready;
  std::uint64_t left_out = 0;
  std::uint64_t reused = 0;
  std::optional<std::vector<ManifestEntry>> last_partial;

  // The rows of the last slice, written while the next slice is read: the database's commit
  // waits on the disk, the slice on the files, and neither needs the other. Rows are always
  // written in slice order, and before any version that lists them is published.
  std::optional<std::vector<store::OwnedFile>> unstored;
  // Returns a job that owns its rows, so nothing in it refers to the coroutine while it runs on
  // the pool.
  auto store_rows = [store, id](std::vector<store::OwnedFile> rows) {
    return [store, id, rows = std::move(rows)] { return store->put_owned_files(id, rows); };
  };
  auto flush_rows = [&]() -> runtime::Task<std::expected<void, ShareError>> {
    if (!unstored) co_return std::expected<void, ShareError>{};
    auto put = store_rows(std::move(*unstored));
    // Moving from an optional leaves it engaged; without the reset the emptied list would be taken
    // for rows still waiting.
    unstored.reset();
    if (auto stored = co_await blocking(pool, std::move(put)); !stored) {
      co_return std::unexpected(ShareError(stored.error()));
    }
    co_return std::expected<void, ShareError>{};
  };

  // 13: slices.
  while (catalogue->cursor < total) {
    if (co_await marker_gone()) {
      // The last slice was read while the drive was there, so its rows are stored before the pass
      // ends, and a later pass can reuse them.
      if (auto flushed = co_await flush_rows(); !flushed) co_return std::unexpected(flushed.error());
      co_return std::unexpected(drive_missing());
    }
    // The loop awaits each slice job before making another, so the catalogue and its cursor are
    // changed by one job at a time.
    auto slice_job = [catalogue, scan, cipher] {
      return SliceResult{update_catalogue(*catalogue, cipher, kSliceFiles, kSliceBytes, scan.get())};
    };
    SliceResult slice;
    if (unstored) {
      using namespace asio::experimental::awaitable_operators;
      auto reading = blocking(pool, std::move(slice_job));
      auto storing = blocking(pool, store_rows(std::move(*unstored)));
      unstored.reset();
      // Waits for both jobs: an error inside a returned expected is an ordinary value and does not
      // cut the other one short.
      auto both = std::move(reading) && std::move(storing);
      auto [read, stored] = co_await std::move(both);
      // Looked at before the slice: if older rows were refused, the newly read ones are dropped,
      // which keeps the rows in slice order.
      if (!stored) co_return std::unexpected(ShareError(stored.error()));
      slice = std::move(read);
    } else {
      slice = co_await blocking(pool, std::move(slice_job));
    }
    if (!slice.records) {
      // A vanished drive also shows up as a failed read, so the marker is asked again to report
      // DriveMissing instead of the read error.
      if (co_await marker_gone()) co_return std::unexpected(drive_missing());
      co_return std::unexpected(ShareError(slice.records.error()));
    }
    // Comes before this slice's rows are queued: after a change of roots they are never stored,
    // while those of earlier slices already are.
    if (auto layout = co_await check_layout(ctx, started); !layout) {
      co_return std::unexpected(layout.error());
    }
    std::vector<store::OwnedFile> rows;
    for (auto& rec : *slice.records) {
      if (auto* listed = std::get_if<CatalogueListed>(&rec)) {
        // A file not made again is its row as it stands: nothing to write.
        if (!listed->made) {
          ++reused;
        } else {
          rows.push_back(store::OwnedFile{listed->entry.path, listed->size, listed->mtime_ns,
                                          listed->ctime_ns, listed->entry.blob_hash,
                                          listed->plaintext_hash});
        }
        ready.push_back(std::move(listed->entry));
      } else {
        ++left_out;
      }
    }
    // Set even when the list is empty, as when every file of the slice was reused; the next
    // iteration then stores no rows.
    unstored = std::move(rows);
    on_event(pass_event::Progress{catalogue->cursor, total});

    // One held disk giving way is enough. The sink hears only changes of the answer, not one event
    // per slice.
    bool answer = false;
    for (auto& [key, turn] : scan->held) {
      if (disk::disk_giving_way(turn->queue())) {
        answer = true;
        break;
      }
    }
    if (answer != giving_way) {
      giving_way = answer;
      on_event(pass_event::GivingWay{answer});
    }

    // The last slice never makes a partial version, since the complete one follows directly. With
    // 600 files and slices of 256, partial versions are possible at 256 and 512 only.
    if (partial && turn_clock.now() >= deadline && catalogue->cursor < total) {
      std::optional<std::string> after;
      // The cursor counts examined files, so the last one examined is at cursor - 1. It marks the
      // boundary even if it was left out and has no ready entry.
      if (catalogue->cursor > 0) after = catalogue->walk.files[catalogue->cursor - 1].path;
      auto entries = partial_entries(recorded_entries, ready, after);
      const auto& base = last_partial ? *last_partial : recorded_entries;
      // A version equal to the last partial one, or at first to the records, is not published, but
      // the deadline below still moves on.
      if (entries != base) {
        // Without this flush the version would list files of the current slice whose rows are not
        // yet in the database.
        if (auto flushed = co_await flush_rows(); !flushed) co_return std::unexpected(flushed.error());
        if (auto layout = co_await check_layout(ctx, started); !layout) {
          co_return std::unexpected(layout.error());
        }
        Manifest partial_version = partial_manifest(name, entries);
        auto v = co_await publish_version(std::move(partial_version), publish_ctx, latest, reused);
        if (!v) co_return std::unexpected(v.error());
        on_event(pass_event::Published{*v});
        last_partial = std::move(entries);
      }
      // Counted from now rather than from the old deadline, so a slow slice is not followed by a
      // burst of overdue versions.
      deadline = turn_clock.now() + partial->every;
    }
  }

  // The last slice has no successor to be stored beside, so its rows are written here.
  if (auto flushed = co_await flush_rows(); !flushed) co_return std::unexpected(flushed.error());

  // 14: the complete version.
  std::vector<std::string> keep_paths;
  std::set<blobs::Hash> keep_hashes;
  // Paths and hashes are copied out before ready is moved into the manifest. Paths decide which
  // rows stay, hashes which outboards.
  keep_paths.reserve(ready.size());
  for (const auto& e : ready) {
    keep_paths.push_back(e.path);
    keep_hashes.insert(e.blob_hash);
  }
  Manifest complete{name, false, std::move(ready)};
  if (auto layout = co_await check_layout(ctx, started); !layout) {
    co_return std::unexpected(layout.error());
  }
  // Told through the returned outcome, not as a Published event, so the sink hears of partial
  // versions only.
  auto version = co_await publish_version(std::move(complete), publish_ctx, latest, reused);
  if (!version) co_return std::unexpected(version.error());

  // The version is out: a failure to tidy up after it does not undo it.
  auto prune = [store, id, keep = std::move(keep_paths)] {
    return store->prune_owned_files(id, keep);
  };
  if (auto pruned = co_await blocking(pool, std::move(prune)); !pruned) {
    log::warn(kPassTarget, "old file records could not be forgotten",
              {{"error", pruned.error().message()}});
  }
  auto tidy = [outboards, keep = std::move(keep_hashes)] {
    return remove_stale_outboards(outboards, keep);
  };
  if (auto tidied = co_await blocking(pool, std::move(tidy)); !tidied) {
    log::warn(kPassTarget, "old outboards could not be removed", {{"error", tidied.error().message()}});
  }
  // The flag goes up before the turns are given back, so the scan's stop check already answers
  // stopped when they are released.
  stop->store(true);
  disk::release_disk_turns(*scan);
  co_return PassOutcome{left_out, std::move(*version)};
}

}  // namespace

// Linked roots are compared by position: the same roots in another order count as different.
bool same_roots(const VorleRoots& a, const VorleRoots& b) {
  if (!same_root(a.own, b.own) || a.linked.size() != b.linked.size()) return false;
  for (std::size_t i = 0; i < a.linked.size(); ++i) {
    if (!same_root(a.linked[i], b.linked[i])) return false;
  }
  return true;
}

runtime::Task<std::expected<void, ShareError>> check_layout(const PassContext& ctx,
                                                            const VorleRoots& started) {
  const VorleId id{ctx.signing_key.public_key()};
  auto read = [store = ctx.store, id] { return vorle_roots(*store, id); };
  auto now = co_await blocking(ctx.pool, std::move(read));
  if (!now) co_return std::unexpected(ShareError(now.error()));
  if (!same_roots(*now, started)) co_return std::unexpected(ShareError(share_error::LayoutChanged{}));
  co_return std::expected<void, ShareError>{};
}

Manifest partial_manifest(std::string name, std::vector<ManifestEntry> entries) {
  return Manifest{std::move(name), true, std::move(entries)};
}

// recorded must be sorted by path, as upper_bound searches it. With recorded a, b, d, ready a and
// after b, the result is a, d: b was examined and left out, so its old entry does not come back.
std::vector<ManifestEntry> partial_entries(const std::vector<ManifestEntry>& recorded,
                                           const std::vector<ManifestEntry>& ready,
                                           const std::optional<std::string>& after) {
  std::vector<ManifestEntry> out(ready.begin(), ready.end());
  auto from = recorded.begin();
  if (after) {
    from = std::upper_bound(recorded.begin(), recorded.end(), *after,
                            [](const std::string& p, const ManifestEntry& e) { return p < e.path; });
  }
  out.insert(out.end(), from, recorded.end());
  return out;
}

runtime::Task<std::expected<PassOutcome, ShareError>> start_pass(
    const PassContext& ctx, std::optional<PartialTimes> partial, bool recheck_all,
    PassEventSink on_event) {
  bool giving_way = false;
  auto result = co_await run_pass(ctx, partial, recheck_all, on_event, giving_way);
  // Reached after failures as well as success, so a listener is not left with an answer of true.
  if (giving_way) on_event(pass_event::GivingWay{false});
  co_return result;
}

}  // namespace brennoak::core::share
