// Databases left at earlier versions, built by hand from the steps, with rows the steps must
// carry over.
#include "core/store/sqlite/migrations.h"

#include <gtest/gtest.h>

#include "core/store/sqlite/store_test_support.h"
#include "platform/log/log.h"

namespace brennoak::core::store {
namespace {

using namespace store::testing;
namespace fs = std::filesystem;

class OldDatabase : public ::testing::Test {
 protected:
  fs::path data() const { return dir_.path() / "data"; }
  // A database at `version`, steps 0 to version - 1 applied.
  RawDb& at_version(int version) {
    fs::create_directories(data());
    raw_ = std::make_unique<RawDb>(data() / "state.sqlite", true);
    auto steps = migration_steps();
    for (int i = 0; i < version; ++i) raw_->exec(steps[i]);
    raw_->exec("PRAGMA user_version = " + std::to_string(version));
    return *raw_;
  }
  std::shared_ptr<StateStore> open() {
    raw_.reset();
    auto s = open_state_database(data());
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s ? *s : nullptr;
  }
  brennoak::testing::TempDir dir_;
  std::unique_ptr<RawDb> raw_;
};

// Version 1: the tables of step 0, before any rebuild.
TEST_F(OldDatabase, RowsOfTheFirstTablesComeThroughEveryStep) {
  auto& raw = at_version(1);
  VorleId owned = new_vorle_id(), fresh = new_vorle_id();
  auto rec = encode_manifest_record(record_of(owned, 4));
  EXPECT_EQ(raw.run("INSERT INTO device VALUES (1, ?1, 'key-file', '/k/keys', 55)",
                    {raw_blob(node_of(3).bytes)}),
            SQLITE_OK);
  EXPECT_EQ(raw.run("INSERT INTO owned_vorles VALUES (?1, 'Fotos', '/f', 1, 4, ?2, 77)",
                    {raw_blob(owned.bytes), raw_blob(rec)}),
            SQLITE_OK);
  EXPECT_EQ(
      raw.run(
          "INSERT INTO joined_vorles (vorle_id, output_dir, joined_at_ms) VALUES (?1, '/in', 9)",
          {raw_blob(fresh.bytes)}),
      SQLITE_OK);
  LogCapture capture;
  auto store = open();
  ASSERT_TRUE(store);
  auto migrated = capture.with_message("database migrated");
  ASSERT_EQ(migrated.size(), 22u);
  EXPECT_EQ(migrated.front().fields[0].second, "2");
  EXPECT_EQ(migrated.back().fields[0].second, "23");

  auto dev = store->device();
  ASSERT_TRUE(dev.has_value() && dev->has_value());
  EXPECT_EQ((*dev)->node_id, node_of(3));
  EXPECT_EQ((*dev)->secret_backend, SecretBackend::key_file("/k/keys"));
  EXPECT_EQ((*dev)->created_at_ms, 55u);
  EXPECT_FALSE(ok(store->old_keys_left()));
  EXPECT_FALSE(ok(store->read_local_network_explained()));

  auto v = store->owned_vorle(owned);
  ASSERT_TRUE(v.has_value() && v->has_value()) << (v ? "none" : v.error().message());
  EXPECT_EQ((*v)->name, "Fotos");
  EXPECT_EQ((*v)->last_signed_seq, 4u);
  EXPECT_EQ((*v)->latest_record, record_of(owned, 4));
  EXPECT_EQ((*v)->kind, OwningProgram::Cli);  // no drive size: the companion program's
  EXPECT_TRUE((*v)->sharing_wanted);
  EXPECT_FALSE((*v)->latest_partial);
  EXPECT_FALSE((*v)->node_id.has_value());

  auto j = store->joined_vorle(fresh);
  ASSERT_TRUE(j.has_value() && j->has_value());
  EXPECT_EQ((*j)->output_dir, "/in");
  EXPECT_EQ((*j)->kind, OwningProgram::Cli);
  EXPECT_FALSE((*j)->paused);
}

TEST_F(OldDatabase, VersionOneFloorComesFromTheReceivedVorleAndCompletedStartsEmpty) {
  auto& raw = at_version(1);
  VorleId seen = new_vorle_id(), unseen = new_vorle_id();
  raw.run("INSERT INTO joined_vorles VALUES (?1, '/a', 7, ?2, 5)",
          {raw_blob(seen.bytes), raw_blob(hash_of(9).bytes)});
  raw.run("INSERT INTO joined_vorles VALUES (?1, '/b', NULL, NULL, 6)", {raw_blob(unseen.bytes)});
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(ok(store->record_floor(seen)), std::optional<VersionRef>(VersionRef{7, hash_of(9)}));
  EXPECT_EQ(ok(store->record_floor(unseen)), std::optional<VersionRef>{});
  auto list = store->list_joined_vorles();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_FALSE((*list)[0].completed.has_value());
  EXPECT_FALSE((*list)[1].completed.has_value());
}

TEST_F(OldDatabase, VersionTenDriveSizeMarksTheVorleAsTheApplications) {
  auto& raw = at_version(10);
  VorleId app = new_vorle_id(), cli = new_vorle_id();
  raw.run("INSERT INTO owned_vorles VALUES (?1, 'A', '/a', 1, 0, NULL, 1, 4096, NULL, 0)",
          {raw_blob(app.bytes)});
  raw.run("INSERT INTO owned_vorles VALUES (?1, 'C', '/c', 1, 0, NULL, 2, NULL, 'D', 1)",
          {raw_blob(cli.bytes)});
  auto store = open();
  ASSERT_TRUE(store);
  auto list = store->list_owned_vorles();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].kind, OwningProgram::App);
  EXPECT_EQ((*list)[1].kind, OwningProgram::Cli);
  EXPECT_EQ((*list)[1].drive_letter, std::optional<char32_t>(U'D'));
  EXPECT_TRUE((*list)[1].latest_partial);
}

TEST_F(OldDatabase, VersionSeventeenSavedAsIsThePathAndStaysUniquePerVorle) {
  auto& raw = at_version(17);
  VorleId id = new_vorle_id();
  raw.run("INSERT INTO joined_vorles (vorle_id, output_dir, joined_at_ms) VALUES (?1, '/o', 1)",
          {raw_blob(id.bytes)});
  for (std::string p : {"a.txt", "d/b.txt"}) {
    EXPECT_EQ(raw.run("INSERT INTO downloaded_files VALUES (?1, ?2, 1, 2, 3, ?3)",
                      {raw_blob(id.bytes), p, raw_blob(hash_of(1).bytes)}),
              SQLITE_OK);
  }
  auto store = open();
  ASSERT_TRUE(store);
  auto files = store->downloaded_files(id);
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 2u);
  for (const auto& f : *files) EXPECT_EQ(f.saved_as, f.path);
  RawDb check(data() / "state.sqlite", true);
  EXPECT_EQ(
      check.run("UPDATE downloaded_files SET saved_as = 'a.txt' WHERE path = 'd/b.txt'") & 0xFF,
      SQLITE_CONSTRAINT);
}

TEST_F(OldDatabase, VersionTwentyDropsCacheClaimsAndKeepsTheOthers) {
  auto& raw = at_version(20);
  VorleId a = new_vorle_id(), b = new_vorle_id();
  for (auto [id, kind] : {std::pair{a, "cache"}, {a, "download"}, {b, "scratch"}, {b, "cache"}}) {
    EXPECT_EQ(raw.run("INSERT INTO space_claims VALUES (?1, ?2, 'dev:1', 10)",
                      {raw_blob(id.bytes), std::string(kind)}),
              SQLITE_OK);
  }
  auto store = open();
  ASSERT_TRUE(store);
  auto claims = store->space_claims();
  ASSERT_TRUE(claims.has_value());
  std::vector<std::pair<VorleId, ClaimKind>> got;
  for (auto& c : *claims) got.emplace_back(c.vorle_id, c.kind);
  std::vector<std::pair<VorleId, ClaimKind>> want{{a, ClaimKind::Download},
                                                  {b, ClaimKind::Scratch}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(OldDatabase, VersionFiveRunsStepsFiveToTwentyTwoInOrderEachCommitted) {
  auto& raw = at_version(5);
  raw.run("INSERT INTO device VALUES (1, ?1, 'secret-service', NULL, 3)",
          {raw_blob(node_of(1).bytes)});
  LogCapture capture;
  auto store = open();
  ASSERT_TRUE(store);
  auto migrated = capture.with_message("database migrated");
  ASSERT_EQ(migrated.size(), 18u);
  for (std::size_t i = 0; i < migrated.size(); ++i) {
    EXPECT_EQ(migrated[i].fields[0].second, std::to_string(6 + i));
  }
  auto dev = store->device();
  ASSERT_TRUE(dev.has_value() && dev->has_value());
  EXPECT_EQ((*dev)->secret_backend.kind, SecretBackend::Kind::SecretService);
}

// The final schema's constraints, as a companion program writing the file meets them.
TEST_F(OldDatabase, FinalSchemaRefusesWhatItsChecksAndForeignKeysForbid) {
  auto store = open();
  ASSERT_TRUE(store);
  RawDb raw(data() / "state.sqlite", true);
  raw.exec("PRAGMA foreign_keys = 1");
  VorleId o = new_vorle_id(), j = new_vorle_id();
  ASSERT_EQ(raw.run("INSERT INTO owned_vorles (vorle_id, name, root_path, cipher, created_at_ms) "
                    "VALUES (?1, 'n', '/r', 1, 1)",
                    {raw_blob(o.bytes)}),
            SQLITE_OK);
  ASSERT_EQ(
      raw.run("INSERT INTO joined_vorles (vorle_id, output_dir, joined_at_ms) VALUES (?1, '/o', 1)",
              {raw_blob(j.bytes)}),
      SQLITE_OK);
  auto report = [&](std::string state, RawValue percent, RawValue reason, std::int64_t first,
                    std::int64_t received) {
    return raw.run(
        "INSERT OR REPLACE INTO reader_reports VALUES (?1, ?2, 1, 1, ?3, ?4, ?5, 1, 'linux', NULL, "
        "?6, ?7, 0)",
        {raw_blob(o.bytes), raw_blob(hash_of(1).bytes), state, percent, reason, first, received});
  };
  EXPECT_EQ(report("paused", std::int64_t{5}, {}, 1, 1) & 0xFF, SQLITE_CONSTRAINT);
  EXPECT_EQ(report("downloading", {}, {}, 1, 1) & 0xFF, SQLITE_CONSTRAINT);
  EXPECT_EQ(report("downloading", std::int64_t{100}, {}, 1, 1) & 0xFF, SQLITE_CONSTRAINT);
  EXPECT_EQ(report("waiting", {}, std::string("no_room"), 5, 4) & 0xFF, SQLITE_CONSTRAINT);
  EXPECT_EQ(report("waiting", {}, std::string("no_room"), 4, 5), SQLITE_OK);
  EXPECT_EQ(raw.run("INSERT INTO owned_files VALUES (?1, 'f', 1, 1, 1, ?2, NULL)",
                    {raw_blob(o.bytes), raw_blob(hash_of(2).bytes)}),
            SQLITE_OK);
  EXPECT_EQ(raw.run("INSERT INTO joined_left_out VALUES (?1, 'x')", {raw_blob(j.bytes)}),
            SQLITE_OK);
  EXPECT_EQ(raw.run("DELETE FROM owned_vorles WHERE vorle_id = ?1", {raw_blob(o.bytes)}) & 0xFF,
            SQLITE_CONSTRAINT);
  EXPECT_EQ(raw.run("DELETE FROM joined_vorles WHERE vorle_id = ?1", {raw_blob(j.bytes)}) & 0xFF,
            SQLITE_CONSTRAINT);
  EXPECT_EQ(raw.run("INSERT INTO device (id, secret_backend, created_at_ms, old_keys_left) "
                    "VALUES (1, 'keychain', 1, 1)") &
                0xFF,
            SQLITE_CONSTRAINT);
  EXPECT_EQ(raw.run("INSERT INTO device (id, secret_backend, key_file_path, created_at_ms) "
                    "VALUES (1, 'key-file', NULL, 1)") &
                0xFF,
            SQLITE_CONSTRAINT);
  EXPECT_EQ(raw.run("INSERT INTO device (id, secret_backend, key_file_path, created_at_ms) "
                    "VALUES (1, 'secret-service', '/k', 1)") &
                0xFF,
            SQLITE_CONSTRAINT);
  EXPECT_EQ(raw.run("INSERT INTO device (id, secret_backend, created_at_ms, old_keys_left) "
                    "VALUES (1, 'protected-keychain', 1, 1)"),
            SQLITE_OK);
}

// The steps may commit without waiting for the disk, but the connection the store goes on with
// keeps the durability it was opened with, whether the migration ended current or failed.
TEST(MigrationDurability, ConnectionKeepsItsSyncSettingAfterTheSteps) {
  struct Case {
    const char* journal;
    int synchronous;
    bool failing_step;
  } cases[] = {
      {"WAL", 2, false}, {"WAL", 3, false}, {"WAL", 1, false},
      {"WAL", 2, true},  {"DELETE", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.journal) + " synchronous " + std::to_string(c.synchronous) +
                 (c.failing_step ? " failing" : ""));
    brennoak::testing::TempDir dir;
    RawDb raw(dir.path() / "state.sqlite", true);
    raw.exec(std::string("PRAGMA journal_mode = ") + c.journal);
    if (c.failing_step) {
      auto steps = migration_steps();
      for (int i = 0; i < 12; ++i) raw.exec(steps[i]);
      raw.exec("PRAGMA user_version = 12");
      // Step 12 makes this table; finding it already there makes the step fail.
      raw.exec("CREATE TABLE space_claims (x INTEGER)");
    }
    raw.exec("PRAGMA synchronous = " + std::to_string(c.synchronous));
    auto migrated = migrate_state_database(raw.db());
    EXPECT_EQ(migrated.has_value(), !c.failing_step);
    EXPECT_EQ(raw.scalar("PRAGMA user_version"), c.failing_step ? 12 : 23);
    EXPECT_EQ(raw.scalar("PRAGMA synchronous"), c.synchronous);
    EXPECT_EQ(sqlite3_get_autocommit(raw.db()), 1);
  }
}

}  // namespace
}  // namespace brennoak::core::store
