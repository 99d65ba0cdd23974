/*
 * Takes vorles through removal and link changes on a real state database in a temporary directory,
 * with HOME pointed into it. Each test builds its vorles with add_vorle, brings about one
 * interruption, such as a failing hook, a lock held elsewhere, a refused secret or a folder moved
 * away, and then checks rows, keys, cache and marker. Where work is left over, finish_old_links or
 * retire_old_links is called as the next start would call it. The last test repeats the main path
 * on a desktop keyring and is skipped where none can be started.
 */
#include "core/vorle_life/vorle_life.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "core/drive_marker/drive_marker.h"
#include "core/lock_file/lock_file.h"
#include "core/store/sqlite/open.h"
#include "core/store/sqlite/store_test_support.h"
#include "tests/support/session_bus.h"
#include "tests/support/temp_dir.h"

namespace brennoak::core::vorle_life_test {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders and replaces existing content; the temporary stream is flushed
// and closed at the end of the statement.
void write(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Another process holding a lock file (flock(1) on its descriptor) until it is stopped by its pid.
class HeldElsewhere {
 public:
  // Returns only when the child has reported or given up, so a test can rely on held() straight
  // away.
  explicit HeldElsewhere(const fs::path& path) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    // The child's output goes into the pipe and the path arrives as $0. The lock belongs to
    // descriptor 9, which stays open across the exec of sleep, so it lasts as long as that
    // process. _exit keeps a failed exec from running on into the tests.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execlp("sh", "sh", "-c", "exec 9>\"$0\"; flock -x 9 && echo held && exec sleep 120", path.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    char c = 0;
    // The read waits for the first letter of "held". If flock is missing, the shell ends without
    // printing, the pipe closes and the read answers 0, so held_ stays false. That needs the
    // parent's own write end closed first.
    held_ = pid_ > 0 && ::read(out[0], &c, 1) == 1 && c == 'h';
    ::close(out[0]);
  }
  ~HeldElsewhere() {
    // The check matters: kill with the pid -1 would signal every process this user may signal.
    // Waiting for the child means the lock is gone when the destructor returns.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// The in-memory store, refusing the n-th set (counted from 1) with the Secret Service's words.
class RefusingSecrets : public SecretStore {
 public:
  std::string label() const override { return inner.label(); }
  bool check() const override { return inner.check(); }
  std::expected<void, SecretStoreError> set(const SecretName& name,
                                            std::span<const std::uint8_t> value) override {
    // Refused calls count too. The count is 1 at the first call, so a refuse_set of 0 refuses
    // nothing.
    if (++sets == refuse_set) {
      return std::unexpected(SecretStoreError::access_denied("Secret Service", "the keyring is locked"));
    }
    return inner.set(name, value);
  }
  std::expected<std::optional<SecretBytes>, SecretStoreError> get(const SecretName& name) override {
    return inner.get(name);
  }
  std::expected<void, SecretStoreError> delete_entry(const SecretName& name) override {
    return inner.delete_entry(name);
  }
  // Open to the tests, which read its names and calls. A refused set never reaches it and so is
  // not in its call list.
  MemorySecretStore inner;
  int sets = 0;
  int refuse_set = 0;
};

class VorleLifeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(dir_.path());
    data_ = base_ / "data";
    fs::create_directories(data_);
    // Copied into a string, since the pointer from getenv may no longer be valid after setenv.
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", (base_ / "home").c_str(), 1);
    auto opened = store::open_state_database(data_);
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = *opened;
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
  }

  // An owned vorle of this program with its folder, marker, keys and cache.
  store::OwnedVorle add_vorle(SecretStore& secrets, const std::string& name) {
    auto signing = new_signing_key();
    // The number rises with each vorle, 1001 for the first in a test, so no two rows share it.
    store::OwnedVorle row = store::testing::owned_row(VorleId{signing.public_key()}, ++created_);
    row.name = name;
    row.root_path = base_ / "home" / "Brennoak" / name;
    row.node_id = NodeId{new_signing_key().public_key()};
    write(row.root_path / "a.txt");
    EXPECT_TRUE(write_drive_marker(row.root_path, row.vorle_id));
    EXPECT_TRUE(store_->add_owned_vorle(row));
    // The byte 7 and 31 zeros, stored under all three names. These keys do not belong to the row's
    // id; the tests only ask whether the entries exist.
    const std::uint8_t key[32] = {7};
    for (auto n : {SecretName::signing_key(row.vorle_id), SecretName::vorle_key(row.vorle_id),
                   SecretName::vorle_node_key(row.vorle_id)}) {
      EXPECT_TRUE(secrets.set(n, key));
    }
    write(cache(row.vorle_id) / "latest-manifest.blob");
    return row;
  }
  fs::path cache(const VorleId& id) const { return data_ / "cache" / id.to_hex(); }
  // Asks for two of the three keys, and a store error counts as absent. False therefore means that
  // at least one could not be read, not that both are gone.
  static bool has_keys(SecretStore& secrets, const VorleId& id) {
    for (auto n : {SecretName::signing_key(id), SecretName::vorle_key(id)}) {
      auto got = secrets.get(n);
      if (!got || !*got) return false;
    }
    return true;
  }
  std::vector<store::OwnedVorle> removing() { return store::testing::ok(store_->list_removing_vorles()); }
  std::vector<store::RetiredVorle> retired() { return store::testing::ok(store_->list_retired_vorles()); }

  // Members are destroyed in reverse order, so store_ is released before the directory that holds
  // its database.
  testing::TempDir dir_;
  fs::path base_, data_;
  std::optional<std::string> old_home_;
  std::shared_ptr<store::StateStore> store_;
  MemorySecretStore secrets_;
  std::uint64_t created_ = 1000;
  // An empty answer means the hook succeeded; any text is taken as the reason for a failure.
  RemovalHook no_hook_ = [](const store::OwnedVorle&) { return std::optional<std::string>(); };
};

TEST_F(VorleLifeTest, ARemovalWhoseHookFailsIsFinishedAtTheNextStart) {
  auto v = add_vorle(secrets_, "Photos");
  auto r = remove_vorle(*store_, secrets_, data_, v.vorle_id, [](const store::OwnedVorle&) {
    return std::optional<std::string>("cannot write the bookmarks");
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<vorle_life_error::Drive>()) << r.error().debug();
  EXPECT_EQ(r.error().message(),
            "cannot write the bookmarks; the vorle stays as it is and is finished at the next start");
  // The hook runs before anything is deleted, so its failure leaves the folder, keys and cache
  // whole and only the mark in place.
  ASSERT_EQ(removing().size(), 1u);
  EXPECT_TRUE(fs::exists(v.root_path / "a.txt"));
  EXPECT_TRUE(has_keys(secrets_, v.vorle_id));
  EXPECT_TRUE(fs::exists(cache(v.vorle_id)));
  EXPECT_FALSE(store::testing::ok(store_->owned_vorle(v.vorle_id)));  // gone from the lists

  // Marked already, or never owned: not here.
  for (const auto& id : {v.vorle_id, store::testing::new_vorle_id()}) {
    auto again = remove_vorle(*store_, secrets_, data_, id, no_hook_);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "the vorle is not on this device");
  }

  // Picks up the marked row; this time the hook succeeds and the removal runs to its end.
  auto finished = finish_old_links(*store_, secrets_, data_, no_hook_);
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_TRUE(finished->empty());
  EXPECT_TRUE(removing().empty());
  EXPECT_FALSE(fs::exists(v.root_path));
  // Looks at every name, so it covers the node key as well, which has_keys does not ask for.
  EXPECT_TRUE(secrets_.names().empty());
  EXPECT_FALSE(fs::exists(cache(v.vorle_id)));
}

TEST_F(VorleLifeTest, FinishingSkipsAVorleAnotherProgramHoldsAndNamesTheOthersFailures) {
  auto held = add_vorle(secrets_, "Held");
  auto failing = add_vorle(secrets_, "Failing");
  ASSERT_TRUE(store_->mark_removing(held.vorle_id));
  ASSERT_TRUE(store_->mark_removing(failing.vorle_id));
  // Stays alive to the end of the test, so the lock is held during the whole of finish_old_links.
  HeldElsewhere other(share_lock_path(data_, held.vorle_id));
  if (!other.held()) GTEST_SKIP() << "flock(1) is not on this machine";

  auto finished = finish_old_links(*store_, secrets_, data_, [](const store::OwnedVorle& row) {
    return row.name == "Failing" ? std::optional<std::string>("no bookmarks") : std::nullopt;
  });
  ASSERT_TRUE(finished) << finished.error().message();
  // Held is passed over before its hook would run and is not reported, which leaves Failing as the
  // only entry.
  ASSERT_EQ(finished->size(), 1u);
  EXPECT_EQ((*finished)[0].first, "Failing");
  EXPECT_EQ((*finished)[0].second.message(),
            "no bookmarks; the vorle stays as it is and is finished at the next start");
  // Neither removal was completed, so both marks stay for a later start.
  EXPECT_EQ(removing().size(), 2u);
  EXPECT_TRUE(fs::exists(held.root_path / "a.txt"));
  EXPECT_TRUE(has_keys(secrets_, held.vorle_id));
  // The lock was given back after the vorle: nothing of ours still holds Failing's.
  auto lock = try_lock_file(share_lock_path(data_, failing.vorle_id));
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->has_value());
}

TEST_F(VorleLifeTest, ANewLinkMovesTheMarkerAndDropsTheOldLink) {
  auto v = add_vorle(secrets_, "Photos");
  // Something that hangs on the old id in the database, to see that the switch carries it over to
  // the new one.
  store::LinkedEntry linked{"notes", base_ / "notes", false, std::nullopt, 5};
  ASSERT_TRUE(store_->add_linked_entry(v.vorle_id, linked));
  auto r = change_link(*store_, secrets_, data_, v.vorle_id);
  ASSERT_TRUE(r) << r.error().message();
  const VorleId fresh = r->row.vorle_id;
  EXPECT_NE(fresh, v.vorle_id);
  EXPECT_EQ(VorleId{r->signing_key.public_key()}, fresh);
  EXPECT_EQ(r->row.node_id, NodeId{r->node_key.public_key().bytes});
  EXPECT_EQ(r->row.name, "Photos");
  EXPECT_EQ(r->row.last_signed_seq, 0u);

  auto row = store::testing::ok(store_->owned_vorle(fresh));
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, r->row);
  EXPECT_EQ(store::testing::ok(store_->linked_entries(fresh)).size(), 1u);
  EXPECT_TRUE(drive_marker_names(v.root_path, fresh));
  EXPECT_TRUE(has_keys(secrets_, fresh));
  auto vorle_key = secrets_.get(SecretName::vorle_key(fresh));
  ASSERT_TRUE(vorle_key && *vorle_key);
  EXPECT_TRUE(std::equal(r->vorle_key.begin(), r->vorle_key.end(), (*vorle_key)->begin()));
  // The folder is within reach, so the marker moves at once and change_link drops the old link
  // itself, with nothing left for retire_old_links.
  EXPECT_FALSE(has_keys(secrets_, v.vorle_id));
  EXPECT_FALSE(fs::exists(cache(v.vorle_id)));
  EXPECT_TRUE(retired().empty());

  // The old id is no longer owned, so it cannot be given a new link a second time.
  auto gone = change_link(*store_, secrets_, data_, v.vorle_id);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is<vorle_life_error::NotFound>());
}

TEST_F(VorleLifeTest, ARefusedNewKeyIsDeletedAgainAndTheDatabaseStaysAsItWas) {
  RefusingSecrets secrets;
  auto v = add_vorle(secrets, "Photos");
  // add_vorle has already used three sets; counting again from 0 makes the refusal fall on the
  // second key that change_link writes.
  secrets.sets = 0;
  secrets.refuse_set = 2;  // signing-key is written, vorle-key refused
  const auto before = secrets.inner.names();
  auto r = change_link(*store_, secrets, data_, v.vorle_id);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<SecretStoreError>()) << r.error().debug();
  EXPECT_EQ(r.error().message(), "access to Secret Service was denied or it is locked: the keyring is locked");
  EXPECT_EQ(secrets.inner.names(), before);  // the new signing-key went again
  // The list ends with one set and three deletes: the signing key went in, the refused vorle key
  // never reached inner, and the cleanup then asked for all three names. The set is thus fourth
  // from the end and the signing key's delete third.
  auto calls = secrets.inner.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_TRUE(calls[calls.size() - 4].starts_with("set vorle/")) << calls[calls.size() - 4];
  EXPECT_TRUE(calls[calls.size() - 3].starts_with("delete vorle/") && calls[calls.size() - 3].ends_with("/signing-key"))
      << calls[calls.size() - 3];
  auto rows = store::testing::ok(store_->list_owned_vorles());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], v);
  EXPECT_TRUE(retired().empty());
  // The marker is touched only after the database has switched, which did not happen here.
  EXPECT_TRUE(drive_marker_names(v.root_path, v.vorle_id));
}

TEST_F(VorleLifeTest, AnUnpluggedFolderKeepsTheOldLinksUntilItsMarkerMoves) {
  auto v = add_vorle(secrets_, "Photos");
  const VorleId a = v.vorle_id;
  const auto unplugged = base_ / "unplugged";
  // Moving the folder away stands for a drive that is not plugged in; its marker goes with it and
  // still names the first id.
  fs::rename(v.root_path, unplugged);

  auto b = change_link(*store_, secrets_, data_, a);  // A -> B
  ASSERT_TRUE(b) << b.error().message();
  auto c = change_link(*store_, secrets_, data_, b->row.vorle_id);  // B -> C
  ASSERT_TRUE(c) << c.error().message();
  const VorleId cid = c->row.vorle_id;
  // No marker could be confirmed, so each change kept the link it replaced: A and B both have
  // their keys and a retired row.
  EXPECT_TRUE(has_keys(secrets_, a));
  EXPECT_TRUE(has_keys(secrets_, b->row.vorle_id));
  EXPECT_EQ(retired().size(), 2u);

  // A start while the folder is away changes nothing.
  auto early = retire_old_links(*store_, secrets_, data_);
  ASSERT_TRUE(early) << early.error().message();
  // A folder that is away is not a failure; its vorle is just not confirmed, so its old links are
  // passed over.
  EXPECT_TRUE(early->empty());
  EXPECT_EQ(retired().size(), 2u);
  EXPECT_TRUE(has_keys(secrets_, a));

  fs::rename(unplugged, v.root_path);  // back, still naming A
  // The marker is two links behind. It is moved straight from A to C, and since A leads through B
  // to C, both old links end at a confirmed vorle and go in this one call.
  auto later = retire_old_links(*store_, secrets_, data_);
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_TRUE(later->empty());
  EXPECT_TRUE(drive_marker_names(v.root_path, cid));
  EXPECT_TRUE(retired().empty());
  EXPECT_FALSE(has_keys(secrets_, a));
  EXPECT_FALSE(has_keys(secrets_, b->row.vorle_id));
  EXPECT_TRUE(has_keys(secrets_, cid));
}

TEST_F(VorleLifeTest, ARemovedVorlesOldLinkIsDeletedOrLabelledAsSuch) {
  auto v = add_vorle(secrets_, "Photos");
  // With the folder away the marker cannot move, so change_link leaves the old link retired for
  // the rest of the test.
  fs::rename(v.root_path, base_ / "away");
  auto b = change_link(*store_, secrets_, data_, v.vorle_id);
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_EQ(retired().size(), 1u);
  ASSERT_TRUE(remove_vorle(*store_, secrets_, data_, b->row.vorle_id, no_hook_));
  // Removing the vorle deletes the keys of its current id only; those of the earlier link wait for
  // retire_old_links.
  EXPECT_TRUE(has_keys(secrets_, v.vorle_id));

  MemorySecretStore::Faults faults;
  // Deleting keys is the first step of dropping a link, so this refusal leaves the cache and the
  // retired row in place.
  faults.fail_delete = SecretStoreError::access_denied("Secret Service", "the keyring is locked");
  secrets_.set_faults(faults);
  auto failed = retire_old_links(*store_, secrets_, data_);
  ASSERT_TRUE(failed) << failed.error().message();
  ASSERT_EQ(failed->size(), 1u);
  // The chain leads to no owned vorle, so there is no name to put in the label.
  EXPECT_EQ((*failed)[0].first, "a removed vorle's old link");
  EXPECT_TRUE((*failed)[0].second.is<SecretStoreError>());
  EXPECT_EQ(retired().size(), 1u);

  secrets_.set_faults({});
  // The retired row survived the failure, so the same call now finds the link again and completes
  // it.
  auto done = retire_old_links(*store_, secrets_, data_);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->empty());
  EXPECT_TRUE(retired().empty());
  EXPECT_FALSE(has_keys(secrets_, v.vorle_id));
}

// The same life against gnome-keyring on a private bus.
TEST_F(VorleLifeTest, OnTheDesktopsKeyring) {
  // Declared before the opened store and so destroyed after it: the bus outlasts the keyring
  // connection.
  auto bus = testing::PrivateSessionBus::start();
  if (!bus) GTEST_SKIP() << bus.error();
  if (auto started = (*bus)->start_secret_service(); !started) GTEST_SKIP() << started.error();
  ::setenv("HOME", (base_ / "home").c_str(), 1);  // the keyring set a HOME of its own
  auto opened = open_secret_store(SecretBackend{});
  ASSERT_TRUE(opened) << opened.error().message();
  SecretStore& keyring = **opened;

  auto v = add_vorle(keyring, "Photos");
  auto b = change_link(*store_, keyring, data_, v.vorle_id);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_TRUE(has_keys(keyring, b->row.vorle_id));
  EXPECT_FALSE(has_keys(keyring, v.vorle_id));
  ASSERT_TRUE(remove_vorle(*store_, keyring, data_, b->row.vorle_id, no_hook_));
  EXPECT_FALSE(has_keys(keyring, b->row.vorle_id));
  EXPECT_FALSE(fs::exists(v.root_path));
  EXPECT_TRUE(removing().empty());
}

}  // namespace
}  // namespace brennoak::core::vorle_life_test
