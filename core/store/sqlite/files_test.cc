// Owned files, linked entries and retired ids.
#include <gtest/gtest.h>

#include "core/store/sqlite/store_test_support.h"

namespace brennoak::core::store {
namespace {

using namespace store::testing;

// The hash is made from the size, so a different size also gives different content: file("a", 5)
// and file("a", 6) differ in both. Only the low byte of the size is used, so sizes 256 apart share
// a hash. The modification and change times are always 2 and 3.
OwnedFile file(std::string path, std::uint64_t size = 1, std::optional<blobs::Hash> plain = {}) {
  return OwnedFile{std::move(path), size, 2, 3, hash_of(static_cast<std::uint8_t>(size)), plain};
}

// Keeps the order of the rows, so comparing the result checks the sorting as well as the set of
// files.
std::vector<std::string> paths(const std::vector<OwnedFile>& files) {
  std::vector<std::string> out;
  for (auto& f : files) out.push_back(f.path);
  return out;
}

class OwnedFilesTest : public StoreTest {};

// The three names tell byte order from other orders: "B" (0x42) comes before "a" (0x61), and "a/b"
// before "a0" because "/" (0x2F) is one below "0" (0x30).
TEST_F(OwnedFilesTest, PutReplacesByPathAndListsInByteOrder) {
  VorleId id = add_owned();
  ASSERT_TRUE(ok(store_->put_owned_files(id, {file("a0"), file("a/b", 1, hash_of(9)), file("B")})));
  EXPECT_EQ(paths(ok(store_->list_owned_files(id))), (std::vector<std::string>{"B", "a/b", "a0"}));
  // Put again without a plaintext hash: all five values replaced; a later duplicate wins.
  ASSERT_TRUE(ok(store_->put_owned_files(id, {file("a/b", 5), file("a/b", 6)})));
  auto files = ok(store_->list_owned_files(id));
  ASSERT_EQ(files.size(), 3u);
  // file("a/b", 6) has no plaintext hash, so this equality would fail if the hash_of(9) from the
  // first put had been kept. The count of three shows that the two paths not named in the second
  // put stayed.
  EXPECT_EQ(files[1], file("a/b", 6));
  // Listing an unknown vorle is an empty success, not VorleNotFound.
  EXPECT_TRUE(ok(store_->list_owned_files(new_vorle_id())).empty());
  ASSERT_TRUE(ok(store_->put_owned_files(id, {})));
}

// The bad file stands last, after two good ones, so the empty list at the end proves that nothing
// was written before the check. The first two cases carry two bad numbers each, and their messages
// fix the order of checking: size, then mtime, then ctime.
TEST_F(OwnedFilesTest, OutOfRangeNumbersRefuseTheWholeListBeforeWriting) {
  VorleId id = add_owned();
  struct Case {
    OwnedFile bad;
    std::string message;
  };
  // 2^63 is one more than the largest signed 64-bit integer SQLite can hold. The value just below
  // it, 9223372036854775807, must be accepted and read back unchanged.
  const std::uint64_t big = 1ull << 63;
  const Case cases[] = {
      {OwnedFile{"x", big, big, 0, hash_of(1), {}},
       "file size 9223372036854775808 is too large to store"},
      {OwnedFile{"x", 0, big, big, hash_of(1), {}},
       "mtime 9223372036854775808 is too large to store"},
      {OwnedFile{"x", 0, 0, big, hash_of(1), {}},
       "ctime 9223372036854775808 is too large to store"},
  };
  for (const auto& c : cases) {
    auto r = store_->put_owned_files(id, {file("one"), file("two"), c.bad});
    EXPECT_TRUE(fails_with<StoreError::ValueOutOfRange>(r, c.message));
  }
  EXPECT_TRUE(ok(store_->list_owned_files(id)).empty());
  const std::uint64_t max = big - 1;
  ASSERT_TRUE(ok(store_->put_owned_files(id, {OwnedFile{"m", max, max, max, hash_of(1), {}}})));
  EXPECT_EQ(ok(store_->list_owned_files(id))[0].size, max);
}

// One id belongs to a vorle marked as removing, the other was never added. Both must get the same
// answer from every write.
TEST_F(OwnedFilesTest, WritesNeedALiveVorleAndLeaveNoTransactionBehind) {
  VorleId gone = add_owned();
  ASSERT_TRUE(ok(store_->mark_removing(gone)));
  for (const VorleId& id : {gone, new_vorle_id()}) {
    // Even an empty list needs a live vorle here, unlike put_downloaded_files, which returns early
    // on one.
    EXPECT_TRUE(fails_with<StoreError::VorleNotFound>(store_->put_owned_files(id, {})));
    EXPECT_TRUE(fails_with<StoreError::VorleNotFound>(store_->put_owned_files(id, {file("a")})));
    EXPECT_TRUE(fails_with<StoreError::VorleNotFound>(store_->delete_owned_files(id, {"a"})));
    EXPECT_TRUE(fails_with<StoreError::VorleNotFound>(store_->prune_owned_files(id, {})));
  }
  // The next operation works: nothing was left open.
  VorleId id = add_owned();
  EXPECT_TRUE(ok(store_->put_owned_files(id, {file("a")})));
  // The count is exactly 1, so the refused puts of "a" in the loop left no rows either.
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM owned_files"), 1);
}

// The two calls read their lists in opposite ways: delete_owned_files names the files to drop,
// prune_owned_files the files to keep. The second vorle holds the same path "a" and must come
// through untouched.
TEST_F(OwnedFilesTest, DeleteAndPrune) {
  VorleId id = add_owned(), other = add_owned();
  ASSERT_TRUE(ok(store_->put_owned_files(id, {file("a"), file("b"), file("c"), file("d")})));
  ASSERT_TRUE(ok(store_->put_owned_files(other, {file("a")})));
  ASSERT_TRUE(ok(store_->delete_owned_files(id, {"b", "nothing"})));
  EXPECT_EQ(paths(ok(store_->list_owned_files(id))), (std::vector<std::string>{"a", "c", "d"}));
  // The list covers all three stored files, so none goes. "z" is not stored: naming it is no error
  // and does not create it.
  ASSERT_TRUE(ok(store_->prune_owned_files(id, {"a", "c", "d", "z"})));
  EXPECT_EQ(ok(store_->list_owned_files(id)).size(), 3u);
  ASSERT_TRUE(ok(store_->prune_owned_files(id, {"c"})));
  EXPECT_EQ(paths(ok(store_->list_owned_files(id))), (std::vector<std::string>{"c"}));
  // An empty list keeps nothing, so this removes every file of the vorle.
  ASSERT_TRUE(ok(store_->prune_owned_files(id, {})));
  EXPECT_TRUE(ok(store_->list_owned_files(id)).empty());
  EXPECT_EQ(ok(store_->list_owned_files(other)).size(), 1u);
}

// The visitor returns true to stop and false to go on. Stopping early is a success for the caller,
// not an error.
TEST_F(OwnedFilesTest, VisitorSeesRowsInOrderAndMayStop) {
  VorleId id = add_owned();
  ASSERT_TRUE(ok(store_->put_owned_files(id, {file("c"), file("a"), file("b")})));
  std::vector<std::string> seen;
  ASSERT_TRUE(ok(store_->visit_owned_files(id, [&](const OwnedFile& f) {
    seen.push_back(f.path);
    return false;
  })));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  int calls = 0;
  // ++calls > 0 is already true at the first row, so one of the three files is visited.
  ASSERT_TRUE(ok(store_->visit_owned_files(id, [&](const OwnedFile&) { return ++calls > 0; })));
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(ok(store_->visit_owned_files(new_vorle_id(), [&](const OwnedFile&) {
    ADD_FAILURE();
    return true;
  })));
  // A bad row ends the walk after the rows before it.
  raw().exec("UPDATE owned_files SET size = -1 WHERE path = 'b'");
  seen.clear();
  auto r = store_->visit_owned_files(id, [&](const OwnedFile& f) {
    seen.push_back(f.path);
    return false;
  });
  EXPECT_TRUE(fails_with<StoreError::Corrupt>(r, corrupt("negative size")));
  // Rows are decoded one at a time during the walk: "a" has already reached the visitor when "b"
  // turns out to be bad, and "c" is never reached. A visitor must therefore expect an error after
  // it has acted on some rows.
  EXPECT_EQ(seen, (std::vector<std::string>{"a"}));
}

TEST_F(OwnedFilesTest, StoredRowsOutsideTheRulesAreCorrupt) {
  VorleId id = add_owned();
  const std::pair<const char*, std::string> cases[] = {
      {"UPDATE owned_files SET size = -1", corrupt("negative size")},
      {"UPDATE owned_files SET mtime_ns = -1", corrupt("negative mtime_ns")},
      {"UPDATE owned_files SET ctime_ns = -1", corrupt("negative ctime_ns")},
      {"UPDATE owned_files SET blob_hash = zeroblob(31)", corrupt("blob_hash is not 32 bytes")},
      {"UPDATE owned_files SET plaintext_hash = zeroblob(33)",
       corrupt("plaintext_hash is not 32 bytes")},
  };
  for (const auto& [sql, message] : cases) {
    // Each round starts from two fresh, valid rows, so the message can only come from the column
    // broken in this round. The hash cases try one byte too few and one too many, 31 and 33.
    raw().exec("DELETE FROM owned_files");
    ASSERT_TRUE(ok(store_->put_owned_files(id, {file("a"), file("b")})));
    raw().exec(sql);
    EXPECT_TRUE(fails_with<StoreError::Corrupt>(store_->list_owned_files(id), message)) << sql;
  }
}

class LinkedTest : public StoreTest {};

TEST_F(LinkedTest, NamesAndPathsFollowTheirRules) {
  VorleId id = add_owned();
  const std::string one_component =
      "inconsistent data: a linked entry's name is one path component";
  // The last name needs the constructor with a length. From a plain literal the string would end
  // at the zero byte and become "a", which is a valid name.
  for (std::string name : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                           std::string("a\\b"), std::string("a\0b", 3)}) {
    EXPECT_TRUE(fails_with<StoreError::Inconsistent>(
        store_->add_linked_entry(id, LinkedEntry{name, "/p", false, {}, 1}), one_component));
  }
  // One path is empty and one is relative. Both fail the same rule.
  for (std::string path : {"", "docs/notes"}) {
    EXPECT_TRUE(fails_with<StoreError::Inconsistent>(
        store_->add_linked_entry(id, LinkedEntry{"n", path, false, {}, 1}),
        "inconsistent data: a linked entry's path is absolute"));
  }
  // The byte 0xFF never occurs in valid UTF-8. The path is absolute and the name is good, so only
  // the encoding can be refused.
  EXPECT_TRUE(fails_with<StoreError::NonUtf8Path>(
      store_->add_linked_entry(id, LinkedEntry{"n", "/\xFF", false, {}, 1})));
  EXPECT_TRUE(fails_with<StoreError::TimeOutOfRange>(
      store_->add_linked_entry(id, LinkedEntry{"n", "/p", false, {}, 1ull << 63})));
  EXPECT_TRUE(ok(store_->linked_entries(id)).empty());

  // Only "." and ".." themselves are refused, so other names that begin with a dot pass, "..."
  // included. All five share the path "/", which shows that an entry's path need not be unique
  // within a vorle.
  for (std::string name : {".hidden", "...", "Fotos 2024", "B", "a"}) {
    ASSERT_TRUE(ok(store_->add_linked_entry(id, LinkedEntry{name, "/", true, 77, 5})));
  }
  auto entries = ok(store_->linked_entries(id));
  std::vector<std::string> names;
  for (auto& e : entries) names.push_back(e.name);
  // Byte order again: "..." is before ".hidden" because "." sorts below "h", and capitals come
  // before small letters.
  EXPECT_EQ(names, (std::vector<std::string>{"...", ".hidden", "B", "Fotos 2024", "a"}));
  EXPECT_EQ(entries[0], (LinkedEntry{"...", "/", true, 77, 5}));
}

TEST_F(LinkedTest, SeveralEntriesGoInTogetherOrNotAtAll) {
  VorleId id = add_owned();
  ASSERT_TRUE(ok(store_->add_linked_entry(id, LinkedEntry{"Taken", "/t", true, {}, 1})));
  // The third one fails: the first two are not stored either.
  EXPECT_TRUE(fails_with<StoreError::LinkExists>(store_->add_linked_entries(
      id, {LinkedEntry{"A", "/a", true, {}, 1}, LinkedEntry{"B", "/b", false, {}, 1},
           LinkedEntry{"Taken", "/x", true, {}, 1}})));
  // Only "Taken" is left. That "A" and "B" can be added right after shows the failed batch kept
  // neither name, and brings the count to 1 + 2 = 3.
  EXPECT_EQ(ok(store_->linked_entries(id)).size(), 1u);
  ASSERT_TRUE(ok(store_->add_linked_entries(
      id, {LinkedEntry{"A", "/a", true, {}, 1}, LinkedEntry{"B", "/b", false, {}, 1}})));
  EXPECT_EQ(ok(store_->linked_entries(id)).size(), 3u);
}

// The name alone decides a clash: the second "Docs" has another path and another is_dir and is
// still refused, while a different vorle may use the same name.
TEST_F(LinkedTest, OneNamePerVorleAndOnlyForLiveVorles) {
  VorleId id = add_owned(), other = add_owned();
  ASSERT_TRUE(ok(store_->add_linked_entry(id, LinkedEntry{"Docs", "/d", true, {}, 1})));
  EXPECT_TRUE(fails_with<StoreError::LinkExists>(
      store_->add_linked_entry(id, LinkedEntry{"Docs", "/e", false, {}, 1}),
      "the vorle already has an entry called Docs"));
  ASSERT_TRUE(ok(store_->add_linked_entry(other, LinkedEntry{"Docs", "/e", false, {}, 1})));
  EXPECT_TRUE(fails_with<StoreError::VorleNotFound>(
      store_->add_linked_entry(new_vorle_id(), LinkedEntry{"X", "/x", false, {}, 1})));
  ASSERT_TRUE(ok(store_->mark_removing(other)));
  EXPECT_TRUE(fails_with<StoreError::VorleNotFound>(
      store_->add_linked_entry(other, LinkedEntry{"Y", "/y", false, {}, 1})));
  EXPECT_TRUE(ok(store_->linked_entries(new_vorle_id())).empty());
}

// "Photos" and the two paths under "Photos/" belong to the entry. "Photos.txt" and "Photos2/c.jpg"
// only begin with the same letters; they sort just before and after the "Photos/" paths, so a
// plain prefix match would wrongly take them.
TEST_F(LinkedTest, RemovingAnEntryTakesItsFilesAndNothingElse) {
  VorleId id = add_owned();
  ASSERT_TRUE(ok(store_->add_linked_entry(id, LinkedEntry{"Photos", "/p", true, {}, 1})));
  ASSERT_TRUE(ok(
      store_->put_owned_files(id, {file("Photos"), file("Photos/a.jpg"), file("Photos/sub/b.jpg"),
                                   file("Photos2/c.jpg"), file("Photos.txt")})));
  EXPECT_TRUE(fails_with<StoreError::LinkNotFound>(store_->remove_linked_entry(id, "Music"),
                                                   "the vorle has no linked entry called Music"));
  // The refused removal took nothing: all five files are still there.
  EXPECT_EQ(ok(store_->list_owned_files(id)).size(), 5u);
  ASSERT_TRUE(ok(store_->remove_linked_entry(id, "Photos")));
  EXPECT_EQ(paths(ok(store_->list_owned_files(id))),
            (std::vector<std::string>{"Photos.txt", "Photos2/c.jpg"}));
  EXPECT_TRUE(ok(store_->linked_entries(id)).empty());
}

TEST_F(LinkedTest, StoredEntriesOutsideTheRulesAreCorrupt) {
  VorleId id = add_owned();
  ASSERT_TRUE(ok(store_->add_linked_entry(id, LinkedEntry{"a", "/a", true, {}, 1})));
  raw().exec("UPDATE linked_entries SET added_at_ms = -1, is_dir = 7");
  EXPECT_TRUE(
      fails_with<StoreError::Corrupt>(store_->linked_entries(id), corrupt("negative added_at_ms")));
  // Only the time is repaired and is_dir still holds 7. The row now reads well and the flag comes
  // out true, so a value other than 0 or 1 is not treated as corrupt here.
  raw().exec("UPDATE linked_entries SET added_at_ms = 1");
  EXPECT_TRUE(ok(store_->linked_entries(id))[0].is_dir);
}

TEST_F(LinkedTest, RetiredIdsListOldestFirstThenByIdAndForgetQuietly) {
  VorleId a = new_vorle_id(), b = new_vorle_id(), c = new_vorle_id(), by = new_vorle_id();
  for (auto [id, at] : {std::pair{a, 5}, {b, 3}, {c, 5}}) {
    raw().run("INSERT INTO retired_vorles VALUES (?1, ?2, ?3)",
              {raw_blob(id.bytes), raw_blob(by.bytes), std::int64_t{at}});
  }
  auto list = ok(store_->list_retired_vorles());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].vorle_id, b);
  // a and c share the time 5, so the id decides between them. Which of the two is smaller is not
  // known beforehand, hence min and max.
  EXPECT_EQ(list[1].vorle_id, std::min(a, c));
  EXPECT_EQ(list[2].vorle_id, std::max(a, c));
  EXPECT_EQ(list[0].replaced_by, by);
  ASSERT_TRUE(ok(store_->forget_retired(b)));
  // Forgetting an id that is not in the list succeeds and removes nothing, so the count below is 3
  // - 1 = 2.
  ASSERT_TRUE(ok(store_->forget_retired(new_vorle_id())));
  EXPECT_EQ(ok(store_->list_retired_vorles()).size(), 2u);

  // The new value has the right length, so only the check that it is a real key can refuse it. One
  // such row fails the whole listing.
  raw().run("UPDATE retired_vorles SET replaced_by = ?1 WHERE vorle_id = ?2",
            {raw_blob(not_a_point()), raw_blob(a.bytes)});
  EXPECT_TRUE(fails_with<StoreError::Corrupt>(store_->list_retired_vorles(),
                                              corrupt("a retired id is not a key")));
  // Writes a single byte into both remaining rows, which also replaces the damage above, so the
  // length is what gets reported.
  raw().exec("UPDATE retired_vorles SET replaced_by = x'01'");
  EXPECT_TRUE(fails_with<StoreError::Corrupt>(store_->list_retired_vorles(),
                                              corrupt("replaced_by is not 32 bytes")));
}

}  // namespace
}  // namespace brennoak::core::store
