/*
 * Builds what the store tests run on: a real database in a temporary folder, rows with predictable
 * contents, a second SQLite connection to the same file and a capture of the process log. The
 * fixture opens the store first, and the raw connection joins only when a test asks for it. Log
 * capture swaps the process-wide logger for one that writes to a string, then parses the text
 * lines back into records.
 */
#include "core/store/sqlite/store_test_support.h"

#include <sodium.h>
#include <spdlog/sinks/ostream_sink.h>

#include "core/ed25519/ed25519.h"
#include "platform/log/log.h"

namespace brennoak::core::store::testing {

// Only the public half is kept, so nothing can be signed for this id later. sodium_init returns 1
// when already initialised, so repeated calls are fine and only a negative result aborts.
VorleId new_vorle_id() {
  if (sodium_init() < 0) std::abort();
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_keypair(pk.data(), sk.data());
  return VorleId{pk};
}

std::array<std::uint8_t, 32> not_a_point() {
  std::array<std::uint8_t, 32> b{};
  // Counts the first byte up from 2, the rest staying zero, until both decoders refuse the bytes.
  // libsodium's check alone would not do: it also refuses real curve points outside the main
  // subgroup.
  for (b[0] = 2;; ++b[0]) {
    if (!decodes_to_point(b) && crypto_core_ed25519_is_valid_point(b.data()) == 0) return b;
  }
}

blobs::Hash hash_of(std::uint8_t fill) {
  blobs::Hash h;
  h.bytes.fill(fill);
  return h;
}

NodeId node_of(std::uint8_t fill) {
  NodeId n;
  n.bytes.fill(fill);
  return n;
}

// The hash and the signature are filled with the same byte, so records that differ only in `fill`
// can be told apart.
SignedManifestRecord record_of(const VorleId& id, std::uint64_t seq, std::uint8_t fill) {
  SignedManifestRecord r;
  r.record = ManifestRecord{id, seq, hash_of(fill)};
  r.signature.fill(fill);
  return r;
}

OwnedVorle owned_row(const VorleId& id, std::uint64_t created_at_ms) {
  OwnedVorle v;
  v.vorle_id = id;
  v.name = "Photos";
  v.root_path = "/home/u/Photos";
  v.created_at_ms = created_at_ms;
  return v;
}

JoinedVorle joined_row(const VorleId& id, std::uint64_t joined_at_ms) {
  JoinedVorle v;
  v.vorle_id = id;
  v.output_dir = "/home/u/Received";
  v.joined_at_ms = joined_at_ms;
  return v;
}

RawDb::RawDb(const std::filesystem::path& file, bool checks) {
  int rc = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(db_);
  // The store has the same file open, so a locked database is retried for up to five seconds
  // before SQLITE_BUSY is returned.
  sqlite3_busy_timeout(db_, 5000);
  if (!checks) exec("PRAGMA ignore_check_constraints = 1");
}

RawDb::~RawDb() { sqlite3_close_v2(db_); }

namespace {
// The caller must finalize the statement. When preparing fails, the test is marked as failed and
// null is returned, which SQLite's step and finalize calls accept.
sqlite3_stmt* prepare_bound(sqlite3* db, const std::string& sql,
                            const std::vector<RawValue>& values) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1, so values[0] goes to ?1.
    int idx = static_cast<int>(i + 1);
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) {
            sqlite3_bind_null(s, idx);
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            sqlite3_bind_int64(s, idx, v);
          } else if constexpr (std::is_same_v<V, std::string>) {
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so the values need not outlive this
            // call.
            sqlite3_bind_text(s, idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
          } else {
            sqlite3_bind_blob(s, idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
          }
        },
        values[i]);
  }
  return s;
}
}  // namespace

int RawDb::run(const std::string& sql, const std::vector<RawValue>& values) {
  sqlite3_stmt* s = prepare_bound(db_, sql, values);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
  }
  sqlite3_finalize(s);
  // A finished statement reports SQLITE_DONE; it is turned into SQLITE_OK so that callers compare
  // with one success code.
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

void RawDb::exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
  sqlite3_free(err);
}

std::int64_t RawDb::scalar(const std::string& sql, const std::vector<RawValue>& values) {
  sqlite3_stmt* s = prepare_bound(db_, sql, values);
  // Stays as the answer when no row comes back; a NULL column reads as 0 instead.
  std::int64_t v = -999;
  if (sqlite3_step(s) == SQLITE_ROW) v = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  return v;
}

std::string RawDb::text(const std::string& sql) {
  auto r = rows(sql);
  return r.empty() || r[0].empty() ? std::string("<none>") : r[0][0];
}

std::vector<std::vector<std::string>> RawDb::rows(const std::string& sql) {
  sqlite3_stmt* s = prepare_bound(db_, sql, {});
  std::vector<std::vector<std::string>> out;
  while (sqlite3_step(s) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(s); ++c) {
      auto t = sqlite3_column_text(s, c);
      // SQLite converts numbers to text here, and a null column becomes the word NULL, just like a
      // stored text "NULL".
      row.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(s);
  return out;
}

LogCapture::LogCapture() : out_(std::make_shared<std::ostringstream>()) {
  brennoak::log::reset_for_tests();
  auto filter = brennoak::log::Filter::parse("trace");
  auto r = brennoak::log::init_with(*filter, false,
                                    std::make_shared<spdlog::sinks::ostream_sink_mt>(*out_, true));
  EXPECT_TRUE(r.has_value());
}

// Runs before out_ is released, which matters because the sink writes through a reference to that
// stream.
LogCapture::~LogCapture() { brennoak::log::reset_for_tests(); }

std::vector<LogCapture::Record> LogCapture::with_message(const std::string& message) const {
  std::vector<Record> out;
  std::istringstream lines(out_->str());
  std::string line;
  while (std::getline(lines, line)) {
    // "<time> <LEVEL> <target>: <message>[ name=value]..."
    std::istringstream words(line);
    std::string time, level, target;
    words >> time >> level >> target;
    // Lines that do not have the expected shape, such as the later lines of a multi-line message,
    // are passed over.
    if (target.empty() || target.back() != ':') continue;
    target.pop_back();
    std::string rest;
    std::getline(words, rest);
    if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    if (rest.compare(0, message.size(), message) != 0) continue;
    rest.erase(0, message.size());
    // The message must end at a space or at the end of the line, so "disk full" does not match
    // "disk fuller".
    if (!rest.empty() && rest.front() != ' ') continue;
    Record r{level, target, message, {}};
    std::istringstream fields(rest);
    std::string token;
    while (fields >> token) {
      auto eq = token.find('=');
      // A piece without "=" belongs to the value before it: "path=/a b" splits into "path=/a" and
      // "b" and is joined again as "/a b".
      if (eq == std::string::npos && !r.fields.empty()) {
        r.fields.back().second += " " + token;
      } else {
        r.fields.emplace_back(token.substr(0, eq),
                              eq == std::string::npos ? "" : token.substr(eq + 1));
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

void StoreTest::SetUp() {
  auto s = open_state_database(data_dir());
  // A fatal failure here keeps the test body from running, so tests can use store_ without
  // checking it.
  ASSERT_TRUE(s.has_value()) << s.error().message();
  store_ = *s;
}

// Opened on first use and then kept. raw_ is declared after store_ and dir_, so it closes before
// the store is released and the folder removed.
RawDb& StoreTest::raw() {
  if (!raw_) raw_ = std::make_unique<RawDb>(db_file());
  return *raw_;
}

// Each call makes a new key, so repeated calls in one test do not collide.
VorleId StoreTest::add_owned() {
  VorleId id = new_vorle_id();
  auto r = store_->add_owned_vorle(owned_row(id));
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return id;
}

VorleId StoreTest::add_joined() {
  VorleId id = new_vorle_id();
  auto r = store_->add_joined_vorle(joined_row(id));
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return id;
}

}  // namespace brennoak::core::store::testing
