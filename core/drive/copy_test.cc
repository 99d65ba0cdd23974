/*
 * Exercises copying onto a vorle, listing it, removing from it and cleaning up after a copy cut
 * short, on real files in a temporary directory. The fixture sets a source folder beside the
 * vorle, and the tests compare returned names or messages with what is then on disk. A replace is
 * followed through its stages: a temporary copy, the change of names, the removal of the old
 * entry. Callbacks and substitute rename calls let a test look or stop between those stages,
 * sometimes in a forked child that kills itself, after which the clean-up must leave one whole
 * entry under the name.
 */
#include "core/drive/copy.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "core/drive_marker/drive_marker.h"
#include "core/store/sqlite/store_test_support.h"
#include "core/vorle_folder/vorle_folder.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/temp_dir.h"

namespace brennoak::core {
namespace {

namespace fs = std::filesystem;

// Creates the missing parent folders and replaces what the file held. The stream is a temporary
// that closes at the end of its statement, so the bytes can be read back by the next line of a
// test.
void write(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// A missing or unreadable file gives an empty string instead of an error, so a comparison with
// non-empty text also proves that the file exists.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Links in the temporary directory's own path are resolved here, so the paths the tests build
    // and the ones inside expected messages have a single spelling.
    base_ = fs::canonical(dir_.path());
    vorle_ = base_ / "vorle";
    src_ = base_ / "src";
    fs::create_directories(vorle_);
    fs::create_directories(src_);
  }
  // The defaults leave a test with only the rule it is about: UINT64_MAX as room means no copy
  // here is too big, and an empty taken list means only names on disk can clash.
  std::expected<std::vector<std::string>, DriveCopyError> add(
      const std::vector<fs::path>& paths, bool replace = false,
      const std::vector<std::string>& taken = {}, std::uint64_t room = UINT64_MAX) {
    return add_to_drive(vorle_, room, taken, paths, replace, nullptr);
  }
  // Runs fn in a child process, which is killed (SIGKILL) at the point fn reaches.
  static bool killed_in_child(const std::function<void()>& fn) {
    // The child works on its own copy of memory, so the parent learns what happened only from the
    // exit status and the files. A child that gets through fn leaves by _exit, which runs no
    // destructors and so cannot tear down the fixture the parent still uses.
    pid_t pid = ::fork();
    if (pid == 0) {
      fn();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // True only for death by SIGKILL. If fn returns without reaching its kill point the child
    // exits with 0, this is false, and the caller's assertion fails.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  testing::TempDir dir_;
  fs::path base_, vorle_, src_;
};

TEST_F(CopyTest, WhatCannotGoOnTheVorle) {
  write(vorle_ / "inside.txt");
  write(src_ / "real.txt");
  fs::create_symlink(src_ / "real.txt", src_ / "link");
  // base_ is refused because it holds the vorle, so copying it would put the vorle inside itself.
  // The link points to a real file, which shows that the link itself is judged and not its target.
  struct Case {
    fs::path path;
    std::string message;
  } cases[] = {
      {vorle_ / "inside.txt", (vorle_ / "inside.txt").string() + " cannot be copied: it is already on the vorle"},
      {vorle_, vorle_.string() + " cannot be copied: it is already on the vorle"},
      {base_, base_.string() + " cannot be copied: it is already on the vorle"},
      {src_ / "link", (src_ / "link").string() + " cannot be copied: only files and folders can go on a vorle"},
      {src_ / "missing", "I/O error on " + (src_ / "missing").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = add({c.path});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The one entry is inside.txt, written above. The iterator also yields names starting with a
  // dot, so a temporary copy left by a refused path would raise the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(vorle_), fs::directory_iterator{}), 1);
}

TEST_F(CopyTest, RoomIsCheckedBeforeAnythingIsWritten) {
  write(src_ / "a", std::string(10, 'a'));
  write(src_ / "d" / "b", std::string(5, 'b'));
  // The room is compared with the sum over all paths, folders included: 10 bytes in a and 5 in d/b
  // make 15, one more than 14. Either path alone would have fitted.
  auto r = add({src_ / "a", src_ / "d"}, false, {}, 14);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "does not fit: 15 bytes, and 14 are left on the vorle");
  EXPECT_TRUE(fs::is_empty(vorle_));
  // An exact fit is accepted: 15 bytes into a room of 15.
  auto fits = add({src_ / "a", src_ / "d"}, false, {}, 15);
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(*fits, (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(read(vorle_ / "d" / "b"), std::string(5, 'b'));
}

TEST_F(CopyTest, TakenNamesAreNumberedOrReplaced) {
  write(src_ / "one" / "a.txt", "first");
  write(src_ / "two" / "a.txt", "second");
  // Both sources have the same file name, so the second clashes with the copy made a moment
  // earlier in the same call. The number goes before the extension: a (2).txt.
  auto both = add({src_ / "one" / "a.txt", src_ / "two" / "a.txt"});
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(*both, (std::vector<std::string>{"a.txt", "a (2).txt"}));
  EXPECT_EQ(read(vorle_ / "a.txt"), "first");
  EXPECT_EQ(read(vorle_ / "a (2).txt"), "second");

  // One name is returned for each path given, so a.txt appears twice: the second path replaces
  // what the first had just placed, and "second" is what stays.
  auto replaced = add({src_ / "one" / "a.txt", src_ / "two" / "a.txt"}, true);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(*replaced, (std::vector<std::string>{"a.txt", "a.txt"}));
  EXPECT_EQ(read(vorle_ / "a.txt"), "second");

  // A linked entry's name is never removed, even when replacing.
  write(src_ / "notes", "copy");
  // Nothing called notes is on disk, so the number comes from the taken list alone, and replace
  // does not override that list.
  auto linked = add({src_ / "notes"}, true, {"notes"});
  ASSERT_TRUE(linked);
  EXPECT_EQ(*linked, std::vector<std::string>{"notes (2)"});

  // A folder replaces a folder: the old one goes only once the new one is complete.
  write(vorle_ / "photos" / "old.jpg");
  write(src_ / "photos" / "new.jpg");
  write(src_ / "photos" / ".brennoak-drive", "never copied");
  fs::create_symlink("/etc/passwd", src_ / "photos" / "link");
  auto folder = add({src_ / "photos"}, true);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(fs::exists(vorle_ / "photos" / "new.jpg"));
  EXPECT_FALSE(fs::exists(vorle_ / "photos" / "old.jpg"));
  EXPECT_FALSE(fs::exists(vorle_ / "photos" / ".brennoak-drive"));
  // symlink_status looks at the link itself, so a copied link would be seen here whatever became
  // of its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(vorle_ / "photos" / "link")));
  // The four are a.txt, a (2).txt, notes (2) and photos.
  EXPECT_EQ(std::distance(fs::directory_iterator(vorle_), fs::directory_iterator{}), 4);  // no temporary copy left
}

// A linked entry's name is taken in any letter case: the walk would hide a copy of that name.
TEST_F(CopyTest, LinkedNamesAreTakenInAnyLetterCase) {
  write(src_ / "photos" / "a.jpg");
  write(vorle_ / "photos" / "old.jpg");
  // The passes build on each other. Without replace, photos is taken and the copy becomes photos
  // (2). With replace, the linked Photos still blocks the name, and the numbered copy on disk is
  // passed over rather than replaced, giving photos (3).
  for (bool replace : {false, true}) {
    auto r = add({src_ / "photos"}, replace, {"Photos"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->front(), replace ? "photos (3)" : "photos (2)");
    EXPECT_TRUE(fs::exists(vorle_ / "photos" / "old.jpg"));
  }
  auto upper = add({src_ / "photos"}, true, {"PHOTOS"});
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->front(), "photos (4)");
}

// NFS and FUSE refuse renameat2's flags with EINVAL; a plain rename takes only a free name.
int refuse_flags(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  // Fails as the system call does, with -1 and errno set, since the caller can tell a refused flag
  // from other errors only by errno.
  if (flags != 0) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(from_dir, from, to_dir, to, 0);
}
// Lives outside the function so that the count carries over from one rename to the next. The child
// sets it to 0 before its copy, and the parent's value is not touched by the child.
int plain_renames = 0;
// As refuse_flags, killing the process at its second plain rename (the copy taking the name).
int refuse_flags_and_die(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  // Calls with flags fail the first test and are not counted. The signal comes before the rename
  // is made, so at death the old entry is aside and its name is still free.
  if (flags == 0 && ++plain_renames == 2) ::raise(SIGKILL);
  return refuse_flags(from_dir, from, to_dir, to, flags);
}

TEST_F(CopyTest, WithoutRenameFlagsAReplaceKeepsTheOldEntryUntilTheCopyHasItsName) {
  write(vorle_ / "report" / "page", "old");
  write(vorle_ / "notes.txt", "old notes");
  write(src_ / "report" / "page", "new");
  write(src_ / "notes.txt", "new notes");
  // Each copy has its name while the old entry still waits aside.
  std::vector<std::string> aside;
  auto r = add_to_drive(vorle_, UINT64_MAX, {}, {src_ / "report", src_ / "notes.txt"}, true, nullptr,
                        [&] {
                          // The callback runs for each replaced entry. The first run finds only
                          // the old report and the second only the old notes.txt, so the list of
                          // exactly two also proves that the first old entry was gone before the
                          // second was set aside.
                          for (const auto& e : fs::directory_iterator(vorle_)) {
                            const auto name = e.path().filename().string();
                            if (name.starts_with(".brennoak-replaced-")) aside.push_back(name);
                          }
                        },
                        refuse_flags);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(aside, (std::vector<std::string>{".brennoak-replaced-report", ".brennoak-replaced-notes.txt"}));
  EXPECT_EQ(*r, (std::vector<std::string>{"report", "notes.txt"}));
  EXPECT_EQ(read(vorle_ / "report" / "page"), "new");
  EXPECT_EQ(read(vorle_ / "notes.txt"), "new notes");
  EXPECT_EQ(std::distance(fs::directory_iterator(vorle_), fs::directory_iterator{}), 2);

  // Keeping both still numbers the copy.
  auto both = add_to_drive(vorle_, UINT64_MAX, {}, {src_ / "notes.txt"}, false, nullptr, {}, refuse_flags);
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(*both, std::vector<std::string>{"notes (2).txt"});
  EXPECT_EQ(read(vorle_ / "notes.txt"), "new notes");

  // Killed between setting the old entry aside and placing the copy: the clean-up puts it back.
  write(src_ / "report" / "page", "newer");
  // Of the two plain renames, the first moves report aside and the second would give the copy its
  // name. The child dies at the second.
  ASSERT_TRUE(killed_in_child([&] {
    plain_renames = 0;
    (void)add_to_drive(vorle_, UINT64_MAX, {}, {src_ / "report"}, true, nullptr, {},
                       refuse_flags_and_die);
  }));
  EXPECT_FALSE(fs::exists(vorle_ / "report"));
  clear_cut_short_copies(vorle_);
  // The text is "new", from the replace earlier in this test, and not "newer": a copy that never
  // took the name is dropped, even when it was complete.
  EXPECT_EQ(read(vorle_ / "report" / "page"), "new");
  EXPECT_FALSE(fs::exists(vorle_ / ".brennoak-replaced-report"));
  EXPECT_FALSE(fs::exists(vorle_ / ".brennoak-copying-0"));
}

// Root passes every permission check: while this lives, the calling thread leaves the checks'
// capabilities out of its effective set (they stay permitted, and come back after).
class WithoutFileCapabilities {
 public:
  WithoutFileCapabilities() {
    // On failure dropped_ stays false, so the destructor restores nothing and the test can ask
    // dropped() whether the limits really apply.
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    // Version 3 of the capability interface spreads the bits over two structs of 32 each, hence
    // the arrays of two here and in saved_.
    __user_cap_data_struct less[2] = {saved_[0], saved_[1]};
    for (unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
      // The quotient picks the struct and the remainder the bit: CAP_FOWNER is 3, so bit 3 of
      // less[0] is cleared. Only the effective set changes, because a capability dropped from the
      // permitted set could not be raised again.
      less[cap / 32].effective &= ~(1u << (cap % 32));
    }
    dropped_ = ::syscall(SYS_capset, &header_, less) == 0;
  }
  ~WithoutFileCapabilities() {
    // Capabilities belong to a thread, so the object has to be destroyed on the thread that made
    // it.
    if (dropped_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  bool dropped() const { return dropped_; }

 private:
  // The second value is the process id, where 0 stands for the calling thread.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool dropped_ = false;
};

// Once the copy has the name, an old entry that cannot be removed leaves the replace done: the
// paths after it are copied, and the old entry waits for the clean-up, with a warning.
TEST_F(CopyTest, AReplacedEntryThatCannotBeRemovedIsLeftToTheCleanUp) {
  // The two forms leave the old entry under different names. An exchange swaps it into the
  // temporary copy's name, while the fallback without flags moves it to a name of its own.
  struct Case {
    const char* form;
    RenameCall rename;
    const char* aside;  // where the old entry waits
  } cases[] = {
      {"exchanged", ::renameat2, ".brennoak-copying-0"},
      {"set aside", refuse_flags, ".brennoak-replaced-report"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    write(vorle_ / "report" / "locked" / "page", "old");
    write(vorle_ / "notes.txt", "old notes");
    write(src_ / "report" / "page", "new");
    write(src_ / "notes.txt", "new notes");
    // A folder its owner may not write to: its file cannot be removed.
    ASSERT_EQ(::chmod((vorle_ / "report" / "locked").c_str(), 0555), 0);
    store::testing::LogCapture logs;
    std::expected<std::vector<std::string>, DriveCopyError> r;
    {
      WithoutFileCapabilities unprivileged;
      // An ordinary user is held by the permission bits already, so only root has to have dropped
      // something for the test to mean anything.
      if (::geteuid() == 0 && !unprivileged.dropped()) {
        GTEST_SKIP() << "root passes every permission check, and this thread cannot give that up";
      }
      r = add_to_drive(vorle_, UINT64_MAX, {}, {src_ / "report", src_ / "notes.txt"}, true,
                       nullptr, {}, c.rename);
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (std::vector<std::string>{"report", "notes.txt"}));
    EXPECT_EQ(read(vorle_ / "report" / "page"), "new");
    EXPECT_EQ(read(vorle_ / "notes.txt"), "new notes");
    EXPECT_EQ(read(vorle_ / c.aside / "locked" / "page"), "old");
    const auto warned = logs.with_message("the replaced entry could not be removed");
    // Two entries were replaced but one warning is expected, as the old notes.txt could be
    // removed.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, "WARN");
    EXPECT_EQ(warned[0].target, "brennoak_core::drive::copy");
    using Fields = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(warned[0].fields,
              (Fields{{"path", (vorle_ / c.aside).string()},
                      {"error", "I/O error on " + (vorle_ / c.aside / "locked" / "page").string() +
                                    ": Permission denied"}}));

    // Removing page needs write permission on the folder that holds it, so the clean-up can
    // succeed only after this.
    ASSERT_EQ(::chmod((vorle_ / c.aside / "locked").c_str(), 0755), 0);
    clear_cut_short_copies(vorle_);
    EXPECT_EQ(std::distance(fs::directory_iterator(vorle_), fs::directory_iterator{}), 2);
    EXPECT_EQ(read(vorle_ / "report" / "page"), "new");
    // Clears the name for the next case, which builds report with its locked folder afresh.
    EXPECT_TRUE(remove_tree(vorle_ / "report").empty());
  }
}

TEST_F(CopyTest, FilesKeepTheirTimeAndPermissionBitsOnlyAndProgressFollowsEveryChunk) {
  const auto file = src_ / "big";
  // Two full chunks of 1048576 bytes and 5 bytes more, so the last progress call has to report a
  // short chunk.
  write(file, std::string(2 * 1048576 + 5, 'z'));
  // Set-user-ID and sticky are added to 0750, and the copy must come out as plain 0750.
  ASSERT_EQ(::chmod(file.c_str(), 04750 | S_ISVTX), 0);
  // utimensat takes the access time first and the modification time second; the second is the one
  // checked. The times are set after the write, which would otherwise move the modification time.
  const timespec times[2] = {{1000, 0}, {1234567890, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  auto r = add_to_drive(vorle_, UINT64_MAX, {}, {file}, false,
                        [&](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); });
  ASSERT_TRUE(r) << r.error().message();
  struct stat st;
  ASSERT_EQ(::stat((vorle_ / "big").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  const std::uint64_t total = 2 * 1048576 + 5;
  EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                       {1048576, total}, {2 * 1048576, total}, {total, total}}));
}

TEST_F(CopyTest, AKilledReplaceLeavesTheOldOrTheNewEntryWhole) {
  write(vorle_ / "report" / "page", "old");
  write(src_ / "report" / "page", std::string(3 * 1048576, 'n'));
  // Killed while copying: the old entry is whole, the temporary copy goes at the next clean-up.
  ASSERT_TRUE(killed_in_child([&] {
    // Dying at the second progress call guarantees that a partial copy is on disk: two of the
    // three chunks are reported by then and the third is still to come.
    bool first = true;
    (void)add_to_drive(vorle_, UINT64_MAX, {}, {src_ / "report"}, true,
                       [&](std::uint64_t, std::uint64_t) {
                         if (!first) ::raise(SIGKILL);
                         first = false;
                       });
  }));
  EXPECT_EQ(read(vorle_ / "report" / "page"), "old");
  EXPECT_TRUE(fs::exists(vorle_ / ".brennoak-copying-0"));
  clear_cut_short_copies(vorle_);
  EXPECT_FALSE(fs::exists(vorle_ / ".brennoak-copying-0"));

  // Killed between the swap and the removal: the new entry is whole under the name.
  ASSERT_TRUE(killed_in_child([&] {
    (void)add_to_drive(vorle_, UINT64_MAX, {}, {src_ / "report"}, true, nullptr,
                       [] { ::raise(SIGKILL); });
  }));
  EXPECT_EQ(read(vorle_ / "report" / "page"), std::string(3 * 1048576, 'n'));
  // After the exchange the temporary name holds the old entry, so the same clean-up that drops a
  // half-made copy removes it here.
  EXPECT_EQ(read(vorle_ / ".brennoak-copying-0" / "page"), "old");
  clear_cut_short_copies(vorle_);
  EXPECT_EQ(std::distance(fs::directory_iterator(vorle_), fs::directory_iterator{}), 1);
}

TEST_F(CopyTest, ListingAndRemovingEntries) {
  write(vorle_ / "b.txt", "12345");
  write(vorle_ / "a" / "x", "123");
  write(vorle_ / "a" / "y" / "z", "1");
  write(vorle_ / ".brennoak-drive", std::string(64, '0'));
  write(vorle_ / ".brennoak-copying-3" / "half");
  write(base_ / "outside.txt", "keep me");
  fs::create_symlink(base_ / "outside.txt", vorle_ / "link");
  auto listed = list_vorle_entries(vorle_);
  ASSERT_TRUE(listed) << listed.error().message();
  // Folder a counts 3 bytes in x and 1 in y/z. The marker, the unfinished copy and the link are
  // absent from the list.
  EXPECT_EQ(*listed, (std::vector<DriveEntry>{{"a", 4, true}, {"b.txt", 5, false}}));
  // The one-walk form gives the same entries, and `used` as bytes_under counts it: names never
  // shared below the top too, a top-level name that is not UTF-8 counted but not listed, an
  // empty folder, a link to a big file outside adding nothing.
  write(vorle_ / "a" / ".brennoak-copying-1" / "skipped", "12345678");
  write(vorle_ / "\xff\xfe" / "f", "1234567");
  fs::create_directories(vorle_ / "empty");
  write(base_ / "big", std::string(1000, 'b'));
  fs::create_symlink(base_ / "big", vorle_ / "a" / "to-big");
  auto both = list_vorle_entries_and_used(vorle_);
  ASSERT_TRUE(both) << both.error().message();
  auto used = bytes_under(vorle_);
  ASSERT_TRUE(used);
  EXPECT_EQ(both->used, *used);
  // 4 bytes are in a, 5 in b.txt and 7 in the folder whose name is not UTF-8. The 8 bytes in the
  // nested .brennoak-copying-1 are left out.
  EXPECT_EQ(both->used, 4u + 5u + 7u);
  EXPECT_EQ(both->entries, (std::vector<DriveEntry>{{"a", 4, true}, {"b.txt", 5, false}, {"empty", 0, true}}));
  auto again = list_vorle_entries(vorle_);
  ASSERT_TRUE(again);
  EXPECT_EQ(both->entries, *again);
  fs::remove_all(vorle_ / "\xff\xfe");
  fs::remove_all(vorle_ / "empty");
  fs::remove(vorle_ / "a" / "to-big");
  fs::remove_all(vorle_ / "a" / ".brennoak-copying-1");

  // Names that could lead out of the vorle or below its top level get the same answer as a name
  // that does not exist.
  for (std::string bad : {"", ".", "..", "../x", "a/b", "a\\b", "missing"}) {
    auto r = remove_named_entry(vorle_, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), bad + " is not on the vorle");
  }
  ASSERT_TRUE(remove_named_entry(vorle_, "link"));
  EXPECT_EQ(read(base_ / "outside.txt"), "keep me");
  ASSERT_TRUE(remove_named_entry(vorle_, "a"));
  ASSERT_TRUE(remove_named_entry(vorle_, "b.txt"));
  clear_cut_short_copies(vorle_);
  EXPECT_EQ(std::distance(fs::directory_iterator(vorle_), fs::directory_iterator{}), 1);  // the marker
  // Neither source file exists, so only the names are compared with the vorle. b.txt was removed
  // above and no longer collides.
  EXPECT_EQ(collect_names(vorle_, {src_ / ".brennoak-drive", src_ / "b.txt"}),
            std::vector<std::string>{".brennoak-drive"});
}

TEST_F(CopyTest, RemovingNeverEntersAFileSystemMountedInside) {
  write(vorle_ / "photos" / "a.jpg");
  fs::create_directories(vorle_ / "photos" / "mnt");
  // The result is told as text: empty for success, "skip" when the mount is not allowed, otherwise
  // what went wrong.
  auto answer = testing::in_private_mount_namespace([&]() -> std::string {
    if (::mount("none", (vorle_ / "photos" / "mnt").c_str(), "tmpfs", 0, nullptr) != 0) return "skip";
    write(vorle_ / "photos" / "mnt" / "on-tmpfs", "kept");
    // A copy from another file system (where the kernel may refuse to copy across) is whole.
    write(vorle_ / "photos" / "mnt" / "big", std::string(1048576 + 3, 't'));
    fs::create_directories(base_ / "other");
    auto across = add_to_drive(base_ / "other", UINT64_MAX, {}, {vorle_ / "photos" / "mnt" / "big"},
                               false, nullptr);
    if (!across || read(base_ / "other" / "big") != std::string(1048576 + 3, 't')) {
      return "a copy from another file system differs";
    }
    auto r = remove_named_entry(vorle_, "photos");
    // A mount point cannot be removed while something is mounted on it, so the call has to report
    // failure even though a.jpg beside it goes.
    if (r) return "a folder still holding a mount was reported removed";
    if (read(vorle_ / "photos" / "mnt" / "on-tmpfs") != "kept") return "the mount's file was lost";
    if (fs::exists(vorle_ / "photos" / "a.jpg")) return "the rest stayed";
    // A replacing copy over it keeps the mount's files as well.
    write(src_ / "photos" / "b.jpg");
    auto replaced = add_to_drive(vorle_, UINT64_MAX, {}, {src_ / "photos"}, true, nullptr);
    // Whether the replace went through decides where the old folder is now, so the file may be in
    // either place. It is lost only when both reads fail to give "kept".
    if (read(vorle_ / ".brennoak-copying-0" / "mnt" / "on-tmpfs") != "kept" &&
        read(vorle_ / "photos" / "mnt" / "on-tmpfs") != "kept") {
      return "the replace lost the mount's file";
    }
    (void)replaced;
    return "";
  });
  if (!answer || *answer == "skip") GTEST_SKIP() << "this machine does not allow a tmpfs in a private mount namespace";
  EXPECT_EQ(*answer, "");
}

}  // namespace
}  // namespace brennoak::core
