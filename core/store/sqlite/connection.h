// Private to the store: one SQLite connection with a cache of prepared statements, statements
// with positional bindings, the column readers that turn stored values into checked ones, and
// the immediate-transaction frame. Used only under the store's lock.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/store/sqlite/state_store.h"

namespace brennoak::core::store::detail {

inline constexpr std::uint64_t kMaxStored = 0x7FFFFFFFFFFFFFFFull;

StoreError sqlite_error(sqlite3* db, int rc);
StoreError sqlite_error_text(int code, std::string message);

struct Null {};
using Param = std::variant<Null, std::int64_t, std::string_view, std::span<const std::uint8_t>>;

inline Param blob(std::span<const std::uint8_t> b) { return b; }
inline Param text(std::string_view t) { return t; }
inline Param integer(std::int64_t v) { return v; }
inline Param flag(bool b) { return std::int64_t{b ? 1 : 0}; }
// Only for values already checked to be at most 2^63 - 1.
inline Param unsigned_int(std::uint64_t v) { return static_cast<std::int64_t>(v); }

class Connection;

// A prepared statement borrowed from the connection's cache; handed back, reset, when dropped.
class Stmt {
 public:
  Stmt(Connection* conn, std::string sql, sqlite3_stmt* stmt)
      : conn_(conn), sql_(std::move(sql)), stmt_(stmt) {}
  Stmt(Stmt&& o) noexcept
      : conn_(o.conn_), sql_(std::move(o.sql_)), stmt_(std::exchange(o.stmt_, nullptr)) {}
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  StoreResult<void> bind(std::initializer_list<Param> params);
  StoreResult<void> bind_at(int index, const Param& param);
  // true: a row is there to read; false: done.
  StoreResult<bool> step();
  // Steps a statement that answers no rows.
  StoreResult<void> run();
  // Makes the statement ready for new bindings and another run.
  void reset();

  // Column readers. Wrong storage types and text that is not UTF-8 are Sqlite errors (the
  // conversion error of the column); values outside the store's rules are Corrupt.
  bool is_null(int col) const;
  StoreResult<std::int64_t> i64(int col) const;
  StoreResult<std::optional<std::int64_t>> opt_i64(int col) const;
  // Not negative, else Corrupt "negative <name>".
  StoreResult<std::uint64_t> u64(int col) const;
  StoreResult<std::optional<std::uint64_t>> opt_u64(int col) const;
  StoreResult<bool> flag(int col) const;
  StoreResult<std::string> text(int col) const;
  StoreResult<std::optional<std::string>> opt_text(int col) const;
  StoreResult<std::vector<std::uint8_t>> blob(int col) const;
  StoreResult<std::optional<std::vector<std::uint8_t>>> opt_blob(int col) const;
  // Exactly 32 bytes, else Corrupt "<name> is not 32 bytes".
  StoreResult<std::array<std::uint8_t, 32>> bytes32(int col) const;
  StoreResult<std::optional<std::array<std::uint8_t, 32>>> opt_bytes32(int col) const;

  std::string column_name(int col) const;

 private:
  StoreError conversion_error(int col, const char* wanted) const;
  Connection* conn_;
  std::string sql_;
  sqlite3_stmt* stmt_;
};

class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* db() const { return db_; }

  StoreResult<Stmt> prepare(std::string_view sql);
  // Runs statements that take no values, as one batch.
  StoreResult<void> exec(const char* sql);
  std::int64_t changes() const { return sqlite3_changes64(db_); }

  // Runs f between "BEGIN IMMEDIATE" and "COMMIT"; on any failure (f's, or the commit's), rolls
  // back when a transaction is still open, ignores the rollback's own error, and answers the
  // first failure.
  template <class F>
  auto transaction(F&& f) -> decltype(f()) {
    if (auto b = exec("BEGIN IMMEDIATE"); !b) return std::unexpected(b.error());
    // Caller code runs inside some of these frames; an exception from it must not leave the
    // transaction open.
    auto r = [&] {
      try {
        return f();
      } catch (...) {
        rollback_if_open();
        throw;
      }
    }();
    if (!r) {
      rollback_if_open();
      return r;
    }
    if (auto c = exec("COMMIT"); !c) {
      rollback_if_open();
      return std::unexpected(c.error());
    }
    return r;
  }
  void rollback_if_open();

 private:
  friend class Stmt;
  void give_back(std::string sql, sqlite3_stmt* stmt);
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// Checks of values before any statement.
StoreResult<void> check_seq(std::uint64_t v);
StoreResult<void> check_time(std::uint64_t v);
StoreResult<void> check_value(const char* name, std::uint64_t v);
// Native bytes of a path that must be valid UTF-8 to be stored.
StoreResult<std::string> utf8_path(const std::filesystem::path& path);

// The receiver-name rule, on text that is UTF-8 (anything else would be stored unreadable).
bool reader_name_ok(std::string_view name);

StoreError constraint_or(const StoreError& e, StoreError replacement);
bool is_constraint(const StoreError& e);

}  // namespace brennoak::core::store::detail
