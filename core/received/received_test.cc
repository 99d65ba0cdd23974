/*
 * Runs the received-vorle operations against a state database in a temporary folder and a key
 * store in memory whose writes and deletes can be told to fail. Most of the forget tests start
 * from received_vorle, which lays down each trace a forget has to deal with, and then look at what
 * is left. An unfinished forget is staged in two ways: by making key-store deletes fail midway, or
 * by setting the forgetting mark directly and then calling finish_forgetting.
 */
#include "core/received/received.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "core/download/files/files.h"
#include "core/lock_file/lock_file.h"
#include "core/store/sqlite/open.h"
#include "core/store/sqlite/store_test_support.h"
#include "tests/support/temp_dir.h"

namespace brennoak::core::received {
namespace {

namespace fs = std::filesystem;
using store::testing::joined_row;
using store::testing::new_vorle_id;

// The order of the members matters: data is built from dir, and db is opened under data. They are
// destroyed in reverse, so this handle on the database is released before the temporary folder
// goes. GoogleTest builds a new fixture for each test, so no rows or keys carry over.
struct ReceivedTest : ::testing::Test {
  brennoak::testing::TempDir dir;
  fs::path data = dir.path() / "data";
  std::shared_ptr<store::StateStore> db = *store::open_state_database(data);
  MemorySecretStore secrets;

  // A received vorle with its keys, working folder and mark.
  store::JoinedVorle received_vorle() {
    auto row = joined_row(new_vorle_id());
    // Part of the id goes into the folder name so that two vorles in one test get separate receive
    // folders.
    row.output_dir = dir.path() / ("out-" + row.vorle_id.to_hex().substr(0, 6));
    fs::create_directories(row.output_dir);
    EXPECT_TRUE(db->add_joined_vorle(row));
    EXPECT_TRUE(download::write_received_mark(row.output_dir, row.vorle_id.bytes));
    std::string link = "a link";
    // This entry and the reader key below are the two key-store entries of each vorle, which is
    // where the count of 2 in a later test comes from.
    EXPECT_TRUE(secrets.set(SecretName::vorle_ticket(row.vorle_id),
                            std::span(reinterpret_cast<const std::uint8_t*>(link.data()),
                                      link.size())));
    EXPECT_TRUE(load_or_make_reader_key(secrets, row.vorle_id));
    // The inner folder b1 makes the working folder non-empty, so a forget has to remove a tree and
    // not just one empty folder.
    fs::create_directories(joined_dir(data, row.vorle_id) / "b1");
    // Plays the part of a saved file, which must outlive the forget.
    std::ofstream(row.output_dir / "kept.txt") << "mine";
    return row;
  }
};

TEST(ShownVorleName, NameOrTheIdsFirstEightDigits) {
  VorleId id{};
  // Four bytes give the eight digits expected below: 0x0a becomes "0a", with its leading zero
  // kept, and 0x3d ends the name as "3d".
  id.bytes[0] = 0x0a, id.bytes[1] = 0x1b, id.bytes[2] = 0x2c, id.bytes[3] = 0x3d;
  EXPECT_EQ(shown_vorle_name(std::nullopt, id), "Vorle 0a1b2c3d");
  EXPECT_EQ(shown_vorle_name(std::string(), id), "Vorle 0a1b2c3d");
  EXPECT_EQ(shown_vorle_name(std::string("Holidays"), id), "Holidays");
}

TEST(JoinedDir, IsTheHexIdUnderJoined) {
  VorleId id{};
  EXPECT_EQ(joined_dir("/d", id), fs::path("/d/joined") / id.to_hex());
}

TEST_F(ReceivedTest, ReaderKeyIsKeptAndADamagedOneReplaced) {
  auto id = new_vorle_id();
  // Reading before any key exists must give none.
  EXPECT_EQ(read_reader_key(secrets, id).value(), std::nullopt);
  auto made = load_or_make_reader_key(secrets, id);
  ASSERT_TRUE(made);
  auto again = load_or_make_reader_key(secrets, id);
  ASSERT_TRUE(again);
  // Equal seeds show that the second call found the stored entry and did not make another key.
  EXPECT_EQ(made->seed(), again->seed());
  ASSERT_TRUE(read_reader_key(secrets, id).value());
  EXPECT_EQ(read_reader_key(secrets, id).value()->seed(), made->seed());

  // One byte short of a valid key. Reading must answer none, while load_or_make_reader_key must
  // put a new 32-byte key in its place.
  std::vector<std::uint8_t> short_key(31, 7);
  ASSERT_TRUE(secrets.set(SecretName::reader_key(id), short_key));
  EXPECT_EQ(read_reader_key(secrets, id).value(), std::nullopt);
  auto fresh = load_or_make_reader_key(secrets, id);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->seed(), made->seed());
  auto stored = secrets.get(SecretName::reader_key(id)).value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 32u);
}

// If the key were returned although storing it failed, the next call would find no entry and make
// a different one, so the receiver's identity would change.
TEST_F(ReceivedTest, AKeyThatCannotBeStoredIsNotHandedOut) {
  MemorySecretStore::Faults faults;
  faults.fail_set = SecretStoreError::unavailable("Secret Service", "locked");
  secrets.set_faults(faults);
  EXPECT_FALSE(load_or_make_reader_key(secrets, new_vorle_id()));
}

TEST_F(ReceivedTest, ForgetRemovesEverythingButTheFiles) {
  auto row = received_vorle();
  ASSERT_TRUE(forget_received(*db, secrets, data, row.vorle_id));
  EXPECT_EQ(db->joined_vorle(row.vorle_id).value(), std::nullopt);
  EXPECT_TRUE(db->list_forgetting_vorles().value().empty());
  // Only one vorle was added, so an empty list means that both its link and its reader key are
  // gone.
  EXPECT_TRUE(secrets.names().empty());
  EXPECT_FALSE(fs::exists(joined_dir(data, row.vorle_id)));
  EXPECT_FALSE(fs::exists(row.output_dir / ".brennoak-received"));
  EXPECT_TRUE(fs::exists(row.output_dir / "kept.txt"));
}

TEST_F(ReceivedTest, ForgetRemovesThePartialFolderItMadeButNotAUsersNameInIt) {
  auto row = received_vorle();
  ASSERT_TRUE(download::prepare_partial_folder(row.output_dir, row.vorle_id.bytes));
  // A name of 64 letters with .blob counts as receiving's own, so it does not keep the partial
  // folder from being removed.
  std::ofstream(row.output_dir / ".brennoak-partial" / (std::string(64, 'a') + ".blob")) << "x";
  ASSERT_TRUE(forget_received(*db, secrets, data, row.vorle_id));
  EXPECT_FALSE(fs::exists(row.output_dir / ".brennoak-partial"));
  EXPECT_TRUE(fs::exists(row.output_dir / "kept.txt"));

  auto other = received_vorle();
  ASSERT_TRUE(download::prepare_partial_folder(other.output_dir, other.vorle_id.bytes));
  // A name that receiving does not use. It must keep the folder in place, while the marker inside
  // the folder and the receive mark beside it still go.
  std::ofstream(other.output_dir / ".brennoak-partial" / "users.txt") << "mine";
  ASSERT_TRUE(forget_received(*db, secrets, data, other.vorle_id));
  EXPECT_FALSE(fs::exists(other.output_dir / ".brennoak-partial" / ".brennoak-here"));
  EXPECT_TRUE(fs::exists(other.output_dir / ".brennoak-partial" / "users.txt"));
  EXPECT_FALSE(fs::exists(other.output_dir / ".brennoak-received"));
}

TEST_F(ReceivedTest, ForgettingWhatIsNotReceivedChangesNothing) {
  // This vorle is here only to show that it is left alone: its row and its two key-store entries
  // are checked at the end.
  auto other = received_vorle();
  auto r = forget_received(*db, secrets, data, new_vorle_id());
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<store::StoreError>());
  // The error is nested: the JoinError holds a StoreError, which in turn holds VorleNotFound.
  EXPECT_TRUE(r.error().get<store::StoreError>()->is<store::StoreError::VorleNotFound>());
  EXPECT_TRUE(db->joined_vorle(other.vorle_id).value());
  EXPECT_EQ(secrets.names().size(), 2u);
}

TEST_F(ReceivedTest, AForgetCutShortAtTheKeyStoreIsFinishedTheSecondTime) {
  auto row = received_vorle();
  fs::remove_all(joined_dir(data, row.vorle_id));  // already gone is fine
  MemorySecretStore::Faults faults;
  // The forget marks the row and then stops at its first key-store delete.
  faults.fail_delete = SecretStoreError::unavailable("Secret Service", "locked");
  secrets.set_faults(faults);
  auto first = forget_received(*db, secrets, data, row.vorle_id);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is<SecretStoreError>());
  // A marked row no longer shows in joined_vorle but is still listed by list_forgetting_vorles,
  // and that list is what lets the second call carry on.
  EXPECT_EQ(db->joined_vorle(row.vorle_id).value(), std::nullopt);  // marked
  ASSERT_EQ(db->list_forgetting_vorles().value().size(), 1u);
  secrets.set_faults({});
  ASSERT_TRUE(forget_received(*db, secrets, data, row.vorle_id));
  EXPECT_TRUE(db->list_forgetting_vorles().value().empty());
  EXPECT_TRUE(secrets.names().empty());
}

TEST_F(ReceivedTest, FinishingAtStartUpSkipsAVorleAnotherProgramHolds) {
  auto held = received_vorle();
  auto done = received_vorle();
  for (auto* row : {&held, &done}) {
    // Sets the mark alone, which is the state left by a forget that stopped right after its first
    // step.
    ASSERT_TRUE(db->update_joined(row->vorle_id, store::JoinedChange{store::JoinedChange::Forgetting{}}));
  }
  // flock(2) on another open file description stands for the other program.
  int fd = ::open(download_lock_path(data, held.vorle_id).c_str(), O_RDWR | O_CREAT, 0644);
  // LOCK_NB makes a lock that is already taken fail the assertion at once instead of hanging the
  // test. The lock is kept until the close after finish_forgetting.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto r = finish_forgetting(*db, secrets, data);
  ::close(fd);
  ASSERT_TRUE(r);
  // A vorle held elsewhere is no failure, so the list is empty although one forget is still open.
  EXPECT_TRUE(r->empty());
  auto left = db->list_forgetting_vorles().value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].vorle_id, held.vorle_id);
  EXPECT_TRUE(fs::exists(held.output_dir / ".brennoak-received"));
  EXPECT_FALSE(fs::exists(done.output_dir / ".brennoak-received"));
}

TEST_F(ReceivedTest, FinishingReportsEachFailureByShownName) {
  auto row = received_vorle();
  ASSERT_TRUE(db->update_joined(row.vorle_id, store::JoinedChange{store::JoinedChange::Forgetting{}}));
  MemorySecretStore::Faults faults;
  faults.fail_delete = SecretStoreError::unavailable("Secret Service", "locked");
  secrets.set_faults(faults);
  auto r = finish_forgetting(*db, secrets, data);
  // The call itself succeeds; the key-store error appears only in the entry for this vorle.
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].name, shown_vorle_name(row.name, row.vorle_id));
  EXPECT_TRUE((*r)[0].error.is<SecretStoreError>());
}

}  // namespace
}  // namespace brennoak::core::received
