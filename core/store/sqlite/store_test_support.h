// Test helpers for the store: a fresh store in a temporary data folder, a second raw connection
// for editing rows by hand, and ids that are valid keys.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "core/store/sqlite/open.h"
#include "core/store/sqlite/state_store.h"
#include "tests/support/temp_dir.h"

namespace brennoak::core::store::testing {

// A new Ed25519 public key.
VorleId new_vorle_id();
// 32 bytes that are not a point of the curve.
std::array<std::uint8_t, 32> not_a_point();
blobs::Hash hash_of(std::uint8_t fill);
NodeId node_of(std::uint8_t fill);
// A record of `id` at `seq` (its signature is not checked by the store).
SignedManifestRecord record_of(const VorleId& id, std::uint64_t seq, std::uint8_t fill = 7);
// A fresh owned vorle row: no record, seq 0.
OwnedVorle owned_row(const VorleId& id, std::uint64_t created_at_ms = 1000);
JoinedVorle joined_row(const VorleId& id, std::uint64_t joined_at_ms = 1000);

using RawValue = std::variant<std::monostate, std::int64_t, std::string, std::vector<std::uint8_t>>;
inline RawValue raw_blob(std::span<const std::uint8_t> b) {
  return std::vector<std::uint8_t>(b.begin(), b.end());
}

// A plain SQLite connection to a database file, with CHECK constraints off so that tests can
// store what the store never would.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file, bool checks = false);
  ~RawDb();
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  // Runs one statement with its values; answers SQLite's result code.
  int run(const std::string& sql, const std::vector<RawValue>& values = {});
  // Runs a batch without values; fails the test on error.
  void exec(const std::string& sql);
  std::int64_t scalar(const std::string& sql, const std::vector<RawValue>& values = {});
  std::string text(const std::string& sql);
  std::vector<std::vector<std::string>> rows(const std::string& sql);
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Takes every log record of the process while it lives (trace and above).
class LogCapture {
 public:
  struct Record {
    std::string level;  // "INFO", "WARN", ...
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // The records whose message is exactly `message`.
  std::vector<Record> with_message(const std::string& message) const;

 private:
  std::shared_ptr<std::ostringstream> out_;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  std::filesystem::path db_file() const { return dir_.path() / "data" / "state.sqlite"; }
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  RawDb& raw();
  // Adds a live owned vorle and answers its id.
  VorleId add_owned();
  VorleId add_joined();

  brennoak::testing::TempDir dir_;
  std::shared_ptr<StateStore> store_;
  std::unique_ptr<RawDb> raw_;
};

// Checks a result is an error of variant V, with the given message when one is given.
template <class V, class R>
::testing::AssertionResult fails_with(const R& result, const std::string& message = {}) {
  if (result.has_value()) return ::testing::AssertionFailure() << "succeeded";
  if (!result.error().template is<V>()) {
    return ::testing::AssertionFailure() << "failed with " << result.error().debug();
  }
  if (!message.empty() && result.error().message() != message) {
    return ::testing::AssertionFailure() << "message was: " << result.error().message();
  }
  return ::testing::AssertionSuccess();
}

// The value of a result that must succeed (a default value after a reported failure).
template <class T>
T ok(StoreResult<T> r, const char* what = "") {
  if (!r) {
    ADD_FAILURE() << what << " failed: " << r.error().debug();
    return T{};
  }
  return std::move(*r);
}
inline bool ok(const StoreResult<void>& r, const char* what = "") {
  if (!r) ADD_FAILURE() << what << " failed: " << r.error().debug();
  return r.has_value();
}

inline std::string corrupt(const std::string& text) {
  return "the database contains invalid data: " + text;
}
inline std::string inconsistent_words(std::string_view text) {
  return "inconsistent data: " + std::string(text);
}

}  // namespace brennoak::core::store::testing
