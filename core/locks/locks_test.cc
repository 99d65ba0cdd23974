/*
 * Exercises the lock functions on real lock files in a temporary folder, with a real state
 * database beside them. A second holder is played in two ways: by locking the same file again
 * within this process, or by running flock(1) on it. The first way works because such a lock
 * belongs to the opened file and not to the process. Rows put in through add() decide the path
 * taken: a row without a node id needs node-key.lock as well as its sharing lock.
 */
#include "core/locks/locks.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/ed25519/ed25519.h"
#include "core/store/sqlite/open.h"
#include "tests/support/temp_dir.h"

namespace brennoak::core {
namespace {

namespace fs = std::filesystem;
using store::OwnedVorle;
using store::StoreError;

// A new key pair on each call, so the rows of one test get different ids.
VorleId new_id() { return VorleId{new_signing_key().public_key()}; }

// Members are destroyed in reverse order, so store_ must stay declared after dir_: the fixture
// then drops its hold on the database before the folder object goes.
class LocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::open_state_database(dir_.path());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = *opened;
  }
  // Without own_node_key the row's node_id stays empty, and that alone makes it an "older" vorle
  // for the locks. The root path is recorded but no such folder is made.
  OwnedVorle add(const std::string& name, bool own_node_key, std::uint64_t created) {
    OwnedVorle row;
    row.vorle_id = new_id();
    row.name = name;
    row.root_path = dir_.path() / name;
    row.created_at_ms = created;
    if (own_node_key) row.node_id = NodeId{new_signing_key().public_key()};
    auto r = store_->add_owned_vorle(row);
    EXPECT_TRUE(r) << r.error().message();
    return row;
  }
  // Whether flock(1) gets the lock at once.
  bool flock_gets(const fs::path& path) {
    // With -n the program fails at once instead of waiting, and `true` runs after the lock is
    // taken, so status 0 means the lock was free. flock(1) creates a missing file, so a path that
    // does not exist also counts as free.
    return testing::run_command({"flock", "-n", path.string(), "true"}).status == 0;
  }
  testing::TempDir dir_;
  std::shared_ptr<store::StateStore> store_;
};

TEST(LockError, Messages) {
  struct Case {
    LockError error;
    std::string message;
  } cases[] = {
      {LockError::VorleInUse{"Photos"},
       "the vorle \xe2\x80\x9cPhotos\xe2\x80\x9d is already being shared on this device (by "
       "another `brennoak share` or the app)"},
      {LockError::NodeKeyInUse{std::nullopt},
       "another older vorle is being shared; vorles made before this version of Brennoak share "
       "one network identity, so only one of them is shared at a time. Stop it first."},
      {LockError::NodeKeyInUse{"Photos"},
       "the older vorle \xe2\x80\x9cPhotos\xe2\x80\x9d is being shared; vorles made before this "
       "version of Brennoak share one network identity, so only one of them is shared at a "
       "time. Stop it first."},
      {LockError::KeyFileInUse{},
       "another Brennoak program is using the key file; with a key file, one program at a time "
       "(stop the other one first)"},
      {LockError::SetupInUse{}, "another Brennoak program is setting up; try again in a moment"},
      {LockError::DownloadInUse{},
       "this vorle is already being downloaded on this device (by another `brennoak get` or the "
       "app)"},
      {LockError::Io{"/d/setup.lock", std::make_error_code(std::errc::permission_denied)},
       "I/O error on /d/setup.lock: Permission denied"},
      {StoreError(StoreError::VorleNotFound{}), "this vorle is not in the database"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);

  EXPECT_EQ(LockError(LockError::Io{"/p", std::make_error_code(std::errc::io_error)}).cause(),
            "Input/output error");
  EXPECT_EQ(LockError(StoreError(StoreError::Sqlite{{5, "database is locked"}})).cause(),
            "database is locked");
  // A store error without an underlying cause gives none, although the variant held is Store as in
  // the case above.
  EXPECT_EQ(LockError(StoreError(StoreError::VorleNotFound{})).cause(), std::nullopt);
  EXPECT_EQ(LockError(LockError::SetupInUse{}).cause(), std::nullopt);
  EXPECT_EQ(LockError(LockError::NodeKeyInUse{"P"}).debug(), "NodeKeyInUse { shared: Some(\"P\") }");
}

TEST_F(LocksTest, SetupLockIsHeldAgainstFlockUntilReleased) {
  if (!testing::have_program("flock")) GTEST_SKIP() << "flock(1) is not installed";
  auto held = setup_lock(dir_.path());
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_FALSE(flock_gets(dir_.path() / "setup.lock"));
  // Refused within the same process too, since this call opens the file anew.
  auto second = setup_lock(dir_.path());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is<LockError::SetupInUse>());
  { auto release = std::move(*held); }
  // The lock was moved into a local whose scope has ended; `held` itself is still alive here but
  // no longer owns it.
  EXPECT_TRUE(flock_gets(dir_.path() / "setup.lock"));
  // No lock file can be created in a missing folder, which must come out as an I/O error and not
  // as "in use".
  auto missing = setup_lock(dir_.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<LockError::Io>());
}

TEST_F(LocksTest, SharingAVorleWithItsOwnKeyNeverTouchesNodeKeyLock) {
  auto row = add("Photos", true, 1);
  auto locks = lock_for_sharing(dir_.path(), *store_, row.vorle_id);
  ASSERT_TRUE(locks) << locks.error().message();
  EXPECT_FALSE(locks->node_key);
  EXPECT_EQ(locks->row, row);
  // The file's absence shows it was never created; a flock check could not tell that from a lock
  // file lying there free.
  EXPECT_FALSE(fs::exists(dir_.path() / "node-key.lock"));
  if (testing::have_program("flock")) {
    EXPECT_FALSE(flock_gets(share_lock_path(dir_.path(), row.vorle_id)));
  }
}

TEST_F(LocksTest, SharingAnOlderVorleAlsoHoldsNodeKeyLock) {
  auto row = add("Old", false, 1);
  auto locks = lock_for_sharing(dir_.path(), *store_, row.vorle_id);
  ASSERT_TRUE(locks) << locks.error().message();
  ASSERT_TRUE(locks->node_key);
  if (testing::have_program("flock")) {
    EXPECT_FALSE(flock_gets(dir_.path() / "node-key.lock"));
    locks = std::unexpected(LockError(LockError::SetupInUse{}));  // releases both
    EXPECT_TRUE(flock_gets(dir_.path() / "node-key.lock"));
  }
}

TEST_F(LocksTest, AVorleNotInTheDatabase) {
  auto r = lock_for_sharing(dir_.path(), *store_, new_id());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "this vorle is not in the database");
  auto removing = add("Going", true, 1);
  // A row marked as being removed must be refused like one that is not there.
  ASSERT_TRUE(store_->mark_removing(removing.vorle_id));
  EXPECT_FALSE(lock_for_sharing(dir_.path(), *store_, removing.vorle_id));
}

TEST_F(LocksTest, AVorleSharedElsewhereIsInUseByName) {
  auto row = add("Photos", true, 1);
  auto other = try_lock_file(share_lock_path(dir_.path(), row.vorle_id));  // another holder
  // Two checks in one: no I/O error, and the lock was really obtained.
  ASSERT_TRUE(other && *other);
  // The holder stays for the whole call, so the second try after 50 ms fails as well. Only the id
  // is passed in, so the name in the message has to come from the database row.
  auto r = lock_for_sharing(dir_.path(), *store_, row.vorle_id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "the vorle \xe2\x80\x9cPhotos\xe2\x80\x9d is already being shared on this device (by "
            "another `brennoak share` or the app)");
}

// The holder lets go after about 5 ms, well inside the 50 ms pause. The test also passes when the
// thread happens to release before the first try.
TEST_F(LocksTest, AHolderLettingGoWithinTheMomentIsWaitedFor) {
  auto row = add("Photos", true, 1);
  auto other = try_lock_file(share_lock_path(dir_.path(), row.vorle_id));
  ASSERT_TRUE(other && *other);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    other->reset();
  });
  auto r = lock_for_sharing(dir_.path(), *store_, row.vorle_id);
  // Joined before anything is checked: the thread uses `other` by reference, and destroying a
  // std::thread that was not joined ends the program.
  release.join();
  EXPECT_TRUE(r) << r.error().message();
}

TEST_F(LocksTest, NodeKeyLockNamesTheOlderVorleBeingShared) {
  auto first = add("First", false, 1);
  auto own = add("Own", true, 2);
  auto second = add("Second", false, 3);
  auto held = try_lock_file(dir_.path() / "node-key.lock");  // another program's
  ASSERT_TRUE(held && *held);

  // The node key is in use but no sharing lock is held, so there is nobody to name.
  auto nobody = node_key_lock(dir_.path(), *store_, first);
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(nobody.error().get<LockError::NodeKeyInUse>());
  EXPECT_EQ(nobody.error().get<LockError::NodeKeyInUse>()->shared, std::nullopt);

  // A vorle with its own key is never the one named, nor the vorle asking.
  auto own_share = try_lock_file(share_lock_path(dir_.path(), own.vorle_id));
  auto first_share = try_lock_file(share_lock_path(dir_.path(), first.vorle_id));
  // Two sharing locks are held now, but one belongs to a vorle with its own key and the other to
  // the vorle asking, so the answer is still nobody.
  auto still = node_key_lock(dir_.path(), *store_, first);
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().get<LockError::NodeKeyInUse>()->shared, std::nullopt);

  // The same locks seen from Second: First is now another older vorle whose sharing lock is held.
  auto named = node_key_lock(dir_.path(), *store_, second);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().get<LockError::NodeKeyInUse>()->shared, "First");
  // The share locks it tried were let go again.
  first_share->reset();
  // Second's lock is the one to check, because it was free when the calls for `first` looked at
  // it.
  auto again = try_lock_file(share_lock_path(dir_.path(), second.vorle_id));
  EXPECT_TRUE(again && *again);
}

}  // namespace
}  // namespace brennoak::core
