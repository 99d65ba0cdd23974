/*
 * Checks the removal of a vorle from the bottom up: the bare tree walk, the guarded deletion of a
 * marked folder, the whole removal with keys, cache and rows, and last the rewriting of markers
 * after a new link. The tests work on real files under a temporary folder, which also stands in
 * for the home and data folders. Tests that delete a marked folder put a HomeFor in place first,
 * because the guard depends on the home folder. RemovalTest starts from a stored vorle already
 * marked as being removed; its tests change the row or its surroundings and check what a stop at
 * each step leaves behind.
 */
#include "core/vorle_folder/vorle_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>

#include "core/drive_marker/drive_marker.h"
#include "core/ed25519/ed25519.h"
#include "core/store/sqlite/open.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/temp_dir.h"

namespace brennoak::core {
namespace {

namespace fs = std::filesystem;

// Fills every byte with one value, so id_of(7) equals another id_of(7) and differs from id_of(8).
// The tests that go through the state database take new_id() instead.
VorleId id_of(std::uint8_t byte) {
  VorleId id;
  id.bytes.fill(byte);
  return id;
}

// Makes the parent folders first, because an ofstream does not create them. The stream is a
// temporary that closes at the end of its statement, so the text is in the file when this returns.
void write(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Uses lstat, so a link gives the device it lies on itself and not that of its target. The path
// must exist, as st is filled only when lstat succeeds.
dev_t device_of(const fs::path& p) {
  struct stat st;
  ::lstat(p.c_str(), &st);
  return st.st_dev;
}

// Points HOME somewhere for one test.
class HomeFor {
 public:
  explicit HomeFor(const fs::path& home) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid after the variable changes.
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeFor() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Empty when HOME was not set at all, which differs from HOME set to an empty string; the
  // destructor then unsets it again.
  std::optional<std::string> old_;
};


TEST(RemoveTree, RemovesLinksThemselvesAndNeverWhatTheyPointTo) {
  testing::TempDir dir;
  auto outside = dir.path() / "outside";
  write(outside / "keep.txt");
  auto tree = dir.path() / "tree";
  write(tree / "a" / "b" / "file");
  write(tree / ".hidden");
  // A walk that followed this link would reach keep.txt in the outside folder and delete it.
  fs::create_symlink(outside, tree / "a" / "folder-link");
  fs::create_symlink(outside / "keep.txt", tree / "file-link");
  // The target does not exist, so a check that followed the link would report a missing file; the
  // entry can only go if the link itself is looked at.
  fs::create_symlink(dir.path() / "nowhere", tree / "dangling");
  std::vector<RemoveFailure> errors;
  remove_tree(tree, device_of(tree), errors);
  EXPECT_TRUE(errors.empty());
  // symlink_status does not follow links, so anything left under this name, even a dangling link,
  // would fail the check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST(RemoveTree, AFolderOnAnotherDeviceIdIsLeftAlone) {
  testing::TempDir dir;
  auto tree = dir.path() / "tree";
  write(tree / "file");
  std::vector<RemoveFailure> errors;
  // The caller's device number decides what may be entered, so a number that is one off does the
  // work of a real mount and needs no special rights.
  remove_tree(tree, device_of(tree) + 1, errors);  // as if the folder were a mount inside
  // Skipping a folder on another device is not a failure, so nothing is recorded for it.
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(fs::exists(tree / "file"));
}

TEST(RemoveTree, AMissingPathIsRecorded) {
  testing::TempDir dir;
  std::vector<RemoveFailure> errors;
  // The missing path has no device of its own, so the device of its parent folder is passed.
  remove_tree(dir.path() / "missing", device_of(dir.path()), errors);
  // An ASSERT, because the next lines read errors[0].
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].path, dir.path() / "missing");
  EXPECT_EQ(errors[0].error, std::errc::no_such_file_or_directory);
}

class DeleteFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolves links in the temporary path, so paths built from base_ contain no link except those
    // a test makes itself.
    base_ = fs::canonical(dir_.path());
    home_ = base_ / "home";
    // The data folder lies inside the home folder, so home_/.local is a folder that holds the data
    // folder and is not the home folder.
    data_ = home_ / ".local" / "share" / "brennoak";
    fs::create_directories(data_);
  }
  // A folder with the vorle's marker and some content.
  fs::path vorle_folder(const fs::path& p, const VorleId& id) {
    write(p / "a.txt");
    write(p / "sub" / "b.txt");
    EXPECT_TRUE(write_drive_marker(p, id));
    return p;
  }
  testing::TempDir dir_;
  fs::path base_, home_, data_;
};

TEST_F(DeleteFolderTest, DeletesEverythingThenTheMarkerThenTheFolder) {
  HomeFor home(home_);
  const auto id = id_of(7);
  auto folder = vorle_folder(home_ / "Brennoak" / "Photos", id);
  write(home_ / "Brennoak" / "Other" / "keep");  // another vorle's folder
  fs::create_symlink(home_ / "Brennoak" / "Other", folder / "to-other");
  auto r = delete_marked_folder(folder, id, data_);
  EXPECT_EQ(r.kind, FolderDeletion::Kind::Deleted);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(home_ / "Brennoak" / "Other" / "keep"));
}

TEST_F(DeleteFolderTest, AFolderNotMarkedForTheVorleIsUntouched) {
  HomeFor home(home_);
  auto unmarked = base_ / "unmarked";
  write(unmarked / "a.txt");
  auto other = vorle_folder(base_ / "other", id_of(8));
  EXPECT_EQ(delete_marked_folder(unmarked, id_of(7), data_).kind, FolderDeletion::Kind::Untouched);
  EXPECT_EQ(delete_marked_folder(other, id_of(7), data_).kind, FolderDeletion::Kind::Untouched);
  // A missing folder gives the same answer as a foreign marker and not an I/O failure.
  EXPECT_EQ(delete_marked_folder(base_ / "missing", id_of(7), data_).kind,
            FolderDeletion::Kind::Untouched);
  EXPECT_TRUE(fs::exists(unmarked / "a.txt"));
  EXPECT_TRUE(fs::exists(other / "sub" / "b.txt"));
  // A marker that is a link to the vorle's own marker does not make a folder the vorle's.
  auto own = vorle_folder(base_ / "own", id_of(7));
  auto planted = base_ / "planted";
  write(planted / "a.txt");
  fs::create_symlink(own / ".brennoak-drive", planted / ".brennoak-drive");
  EXPECT_EQ(delete_marked_folder(planted, id_of(7), data_).kind, FolderDeletion::Kind::Untouched);
  EXPECT_TRUE(fs::exists(planted / "a.txt"));
}

// Folders no vorle may have, each carrying the vorle's marker: nothing in them is deleted.
TEST_F(DeleteFolderTest, RefusesFoldersThatHoldOthers) {
  HomeFor home(home_);
  const auto id = id_of(9);
  // The files and the marker are written into `folder`, while `given` is the path handed to the
  // deletion. They differ only for the link case, where base_/home-link must be recognised as the
  // home folder.
  struct Case {
    const char* what;
    fs::path folder;
    fs::path given;  // as stored in the row
  } cases[] = {
      {"the home folder", home_, home_},
      {"a folder holding the home folder", base_, base_},
      {"the home folder through a link", home_, base_ / "home-link"},
      {"the data folder", data_, data_},
      {"a folder inside the data folder", data_ / "cache" / "x", data_ / "cache" / "x"},
      {"a folder holding the data folder", home_ / ".local", home_ / ".local"},
      {"the vorles' home folder", home_ / "Brennoak", home_ / "Brennoak"},
  };
  fs::create_symlink(home_, base_ / "home-link");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(c.folder);
    write(c.folder / "precious");
    // With a marker that names the vorle, Untouched is ruled out as the right answer, so Refused
    // must come from the guard on the folder.
    ASSERT_TRUE(write_drive_marker(c.folder, id));
    EXPECT_EQ(delete_marked_folder(c.given, id, data_).kind, FolderDeletion::Kind::Refused);
    EXPECT_TRUE(fs::exists(c.folder / "precious"));
    EXPECT_TRUE(drive_marker_names(c.folder, id));
    // The folders nest and the home folder comes up twice, so no marker is left behind for a later
    // round.
    fs::remove(c.folder / ".brennoak-drive");
  }
  // No marker is written into the root, so both Refused and Untouched are acceptable here; only a
  // deletion would be wrong.
  EXPECT_NE(delete_marked_folder("/", id, data_).kind, FolderDeletion::Kind::Deleted);
  EXPECT_EQ(refusal_message("/h"), "/h cannot be a vorle's folder; nothing was deleted");
}

// A tmpfs mounted inside the vorle's folder is neither entered nor removed, the rest goes, and
// the folder itself stays (its removal failing quietly). A read-only bind mount of the same file
// system makes a file that cannot be deleted: the removal reports it after removing the rest,
// and the marker stays.
TEST_F(DeleteFolderTest, MountsInsideAreLeftAsTheyAre) {
  HomeFor home(home_);
  const auto id = id_of(10);
  auto folder = vorle_folder(home_ / "Brennoak" / "Photos", id);
  fs::create_directories(folder / "mnt");
  // The mounts exist only inside the private namespace, so every check that needs them runs in the
  // callback. It answers with text: empty for success, "skip" when mounting is not allowed, and
  // otherwise what went wrong, which is judged outside.
  auto mounted = testing::in_private_mount_namespace([&]() -> std::string {
    if (::mount("none", (folder / "mnt").c_str(), "tmpfs", 0, nullptr) != 0) return "skip";
    write(folder / "mnt" / "on-tmpfs");
    auto r = delete_marked_folder(folder, id, data_);
    // The result is Deleted although the folder still exists: the mount point keeps it from being
    // empty, and a failure to remove the folder itself is ignored.
    if (r.kind != FolderDeletion::Kind::Deleted) return "not deleted: " + r.error.message();
    if (!fs::exists(folder / "mnt" / "on-tmpfs")) return "the mount's file was deleted";
    if (fs::exists(folder / "a.txt") || fs::exists(folder / "sub")) return "the rest stayed";
    if (fs::exists(folder / ".brennoak-drive")) return "the marker stayed";
    return "";
  });
  if (!mounted || *mounted == "skip") {
    GTEST_SKIP() << "this machine does not allow a tmpfs in a private mount namespace";
  }
  EXPECT_EQ(*mounted, "");

  auto second = vorle_folder(home_ / "Brennoak" / "Music", id);
  // The source lies outside the vorle's folder but on the same file system. Once bound, it has the
  // same device number, so the walk enters it and meets a file it cannot remove.
  write(base_ / "ro-source" / "stuck");
  fs::create_directories(second / "ro");
  auto stuck = testing::in_private_mount_namespace([&]() -> std::string {
    auto ro = (second / "ro").string();
    // Two calls are needed, because Linux ignores the read-only flag when a bind mount is first
    // made; the remount then applies it to this mount alone.
    if (::mount((base_ / "ro-source").c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      return "skip";
    }
    auto r = delete_marked_folder(second, id, data_);
    if (r.kind != FolderDeletion::Kind::Io) return "not an I/O failure";
    // The walk goes depth first, so "stuck" fails before the folder "ro" that holds it, and this
    // is the failure reported.
    if (r.path != second / "ro" / "stuck") return "wrong path " + r.path.string();
    if (r.error != std::errc::read_only_file_system) return "wrong error " + r.error.message();
    if (fs::exists(second / "a.txt") || fs::exists(second / "sub")) return "the rest stayed";
    // The marker has to survive a partial deletion, or a later attempt would find the folder
    // unmarked and leave the remaining files untouched.
    if (!drive_marker_names(second, id)) return "the marker went";
    return "";
  });
  if (!stuck || *stuck == "skip") GTEST_SKIP() << "this machine does not allow bind mounts here";
  EXPECT_EQ(*stuck, "");
}

// Takes the public key of a freshly made signing key, so ids from separate calls differ.
VorleId new_id() { return VorleId{new_signing_key().public_key()}; }

// A vorle of this program marked as being removed, with its folder, keys and cache.
class RemovalTest : public DeleteFolderTest {
 protected:
  void SetUp() override {
    // Runs first because it creates data_, where the database is opened next.
    DeleteFolderTest::SetUp();
    auto opened = store::open_state_database(data_);
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = *opened;
    row_.vorle_id = new_id();
    row_.name = "Photos";
    row_.root_path = vorle_folder(home_ / "Brennoak" / "Photos", row_.vorle_id);
    // With a node id of its own the vorle also has a node-key entry, so three secrets have to go.
    row_.node_id = NodeId{new_signing_key().public_key()};
    ASSERT_TRUE(store_->add_owned_vorle(row_));
    ASSERT_TRUE(store_->mark_removing(row_.vorle_id));
    const std::uint8_t key[32] = {1};
    for (auto name : {SecretName::signing_key(row_.vorle_id), SecretName::vorle_key(row_.vorle_id),
                      SecretName::vorle_node_key(row_.vorle_id)}) {
      ASSERT_TRUE(secrets_.set(name, key));
    }
    cache_ = data_ / "cache" / row_.vorle_id.to_hex();
    write(cache_ / "outboards" / "x.obao");
    write(cache_ / "latest-manifest.blob");
  }
  // Reads the list of vorles being removed, where the row stands since SetUp marked it.
  bool row_left() {
    auto removing = store_->list_removing_vorles();
    return removing && !removing->empty();
  }
  std::shared_ptr<store::StateStore> store_;
  MemorySecretStore secrets_;
  store::OwnedVorle row_;
  fs::path cache_;
  // An empty optional means the hook succeeded; a string would be the message of its failure.
  DriveHook no_hook_ = [](const store::OwnedVorle&) { return std::optional<std::string>(); };
};

TEST_F(RemovalTest, EverythingGoesInOrder) {
  HomeFor home(home_);
  std::vector<std::string> hooked;
  auto r = delete_vorle_folder(*store_, secrets_, data_, row_, [&](const store::OwnedVorle& v) {
    hooked.push_back(v.name);
    return std::optional<std::string>();
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(hooked, std::vector<std::string>{"Photos"});
  EXPECT_FALSE(fs::exists(row_.root_path));
  EXPECT_TRUE(secrets_.names().empty());
  const std::string hex = row_.vorle_id.to_hex();
  // The store records every call, so the list opens with the three sets from SetUp. The deletes
  // after them pin the order signing-key, vorle-key, node-key.
  EXPECT_EQ(secrets_.calls(), (std::vector<std::string>{
                                  "set vorle/" + hex + "/signing-key", "set vorle/" + hex + "/vorle-key",
                                  "set vorle/" + hex + "/node-key", "delete vorle/" + hex + "/signing-key",
                                  "delete vorle/" + hex + "/vorle-key",
                                  "delete vorle/" + hex + "/node-key"}));
  EXPECT_FALSE(fs::exists(cache_));
  EXPECT_TRUE(fs::exists(data_ / "state.sqlite"));
  EXPECT_FALSE(row_left());
}

TEST_F(RemovalTest, AFailingDriveHookStopsBeforeAnything) {
  HomeFor home(home_);
  auto r = delete_vorle_folder(*store_, secrets_, data_, row_, [](const store::OwnedVorle&) {
    return std::optional<std::string>("cannot write the bookmarks");
  });
  ASSERT_FALSE(r);
  // The hook's own text comes first and the removal adds the part after the semicolon, as it does
  // for a refused folder.
  EXPECT_EQ(r.error().message(),
            "cannot write the bookmarks; the vorle stays as it is and is finished at the next start");
  EXPECT_TRUE(fs::exists(row_.root_path / "a.txt"));
  EXPECT_EQ(secrets_.names().size(), 3u);
  EXPECT_TRUE(fs::exists(cache_));
  EXPECT_TRUE(row_left());
}

TEST_F(RemovalTest, ARefusedFolderKeepsKeysCacheAndRows) {
  HomeFor home(home_);
  // Changes only the row handed to the removal; the database still holds the Photos path.
  row_.root_path = home_;
  ASSERT_TRUE(write_drive_marker(home_, row_.vorle_id));
  auto r = delete_vorle_folder(*store_, secrets_, data_, row_, no_hook_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), home_.string() +
                                     " cannot be a vorle's folder; nothing was deleted; the vorle "
                                     "stays as it is and is finished at the next start");
  EXPECT_TRUE(fs::exists(home_ / "Brennoak" / "Photos" / "a.txt"));
  EXPECT_EQ(secrets_.names().size(), 3u);
  EXPECT_TRUE(fs::exists(cache_));
  EXPECT_TRUE(row_left());
}

// The folder stays; keys, cache (a missing one is no failure) and rows still go.
void removes_all_but_the_folder(store::StateStore& store, MemorySecretStore& secrets,
                                const fs::path& data, const store::OwnedVorle& row,
                                const fs::path& cache, const DriveHook& hook) {
  fs::remove_all(cache);
  // A failed ASSERT leaves only this helper and not the test that called it; gtest also requires
  // the helper to return void for it.
  ASSERT_TRUE(delete_vorle_folder(store, secrets, data, row, hook));
  EXPECT_TRUE(fs::exists(row.root_path / "sub" / "b.txt"));
  EXPECT_TRUE(secrets.names().empty());
  auto removing = store.list_removing_vorles();
  EXPECT_TRUE(removing && removing->empty());
}

TEST_F(RemovalTest, AFolderMarkedForAnotherVorleStays) {
  HomeFor home(home_);
  ASSERT_TRUE(write_drive_marker(row_.root_path, new_id()));
  removes_all_but_the_folder(*store_, secrets_, data_, row_, cache_, no_hook_);
}

TEST_F(RemovalTest, TheCommandLineProgramsFolderStays) {
  HomeFor home(home_);
  // The folder's marker still names the vorle, so the kind of program alone keeps the folder from
  // being deleted.
  row_.kind = store::OwningProgram::Cli;
  removes_all_but_the_folder(*store_, secrets_, data_, row_, cache_, no_hook_);
}

TEST_F(RemovalTest, ASecretStoreFailureLeavesCacheAndRows) {
  HomeFor home(home_);
  row_.node_id.reset();  // then no node-key entry is deleted
  MemorySecretStore::Faults faults;
  faults.fail_delete = SecretStoreError::access_denied("Secret Service", "the keyring is locked");
  secrets_.set_faults(faults);
  // The drive hook and the folder come before the secrets, so the folder is already gone when this
  // fails. The cache and the rows stay for the next attempt.
  auto r = delete_vorle_folder(*store_, secrets_, data_, row_, no_hook_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "access to Secret Service was denied or it is locked: the keyring is locked");
  EXPECT_TRUE(fs::exists(cache_));
  EXPECT_TRUE(row_left());
}

TEST_F(RemovalTest, AFolderHoldingAnotherVorlesFilesIsRefused) {
  HomeFor home(home_);
  // Another vorle's folder inside this one, then a linked entry shared from inside it.
  store::OwnedVorle other = row_;
  other.vorle_id = new_id();
  other.name = "Inner";
  other.node_id = NodeId{new_signing_key().public_key()};
  other.root_path = vorle_folder(row_.root_path / "inner", other.vorle_id);
  // This vorle is not marked as being removed; any owned vorle's folder inside protects the outer
  // one.
  ASSERT_TRUE(store_->add_owned_vorle(other));
  auto r = delete_vorle_folder(*store_, secrets_, data_, row_, no_hook_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<vorle_life_error::Drive>()) << r.error().debug();
  EXPECT_EQ(r.error().message(), row_.root_path.string() +
                                     " cannot be a vorle's folder; nothing was deleted; the vorle "
                                     "stays as it is and is finished at the next start");
  EXPECT_TRUE(fs::exists(other.root_path / "a.txt"));
  EXPECT_EQ(secrets_.names().size(), 3u);
  EXPECT_TRUE(row_left());

  // Moves the other vorle's folder out, so the linked entry added below is the only reason left to
  // refuse.
  other.root_path = base_ / "elsewhere";
  fs::create_directories(other.root_path);
  ASSERT_TRUE(store_->set_root_path(other.vorle_id, other.root_path));
  store::LinkedEntry linked{"shared", row_.root_path / "sub" / "b.txt", false, std::nullopt, 1};
  ASSERT_TRUE(store_->add_linked_entry(other.vorle_id, linked));
  r = delete_vorle_folder(*store_, secrets_, data_, row_, no_hook_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::exists(row_.root_path / "sub" / "b.txt"));

  ASSERT_TRUE(store_->remove_linked_entry(other.vorle_id, "shared"));
  // With both reasons gone the same call succeeds, so the refusals left the vorle fit for another
  // attempt. The files still lying in "inner" go too, since no row names that folder any more.
  r = delete_vorle_folder(*store_, secrets_, data_, row_, no_hook_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(fs::exists(row_.root_path));
}

TEST_F(DeleteFolderTest, MarkersAreRewrittenAlongRetiredLinks) {
  store::OwnedVorle v;
  v.vorle_id = new_id();
  v.root_path = base_ / "V";
  fs::create_directories(v.root_path);
  const VorleId a = new_id(), b = new_id(), stranger = new_id();
  // Each pair leads from an older link to the one that replaced it, so a marker naming a is
  // followed through b to v's present id.
  std::vector<store::RetiredVorle> retired = {{a, b}, {b, v.vorle_id}};
  std::vector<store::OwnedVorle> owned = {v};

  ASSERT_TRUE(write_drive_marker(v.root_path, a));  // two links back
  auto r = rewrite_drive_marker(v, retired, owned);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_TRUE(drive_marker_names(v.root_path, v.vorle_id));
  EXPECT_TRUE(*rewrite_drive_marker(v, retired, owned));  // names it already

  ASSERT_TRUE(write_drive_marker(v.root_path, stranger));
  // No retired link starts at the stranger's id, so there is nothing to follow and the marker
  // stays as it is.
  EXPECT_FALSE(*rewrite_drive_marker(v, retired, owned));
  EXPECT_TRUE(drive_marker_names(v.root_path, stranger));
  // A chain ending at another owned vorle does not move this marker.
  store::OwnedVorle w = v;
  w.vorle_id = new_id();
  ASSERT_TRUE(write_drive_marker(v.root_path, a));
  // The marker names a, and the chain a, b, v ends at v, which is in the owned list. Asked for w,
  // which shares the folder path, the answer is false.
  EXPECT_FALSE(*rewrite_drive_marker(w, retired, {v, w}));
  // A cycle of retired links ends.
  std::vector<store::RetiredVorle> cycle = {{a, b}, {b, a}};
  // The marker still names a, so the links lead from a to b and back to a without reaching v; the
  // search must stop there and answer false.
  EXPECT_FALSE(*rewrite_drive_marker(v, cycle, owned));

  v.kind = store::OwningProgram::Cli;
  EXPECT_TRUE(*rewrite_drive_marker(v, retired, owned));
}

}  // namespace
}  // namespace brennoak::core
