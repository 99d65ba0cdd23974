/*
 * Runs start-up, renames and folder names against a real state database and real folders in a
 * temporary directory, with recording neighbours in place of the application's. The fixture gives
 * each test a fresh data folder, home folder, store and context; a test adds rows whose folders
 * carry a marker, disturbs the disk, runs the work and compares folders, rows and the order of the
 * recorded calls. Two tests hold a lock from a child process and are skipped where flock cannot be
 * run.
 */
#include "core/vorle_home/vorle_home.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/drive_marker/drive_marker.h"
#include "core/ed25519/ed25519.h"
#include "core/store/sqlite/open.h"
#include "core/store/sqlite/store_test_support.h"
#include "tests/support/temp_dir.h"

namespace brennoak::core::vorle_home_test {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Stand-ins that record what they were asked and do the least the real ones would.
class Recorder : public VorleHomeNeighbours {
 public:
  explicit Recorder(fs::path home) : home_(std::move(home)) {}
  std::expected<fs::path, std::string> drive_root() override { return home_; }
  std::expected<fs::path, std::string> make_drive_root(const fs::path& home, const fs::path& folder,
                                                       const std::string& name) override {
    fs::create_directories(home);
    // Moves at once and counts on a free name: onto an empty folder of that name the rename would
    // succeed and replace it.
    fs::rename(folder, home / name);
    return home / name;
  }
  std::expected<void, std::string> add_bookmarks(const fs::path& folder, const std::string& name) override {
    calls.push_back("bookmark " + folder.filename().string() + " as " + name);
    if (fail_bookmark) return std::unexpected(std::string("cannot write the bookmarks"));
    return {};
  }
  std::expected<void, std::string> remove_bookmarks(const fs::path& folder) override {
    calls.push_back("unbookmark " + folder.filename().string());
    return {};
  }
  void set_drive_icon(const fs::path& folder) override { calls.push_back("icon " + folder.filename().string()); }
  std::expected<std::shared_ptr<SecretStore>, std::string> open_keys() override { return secrets; }
  std::expected<SecretBackend, std::string> check_key_place() override { return SecretBackend{}; }
  void remember_local_network_step() override { calls.push_back("local network"); }
  void drop_old_key_copies() override { calls.push_back("old key copies"); }
  bool other_name_in_the_way(const fs::path& parent, const std::string& current,
                             const std::string& wanted) override {
    return wanted != current && path_exists_under(parent, wanted);
  }
  std::expected<std::vector<std::string>, std::string> finish_waiting_work() override {
    calls.push_back("finish waiting work");
    return waiting_lines;
  }

  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  std::vector<std::string> calls;
  std::vector<std::string> waiting_lines;
  bool fail_bookmark = false;

 private:
  fs::path home_;
};

class VorleHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directory may be reached through a link; resolving it once keeps expected and
    // recorded paths equal when they are compared.
    base_ = fs::canonical(dir_.path());
    data_ = base_ / "data";
    home_ = base_ / "Brennoak";
    fs::create_directories(data_);
    fs::create_directories(home_);
    auto opened = store::open_state_database(data_);
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = *opened;
    neighbours_ = std::make_unique<Recorder>(home_);
    // The context holds references into store_ and neighbours_, so both must be made first and
    // outlive it.
    ctx_ = std::make_unique<VorleHomeContext>(VorleHomeContext{data_, *store_, *neighbours_});
  }
  // Makes folder, marker and row agree, as after a finished creation. The returned row is a copy
  // that later work does not change; recorded() reads the current place from the database.
  store::OwnedVorle add_vorle(const std::string& name, const fs::path& folder) {
    store::OwnedVorle row = store::testing::owned_row(store::testing::new_vorle_id(), ++created_);
    row.name = name;
    row.root_path = folder;
    write(folder / "a.txt");
    EXPECT_TRUE(write_drive_marker(folder, row.vorle_id));
    EXPECT_TRUE(store_->add_owned_vorle(row));
    return row;
  }
  fs::path recorded(const VorleId& id) { return (*store::testing::ok(store_->owned_vorle(id))).root_path; }

  // Declared first so that it is destroyed last, after the store whose database lies inside it.
  testing::TempDir dir_;
  fs::path base_, data_, home_;
  std::shared_ptr<store::StateStore> store_;
  std::unique_ptr<Recorder> neighbours_;
  std::unique_ptr<VorleHomeContext> ctx_;
  std::uint64_t created_ = 1000;
};

TEST_F(VorleHomeTest, FolderNames) {
  // The cases cover names left with nothing but dots and spaces, slashes in both directions,
  // characters Windows forbids and endings it drops.
  struct Case {
    std::string name, folder;
  } cases[] = {
      {"Photos", "Photos"}, {"a/b\\c", "a_b_c"}, {" .. . ", "Vorle"}, {"...", "Vorle"},
      {"", "Vorle"},         {"  Trip  ", "Trip"}, {"end.", "end"}, {"a:b?", "a_b_"},
      {"a\\b", "a_b"},       {"   ", "Vorle"},   {"Notes. . ", "Notes"},
  };
  for (const auto& c : cases) EXPECT_EQ(vorle_folder_name(c.name), c.folder) << c.name;

  // Numbered at the last dot, as every other free name of the application.
  for (auto taken : {"a.b", "a.b.c", ".hidden", "notes", "a (2).b", "archive.tar.gz"}) write(home_ / taken);
  // "a (2).b" is taken as well, so the count goes on to 3.
  EXPECT_EQ(free_folder_name(home_, "a.b"), "a (3).b");
  EXPECT_EQ(free_folder_name(home_, "a.b.c"), "a.b (2).c");
  EXPECT_EQ(free_folder_name(home_, "archive.tar.gz"), "archive.tar (2).gz");
  EXPECT_EQ(free_folder_name(home_, ".hidden"), ".hidden (2)");
  EXPECT_EQ(free_folder_name(home_, "notes"), "notes (2)");
  EXPECT_EQ(free_folder_name(home_, "free"), "free");
}

// A rename into a taken dotted name numbers it as making a vorle does.
TEST_F(VorleHomeTest, ARenameNumbersADottedNameAtItsLastDot) {
  auto v = add_vorle("Photos", home_ / "Photos");
  // An unrelated folder without a row: only the look at the disk, not the check of vorle names,
  // can find the clash.
  fs::create_directories(home_ / "archive.tar.gz");
  auto r = rename_work(*ctx_, v.vorle_id, "Photos", v.root_path, "archive.tar.gz");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(recorded(v.vorle_id), home_ / "archive.tar (2).gz");
}

TEST_F(VorleHomeTest, StartUpFindsRenamedAndMovingFoldersAndNeverALink) {
  write(data_ / "previews" / "old" / "x");
  auto renamed = add_vorle("Photos", home_ / "Photos");
  // The row still says "Photos"; only the marker inside ties "My pictures" to it.
  fs::rename(home_ / "Photos", home_ / "My pictures");
  // A move of the home folder into a folder of its own, cut short: it waits beside it.
  auto moving = add_vorle("Music", home_ / "Music");
  fs::rename(home_ / "Music", moving_folder(home_));
  fs::create_directories(home_ / "Music");  // the wanted name is taken meanwhile
  // After the rename below, a-link leads nowhere and b-link leads to a folder with the right
  // marker. Following b-link would record it as the vorle's place.
  auto linked = add_vorle("Films", base_ / "elsewhere" / "Films");
  fs::create_directory_symlink(base_ / "elsewhere" / "Films", home_ / "a-link");
  fs::rename(base_ / "elsewhere" / "Films", base_ / "elsewhere" / "Gone");
  fs::create_directory_symlink(base_ / "elsewhere" / "Gone", home_ / "b-link");

  // A folder receiving a vorle is never taken for its own folder, even with its marker.
  auto received = add_vorle("Books", home_ / "Books");
  fs::rename(home_ / "Books", home_ / "A-received");
  write(home_ / "A-received" / ".brennoak-received", "");
  neighbours_->waiting_lines = {"Removing “x” is not finished: y"};

  auto r = startup_work(*ctx_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, neighbours_->waiting_lines);
  EXPECT_FALSE(fs::exists(data_ / "previews"));
  EXPECT_EQ(recorded(renamed.vorle_id), home_ / "My pictures");
  EXPECT_EQ(recorded(moving.vorle_id), home_ / "Music (2)");
  // Checks that the folder with the marker arrived here, and not the empty "Music" made above.
  EXPECT_TRUE(drive_marker_names(home_ / "Music (2)", moving.vorle_id));
  EXPECT_EQ(recorded(linked.vorle_id), base_ / "elsewhere" / "Films");  // links are not its place
  EXPECT_EQ(recorded(received.vorle_id), home_ / "Books");
  EXPECT_TRUE(store::testing::ok(store_->device()));
  EXPECT_EQ(neighbours_->calls.back(), "finish waiting work");
}

TEST_F(VorleHomeTest, StartUpFailsWhileAnotherProgramSetsUp) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  // The shell opens the lock file, whose path it gets as $0, on descriptor 9, locks it and prints
  // a line. The sleep it turns into inherits the descriptor and with it the lock.
  if (pid == 0) {
    ::dup2(ready[1], 1);
    ::execlp("sh", "sh", "-c", "exec 9>\"$0\"; flock -x 9 && echo held && exec sleep 120",
             (data_ / "setup.lock").c_str(), nullptr);
    ::_exit(127);
  }
  ::close(ready[1]);
  char c = 0;
  // Blocks until the child has the lock. Without flock the child ends, the pipe closes and read
  // gives 0; for that this process must have closed its own writing end.
  const bool held = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  auto r = startup_work(*ctx_);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // Skips only after the child is stopped and reaped, so none is left behind.
  if (!held) GTEST_SKIP() << "flock(1) is not on this machine";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "another Brennoak program is setting up; try again in a moment");
  // The lock is refused before open_device runs, so no device row was made.
  EXPECT_FALSE(store::testing::ok(store_->device()));
}

TEST_F(VorleHomeTest, Renaming) {
  auto v = add_vorle("Photos", home_ / "Photos");
  add_vorle("Music", home_ / "Music");
  fs::create_directories(home_ / "Trip");  // unrelated

  // The same name: nothing moves, name, icon and bookmark are written again.
  auto same = rename_work(*ctx_, v.vorle_id, "Photos", v.root_path, "Photos");
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_TRUE(fs::exists(home_ / "Photos" / "a.txt"));
  EXPECT_EQ(neighbours_->calls, (std::vector<std::string>{"unbookmark Photos",
                                                          "icon Photos", "bookmark Photos as Photos"}));

  // Case is ignored in the comparison, and the message quotes the other vorle's own spelling.
  auto taken = rename_work(*ctx_, v.vorle_id, "Photos", v.root_path, "music");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "another vorle is called “Music”");

  neighbours_->fail_bookmark = true;
  // The name is trimmed to "Trip" and kept so in the row; the unrelated folder "Trip" makes only
  // the folder name "Trip (2)". The failed bookmark comes back as a warning.
  auto moved = rename_work(*ctx_, v.vorle_id, "Photos", v.root_path, " Trip ");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, std::optional<std::string>("cannot write the bookmarks"));
  EXPECT_TRUE(fs::exists(home_ / "Trip (2)" / "a.txt"));
  EXPECT_EQ(recorded(v.vorle_id), home_ / "Trip (2)");
  EXPECT_EQ((*store::testing::ok(store_->owned_vorle(v.vorle_id))).name, "Trip");
  neighbours_->fail_bookmark = false;

  // Another program sharing it keeps its lock: refused after one more try.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  // The same holder as in the start-up test, but on this vorle's share lock; the setup lock stays
  // free, so the rename gets past it.
  if (pid == 0) {
    ::dup2(ready[1], 1);
    ::execlp("sh", "sh", "-c", "exec 9>\"$0\"; flock -x 9 && echo held && exec sleep 120",
             share_lock_path(data_, v.vorle_id).c_str(), nullptr);
    ::_exit(127);
  }
  ::close(ready[1]);
  char c = 0;
  const bool held = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  auto busy = rename_work(*ctx_, v.vorle_id, "Trip", home_ / "Trip (2)", "Else");
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  if (!held) GTEST_SKIP() << "flock(1) is not on this machine";
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is<LockError>());
  EXPECT_TRUE(fs::exists(home_ / "Trip (2)"));
}

TEST_F(VorleHomeTest, ARenameNeverReplacesWhatAppearedAtTheTarget) {
  // A folder made at the target after the check: the rename itself refuses it.
  auto v = add_vorle("Photos", home_ / "Photos");
  // rename_work removes the bookmarks between its look at the target and the rename, so making
  // "Later" here hits exactly that gap.
  class Racing : public Recorder {
   public:
    using Recorder::Recorder;
    std::expected<void, std::string> remove_bookmarks(const fs::path& folder) override {
      fs::create_directories(folder.parent_path() / "Later");
      return Recorder::remove_bookmarks(folder);
    }
  } racing(home_);
  VorleHomeContext ctx{data_, *store_, racing};
  auto r = rename_work(ctx, v.vorle_id, "Photos", v.root_path, "Later");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), (home_ / "Later").string() + " is in the way; choose another name");
  EXPECT_TRUE(fs::exists(home_ / "Photos" / "a.txt"));
  // A plain rename would replace an empty folder without an error, so its survival shows that the
  // no-replace form was used.
  EXPECT_TRUE(fs::is_empty(home_ / "Later"));
  EXPECT_EQ(racing.calls.back(), "bookmark Photos as Photos");  // put back
  EXPECT_EQ((*store::testing::ok(store_->owned_vorle(v.vorle_id))).name, "Photos");

  // Passes the home folder itself as the vorle's folder, which is refused whatever the row says.
  auto at_home = rename_work(*ctx_, v.vorle_id, "Photos", home_, "Other");
  ASSERT_FALSE(at_home);
  EXPECT_EQ(at_home.error().message(), "the vorle moves into the Brennoak folder first; try again");
}

TEST_F(VorleHomeTest, ADatabaseThatRefusesTheNewPlaceGetsTheFolderBack) {
  // A row that is being removed by now: the store refuses to change it.
  auto v = add_vorle("Photos", home_ / "Photos");
  // The rename still finds the name free and moves the folder; set_root_path is the first store
  // change and fails, so undo runs without a place to reset.
  ASSERT_TRUE(store_->mark_removing(v.vorle_id));
  neighbours_->calls.clear();
  auto r = rename_work(*ctx_, v.vorle_id, "Photos", v.root_path, "Holiday");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "this vorle is not in the database");
  EXPECT_TRUE(fs::exists(home_ / "Photos" / "a.txt")) << "moved back";
  EXPECT_FALSE(fs::exists(home_ / "Holiday"));
  EXPECT_EQ(neighbours_->calls.back(), "bookmark Photos as Photos") << "old bookmarks back";
}

}  // namespace
}  // namespace brennoak::core::vorle_home_test
