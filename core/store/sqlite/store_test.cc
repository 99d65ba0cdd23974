// The store as a whole: room claims, its lock across threads, calls made from its own
// callbacks, and values that may not be stored.
#include <gtest/gtest.h>

#include <thread>

#include "core/store/sqlite/store_test_support.h"

namespace brennoak::core::store {
namespace {

using namespace store::testing;

class ClaimsTest : public StoreTest {};

// Claims are keyed by vorle id and kind together. The callback gets the stored claims and answers
// with rows to write, not with a full replacement of the table.
TEST_F(ClaimsTest, CheckSeesEveryClaimAndItsAnswerIsUpserted) {
  VorleId a = new_vorle_id(), b = new_vorle_id();
  auto first = store_->put_space_claim([&](const std::vector<SpaceClaim>& all) {
    EXPECT_TRUE(all.empty());
    return std::vector<SpaceClaim>{{a, ClaimKind::Download, "dev:1", 10},
                                   {b, ClaimKind::Scratch, "dev:2", 20}};
  });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 2u);
  int calls = 0;
  // Answers with one of the two stored claims: a's download moves to dev:3 with 30 bytes, while
  // b's scratch claim, absent from the answer, must survive unchanged.
  auto second = store_->put_space_claim([&](const std::vector<SpaceClaim>& all) {
    ++calls;
    EXPECT_EQ(all.size(), 2u);
    return std::vector<SpaceClaim>{{a, ClaimKind::Download, "dev:3", 30}};
  });
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(calls, 1);
  auto claims = ok(store_->space_claims());
  std::vector<SpaceClaim> want{{a, ClaimKind::Download, "dev:3", 30},
                               {b, ClaimKind::Scratch, "dev:2", 20}};
  // The ids are random keys, so the expected order is known only at run time; the store is
  // expected to list claims by vorle id.
  std::sort(want.begin(), want.end(), [](auto& x, auto& y) { return x.vorle_id < y.vorle_id; });
  EXPECT_EQ(claims, want);

  ASSERT_TRUE(ok(store_->set_claim_bytes(a, ClaimKind::Download, 5)));
  ASSERT_TRUE(ok(store_->set_claim_bytes(a, ClaimKind::Scratch, 5)));  // no row: none made
  EXPECT_EQ(ok(store_->space_claims()).size(), 2u);
  // SQLite integers are signed 64-bit, so 2^63 is the first value that does not fit. The error
  // names the field and the value.
  EXPECT_TRUE(fails_with<StoreError::ValueOutOfRange>(
      store_->set_claim_bytes(a, ClaimKind::Download, 1ull << 63),
      "bytes 9223372036854775808 is too large to store"));
  ASSERT_TRUE(ok(store_->delete_space_claim(a, ClaimKind::Download)));
  // Deleting a claim that is already gone still succeeds, so the one row left is b's.
  ASSERT_TRUE(ok(store_->delete_space_claim(a, ClaimKind::Download)));
  EXPECT_EQ(ok(store_->space_claims()).size(), 1u);
}

// The first claim of each answer is valid and only the second is bad. The empty table at the end
// shows that the good claim is not kept when a later one is refused.
TEST_F(ClaimsTest, ABadAnsweredClaimWritesNothing) {
  VorleId a = new_vorle_id();
  auto bad = [&](SpaceClaim second) {
    return store_->put_space_claim([=](const std::vector<SpaceClaim>&) {
      return std::vector<SpaceClaim>{{a, ClaimKind::Download, "dev:1", 1}, second};
    });
  };
  EXPECT_TRUE(
      fails_with<StoreError::ValueOutOfRange>(bad({a, ClaimKind::Scratch, "dev:1", 1ull << 63})));
  EXPECT_TRUE(fails_with<StoreError::Inconsistent>(bad({a, ClaimKind::Scratch, "", 1}),
                                                   "inconsistent data: a claim names its disk"));
  EXPECT_TRUE(ok(store_->space_claims()).empty());
}

TEST_F(ClaimsTest, UnknownKindsAreSkippedAndBadRowsAreCorrupt) {
  VorleId a = new_vorle_id();
  // The raw connection ignores CHECK constraints, so it can plant a kind the store does not know.
  // That row is skipped with a warning that carries the kind, while the known 'cache' row is still
  // returned.
  raw().run("INSERT INTO space_claims VALUES (?1, 'backup', 'dev:1', 5)", {raw_blob(a.bytes)});
  raw().run("INSERT INTO space_claims VALUES (?1, 'cache', 'dev:1', 6)", {raw_blob(a.bytes)});
  LogCapture capture;
  auto claims = ok(store_->space_claims());
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].kind, ClaimKind::Cache);
  auto warned = capture.with_message("a claim of an unknown kind is not counted");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "brennoak_core::store::sqlite::space");
  EXPECT_EQ(warned[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"kind", "backup"}}));

  // Only the known row is damaged here: a bad value in it fails the whole read, unlike an unknown
  // kind, which is just left out.
  raw().exec("UPDATE space_claims SET bytes = -1 WHERE kind = 'cache'");
  EXPECT_TRUE(fails_with<StoreError::Corrupt>(store_->space_claims(), corrupt("negative bytes")));
  // Both rows get an id of the right length that is no curve point. The cache row still holds -1
  // bytes, yet the error expected now is the one about the id.
  raw().run("UPDATE space_claims SET vorle_id = ?1", {raw_blob(not_a_point())});
  EXPECT_TRUE(fails_with<StoreError::Corrupt>(store_->space_claims(),
                                              corrupt("a claim's vorle id is not a key")));
  // A one-byte id fails on its length, with a message of its own, different from the one for 32
  // bytes that are not a key.
  raw().exec("UPDATE space_claims SET vorle_id = x'00'");
  // The check is never called when the claims cannot be read.
  auto r = store_->put_space_claim([](const std::vector<SpaceClaim>&) {
    ADD_FAILURE();
    return std::vector<SpaceClaim>{};
  });
  EXPECT_TRUE(fails_with<StoreError::Corrupt>(r, corrupt("vorle_id is not 32 bytes")));
}

class LockTest : public StoreTest {};

// Two threads write to different vorles through one store. Each batch gives all its files the
// round number as size, so a mix of two rounds within one vorle would show up as unequal sizes.
TEST_F(LockTest, OperationsOfTwoThreadsEachRunWhole) {
  VorleId a = add_owned(), b = add_owned();
  auto writer = [&](VorleId id) {
    for (int round = 0; round < 20; ++round) {
      std::vector<OwnedFile> files;
      for (int i = 0; i < 50; ++i) {
        files.push_back(OwnedFile{"f" + std::to_string(i), static_cast<std::uint64_t>(round), 0, 0,
                                  hash_of(1), std::nullopt});
      }
      // A failed ASSERT inside this lambda returns from the lambda only, so it ends that thread's
      // loop and the joins below still happen.
      ASSERT_TRUE(ok(store_->put_owned_files(id, files)));
      // Every batch landed whole: all rows carry one round.
      auto seen = ok(store_->list_owned_files(id));
      // The names f0 to f49 repeat in each round, so the count stays at 50: later batches
      // overwrite the rows rather than add to them.
      ASSERT_EQ(seen.size(), 50u);
      for (auto& f : seen) ASSERT_EQ(f.size, seen[0].size);
    }
  };
  std::thread t1(writer, a), t2(writer, b);
  t1.join();
  t2.join();
  EXPECT_EQ(ok(store_->list_owned_files(a)).size(), 50u);
}

// The store's callbacks run while it holds its lock; calling back into the store from one
// could only deadlock, so it ends the process with a message instead.
TEST_F(LockTest, CallingTheStoreFromItsOwnCallbackEndsTheProcessWithAMessage) {
  // The "threadsafe" style runs the test binary anew for each death check instead of continuing in
  // a bare fork, so the child does not inherit locks held by other threads of the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  VorleId id = add_owned();
  ASSERT_TRUE(ok(store_->put_owned_files(id, {OwnedFile{"a", 1, 1, 1, hash_of(1), std::nullopt}})));
  EXPECT_DEATH(
      {
        (void)store_->visit_owned_files(id, [&](const OwnedFile&) {
          (void)store_->list_owned_files(id);
          return false;
        });
      },
      "called from inside one of its own callbacks");
  // The same guard must cover the claim callback, which runs while put_space_claim is still
  // deciding what to write.
  EXPECT_DEATH(
      {
        (void)store_->put_space_claim([&](const std::vector<SpaceClaim>&) {
          (void)store_->space_claims();
          return std::vector<SpaceClaim>{};
        });
      },
      "called from inside one of its own callbacks");
  // Callbacks that leave the store alone are fine, and other threads simply wait.
  std::thread other;
  ASSERT_TRUE(ok(store_->visit_owned_files(id, [&](const OwnedFile&) {
    // Started while the visit still holds the lock, this thread has to wait for it; being a
    // different thread, it must not trip the guard against calls from a callback.
    other = std::thread([&] { EXPECT_TRUE(ok(store_->owned_vorle(id)).has_value()); });
    return false;
  })));
  // Joined only after the visit has returned. A join inside the callback would wait for a thread
  // that is itself waiting for the lock.
  other.join();
}

// The exception must reach the caller unchanged, and both the store and other connections must be
// able to write afterwards.
TEST_F(LockTest, AnExceptionFromACallbackLeavesNoTransactionOpen) {
  EXPECT_THROW(
      (void)store_->put_space_claim([](const std::vector<SpaceClaim>&) -> std::vector<SpaceClaim> {
        throw std::runtime_error("check failed");
      }),
      std::runtime_error);
  EXPECT_TRUE(ok(store_->put_owned_files(add_owned(), {})));
  // A second connection is needed to see a leftover transaction from outside; passing true leaves
  // its CHECK constraints on.
  RawDb other(db_file(), true);
  // BEGIN IMMEDIATE asks for the write lock at once. If the store still held a write transaction,
  // this would return SQLITE_BUSY after the five-second timeout instead of SQLITE_OK.
  EXPECT_EQ(other.run("BEGIN IMMEDIATE"), SQLITE_OK);
  other.exec("ROLLBACK");
}

// Tests both sides of the signed 64-bit limit: 2^63 is refused with the value in the message,
// while 2^63 - 1 is stored and read back exactly.
TEST_F(LockTest, NumbersAtTheSignedLimit) {
  VorleId id = new_vorle_id();
  auto r = store_->raise_record_floor(ManifestRecord{id, 1ull << 63, hash_of(1)});
  ASSERT_TRUE(
      fails_with<StoreError::SeqOutOfRange>(r, "seq 9223372036854775808 is too large to store"));
  ASSERT_TRUE(ok(store_->raise_record_floor(ManifestRecord{id, (1ull << 63) - 1, hash_of(1)})));
  EXPECT_EQ(ok(store_->record_floor(id))->seq, (1ull << 63) - 1);
}

TEST(StoreErrorWords, EveryVariantGivesItsMessage) {
  // The path literals are split before "b" because a hex escape takes in every hex digit that
  // follows, and b is one. The invalid byte FF is shown as EF BF BD, the UTF-8 form of the
  // replacement character U+FFFD.
  const std::pair<StoreError, std::string> cases[] = {
      {StoreError::DeviceExists{}, "this device is already set up; its keys are never replaced"},
      {StoreError::VorleExists{}, "this vorle is already in the database"},
      {StoreError::VorleNotFound{}, "this vorle is not in the database"},
      {StoreError::LinkExists{"Docs"}, "the vorle already has an entry called Docs"},
      {StoreError::LinkNotFound{"Docs"}, "the vorle has no linked entry called Docs"},
      {StoreError::NotNewer{3, 7}, "seq 3 is not newer than 7, the one already stored"},
      {StoreError::SeqOutOfRange{9223372036854775808ull},
       "seq 9223372036854775808 is too large to store"},
      {StoreError::TimeOutOfRange{5}, "time 5 ms is too large to store"},
      {StoreError::ValueOutOfRange{"file size", 6}, "file size 6 is too large to store"},
      {StoreError::NonUtf8Path{"/a\xFF"
                               "b"},
       "path is not valid UTF-8: /a\xEF\xBF\xBD"
       "b"},
      {StoreError::Inconsistent{"x"}, "inconsistent data: x"},
      {StoreError::NewerDatabase{30, 23},
       "the database was made by a newer version of Brennoak (schema 30, this version knows up "
       "to 23); update Brennoak"},
      {StoreError::Corrupt{"y"}, "the database contains invalid data: y"},
      {StoreError::Sqlite{{5, "database is locked"}}, "database error: database is locked"},
  };
  for (const auto& [error, words] : cases) {
    EXPECT_EQ(error.message(), words);
    // Checks each case both ways: the Sqlite variant must give a cause, and the other variants
    // must give none.
    EXPECT_EQ(error.source().has_value(), error.is<StoreError::Sqlite>());
  }
}

}  // namespace
}  // namespace brennoak::core::store
