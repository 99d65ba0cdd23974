#include "core/download/folder/folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>
#include <limits>

#include "tests/support/temp_dir.h"

namespace brennoak::core::download::folder_test {
namespace {
namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class ReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.path() / "r";
    fs::create_directories(folder_);
  }
  // The blob hash of a content, as the owner would publish it.
  blobs::Hash hash_of(const std::string& content) {
    const fs::path p = dir_.path() / "hash-me";
    write_file(p, content);
    auto h = hash_file("x", p, cipher_, nullptr, std::nullopt);
    EXPECT_TRUE(h);
    return h->entry.blob_hash;
  }
  store::DownloadedFile record(const std::string& path, const std::string& saved_as, const std::string& content) {
    struct stat st {};
    EXPECT_EQ(::lstat((folder_ / saved_as).c_str(), &st), 0);
    FileStamp s = file_stamp(st);
    return store::DownloadedFile{path, saved_as, s.size, s.mtime_ns, s.ctime_ns, hash_of(content)};
  }
  std::expected<FolderReceive, DownloadError> receive(const Manifest& m, std::vector<store::DownloadedFile> rows = {},
                                                      std::vector<std::string> left = {}) {
    return receive_into_folder(folder_, m, rows, left, cipher_, NameRules{});
  }
  void add(Manifest& m, const std::string& path, const std::string& content) {
    m.entries.push_back(ManifestEntry{path, content.size(), 0, hash_of(content)});
  }

  testing::TempDir dir_;
  fs::path folder_;
  std::shared_ptr<const Cipher> cipher_ = make_none_cipher();
};

std::vector<std::string_view> kinds(const FolderReceive& r) {
  std::vector<std::string_view> out;
  for (const auto& s : r.states) out.push_back(place_state_word(s.kind));
  return out;
}

TEST_F(ReceiveTest, StatesOfPlaces) {
  write_file(folder_ / "by_hand.txt", "wanted");    // copied in by hand, no record
  write_file(folder_ / "edited.txt", "user text");  // received once, edited since
  write_file(folder_ / "in_place.txt", "same");
  write_file(folder_ / "touched.txt", "old");
  write_file(folder_ / "blocker", "a file");
  fs::create_directories(folder_ / "a_dir");
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directory_symlink(dir_.path() / "elsewhere", folder_ / "linked");
  fs::create_symlink(dir_.path() / "elsewhere", folder_ / "link.txt");
  ASSERT_EQ(::mkfifo((folder_ / "fifo").c_str(), 0600), 0);
  std::vector<store::DownloadedFile> rows;
  rows.push_back(record("in_place.txt", "in_place.txt", "same"));
  rows.push_back(record("edited.txt", "edited.txt", "received text"));
  rows.push_back(record("touched.txt", "touched.txt", "old"));
  rows.back().mtime_ns += 1;  // only its times changed since it was saved

  Manifest m;
  add(m, "a_dir", "x");
  add(m, "blocker/inside.txt", "x");
  add(m, "by_hand.txt", "wanted");
  add(m, "edited.txt", "newer");
  add(m, "fifo", "x");
  add(m, "in_place.txt", "same");
  add(m, "link.txt", "x");
  add(m, "linked/x.txt", "x");
  add(m, "new.txt", "x");
  add(m, "touched.txt", "new content");
  auto r = receive(m, rows);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(kinds(*r), (std::vector<std::string_view>{"free", "free", "in-place", "occupied", "occupied",
                                                      "in-place", "unsavable", "free", "free", "own-copy"}));
  // A folder at the file's own path, or a file or a link where its folder would be: the plan
  // numbers that name. A link at the place itself leaves the file out.
  EXPECT_EQ(r->saved[0], "a_dir (2)");
  EXPECT_EQ(r->saved[1], "blocker (2)/inside.txt");
  EXPECT_EQ(r->saved[6], std::nullopt);
  EXPECT_EQ(r->saved[7], "linked (2)/x.txt");
  ASSERT_EQ(r->new_records.size(), 1u);
  EXPECT_EQ(r->new_records[0].path, "by_hand.txt");
  EXPECT_EQ(r->states[9].stamp.size, 3u);
  EXPECT_TRUE(r->forget.empty());
  // The recorded stamp matched: that file was never read. by_hand, edited, fifo (not opened),
  // touched were looked at; the fifo is not counted.
  EXPECT_EQ(r->files_hashed, 3u);
}

TEST_F(ReceiveTest, RecordsOfEarlierVersionsStayWhileTheirFilesDo) {
  write_file(folder_ / "old.txt", "old");
  std::vector<store::DownloadedFile> rows{record("old.txt", "old.txt", "old")};
  rows.push_back(rows[0]);
  rows[1].path = "gone.txt";
  rows[1].saved_as = "gone.txt";
  Manifest m;
  add(m, "new.txt", "n");
  auto r = receive(m, rows);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->staying_records, 1u);
  EXPECT_EQ(r->forget, (std::vector<std::string>{"gone.txt"}));
}

TEST_F(ReceiveTest, LeftOutTotalsByName) {
  Manifest m;
  m.entries = {{"P/a", 10, 0, {}}, {"P/b", 20, 0, {}}, {"P/c/d", 30, 0, {}}, {"Q", 5, 0, {}}};
  auto r = receive(m, {}, {"P", "Z"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->left_out_totals, (std::vector<LeftOutTotal>{{"P", 3, 60}}));
  EXPECT_EQ(kinds(*r), (std::vector<std::string_view>{"left-out", "left-out", "left-out", "free"}));
}

TEST_F(ReceiveTest, APathFarPastTheLengthLimitIsReachedOneFolderAtATime) {
  // Far past PATH_MAX in all, each name short: the walk one folder at a time still reaches it.
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += "dddddddd/";
  Manifest m;
  m.entries = {{deep + "f", 1, 0, {}}, {"plain.txt", 1, 0, {}}};
  auto r = receive(m);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->states[0].kind, PlaceState::Free);
  EXPECT_EQ(r->states[1].kind, PlaceState::Free);
}

TEST_F(ReceiveTest, AFolderNotMadeYetHasEveryPlaceFree) {
  Manifest m;
  add(m, "a.txt", "x");
  auto r = receive_into_folder(folder_ / "not" / "yet", m, {}, {}, cipher_, NameRules{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->states[0].kind, PlaceState::Free);
}

TEST_F(ReceiveTest, AStatusThatCannotBeReadEndsTheReceive) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder: no permission error to see";
  fs::create_directories(folder_ / "locked");
  fs::permissions(folder_ / "locked", fs::perms::none);
  Manifest m2;
  add(m2, "locked/a.txt", "x");
  auto r = receive(m2);
  fs::permissions(folder_ / "locked", fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "I/O error on " + (folder_ / "locked/a.txt").string() + ": Permission denied");
}

// A file system as the case test sees it: the names it finds, with their inodes (or every
// spelling of every name), and whether a name can be made in its folders.
struct FakeCaseLooks final : CaseLooks {
  std::map<std::string, ino_t> inodes;
  bool every_spelling = false;
  bool can_make = false;
  bool status(const fs::path& path, struct stat& st) override {
    st = {};
    if (every_spelling) return true;
    auto it = inodes.find(path.filename().native());
    if (it == inodes.end()) return false;
    st.st_ino = it->second;
    return true;
  }
  std::optional<bool> own_name(const fs::path& folder) override {
    if (!can_make) return std::nullopt;
    return CaseLooks::own_name(folder);
  }
};

TEST_F(ReceiveTest, CaseTest) {
  // This disk keeps two spellings apart: a name of this program's own, made for a moment, says so
  // in an empty folder, in the nearest folder of one not made yet, and whatever a folder holds.
  EXPECT_FALSE(folder_is_case_insensitive(folder_));
  EXPECT_FALSE(folder_is_case_insensitive(folder_ / "not" / "yet"));
  EXPECT_TRUE(fs::is_empty(folder_));
  const fs::path digits = dir_.path() / "digits";
  write_file(digits / "123", "");
  EXPECT_FALSE(folder_is_case_insensitive(digits));
  write_file(folder_ / "Mixed", "a");
  write_file(folder_ / "mIXED", "b");
  EXPECT_FALSE(folder_is_case_insensitive(folder_));
  // No folder on the way at all: insensitive.
  EXPECT_TRUE(folder_is_case_insensitive("relative-that-does-not-exist"));
  // A disk where the other spelling finds the name, its own inode or not: insensitive, and the
  // name is gone again.
  const fs::path one = dir_.path() / "one";
  fs::create_directories(one);
  FakeCaseLooks looks;
  looks.can_make = true;
  looks.every_spelling = true;
  EXPECT_TRUE(folder_is_case_insensitive(one, &looks));
  EXPECT_TRUE(fs::is_empty(one));
  // Where no name can be made, the names the folder holds tell: the same inode answers
  // insensitive, another one or none sensitive; nothing to tell by, insensitive.
  looks = FakeCaseLooks{};
  EXPECT_TRUE(folder_is_case_insensitive(one, &looks));
  write_file(one / "Name", "");
  looks.inodes = {{"Name", 7}, {"nAME", 7}};
  EXPECT_TRUE(folder_is_case_insensitive(one, &looks));
  looks.inodes = {{"Name", 7}, {"nAME", 8}};
  EXPECT_FALSE(folder_is_case_insensitive(one, &looks));
  looks.inodes = {{"Name", 7}};
  EXPECT_FALSE(folder_is_case_insensitive(one, &looks));
}

// What the preview says of an empty folder is what the round, with its marker in the folder,
// does: on this disk three spellings keep their names.
TEST_F(ReceiveTest, ThreeSpellingsKeepTheirNamesBeforeAndAfterTheMark) {
  Manifest m;
  add(m, "README.txt", "1");
  add(m, "Readme.txt", "2");
  add(m, "readme.txt", "3");
  for (bool marked : {false, true}) {
    if (marked) write_file(folder_ / ".brennoak-received", std::string(64, 'a'));
    auto r = prepare_folder_receive(folder_, m, {}, {}, cipher_);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->rules.case_insensitive) << marked;
    EXPECT_TRUE(r->lines.empty()) << marked;
    EXPECT_EQ(kinds(*r), (std::vector<std::string_view>{"free", "free", "free"})) << marked;
  }
  auto fresh = prepare_folder_receive(folder_ / "new", m, {}, {}, cipher_);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->lines.empty());
}

TEST(FileSystemRules, WindowsDisksTakeWindowsNamesAndFatHoldsFilesBelowFourGiB) {
  struct Case {
    std::string_view type;
    bool windows;
    std::uint64_t largest;
  };
  constexpr auto kAny = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {"ext4", false, kAny},          {"btrfs", false, kAny},         {"fuse.sshfs", false, kAny},
      {"vfat", true, kLargestFatFile}, {"msdos", true, kLargestFatFile}, {"fuse.fusefat", true, kLargestFatFile},
      {"exfat", true, kAny},          {"fuse.exfat", true, kAny},     {"ntfs3", true, kAny},
      {"ntfs", true, kAny},           {"fuse.ntfs-3g", true, kAny},   {"fuseblk", true, kAny},
  };
  for (const auto& c : cases) {
    auto rules = file_system_rules(c.type);
    EXPECT_EQ(rules.windows, c.windows) << c.type;
    EXPECT_EQ(rules.largest_file, c.largest) << c.type;
  }
  // The disk of a real folder is found in the mount table.
  testing::TempDir dir;
  EXPECT_TRUE(file_system_type(dir.path()).has_value());
}

TEST(WhatToGet, TopRows) {
  Manifest m;
  m.entries = {{"A", 10, 0, {}}, {"D/S/Y", 7, 0, {}}, {"D/X", 5, 0, {}}};
  EXPECT_EQ(listing_top_names(m), (PrefixBytes{{"A", 10}, {"D", 12}, {"D/S", 7}, {"D/X", 5}}));
  EXPECT_EQ(top_level_entries(m, std::nullopt, nullptr),
            (std::vector<TopEntry>{{"A", 1, 10, 10, false}, {"D", 2, 12, 12, true}}));
  EXPECT_EQ(top_level_entries(m, "D", nullptr),
            (std::vector<TopEntry>{{"D/S", 1, 7, 7, true}, {"D/X", 1, 5, 5, false}}));
  std::vector<PlaceState> states{{PlaceState::Free}, {PlaceState::Free}, {PlaceState::InPlace}};
  PrefixBytes to_write = match_listing_entries(states, m);
  EXPECT_EQ(to_write, (PrefixBytes{{"A", 10}, {"D", 7}, {"D/S", 7}}));
  EXPECT_EQ(top_level_entries(m, std::nullopt, &to_write)[1].to_write, 7u);
  EXPECT_EQ(top_level_entries(m, "D/S", &to_write), (std::vector<TopEntry>{{"D/S/Y", 1, 7, 0, false}}));
  EXPECT_TRUE(top_level_entries(m, "A", nullptr).empty());
  EXPECT_TRUE(top_level_entries(Manifest{}, std::nullopt, nullptr).empty());
  EXPECT_TRUE(listing_top_names(Manifest{}).empty());
}

}  // namespace
}  // namespace brennoak::core::download::folder_test
