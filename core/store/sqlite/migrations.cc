#include "core/store/sqlite/migrations.h"

#include <strings.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/store/sqlite/connection.h"
#include "core/store/sqlite/migrations_detail.h"
#include "platform/log/log.h"

namespace brennoak::core::store {
namespace {

// A table is rebuilt as <name>_new, filled, and renamed over the old one: SQLite cannot change
// a check or drop NOT NULL in place. Added columns go at the end, so each table ends with its
// columns in the order the steps added them.
constexpr const char* kSteps[] = {
    // 0
    R"sql(
CREATE TABLE device (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  node_id BLOB NOT NULL CHECK (length(node_id) = 32),
  secret_backend TEXT NOT NULL CHECK (secret_backend IN ('secret-service', 'key-file')),
  key_file_path TEXT CHECK ((secret_backend = 'key-file') = (key_file_path IS NOT NULL)),
  created_at_ms INTEGER NOT NULL CHECK (created_at_ms >= 0)
) STRICT;
CREATE TABLE owned_vorles (
  vorle_id BLOB PRIMARY KEY CHECK (length(vorle_id) = 32),
  name TEXT NOT NULL,
  root_path TEXT NOT NULL,
  cipher INTEGER NOT NULL CHECK (cipher BETWEEN 0 AND 255),
  last_signed_seq INTEGER NOT NULL DEFAULT 0 CHECK (last_signed_seq >= 0),
  latest_record BLOB CHECK (latest_record IS NULL OR length(latest_record) = 137),
  created_at_ms INTEGER NOT NULL CHECK (created_at_ms >= 0)
) STRICT;
CREATE TABLE joined_vorles (
  vorle_id BLOB PRIMARY KEY CHECK (length(vorle_id) = 32),
  output_dir TEXT NOT NULL,
  highest_seq INTEGER CHECK (highest_seq IS NULL OR highest_seq >= 0),
  current_manifest_hash BLOB
    CHECK (current_manifest_hash IS NULL OR length(current_manifest_hash) = 32),
  joined_at_ms INTEGER NOT NULL CHECK (joined_at_ms >= 0),
  CHECK ((highest_seq IS NULL) = (current_manifest_hash IS NULL))
) STRICT;
)sql",
    // 1
    R"sql(
CREATE TABLE record_floors (
  vorle_id BLOB PRIMARY KEY CHECK (length(vorle_id) = 32),
  highest_seq INTEGER NOT NULL CHECK (highest_seq >= 0),
  manifest_hash BLOB NOT NULL CHECK (length(manifest_hash) = 32)
) STRICT;
INSERT INTO record_floors (vorle_id, highest_seq, manifest_hash)
  SELECT vorle_id, highest_seq, current_manifest_hash FROM joined_vorles
  WHERE highest_seq IS NOT NULL;
CREATE TABLE joined_vorles_new (
  vorle_id BLOB PRIMARY KEY CHECK (length(vorle_id) = 32),
  output_dir TEXT NOT NULL,
  completed_seq INTEGER CHECK (completed_seq IS NULL OR completed_seq >= 0),
  completed_manifest_hash BLOB
    CHECK (completed_manifest_hash IS NULL OR length(completed_manifest_hash) = 32),
  joined_at_ms INTEGER NOT NULL CHECK (joined_at_ms >= 0),
  CHECK ((completed_seq IS NULL) = (completed_manifest_hash IS NULL))
) STRICT;
INSERT INTO joined_vorles_new (vorle_id, output_dir, joined_at_ms)
  SELECT vorle_id, output_dir, joined_at_ms FROM joined_vorles;
DROP TABLE joined_vorles;
ALTER TABLE joined_vorles_new RENAME TO joined_vorles;
)sql",
    // 2
    R"sql(
CREATE TABLE owned_files (
  vorle_id BLOB NOT NULL REFERENCES owned_vorles (vorle_id) CHECK (length(vorle_id) = 32),
  path TEXT NOT NULL,
  size INTEGER NOT NULL CHECK (size >= 0),
  mtime_ns INTEGER NOT NULL CHECK (mtime_ns >= 0),
  ctime_ns INTEGER NOT NULL CHECK (ctime_ns >= 0),
  blob_hash BLOB NOT NULL CHECK (length(blob_hash) = 32),
  PRIMARY KEY (vorle_id, path)
) STRICT, WITHOUT ROWID;
)sql",
    // 3
    R"sql(
CREATE TABLE downloaded_files (
  vorle_id BLOB NOT NULL REFERENCES joined_vorles (vorle_id) CHECK (length(vorle_id) = 32),
  path TEXT NOT NULL,
  size INTEGER NOT NULL CHECK (size >= 0),
  mtime_ns INTEGER NOT NULL CHECK (mtime_ns >= 0),
  ctime_ns INTEGER NOT NULL CHECK (ctime_ns >= 0),
  blob_hash BLOB NOT NULL CHECK (length(blob_hash) = 32),
  PRIMARY KEY (vorle_id, path)
) STRICT, WITHOUT ROWID;
)sql",
    // 4
    R"sql(
ALTER TABLE owned_vorles ADD COLUMN drive_size INTEGER
  CHECK (drive_size IS NULL OR drive_size > 0);
)sql",
    // 5
    R"sql(
CREATE TABLE device_new (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  node_id BLOB NOT NULL CHECK (length(node_id) = 32),
  secret_backend TEXT NOT NULL
    CHECK (secret_backend IN ('secret-service', 'keychain', 'key-file')),
  key_file_path TEXT CHECK ((secret_backend = 'key-file') = (key_file_path IS NOT NULL)),
  created_at_ms INTEGER NOT NULL CHECK (created_at_ms >= 0)
) STRICT;
INSERT INTO device_new SELECT id, node_id, secret_backend, key_file_path, created_at_ms
  FROM device;
DROP TABLE device;
ALTER TABLE device_new RENAME TO device;
)sql",
    // 6
    R"sql(
CREATE TABLE device_new (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  node_id BLOB NOT NULL CHECK (length(node_id) = 32),
  secret_backend TEXT NOT NULL
    CHECK (secret_backend IN ('secret-service', 'keychain', 'credential-manager', 'key-file')),
  key_file_path TEXT CHECK ((secret_backend = 'key-file') = (key_file_path IS NOT NULL)),
  created_at_ms INTEGER NOT NULL CHECK (created_at_ms >= 0)
) STRICT;
INSERT INTO device_new SELECT id, node_id, secret_backend, key_file_path, created_at_ms
  FROM device;
DROP TABLE device;
ALTER TABLE device_new RENAME TO device;
)sql",
    // 7
    R"sql(
ALTER TABLE owned_vorles ADD COLUMN drive_letter TEXT
  CHECK (drive_letter IS NULL OR (length(drive_letter) = 1 AND drive_letter BETWEEN 'A' AND 'Z'));
)sql",
    // 8
    R"sql(
ALTER TABLE owned_files ADD COLUMN plaintext_hash BLOB
  CHECK (plaintext_hash IS NULL OR length(plaintext_hash) = 32);
)sql",
    // 9
    R"sql(
ALTER TABLE owned_vorles ADD COLUMN latest_partial INTEGER NOT NULL DEFAULT 0
  CHECK (latest_partial IN (0, 1));
)sql",
    // 10
    R"sql(
ALTER TABLE owned_vorles ADD COLUMN node_id BLOB
  CHECK (node_id IS NULL OR length(node_id) = 32);
CREATE UNIQUE INDEX owned_vorles_node_id ON owned_vorles (node_id) WHERE node_id IS NOT NULL;
ALTER TABLE owned_vorles ADD COLUMN kind TEXT NOT NULL DEFAULT 'cli'
  CHECK (kind IN ('app', 'cli'));
UPDATE owned_vorles SET kind = 'app' WHERE drive_size IS NOT NULL;
CREATE TABLE device_new (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  node_id BLOB CHECK (node_id IS NULL OR length(node_id) = 32),
  secret_backend TEXT NOT NULL
    CHECK (secret_backend IN ('secret-service', 'keychain', 'credential-manager', 'key-file')),
  key_file_path TEXT CHECK ((secret_backend = 'key-file') = (key_file_path IS NOT NULL)),
  created_at_ms INTEGER NOT NULL CHECK (created_at_ms >= 0)
) STRICT;
INSERT INTO device_new (id, node_id, secret_backend, key_file_path, created_at_ms)
  SELECT id, node_id, secret_backend, key_file_path, created_at_ms FROM device;
DROP TABLE device;
ALTER TABLE device_new RENAME TO device;
)sql",
    // 11
    R"sql(
CREATE TABLE linked_entries (
  vorle_id BLOB NOT NULL REFERENCES owned_vorles (vorle_id) CHECK (length(vorle_id) = 32),
  name TEXT NOT NULL CHECK (length(name) > 0 AND instr(name, '/') = 0),
  path TEXT NOT NULL CHECK (length(path) > 0),
  is_dir INTEGER NOT NULL CHECK (is_dir IN (0, 1)),
  disk INTEGER,
  added_at_ms INTEGER NOT NULL CHECK (added_at_ms >= 0),
  PRIMARY KEY (vorle_id, name)
) STRICT, WITHOUT ROWID;
)sql",
    // 12
    R"sql(
CREATE TABLE space_claims (
  vorle_id BLOB NOT NULL CHECK (length(vorle_id) = 32),
  kind TEXT NOT NULL CHECK (kind IN ('cache', 'download')),
  disk TEXT NOT NULL CHECK (length(disk) > 0),
  bytes INTEGER NOT NULL CHECK (bytes >= 0),
  PRIMARY KEY (vorle_id, kind)
) STRICT, WITHOUT ROWID;
)sql",
    // 13
    R"sql(
ALTER TABLE owned_vorles DROP COLUMN drive_size;
)sql",
    // 14
    R"sql(
ALTER TABLE owned_vorles ADD COLUMN image_path TEXT
  CHECK (image_path IS NULL OR length(image_path) > 0);
ALTER TABLE owned_vorles ADD COLUMN sharing_wanted INTEGER NOT NULL DEFAULT 1
  CHECK (sharing_wanted IN (0, 1));
ALTER TABLE owned_vorles ADD COLUMN removing INTEGER NOT NULL DEFAULT 0
  CHECK (removing IN (0, 1));
CREATE TABLE retired_vorles (
  vorle_id BLOB PRIMARY KEY CHECK (length(vorle_id) = 32),
  replaced_by BLOB NOT NULL CHECK (length(replaced_by) = 32),
  retired_at_ms INTEGER NOT NULL CHECK (retired_at_ms >= 0)
) STRICT, WITHOUT ROWID;
)sql",
    // 15
    R"sql(
CREATE TABLE space_claims_new (
  vorle_id BLOB NOT NULL CHECK (length(vorle_id) = 32),
  kind TEXT NOT NULL CHECK (kind IN ('cache', 'download', 'scratch')),
  disk TEXT NOT NULL CHECK (length(disk) > 0),
  bytes INTEGER NOT NULL CHECK (bytes >= 0),
  PRIMARY KEY (vorle_id, kind)
) STRICT, WITHOUT ROWID;
INSERT INTO space_claims_new (vorle_id, kind, disk, bytes)
  SELECT vorle_id, kind, disk, bytes FROM space_claims;
DROP TABLE space_claims;
ALTER TABLE space_claims_new RENAME TO space_claims;
)sql",
    // 16
    R"sql(
ALTER TABLE joined_vorles ADD COLUMN kind TEXT NOT NULL DEFAULT 'cli'
  CHECK (kind IN ('cli', 'app'));
ALTER TABLE joined_vorles ADD COLUMN name TEXT;
ALTER TABLE joined_vorles ADD COLUMN paused INTEGER NOT NULL DEFAULT 0
  CHECK (paused IN (0, 1));
ALTER TABLE joined_vorles ADD COLUMN forgetting INTEGER NOT NULL DEFAULT 0
  CHECK (forgetting IN (0, 1));
)sql",
    // 17
    R"sql(
ALTER TABLE downloaded_files ADD COLUMN saved_as TEXT NOT NULL DEFAULT '';
UPDATE downloaded_files SET saved_as = path;
CREATE UNIQUE INDEX downloaded_files_saved_as ON downloaded_files (vorle_id, saved_as);
)sql",
    // 18
    R"sql(
CREATE TABLE joined_left_out (
  vorle_id BLOB NOT NULL REFERENCES joined_vorles (vorle_id) CHECK (length(vorle_id) = 32),
  name TEXT NOT NULL CHECK (length(name) > 0),
  PRIMARY KEY (vorle_id, name)
) STRICT, WITHOUT ROWID;
)sql",
    // 19
    R"sql(
CREATE TABLE reader_reports (
  vorle_id BLOB NOT NULL REFERENCES owned_vorles (vorle_id) CHECK (length(vorle_id) = 32),
  reader_id BLOB NOT NULL CHECK (length(reader_id) = 32),
  counter INTEGER NOT NULL CHECK (counter >= 0),
  seq INTEGER NOT NULL CHECK (seq >= 0),
  state TEXT NOT NULL
    CHECK (state IN ('downloading', 'up_to_date', 'waiting', 'paused', 'forgotten')),
  percent INTEGER
    CHECK ((state = 'downloading') = (percent IS NOT NULL) AND percent BETWEEN 0 AND 99),
  reason TEXT CHECK ((state = 'waiting') = (reason IS NOT NULL)
    AND reason IN ('sender_away', 'no_room', 'folder_missing', 'other')),
  everything INTEGER NOT NULL CHECK (everything IN (0, 1)),
  kind TEXT NOT NULL CHECK (kind IN ('macos', 'windows', 'linux', 'other')),
  name TEXT CHECK (length(name) > 0),
  first_ms INTEGER NOT NULL CHECK (first_ms >= 0),
  received_ms INTEGER NOT NULL CHECK (received_ms >= first_ms),
  hidden INTEGER NOT NULL DEFAULT 0 CHECK (hidden IN (0, 1)),
  PRIMARY KEY (vorle_id, reader_id)
) STRICT, WITHOUT ROWID;
CREATE INDEX reader_reports_by_time ON reader_reports (vorle_id, received_ms);
ALTER TABLE device ADD COLUMN receiver_name TEXT CHECK (length(receiver_name) > 0);
ALTER TABLE joined_vorles ADD COLUMN report_counter INTEGER NOT NULL DEFAULT 0
  CHECK (report_counter >= 0);
)sql",
    // 20
    R"sql(
DELETE FROM space_claims WHERE kind = 'cache';
)sql",
    // 21
    R"sql(
ALTER TABLE device ADD COLUMN local_network_explained INTEGER NOT NULL DEFAULT 0
  CHECK (local_network_explained IN (0, 1));
)sql",
    // 22
    R"sql(
CREATE TABLE device_new (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  node_id BLOB CHECK (node_id IS NULL OR length(node_id) = 32),
  secret_backend TEXT NOT NULL CHECK (secret_backend IN
    ('secret-service', 'keychain', 'protected-keychain', 'credential-manager', 'key-file')),
  key_file_path TEXT CHECK ((secret_backend = 'key-file') = (key_file_path IS NOT NULL)),
  created_at_ms INTEGER NOT NULL CHECK (created_at_ms >= 0),
  receiver_name TEXT CHECK (length(receiver_name) > 0),
  local_network_explained INTEGER NOT NULL DEFAULT 0 CHECK (local_network_explained IN (0, 1)),
  old_keys_left INTEGER NOT NULL DEFAULT 0 CHECK (old_keys_left IN (0, 1)
    AND (old_keys_left = 0 OR secret_backend = 'protected-keychain'))
) STRICT;
INSERT INTO device_new (id, node_id, secret_backend, key_file_path, created_at_ms,
                        receiver_name, local_network_explained)
  SELECT id, node_id, secret_backend, key_file_path, created_at_ms, receiver_name,
         local_network_explained FROM device;
DROP TABLE device;
ALTER TABLE device_new RENAME TO device;
)sql",
};

// Steps 0 to 22 make 23 entries, so a file at version 22 runs kSteps[22] and becomes version 23. A
// step added without raising kSchemaVersion, or the reverse, stops the build here. The order
// matters as well, as later steps build on earlier ones: step 10 works out kind from drive_size,
// which step 13 drops.
static_assert(std::size(kSteps) == kSchemaVersion);

}  // namespace

// The span points at the static table, so it stays valid for the life of the program.
std::span<const char* const> migration_steps() { return kSteps; }

namespace {

// Column 0 of a pragma's one row, read by `take` while the statement is current.
template <class T, class Take>
StoreResult<T> read_pragma(sqlite3* db, std::string_view name, Take take) {
  const std::string sql = "PRAGMA " + std::string(name);
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
  // A failed prepare leaves the statement null, so there is nothing to finalize on this path.
  if (rc != SQLITE_OK) return std::unexpected(detail::sqlite_error(db, rc));
  rc = sqlite3_step(s);
  if (rc != SQLITE_ROW) {
    auto e = rc == SQLITE_DONE ? detail::sqlite_error_text(SQLITE_ERROR, std::string(name) + " gave no row")
                               : detail::sqlite_error(db, rc);
    sqlite3_finalize(s);
    return std::unexpected(e);
  }
  // The value must be taken before the finalize, which frees the column's memory. For the same
  // reason T has to own its data: a std::string works, a pointer into the row would not.
  T v = take(s);
  sqlite3_finalize(s);
  return v;
}

StoreResult<std::int64_t> pragma_number(sqlite3* db, std::string_view name) {
  return read_pragma<std::int64_t>(db, name, [](sqlite3_stmt* s) { return sqlite3_column_int64(s, 0); });
}

StoreResult<std::string> pragma_text(sqlite3* db, std::string_view name) {
  return read_pragma<std::string>(db, name, [](sqlite3_stmt* s) {
    auto text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    // sqlite3_column_text gives null for a NULL value, and a std::string must not be built from a
    // null pointer.
    return std::string(text != nullptr ? text : "");
  });
}

}  // namespace

// A newly created SQLite file reads as 0, which makes it start at the first step.
StoreResult<std::int64_t> read_user_version(sqlite3* db) { return pragma_number(db, "user_version"); }

// Returns nothing for versions from 0 to kSchemaVersion. This is what keeps the index into kSteps
// within bounds, so it has to run before any step is picked.
std::optional<StoreError> refuse_version(std::int64_t v) {
  // With 23 steps known, a file at version 24 gives NewerDatabase{24, 23}. Its tables may have a
  // shape this program does not know, so it is left untouched.
  if (v > kSchemaVersion) return StoreError::NewerDatabase{v, kSchemaVersion};
  // Not a file of this system: no step applies to it.
  if (v < 0) return StoreError::corrupt("negative user_version " + std::to_string(v));
  return std::nullopt;
}

// Call it with no transaction open on db: BEGIN IMMEDIATE fails inside one, and the error path
// would then roll back the caller's work. The connection stays the caller's and keeps the busy
// timeout and the foreign key setting made here.
StoreResult<void> migrate_state_database(sqlite3* db) {
  using detail::sqlite_error;
  // Waits up to 5000 ms for a lock held by another connection. Without it, two programs starting
  // together could see one fail at once with a busy error.
  int rc = sqlite3_busy_timeout(db, 5000);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));

  // Runs one statement text that takes no values; the connection is borrowed, not owned.
  auto exec = [db](const char* sql) -> StoreResult<void> {
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
    if (rc == SQLITE_OK) return {};
    // The text is copied before sqlite3_free releases it. When SQLite supplies no message, the
    // general text for the code stands in.
    std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    int code = sqlite3_extended_errcode(db);
    // The low byte of an extended code is its primary code. A failed CHECK gives rc 19 and
    // extended code 275, and 275 & 0xFF is 19, so the more exact 275 is kept. If the two disagree,
    // the connection's code belongs to some other call and rc is used.
    if ((code & 0xFF) != (rc & 0xFF)) code = rc;
    return std::unexpected(detail::sqlite_error_text(code, std::move(msg)));
  };
  auto rollback_if_open = [db] {
    // Autocommit is 0 while a transaction is open. SQLite ends the transaction by itself on some
    // errors, such as a full disk, and a ROLLBACK after that would fail. The result is ignored so
    // that the first error is the one reported.
    if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  };
  if (auto r = exec("PRAGMA foreign_keys = 1"); !r) return r;

  // In WAL mode a step's commit need not wait for the disk: the log stays whole whatever a
  // power cut leaves of it, so such a cut only takes the file back to an earlier step, and the
  // next commit made with the connection's own setting syncs the log with every step before it.
  // A fresh file then costs no flush per step. Any other journal keeps its setting throughout.
  std::optional<std::int64_t> synchronous;
  // If the mode cannot be read, the database is treated like one not in WAL mode: the setting
  // stays as it is and the steps still run.
  if (auto mode = pragma_text(db, "journal_mode"); mode && strcasecmp(mode->c_str(), "wal") == 0) {
    auto was = pragma_number(db, "synchronous");
    if (!was) return std::unexpected(was.error());
    // 1 is NORMAL, 2 is FULL and 3 is EXTRA. Only the stricter two are lowered; OFF, which is 0,
    // must not be raised by accident.
    if (*was > 1) {
      if (auto r = exec("PRAGMA synchronous = NORMAL"); !r) return r;
      // Set only after the change has succeeded, so an empty value means there is nothing to put
      // back.
      synchronous = *was;
    }
  }
  // Puts back the number read earlier, or does nothing if the setting was left alone. It has to
  // run outside a transaction, since SQLite refuses to change this setting within one.
  auto restore_synchronous = [&]() -> StoreResult<void> {
    if (!synchronous) return {};
    std::string set = "PRAGMA synchronous = " + std::to_string(*synchronous);
    return exec(set.c_str());
  };

  // One transaction for each step. A new file goes through 23 passes that commit and one more that
  // finds the version current; if the loop is cut short, the next call carries on from the last
  // committed step.
  for (;;) {
    auto pass = [&]() -> StoreResult<bool> {  // true: the schema is current
      // IMMEDIATE takes the write lock before the version is read. With a plain BEGIN two programs
      // could both read 7 and both try step 7; here the second waits, then reads 8.
      if (auto r = exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
      auto v = read_user_version(db);
      // The transaction is still open on this return, as on the failing returns after the step;
      // the code that called pass rolls it back.
      if (!v) return std::unexpected(v.error());
      if (auto refused = refuse_version(*v)) {
        rollback_if_open();
        return std::unexpected(std::move(*refused));
      }
      // Nothing was written, so a rollback is enough to end the transaction and release the lock.
      if (*v == kSchemaVersion) {
        rollback_if_open();
        return true;
      }
      // sqlite3_exec runs the statements of the text in order and stops at the first that fails.
      // The rollback then undoes those before it too, since SQLite's schema changes belong to the
      // transaction.
      if (auto r = exec(kSteps[*v]); !r) return std::unexpected(r.error());
      // A pragma takes no bound values; the number is our own step count.
      std::string set = "PRAGMA user_version = " + std::to_string(*v + 1);
      // user_version lives in the database header and commits together with the step. Written
      // afterwards, a crash in between would run the step again, and its CREATE TABLE or ADD
      // COLUMN would fail on what is already there.
      if (auto r = exec(set.c_str()); !r) return std::unexpected(r.error());
      if (auto r = exec("COMMIT"); !r) return std::unexpected(r.error());
      // Logged after the commit, so a step that was rolled back is not announced.
      brennoak::log::info("brennoak_core::store::sqlite::migrations", "database migrated",
                          {{"version", std::to_string(*v + 1)}});
      return false;
    };
    auto r = pass();
    if (!r) {
      // The rollback comes first because the sync setting cannot be changed while the transaction
      // is open. A failure to restore it is dropped here, so the caller gets the error that
      // stopped the migration.
      rollback_if_open();
      (void)restore_synchronous();
      return std::unexpected(r.error());
    }
    // On success a failure to restore the setting is returned: the schema is current, but later
    // commits would run with a weaker sync than the connection was opened with.
    if (*r) return restore_synchronous();
  }
}

}  // namespace brennoak::core::store
