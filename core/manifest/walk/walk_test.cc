/*
 * Builds real folder trees in a temporary directory and checks what the walk lists, which names it
 * leaves out, and how opening refuses files swapped since. Paths are compared in the order the
 * walk gives them, so sorting is tested along with the filtering. The opening cases walk first,
 * then change the tree, then open by the old list. A file system is needed that tells upper from
 * lower case, takes arbitrary bytes in names and allows symbolic links.
 */
#include "core/manifest/walk/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace brennoak::core {
namespace {

namespace fs = std::filesystem;

// Makes the missing parent folders too, and overwrites a file that is there. The text is written
// with no newline added, which the later size check relies on.
void touch(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::vector<std::string> paths_of(const VorleWalk& w) {
  std::vector<std::string> out;
  for (const auto& f : w.files) out.push_back(f.path);
  return out;
}

TEST(NeverSharedNames, Table) {
  for (const char* name : {".DS_Store", "Thumbs.db", "desktop.ini", "$RECYCLE.BIN", ".brennoak-drive",
                           "._", "._foo", ".Trash-1000", ".brennoak-copying-3", ".BRENNOAK-x",
                           ".Brennoak-moving", "System Volume Information"}) {
    EXPECT_TRUE(is_never_shared_name(name)) << name;
  }
  // Each of these is one step away from a left-out name: another case, a missing dot or dash, or
  // "._" not at the start.
  for (const char* name : {"thumbs.db", ".ds_store", ".trash-1000", ".brennoak", "a._b", "Desktop.ini",
                           "brennoak-x"}) {
    EXPECT_FALSE(is_never_shared_name(name)) << name;
  }
}

TEST(WalkVorleRoots, ListsExactlyTheSharedFilesInByteOrder) {
  testing::TempDir tmp;
  auto own = tmp.path() / "vorle";
  touch(own / "b.txt");
  touch(own / "A.txt");
  touch(own / "a" / "z.txt");
  touch(own / "a b" / ".a");
  touch(own / "Thumbs.db");
  touch(own / "thumbs.db");
  touch(own / ".DS_Store" / "inside.txt");  // a left-out folder is not entered
  touch(own / ".brennoak-copying-1");
  touch(own / ".BRENNOAK-partial-x");
  touch(own / ".trash-1000" / "kept.txt");
  touch(own / ".Trash-1000" / "gone.txt");
  touch(tmp.path() / "outside.txt");
  // One link leads to a listed file and one to a folder outside; neither may add a path, nor may
  // outside.txt show up through the second.
  fs::create_symlink(own / "b.txt", own / "link-to-b");
  fs::create_directory_symlink(tmp.path(), own / "link-to-dir");
  auto walk = walk_vorle_roots(own, {}, {});
  ASSERT_TRUE(walk) << walk.error().message();
  // Byte order puts the dot first, then capitals, then small letters, and "a b" before "a/"
  // because a space sorts before a slash.
  EXPECT_EQ(paths_of(*walk), (std::vector<std::string>{".trash-1000/kept.txt", "A.txt", "a b/.a",
                                                       "a/z.txt", "b.txt", "thumbs.db"}));
  EXPECT_EQ(walk->roots.size(), 1u);
}

TEST(WalkVorleRoots, AnEmptyFolderAndARootThatIsALink) {
  testing::TempDir tmp;
  fs::create_directories(tmp.path() / "real");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  auto empty = walk_vorle_roots(tmp.path() / "link", {}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->files.empty());
  touch(tmp.path() / "real" / "f");
  EXPECT_EQ(paths_of(*walk_vorle_roots(tmp.path() / "link", {}, {})), (std::vector<std::string>{"f"}));
}

TEST(WalkVorleRoots, LinkedEntriesShadowAndUnusableEntriesKeepTheirRecords) {
  testing::TempDir tmp;
  auto own = tmp.path() / "vorle";
  touch(own / "photos" / "old.jpg");  // hidden by the linked entry "Photos"
  touch(own / "notes.txt");
  touch(tmp.path() / "Pictures" / "2024" / "a.jpg");
  touch(tmp.path() / "report.pdf");
  fs::create_directories(tmp.path() / "mnt");
  struct stat st{};
  // The disk number is taken from the temporary folder, which mnt shares, so one more than it is
  // sure to differ from mnt's own.
  ASSERT_EQ(::stat(tmp.path().c_str(), &st), 0);
  std::vector<LinkedRoot> linked = {
      {"Docs", tmp.path() / "mnt", true, static_cast<std::uint64_t>(st.st_dev) + 1},  // unmounted
      {"Photos", tmp.path() / "Pictures", true, std::nullopt},
      {"report.pdf", tmp.path() / "report.pdf", false, std::nullopt},
  };
  // "Docs2/b.txt" only looks like part of Docs and must drop out; notes.txt is listed because the
  // own folder has it, not because it was recorded.
  std::vector<std::string> recorded = {"Docs", "Docs/a.txt", "Docs2/b.txt", "notes.txt"};
  auto walk = walk_vorle_roots(own, linked, recorded);
  ASSERT_TRUE(walk) << walk.error().message();
  EXPECT_EQ(paths_of(*walk), (std::vector<std::string>{"Docs", "Docs/a.txt", "Photos/2024/a.jpg",
                                                       "notes.txt", "report.pdf"}));
  // The name as the own folder spells it, not as the linked entry does.
  EXPECT_EQ(walk->shadowed_names, (std::vector<std::string>{"photos"}));
  EXPECT_EQ(walk->unusable_entries, (std::vector<std::string>{"Docs"}));
  ASSERT_EQ(walk->roots.size(), 3u);  // the unusable entry takes no number
  EXPECT_EQ(walk->roots[1].name, "Photos");
  EXPECT_TRUE(walk->files[0].kept);
  EXPECT_EQ(walk->files[2].root, 1u);
  EXPECT_EQ(walk->files[4].root, 2u);
  EXPECT_EQ(catalogue_full_path(own, *walk, walk->files[2]), tmp.path() / "Pictures/2024/a.jpg");
  EXPECT_EQ(catalogue_full_path(own, *walk, walk->files[4]), tmp.path() / "report.pdf");
  EXPECT_EQ(catalogue_full_path(own, *walk, walk->files[3]), own / "notes.txt");
}

TEST(LinkedEntryUnusable, MissingLinkedOrOfAnotherKind) {
  testing::TempDir tmp;
  touch(tmp.path() / "file");
  fs::create_directories(tmp.path() / "dir");
  fs::create_directory_symlink(tmp.path() / "dir", tmp.path() / "link");
  // No disk is given in these entries, so the outcome rests on what lstat finds at the path.
  EXPECT_FALSE(linked_entry_unusable({"d", tmp.path() / "dir", true, std::nullopt}));
  EXPECT_FALSE(linked_entry_unusable({"f", tmp.path() / "file", false, std::nullopt}));
  EXPECT_TRUE(linked_entry_unusable({"d", tmp.path() / "file", true, std::nullopt}));
  EXPECT_TRUE(linked_entry_unusable({"f", tmp.path() / "dir", false, std::nullopt}));
  EXPECT_TRUE(linked_entry_unusable({"l", tmp.path() / "link", true, std::nullopt}));
  EXPECT_TRUE(linked_entry_unusable({"m", tmp.path() / "missing", true, std::nullopt}));
}

TEST(HasLinkedEntryNamed, ComparesUnicodeLowerCase) {
  // Lowercasing just ASCII letters would pass the first check but miss the Greek name.
  std::vector<LinkedRoot> linked = {{"ΣΟΦΊΑ", "/x", true, std::nullopt}, {"Photos", "/y", true, std::nullopt}};
  EXPECT_TRUE(has_linked_entry_named(linked, "photos"));
  EXPECT_TRUE(has_linked_entry_named(linked, "σοφία"));
  EXPECT_FALSE(has_linked_entry_named(linked, "photo"));
}

TEST(WalkVorleRoots, BadNamesFailTheWalk) {
  testing::TempDir tmp;
  auto own = tmp.path() / "vorle";
  // A backslash is an ordinary character in a POSIX file name, so the walk does meet it, and
  // check_manifest_path is what refuses.
  touch(own / "a\\b");
  auto bad = walk_vorle_roots(own, {}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid path in manifest: a\\b");
  // Removed so that the next walk can fail for the next reason only.
  fs::remove(own / "a\\b");
  touch(own / "sub" / "\xff\xfe");
  auto non_utf8 = walk_vorle_roots(own, {}, {});
  ASSERT_FALSE(non_utf8);
  EXPECT_EQ(non_utf8.error().kind, ManifestError::Kind::NonUtf8Path);
  EXPECT_EQ(non_utf8.error().path, own / "sub" / "\xff\xfe");
  auto missing = walk_vorle_roots(tmp.path() / "nothing", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ManifestError::Kind::Io);
  touch(tmp.path() / "plain");
  auto file_root = walk_vorle_roots(tmp.path() / "plain", {}, {});
  ASSERT_FALSE(file_root);
  EXPECT_EQ(file_root.error().kind, ManifestError::Kind::NotADirectory);
}

TEST(OpenWalkedFile, NeverFollowsALinkSwappedInAfterTheWalk) {
  testing::TempDir tmp;
  auto own = tmp.path() / "vorle";
  touch(own / "dir" / "f.txt", "walked");
  touch(own / "g.txt", "walked");
  touch(tmp.path() / "secret" / "f.txt", "secret");
  touch(tmp.path() / "secret.txt", "secret");
  auto walk = walk_vorle_roots(own, {}, {});
  ASSERT_TRUE(walk);
  ASSERT_EQ(walk->files.size(), 2u);
  auto fd = open_walked_file(walk->roots[0], walk->files[0]);
  ASSERT_TRUE(fd);
  ::close(*fd);
  // The folder becomes a link to another folder, the file a link to another file.
  fs::rename(own / "dir", tmp.path() / "moved");
  // The folder behind the link also has an f.txt, so following the link would find a file to open
  // and the test would notice.
  fs::create_directory_symlink(tmp.path() / "secret", own / "dir");
  fs::rename(own / "g.txt", tmp.path() / "g.old");  // kept, so its inode is not reused
  fs::create_symlink(tmp.path() / "secret.txt", own / "g.txt");
  // "dir/f.txt" fails while its folder is opened, "g.txt" at the file itself; both must give the
  // same error.
  for (const auto& f : walk->files) {
    auto r = open_walked_file(walk->roots[0], f);
    ASSERT_FALSE(r) << f.path;
    EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory) << f.path;
  }
  // A new file of the same name is not the walked one either.
  fs::remove(own / "g.txt");
  // The walked inode is still taken by g.old, so the new file is sure to have another.
  touch(own / "g.txt", "new");
  EXPECT_FALSE(open_walked_file(walk->roots[0], walk->files[1]));
}

// The opener keeps the folder of its last file open: neighbours come from it, any other folder is
// opened anew, and each file is still checked (no link, the walked file) with its status given.
TEST(OpenWalkedFile, AnOpenerReusesOneFolderAndStillChecksEveryFile) {
  testing::TempDir tmp;
  auto own = tmp.path() / "vorle";
  // Each file holds its own path as text, so what is read shows which file was opened.
  for (const char* name : {"a/1", "a/2", "a/3", "b/1", "top"}) touch(own / name, name);
  touch(tmp.path() / "secret" / "1", "secret");
  auto walk = walk_vorle_roots(own, {}, {});
  ASSERT_TRUE(walk);
  ASSERT_EQ(walk->files.size(), 5u);
  const auto& files = walk->files;  // a/1 a/2 a/3 b/1 top
  fs::rename(own / "a" / "2", tmp.path() / "a2.old");
  fs::create_symlink(tmp.path() / "secret" / "1", own / "a" / "2");
  fs::rename(own / "b", tmp.path() / "b.old");
  fs::create_directory_symlink(tmp.path() / "secret", own / "b");
  // Closes the descriptor it is given: open hands it over, and the opener keeps only its folder.
  auto read_all = [](int fd) {
    char buf[64];
    auto n = ::pread(fd, buf, sizeof buf, 0);
    ::close(fd);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  };
  WalkedFileOpener opener;
  struct Case {
    std::size_t file;
    const char* content;  // nullptr: refused as gone
  };
  // The order matters: 1 is refused as a link but "a/" stays held for 2; 3 drops "a/" and fails at
  // the link b, leaving nothing held, so 0 opens "a/" anew; 4 lies right below the root, whose
  // folder text is empty; 2 has to return to "a/" once more.
  for (const Case& c : {Case{0, "a/1"}, Case{1, nullptr}, Case{2, "a/3"}, Case{3, nullptr},
                        Case{0, "a/1"}, Case{4, "top"}, Case{2, "a/3"}}) {
    struct stat st{};
    auto fd = opener.open(walk->roots[0], files[c.file], st);
    if (c.content == nullptr) {
      ASSERT_FALSE(fd) << files[c.file].path;
      EXPECT_EQ(fd.error(), std::errc::no_such_file_or_directory);
      continue;
    }
    ASSERT_TRUE(fd) << files[c.file].path;
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), std::string(c.content).size());
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_ino), files[c.file].id.ino);
    EXPECT_EQ(read_all(*fd), c.content);
  }
}

}  // namespace
}  // namespace brennoak::core
