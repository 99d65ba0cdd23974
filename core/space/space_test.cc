/*
 * Runs the room ledger and DownloadRoom against a real store and real lock files, with made-up
 * disks supplying the figures. SpaceTest sets up an output disk and a data disk with known sizes,
 * so each expected room can be worked out by hand. Rows of other vorles are planted with raw SQL,
 * and a forked process holds the locks that make some of them live. RoomTest adds a DownloadRoom
 * on the same disks, store and vorle and watches the rows it leaves behind.
 */
#include "core/space/space.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/lock_file/lock_file.h"
#include "core/space/room.h"
#include "core/store/sqlite/store_test_support.h"

namespace brennoak::core::space {
namespace {

using namespace store::testing;
using store::ClaimKind;
using store::SpaceClaim;
namespace fs = std::filesystem;

constexpr std::uint64_t GiB = 1ull << 30;
constexpr std::uint64_t MiB = 1ull << 20;

// A second process that holds a lock file until it is dropped.
class HeldElsewhere {
 public:
  // Forks a child that takes the lock, reports the result as one byte and then blocks on the
  // release pipe. The constructor waits for that byte, so the lock is already held when the test
  // goes on.
  explicit HeldElsewhere(const fs::path& lock) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release_), 0);
    pid_ = ::fork();
    // The child has to close its copy of the release pipe's write end, or its own read would never
    // see the end of the pipe.
    if (pid_ == 0) {
      ::close(release_[1]);
      ::close(ready[0]);
      // Stays in scope until the child exits, and the lock stays held with it.
      auto held = try_lock_file(lock);
      char c = held && held->has_value() ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(release_[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release_[0]);
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    ::close(ready[0]);
  }
  // Closing the write end ends the child's blocking read, and the child exits. Waiting for it
  // makes sure that the lock is free again once the destructor returns.
  ~HeldElsewhere() {
    ::close(release_[1]);
    int status;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_;
  int release_[2];
};

// No test holds the lock of me_ unless it takes it itself, so rows written by decide are stale to
// later probes that do not exclude them.
class SpaceTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    disks_ = std::make_shared<disk::MadeUpDisks>();
    out_ = dir_.path() / "out";
    // The data disk has a room of 480 GiB, its reserve being capped at 20, and the output disk one
    // of 90 GiB, so by default the output disk sets the limit.
    disks_->set(data_dir(), {"dev:1", 500 * GiB, 1000 * GiB});
    disks_->set(out_, {"dev:2", 100 * GiB, 100 * GiB});
    me_ = new_vorle_id();
  }
  std::expected<void, SpaceError> decide(std::uint64_t bytes,
                                         std::uint64_t scratch = kScratchBytes) {
    return decide_room(*disks_, *store_, data_dir(), me_, out_, bytes, scratch);
  }
  // Goes past the store, so a test can plant rows of other vorles and kinds the store does not
  // know.
  void put_row(const VorleId& id, const char* kind, const char* disk, std::uint64_t bytes) {
    raw().run("INSERT OR REPLACE INTO space_claims VALUES (?1, ?2, ?3, ?4)",
              {raw_blob(id.bytes), std::string(kind), std::string(disk), std::int64_t(bytes)});
  }
  std::vector<SpaceClaim> claims() { return ok(store_->space_claims()); }

  std::shared_ptr<disk::MadeUpDisks> disks_;
  fs::path out_;
  VorleId me_;
};

TEST_F(SpaceTest, ReserveIsATenthUpToTwentyGiB) {
  EXPECT_EQ(reserve_of(100 * GiB), 10 * GiB);
  EXPECT_EQ(reserve_of(300 * GiB), 20 * GiB);
  EXPECT_EQ(reserve_of(9), 0u);
}

// The arithmetic: available minus reserve minus live claims; the need must not exceed it.
TEST_F(SpaceTest, DecisionFollowsTheArithmeticOfMadeUpDisks) {
  struct Case {
    const char* what;
    std::uint64_t out_available, out_total;
    bool same_disk;
    std::uint64_t bytes;
    // Left empty when the claim must succeed.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> refused;  // needed, available
  };
  const Case cases[] = {
      {"fits on its own disk", 100 * GiB, 100 * GiB, false, 90 * GiB, std::nullopt},
      {"exactly the room", 100 * GiB, 100 * GiB, false, 90 * GiB, std::nullopt},
      {"one byte more", 100 * GiB, 100 * GiB, false, 90 * GiB + 1,
       std::pair{90 * GiB + 1, 90 * GiB}},
      {"capped reserve", 300 * GiB, 300 * GiB, false, 280 * GiB, std::nullopt},
      {"below the reserve", 5 * GiB, 100 * GiB, false, 1, std::pair{1ull, 0ull}},
      {"same disk adds the scratch room", 100 * GiB, 100 * GiB, true, 88 * GiB, std::nullopt},
      {"same disk, one byte over", 100 * GiB, 100 * GiB, true, 88 * GiB + 1,
       std::pair{90 * GiB + 1, 90 * GiB}},
  };
  for (const auto& c : cases) {
    // An empty table at the start of each case lets the refused ones show that nothing was
    // written.
    raw().exec("DELETE FROM space_claims");
    // With the key dev:1 the output folder shares the data folder's disk. Just the output folder's
    // figures are read then, so the data folder's 500 GiB play no part.
    disks_->set(out_, {c.same_disk ? "dev:1" : "dev:2", c.out_available, c.out_total});
    auto r = decide(c.bytes);
    if (!c.refused) {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
      auto rows = claims();
      ASSERT_EQ(rows.size(), 2u) << c.what;
      EXPECT_EQ(rows[0],
                (SpaceClaim{me_, ClaimKind::Download, c.same_disk ? "dev:1" : "dev:2", c.bytes}));
      // The scratch row keeps its own 2 GiB even on a shared disk, where the check used the sum of
      // both.
      EXPECT_EQ(rows[1], (SpaceClaim{me_, ClaimKind::Scratch, "dev:1", kScratchBytes}));
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      auto d = r.error().get<SpaceError::DoesNotFit>();
      ASSERT_NE(d, nullptr) << c.what << ": " << r.error().message();
      // On a shared disk the reported need includes the scratch: 88 GiB and one byte are refused
      // as 90 GiB and one byte.
      EXPECT_EQ(d->needed, c.refused->first) << c.what;
      EXPECT_EQ(d->available, c.refused->second) << c.what;
      EXPECT_TRUE(claims().empty()) << c.what;
    }
  }
  EXPECT_EQ((SpaceError{SpaceError::DoesNotFit{5, 3}}.message()),
            "does not fit: needs 5 bytes, 3 are left");
}

// The output disk has a room of 9 GiB and the data disk one of 0. With 20 GiB both are short and
// the output disk's need is reported; with 1 byte the output disk passes and the scratch is what
// does not fit.
TEST_F(SpaceTest, OnTwoDisksTheOutputDiskIsCheckedFirst) {
  disks_->set(out_, {"dev:2", 10 * GiB, 10 * GiB});
  disks_->set(data_dir(), {"dev:1", 1, 1000 * GiB});
  auto r = decide(20 * GiB);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().get<SpaceError::DoesNotFit>()->needed, 20 * GiB);
  r = decide(1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().get<SpaceError::DoesNotFit>()->needed, kScratchBytes);
}

// What the link preview offers as room is what the download's claim then gets: its scratch room
// counts on the output disk when the data folder is on it, and a data disk too full for the
// scratch leaves no room at all.
TEST_F(SpaceTest, TheDownloadRoomIsTheLargestClaimThatIsTaken) {
  struct Case {
    const char* what;
    disk::MadeUpDisks::Disk out, data;
    std::uint64_t room;
  };
  const Case cases[] = {
      {"two disks", {"dev:2", 100 * GiB, 100 * GiB}, {"dev:1", 500 * GiB, 1000 * GiB}, 90 * GiB},
      {"one disk: less the scratch", {"dev:1", 100 * GiB, 100 * GiB}, {"dev:1", 100 * GiB, 100 * GiB},
       88 * GiB},
      {"one disk with less room than the scratch", {"dev:1", 1 * GiB, 1 * GiB}, {"dev:1", 1 * GiB, 1 * GiB}, 0},
      {"a data disk without room for the scratch", {"dev:2", 100 * GiB, 100 * GiB},
       {"dev:1", 1 * GiB, 10 * GiB}, 0},
  };
  for (const auto& c : cases) {
    raw().exec("DELETE FROM space_claims");
    disks_->set(out_, c.out);
    disks_->set(data_dir(), c.data);
    auto room = download_room(*disks_, *store_, data_dir(), out_, kScratchBytes);
    ASSERT_TRUE(room.has_value()) << c.what << ": " << room.error().message();
    EXPECT_EQ(*room, c.room) << c.what;
    // A room of 0 is not claimed, because the scratch alone would already be refused in those
    // cases.
    if (*room > 0) {
      EXPECT_TRUE(decide(*room).has_value()) << c.what;
      raw().exec("DELETE FROM space_claims");
    }
    // Together with the claim above this pins the exact limit: the answer is taken, one byte more
    // is not.
    EXPECT_FALSE(decide(*room + 1).has_value()) << c.what;
  }
  // Live claims of others count as in the decision.
  VorleId live = new_vorle_id();
  // One disk for both folders: 100 GiB less 10 of reserve, 50 claimed by the other vorle and 2 of
  // scratch leave 38.
  disks_->set(out_, {"dev:1", 100 * GiB, 100 * GiB});
  disks_->set(data_dir(), {"dev:1", 100 * GiB, 100 * GiB});
  put_row(live, "download", "dev:1", 50 * GiB);
  HeldElsewhere holder(download_lock_path(data_dir(), live));
  auto room = download_room(*disks_, *store_, data_dir(), out_, kScratchBytes);
  ASSERT_TRUE(room.has_value());
  EXPECT_EQ(*room, 38 * GiB);
  EXPECT_TRUE(decide(38 * GiB).has_value());
  // The claim that just succeeded does not disturb this one, since a vorle's own download and
  // scratch rows are left out.
  EXPECT_FALSE(decide(38 * GiB + 1).has_value());
}

// Of the output disk's 90 GiB the live row takes 50 and leaves 40. The stale 80 GiB would have
// left nothing, so the numbers show that they were ignored.
TEST_F(SpaceTest, StaleClaimsAreIgnoredAndLiveOnesOfOtherProcessesCount) {
  VorleId stale = new_vorle_id(), live = new_vorle_id();
  put_row(stale, "download", "dev:2", 80 * GiB);
  put_row(live, "download", "dev:2", 50 * GiB);
  HeldElsewhere holder(download_lock_path(data_dir(), live));
  auto r = decide(41 * GiB);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().get<SpaceError::DoesNotFit>()->available, 40 * GiB);
  ASSERT_TRUE(decide(40 * GiB).has_value());
  // The stale row's lock file was made by the probe and is free again.
  EXPECT_TRUE(fs::exists(download_lock_path(data_dir(), stale)));
  auto again = try_lock_file(download_lock_path(data_dir(), stale));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->has_value());
  // Released before the next probe, which would otherwise find the 80 GiB row live.
  again->reset();
  auto room = disk_room(*disks_, *store_, data_dir(), out_);
  ASSERT_TRUE(room.has_value()) << room.error().message();
  EXPECT_EQ(*room, 40 * GiB);  // our own rows are stale while we hold no lock
  // Held by this program, its own claim counts too.
  auto mine = try_lock_file(download_lock_path(data_dir(), me_));
  ASSERT_TRUE(mine && mine->has_value());
  room = disk_room(*disks_, *store_, data_dir(), out_);
  ASSERT_TRUE(room.has_value());
  // The vorle's own 40 GiB and the other's 50 use up the whole 90; its scratch row is on the other
  // disk.
  EXPECT_EQ(*room, 0u);
}

// Both planted rows name the output disk and the download lock is held, so counting either would
// leave at most 10 GiB. The claim of 90 GiB passes because decide_room excludes those two kinds.
TEST_F(SpaceTest, OwnEarlierRowsNeverCountButItsCacheRowDoes) {
  put_row(me_, "download", "dev:2", 80 * GiB);
  put_row(me_, "scratch", "dev:2", 80 * GiB);
  auto own = try_lock_file(download_lock_path(data_dir(), me_));
  ASSERT_TRUE(own && own->has_value());
  ASSERT_TRUE(decide(90 * GiB).has_value());
  own->reset();
  put_row(me_, "cache", "dev:2", 1);
  // The cache row hangs on the share lock. Holding it from this same process is enough, as the
  // probe opens the lock file anew and finds it taken.
  auto share = try_lock_file(share_lock_path(data_dir(), me_));
  ASSERT_TRUE(share && share->has_value());
  auto r = decide(90 * GiB);
  ASSERT_FALSE(r.has_value());
  // One byte of live cache is enough to turn the exact fit into a refusal.
  EXPECT_EQ(r.error().get<SpaceError::DoesNotFit>()->available, 90 * GiB - 1);
  // With the share lock free the cache row is stale, and the full 90 GiB fit again.
  share->reset();
  EXPECT_TRUE(decide(90 * GiB).has_value());
}

// The row claims the whole 90 GiB and its lock is held, so the claim can pass only if a row of an
// unknown kind is not counted.
TEST_F(SpaceTest, UnknownKindsBlockNothing) {
  VorleId other = new_vorle_id();
  put_row(other, "backup", "dev:2", 90 * GiB);
  HeldElsewhere holder(download_lock_path(data_dir(), other));
  EXPECT_TRUE(decide(90 * GiB).has_value());
}

// Makes each source of failure fail in turn, arranged so that the ones checked before it succeed,
// and looks at which error comes out.
TEST_F(SpaceTest, FailuresOfDisksLocksAndStoreWriteNothing) {
  disks_->set(out_, {"dev:2", 0, 0, EIO});
  auto r = decide(1);
  ASSERT_FALSE(r.has_value());
  auto io = r.error().get<SpaceError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->path, out_);
  EXPECT_EQ(r.error().message(), "I/O error on " + out_.string() + ": " + io->source.message());
  disks_->set(out_, {"dev:2", 100 * GiB, 100 * GiB});

  // A lock file that cannot be made: the data folder named for the locks does not exist.
  VorleId other = new_vorle_id();
  // Gives the probe something to do: with no row from another vorle no lock file would be opened
  // and nothing could fail.
  put_row(other, "download", "dev:2", 1);
  fs::path nowhere = dir_.path() / "missing";
  // The missing folder gets disk figures, so the disks answer and the failure comes from the lock
  // file.
  disks_->set(nowhere, {"dev:1", 500 * GiB, 1000 * GiB});
  auto l = decide_room(*disks_, *store_, nowhere, me_, out_, 1, kScratchBytes);
  ASSERT_FALSE(l.has_value());
  ASSERT_NE(l.error().get<LockError>(), nullptr) << l.error().message();
  EXPECT_TRUE(l.error().get<LockError>()->is<LockError::Io>());

  // A disk big enough that only the store's range check refuses it.
  disks_->set(out_, {"dev:2", ~0ull, 0});
  // A total of 0 means no reserve, so the amount fits the disk, but 2^63 is one more than a signed
  // 64-bit column can hold.
  auto big = decide(1ull << 63);
  ASSERT_FALSE(big.has_value());
  auto se = big.error().get<store::StoreError>();
  ASSERT_NE(se, nullptr);
  EXPECT_TRUE(se->is<store::StoreError::ValueOutOfRange>());
  EXPECT_EQ(claims().size(), 1u);  // only the other vorle's row
}

class RoomTest : public SpaceTest {
 protected:
  void SetUp() override {
    SpaceTest::SetUp();
    room_ = std::make_unique<DownloadRoom>(data_dir(), out_, disks_, store_, me_);
  }
  // Read with raw SQL, so the tests see what the table holds and not the numbers DownloadRoom
  // keeps in memory.
  std::uint64_t download_row() {
    return static_cast<std::uint64_t>(
        raw().scalar("SELECT bytes FROM space_claims WHERE kind = 'download' AND vorle_id = ?1",
                     {raw_blob(me_.bytes)}));
  }
  std::unique_ptr<DownloadRoom> room_;
};

// Follows the 1 GiB row through both reasons for a rewrite, the step and reaching 0.
TEST_F(RoomTest, ClaimUpdateAndGiveBack) {
  EXPECT_FALSE(room_->claim_download_room(1 * GiB));
  EXPECT_EQ(claims().size(), 2u);
  EXPECT_EQ(download_row(), 1 * GiB);
  room_->update_download_room(10 * MiB);  // less than the step: no write
  EXPECT_EQ(download_row(), 1 * GiB);
  // The 10 MiB were kept in memory: the rest is now 1024 - 70 = 954 MiB, and the row jumps
  // straight to it.
  room_->update_download_room(60 * MiB);  // 70 MiB since the last write
  EXPECT_EQ(download_row(), 1 * GiB - 70 * MiB);
  // More arrives than the 954 MiB still expected; the rest stops at 0 instead of wrapping.
  room_->update_download_room(2 * GiB);  // reached 0
  EXPECT_EQ(download_row(), 0u);
  room_->give_back_download_room();
  EXPECT_TRUE(claims().empty());
  room_->update_download_room(1);  // nothing written after the give-back
  EXPECT_TRUE(claims().empty());
}

TEST_F(RoomTest, ZeroBytesGivesBackAndAFailedClaimKeepsItsProblem) {
  ASSERT_FALSE(room_->claim_download_room(1 * GiB));
  EXPECT_FALSE(room_->claim_download_room(0));
  EXPECT_TRUE(claims().empty());

  ASSERT_FALSE(room_->claim_download_room(1 * GiB));
  // 95 GiB exceed the room of 90. The refused decision itself writes nothing; the rows of the
  // earlier claim go because a failed claim gives back.
  EXPECT_TRUE(room_->claim_download_room(95 * GiB));
  EXPECT_TRUE(claims().empty());  // the earlier rows went as well
  auto problem = room_->take_room_problem();
  ASSERT_TRUE(problem.has_value());
  EXPECT_NE(problem->get<SpaceError::DoesNotFit>(), nullptr);
  EXPECT_FALSE(room_->take_room_problem().has_value());

  disks_->set(out_, {"dev:2", ~0ull, 0});
  // Passes the room check and fails in the store, so a problem of another type has to be kept and
  // taken out the same way.
  EXPECT_TRUE(room_->claim_download_room(1ull << 63));
  auto store_problem = room_->take_room_problem();
  ASSERT_TRUE(store_problem.has_value());
  EXPECT_NE(store_problem->get<store::StoreError>(), nullptr);
  // A new claim clears an old problem.
  disks_->set(out_, {"dev:2", 100 * GiB, 100 * GiB});
  EXPECT_TRUE(room_->claim_download_room(95 * GiB));
  // The problem of the failed claim was not taken out, so the next claim's own reset is what
  // clears it.
  EXPECT_FALSE(room_->claim_download_room(1));
  EXPECT_FALSE(room_->take_room_problem().has_value());
}

TEST_F(RoomTest, FailedWritesAreWarningsOnly) {
  ASSERT_FALSE(room_->claim_download_room(1 * GiB));
  // With the table renamed, each statement on it fails, while the DownloadRoom still believes its
  // row is there.
  raw().exec("ALTER TABLE space_claims RENAME TO space_claims_elsewhere");
  LogCapture capture;
  // Brings the rest to 0, which forces a write; a smaller amount below the step would never reach
  // the store.
  room_->update_download_room(1 * GiB);
  room_->give_back_download_room();
  auto updated = capture.with_message("the download's room could not be updated");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].target, "brennoak_core::space::room");
  EXPECT_EQ(updated[0].level, "WARN");
  // One warning for the download row and one for the scratch row, so the first failure did not
  // stop the second deletion.
  EXPECT_EQ(capture.with_message("the download's room could not be given back").size(), 2u);
}

}  // namespace
}  // namespace brennoak::core::space
