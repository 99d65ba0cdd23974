#include "core/store/sqlite/open.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/store/sqlite/migrations.h"
#include "core/store/sqlite/migrations_detail.h"
#include "core/store/sqlite/sqlite_state_store.h"
#include "platform/log/log.h"

namespace brennoak::core::store {

std::string OpenError::message() const {
  if (auto io = std::get_if<Io>(&value)) {
    return "I/O error on " + io->path.string() + ": " + io->source.message();
  }
  return std::get<StoreError>(value).message();
}

namespace detail {

SqliteStateStore::Locked::Locked(SqliteStateStore& s) : s_(s) {
  if (s.owner_.load() == std::this_thread::get_id()) {
    std::fputs(
        "brennoak: the state store was called from inside one of its own callbacks, which "
        "would deadlock\n",
        stderr);
    std::abort();
  }
  s.mu_.lock();
  s.owner_.store(std::this_thread::get_id());
}

SqliteStateStore::Locked::~Locked() {
  s_.owner_.store(std::thread::id{});
  s_.mu_.unlock();
}

}  // namespace detail

namespace {

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;  // 0x8046
static_assert(kOpenFlags == 0x8046);

// With URI names on, a name beginning "file:" would be read as a URI; a relative path is given
// a "./" in front so that a folder called "file:..." stays a folder.
std::string sqlite_file_name(const std::filesystem::path& path) {
  std::string s = path.native();
  if (!s.empty() && s.front() != '/') s = "./" + s;
  return s;
}

StoreError open_failure(sqlite3* db, int rc) {
  if (db == nullptr) return detail::sqlite_error_text(rc, sqlite3_errstr(rc));
  return detail::sqlite_error(db, sqlite3_extended_errcode(db));
}

}  // namespace

std::expected<std::shared_ptr<StateStore>, OpenError> open_state_database(
    const std::filesystem::path& data_dir) {
  auto io_error = [&](std::error_code ec) {
    return std::unexpected(OpenError{OpenError::Io{data_dir, ec}});
  };
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return io_error(ec);
  std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  if (ec) return io_error(ec);

  // Processes opening one folder at once take turns: switching to WAL and the migration steps
  // otherwise meet SQLite's lock errors, which its busy handler does not retry. The lock is on
  // the folder itself, so no file is added to it and SQLite's own locks are not touched.
  struct FolderTurn {
    int fd = -1;
    ~FolderTurn() {
      if (fd >= 0) ::close(fd);  // closing releases the flock
    }
  } turn;
  turn.fd = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (turn.fd < 0) return io_error(std::error_code(errno, std::system_category()));
  while (::flock(turn.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return io_error(std::error_code(errno, std::system_category()));
  }

  auto store_error = [](StoreError e) { return std::unexpected(OpenError{std::move(e)}); };
  std::string file = sqlite_file_name(data_dir / "state.sqlite");
  if (file.find('\0') != std::string::npos) {
    return store_error(detail::sqlite_error_text(SQLITE_CANTOPEN, "path holds a NUL byte"));
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    auto e = open_failure(db, rc);
    sqlite3_close_v2(db);
    return store_error(std::move(e));
  }
  // Until the store takes the connection over, a failure closes it.
  struct Closer {
    sqlite3* db;
    ~Closer() {
      if (db != nullptr) sqlite3_close_v2(db);
    }
  } closer{db};
  sqlite3_extended_result_codes(db, 1);
  rc = sqlite3_busy_timeout(db, 5000);
  if (rc != SQLITE_OK) return store_error(detail::sqlite_error(db, rc));

  // A file this version must refuse is refused before anything can write to it: switching it
  // to WAL would already change its header.
  if (auto v = read_user_version(db); !v) {
    return store_error(v.error());
  } else if (auto refused = refuse_version(*v)) {
    return store_error(std::move(*refused));
  }

  {
    sqlite3_stmt* s = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode = WAL", -1, &s, nullptr);
    if (rc != SQLITE_OK) return store_error(detail::sqlite_error(db, rc));
    rc = sqlite3_step(s);
    if (rc != SQLITE_ROW) {
      auto e = rc == SQLITE_DONE
                   ? detail::sqlite_error_text(SQLITE_ERROR, "journal_mode gave no row")
                   : detail::sqlite_error(db, rc);
      sqlite3_finalize(s);
      return store_error(std::move(e));
    }
    auto text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    std::string mode = text != nullptr ? text : "";
    sqlite3_finalize(s);
    if (strcasecmp(mode.c_str(), "wal") != 0) {
      brennoak::log::warn("brennoak_core::store::sqlite::open", "database is not in WAL mode",
                          {{"journal_mode", mode}});
    }
  }

  if (auto m = migrate_state_database(db); !m) return store_error(m.error());

  closer.db = nullptr;
  return std::shared_ptr<StateStore>(std::make_shared<detail::SqliteStateStore>(db));
}

}  // namespace brennoak::core::store
