#include "core/paths/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace brennoak::core {
namespace {

namespace fs = std::filesystem;

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    fs::create_directories(root_ / "v" / "sub");
    fs::create_symlink(root_ / "v", root_ / "link");
  }
  testing::TempDir dir_;
  fs::path root_;
};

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
  auto old = fs::current_path();
  fs::current_path(root_ / "v");
  EXPECT_EQ(absolute_path("sub").string(), (root_ / "v" / "sub").string());
  EXPECT_EQ(absolute_path("data").string(), (root_ / "v" / "data").string());
  fs::current_path(old);
}

TEST_F(PathsTest, TextThatIsNotUtf8IsReplaced) {
  std::string bad = root_.string() + "/v/a\xff" + "b";
  EXPECT_EQ(absolute_path(bad).string(), root_.string() + "/v/a\xef\xbf\xbd" + "b");
}

TEST(Paths, ComponentComparisons) {
  EXPECT_TRUE(same_path("/a/b", "/a/b/"));
  EXPECT_TRUE(same_path("/a//b", "/a/./b"));
  EXPECT_FALSE(same_path("/a/b", "a/b"));
  EXPECT_TRUE(path_starts_with("/a/b/c", "/a/b"));
  EXPECT_TRUE(path_starts_with("/a/b", "/a/b"));
  EXPECT_FALSE(path_starts_with("/a/bc", "/a/b"));
  EXPECT_TRUE(path_starts_with("/a", "/"));
}

TEST_F(PathsTest, OverlapIsTestedInListOrderEqualThenContainsThenInside) {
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
    return [taken](const std::string& n) {
      return std::find(taken.begin(), taken.end(), n) != taken.end();
    };
  };
  EXPECT_EQ(unique_name("Photos", taken_by({})), "Photos");
  EXPECT_EQ(unique_name("Photos", taken_by({"Photos"})), "Photos (2)");
  EXPECT_EQ(unique_name("Photos", taken_by({"Photos", "Photos (2)"})), "Photos (3)");
  EXPECT_EQ(unique_name("report.tar.gz", taken_by({"report.tar.gz"})), "report.tar (2).gz");
  EXPECT_EQ(unique_name(".bashrc", taken_by({".bashrc"})), ".bashrc (2)");
  EXPECT_EQ(unique_name("a.", taken_by({"a."})), "a (2).");
}

// The folder's own entries take names: anything there, a link to nothing included.
TEST_F(PathsTest, FreeFolderNamesCountEverythingInTheFolder) {
  const auto home = root_ / "Brennoak";
  fs::create_directories(home / "Notes");
  fs::create_directories(home / "Notes (2)");
  for (auto file : {"photo.album", ".hidden", "archive.tar.gz", "a.b"}) std::ofstream(home / file) << "";
  fs::create_symlink(root_ / "gone", home / "Dangling");
  EXPECT_FALSE(path_exists_under(home, "Free"));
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

}  // namespace
}  // namespace brennoak::core
