/*
 * Checks the store's owned vorles from the first insert through signing, renaming and relinking to
 * the final delete. Calls go through store_, while raw() runs SQL directly, to plant rows or
 * damage that the store's methods would refuse and to look at tables without their filters. Most
 * refusals are compared by error type and often by exact text, so rewording a message breaks tests
 * here. Several tests follow a refused call with a read, to show that nothing was written.
 */
#include <gtest/gtest.h>

#include "core/store/sqlite/store_test_support.h"

namespace brennoak::core::store {
namespace {

using namespace store::testing;

class OwnedTest : public StoreTest {};

// Sets every optional field, so each nullable column is written and read back with a real value
// rather than NULL.
TEST_F(OwnedTest, RowRoundTripsWithEveryFieldAndListsInOrder) {
  VorleId a = new_vorle_id(), b = new_vorle_id(), c = new_vorle_id();
  OwnedVorle full = owned_row(a, 50);
  full.name = "Ferien 2024";
  full.cipher = CipherId::None;
  // The seq and the record's seq must agree, and the record must carry the id of a, or the row
  // would be refused before it is stored.
  full.last_signed_seq = 9;
  full.latest_record = record_of(a, 9);
  full.drive_letter = U'Q';
  full.latest_partial = true;
  full.node_id = node_of(8);
  full.kind = OwningProgram::Cli;
  full.image_path = "/images/a.img";
  full.sharing_wanted = false;
  ASSERT_TRUE(ok(store_->add_owned_vorle(full)));
  // Added second but created at 10, so it has to be listed first. The rows a and c share the time
  // 50, which leaves their order to the id.
  ASSERT_TRUE(ok(store_->add_owned_vorle(owned_row(b, 10))));
  ASSERT_TRUE(ok(store_->add_owned_vorle(owned_row(c, 50))));
  EXPECT_EQ(ok(store_->owned_vorle(a)), full);
  auto list = ok(store_->list_owned_vorles());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].vorle_id, b);  // by created_at_ms, then id bytes
  // The test does not fix which of the two ids is smaller, so the expected order is worked out
  // from the ids themselves.
  EXPECT_EQ(list[1].vorle_id, std::min(a, c));
  EXPECT_EQ(list[2].vorle_id, std::max(a, c));
  // An id that was never added gives an empty optional, not an error.
  EXPECT_EQ(ok(store_->owned_vorle(new_vorle_id())), std::nullopt);
}

// Runs each bad row through both ways of writing a whole row, add_owned_vorle and replace_link,
// and expects the same message from both.
TEST_F(OwnedTest, WrittenRowsMustKeepTheirRules) {
  VorleId id = new_vorle_id();
  struct Case {
    const char* what;
    OwnedVorle row;
    std::string message;
  };
  // Starts from a row built by owned_row and applies one change, so that each case differs from it
  // in just the named respect.
  auto with = [&](auto change) {
    OwnedVorle r = owned_row(id);
    change(r);
    return r;
  };
  // The first case also has a seq without a record, so it pins that the range check runs first.
  // Its 9223372036854775808 is 2^63, one above the largest signed 64-bit integer. In the two path
  // cases the invalid byte appears in the message as EF BF BD, the UTF-8 form of the replacement
  // character.
  const Case cases[] = {
      {"seq too large", with([&](auto& r) { r.last_signed_seq = 1ull << 63; }),
       "seq 9223372036854775808 is too large to store"},
      {"lower-case letter", with([](auto& r) { r.drive_letter = U'a'; }),
       "inconsistent data: a drive letter must be A to Z"},
      {"letter outside ASCII", with([](auto& r) { r.drive_letter = U'\u00C4'; }),
       "inconsistent data: a drive letter must be A to Z"},
      {"time too large", with([](auto& r) { r.created_at_ms = 1ull << 63; }),
       "time 9223372036854775808 ms is too large to store"},
      {"root not UTF-8", with([](auto& r) { r.root_path = "/x\xC3"; }),
       "path is not valid UTF-8: /x\xEF\xBF\xBD"},
      {"signed without record", with([](auto& r) { r.last_signed_seq = 5; }),
       "inconsistent data: a vorle that has signed must keep its latest record"},
      {"record of another vorle", with([&](auto& r) {
         r.last_signed_seq = 5;
         r.latest_record = record_of(new_vorle_id(), 5);
       }),
       "inconsistent data: record belongs to another vorle"},
      {"record seq differs", with([&](auto& r) {
         r.last_signed_seq = 5;
         r.latest_record = record_of(id, 4);
       }),
       "inconsistent data: record seq differs from last_signed_seq"},
      {"image not UTF-8", with([](auto& r) { r.image_path = "/i\xFF"; }),
       "path is not valid UTF-8: /i\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto r = store_->add_owned_vorle(c.row);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    // A fresh live vorle to replace, so the failure can only come from the new row. The refused
    // call must leave it in place, which the count after the loop relies on.
    VorleId old = add_owned();
    OwnedVorle relinked = c.row;
    relinked.vorle_id = id;
    auto l = store_->replace_link(old, relinked, 1);
    ASSERT_FALSE(l.has_value()) << c.what;
    EXPECT_EQ(l.error().message(), c.message) << c.what;
  }
  // Each of the nine cases added one old vorle and had its bad row refused twice, so exactly nine
  // rows remain. A bad row that got in, or an old one lost in a failed relink, would change the
  // count.
  EXPECT_TRUE(ok(store_->list_owned_vorles()).size() == std::size(cases));
  EXPECT_EQ(ok(store_->owned_vorle(id)), std::nullopt);
  // The other side of the limit: 2^63 - 1 is the largest seq that fits, and it comes back
  // unchanged.
  OwnedVorle max = owned_row(id);
  max.last_signed_seq = 0x7FFFFFFFFFFFFFFF;
  max.latest_record = record_of(id, 0x7FFFFFFFFFFFFFFF);
  ASSERT_TRUE(ok(store_->add_owned_vorle(max)));
  EXPECT_EQ(ok(store_->owned_vorle(id))->last_signed_seq, 0x7FFFFFFFFFFFFFFFu);
}

TEST_F(OwnedTest, AnyConstraintOnInsertIsVorleExists) {
  VorleId id = add_owned();
  EXPECT_TRUE(fails_with<StoreError::VorleExists>(store_->add_owned_vorle(owned_row(id)),
                                                  "this vorle is already in the database"));
  // The mark hides the row from reads but does not free its id; that takes finish_removal.
  ASSERT_TRUE(ok(store_->mark_removing(id)));
  EXPECT_TRUE(fails_with<StoreError::VorleExists>(store_->add_owned_vorle(owned_row(id))));
  // Two vorles may not share their own node id.
  OwnedVorle a = owned_row(new_vorle_id()), b = owned_row(new_vorle_id());
  // Both rows have new vorle ids, so only the shared node id can make the second insert fail.
  a.node_id = b.node_id = node_of(1);
  ASSERT_TRUE(ok(store_->add_owned_vorle(a)));
  EXPECT_TRUE(fails_with<StoreError::VorleExists>(store_->add_owned_vorle(b)));
}

// Each setter is tried on a live row, then with bad values, then on a vorle that is unknown and on
// one being removed.
TEST_F(OwnedTest, SingleColumnUpdatesNeedALiveRow) {
  VorleId id = add_owned();
  ASSERT_TRUE(ok(store_->set_root_path(id, "/new/root")));
  ASSERT_TRUE(ok(store_->set_drive_letter(id, U'Z')));
  ASSERT_TRUE(ok(store_->rename_owned(id, "Photos")));  // the same name counts as a change
  ASSERT_TRUE(ok(store_->set_sharing_wanted(id, false)));
  ASSERT_TRUE(ok(store_->set_image_path(id, "/img")));
  auto row = *ok(store_->owned_vorle(id));
  EXPECT_EQ(row.root_path, "/new/root");
  EXPECT_EQ(row.drive_letter, std::optional<char32_t>(U'Z'));
  EXPECT_FALSE(row.sharing_wanted);
  EXPECT_EQ(row.image_path, std::optional<std::filesystem::path>("/img"));
  // Clearing the letter must store NULL, not empty text, so the column is read directly. The table
  // holds a single row, which is why the query needs no WHERE.
  ASSERT_TRUE(ok(store_->set_drive_letter(id, std::nullopt)));
  EXPECT_EQ(raw().text("SELECT drive_letter IS NULL FROM owned_vorles"), "1");

  // The vorle is still live here, so these errors come from the values and not from a missing row.
  EXPECT_TRUE(fails_with<StoreError::Inconsistent>(store_->set_drive_letter(id, U'a')));
  EXPECT_TRUE(fails_with<StoreError::NonUtf8Path>(store_->set_root_path(id, "/\xFF")));
  EXPECT_TRUE(fails_with<StoreError::NonUtf8Path>(store_->set_image_path(id, "/\xFF")));

  VorleId unknown = new_vorle_id();
  ASSERT_TRUE(ok(store_->mark_removing(id)));
  // The row of id is still in the table, yet it must be answered just like an id that was never
  // added. The last check in the loop also shows that a second mark_removing fails.
  for (const VorleId& v : {unknown, id}) {
    EXPECT_TRUE(fails_with<StoreError::VorleNotFound>(store_->set_root_path(v, "/r"),
                                                      "this vorle is not in the database"));
    EXPECT_TRUE(fails_with<StoreError::VorleNotFound>(store_->set_drive_letter(v, U'A')));
    EXPECT_TRUE(fails_with<StoreError::VorleNotFound>(store_->rename_owned(v, "n")));
    EXPECT_TRUE(fails_with<StoreError::VorleNotFound>(store_->set_sharing_wanted(v, true)));
    EXPECT_TRUE(fails_with<StoreError::VorleNotFound>(store_->set_image_path(v, "/i")));
    EXPECT_TRUE(fails_with<StoreError::VorleNotFound>(store_->mark_removing(v)));
  }
}

TEST_F(OwnedTest, SignedVersionsOnlyGoUp) {
  VorleId id = add_owned();
  ASSERT_TRUE(ok(store_->record_signed_version(record_of(id, 6), false)));
  // The last argument marks the version as partial, and the row must take over that flag together
  // with the seq and the record.
  ASSERT_TRUE(ok(store_->record_signed_version(record_of(id, 7, 9), true)));
  auto row = *ok(store_->owned_vorle(id));
  EXPECT_EQ(row.last_signed_seq, 7u);
  EXPECT_EQ(row.latest_record, record_of(id, 7, 9));
  EXPECT_TRUE(row.latest_partial);
  // 7 equals the stored seq and 3 lies below it; both are refused, because the condition is
  // strictly greater. These records are built with 1 where the stored one was built with 9, so the
  // comparison after the loop would notice an overwrite.
  for (std::uint64_t seq : {7u, 3u}) {
    auto r = store_->record_signed_version(record_of(id, seq, 1), false);
    ASSERT_TRUE(fails_with<StoreError::NotNewer>(
        r, "seq " + std::to_string(seq) + " is not newer than 7, the one already stored"));
    EXPECT_EQ(r.error().get<StoreError::NotNewer>()->stored, 7u);
  }
  EXPECT_EQ(ok(store_->owned_vorle(id))->latest_record, record_of(id, 7, 9));
  // Refused by the range check before any statement runs.
  EXPECT_TRUE(fails_with<StoreError::SeqOutOfRange>(
      store_->record_signed_version(record_of(id, 1ull << 63), false)));
  EXPECT_TRUE(fails_with<StoreError::VorleNotFound>(
      store_->record_signed_version(record_of(new_vorle_id(), 1), false)));
  // Seq 8 would be accepted on a live row, so the refusal can only come from the mark.
  ASSERT_TRUE(ok(store_->mark_removing(id)));
  EXPECT_TRUE(fails_with<StoreError::VorleNotFound>(
      store_->record_signed_version(record_of(id, 8), false)));
}

// Gives the vorle one row in each child table, so that the final delete has something to remove
// everywhere.
TEST_F(OwnedTest, RemovalHidesTheRowThenDeletesItWithEverythingItOwns) {
  VorleId id = add_owned(), other = add_owned();
  ASSERT_TRUE(ok(store_->put_owned_files(id, {OwnedFile{"a", 1, 2, 3, hash_of(1), std::nullopt}})));
  ASSERT_TRUE(ok(store_->add_linked_entry(id, LinkedEntry{"L", "/l", true, 5, 1})));
  ASSERT_EQ(ok(store_->put_reader_report(id, hash_of(4).bytes, Report{}, 100)),
            ReportOutcome::Stored);
  raw().run("INSERT INTO space_claims VALUES (?1, 'cache', 'dev:1', 5)", {raw_blob(id.bytes)});
  // Here the vorle is the replacement of an older id. This row belongs to the history and has to
  // survive the removal.
  raw().run("INSERT INTO retired_vorles VALUES (?1, ?2, 1)",
            {raw_blob(new_vorle_id().bytes), raw_blob(id.bytes)});

  // Finishing without the mark must fail and delete nothing, which the file still listed below
  // shows.
  EXPECT_TRUE(fails_with<StoreError::Inconsistent>(
      store_->finish_removal(id),
      "inconsistent data: only a vorle marked as being removed is deleted"));
  EXPECT_EQ(ok(store_->list_owned_files(id)).size(), 1u);
  EXPECT_TRUE(fails_with<StoreError::VorleNotFound>(store_->finish_removal(new_vorle_id())));

  ASSERT_TRUE(ok(store_->mark_removing(id)));
  EXPECT_EQ(ok(store_->owned_vorle(id)), std::nullopt);
  // Both views are checked: the live list keeps only the other vorle, and the removing list holds
  // only the marked one.
  auto live = ok(store_->list_owned_vorles());
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].vorle_id, other);
  auto removing = ok(store_->list_removing_vorles());
  ASSERT_EQ(removing.size(), 1u);
  EXPECT_EQ(removing[0].vorle_id, id);

  ASSERT_TRUE(ok(store_->finish_removal(id)));
  // Counted through raw SQL, because the store's own reads could hide a leftover row behind their
  // filters.
  for (const char* table :
       {"owned_vorles", "owned_files", "linked_entries", "space_claims", "reader_reports"}) {
    EXPECT_EQ(raw().scalar(std::string("SELECT count(*) FROM ") + table + " WHERE vorle_id = ?1",
                           {raw_blob(id.bytes)}),
              0)
        << table;
  }
  // The retired row stays although the vorle it names as replacement is gone.
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM retired_vorles"), 1);
  EXPECT_TRUE(ok(store_->list_removing_vorles()).empty());
}

// A database failure while finishing a removal stays a database failure: only a missing row is
// "not in the database".
TEST_F(OwnedTest, FinishRemovalKeepsDatabaseFailuresAsThey) {
  VorleId id = add_owned();
  ASSERT_TRUE(ok(store_->mark_removing(id)));
  // Another program leaves the table unreadable for this statement: the read inside the
  // transaction fails.
  raw().exec("ALTER TABLE owned_vorles RENAME TO owned_vorles_elsewhere");
  auto r = store_->finish_removal(id);
  ASSERT_TRUE(fails_with<StoreError::Sqlite>(r)) << r.error().debug();
  // SQLite reports a missing table when the SELECT is prepared, before any row could be looked
  // for, so the error must not turn into VorleNotFound.
  EXPECT_EQ(r.error().message(), "database error: no such table: owned_vorles");
  EXPECT_TRUE(r.error().source().has_value());
  raw().exec("ALTER TABLE owned_vorles_elsewhere RENAME TO owned_vorles");
  // Nothing stayed open: the store goes on, and a missing row is still VorleNotFound.
  EXPECT_TRUE(ok(store_->finish_removal(id)));
  // The first call deleted the row, so a repeat finds none. Finishing a removal twice is an error,
  // not a silent success.
  EXPECT_TRUE(fails_with<StoreError::VorleNotFound>(store_->finish_removal(id)));
}

TEST_F(OwnedTest, ReplaceLinkMovesEntriesAndRetiresTheOldId) {
  // The old vorle gets an entry, a file, a report and a space claim, to tell apart what moves to
  // the new id and what is deleted.
  VorleId old_id = add_owned(), new_id = new_vorle_id();
  ASSERT_TRUE(
      ok(store_->add_linked_entry(old_id, LinkedEntry{"Docs", "/d", true, std::nullopt, 1})));
  ASSERT_TRUE(ok(
      store_->put_owned_files(old_id, {OwnedFile{"Docs/a", 1, 2, 3, hash_of(1), std::nullopt}})));
  ASSERT_EQ(ok(store_->put_reader_report(old_id, hash_of(4).bytes, Report{}, 100)),
            ReportOutcome::Stored);
  raw().run("INSERT INTO space_claims VALUES (?1, 'cache', 'dev:1', 5)", {raw_blob(old_id.bytes)});

  EXPECT_TRUE(
      fails_with<StoreError::Inconsistent>(store_->replace_link(old_id, owned_row(old_id), 1),
                                           "inconsistent data: a new link is a new vorle id"));
  // The new row is valid here; it is the old id that does not exist, so nothing may be inserted.
  EXPECT_TRUE(fails_with<StoreError::VorleNotFound>(
      store_->replace_link(new_vorle_id(), owned_row(new_id), 1)));
  // The time is checked last inside the transaction, when the new row is already in, the entry
  // moved and the old row deleted. The reads that follow therefore test the rollback and not just
  // an early refusal.
  EXPECT_TRUE(fails_with<StoreError::TimeOutOfRange>(
      store_->replace_link(old_id, owned_row(new_id), 1ull << 63)));
  EXPECT_EQ(ok(store_->owned_vorle(new_id)), std::nullopt);  // rolled back
  EXPECT_EQ(ok(store_->linked_entries(old_id)).size(), 1u);

  // The same new id works now, because the failed attempts above left no row behind.
  ASSERT_TRUE(ok(store_->replace_link(old_id, owned_row(new_id), 4242)));
  EXPECT_EQ(ok(store_->owned_vorle(old_id)), std::nullopt);
  EXPECT_TRUE(ok(store_->owned_vorle(new_id)).has_value());
  auto entries = ok(store_->linked_entries(new_id));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "Docs");
  // The files are found under neither id: they were deleted with the old vorle and not carried
  // over.
  EXPECT_TRUE(ok(store_->list_owned_files(old_id)).empty());
  EXPECT_TRUE(ok(store_->list_owned_files(new_id)).empty());
  EXPECT_TRUE(ok(store_->reader_reports(old_id, 100)).empty());
  EXPECT_TRUE(ok(store_->space_claims()).empty());
  EXPECT_EQ(ok(store_->list_retired_vorles()),
            (std::vector<RetiredVorle>{RetiredVorle{old_id, new_id}}));
  EXPECT_EQ(raw().scalar("SELECT retired_at_ms FROM retired_vorles"), 4242);

  // A vorle marked as removing counts as missing and cannot be relinked.
  VorleId removing = add_owned();
  ASSERT_TRUE(ok(store_->mark_removing(removing)));
  EXPECT_TRUE(fails_with<StoreError::VorleNotFound>(
      store_->replace_link(removing, owned_row(new_vorle_id()), 1)));
}

// Writes values with raw SQL that the store would refuse or not produce, then expects both the
// list and the single read to name the bad column instead of returning the row.
TEST_F(OwnedTest, StoredRowsOutsideTheRulesAreCorrupt) {
  struct Case {
    const char* sql;
    std::string message;
  };
  // The statements have no WHERE because the table holds one row at a time. One byte fails on the
  // record's length; x'02' followed by 136 zero bytes makes the expected 137, so the read gets as
  // far as the version. Joining with || gives text in SQLite, hence the cast back to a blob.
  const Case cases[] = {
      {"UPDATE owned_vorles SET cipher = 2", corrupt("unknown cipher 2")},
      {"UPDATE owned_vorles SET latest_record = x'01'",
       corrupt("latest_record: manifest record has 1 bytes, expected 137")},
      {"UPDATE owned_vorles SET latest_record = CAST(x'02' || zeroblob(136) AS BLOB)",
       corrupt("latest_record: unsupported manifest record version 2")},
      {"UPDATE owned_vorles SET vorle_id = zeroblob(31)", corrupt("vorle_id is not 32 bytes")},
      {"UPDATE owned_vorles SET last_signed_seq = -1", corrupt("negative last_signed_seq")},
      {"UPDATE owned_vorles SET node_id = x'00'", corrupt("node_id is not 32 bytes")},
      {"UPDATE owned_vorles SET kind = 'App'", corrupt("kind App")},
      {"UPDATE owned_vorles SET created_at_ms = -3", corrupt("negative created_at_ms")},
      {"UPDATE owned_vorles SET drive_letter = 'AB'", corrupt("drive_letter AB")},
      {"UPDATE owned_vorles SET drive_letter = 'a'", corrupt("drive_letter a")},
  };
  for (const auto& c : cases) {
    // Starts each case from one fresh row, so that damage from the case before cannot cause the
    // error.
    raw().exec("DELETE FROM owned_vorles");
    VorleId id = add_owned();
    raw().exec(c.sql);
    EXPECT_TRUE(fails_with<StoreError::Corrupt>(store_->list_owned_vorles(), c.message)) << c.sql;
    // The case that overwrites vorle_id is excused here: the lookup by the original id finds no
    // row at all and so has nothing corrupt to report. Only the list can meet that row.
    EXPECT_TRUE(fails_with<StoreError::Corrupt>(store_->owned_vorle(id), c.message) ||
                std::string(c.sql).find("vorle_id") != std::string::npos)
        << c.sql;
  }
  raw().exec("DELETE FROM owned_vorles");
  VorleId id = add_owned();
  // These bytes have the right length of 32 but are no curve point, so the read passes the length
  // check and fails on the decoding.
  raw().run("UPDATE owned_vorles SET vorle_id = ?1", {raw_blob(not_a_point())});
  EXPECT_TRUE(
      fails_with<StoreError::Corrupt>(store_->list_owned_vorles(), corrupt("invalid vorle_id")));
  // Marking compares the id only as bytes, so it works even on this row. The list of removing
  // vorles reads rows the same way as the live list and must report the same damage.
  ASSERT_TRUE(ok(store_->mark_removing(VorleId{not_a_point()})));
  EXPECT_TRUE(
      fails_with<StoreError::Corrupt>(store_->list_removing_vorles(), corrupt("invalid vorle_id")));
  (void)id;
}

}  // namespace
}  // namespace brennoak::core::store
