// Downloaded files of received vorles and their left-out names.
#include "core/download/left_out/left_out.h"
#include "core/store/sqlite/sqlite_state_store.h"

namespace brennoak::core::store::detail {
namespace {

// Columns are read by position, so both SELECTs that feed this must list path, saved_as, size,
// mtime_ns, ctime_ns and blob_hash in exactly this order. The first column that cannot be read
// ends the row with its error, and no partly filled file is returned.
StoreResult<DownloadedFile> read_downloaded(const Stmt& s) {
  auto fail = [](StoreError e) { return std::unexpected(std::move(e)); };
  auto path = s.text(0);
  if (!path) return fail(path.error());
  auto saved = s.text(1);
  if (!saved) return fail(saved.error());
  auto size = s.u64(2);
  if (!size) return fail(size.error());
  auto mtime = s.u64(3);
  if (!mtime) return fail(mtime.error());
  auto ctime = s.u64(4);
  if (!ctime) return fail(ctime.error());
  auto hash = s.bytes32(5);
  if (!hash) return fail(hash.error());
  return DownloadedFile{std::move(*path), std::move(*saved), *size, *mtime,
                        *ctime,           blobs::Hash{*hash}};
}

}  // namespace

// Takes no lock itself: the callers hold Locked for the whole call. The sql must use ?1 for the
// vorle id and name the six columns read_downloaded expects. One unreadable row fails the whole
// call, and the rows gathered before it are dropped.
StoreResult<std::vector<DownloadedFile>> SqliteStateStore::select_downloaded(const char* sql,
                                                                             const VorleId& id) {
  auto s = conn_.prepare(sql);
  if (!s) return std::unexpected(s.error());
  if (auto b = s->bind({blob(id.bytes)}); !b) return std::unexpected(b.error());
  std::vector<DownloadedFile> out;
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    // A step without a row means the result is used up, which is the one successful way out of the
    // loop. With no matching rows this returns an empty list on the first pass.
    if (!*row) return out;
    auto f = read_downloaded(*s);
    if (!f) return std::unexpected(f.error());
    out.push_back(std::move(*f));
  }
}

// Looks at downloaded_files alone, so an id without rows gives an empty list rather than
// VorleNotFound, and a vorle marked as forgetting still lists its files.
StoreResult<std::vector<DownloadedFile>> SqliteStateStore::downloaded_files(const VorleId& id) {
  Locked lock(*this);
  return select_downloaded(
      "SELECT path, saved_as, size, mtime_ns, ctime_ns, blob_hash FROM downloaded_files\n"
      "WHERE vorle_id = ?1\nORDER BY path",
      id);
}

StoreResult<std::vector<DownloadedFile>> SqliteStateStore::moved_downloaded_files(
    const VorleId& id) {
  Locked lock(*this);
  // Keeps just the files stored under another place than their own path: a row with path "a" and
  // saved_as "a-1" is returned, one with "a" in both columns is not.
  return select_downloaded(
      "SELECT path, saved_as, size, mtime_ns, ctime_ns, blob_hash FROM downloaded_files\n"
      "WHERE vorle_id = ?1 AND saved_as != path\nORDER BY path",
      id);
}

// The caller must already hold the lock. Numbers are checked first, then the check for a live
// vorle and all the inserts share one transaction.
StoreResult<void> SqliteStateStore::put_downloaded_locked(const VorleId& id,
                                                          std::span<const DownloadedFile> files) {
  // An empty list succeeds before the vorle is looked up, so even an unknown id gets no error
  // here.
  if (files.empty()) return {};
  // SQLite integers are signed 64-bit, while these fields are unsigned. The whole list is checked
  // before the transaction starts, so a bad last entry is found before the first is written.
  for (const auto& f : files) {
    if (auto c = check_value("file size", f.size); !c) return c;
    if (auto c = check_value("mtime", f.mtime_ns); !c) return c;
    if (auto c = check_value("ctime", f.ctime_ns); !c) return c;
  }
  return conn_.transaction([&]() -> StoreResult<void> {
    {
      // Runs in the same transaction as the inserts, so the answer still holds when they are made.
      // A vorle marked as forgetting counts as not found and gets no new files.
      auto s = conn_.prepare("SELECT 1 FROM joined_vorles WHERE vorle_id = ?1 AND forgetting = 0");
      if (!s) return std::unexpected(s.error());
      if (auto b = s->bind({blob(id.bytes)}); !b) return b;
      auto row = s->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return std::unexpected(StoreError::VorleNotFound{});
    }
    // A path stored before, or listed twice in this call, is overwritten and the last one wins.
    // The conflict clause names only (vorle_id, path), so two different paths with the same
    // saved_as are not merged: that insert fails and is reported below as kTwoFilesOnePlace.
    auto s = conn_.prepare(
        "INSERT INTO downloaded_files (vorle_id, path, saved_as, size, mtime_ns, ctime_ns, "
        "blob_hash)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
        "ON CONFLICT (vorle_id, path) DO UPDATE SET saved_as = excluded.saved_as, "
        "size = excluded.size, mtime_ns = excluded.mtime_ns, ctime_ns = excluded.ctime_ns, "
        "blob_hash = excluded.blob_hash");
    if (!s) return std::unexpected(s.error());
    for (const auto& f : files) {
      // One statement serves all files. SQLite refuses new bindings on a statement that has been
      // stepped and not reset, so the reset must come before the bind.
      s->reset();
      auto b =
          s->bind({blob(id.bytes), text(f.path), text(f.saved_as), unsigned_int(f.size),
                   unsigned_int(f.mtime_ns), unsigned_int(f.ctime_ns), blob(f.blob_hash.bytes)});
      if (!b) return b;
      if (auto r = s->run(); !r) {
        // The only constraint checked values can break is one saved place per file.
        return std::unexpected(
            constraint_or(r.error(), StoreError::inconsistent(inconsistent::kTwoFilesOnePlace)));
      }
    }
    return {};
  });
}

StoreResult<void> SqliteStateStore::put_downloaded_files(const VorleId& id,
                                                         const std::vector<DownloadedFile>& files) {
  Locked lock(*this);
  return put_downloaded_locked(id, files);
}

StoreResult<void> SqliteStateStore::put_downloaded_file(const VorleId& id,
                                                        const DownloadedFile& file) {
  Locked lock(*this);
  // A span of length one over the caller's file, so a single file goes through the same checks and
  // transaction as a list.
  return put_downloaded_locked(id, std::span<const DownloadedFile>(&file, 1));
}

StoreResult<std::vector<std::string>> SqliteStateStore::left_out_names(const VorleId& id) {
  Locked lock(*this);
  auto s = conn_.prepare("SELECT name FROM joined_left_out WHERE vorle_id = ?1 ORDER BY name");
  if (!s) return std::unexpected(s.error());
  if (auto b = s->bind({blob(id.bytes)}); !b) return std::unexpected(b.error());
  std::vector<std::string> out;
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto name = s->text(0);
    if (!name) return std::unexpected(name.error());
    out.push_back(std::move(*name));
  }
}

// Replaces the stored set as a whole instead of adding to it. The vorle is checked before the
// entries, so an unknown vorle with bad entries reports VorleNotFound.
StoreResult<void> SqliteStateStore::set_left_out(const VorleId& id,
                                                 const std::vector<std::string>& entries) {
  Locked lock(*this);
  return conn_.transaction([&]() -> StoreResult<void> {
    {
      auto s = conn_.prepare(
          "SELECT EXISTS (SELECT 1 FROM joined_vorles WHERE vorle_id = ?1 AND forgetting = 0)");
      if (!s) return std::unexpected(s.error());
      if (auto b = s->bind({blob(id.bytes)}); !b) return b;
      auto row = s->step();
      if (!row) return std::unexpected(row.error());
      // SELECT EXISTS gives one row in either case, so the answer is in its value, 0 or 1, and not
      // in whether a row came back.
      auto exists = s->flag(0);
      if (!exists) return std::unexpected(exists.error());
      if (!*exists) return std::unexpected(StoreError::VorleNotFound{});
    }
    // Must come before the DELETE: entries that do not parse are refused while the old names are
    // still untouched.
    auto set = parse_left_out(entries);
    if (!set) return std::unexpected(StoreError::inconsistent(inconsistent::kLeftOutNotPlain));
    {
      auto s = conn_.prepare("DELETE FROM joined_left_out WHERE vorle_id = ?1");
      if (!s) return std::unexpected(s.error());
      if (auto b = s->bind({blob(id.bytes)}); !b) return b;
      if (auto r = s->run(); !r) return r;
    }
    // OR IGNORE skips a row that would break a uniqueness rule instead of failing the whole
    // replacement.
    auto s =
        conn_.prepare("INSERT OR IGNORE INTO joined_left_out (vorle_id, name) VALUES (?1, ?2)");
    if (!s) return std::unexpected(s.error());
    for (const auto& name : *set) {
      s->reset();
      if (auto b = s->bind({blob(id.bytes), text(name)}); !b) return b;
      if (auto r = s->run(); !r) return r;
    }
    return {};
  });
}

StoreResult<bool> SqliteStateStore::downloaded_file_exists(const VorleId& id,
                                                           const std::string& path) {
  Locked lock(*this);
  // Anything at the path or under it: "/" and "0" are neighbours in byte order, so the range
  // [p + "/", p + "0") holds exactly the texts that begin with p + "/".
  std::string under = path + "/";
  // For "docs" the range runs from "docs/" up to "docs0". "docs/a.txt" lies inside it, "docs.txt"
  // sorts before it, and "docs0" is the excluded end. The path itself is outside the range, which
  // is why the query tests it separately.
  std::string past = path + "0";
  auto s = conn_.prepare(
      "SELECT EXISTS (SELECT 1 FROM downloaded_files WHERE vorle_id = ?1 AND path = ?2)\n"
      "OR EXISTS (SELECT 1 FROM downloaded_files WHERE vorle_id = ?1\n"
      "AND path >= ?3 AND path < ?4)");
  if (!s) return std::unexpected(s.error());
  if (auto b = s->bind({blob(id.bytes), text(path), text(under), text(past)}); !b) {
    return std::unexpected(b.error());
  }
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  return s->flag(0);
}

// Removes the exact path only, not what lies under it, unlike the lookup in
// downloaded_file_exists. Deleting a path that has no row succeeds.
StoreResult<void> SqliteStateStore::delete_downloaded_file(const VorleId& id,
                                                           const std::string& path) {
  Locked lock(*this);
  auto s = conn_.prepare("DELETE FROM downloaded_files WHERE vorle_id = ?1 AND path = ?2");
  if (!s) return std::unexpected(s.error());
  if (auto b = s->bind({blob(id.bytes), text(path)}); !b) return b;
  return s->run();
}

}  // namespace brennoak::core::store::detail
