/*
 * Runs SQL over one SQLite handle and turns result codes and column values into StoreResult
 * errors. Connection::prepare takes a compiled statement out of a cache keyed by its SQL text, or
 * compiles a new one; the Stmt then binds, steps and reads columns, and its destructor hands the
 * statement back through give_back. A Stmt keeps a plain pointer to its Connection, so it must be
 * destroyed before the Connection is. Column readers need a step that answered true, and they
 * check the stored type first so that SQLite does not quietly convert the value.
 */
#include "core/store/sqlite/connection.h"

#include <cstring>

#include "core/names/names.h"

namespace brennoak::core::store::detail {

StoreError sqlite_error_text(int code, std::string message) {
  return StoreError::Sqlite{SqliteFailure{code, std::move(message)}};
}

// The codes must match exactly, extended part included. With rc 19 and an extended code of 2067,
// the generic words for 19 are used instead of the connection's message.
StoreError sqlite_error(sqlite3* db, int rc) {
  // The connection's message belongs to the last failed call; fall back to the code's words.
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) {
    return sqlite_error_text(rc, sqlite3_errmsg(db));
  }
  return sqlite_error_text(rc, sqlite3_errstr(rc));
}

bool is_constraint(const StoreError& e) {
  auto s = e.get<StoreError::Sqlite>();
  // The low byte of an extended code is its primary code, so 2067 (a unique violation) gives 2067
  // & 0xFF = 19, which is SQLITE_CONSTRAINT.
  return s != nullptr && (s->failure.code & 0xFF) == SQLITE_CONSTRAINT;
}

StoreError constraint_or(const StoreError& e, StoreError replacement) {
  // Failures of other kinds, such as a busy database, keep their own code and message.
  return is_constraint(e) ? std::move(replacement) : e;
}

bool reader_name_ok(std::string_view name) {
  // The UTF-8 check comes first and short-circuits, so the name rule is only asked about
  // well-formed text.
  return is_valid_utf8(name) && valid_reader_name(name);
}

StoreResult<void> check_seq(std::uint64_t v) {
  // SQLite integers are signed 64-bit. A value of 2^63 would be cast to a negative number by
  // unsigned_int and then be refused as corrupt when u64 reads it back.
  if (v > kMaxStored) return std::unexpected(StoreError::SeqOutOfRange{v});
  return {};
}

StoreResult<void> check_time(std::uint64_t v) {
  if (v > kMaxStored) return std::unexpected(StoreError::TimeOutOfRange{v});
  return {};
}

StoreResult<void> check_value(const char* name, std::uint64_t v) {
  if (v > kMaxStored) return std::unexpected(StoreError::ValueOutOfRange{name, v});
  return {};
}

StoreResult<std::string> utf8_path(const std::filesystem::path& path) {
  // This binding relies on native paths being made of char, as they are on POSIX systems.
  const std::string& s = path.native();
  if (!is_valid_utf8(s)) return std::unexpected(StoreError::NonUtf8Path{s});
  return s;
}

// --- Stmt

Stmt::~Stmt() {
  // A moved-from Stmt holds a null stmt_, so only the last owner hands the statement back. The SQL
  // text goes along because it is the cache key.
  if (stmt_ != nullptr) conn_->give_back(std::move(sql_), stmt_);
}

// Indexes start at 1. SQLite refuses to bind on a statement that has been stepped and not reset,
// so call reset() between two runs.
StoreResult<void> Stmt::bind_at(int index, const Param& param) {
  int rc = std::visit(
      [&](const auto& v) -> int {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Null>) {
          return sqlite3_bind_null(stmt_, index);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          return sqlite3_bind_int64(stmt_, index, v);
        } else if constexpr (std::is_same_v<V, std::string_view>) {
          // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the viewed string may
          // go away before step().
          return sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
        } else {
          // A zero-length blob must still be a blob, not NULL.
          static const std::uint8_t kEmpty = 0;
          // SQLite binds NULL when the data pointer is null, and an empty span may carry a null
          // pointer. The static byte supplies an address; the size stays 0.
          const void* data = v.empty() ? &kEmpty : v.data();
          return sqlite3_bind_blob64(stmt_, index, data, v.size(), SQLITE_TRANSIENT);
        }
      },
      param);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(conn_->db(), rc));
  return {};
}

StoreResult<void> Stmt::bind(std::initializer_list<Param> params) {
  // The first value goes to ?1, the second to ?2. A failure stops the loop and leaves the earlier
  // values bound.
  int i = 1;
  for (const auto& p : params) {
    if (auto r = bind_at(i++, p); !r) return r;
  }
  return {};
}

StoreResult<bool> Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_error(conn_->db(), rc));
}

StoreResult<void> Stmt::run() {
  for (;;) {
    // A row that turns up is skipped unread; the loop ends at done or at the first error.
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

void Stmt::reset() {
  // The result is ignored because sqlite3_reset repeats the error of the last step, which step()
  // has already reported. A reset alone keeps the old bindings, hence the separate clear.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string Stmt::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  // SQLite answers null for a column index out of range or when memory runs out, and a std::string
  // cannot be built from null.
  return n != nullptr ? n : "?";
}

namespace {
const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}
}  // namespace

// A NULL in a text column named secret_backend at index 1 reads "invalid column type Null at index
// 1, name secret_backend (expected Text)".
StoreError Stmt::conversion_error(int col, const char* wanted) const {
  return sqlite_error_text(
      SQLITE_MISMATCH, "invalid column type " +
                           std::string(type_name(sqlite3_column_type(stmt_, col))) + " at index " +
                           std::to_string(col) + ", name " + column_name(col) + " (expected " +
                           wanted + ")");
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

StoreResult<std::int64_t> Stmt::i64(int col) const {
  // Without this check sqlite3_column_int64 would turn the text 'abc' into 0 and hide the bad row.
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) {
    return std::unexpected(conversion_error(col, "Integer"));
  }
  return sqlite3_column_int64(stmt_, col);
}

StoreResult<std::optional<std::int64_t>> Stmt::opt_i64(int col) const {
  // Only NULL becomes an empty optional; a wrong type still fails in i64.
  if (is_null(col)) return std::optional<std::int64_t>{};
  auto v = i64(col);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::int64_t>{*v};
}

StoreResult<std::uint64_t> Stmt::u64(int col) const {
  auto v = i64(col);
  if (!v) return std::unexpected(v.error());
  if (*v < 0) return std::unexpected(StoreError::corrupt("negative " + column_name(col)));
  return static_cast<std::uint64_t>(*v);
}

StoreResult<std::optional<std::uint64_t>> Stmt::opt_u64(int col) const {
  if (is_null(col)) return std::optional<std::uint64_t>{};
  auto v = u64(col);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::uint64_t>{*v};
}

StoreResult<bool> Stmt::flag(int col) const {
  auto v = i64(col);
  if (!v) return std::unexpected(v.error());
  // Any nonzero integer is true here, while read_device_flag in the device code accepts only 1.
  return *v != 0;
}

StoreResult<std::string> Stmt::text(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) {
    return std::unexpected(conversion_error(col, "Text"));
  }
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // The byte count is asked for after sqlite3_column_text, so it measures the UTF-8 form. Passing
  // the length also keeps text that has a zero byte inside it.
  std::string s(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  if (!is_valid_utf8(s)) {
    return std::unexpected(sqlite_error_text(
        SQLITE_MISMATCH,
        "invalid UTF-8 at index " + std::to_string(col) + ", name " + column_name(col)));
  }
  return s;
}

StoreResult<std::optional<std::string>> Stmt::opt_text(int col) const {
  if (is_null(col)) return std::optional<std::string>{};
  auto v = text(col);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>{std::move(*v)};
}

StoreResult<std::vector<std::uint8_t>> Stmt::blob(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_BLOB) {
    return std::unexpected(conversion_error(col, "Blob"));
  }
  auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  // SQLite gives a null pointer for a zero-length blob; the range then collapses to an empty
  // vector.
  return std::vector<std::uint8_t>(p, p + (p != nullptr ? n : 0));
}

StoreResult<std::optional<std::vector<std::uint8_t>>> Stmt::opt_blob(int col) const {
  if (is_null(col)) return std::optional<std::vector<std::uint8_t>>{};
  auto v = blob(col);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::vector<std::uint8_t>>{std::move(*v)};
}

StoreResult<std::array<std::uint8_t, 32>> Stmt::bytes32(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_BLOB) {
    return std::unexpected(conversion_error(col, "Blob"));
  }
  auto n = sqlite3_column_bytes(stmt_, col);
  // The length must be settled before the memcpy, which reads 32 bytes whatever the blob holds.
  if (n != 32) return std::unexpected(StoreError::corrupt(column_name(col) + " is not 32 bytes"));
  std::array<std::uint8_t, 32> out{};
  std::memcpy(out.data(), sqlite3_column_blob(stmt_, col), 32);
  return out;
}

StoreResult<std::optional<std::array<std::uint8_t, 32>>> Stmt::opt_bytes32(int col) const {
  if (is_null(col)) return std::optional<std::array<std::uint8_t, 32>>{};
  auto v = bytes32(col);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::array<std::uint8_t, 32>>{*v};
}

// --- Connection

Connection::~Connection() {
  // Statements still borrowed by a Stmt are not in the cache and so are not finalized here.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  sqlite3_close_v2(db_);
}

StoreResult<Stmt> Connection::prepare(std::string_view sql) {
  std::string key(sql);
  if (auto it = cache_.find(key); it != cache_.end()) {
    sqlite3_stmt* s = it->second;
    // The entry leaves the cache while in use, so a nested prepare of the same SQL compiles its
    // own copy instead of resetting or rebinding a statement that is mid-run.
    cache_.erase(it);
    return Stmt(this, std::move(key), s);
  }
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()),
                              SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return std::unexpected(sqlite_error(db_, rc));
  }
  return Stmt(this, std::move(key), s);
}

void Connection::give_back(std::string sql, sqlite3_stmt* stmt) {
  // Resetting ends the statement's run, so an idle cached statement does not hold a read open.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  auto [it, inserted] = cache_.emplace(std::move(sql), stmt);
  if (!inserted) sqlite3_finalize(stmt);  // a second copy was in use at the same time
}

StoreResult<void> Connection::exec(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The message is copied before sqlite3_free releases the buffer it came from.
    std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    int code = sqlite3_extended_errcode(db_);
    // The extended code is kept only if it refines rc: 2067 stands for an rc of 19, but a code
    // left from another failure is replaced by rc.
    if ((code & 0xFF) != (rc & 0xFF)) code = rc;
    return std::unexpected(sqlite_error_text(code, std::move(msg)));
  }
  return {};
}

void Connection::rollback_if_open() {
  // Autocommit is off only inside a transaction. SQLite ends the transaction itself on some
  // errors, and a ROLLBACK after that would fail.
  if (sqlite3_get_autocommit(db_) == 0) {
    char* err = nullptr;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, &err);
    sqlite3_free(err);
  }
}

}  // namespace brennoak::core::store::detail
