/*
 * Keeps a blob store's metadata in four LMDB tables of one data file, beside a schema table that
 * records the format version and the key and value types of each table. open_environment opens or
 * creates the file, checks or writes that schema in a single write transaction, and hands out an
 * Environment only once it has committed. TableView and Tables then read and write through the
 * transaction they hold, and the slices they return point into LMDB's own memory. The Environment
 * counts live snapshots, because its map must not be resized while one is reading. dump_database
 * stands apart: it opens a file read-only by path and copies out its rows without checking the
 * schema.
 */
#include "blobs/store/fs/meta/tables/tables.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "platform/encoding/compact.h"
#include "platform/log/log.h"

namespace brennoak::blobs::fs::meta {
namespace {

// LMDB opens its lock and meta files close-on-exec but not the data file: a child the program
// starts must not hold the store open.
void keep_from_children(MDB_env* env) {
  int fd = -1;
  if (mdb_env_get_fd(env, &fd) != 0 || fd < 0) return;
  // The flags are read and or-ed back so that others already set survive. This is best effort: a
  // failure here does not stop the opening.
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

constexpr std::string_view kTarget = "blobs::store::fs::meta";
constexpr std::string_view kVersionKey = "version";

// MDB_val has no const form, hence the cast. The bytes are borrowed, so the slice must outlive the
// LMDB call it is passed to.
MDB_val val(Slice s) { return MDB_val{s.size(), const_cast<std::uint8_t*>(s.data())}; }
// The result views LMDB's pages and copies nothing. It holds until the transaction ends or, in a
// write transaction, until the next write.
Slice slice_of(const MDB_val& v) {
  return {static_cast<const std::uint8_t*>(v.mv_data), v.mv_size};
}

// Matches LMDB's default key order, which scan relies on for its bounds: the common prefix
// decides, then the shorter key comes first, so "ab" sorts before "abc". With an empty slice
// memcmp is skipped, since its pointer may be null.
int compare_bytes(Slice a, Slice b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n > 0) {
    if (int c = std::memcmp(a.data(), b.data(), n); c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// The types a table is recorded with: key and value type names, and their widths when fixed.
struct TableTypes {
  std::string key_type;
  std::optional<std::uint64_t> key_width;
  std::string value_type;
  std::optional<std::uint64_t> value_width;
  bool operator==(const TableTypes&) const = default;
};

// These names and widths are stored in the file and compared on every opening, so changing one
// makes existing files fail with a type mismatch.
TableTypes expected_types(TableId t) {
  switch (t) {
    case TableId::Blobs:
      return {"blobs::Hash", 32, "EntryState", std::nullopt};
    case TableId::Tags:
      return {"Tag", std::nullopt, "blobs::HashAndFormat", 33};
    case TableId::InlineData:
    case TableId::InlineOutboard:
      return {"blobs::Hash", 32, "bytes", std::nullopt};
  }
  return {};
}

// Must stay in step with decode_types, field for field. A fixed width of 32 is written as the byte
// 1 and then the varint of 32; a variable width is the single byte 0.
std::vector<std::uint8_t> encode_types(const TableTypes& t) {
  std::vector<std::uint8_t> out;
  auto width = [&out](const std::optional<std::uint64_t>& w) {
    out.push_back(w ? 1 : 0);
    if (w) encoding::encode_varint(out, *w);
  };
  encoding::encode_text(out, t.key_type);
  width(t.key_width);
  encoding::encode_text(out, t.value_type);
  width(t.value_width);
  return out;
}

std::optional<TableTypes> decode_types(Slice bytes) {
  encoding::CompactReader r(bytes);
  TableTypes t;
  // Two layers of optional keep two cases apart: an empty outer one means the bytes are malformed,
  // an empty inner one means the width is variable.
  auto width = [&r]() -> std::optional<std::optional<std::uint64_t>> {
    auto present = r.option();
    if (!present) return std::nullopt;
    if (!*present) return std::optional<std::uint64_t>();
    auto w = r.varint64();
    if (!w) return std::nullopt;
    return std::optional<std::uint64_t>(*w);
  };
  auto kt = r.text();
  if (!kt) return std::nullopt;
  auto kw = width();
  if (!kw) return std::nullopt;
  auto vt = r.text();
  if (!vt) return std::nullopt;
  auto vw = width();
  // Leftover bytes count as a failure too, so a longer record is not mistaken for one that
  // matches.
  if (!vw || r.remaining() != 0) return std::nullopt;
  return TableTypes{*kt, *kw, *vt, *vw};
}

// Gives text for error messages, such as "Tag (variable) -> blobs::HashAndFormat (33)".
std::string describe(const TableTypes& t) {
  auto w = [](const std::optional<std::uint64_t>& x) {
    return x ? std::to_string(*x) : std::string("variable");
  };
  return t.key_type + " (" + w(t.key_width) + ") -> " + t.value_type + " (" + w(t.value_width) +
         ")";
}

// Gives keys such as "types/blobs-0"; the prefix keeps them apart from the "version" key in the
// same schema table.
std::string types_key(TableId t) { return "types/" + std::string(table_name(t)); }

std::string in_quotes(std::string_view name) { return "“" + std::string(name) + "”"; }

// Callers pass 0 when the file has no schema table or no version entry at all.
ActorError unsupported_version(std::uint64_t found) {
  return ActorError::other("migration from database format version " + std::to_string(found) +
                           " is no longer supported; upgrade the file with an older version of "
                           "the program first (this version reads format " +
                           std::to_string(kFormatVersion) + ")");
}

}  // namespace

// These names are stored in the file. After a rename, an existing file would get a new empty table
// under the new name, and the rows under the old one would no longer be found.
std::string_view table_name(TableId table) {
  switch (table) {
    case TableId::Blobs:
      return "blobs-0";
    case TableId::Tags:
      return "tags-0";
    case TableId::InlineData:
      return "inline-data-0";
    case TableId::InlineOutboard:
      return "inline-outboard-0";
  }
  return "";
}

StorageError StorageError::of(int code) { return StorageError{code, mdb_strerror(code)}; }

// Environment -----------------------------------------------------------------------------

struct EnvAccess {
  static std::shared_ptr<Environment> make() {
    return std::shared_ptr<Environment>(new Environment());
  }
  // The accessors return references, so open_environment can fill the fields in one by one and
  // Snapshot can count itself in and out.
  static MDB_env*& env(Environment& e) { return e.env_; }
  static std::array<MDB_dbi, 4>& dbis(Environment& e) { return e.dbis_; }
  static std::size_t& max_key(Environment& e) { return e.max_key_; }
  static std::filesystem::path& path(Environment& e) { return e.path_; }
  static std::atomic<int>& readers(Environment& e) { return e.readers_; }
};

// The handle is null only if mdb_env_create failed. LMDB wants all transactions ended before the
// close; a Snapshot ensures this by sharing ownership of the Environment.
Environment::~Environment() {
  if (env_ != nullptr) mdb_env_close(env_);
}

std::size_t Environment::map_size() const {
  MDB_envinfo info{};
  mdb_env_info(env_, &info);
  return info.me_mapsize;
}

// LMDB allows a resize only while this process has no transaction open. The count covers snapshots
// alone, so the caller must have ended its write transaction first.
void Environment::grow_map_if_needed(bool was_full) {
  if (readers_.load() > 0) return;  // a remap would pull the pages from under a reader
  MDB_envinfo info{};
  MDB_stat st{};
  if (mdb_env_info(env_, &info) != 0 || mdb_env_stat(env_, &st) != 0) return;
  // Room for the largest batch: a thousand commands with inline data and outboard each.
  const std::size_t kHeadroom = headroom_;
  constexpr std::size_t kStep = std::size_t{1} << 20;
  const std::size_t size = info.me_mapsize;
  // Pages are numbered from 0, hence the + 1: a last page of 255 with 4096-byte pages means 1 MiB
  // used. Freed pages below the last one still count as used.
  const std::size_t used = (info.me_last_pgno + 1) * std::size_t{st.ms_psize};
  const std::size_t free = used < size ? size - used : 0;
  // Growth is due when less than a quarter of the map, or less than the headroom, is left.
  // was_full overrides this, since a write has already run out of room whatever the figures say.
  if (!was_full && free >= std::max(size / 4, kHeadroom)) return;
  // With a 64 MiB map, 50 MiB used and 8 MiB headroom, 14 MiB are free, less than the 16 MiB
  // quarter, so the map grows to max(128, 66) = 128 MiB.
  std::size_t next = std::max(size * 2, used + 2 * kHeadroom);
  // Rounds up to a whole MiB, so 66.5 MiB becomes 67, because LMDB wants the size to be a multiple
  // of the system's page size.
  next = (next + kStep - 1) / kStep * kStep;
  if (int rc = mdb_env_set_mapsize(env_, next); rc != 0) {
    log::warn(kTarget, "could not grow the database map",
              {log::field("size", next), log::field("error", mdb_strerror(rc))});
    return;
  }
  log::debug(kTarget, "grew the database map", {log::field("size", next)});
}

// Views -----------------------------------------------------------------------------------

std::expected<std::optional<Slice>, StorageError> TableView::get(TableId table, Slice key) const {
  // LMDB cannot store a key of such a length, so it is reported as absent instead of letting
  // mdb_get fail with MDB_BAD_VALSIZE.
  if (key.empty() || key.size() > env_->max_key_size()) return std::optional<Slice>();
  MDB_val k = val(key), v{};
  int rc = mdb_get(txn_, env_->dbi(table), &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<Slice>();
  if (rc != 0) return std::unexpected(StorageError::of(rc));
  return std::optional<Slice>(slice_of(v));
}

std::expected<void, StorageError> TableView::scan(
    TableId table, std::optional<Slice> from, std::optional<Slice> to,
    const std::function<bool(std::expected<Row, StorageError>)>& each) const {
  // Visits the rows with from <= key < to in key order until the callback returns false. Failing
  // to open the cursor is returned, but a read error after that goes to the callback while scan
  // itself returns success, so callers must check what they are handed.
  if (from && to && compare_bytes(*from, *to) >= 0) return {};
  MDB_cursor* cursor = nullptr;
  if (int rc = mdb_cursor_open(txn_, env_->dbi(table), &cursor); rc != 0) {
    return std::unexpected(StorageError::of(rc));
  }
  // The loop below has several exits and runs the caller's code, so a destructor closes the cursor
  // on every path.
  struct Close {
    MDB_cursor* c;
    ~Close() { mdb_cursor_close(c); }
  } close{cursor};
  MDB_val k{}, v{};
  int rc;
  // An empty lower bound lies below every key and means the start of the table; LMDB rejects a
  // seek for a zero-length key.
  if (!from || from->empty()) {
    rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST);
  } else {
    // No stored key is longer than the engine allows: seek by the bound's allowed prefix and
    // skip what lies below the whole bound.
    Slice seek = from->first(std::min(from->size(), env_->max_key_size()));
    k = val(seek);
    rc = mdb_cursor_get(cursor, &k, &v, MDB_SET_RANGE);
  }
  for (;;) {
    if (rc == MDB_NOTFOUND) return {};
    if (rc != 0) {
      each(std::unexpected(StorageError::of(rc)));
      return {};
    }
    Row row{slice_of(k), slice_of(v)};
    if (to && compare_bytes(row.key, *to) >= 0) return {};
    // This matters for an overlong bound. With a limit of 511 bytes, a 600-byte bound seeks by its
    // first 511 and can land on a key equal to that prefix, which sorts below the bound and must
    // be passed over.
    if (!from || compare_bytes(row.key, *from) >= 0) {
      if (!each(row)) return {};
    }
    rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT);
  }
}

std::expected<void, StorageError> Tables::put(TableId table, Slice key, Slice value) {
  // Checked up front so that the message can give the length and the limit; the code is the one
  // LMDB itself uses for this.
  if (key.empty() || key.size() > env_->max_key_size()) {
    return std::unexpected(StorageError{MDB_BAD_VALSIZE, "a key of " + std::to_string(key.size()) +
                                                             " bytes cannot be stored (1 to " +
                                                             std::to_string(env_->max_key_size()) +
                                                             " bytes)"});
  }
  MDB_val k = val(key), v = val(value);
  // Flags of 0 mean that an existing value under the key is replaced.
  if (int rc = mdb_put(txn_, env_->dbi(table), &k, &v, 0); rc != 0) {
    return std::unexpected(StorageError::of(rc));
  }
  return {};
}

// False means there was nothing to delete, which includes keys whose length could never have been
// stored.
std::expected<bool, StorageError> Tables::del(TableId table, Slice key) {
  if (key.empty() || key.size() > env_->max_key_size()) return false;
  MDB_val k = val(key);
  int rc = mdb_del(txn_, env_->dbi(table), &k, nullptr);
  if (rc == MDB_NOTFOUND) return false;
  if (rc != 0) return std::unexpected(StorageError::of(rc));
  return true;
}

// Transactions ----------------------------------------------------------------------------

Snapshot::Snapshot(std::shared_ptr<Environment> env, MDB_txn* txn)
    : env_(std::move(env)), txn_(txn) {
  // Takes over the transaction and counts it. The destructor counts down only while it still holds
  // one, so the count equals the number of live snapshot transactions.
  EnvAccess::readers(*env_).fetch_add(1);
}

// Leaves the source without a transaction, so its destructor neither aborts nor counts down. The
// reader count stays as it is, since one transaction merely changed owner.
Snapshot::Snapshot(Snapshot&& o) noexcept
    : env_(std::move(o.env_)), txn_(std::exchange(o.txn_, nullptr)) {}

Snapshot::~Snapshot() {
  if (txn_ != nullptr) {
    // The transaction ends before the count drops, so a count of zero never hides a snapshot still
    // using the map. env_ is released after this body, which keeps the environment open until
    // then.
    mdb_txn_abort(txn_);
    EnvAccess::readers(*env_).fetch_sub(1);
  }
}

// A snapshot sees the database as it was when it began, whatever is committed later. LMDB cannot
// reuse the pages it may still read, so one held for long makes the file grow.
std::expected<Snapshot, ActorError> begin_snapshot(std::shared_ptr<Environment> env) {
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env->raw(), nullptr, MDB_RDONLY, &txn); rc != 0) {
    return std::unexpected(ActorError::transaction(mdb_strerror(rc)));
  }
  return Snapshot(std::move(env), txn);
}

// With a parent this begins a child transaction: its commit merges into the parent, its abort
// drops only its own changes, and the parent must not be used meanwhile. Without one, LMDB allows
// a single writer, so the call waits until any other write transaction has ended.
std::expected<WriteTxn, StorageError> WriteTxn::begin(const std::shared_ptr<Environment>& env,
                                                      WriteTxn* parent) {
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env->raw(), parent ? parent->txn_ : nullptr, 0, &txn); rc != 0) {
    return std::unexpected(StorageError::of(rc));
  }
  return WriteTxn(env, txn);
}

std::expected<void, StorageError> WriteTxn::commit() {
  // mdb_txn_commit frees the handle even when it fails, so the member is cleared first and a later
  // abort() does nothing.
  MDB_txn* txn = std::exchange(txn_, nullptr);
  if (int rc = mdb_txn_commit(txn); rc != 0) return std::unexpected(StorageError::of(rc));
  return {};
}

void WriteTxn::abort() {
  if (txn_ != nullptr) mdb_txn_abort(std::exchange(txn_, nullptr));
}

// Opening ---------------------------------------------------------------------------------

namespace {

// Checks the recorded format and types, creating what a new file lacks. Runs in `txn`.
std::expected<void, ActorError> open_tables_for_create(Environment& env, MDB_txn* txn,
                                                       std::array<MDB_dbi, 4>& dbis) {
  // The unnamed main database holds one entry for each named table, so a file without entries
  // there is new.
  MDB_dbi main_dbi;
  if (int rc = mdb_dbi_open(txn, nullptr, 0, &main_dbi); rc != 0) {
    return std::unexpected(ActorError::table(mdb_strerror(rc)));
  }
  MDB_stat st{};
  if (int rc = mdb_stat(txn, main_dbi, &st); rc != 0) {
    return std::unexpected(ActorError::table(mdb_strerror(rc)));
  }
  const bool new_file = st.ms_entries == 0;
  MDB_dbi schema;
  // MDB_CREATE is given only for a new file. In one that already has entries, a missing schema
  // table then shows up as MDB_NOTFOUND and is reported as format version 0.
  int rc = mdb_dbi_open(txn, std::string(kSchemaTable).c_str(), new_file ? MDB_CREATE : 0, &schema);
  if (rc == MDB_NOTFOUND) return std::unexpected(unsupported_version(0));
  if (rc != 0) return std::unexpected(ActorError::table(mdb_strerror(rc)));

  // The slice returned points into a page that the next put may change, so decode it before
  // writing anything.
  auto get = [&](std::string_view key) -> std::expected<std::optional<Slice>, ActorError> {
    MDB_val k = val(slice(key)), v{};
    int r = mdb_get(txn, schema, &k, &v);
    if (r == MDB_NOTFOUND) return std::optional<Slice>();
    if (r != 0) return std::unexpected(ActorError::table(mdb_strerror(r)));
    return std::optional<Slice>(slice_of(v));
  };
  auto put = [&](std::string_view key, Slice value) -> std::expected<void, ActorError> {
    MDB_val k = val(slice(key)), v = val(value);
    if (int r = mdb_put(txn, schema, &k, &v, 0); r != 0) {
      return std::unexpected(ActorError::table(mdb_strerror(r)));
    }
    return {};
  };

  if (new_file) {
    // The version goes in with the same transaction as the tables, so an interrupted creation
    // leaves neither behind.
    std::vector<std::uint8_t> version;
    encoding::encode_varint(version, kFormatVersion);
    if (auto r = put(kVersionKey, version); !r) return r;
  } else {
    auto version = get(kVersionKey);
    if (!version) return std::unexpected(version.error());
    if (!*version) return std::unexpected(unsupported_version(0));
    encoding::CompactReader reader(**version);
    auto n = reader.varint64();
    if (!n || reader.remaining() != 0) {
      return std::unexpected(ActorError::table("the recorded format version does not decode"));
    }
    // Only the exact version passes: an older file is refused, not migrated, and a newer one is
    // refused because its layout is unknown here.
    if (*n < kFormatVersion) return std::unexpected(unsupported_version(*n));
    if (*n > kFormatVersion) {
      return std::unexpected(ActorError::database(
          "the file has database format version " + std::to_string(*n) +
          ", newer than the version " + std::to_string(kFormatVersion) + " this program reads"));
    }
  }

  // A table already recorded must match the expected types exactly. One that is neither recorded
  // nor present is added, even to an existing file, so a new table does not by itself need a new
  // format version.
  for (TableId t : kTables) {
    const std::string name(table_name(t));
    const TableTypes want = expected_types(t);
    auto recorded = get(types_key(t));
    if (!recorded) return std::unexpected(recorded.error());
    if (*recorded) {
      auto have = decode_types(**recorded);
      if (!have) {
        return std::unexpected(
            ActorError::table("the recorded types of table " + in_quotes(name) + " do not decode"));
      }
      if (*have != want) {
        return std::unexpected(ActorError::table("table " + in_quotes(name) + " is stored as " +
                                                 describe(*have) + ", not " + describe(want)));
      }
    } else {
      // A table that exists without recorded types is refused. Otherwise the expected types would
      // be recorded over rows whose layout nobody has checked.
      MDB_dbi probe;
      if (mdb_dbi_open(txn, name.c_str(), 0, &probe) == 0) {
        return std::unexpected(
            ActorError::table("table " + in_quotes(name) + " has no recorded key and value types"));
      }
      if (auto r = put(types_key(t), encode_types(want)); !r) return r;
    }
    // The enum value is the index into dbis, so the TableId values must stay within 0 to 3.
    if (int r = mdb_dbi_open(txn, name.c_str(), MDB_CREATE, &dbis[static_cast<int>(t)]); r != 0) {
      return std::unexpected(ActorError::table(mdb_strerror(r)));
    }
  }
  (void)env;
  return {};
}

}  // namespace

std::expected<std::shared_ptr<Environment>, ActorError> open_environment(
    const std::filesystem::path& path, DeleteSet& delete_set, const EnvSettings& settings) {
  log::debug(kTarget, "creating or opening meta database at " + path.string());
  auto env = EnvAccess::make();
  MDB_env* raw = nullptr;
  if (int rc = mdb_env_create(&raw); rc != 0) {
    return std::unexpected(ActorError::database(mdb_strerror(rc)));
  }
  // Stored at once so that ~Environment closes the handle on each failure return below. LMDB
  // requires that close even after mdb_env_open has failed.
  EnvAccess::env(*env) = raw;
  // Must be set before the environment is opened. The four tables and the schema table take five
  // of the eight places.
  mdb_env_set_maxdbs(raw, 8);
  std::size_t map = settings.initial_map_size;
  struct stat sb {};
  // Starts with at least twice the file's size: a 40 MiB file with an initial size of 64 MiB gets
  // 80 MiB. If the file does not exist yet, stat fails and the initial size stands.
  if (::stat(path.c_str(), &sb) == 0 && static_cast<std::size_t>(sb.st_size) * 2 > map) {
    map = static_cast<std::size_t>(sb.st_size) * 2;
  }
  if (int rc = mdb_env_set_mapsize(raw, map); rc != 0) {
    return std::unexpected(ActorError::database(mdb_strerror(rc)));
  }
  // NOTLS: snapshots are read on other threads than the one that began them.
  // No MDB_WRITEMAP: every command of a write batch runs in a child transaction, which LMDB
  // offers only without it.
  const unsigned meta_flush = settings.meta_sync ? 0u : static_cast<unsigned>(MDB_NOMETASYNC);
  // MDB_NOSUBDIR makes the path name the data file itself, not a directory. With MDB_NOMETASYNC a
  // system crash may undo the last commit, but the database stays consistent.
  int rc = mdb_env_open(raw, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS | meta_flush, 0666);
  if (rc == MDB_VERSION_MISMATCH) {
    return std::unexpected(ActorError::other(
        std::string("migration from another engine format is not supported: ") + mdb_strerror(rc)));
  }
  if (rc != 0) return std::unexpected(ActorError::database(mdb_strerror(rc)));
  keep_from_children(raw);
  EnvAccess::max_key(*env) = static_cast<std::size_t>(mdb_env_get_maxkeysize(raw));
  EnvAccess::path(*env) = path;
  env->set_headroom(settings.headroom);

  MDB_txn* txn = nullptr;
  if (int r = mdb_txn_begin(raw, nullptr, 0, &txn); r != 0) {
    return std::unexpected(ActorError::transaction(mdb_strerror(r)));
  }
  // The guard lives until the function returns, so it is still held during the commit. The
  // transaction is a bare handle, so each failure before the commit must abort it by hand.
  auto guard = delete_set.begin_write();
  if (!guard) {
    mdb_txn_abort(txn);
    return std::unexpected(ActorError::transaction(guard.error().message()));
  }
  std::array<MDB_dbi, 4> dbis{};
  if (auto opened = open_tables_for_create(*env, txn, dbis); !opened) {
    mdb_txn_abort(txn);
    return std::unexpected(opened.error());
  }
  if (int r = mdb_txn_commit(txn); r != 0) {
    return std::unexpected(ActorError::commit(mdb_strerror(r)));
  }
  // LMDB keeps newly opened table handles private to their transaction until it commits, so they
  // are published only now.
  EnvAccess::dbis(*env) = dbis;
  return env;
}

// Makes no schema check, so it can also list a file whose version open_environment refuses. Rows
// come in order of table name, then key, and are all held in memory.
std::expected<std::vector<DumpRow>, ActorError> dump_database(const std::filesystem::path& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) {
    return std::unexpected(ActorError::database(
        std::string("cannot open ") + in_quotes(path.string()) + ": " + std::strerror(errno)));
  }
  MDB_env* env = nullptr;
  if (int rc = mdb_env_create(&env); rc != 0) {
    return std::unexpected(ActorError::database(mdb_strerror(rc)));
  }
  struct CloseEnv {
    MDB_env* e;
    ~CloseEnv() { mdb_env_close(e); }
  } close_env{env};
  // Limits the dump to 64 named tables; opening one more would fail and end it with an error.
  mdb_env_set_maxdbs(env, 64);
  mdb_env_set_mapsize(env, std::max<std::size_t>(static_cast<std::size_t>(sb.st_size), 1 << 20));
  if (int rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_RDONLY | MDB_NOTLS, 0); rc != 0) {
    return std::unexpected(ActorError::database(mdb_strerror(rc)));
  }
  keep_from_children(env);
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn); rc != 0) {
    return std::unexpected(ActorError::transaction(mdb_strerror(rc)));
  }
  // Declared after close_env and so destroyed before it: the transaction has to end before the
  // environment closes.
  struct AbortTxn {
    MDB_txn* t;
    ~AbortTxn() { mdb_txn_abort(t); }
  } abort_txn{txn};

  auto rows_of =
      [&](MDB_dbi dbi,
          const std::function<void(Slice, Slice)>& each) -> std::expected<void, ActorError> {
    MDB_cursor* c = nullptr;
    if (int rc = mdb_cursor_open(txn, dbi, &c); rc != 0) {
      return std::unexpected(ActorError::table(mdb_strerror(rc)));
    }
    MDB_val k{}, v{};
    int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST);
    while (rc == 0) {
      each(slice_of(k), slice_of(v));
      rc = mdb_cursor_get(c, &k, &v, MDB_NEXT);
    }
    mdb_cursor_close(c);
    // Running off the end gives MDB_NOTFOUND, the normal way out of the loop; any other code means
    // the listing is incomplete.
    if (rc != MDB_NOTFOUND) return std::unexpected(ActorError::storage(mdb_strerror(rc)));
    return {};
  };

  MDB_dbi main_dbi;
  if (int rc = mdb_dbi_open(txn, nullptr, 0, &main_dbi); rc != 0) {
    return std::unexpected(ActorError::table(mdb_strerror(rc)));
  }
  // The keys of the main database are the table names.
  std::vector<std::string> names;
  if (auto r = rows_of(main_dbi,
                       [&](Slice k, Slice) {
                         names.emplace_back(reinterpret_cast<const char*>(k.data()), k.size());
                       });
      !r) {
    return std::unexpected(r.error());
  }
  std::vector<DumpRow> out;
  for (const auto& name : names) {
    MDB_dbi dbi;
    // c_str() would end at the zero byte and could open a different table whose name is the
    // shorter prefix.
    if (name.find('\0') != std::string::npos) continue;  // not a table name
    if (int rc = mdb_dbi_open(txn, name.c_str(), 0, &dbi); rc != 0) {
      return std::unexpected(ActorError::table(in_quotes(name) + ": " + mdb_strerror(rc)));
    }
    if (auto r = rows_of(dbi,
                         [&](Slice k, Slice v) {
                           // Key and value are copied, because their slices point into a map that
                           // is gone once this function returns.
                           out.push_back(DumpRow{name, {k.begin(), k.end()}, {v.begin(), v.end()}});
                         });
        !r) {
      return std::unexpected(r.error());
    }
  }
  return out;
}

}  // namespace brennoak::blobs::fs::meta
