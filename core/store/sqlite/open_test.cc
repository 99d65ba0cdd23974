#include "core/store/sqlite/open.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "core/store/sqlite/migrations.h"
#include "core/store/sqlite/store_test_support.h"
#include "platform/log/log.h"

namespace brennoak::core::store {
namespace {

using namespace store::testing;
namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Table name → (strict, without rowid, columns in order).
struct TableShape {
  bool without_rowid;
  std::vector<std::string> columns;
};

const std::map<std::string, TableShape> kFinalTables = {
    {"device",
     {false,
      {"id", "node_id", "secret_backend", "key_file_path", "created_at_ms", "receiver_name",
       "local_network_explained", "old_keys_left"}}},
    {"owned_vorles",
     {false,
      {"vorle_id", "name", "root_path", "cipher", "last_signed_seq", "latest_record",
       "created_at_ms", "drive_letter", "latest_partial", "node_id", "kind", "image_path",
       "sharing_wanted", "removing"}}},
    {"joined_vorles",
     {false,
      {"vorle_id", "output_dir", "completed_seq", "completed_manifest_hash", "joined_at_ms", "kind",
       "name", "paused", "forgetting", "report_counter"}}},
    {"record_floors", {false, {"vorle_id", "highest_seq", "manifest_hash"}}},
    {"owned_files",
     {true, {"vorle_id", "path", "size", "mtime_ns", "ctime_ns", "blob_hash", "plaintext_hash"}}},
    {"downloaded_files",
     {true, {"vorle_id", "path", "size", "mtime_ns", "ctime_ns", "blob_hash", "saved_as"}}},
    {"linked_entries", {true, {"vorle_id", "name", "path", "is_dir", "disk", "added_at_ms"}}},
    {"space_claims", {true, {"vorle_id", "kind", "disk", "bytes"}}},
    {"retired_vorles", {true, {"vorle_id", "replaced_by", "retired_at_ms"}}},
    {"joined_left_out", {true, {"vorle_id", "name"}}},
    {"reader_reports",
     {true,
      {"vorle_id", "reader_id", "counter", "seq", "state", "percent", "reason", "everything",
       "kind", "name", "first_ms", "received_ms", "hidden"}}},
};

TEST(OpenStateDatabase, NewFolderGetsPrivateModeWalAndTheWholeSchema) {
  brennoak::testing::TempDir dir;
  fs::path data = dir.path() / "a" / "b" / "data";
  LogCapture capture;
  auto store = open_state_database(data);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ(mode_of(data), 0700u);

  auto migrated = capture.with_message("database migrated");
  ASSERT_EQ(migrated.size(), 23u);
  for (std::size_t i = 0; i < migrated.size(); ++i) {
    EXPECT_EQ(migrated[i].target, "brennoak_core::store::sqlite::migrations");
    EXPECT_EQ(migrated[i].level, "INFO");
    ASSERT_EQ(migrated[i].fields.size(), 1u);
    EXPECT_EQ(migrated[i].fields[0],
              (std::pair<std::string, std::string>{"version", std::to_string(i + 1)}));
  }
  EXPECT_TRUE(capture.with_message("database is not in WAL mode").empty());

  RawDb raw(data / "state.sqlite", true);
  EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.scalar("PRAGMA user_version"), 23);
  std::map<std::string, std::vector<std::string>> tables;
  for (auto& row : raw.rows("SELECT name, strict, wr FROM pragma_table_list WHERE schema = 'main' "
                            "AND name NOT LIKE 'sqlite_%'")) {
    const auto& name = row[0];
    ASSERT_TRUE(kFinalTables.contains(name)) << name;
    EXPECT_EQ(row[1], "1") << name << " is STRICT";
    EXPECT_EQ(row[2], kFinalTables.at(name).without_rowid ? "1" : "0") << name;
    for (auto& col : raw.rows("SELECT name FROM pragma_table_info('" + name + "')")) {
      tables[name].push_back(col[0]);
    }
  }
  ASSERT_EQ(tables.size(), kFinalTables.size());
  for (const auto& [name, shape] : kFinalTables) EXPECT_EQ(tables[name], shape.columns) << name;
  auto indexes = raw.rows(
      "SELECT name, tbl_name FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL "
      "ORDER BY name");
  EXPECT_EQ(indexes, (std::vector<std::vector<std::string>>{
                         {"downloaded_files_saved_as", "downloaded_files"},
                         {"owned_vorles_node_id", "owned_vorles"},
                         {"reader_reports_by_time", "reader_reports"}}));
}

TEST(OpenStateDatabase, ExistingFolderBecomesPrivateAndCurrentFileRunsNoStep) {
  brennoak::testing::TempDir dir;
  fs::path data = dir.path() / "data";
  fs::create_directory(data);
  ::chmod(data.c_str(), 0755);
  ASSERT_TRUE(open_state_database(data).has_value());
  ::chmod(data.c_str(), 0755);
  LogCapture capture;
  auto again = open_state_database(data);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_TRUE(capture.with_message("database migrated").empty());
}

TEST(OpenStateDatabase, FolderThatCannotBeMadeIsAnIoError) {
  brennoak::testing::TempDir dir;
  fs::path file = dir.path() / "plain-file";
  std::ofstream(file) << "x";
  auto r = open_state_database(file / "data");
  ASSERT_FALSE(r.has_value());
  auto io = std::get_if<OpenError::Io>(&r.error().value);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->path, file / "data");
  EXPECT_EQ(r.error().message(),
            "I/O error on " + (file / "data").string() + ": " + io->source.message());
}

// Databases this version must not touch: a newer schema, or a negative version that no program
// of this system writes. Each is refused before anything is written, in either journal mode.
TEST(OpenStateDatabase, NewerOrNegativeVersionIsRefusedAndLeftByteForByte) {
  struct Case {
    int version;
    bool wal;
    std::string message;
  };
  const Case cases[] = {
      {24, false,
       "the database was made by a newer version of Brennoak (schema 24, this version knows up "
       "to 23); update Brennoak"},
      {30, true,
       "the database was made by a newer version of Brennoak (schema 30, this version knows up "
       "to 23); update Brennoak"},
      {-1, false, "the database contains invalid data: negative user_version -1"},
      {-7, true, "the database contains invalid data: negative user_version -7"},
  };
  for (const auto& c : cases) {
    brennoak::testing::TempDir dir;
    fs::path data = dir.path() / "data";
    fs::create_directory(data);
    {
      RawDb raw(data / "state.sqlite", true);
      if (c.wal) raw.exec("PRAGMA journal_mode = WAL");
      raw.exec("CREATE TABLE future (x INTEGER); INSERT INTO future VALUES (1);");
      raw.exec("PRAGMA user_version = " + std::to_string(c.version));
    }
    std::string before = read_file(data / "state.sqlite");
    LogCapture capture;
    auto r = open_state_database(data);
    ASSERT_FALSE(r.has_value()) << c.version;
    EXPECT_EQ(r.error().message(), c.message);
    auto e = std::get_if<StoreError>(&r.error().value);
    ASSERT_NE(e, nullptr);
    if (c.version > 23) {
      auto n = e->get<StoreError::NewerDatabase>();
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(n->found, c.version);
      EXPECT_EQ(n->supported, 23);
    } else {
      EXPECT_TRUE(e->is<StoreError::Corrupt>());
    }
    EXPECT_EQ(read_file(data / "state.sqlite"), before) << c.version;
    EXPECT_TRUE(capture.with_message("database migrated").empty());
  }
}

TEST(OpenStateDatabase, FailedStepStopsThereKeepingEarlierSteps) {
  brennoak::testing::TempDir dir;
  fs::path data = dir.path() / "data";
  fs::create_directory(data);
  {
    RawDb raw(data / "state.sqlite", true);
    auto steps = migration_steps();
    for (int i = 0; i < 12; ++i) raw.exec(steps[i]);
    raw.exec("PRAGMA user_version = 12");
    // Step 12 makes this table; finding it already there makes the step fail.
    raw.exec("CREATE TABLE space_claims (x INTEGER)");
  }
  LogCapture capture;
  auto r = open_state_database(data);
  ASSERT_FALSE(r.has_value());
  auto e = std::get_if<StoreError>(&r.error().value);
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->is<StoreError::Sqlite>()) << e->debug();
  EXPECT_EQ(e->message(), "database error: table space_claims already exists");
  ASSERT_TRUE(e->source().has_value());
  EXPECT_TRUE(capture.with_message("database migrated").empty());
  RawDb raw(data / "state.sqlite", true);
  EXPECT_EQ(raw.scalar("PRAGMA user_version"), 12);
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM sqlite_schema WHERE name = 'linked_entries'"), 1);
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM pragma_table_info('space_claims')"), 1);
}

// With URI names switched on, "file:..." must still name a folder, never a URI.
TEST(OpenStateDatabase, FolderNamedLikeAUriStaysAFolder) {
  brennoak::testing::TempDir dir;
  fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path());
  for (std::string name : {"file:data", "file:mem?mode=memory", "file::memory:"}) {
    auto r = open_state_database(name);
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error().message();
    auto id = new_vorle_id();
    ASSERT_TRUE((*r)->add_owned_vorle(owned_row(id)).has_value());
    r->reset();
    EXPECT_TRUE(fs::is_regular_file(dir.path() / name / "state.sqlite")) << name;
    RawDb raw(dir.path() / name / "state.sqlite", true);
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM owned_vorles"), 1) << name;
  }
  fs::current_path(old_cwd);
  // No file was made anywhere else.
  std::size_t entries = 0;
  for (auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 3u);
}

// Several processes open one new folder at the same moment: every step is applied once, by
// whichever holds the write lock, and every process ends with the current schema.
TEST(OpenStateDatabase, ProcessesOpeningOneNewFolderTogetherApplyEachStepOnce) {
  brennoak::testing::TempDir dir;
  fs::path data = dir.path() / "data";
  constexpr int kProcesses = 6;
  int pipes[kProcesses][2];
  pid_t pids[kProcesses];
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  for (int i = 0; i < kProcesses; ++i) {
    ASSERT_EQ(::pipe(pipes[i]), 0);
    pids[i] = ::fork();
    ASSERT_GE(pids[i], 0);
    if (pids[i] == 0) {
      ::close(go[1]);
      char c;
      (void)!::read(go[0], &c, 1);  // start together
      std::string versions;
      int status = 0;
      {
        LogCapture capture;
        auto r = open_state_database(data);
        if (!r) {
          status = 1;
          std::fprintf(stderr, "open failed: %s\n", r.error().message().c_str());
        }
        for (auto& rec : capture.with_message("database migrated")) {
          versions += rec.fields[0].second + "\n";
        }
      }
      (void)!::write(pipes[i][1], versions.data(), versions.size());
      ::_exit(status);
    }
    ::close(pipes[i][1]);
  }
  ::close(go[0]);
  ::close(go[1]);  // releases every child at once
  std::multiset<int> applied;
  for (int i = 0; i < kProcesses; ++i) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(pipes[i][0], buf, sizeof buf)) > 0)
      out.append(buf, static_cast<std::size_t>(n));
    ::close(pipes[i][0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pids[i], &status, 0), pids[i]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process " << i;
    std::size_t pos = 0;
    while (pos < out.size()) {
      auto nl = out.find('\n', pos);
      applied.insert(std::stoi(out.substr(pos, nl - pos)));
      pos = nl + 1;
    }
  }
  std::multiset<int> once;
  for (int v = 1; v <= 23; ++v) once.insert(v);
  EXPECT_EQ(applied, once);
  RawDb raw(data / "state.sqlite", true);
  EXPECT_EQ(raw.scalar("PRAGMA user_version"), 23);
}

}  // namespace
}  // namespace brennoak::core::store
