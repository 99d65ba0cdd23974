// The metadata database file of a file-system blob store on LMDB: one file (blobs.db, its lock
// file beside it), the four tables "blobs-0", "tags-0", "inline-data-0", "inline-outboard-0"
// keyed in byte order, and a "schema" table recording the format version and each table's key
// and value type names and widths, checked on every open.
//
// Thread use: write transactions belong to the metadata actor's thread. Read transactions
// (snapshots) may be handed to one other thread at a time; the environment stays open while a
// snapshot lives.
#pragma once

#include <lmdb.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "blobs/hash/hash.h"
#include "blobs/store/fs/delete_set/delete_set.h"
#include "blobs/store/fs/meta/error/actor_error.h"

namespace brennoak::blobs::fs::meta {

using Slice = std::span<const std::uint8_t>;

enum class TableId : std::uint8_t { Blobs = 0, Tags = 1, InlineData = 2, InlineOutboard = 3 };
inline constexpr std::array<TableId, 4> kTables = {TableId::Blobs, TableId::Tags,
                                                   TableId::InlineData, TableId::InlineOutboard};
std::string_view table_name(TableId table);

// The version of the tables' layout this program reads and writes.
inline constexpr std::uint64_t kFormatVersion = 1;
inline constexpr std::string_view kSchemaTable = "schema";

// An error reported by the engine.
struct StorageError {
  int code = 0;
  std::string text;  // the engine's words, or ours for a refusal made before the engine
  std::string message() const { return text; }
  static StorageError of(int code);
};

inline Slice slice(const Hash& h) { return {h.bytes.data(), h.bytes.size()}; }
inline Slice slice(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct EnvSettings {
  // The map is sparse and grows between write transactions.
  std::size_t initial_map_size = std::size_t{1} << 30;
  // Free room kept in the map before each write batch: more than the largest batch needs.
  std::size_t headroom = std::size_t{64} << 20;
  // Whether a commit waits for its meta page to reach the disk as well as its data. Without, a
  // crash may undo the last commits but never damages the database.
  bool meta_sync = true;
};

class Environment {
 public:
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  MDB_env* raw() const { return env_; }
  MDB_dbi dbi(TableId t) const { return dbis_[static_cast<int>(t)]; }
  // The longest key the engine stores (tag names longer than this are refused up front).
  std::size_t max_key_size() const { return max_key_; }
  const std::filesystem::path& path() const { return path_; }

  // Called between write transactions: grows the map when less than a quarter (or, after the map
  // was found full, half) of it is free. Never while a read transaction lives.
  void grow_map_if_needed(bool was_full);
  void set_headroom(std::size_t bytes) { headroom_ = bytes; }
  std::size_t map_size() const;
  int live_readers() const { return readers_.load(); }

 private:
  friend struct EnvAccess;
  Environment() = default;
  MDB_env* env_ = nullptr;
  std::array<MDB_dbi, 4> dbis_{};
  std::size_t max_key_ = 0;
  std::filesystem::path path_;
  std::atomic<int> readers_{0};
  std::size_t headroom_ = 0;
};

// Read access to the four tables inside one transaction: a read transaction's snapshot, or a
// write transaction's current contents (its uncommitted changes included).
class TableView {
 public:
  TableView(const Environment* env, MDB_txn* txn) : env_(env), txn_(txn) {}

  // The row's value, valid until the transaction changes or ends.
  std::expected<std::optional<Slice>, StorageError> get(TableId table, Slice key) const;

  struct Row {
    Slice key;
    Slice value;
  };
  // Rows with from <= key < to (a missing bound is open), ascending. `each` gets every row or a
  // row's read error and returns false to stop. Fails when the range cannot be opened.
  std::expected<void, StorageError> scan(
      TableId table, std::optional<Slice> from, std::optional<Slice> to,
      const std::function<bool(std::expected<Row, StorageError>)>& each) const;

  MDB_txn* txn() const { return txn_; }
  const Environment& env() const { return *env_; }

 protected:
  const Environment* env_;
  MDB_txn* txn_;
};

using ReadOnlyTables = TableView;

// The four tables opened for writing in a write transaction, with the files to remove after the
// commit. Pairs are staged here and handed to the delete set only when the command that recorded
// them has succeeded.
class Tables : public TableView {
 public:
  Tables(const Environment* env, MDB_txn* txn) : TableView(env, txn) {}
  std::expected<void, StorageError> put(TableId table, Slice key, Slice value);
  // True when a row was removed.
  std::expected<bool, StorageError> del(TableId table, Slice key);
  // A change to the delete set: a file to remove, or (keep) a file a command has claimed again,
  // taken out of the removals recorded before it in the same transaction.
  struct FileChange {
    DeleteSet::Entry entry;
    bool keep = false;
  };
  void schedule_delete(const Hash& hash, BlobFileKind kind) {
    deletes_.push_back({{hash, kind}, false});
  }
  void keep_file(const Hash& hash, BlobFileKind kind) { deletes_.push_back({{hash, kind}, true}); }
  std::vector<FileChange> take_deletes() { return std::move(deletes_); }

 private:
  std::vector<FileChange> deletes_;
};

// A read transaction with its tables; may outlive the actor's later transactions.
class Snapshot {
 public:
  // No transaction (a moved-from or not yet given snapshot).
  Snapshot() = default;
  Snapshot(Snapshot&& o) noexcept;
  Snapshot& operator=(Snapshot&&) = delete;
  Snapshot(const Snapshot&) = delete;
  ~Snapshot();
  ReadOnlyTables tables() const { return TableView(env_.get(), txn_); }

 private:
  friend std::expected<Snapshot, ActorError> begin_snapshot(std::shared_ptr<Environment>);
  Snapshot(std::shared_ptr<Environment> env, MDB_txn* txn);
  std::shared_ptr<Environment> env_;
  MDB_txn* txn_ = nullptr;
};

std::expected<Snapshot, ActorError> begin_snapshot(std::shared_ptr<Environment> env);

// A write transaction, or a child of one; aborted when dropped uncommitted. A child's changes
// reach its parent only when it commits; aborting it leaves the parent as it was. (Children need
// an environment opened without MDB_WRITEMAP, as ours is.)
class WriteTxn {
 public:
  static std::expected<WriteTxn, StorageError> begin(const std::shared_ptr<Environment>& env,
                                                     WriteTxn* parent = nullptr);
  WriteTxn(WriteTxn&& o) noexcept : env_(std::move(o.env_)), txn_(std::exchange(o.txn_, nullptr)) {}
  WriteTxn& operator=(WriteTxn&&) = delete;
  ~WriteTxn() { abort(); }
  std::expected<void, StorageError> commit();
  void abort();
  MDB_txn* raw() const { return txn_; }
  Tables tables() const { return Tables(env_.get(), txn_); }

 private:
  WriteTxn(std::shared_ptr<Environment> env, MDB_txn* txn) : env_(std::move(env)), txn_(txn) {}
  std::shared_ptr<Environment> env_;
  MDB_txn* txn_;
};

// Creates or opens the database file: the engine's environment, then (in one write transaction
// that also takes the delete set's guard) the four tables, created when missing, checked against
// the recorded types and format version. Errors are those of the metadata actor's open.
std::expected<std::shared_ptr<Environment>, ActorError> open_environment(
    const std::filesystem::path& path, DeleteSet& delete_set, const EnvSettings& settings = {});

// Every row of every table of an existing database (opened read-only), in table then key order.
struct DumpRow {
  std::string table;
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> value;
};
std::expected<std::vector<DumpRow>, ActorError> dump_database(const std::filesystem::path& path);

}  // namespace brennoak::blobs::fs::meta
