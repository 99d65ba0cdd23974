// Owned files: what the owner last made ready of each file of its vorles.
#include <unordered_set>

#include "core/store/sqlite/sqlite_state_store.h"

namespace brennoak::core::store::detail {
namespace {

// Listing and visiting share this text, so both give the same order. read_owned_file reads by
// position, 0 for path to 5 for plaintext_hash, and has to change along with it.
constexpr const char* kSelectOwnedFiles =
    "SELECT path, size, mtime_ns, ctime_ns, blob_hash, plaintext_hash FROM owned_files\n"
    "WHERE vorle_id = ?1 ORDER BY path";

// SQLite integers are signed while these fields are not, so size and times go through u64, which
// refuses negative values. plaintext_hash is the one column that may be NULL, and then stays
// empty.
StoreResult<OwnedFile> read_owned_file(const Stmt& s) {
  auto fail = [](StoreError e) { return std::unexpected(std::move(e)); };
  OwnedFile f;
  auto size = s.u64(1);
  if (!size) return fail(size.error());
  auto mtime = s.u64(2);
  if (!mtime) return fail(mtime.error());
  auto ctime = s.u64(3);
  if (!ctime) return fail(ctime.error());
  auto hash = s.bytes32(4);
  if (!hash) return fail(hash.error());
  auto plain = s.opt_bytes32(5);
  if (!plain) return fail(plain.error());
  auto path = s.text(0);
  if (!path) return fail(path.error());
  f.path = std::move(*path);
  f.size = *size;
  f.mtime_ns = *mtime;
  f.ctime_ns = *ctime;
  f.blob_hash = blobs::Hash{*hash};
  if (*plain) f.plaintext_hash = blobs::Hash{**plain};
  return f;
}

}  // namespace

// Does not ask whether the vorle is live: an unknown id gives an empty list, and a vorle marked as
// removing still shows its files.
StoreResult<std::vector<OwnedFile>> SqliteStateStore::list_owned_files(const VorleId& id) {
  Locked lock(*this);
  auto s = conn_.prepare(kSelectOwnedFiles);
  if (!s) return std::unexpected(s.error());
  if (auto b = s->bind({blob(id.bytes)}); !b) return std::unexpected(b.error());
  std::vector<OwnedFile> out;
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto f = read_owned_file(*s);
    if (!f) return std::unexpected(f.error());
    out.push_back(std::move(*f));
  }
}

// Hands over one file at a time instead of building a list. The visitor runs while the lock is
// held and the SELECT is open, so a slow visitor holds up the store. If a later row cannot be
// read, the files before it have already been visited.
StoreResult<void> SqliteStateStore::visit_owned_files(const VorleId& id,
                                                      const OwnedFileVisitor& visitor) {
  Locked lock(*this);
  auto s = conn_.prepare(kSelectOwnedFiles);
  if (!s) return std::unexpected(s.error());
  if (auto b = s->bind({blob(id.bytes)}); !b) return b;
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    auto f = read_owned_file(*s);
    if (!f) return std::unexpected(f.error());
    // A visitor that returns true ends the walk early, and that still counts as success.
    if (visitor(*f)) return {};
  }
}

StoreResult<void> SqliteStateStore::put_owned_files(const VorleId& id,
                                                    const std::vector<OwnedFile>& files) {
  Locked lock(*this);
  // The whole batch is checked before the transaction opens, so one value too large to store
  // refuses all files.
  for (const auto& f : files) {
    if (auto c = check_value("file size", f.size); !c) return c;
    if (auto c = check_value("mtime", f.mtime_ns); !c) return c;
    if (auto c = check_value("ctime", f.ctime_ns); !c) return c;
  }
  return conn_.transaction([&]() -> StoreResult<void> {
    // A vorle that is being removed must gain no new files. The check also runs for an empty
    // batch, which then fails if the vorle is missing.
    if (auto r = require_live_owned(id); !r) return r;
    // Inserts or overwrites by vorle and path. If a batch names the same path twice, the later
    // element wins.
    auto s = conn_.prepare(
        "INSERT INTO owned_files (vorle_id, path, size, mtime_ns, ctime_ns, blob_hash, "
        "plaintext_hash)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
        "ON CONFLICT (vorle_id, path) DO UPDATE SET size = excluded.size, "
        "mtime_ns = excluded.mtime_ns, ctime_ns = excluded.ctime_ns, "
        "blob_hash = excluded.blob_hash, plaintext_hash = excluded.plaintext_hash");
    if (!s) return std::unexpected(s.error());
    for (const auto& f : files) {
      // SQLite refuses new bindings on a statement that has been run and not reset, so each round
      // starts with a reset. All seven parameters are then bound again, NULL included, so no hash
      // carries over from the file before.
      s->reset();
      auto b = s->bind({blob(id.bytes), text(f.path), unsigned_int(f.size),
                        unsigned_int(f.mtime_ns), unsigned_int(f.ctime_ns), blob(f.blob_hash.bytes),
                        f.plaintext_hash ? blob(f.plaintext_hash->bytes) : Param{Null{}}});
      if (!b) return b;
      if (auto r = s->run(); !r) return r;
    }
    return {};
  });
}

// A path that is not stored deletes nothing and is no error. A database failure partway undoes the
// deletions already made.
StoreResult<void> SqliteStateStore::delete_owned_files(const VorleId& id,
                                                       const std::vector<std::string>& paths) {
  Locked lock(*this);
  return conn_.transaction([&]() -> StoreResult<void> {
    if (auto r = require_live_owned(id); !r) return r;
    auto s = conn_.prepare("DELETE FROM owned_files WHERE vorle_id = ?1 AND path = ?2");
    if (!s) return std::unexpected(s.error());
    for (const auto& p : paths) {
      s->reset();
      if (auto b = s->bind({blob(id.bytes), text(p)}); !b) return b;
      if (auto r = s->run(); !r) return r;
    }
    return {};
  });
}

// Deletes every stored file whose path is not in keep. With a, b and c stored and keep holding b
// and x, a and c go and x is ignored. An empty keep deletes all files of the vorle.
StoreResult<void> SqliteStateStore::prune_owned_files(const VorleId& id,
                                                      const std::vector<std::string>& keep) {
  Locked lock(*this);
  // The set holds views into keep, not copies, so keep must stay unchanged until the call ends.
  std::unordered_set<std::string_view> kept(keep.begin(), keep.end());
  return conn_.transaction([&]() -> StoreResult<void> {
    if (auto r = require_live_owned(id); !r) return r;
    // The paths are collected first and the SELECT ends with its block, so no read is walking the
    // table while its rows are deleted.
    std::vector<std::string> stored;
    {
      auto s = conn_.prepare("SELECT path FROM owned_files WHERE vorle_id = ?1");
      if (!s) return std::unexpected(s.error());
      if (auto b = s->bind({blob(id.bytes)}); !b) return b;
      for (;;) {
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto p = s->text(0);
        if (!p) return std::unexpected(p.error());
        stored.push_back(std::move(*p));
      }
    }
    auto s = conn_.prepare("DELETE FROM owned_files WHERE vorle_id = ?1 AND path = ?2");
    if (!s) return std::unexpected(s.error());
    for (const auto& p : stored) {
      if (kept.contains(p)) continue;
      s->reset();
      if (auto b = s->bind({blob(id.bytes), text(p)}); !b) return b;
      if (auto r = s->run(); !r) return r;
    }
    return {};
  });
}

}  // namespace brennoak::core::store::detail
