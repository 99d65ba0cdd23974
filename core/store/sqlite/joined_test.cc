// Received vorles, record floors, report counters, downloaded files and left-out names.
#include <gtest/gtest.h>

#include "core/store/sqlite/store_test_support.h"

namespace brennoak::core::store {
namespace {

using namespace store::testing;

// Adds nothing to StoreTest; a type of its own gives these tests their own suite name, so a test
// name can be used again under DownloadedTest. Calls go through store_, while raw() runs SQL text
// on the same database to plant rows or break them.
class JoinedTest : public StoreTest {};

TEST_F(JoinedTest, RowRoundTripsAndListsByTimeThenId) {
  // Two rows share time 7 and the third has time 1, so the list has to sort by time first and
  // settle the tie by id.
  VorleId a = new_vorle_id(), b = new_vorle_id(), c = new_vorle_id();
  JoinedVorle full = joined_row(a, 7);
  full.completed = VersionRef{3, hash_of(3)};
  full.kind = OwningProgram::Cli;
  full.name = "Holiday";
  full.paused = true;
  ASSERT_TRUE(ok(store_->add_joined_vorle(full)));
  ASSERT_TRUE(ok(store_->add_joined_vorle(joined_row(b, 7))));
  ASSERT_TRUE(ok(store_->add_joined_vorle(joined_row(c, 1))));
  EXPECT_EQ(ok(store_->joined_vorle(a)), full);
  auto list = ok(store_->list_joined_vorles());
  // An ASSERT, because the lines below index into the list and must not run on a shorter one.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].vorle_id, c);
  // Which of a and b is smaller differs from run to run, so the expected second row is worked out
  // here. This also ties the order of VorleId to the order in which the list sorts ids.
  EXPECT_EQ(list[1].vorle_id, std::min(a, b));
  EXPECT_EQ(ok(store_->joined_vorle(new_vorle_id())), std::nullopt);
  EXPECT_TRUE(fails_with<StoreError::VorleExists>(store_->add_joined_vorle(joined_row(a))));
}

TEST_F(JoinedTest, AddChecksPathThenTimeThenSeq) {
  // The row starts with all three faults at once and loses one after each refusal, so each error
  // shows which check comes next. 1 << 63 is 9223372036854775808, one more than a signed 64-bit
  // SQLite INTEGER can hold.
  JoinedVorle r = joined_row(new_vorle_id(), 1ull << 63);
  r.output_dir = "/o\xFF";
  r.completed = VersionRef{1ull << 63, hash_of(1)};
  EXPECT_TRUE(fails_with<StoreError::NonUtf8Path>(store_->add_joined_vorle(r)));
  r.output_dir = "/o";
  EXPECT_TRUE(fails_with<StoreError::TimeOutOfRange>(store_->add_joined_vorle(r)));
  r.joined_at_ms = 1;
  EXPECT_TRUE(fails_with<StoreError::SeqOutOfRange>(store_->add_joined_vorle(r)));
  // None of the refused adds may leave a row behind.
  EXPECT_TRUE(ok(store_->list_joined_vorles()).empty());
}

TEST_F(JoinedTest, ForgettingHidesTheRowUntilItIsForgotten) {
  // The second row, keep, is there to show that forgetting one vorle leaves another alone.
  VorleId id = add_joined(), keep = add_joined();
  ASSERT_TRUE(
      ok(store_->put_downloaded_files(id, {DownloadedFile{"a", "a", 1, 1, 1, hash_of(1)}})));
  ASSERT_TRUE(ok(store_->set_left_out(id, {"x"})));
  ASSERT_TRUE(ok(store_->raise_record_floor(ManifestRecord{id, 4, hash_of(4)})));
  // One claim of each kind, so that the end of the test can tell which kinds forgetting takes
  // away: download and scratch go, cache stays.
  for (const char* kind : {"download", "scratch", "cache"}) {
    raw().run("INSERT INTO space_claims VALUES (?1, ?2, 'dev:1', 5)",
              {raw_blob(id.bytes), std::string(kind)});
  }
  // Forgetting takes two calls: update_joined marks the row, then forget_joined deletes it with
  // what hangs on it. Without the mark the second call is refused.
  EXPECT_TRUE(fails_with<StoreError::Inconsistent>(
      store_->forget_joined(id),
      "inconsistent data: only a received vorle marked as being forgotten is forgotten"));
  // The refusal came before anything was deleted: the file record is still there.
  EXPECT_EQ(ok(store_->downloaded_files(id)).size(), 1u);

  // From here the row still exists, but it has moved from the ordinary list to the list of rows
  // being forgotten.
  ASSERT_TRUE(ok(store_->update_joined(id, JoinedChange{JoinedChange::Forgetting{}})));
  EXPECT_EQ(ok(store_->joined_vorle(id)), std::nullopt);
  ASSERT_EQ(ok(store_->list_joined_vorles()).size(), 1u);
  ASSERT_EQ(ok(store_->list_forgetting_vorles()).size(), 1u);
  EXPECT_EQ(ok(store_->list_forgetting_vorles())[0].vorle_id, id);
  // To every change tried here a marked row counts as missing, even to marking it a second time.
  // Work still running for the vorle therefore cannot write to a row that is about to go.
  EXPECT_TRUE(fails_with<StoreError::VorleNotFound>(
      store_->update_joined(id, JoinedChange{JoinedChange::Forgetting{}})));
  EXPECT_TRUE(fails_with<StoreError::VorleNotFound>(
      store_->update_joined(id, JoinedChange{JoinedChange::Paused{true}})));
  EXPECT_TRUE(fails_with<StoreError::VorleNotFound>(store_->set_output_dir(id, "/n")));
  EXPECT_TRUE(fails_with<StoreError::VorleNotFound>(store_->next_report_counter(id, 1)));
  EXPECT_TRUE(fails_with<StoreError::VorleNotFound>(store_->set_left_out(id, {})));
  EXPECT_TRUE(fails_with<StoreError::VorleNotFound>(
      store_->put_downloaded_file(id, DownloadedFile{"b", "b", 1, 1, 1, hash_of(1)})));
  // The id stays taken as long as the marked row exists, so the same vorle cannot be added again
  // until forget_joined has run.
  EXPECT_TRUE(fails_with<StoreError::VorleExists>(store_->add_joined_vorle(joined_row(id))));

  ASSERT_TRUE(ok(store_->forget_joined(id)));
  EXPECT_TRUE(ok(store_->downloaded_files(id)).empty());
  EXPECT_TRUE(ok(store_->left_out_names(id)).empty());
  auto claims = ok(store_->space_claims());
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].kind, ClaimKind::Cache);
  // The floor outlives the row. If the vorle is added again later, a record at or below seq 4 is
  // still refused.
  EXPECT_EQ(ok(store_->record_floor(id)), std::optional<VersionRef>(VersionRef{4, hash_of(4)}));
  EXPECT_TRUE(ok(store_->list_forgetting_vorles()).empty());
  EXPECT_TRUE(ok(store_->joined_vorle(keep)).has_value());
}

TEST_F(JoinedTest, UpdatesChangeOneColumn) {
  VorleId id = add_joined();
  // Each call carries one kind of change. The row is read after the last of them, so a change that
  // reset an earlier column would show up.
  ASSERT_TRUE(ok(store_->update_joined(id, JoinedChange{JoinedChange::Name{"Fotos"}})));
  ASSERT_TRUE(ok(store_->update_joined(id, JoinedChange{JoinedChange::Kind{OwningProgram::Cli}})));
  ASSERT_TRUE(ok(store_->update_joined(id, JoinedChange{JoinedChange::Paused{true}})));
  auto row = *ok(store_->joined_vorle(id));
  EXPECT_EQ(row.name, std::optional<std::string>("Fotos"));
  EXPECT_EQ(row.kind, OwningProgram::Cli);
  EXPECT_TRUE(row.paused);
  EXPECT_TRUE(fails_with<StoreError::VorleNotFound>(
      store_->update_joined(new_vorle_id(), JoinedChange{JoinedChange::Name{"x"}})));
}

TEST_F(JoinedTest, NewFolderClearsCompletedAndRecordsButKeepsLeftOut) {
  VorleId id = add_joined();
  // complete_download refuses a version above the record floor, so the floor has to be raised
  // first.
  ASSERT_TRUE(ok(store_->raise_record_floor(ManifestRecord{id, 2, hash_of(2)})));
  ASSERT_TRUE(ok(store_->complete_download(id, VersionRef{2, hash_of(2)})));
  ASSERT_TRUE(
      ok(store_->put_downloaded_files(id, {DownloadedFile{"a", "a", 1, 1, 1, hash_of(1)}})));
  ASSERT_TRUE(ok(store_->set_left_out(id, {"x"})));
  // The call is not skipped when the path is unchanged: choosing a folder starts the download
  // afresh, so the completed version and the file records are dropped either way.
  ASSERT_TRUE(ok(store_->set_output_dir(id, "/home/u/Received")));  // the same folder
  auto row = *ok(store_->joined_vorle(id));
  EXPECT_FALSE(row.completed.has_value());
  EXPECT_TRUE(ok(store_->downloaded_files(id)).empty());
  // The left-out names do not depend on the folder, so they survive the change.
  EXPECT_EQ(ok(store_->left_out_names(id)), std::vector<std::string>{"x"});
  EXPECT_TRUE(fails_with<StoreError::NonUtf8Path>(store_->set_output_dir(id, "/\xFF")));
  EXPECT_TRUE(fails_with<StoreError::VorleNotFound>(store_->set_output_dir(new_vorle_id(), "/n")));
}

TEST_F(JoinedTest, CompletedDownloadNeedsAnAcceptedRecord) {
  VorleId id = add_joined();
  const std::string never =
      "inconsistent data: a download completed for a record that was never accepted";
  // No floor at all: nothing was accepted, so nothing can be completed.
  EXPECT_TRUE(fails_with<StoreError::Inconsistent>(
      store_->complete_download(id, VersionRef{5, hash_of(5)}), never));
  ASSERT_TRUE(ok(store_->raise_record_floor(ManifestRecord{id, 4, hash_of(4)})));
  // A floor of 4 does not cover seq 5 either.
  EXPECT_TRUE(fails_with<StoreError::Inconsistent>(
      store_->complete_download(id, VersionRef{5, hash_of(5)}), never));
  ASSERT_TRUE(ok(store_->raise_record_floor(ManifestRecord{id, 7, hash_of(7)})));
  // The floor may have risen past the version being completed: 5 is accepted under a floor of 7,
  // as happens when a newer record arrives during a download.
  ASSERT_TRUE(ok(store_->complete_download(id, VersionRef{5, hash_of(5)})));
  EXPECT_EQ(ok(store_->joined_vorle(id))->completed,
            std::optional<VersionRef>(VersionRef{5, hash_of(5)}));
  // This seq is also above the floor, yet the answer is SeqOutOfRange: the range is checked before
  // the floor.
  EXPECT_TRUE(fails_with<StoreError::SeqOutOfRange>(
      store_->complete_download(id, VersionRef{1ull << 63, hash_of(1)})));
  // A floor can exist without a joined row, but completing needs the row as well.
  VorleId floor_only = new_vorle_id();
  ASSERT_TRUE(ok(store_->raise_record_floor(ManifestRecord{floor_only, 9, hash_of(9)})));
  EXPECT_TRUE(fails_with<StoreError::VorleNotFound>(
      store_->complete_download(floor_only, VersionRef{9, hash_of(9)})));
}

TEST_F(JoinedTest, RecordFloorOnlyRises) {
  // No joined row is added for this id; floors are kept independently of them.
  VorleId id = new_vorle_id();
  EXPECT_EQ(ok(store_->record_floor(id)), std::nullopt);
  ASSERT_TRUE(ok(store_->raise_record_floor(ManifestRecord{id, 5, hash_of(5)})));
  // An equal seq is refused like a lower one, even though the hash offered here differs from the
  // stored one.
  for (std::uint64_t seq : {5u, 4u}) {
    auto r = store_->raise_record_floor(ManifestRecord{id, seq, hash_of(1)});
    ASSERT_TRUE(fails_with<StoreError::NotNewer>(
        r, "seq " + std::to_string(seq) + " is not newer than 5, the one already stored"));
  }
  // The hash is compared too: a refused record must not replace the hash and leave the seq
  // standing.
  EXPECT_EQ(ok(store_->record_floor(id)), std::optional<VersionRef>(VersionRef{5, hash_of(5)}));
  ASSERT_TRUE(ok(store_->raise_record_floor(ManifestRecord{id, 6, hash_of(6)})));
  EXPECT_EQ(ok(store_->record_floor(id)), std::optional<VersionRef>(VersionRef{6, hash_of(6)}));
  EXPECT_TRUE(fails_with<StoreError::SeqOutOfRange>(
      store_->raise_record_floor(ManifestRecord{id, 1ull << 63, hash_of(1)})));
  // The table's own CHECK forbids this value, and the read tests it again instead of relying on
  // the schema.
  raw().exec("UPDATE record_floors SET highest_seq = -2");
  EXPECT_TRUE(
      fails_with<StoreError::Corrupt>(store_->record_floor(id), corrupt("negative highest_seq")));
  // The seq is made valid again, so the one-byte hash is the only fault left to find.
  raw().exec("UPDATE record_floors SET highest_seq = 1, manifest_hash = x'00'");
  EXPECT_TRUE(fails_with<StoreError::Corrupt>(store_->record_floor(id),
                                              corrupt("manifest_hash is not 32 bytes")));
}

TEST_F(JoinedTest, ReportCountersNeverRepeatNorFall) {
  VorleId id = add_joined();
  // The counter is the larger of the given time and the last counter plus one. The row starts at
  // 0, so the first call returns the time itself, the second adds one, and a clock set back to 5
  // still gives the next number up.
  EXPECT_EQ(ok(store_->next_report_counter(id, 1'700'000'000'000)), 1'700'000'000'000u);
  EXPECT_EQ(ok(store_->next_report_counter(id, 1'700'000'000'000)), 1'700'000'000'001u);
  EXPECT_EQ(ok(store_->next_report_counter(id, 5)), 1'700'000'000'002u);  // the clock went back
  EXPECT_TRUE(fails_with<StoreError::TimeOutOfRange>(store_->next_report_counter(id, 1ull << 63)));
  // The stored counter is the largest signed 64-bit value. The next would be 9223372036854775808,
  // which does not fit, so the call fails instead of wrapping round or repeating.
  raw().exec("UPDATE joined_vorles SET report_counter = 9223372036854775807");
  EXPECT_TRUE(fails_with<StoreError::SeqOutOfRange>(
      store_->next_report_counter(id, 1), "seq 9223372036854775808 is too large to store"));
  // A negative counter is reported as corrupt, not counted up from.
  raw().exec("UPDATE joined_vorles SET report_counter = -1");
  EXPECT_TRUE(fails_with<StoreError::Corrupt>(store_->next_report_counter(id, 1),
                                              corrupt("negative report_counter")));
  EXPECT_TRUE(
      fails_with<StoreError::VorleNotFound>(store_->next_report_counter(new_vorle_id(), 1)));
}

TEST_F(JoinedTest, StoredRowsOutsideTheRulesAreCorrupt) {
  const std::pair<const char*, std::string> cases[] = {
      {"UPDATE joined_vorles SET completed_seq = 1", corrupt("half-set completed manifest")},
      {"UPDATE joined_vorles SET completed_manifest_hash = zeroblob(32)",
       corrupt("half-set completed manifest")},
      {"UPDATE joined_vorles SET completed_seq = -1, completed_manifest_hash = zeroblob(32)",
       corrupt("negative completed_seq")},
      {"UPDATE joined_vorles SET completed_seq = 1, completed_manifest_hash = zeroblob(3)",
       corrupt("completed_manifest_hash is not 32 bytes")},
      {"UPDATE joined_vorles SET joined_at_ms = -1", corrupt("negative joined_at_ms")},
      {"UPDATE joined_vorles SET kind = 'CLI'", corrupt("kind CLI")},
      {"UPDATE joined_vorles SET kind = 'app '", corrupt("kind app ")},
  };
  // The UPDATE statements have no WHERE and would hit every row, so each case starts from one
  // fresh row and carries no damage over from the case before. The single read and both lists must
  // give the same message.
  for (const auto& [sql, message] : cases) {
    raw().exec("DELETE FROM joined_vorles");
    VorleId id = add_joined();
    raw().exec(sql);
    EXPECT_TRUE(fails_with<StoreError::Corrupt>(store_->joined_vorle(id), message)) << sql;
    EXPECT_TRUE(fails_with<StoreError::Corrupt>(store_->list_joined_vorles(), message)) << sql;
    // list_forgetting_vorles returns marked rows alone, so the broken row must be marked before
    // that list can meet it.
    raw().exec("UPDATE joined_vorles SET forgetting = 1");
    EXPECT_TRUE(fails_with<StoreError::Corrupt>(store_->list_forgetting_vorles(), message)) << sql;
  }
  raw().exec("DELETE FROM joined_vorles");
  add_joined();
  raw().exec("UPDATE joined_vorles SET vorle_id = zeroblob(31)");
  EXPECT_TRUE(fails_with<StoreError::Corrupt>(store_->list_joined_vorles(),
                                              corrupt("vorle_id is not 32 bytes")));
  // This id should pass the length check and fail the later one, that the bytes form a valid key;
  // hence the different message.
  raw().run("UPDATE joined_vorles SET vorle_id = ?1", {raw_blob(not_a_point())});
  EXPECT_TRUE(
      fails_with<StoreError::Corrupt>(store_->list_joined_vorles(), corrupt("invalid vorle_id")));
}

// The same store setup under a second suite name, for file records and left-out names.
class DownloadedTest : public StoreTest {};

DownloadedFile dfile(std::string path, std::string saved = {}) {
  // Copies path while it still holds its text; the next line moves it away. With no second
  // argument a file is saved under its own path and so does not count as moved.
  if (saved.empty()) saved = path;
  return DownloadedFile{std::move(path), std::move(saved), 10, 20, 30, hash_of(1)};
}

TEST_F(DownloadedTest, PutReplacesAndKeepsOneFilePerPlace) {
  VorleId id = add_joined();
  ASSERT_TRUE(ok(store_->put_downloaded_files(new_vorle_id(), {})));  // empty: no check at all
  // Given out of order, and returned sorted by path. Only a/x has a saved place that differs from
  // its path, so it alone appears among the moved files.
  ASSERT_TRUE(ok(store_->put_downloaded_files(id, {dfile("b"), dfile("a/x", "a/x (2)")})));
  EXPECT_EQ(ok(store_->downloaded_files(id)),
            (std::vector<DownloadedFile>{dfile("a/x", "a/x (2)"), dfile("b")}));
  EXPECT_EQ(ok(store_->moved_downloaded_files(id)),
            (std::vector<DownloadedFile>{dfile("a/x", "a/x (2)")}));
  // The clash is inside the list itself: c and d are both to be saved at z.
  EXPECT_TRUE(fails_with<StoreError::Inconsistent>(
      store_->put_downloaded_files(id, {dfile("c", "z"), dfile("d", "z")}),
      "inconsistent data: two files recorded at one place"));
  // Here the clash is with a stored row: file b already occupies the place b.
  EXPECT_TRUE(
      fails_with<StoreError::Inconsistent>(store_->put_downloaded_file(id, dfile("c", "b"))));
  // Neither refused call left anything behind, not even c, which comes before the clash in its
  // list.
  EXPECT_EQ(ok(store_->downloaded_files(id)).size(), 2u);
  // The same path replaces its row instead of adding one. File b is now saved elsewhere, so both
  // files count as moved.
  ASSERT_TRUE(ok(store_->put_downloaded_file(id, dfile("b", "b moved"))));
  EXPECT_EQ(ok(store_->moved_downloaded_files(id)).size(), 2u);
  EXPECT_TRUE(fails_with<StoreError::VorleNotFound>(
      store_->put_downloaded_files(new_vorle_id(), {dfile("a")})));
}

TEST_F(DownloadedTest, NumbersOutOfRangeFailTheListFirst) {
  VorleId id = add_joined();
  DownloadedFile big = dfile("x");
  // Both numbers are too large, and the message names the size: it is checked before mtime. Each
  // correction below brings out the next field.
  big.size = big.mtime_ns = 1ull << 63;
  auto r = store_->put_downloaded_files(id, {dfile("ok"), big});
  EXPECT_TRUE(fails_with<StoreError::ValueOutOfRange>(
      r, "file size 9223372036854775808 is too large to store"));
  big.size = 1;
  EXPECT_TRUE(fails_with<StoreError::ValueOutOfRange>(
      store_->put_downloaded_file(id, big), "mtime 9223372036854775808 is too large to store"));
  big.mtime_ns = 1, big.ctime_ns = 1ull << 63;
  EXPECT_TRUE(fails_with<StoreError::ValueOutOfRange>(store_->put_downloaded_file(id, big)));
  // The valid file "ok" stood before the bad one in the list and was not stored either.
  EXPECT_TRUE(ok(store_->downloaded_files(id)).empty());
}

TEST_F(DownloadedTest, ExistsAtOrUnderAPathOnly) {
  VorleId id = add_joined();
  ASSERT_TRUE(
      ok(store_->put_downloaded_files(id, {dfile("a/b.txt"), dfile("a.txt"), dfile("p-old")})));
  // "a" has no row of its own; it exists because a/b.txt lies under it.
  for (std::string p : {"a", "a/b.txt", "a.txt"})
    EXPECT_TRUE(ok(store_->downloaded_file_exists(id, p))) << p;
  // "a/b" and "p" are beginnings of stored paths only as text, not as folders, and a trailing
  // slash matches nothing.
  for (std::string p : {"a/b", "b", "p", "a/"})
    EXPECT_FALSE(ok(store_->downloaded_file_exists(id, p))) << p;
  ASSERT_TRUE(ok(store_->delete_downloaded_file(id, "a/b.txt")));
  // Deleting a path that was never recorded succeeds.
  ASSERT_TRUE(ok(store_->delete_downloaded_file(id, "never")));
  // With a/b.txt gone nothing lies under "a"; a.txt is a different name and does not count.
  EXPECT_FALSE(ok(store_->downloaded_file_exists(id, "a")));
  EXPECT_FALSE(ok(store_->downloaded_file_exists(new_vorle_id(), "a.txt")));
}

TEST_F(DownloadedTest, StoredRowsOutsideTheRulesAreCorrupt) {
  VorleId id = add_joined();
  const std::pair<const char*, std::string> cases[] = {
      {"UPDATE downloaded_files SET size = -1, mtime_ns = -1", corrupt("negative size")},
      {"UPDATE downloaded_files SET mtime_ns = -1", corrupt("negative mtime_ns")},
      {"UPDATE downloaded_files SET ctime_ns = -1", corrupt("negative ctime_ns")},
      {"UPDATE downloaded_files SET blob_hash = x'01'", corrupt("blob_hash is not 32 bytes")},
  };
  // The file is saved under another name so that the row shows up in both queries. The first case
  // breaks two columns and expects the size to be named.
  for (const auto& [sql, message] : cases) {
    raw().exec("DELETE FROM downloaded_files");
    ASSERT_TRUE(ok(store_->put_downloaded_files(id, {dfile("a", "moved")})));
    raw().exec(sql);
    EXPECT_TRUE(fails_with<StoreError::Corrupt>(store_->downloaded_files(id), message)) << sql;
    EXPECT_TRUE(fails_with<StoreError::Corrupt>(store_->moved_downloaded_files(id), message))
        << sql;
  }
}

TEST_F(DownloadedTest, LeftOutIsStoredInNormalFormOrRefusedWhole) {
  VorleId id = add_joined();
  // Photos already covers Photos/2020, so the longer path is dropped, and what remains comes back
  // sorted.
  ASSERT_TRUE(ok(store_->set_left_out(id, {"Photos/2020", "Photos", "Music"})));
  EXPECT_EQ(ok(store_->left_out_names(id)), (std::vector<std::string>{"Music", "Photos"}));
  // Two components are accepted above, three are not. The good name "New" comes first in each
  // list, so storing it before the refusal would show in the check after the loop.
  for (std::string bad : {"a/b/c", "", ".", "..", "a\tb", "a\\b"}) {
    EXPECT_TRUE(fails_with<StoreError::Inconsistent>(
        store_->set_left_out(id, {"New", bad}),
        "inconsistent data: a path left out is not a plain one"))
        << bad;
  }
  EXPECT_EQ(ok(store_->left_out_names(id)), (std::vector<std::string>{"Music", "Photos"}));
  // The path is bad as well, so this shows that the vorle is looked up before the names are
  // checked.
  EXPECT_TRUE(
      fails_with<StoreError::VorleNotFound>(store_->set_left_out(new_vorle_id(), {"a/b/c"})));
  // The list replaces the stored one, so an empty list clears it.
  ASSERT_TRUE(ok(store_->set_left_out(id, {})));
  EXPECT_TRUE(ok(store_->left_out_names(id)).empty());
}

}  // namespace
}  // namespace brennoak::core::store
