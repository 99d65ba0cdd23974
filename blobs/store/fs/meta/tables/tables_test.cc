/*
 * Exercises the metadata database on a real LMDB file, in a temporary folder of its own for each
 * test. Files in an old or foreign state are prepared with raw writes and then opened through
 * open_environment, to see which error kind and words come back. The other tests put rows in a
 * write transaction and read them back inside it, or through a snapshot after the commit. LMDB
 * does not allow one file to be open twice in a process, so a test lets go of its environment
 * before the same file is dumped or opened again.
 */
#include "blobs/store/fs/meta/tables/tables.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/encoding/compact.h"
#include "tests/support/temp_dir.h"

namespace brennoak::blobs::fs::meta {
namespace {

// Writes rows into an LMDB file directly, as another program (or an older one) would have.
void write_raw(
    const std::filesystem::path& path,
    const std::vector<std::tuple<std::string, std::string, std::vector<std::uint8_t>>>& rows) {
  MDB_env* env;
  ASSERT_EQ(mdb_env_create(&env), 0);
  // Named tables can be opened only when a limit was set before mdb_env_open; 8 leaves room for
  // the four data tables and the schema.
  mdb_env_set_maxdbs(env, 8);
  // MDB_NOSUBDIR makes the path the database file itself, with the lock file beside it under the
  // same name plus "-lock".
  ASSERT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0644), 0);
  MDB_txn* txn;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  for (const auto& [table, key, value] : rows) {
    MDB_dbi dbi;
    // MDB_CREATE also opens a table that exists, so several rows may name one table and rows can
    // be added to a database that open() made earlier.
    ASSERT_EQ(mdb_dbi_open(txn, table.c_str(), MDB_CREATE, &dbi), 0);
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{value.size(), const_cast<std::uint8_t*>(value.data())};
    // With no flags a row under the same key is replaced, which is how the type mismatch test
    // overwrites a recorded type.
    ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
  }
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
}

std::vector<std::uint8_t> varint(std::uint64_t v) {
  std::vector<std::uint8_t> out;
  encoding::encode_varint(out, v);
  return out;
}

class TablesTest : public ::testing::Test {
 protected:
  std::filesystem::path db() const { return dir_.path() / "blobs.db"; }
  std::expected<std::shared_ptr<Environment>, ActorError> open(EnvSettings s = {}) {
    return open_environment(db(), *deletes_, s);
  }
  // Must stay declared before deletes_, whose initializer reads its path.
  testing::TempDir dir_;
  std::shared_ptr<DeleteSet> deletes_ = DeleteSet::create(StorePaths{dir_.path() / "data", {}});
};

TEST_F(TablesTest, NewFileGetsFourEmptyTablesAndReopeningChangesNothing) {
  {
    // The inner scope drops this handle before dump_database opens the same file.
    auto env = open();
    ASSERT_TRUE(env) << env.error().message();
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(db()));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "blobs.db-lock"));
  auto first = dump_database(db());
  ASSERT_TRUE(first) << first.error().message();
  std::set<std::string> tables;
  for (const auto& row : *first) {
    EXPECT_EQ(row.table, "schema") << "only the schema holds rows in a new file";
    tables.insert(std::string(row.key.begin(), row.key.end()));
  }
  // One version row and one type row for each of the four tables; the empty data tables add
  // nothing to the dump.
  EXPECT_EQ(tables, (std::set<std::string>{"version", "types/blobs-0", "types/tags-0",
                                           "types/inline-data-0", "types/inline-outboard-0"}));
  {
    auto env = open();
    ASSERT_TRUE(env) << env.error().message();
  }
  auto second = dump_database(db());
  ASSERT_TRUE(second);
  // An assertion rather than an expectation, because the loop below indexes the second dump by the
  // length of the first.
  ASSERT_EQ(second->size(), first->size());
  for (std::size_t i = 0; i < first->size(); ++i) {
    EXPECT_EQ((*second)[i].key, (*first)[i].key);
    EXPECT_EQ((*second)[i].value, (*first)[i].value);
  }
}

TEST_F(TablesTest, OlderFormatsAreRefusedNamingTheirVersion) {
  // Tables from before the schema was recorded count as version 0.
  write_raw(db(), {{"blobs-0", std::string(32, 'a'), {1, 0}}});
  auto env = open();
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().kind(), ActorError::Kind::Other);
  // For this kind message() gives only the kind's name; the reason is in text().
  EXPECT_EQ(env.error().message(), "ActorError::Other");
  EXPECT_NE(env.error().text().find("migration from database format version 0 is no longer "
                                    "supported"),
            std::string::npos)
      << env.error().text();
}

TEST_F(TablesTest, RecordedVersionsOtherThanOursAreRefused) {
  struct Case {
    std::uint64_t version;
    ActorError::Kind kind;
    const char* words;
  } cases[] = {
      {0, ActorError::Kind::Other, "migration from database format version 0"},
      {kFormatVersion + 1, ActorError::Kind::Database, "newer than the version"},
  };
  for (const auto& c : cases) {
    // Each round starts without a file, so the version written is the only row in the database.
    std::filesystem::remove(db());
    std::filesystem::remove(dir_.path() / "blobs.db-lock");
    write_raw(db(), {{"schema", "version", varint(c.version)}});
    auto env = open();
    ASSERT_FALSE(env) << c.version;
    EXPECT_EQ(env.error().kind(), c.kind) << c.version;
    EXPECT_NE(env.error().chain().find(c.words), std::string::npos) << env.error().chain();
  }
}

TEST_F(TablesTest, MismatchedTableTypesAreATableError) {
  ASSERT_TRUE(open());
  // Record other value types for "blobs-0".
  std::vector<std::uint8_t> types;
  // The record is the key type's name, then 1 and 32 for a fixed width of 32, then the value
  // type's name and 0 for a variable width. The expected message shows these as "(32)" and
  // "(variable)".
  encoding::encode_text(types, "blobs::Hash");
  types.insert(types.end(), {1, 32});
  encoding::encode_text(types, "Something");
  types.push_back(0);
  write_raw(db(), {{"schema", "types/blobs-0", types}});
  auto env = open();
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().kind(), ActorError::Kind::Table);
  EXPECT_EQ(env.error().message(),
            "table error: table “blobs-0” is stored as blobs::Hash (32) -> Something (variable), "
            "not blobs::Hash (32) -> EntryState (variable)");
}

TEST_F(TablesTest, ATableWithoutRecordedTypesIsATableError) {
  // The version is the current one, so the open gets past that check and fails on the table that
  // exists without a type row.
  write_raw(db(), {{"schema", "version", varint(kFormatVersion)},
                   {"tags-0", "x", std::vector<std::uint8_t>(33, 0)}});
  auto env = open();
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().message(),
            "table error: table “tags-0” has no recorded key and value types");
}

TEST_F(TablesTest, AFileThatIsNotADatabaseIsADatabaseError) {
  // The file must not be empty: LMDB takes an empty file for a new database and would set it up.
  std::ofstream(db()) << std::string(8192, 'x');
  auto env = open();
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().kind(), ActorError::Kind::Database);
  EXPECT_TRUE(env.error().message().starts_with("database error: ")) << env.error().message();
}

TEST_F(TablesTest, ScanRangesAndKeyLimits) {
  auto env = open();
  ASSERT_TRUE(env);
  auto txn = WriteTxn::begin(*env);
  ASSERT_TRUE(txn);
  auto tables = txn->tables();
  const std::size_t max = (*env)->max_key_size();
  std::string long_a(max, 'a');
  // The last key starts with byte 0xc3, which sorts after "c" (0x63) only when bytes are compared
  // as unsigned.
  for (const std::string& k : std::vector<std::string>{"a", "ab", "b", "c", "\xc3\xa9"}) {
    ASSERT_TRUE(tables.put(TableId::Tags, slice(k), slice(k)));
  }
  ASSERT_TRUE(tables.put(TableId::Tags, slice(long_a), slice("x")));
  // One byte over the limit is refused, and so is the empty key; the key of exactly the limit
  // above is stored.
  EXPECT_FALSE(tables.put(TableId::Tags, slice(long_a + "a"), slice("x")));
  EXPECT_FALSE(tables.put(TableId::Tags, slice(""), slice("x")));

  // The bounds are slices into the by-value strings, which live until the scan returns. Each key
  // is copied out, since a row's bytes belong to the transaction.
  auto keys = [&](std::optional<std::string> from, std::optional<std::string> to) {
    std::vector<std::string> out;
    std::optional<Slice> f, t;
    if (from) f = slice(*from);
    if (to) t = slice(*to);
    auto r = tables.scan(TableId::Tags, f, t, [&](auto row) {
      EXPECT_TRUE(row);
      out.emplace_back(reinterpret_cast<const char*>(row->key.data()), row->key.size());
      return true;
    });
    EXPECT_TRUE(r);
    return out;
  };
  using V = std::vector<std::string>;
  // The long key is all "a": it follows "a", its own prefix, and precedes "ab", whose second byte
  // is larger.
  EXPECT_EQ(keys(std::nullopt, std::nullopt), (V{"a", long_a, "ab", "b", "c", "\xc3\xa9"}));
  EXPECT_EQ(keys("ab", "c"), (V{"ab", "b"}));  // from inclusive, to exclusive
  EXPECT_EQ(keys("b", std::nullopt), (V{"b", "c", "\xc3\xa9"}));
  EXPECT_EQ(keys(std::nullopt, "ab"), (V{"a", long_a}));
  EXPECT_EQ(keys("c", "b"), V{});
  EXPECT_EQ(keys("b", "b"), V{});
  // An empty lower bound works like an open one, although an empty key cannot be stored.
  EXPECT_EQ(keys("", "b"), (V{"a", long_a, "ab"}));
  // A bound longer than any key still orders correctly.
  EXPECT_EQ(keys(long_a + "a", "b"), (V{"ab"}));
  // The longest key is a prefix of this bound and so sorts below it, which keeps it in the range.
  EXPECT_EQ(keys(std::nullopt, long_a + "a"), (V{"a", long_a}));
  // Looking up a key too long to be stored is a plain miss, not an error.
  auto got = tables.get(TableId::Tags, slice(long_a + "a"));
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST_F(TablesTest, AFullMapFailsOnlyTheChildTransactionAndGrowsBeforeTheNext) {
  // Sets initial_map_size alone. Sixteen of the 16384-byte values below already equal 256 KiB, so
  // 100 rounds are ample to fill the map.
  auto env = open(EnvSettings{256 * 1024});
  ASSERT_TRUE(env);
  const std::size_t before = (*env)->map_size();
  std::vector<std::uint8_t> big(16384, 7);
  auto txn = WriteTxn::begin(*env);
  ASSERT_TRUE(txn);
  ASSERT_TRUE(txn->tables().put(TableId::Tags, slice("kept"), slice("v")));
  bool full = false;
  for (int i = 0; i < 100 && !full; ++i) {
    // After a failed write LMDB lets a transaction only be aborted. Giving each put its own child
    // confines that to the child, and the parent keeps "kept" and the earlier children's rows.
    auto child = WriteTxn::begin(*env, &*txn);
    ASSERT_TRUE(child);
    Hash h;
    h.bytes[0] = static_cast<std::uint8_t>(i);
    auto r = child->tables().put(TableId::InlineData, slice(h), big);
    if (!r) {
      EXPECT_EQ(r.error().code, MDB_MAP_FULL);
      full = true;
      child->abort();
    } else {
      ASSERT_TRUE(child->commit());
    }
  }
  ASSERT_TRUE(full);
  // The transaction has to end before the map grows: LMDB permits a resize only while the process
  // has no active transaction.
  ASSERT_TRUE(txn->commit());
  (*env)->grow_map_if_needed(true);
  EXPECT_GT((*env)->map_size(), before);
  auto snap = begin_snapshot(*env);
  ASSERT_TRUE(snap);
  auto kept = snap->tables().get(TableId::Tags, slice("kept"));
  ASSERT_TRUE(kept && *kept);
  // With a reader alive the map is left alone.
  const std::size_t grown = (*env)->map_size();
  (*env)->grow_map_if_needed(true);
  EXPECT_EQ((*env)->map_size(), grown);
}

}  // namespace
}  // namespace brennoak::blobs::fs::meta
