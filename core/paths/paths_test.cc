#include "core/paths/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace brennoak::core {
namespace {

namespace fs = std::filesystem;

// Each test gets its own tree: v/sub, and link pointing to v.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made canonical because the temporary folder may itself lie below a link; expected paths
    // built from it would then differ from the resolved ones.
    root_ = fs::canonical(dir_.path());
    fs::create_directories(root_ / "v" / "sub");
    fs::create_symlink(root_ / "v", root_ / "link");
  }
  testing::TempDir dir_;
  fs::path root_;
};

// The cases reach different steps of resolved_path. "/link/sub" exists and resolves at once;
// "/link/new/../sub" fails as typed, since new is missing, and resolves after ".." is removed as
// text; "/missing/a/b" sheds names until the root folder exists and gets them all back.
TEST_F(PathsTest, AbsolutePathResolvesAsFarAsThePathExists) {
  const std::string r = root_.string();
  struct Case {
    std::string in, out;
  } cases[] = {
      {r + "/link/sub", r + "/v/sub"},
      {r + "/link/new/file", r + "/v/new/file"},  // missing below a link
      {r + "/link/new/../sub", r + "/v/sub"},      // ".." taken lexically where nothing exists
      {r + "/v/./sub/", r + "/v/sub"},
      {r + "/missing/a/b", r + "/missing/a/b"},
      {"", ""},
      {"/", "/"},
      {"/..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(absolute_path(c.in).string(), c.out) << c.in;
}

TEST_F(PathsTest, RelativePathsJoinTheCurrentFolder) {
  // The current folder belongs to the whole process, so it is put back for the tests that follow.
  auto old = fs::current_path();
  fs::current_path(root_ / "v");
  EXPECT_EQ(absolute_path("sub").string(), (root_ / "v" / "sub").string());
  EXPECT_EQ(absolute_path("data").string(), (root_ / "v" / "data").string());
  fs::current_path(old);
}

TEST_F(PathsTest, TextThatIsNotUtf8IsReplaced) {
  // The literal is split before "b" because a hex escape takes every hex digit after it, and b is
  // one.
  std::string bad = root_.string() + "/v/a\xff" + "b";
  EXPECT_EQ(absolute_path(bad).string(), root_.string() + "/v/a\xef\xbf\xbd" + "b");
}

TEST(Paths, ComponentComparisons) {
  EXPECT_TRUE(same_path("/a/b", "/a/b/"));
  EXPECT_TRUE(same_path("/a//b", "/a/./b"));
  // The leading "/" is a component of its own, so an absolute path never equals a relative one.
  EXPECT_FALSE(same_path("/a/b", "a/b"));
  EXPECT_TRUE(path_starts_with("/a/b/c", "/a/b"));
  EXPECT_TRUE(path_starts_with("/a/b", "/a/b"));
  EXPECT_FALSE(path_starts_with("/a/bc", "/a/b"));
  // The root is the single component "/", which begins every absolute path.
  EXPECT_TRUE(path_starts_with("/a", "/"));
}

// The name handed to the *at calls is the one filename() gives, also for paths written oddly.
TEST(Paths, FileNameOfIsTheFilename) {
  for (const char* p : {"a", "a/b", "/a/b.plain", "a/b/", "/", "", "a//b", "./x", "x/..", "x/.", ".hidden"}) {
    SCOPED_TRACE(p);
    // The path made from p is a temporary that lives until the end of the statement, so the
    // returned pointer is still good when it is copied into a string.
    EXPECT_EQ(std::string(file_name_of(p)), fs::path(p).filename().native());
  }
}

TEST_F(PathsTest, OverlapIsTestedInListOrderEqualThenContainsThenInside) {
  // The inner folder is listed before the outer one, so list order shows in the results: "link"
  // resolves to v, which is exactly the second place, yet the answer is that it contains the
  // first. "vv" checks that a shared beginning of a name is no overlap; its Relation is a filler
  // that is not compared.
  std::vector<TakenPlace> places = {{root_ / "v" / "sub", "the sub"}, {root_ / "v", "the v"}};
  struct Case {
    fs::path path;
    std::optional<std::string> label;
    Relation relation;
  } cases[] = {
      {root_ / "v" / "sub", "the sub", Relation::Is},
      {root_ / "link" / "sub" / "deep", "the sub", Relation::IsInside},  // through the link
      {root_ / "link", "the sub", Relation::Contains},
      {root_ / "v" / "other", "the v", Relation::IsInside},
      {root_, "the sub", Relation::Contains},
      {root_ / "vv", std::nullopt, Relation::Is},
  };
  for (const auto& c : cases) {
    auto found = find_overlap(c.path, places);
    // An ASSERT, since the lines below read both optionals.
    ASSERT_EQ(found.has_value(), c.label.has_value()) << c.path;
    if (!found) continue;
    EXPECT_EQ(found->place->label, *c.label) << c.path;
    EXPECT_EQ(found->relation, c.relation) << c.path;
  }
  EXPECT_EQ(relation_word(Relation::Is), "is");
  EXPECT_EQ(relation_word(Relation::Contains), "contains");
  EXPECT_EQ(relation_word(Relation::IsInside), "is inside");
}

TEST(UniqueName, NumbersTakenNames) {
  auto taken_by = [](std::vector<std::string> taken) {
    // The list is captured by copy because the returned function outlives the parameter.
    return [taken](const std::string& n) {
      return std::find(taken.begin(), taken.end(), n) != taken.end();
    };
  };
  EXPECT_EQ(unique_name("Photos", taken_by({})), "Photos");
  EXPECT_EQ(unique_name("Photos", taken_by({"Photos"})), "Photos (2)");
  EXPECT_EQ(unique_name("Photos", taken_by({"Photos", "Photos (2)"})), "Photos (3)");
  EXPECT_EQ(unique_name("report.tar.gz", taken_by({"report.tar.gz"})), "report.tar (2).gz");
  EXPECT_EQ(unique_name(".bashrc", taken_by({".bashrc"})), ".bashrc (2)");
  // The last dot is not at the start, so the extension is "." alone and the number goes before it.
  EXPECT_EQ(unique_name("a.", taken_by({"a."})), "a (2).");
}

// The folder's own entries take names: anything there, a link to nothing included.
TEST_F(PathsTest, FreeFolderNamesCountEverythingInTheFolder) {
  const auto home = root_ / "Brennoak";
  fs::create_directories(home / "Notes");
  fs::create_directories(home / "Notes (2)");
  // Writing nothing is enough: opening the stream creates the file.
  for (auto file : {"photo.album", ".hidden", "archive.tar.gz", "a.b"}) std::ofstream(home / file) << "";
  fs::create_symlink(root_ / "gone", home / "Dangling");
  EXPECT_FALSE(path_exists_under(home, "Free"));
  // exists() would follow this link and report nothing there; the look has to see the link itself.
  EXPECT_TRUE(path_exists_under(home, "Dangling"));
  struct Case {
    const char* name;
    const char* free;
  } cases[] = {
      {"Notes", "Notes (3)"},           {"photo.album", "photo (2).album"},
      {".hidden", ".hidden (2)"},       {"archive.tar.gz", "archive.tar (2).gz"},
      {"a.b", "a (2).b"},               {"Dangling", "Dangling (2)"},
      {"Free", "Free"},
  };
  for (const auto& c : cases) EXPECT_EQ(free_folder_name(home, c.name), c.free) << c.name;
}

// NFS and FUSE refuse renameat2's flags with EINVAL; a plain rename still works there.
int refuse_flags(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  // Only calls with a flag are refused, so rename_no_replace moves on to its link and, if that
  // fails too, to its plain rename, which goes through below.
  if (flags != 0) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(from_dir, from, to_dir, to, 0);
}
int refuse_access(int, const char*, int, const char*, unsigned int) {
  // Not one of the errors that lead to a fallback, so rename_no_replace has to return it after
  // this single call.
  errno = EACCES;
  return -1;
}

// A name is taken only while it is free, with or without the flag, for files and folders, in
// one folder or from another; what was there stays whole.
TEST_F(PathsTest, RenameNoReplaceTakesOnlyAFreeName) {
  // A file without the flag goes by hard link and removal of the old name. A folder cannot be
  // hard-linked, so it goes by the look and a plain rename. The cases with across use separate
  // folders, where mixing up from_dir and to_dir would show.
  struct Case {
    const char* what;
    RenameCall rename;
    bool folder;
    bool across;
  } cases[] = {
      {"file", ::renameat2, false, false},   {"folder", ::renameat2, true, false},
      {"file without the flag", refuse_flags, false, false},
      {"folder without the flag", refuse_flags, true, false},
      {"file from another folder without the flag", refuse_flags, false, true},
      {"folder from another folder without the flag", refuse_flags, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A numbered folder for each case keeps one case's leftovers out of the next.
    const auto here = root_ / ("rename-" + std::to_string(++n));
    const fs::path there = c.across ? fs::path(here.string() + "-from") : here;
    fs::create_directories(here);
    fs::create_directories(there);
    // A folder gets a file inside, so text_of can tell by content whose entry it is, for both
    // kinds.
    auto make = [&](const fs::path& p, const std::string& text) {
      if (c.folder) {
        fs::create_directories(p);
        std::ofstream(p / "inside") << text;
      } else {
        std::ofstream(p) << text;
      }
    };
    auto text_of = [&](const fs::path& p) {
      std::ifstream in(c.folder ? p / "inside" : p);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // O_PATH is enough, as the descriptors serve only as starting folders for the *at calls.
    const int to_fd = ::open(here.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int from_fd = ::open(there.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(to_fd, 0);
    ASSERT_GE(from_fd, 0);

    make(there / "from", "mine");
    EXPECT_EQ(rename_no_replace(from_fd, "from", to_fd, "free", c.rename), 0) << c.what;
    EXPECT_EQ(text_of(here / "free"), "mine") << c.what;
    EXPECT_FALSE(fs::exists(there / "from")) << c.what;

    // This one entry serves the refusals that follow, each of which must leave it where it is.
    make(there / "from", "mine again");
    make(here / "taken", "theirs");
    EXPECT_EQ(rename_no_replace(from_fd, "from", to_fd, "taken", c.rename), EEXIST) << c.what;
    EXPECT_EQ(text_of(here / "taken"), "theirs") << c.what;
    EXPECT_EQ(text_of(there / "from"), "mine again") << c.what;
    // A link to nothing takes its name too.
    fs::create_symlink(root_ / "gone", here / "dangling");
    EXPECT_EQ(rename_no_replace(from_fd, "from", to_fd, "dangling", c.rename), EEXIST) << c.what;
    // is_symlink looks at the link itself; exists would be false here even when the link is
    // untouched.
    EXPECT_TRUE(fs::is_symlink(here / "dangling")) << c.what;

    // Any other refusal is the answer; nothing is linked or moved.
    EXPECT_EQ(rename_no_replace(from_fd, "from", to_fd, "other", refuse_access), EACCES) << c.what;
    EXPECT_FALSE(fs::exists(here / "other")) << c.what;
    EXPECT_TRUE(fs::exists(there / "from")) << c.what;
    ::close(to_fd);
    ::close(from_fd);
  }
}

// Without the flag, another program may make the name between the look and the move: a file
// is moved by a link, which never replaces, and a plain rename never replaces a folder that
// holds anything.
const char* g_intruder = nullptr;
// Globals, because RenameCall is a plain function pointer and can carry no captured state. This
// one is true only once the rival entry was really made and written.
bool g_intruded = false;
int refuse_flags_after_an_intruder(int from_dir, const char* from, int to_dir, const char* to,
                                   unsigned int flags) {
  // flags is 0 only in the last step of rename_no_replace, after it found the name free, so the
  // rival appears exactly between the look and the move.
  if (flags == 0 && g_intruder != nullptr) {
    // Of the kind that moves: a folder holding a file, or a file.
    struct stat st {};
    const bool folder = ::fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    if (folder) (void)::mkdirat(to_dir, to, 0755);
    // The folder gets a file inside because rename may replace an empty folder but fails on one
    // that holds something.
    const std::string name = folder ? std::string(to) + "/x" : std::string(to);
    // O_EXCL makes the rival only where nothing exists, so it cannot overwrite an entry itself.
    const int fd = ::openat(to_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      g_intruded = ::write(fd, g_intruder, std::strlen(g_intruder)) > 0;
      ::close(fd);
    }
  }
  // With flags at 0 this performs the real rename, now against the rival just made.
  return refuse_flags(from_dir, from, to_dir, to, flags);
}

TEST_F(PathsTest, RenameNoReplaceNeverReplacesWhatAppearedAfterTheLook) {
  // The file is linked into place, so the plain rename is not called and no rival appears: "to"
  // reads "mine". The folder cannot be linked, the rival makes to/x, and the rename fails with
  // "from" still in place.
  for (bool folder : {false, true}) {
    const auto here = root_ / (folder ? "intruded-folder" : "intruded-file");
    fs::create_directories(here);
    if (folder) {
      fs::create_directories(here / "from");
      std::ofstream(here / "from" / "x") << "mine";
    } else {
      std::ofstream(here / "from") << "mine";
    }
    const int fd = ::open(here.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    g_intruder = "theirs";
    g_intruded = false;
    const int r = rename_no_replace(fd, "from", fd, "to", refuse_flags_after_an_intruder);
    g_intruder = nullptr;
    ::close(fd);
    std::ifstream in(folder ? here / "to" / "x" : here / "to");
    const std::string there(std::istreambuf_iterator<char>(in), {});
    // The branches follow what really happened: a rival that appeared must survive whole, and
    // without one the move must succeed.
    if (g_intruded) {
      EXPECT_EQ(there, "theirs") << folder;
      EXPECT_NE(r, 0) << folder;
      EXPECT_TRUE(fs::exists(here / "from")) << folder;
    } else {
      EXPECT_EQ(there, "mine") << folder;
      EXPECT_EQ(r, 0) << folder;
    }
    // Pins the route: a rival for the folder and none for the file. This relies on the temporary
    // folder's file system having hard links; without them the file too would reach the plain
    // rename.
    EXPECT_EQ(g_intruded, folder) << "a file goes by a link, with no plain rename";
  }
}

}  // namespace
}  // namespace brennoak::core
