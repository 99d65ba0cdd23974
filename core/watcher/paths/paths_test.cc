/*
 * Runs the path helpers on literal paths and on a real temporary folder. The join tests pair
 * accepted inputs with their expected components and check that refused inputs give an InvalidPath
 * error carrying the input text. The listing tests fill a folder, drain the listing and compare
 * the names as raw bytes.
 */
#include "core/watcher/paths/paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <vector>

#include "tests/support/temp_dir.h"

namespace brennoak::core {
namespace {

TEST(JoinRelativePath, AppendsEachPartAsOneComponent) {
  struct Case {
    std::string relative;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases = {
      {"a.txt", {"a.txt"}},
      {"photos/2024/beach.jpg", {"photos", "2024", "beach.jpg"}},
      {"with space/ü/.hidden", {"with space", "ü", ".hidden"}},
      {"a\\b", {"a\\b"}},  // a backslash is part of a name here
      {"...", {"..."}},
  };
  for (const auto& c : cases) {
    auto joined = join_relative_path("/base/folder", c.relative);
    ASSERT_TRUE(joined) << c.relative;
    std::filesystem::path want = "/base/folder";
    for (const auto& p : c.parts) want /= p;
    EXPECT_EQ(*joined, want) << c.relative;
    // The path equality does not show the count by itself: "/base/folder" iterates as "/", "base"
    // and "folder", hence the 3, so "photos/2024/beach.jpg" must give 6.
    EXPECT_EQ(std::distance(joined->begin(), joined->end()),
              static_cast<std::ptrdiff_t>(3 + c.parts.size()))
        << c.relative;
  }
}

TEST(JoinRelativePath, RefusesPartsThatLeaveOrNameTheBase) {
  // The last case passes its length, since a plain literal would end at the zero byte and leave
  // the valid name "a".
  const std::vector<std::string> bad = {
      "",         "/a",     "a/",   "a//b", ".",       "..", "a/../b",
      "../../etc/passwd",   "./a",  "a/.",  std::string("a\0b", 3),
  };
  for (const auto& text : bad) {
    auto joined = join_relative_path("/base", text);
    ASSERT_FALSE(joined) << text;
    EXPECT_EQ(joined.error().kind, ManifestError::Kind::InvalidPath) << text;
    EXPECT_EQ(joined.error().message(), ManifestError::invalid_path(text).message());
  }
}

TEST(NextReadableEntry, ListsEveryNameOnceAndEnds) {
  brennoak::testing::TempDir dir;
  // The name starting with \xff\xfe is not valid UTF-8, so it passes only if names come back
  // undecoded.
  const std::set<std::string> names = {"a", "B", "\xff\xfe raw", ".dot"};
  for (const auto& n : names) std::ofstream(dir.path() / n) << "x";
  std::filesystem::create_directory(dir.path() / "sub");

  auto listing = FolderListing::open(dir.path());
  ASSERT_TRUE(listing);
  // A multiset keeps repeats, so a name returned twice fails the comparison; a set would hide it.
  std::multiset<std::string> seen;
  while (auto name = next_readable_entry(*listing)) seen.insert(*name);
  std::multiset<std::string> want(names.begin(), names.end());
  want.insert("sub");
  EXPECT_EQ(seen, want);
  EXPECT_FALSE(next_readable_entry(*listing));  // stays at the end
}

TEST(NextReadableEntry, MissingFolderIsAnErrorOfOpen) {
  brennoak::testing::TempDir dir;
  auto listing = FolderListing::open(dir.path() / "gone");
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace brennoak::core
