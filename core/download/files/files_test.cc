#include "core/download/files/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/vorle_folder/vorle_folder.h"
#include "tests/support/temp_dir.h"

namespace brennoak::core::download::files_test {
namespace {
namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
FileStamp stamp_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return file_stamp(st);
}
std::size_t entries_in(const fs::path& p) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(p), fs::directory_iterator()));
}

class ReceiveFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.path() / "receive";
    outside_ = dir_.path() / "outside";
    fs::create_directories(folder_);
    fs::create_directories(outside_);
    auto partial = prepare_partial_folder(folder_, std::nullopt);
    ASSERT_TRUE(partial) << partial.error().message();
    partial_ = *partial;
  }
  fs::path temp(const std::string& content, const std::string& name = "t.blob") {
    write_file(partial_ / name, content);
    return partial_ / name;
  }
  std::expected<std::optional<FileStamp>, DownloadError> land(const std::string& place, const std::string& content,
                                                              PlaceState expected = {}) {
    return partial_path(place, temp(content), folder_, expected);
  }

  // As land, the temporary file made without a name in the partial folder (as the download's
  // landing makes it) and placed from its descriptor.
  std::expected<std::optional<FileStamp>, DownloadError> land_unnamed(const std::string& place,
                                                                      const std::string& content,
                                                                      PlaceState expected = {}) {
    int fd = ::open(partial_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) ADD_FAILURE() << "no O_TMPFILE here";
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    LandingAids aids;
    aids.temp_fd = fd;
    auto r = partial_path(place, partial_ / "t.plain", folder_, expected, aids);
    ::close(fd);
    return r;
  }

  testing::TempDir dir_;
  fs::path folder_, outside_, partial_;
};

// A file without a name takes its name only at its place: linked to a free place (its folders
// made), never over a file that appeared there or through a link (an own copy: below); nothing
// of it stays in the partial folder either way.
TEST_F(ReceiveFolderTest, AFileWithoutANameLandsOnlyWhereANamedOneWould) {
  auto r = land_unnamed("new/deeper/a.txt", "content");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(read_file(folder_ / "new/deeper/a.txt"), "content");
  EXPECT_EQ(**r, stamp_of(folder_ / "new/deeper/a.txt"));
  EXPECT_EQ(fs::hard_link_count(folder_ / "new/deeper/a.txt"), 1u);

  write_file(folder_ / "user.txt", "user's");
  r = land_unnamed("user.txt", "mine");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(read_file(folder_ / "user.txt"), "user's");

  fs::create_directory_symlink(outside_, folder_ / "link");
  r = land_unnamed("link/a.txt", "mine");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refusing to write link/a.txt: it would pass through a symbolic link");
  EXPECT_EQ(entries_in(outside_), 0u);
  // The place itself a link: refused as a link, not merely taken; its target keeps its bytes.
  write_file(outside_ / "file", "theirs");
  fs::create_symlink(outside_ / "file", folder_ / "filelink");
  r = land_unnamed("filelink", "mine");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refusing to write filelink: it would pass through a symbolic link");
  EXPECT_EQ(read_file(outside_ / "file"), "theirs");

  // Without the here mark the partial folder is not ours: nothing is placed from it.
  fs::remove(partial_ / ".brennoak-here");
  r = land_unnamed("late.txt", "mine");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "I/O error on " + partial_.string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(folder_ / "late.txt"));
  EXPECT_EQ(entries_in(partial_), 0u);
}

TEST_F(ReceiveFolderTest, LinksOnTheWayOrAtThePlaceAreRefusedAndTheirTargetGainsNothing) {
  fs::create_directories(folder_ / "real");
  fs::create_directory_symlink(outside_, folder_ / "first");
  fs::create_directory_symlink(outside_, folder_ / "real" / "mid");
  write_file(outside_ / "file", "theirs");
  fs::create_symlink(outside_ / "file", folder_ / "place");
  fs::create_symlink(outside_ / "file", folder_ / "real" / "filelink");
  const std::string reason = "it would pass through a symbolic link";
  for (std::string place : {"first/a.txt", "first/deep/a.txt", "real/mid/a.txt", "place", "real/filelink/x"}) {
    auto r = land(place, "mine");
    ASSERT_FALSE(r) << place;
    EXPECT_EQ(r.error().message(), "refusing to write " + place + ": " + reason);
    EXPECT_FALSE(join_without_links(folder_, place)) << place;
  }
  EXPECT_EQ(entries_in(outside_), 1u);
  EXPECT_EQ(read_file(outside_ / "file"), "theirs");
  // A control character in the refused path is shown escaped.
  fs::create_directory_symlink(outside_, folder_ / "b\x1b");
  auto r = land("b\x1b/x", "mine");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refusing to write b\\u{1b}/x: " + reason);
}

TEST_F(ReceiveFolderTest, FreePlacesLandWithTheirFoldersMadeAndTakenFilesStay) {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  auto r = land("new/deeper/a.txt", "content");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(read_file(folder_ / "new/deeper/a.txt"), "content");
  EXPECT_EQ(**r, stamp_of(folder_ / "new/deeper/a.txt"));
  struct stat st {};
  ASSERT_EQ(::stat((folder_ / "new/deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u & ~mask);

  // Expected free, but a file appeared meanwhile: it stays, the temporary file goes.
  write_file(folder_ / "user.txt", "user's");
  r = land("user.txt", "mine");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(read_file(folder_ / "user.txt"), "user's");
  EXPECT_FALSE(fs::exists(partial_ / "t.blob"));

  // A file where a folder must be ends the landing with the I/O error naming it.
  r = land("user.txt/inside", "mine");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "I/O error on " + (folder_ / "user.txt").string() + ": File exists");
}

// Placed from a named temporary file or from one without a name.
TEST_F(ReceiveFolderTest, OnlyAnUnchangedOwnCopyIsReplaced) {
  for (bool unnamed : {false, true}) {
  SCOPED_TRACE(unnamed);
  auto land = [&](const std::string& place, const std::string& content, PlaceState expected) {
    return unnamed ? land_unnamed(place, content, expected) : this->land(place, content, expected);
  };
  write_file(folder_ / "own.txt", "old");
  const FileStamp seen = stamp_of(folder_ / "own.txt");
  auto r = land("own.txt", "new", PlaceState::own_copy(seen));
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(read_file(folder_ / "own.txt"), "new");

  // Edited after the check: its stamp changed, so it is not replaced.
  const FileStamp before = stamp_of(folder_ / "own.txt");
  write_file(folder_ / "own.txt", "edited by hand");
  r = land("own.txt", "newer", PlaceState::own_copy(before));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(read_file(folder_ / "own.txt"), "edited by hand");

  // The right stamp but another expected state: not replaced.
  r = land("own.txt", "newer", PlaceState{PlaceState::Occupied});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(entries_in(partial_), 1u);  // the here mark alone
  }
}

// Where change times are not kept the stamp cannot tell a same-size edit within one time step:
// the own copy is replaced only when its content is still the recorded one.
TEST_F(ReceiveFolderTest, AnOwnCopyWithoutChangeTimesIsReplacedOnlyWithItsRecordedContent) {
  const auto cipher = make_none_cipher();
  auto hash_of = [&](const std::string& content) {
    write_file(dir_.path() / "h", content);
    auto h = hash_file("x", dir_.path() / "h", cipher, nullptr, std::nullopt);
    EXPECT_TRUE(h);
    return h->entry.blob_hash;
  };
  const blobs::Hash mine = hash_of("mine");
  const blobs::Hash other = hash_of("edit");
  struct Case {
    const char* what;
    bool change_time_kept;
    std::optional<blobs::Hash> recorded;
    bool with_cipher;
    bool lands;
  };
  const Case cases[] = {
      {"recorded content still there", false, mine, true, true},
      {"edited, same size and stamp", false, other, true, false},
      {"no record given: the stamp decides", false, std::nullopt, true, true},
      {"no cipher to hash with", false, mine, false, false},
      {"change times kept: the stamp decides", true, other, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path own = folder_ / "own.txt";
    fs::remove(own);
    write_file(own, "mine");
    if (c.change_time_kept) {
      struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, own.c_str(), times, 0), 0);
    }
    struct stat st {};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    if (change_time_kept(st) != c.change_time_kept) {
      GTEST_SKIP() << "this file system does not give a fresh file equal change and modification times";
    }
    LandingAids aids;
    if (c.with_cipher) aids.cipher = cipher;
    auto r = partial_path("own.txt", temp("new!"), folder_, PlaceState::own_copy(file_stamp(st), c.recorded), aids);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->has_value(), c.lands);
    EXPECT_EQ(read_file(own), c.lands ? "new!" : "mine");
    EXPECT_FALSE(fs::exists(partial_ / "t.blob"));
  }
}

TEST_F(ReceiveFolderTest, DeferredSyncsAreOnePerFolderForAGroup) {
  FolderSyncs syncs;
  LandingAids aids{nullptr, &syncs, -1};
  int n = 0;
  for (std::string place : {"a/1", "a/2", "a/3", "b/1", "b/2", "top1", "top2"}) {
    auto r = partial_path(place, temp("x", "t" + std::to_string(n++)), folder_, {}, aids);
    ASSERT_TRUE(r && r->has_value()) << place;
  }
  // A place taken meanwhile lands nothing and adds no folder.
  fs::create_directories(folder_ / "c");
  write_file(folder_ / "c" / "taken", "theirs");
  auto r = partial_path("c/taken", temp("x"), folder_, {}, aids);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(syncs.pending(), 3u);
  EXPECT_EQ(syncs.synced(), 0u);
  ASSERT_TRUE(syncs.flush());
  EXPECT_EQ(syncs.pending(), 0u);
  EXPECT_EQ(syncs.synced(), 3u);
  ASSERT_TRUE(syncs.flush());
  EXPECT_EQ(syncs.synced(), 3u);
}

// Only a name right in the partial folder counts, whether written as the round joins it or
// another way.
TEST(InPartialFolder, OnlyANameRightInThePartialFolder) {
  const struct {
    const char* receive;
    const char* file;
    bool in;
  } cases[] = {
      {"/r/recv", "/r/recv/.brennoak-partial/ab.plain", true},
      {"recv", "recv/.brennoak-partial/x", true},
      {"/r/recv", "/r/recv/.brennoak-partial/sub/ab.plain", false},
      {"/r/recv", "/r/recv/.brennoak-partial/", false},
      {"/r/recv", "/r/recv/.brennoak-partial", false},
      {"/r/recv", "/r/recv/.brennoak-partialx/ab", false},
      {"/r/recv", "/r/recvx/.brennoak-partial/ab", false},
      {"/r/recv", "/r/recv/other/.brennoak-partial/ab", false},
      // Written another way: compared as normalised paths.
      {"/r/recv", "/r/recv//.brennoak-partial/ab", true},
      {"/r/recv", "/r/recv/./.brennoak-partial/ab", true},
      {"/r/recv", "/r/recv/sub/../.brennoak-partial/ab", true},
      {"", "/.brennoak-partial/ab", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.receive) + " " + c.file);
    EXPECT_EQ(in_partial_folder(c.receive, c.file), c.in);
  }
}

// A place with a component that is no plain name is refused whole: no folder is made for the
// components before it, and the temporary file stays where it is.
TEST_F(ReceiveFolderTest, APlaceThatIsNotPlainMakesNoFolder) {
  using namespace std::string_literals;
  for (const std::string& p : {"a//b.txt"s, "a/./b.txt"s, "a/../b.txt"s, "a/b/"s, "a/b\\c/d.txt"s, "a/\0/b.txt"s}) {
    SCOPED_TRACE(p);
    auto r = land(p, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), refusing_to_write(p, kNotPlain).message());
    EXPECT_FALSE(fs::exists(folder_ / "a"));
    EXPECT_TRUE(fs::exists(partial_ / "t.blob"));
  }
}

TEST_F(ReceiveFolderTest, WithoutTheHereMarkNothingLands) {
  fs::remove(partial_ / ".brennoak-here");
  auto r = land("a.txt", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "I/O error on " + partial_.string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(folder_ / "a.txt"));
  // A link named like the mark does not count.
  fs::create_symlink(outside_ / "mark", partial_ / ".brennoak-here");
  write_file(outside_ / "mark", "");
  EXPECT_FALSE(check_here_mark(partial_));
  EXPECT_FALSE(land("a.txt", "x"));
}

// The round's landings keep the folders they opened: one is taken again only while its name
// still leads to it, and each folder that took a file is synced once.
TEST_F(ReceiveFolderTest, KeptFoldersAreTakenAgainOnlyWhileTheirNamesLeadToThem) {
  LandingFolders folders(folder_);
  FolderSyncs syncs;
  LandingAids aids;
  aids.syncs = &syncs;
  aids.folders = &folders;
  auto land_kept = [&](const std::string& place) { return partial_path(place, temp("x"), folder_, {}, aids); };
  for (std::string place : {"a/b/1", "a/b/2", "a/3", "top"}) {
    auto r = land_kept(place);
    ASSERT_TRUE(r && r->has_value()) << place;
  }
  EXPECT_EQ(syncs.pending(), 3u);

  // The kept folder swapped for a link: refused, the link's target gains nothing.
  fs::rename(folder_ / "a/b", folder_ / "aside");
  fs::create_directory_symlink(outside_, folder_ / "a/b");
  auto r = land_kept("a/b/4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refusing to write a/b/4: it would pass through a symbolic link");
  EXPECT_EQ(entries_in(outside_), 0u);

  // Another folder under its name takes the next file, not the folder kept open.
  fs::remove(folder_ / "a/b");
  fs::create_directory(folder_ / "a/b");
  r = land_kept("a/b/5");
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(read_file(folder_ / "a/b/5"), "x");
  EXPECT_FALSE(fs::exists(folder_ / "aside/5"));
  EXPECT_EQ(syncs.pending(), 4u);

  // A folder further up swapped: the kept one below it is not reached through the link.
  fs::rename(folder_ / "a", folder_ / "aside2");
  fs::create_directory_symlink(outside_, folder_ / "a");
  r = land_kept("a/b/6");
  ASSERT_FALSE(r);
  EXPECT_EQ(entries_in(outside_), 0u);
  EXPECT_FALSE(fs::exists(folder_ / "aside2/b/6"));
}

TEST_F(ReceiveFolderTest, AFolderSwappedForALinkDuringLandingsNeverRedirectsThem) {
  fs::create_directories(folder_ / "sub");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path sub = folder_ / "sub";
    const fs::path aside = folder_ / "aside";
    const fs::path link = folder_ / "sublink";
    std::error_code ec;
    fs::create_directory_symlink(outside_, link, ec);
    while (!stop.load()) {
      ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, aside.c_str(), 0);
      ::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, sub.c_str(), 0);
      std::this_thread::yield();
      ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), 0);
      ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, sub.c_str(), 0);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    (void)partial_path("sub/f" + std::to_string(i), temp("x", "t" + std::to_string(i)), folder_, {});
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(entries_in(outside_), 0u);
  // How many landed above is up to the scheduler (on a busy machine the swaps can win every
  // time), so that refusals came from the link, not from landing itself, is shown once the
  // link is gone: a real folder in its place takes the file.
  if (fs::is_symlink(folder_ / "sub")) fs::remove(folder_ / "sub");
  fs::create_directories(folder_ / "sub");
  auto last = partial_path("sub/last", temp("x", "last"), folder_, {});
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_TRUE(last->has_value());
  EXPECT_EQ(read_file(folder_ / "sub/last"), "x");
}

TEST_F(ReceiveFolderTest, CopiesFromAFileAlreadyThereCheckTheSourceStamp) {
  write_file(folder_ / "src.txt", "same bytes");
  const FileStamp src = stamp_of(folder_ / "src.txt");
  auto r = partial_file_state("dir/copy.txt", 10, 1'000'000'000, "src.txt", src, partial_ / "c.copy", folder_, {});
  ASSERT_TRUE(r) << r.error().message();
  auto* landed = std::get_if<std::optional<FileStamp>>(&*r);
  ASSERT_TRUE(landed && landed->has_value());
  EXPECT_EQ(read_file(folder_ / "dir/copy.txt"), "same bytes");
  struct stat st {};
  ASSERT_EQ(::stat((folder_ / "dir/copy.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);

  FileStamp wrong = src;
  wrong.mtime_ns += 1;
  r = partial_file_state("other.txt", 10, 0, "src.txt", wrong, partial_ / "c.copy", folder_, {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<SourceUnusable>(*r));
  // A link as the source is never followed.
  fs::create_symlink(folder_ / "src.txt", folder_ / "srclink");
  r = partial_file_state("other.txt", 10, 0, "srclink", stamp_of(folder_ / "srclink"), partial_ / "c.copy", folder_, {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<SourceUnusable>(*r));
  // A size other than the one wanted: the copy is removed.
  r = partial_file_state("other.txt", 11, 0, "src.txt", src, partial_ / "c.copy", folder_, {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<SourceUnusable>(*r));
  EXPECT_FALSE(fs::exists(partial_ / "c.copy"));
  EXPECT_FALSE(fs::exists(folder_ / "other.txt"));
}

// The copy is made only in the partial folder while its mark is there: swapped for a link to a
// look-alike, or without its mark, it is made nowhere.
TEST_F(ReceiveFolderTest, ACopyIsMadeOnlyInThePartialFolderWhileItIsOurs) {
  write_file(folder_ / "src.txt", "same bytes");
  const FileStamp src = stamp_of(folder_ / "src.txt");
  write_file(outside_ / ".brennoak-here", "");
  fs::rename(partial_, folder_ / "aside");
  fs::create_directory_symlink(outside_, partial_);
  const std::string missing = "I/O error on " + partial_.string() + ": No such file or directory";
  auto r = partial_file_state("copy.txt", 10, 0, "src.txt", src, partial_ / "c.copy", folder_, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), missing);
  EXPECT_EQ(entries_in(outside_), 1u);
  EXPECT_FALSE(fs::exists(folder_ / "copy.txt"));

  fs::remove(partial_);
  fs::rename(folder_ / "aside", partial_);
  fs::remove(partial_ / ".brennoak-here");
  r = partial_file_state("copy.txt", 10, 0, "src.txt", src, partial_ / "c.copy", folder_, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), missing);
  EXPECT_FALSE(fs::exists(partial_ / "c.copy"));
}

TEST_F(ReceiveFolderTest, PartialFolderAndHereMark) {
  // Made again over an existing one: the here mark is written again.
  fs::remove(partial_ / ".brennoak-here");
  ASSERT_TRUE(prepare_partial_folder(folder_, std::nullopt));
  EXPECT_TRUE(fs::is_regular_file(partial_ / ".brennoak-here"));
  EXPECT_TRUE(check_here_mark(partial_));
  // A planted link under the temporary name of the mark is not written through.
  write_file(outside_ / "victim", "keep");
  fs::create_symlink(outside_ / "victim", partial_ / ".brennoak-here.new");
  ASSERT_TRUE(prepare_partial_folder(folder_, std::nullopt));
  EXPECT_EQ(read_file(outside_ / "victim"), "keep");

  ASSERT_TRUE(remove_tree(partial_).empty());
  fs::create_directory_symlink(outside_, partial_);
  auto r = prepare_partial_folder(folder_, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refusing to write .brennoak-partial: it is a symbolic link");
  EXPECT_EQ(entries_in(outside_), 1u);

  std::array<std::uint8_t, 32> id{};
  id[0] = 0xab;
  fs::remove(partial_);
  r = prepare_partial_folder(folder_, id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "I/O error on " + folder_.string() + ": No such file or directory");
  ASSERT_TRUE(write_received_mark(folder_, id));
  EXPECT_TRUE(prepare_partial_folder(folder_, id));
}

// What a failed round left (fetched, deciphered and copied files) goes before the next claim;
// other names, the here mark and the folder stay, and a folder that is not ours, or a link to
// one, loses nothing.
TEST_F(ReceiveFolderTest, LeftoversOfAFailedRoundAreClearedFromOurPartialFolderOnly) {
  const std::string hex(64, 'a');
  const std::vector<std::string> ours = {hex + ".blob", hex + ".plain", std::string(63, 'b') + "c.copy"};
  const std::vector<std::string> others = {"notes.txt", hex + ".txt", std::string(64, 'A') + ".blob",
                                           std::string(63, 'd') + ".blob"};
  for (const auto& n : ours) write_file(partial_ / n, "x");
  for (const auto& n : others) write_file(partial_ / n, "x");
  ASSERT_TRUE(clear_partial_leftovers(folder_));
  for (const auto& n : ours) EXPECT_FALSE(fs::exists(partial_ / n)) << n;
  for (const auto& n : others) EXPECT_TRUE(fs::exists(partial_ / n)) << n;
  EXPECT_TRUE(check_here_mark(partial_));

  // Without the here mark the folder is not ours.
  for (const auto& n : ours) write_file(partial_ / n, "x");
  fs::remove(partial_ / ".brennoak-here");
  ASSERT_TRUE(clear_partial_leftovers(folder_));
  for (const auto& n : ours) EXPECT_TRUE(fs::exists(partial_ / n)) << n;

  // A link in its place is not followed.
  write_file(outside_ / ".brennoak-here", "");
  write_file(outside_ / (hex + ".blob"), "x");
  ASSERT_TRUE(remove_tree(partial_).empty());
  fs::create_directory_symlink(outside_, partial_);
  ASSERT_TRUE(clear_partial_leftovers(folder_));
  EXPECT_TRUE(fs::exists(outside_ / (hex + ".blob")));

  // No partial folder at all: nothing to do.
  fs::remove(partial_);
  EXPECT_TRUE(clear_partial_leftovers(folder_));
}

TEST_F(ReceiveFolderTest, ReceivedMarkNamesExactlyOneVorle) {
  std::array<std::uint8_t, 32> id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 7 + 0xa0);
  std::array<std::uint8_t, 32> other = id;
  other[31] ^= 1;
  const fs::path mark = folder_ / ".brennoak-received";
  const std::string hex = encoding::to_hex(id);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string content;
    bool recognised;
  };
  for (const auto& c : {Case{hex, true}, Case{hex + "\n", false}, Case{upper, false}, Case{hex.substr(1), false},
                        Case{"", false}}) {
    write_file(mark, c.content);
    EXPECT_EQ(has_received_mark(folder_, id), c.recognised) << c.content;
    remove_received_mark(folder_, other);
    EXPECT_TRUE(fs::exists(mark));
    remove_received_mark(folder_, id);
    EXPECT_EQ(fs::exists(mark), !c.recognised) << c.content;
  }
  // A stale ".new" or a link planted under it is replaced, never written through.
  write_file(outside_ / "victim", "keep");
  fs::create_symlink(outside_ / "victim", folder_ / ".brennoak-received.new");
  ASSERT_TRUE(write_received_mark(folder_, id));
  EXPECT_EQ(read_file(mark), hex);
  EXPECT_EQ(read_file(outside_ / "victim"), "keep");
  // A FIFO under the mark's name answers false at once instead of hanging.
  fs::remove(mark);
  ASSERT_EQ(::mkfifo(mark.c_str(), 0600), 0);
  EXPECT_FALSE(has_received_mark(folder_, id));
}

TEST_F(ReceiveFolderTest, PathKindLooksWithoutFollowingAndReadsOnlyRegularFiles) {
  Manifest m;
  auto cipher = make_none_cipher();
  write_file(folder_ / "file", "abc");
  fs::create_directories(folder_ / "dir");
  fs::create_symlink(outside_, folder_ / "link");
  ASSERT_EQ(::mkfifo((folder_ / "fifo").c_str(), 0600), 0);
  auto hashed = hash_file("file", folder_ / "file", cipher, nullptr, std::nullopt);
  ASSERT_TRUE(hashed);
  m.entries.push_back(ManifestEntry{"file", 3, 0, hashed->entry.blob_hash});
  ReceiveContext context(folder_, cipher, &m);
  EXPECT_EQ(path_kind(context, "missing", true, 0), 0);
  EXPECT_EQ(path_kind(context, "dir", true, 0), 2);
  EXPECT_EQ(path_kind(context, "link", false, 0), 1);
  EXPECT_EQ(path_kind(context, "link/x", false, 0), 1);
  EXPECT_EQ(path_kind(context, "file", false, 0), 1);
  EXPECT_EQ(context.files_hashed(), 0u);
  EXPECT_EQ(path_kind(context, "file", true, 0), 0);  // holds exactly that content
  EXPECT_EQ(path_kind(context, "fifo", true, 0), 1);  // not opened for reading: no hang
  EXPECT_EQ(path_kind(context, "file", true, 0), 0);
  EXPECT_EQ(context.files_hashed(), 1u);              // each place read once
  EXPECT_FALSE(place_blob_hash(context, "fifo"));
  EXPECT_TRUE(walk_path_no_links(context, "dir/x"));
  EXPECT_FALSE(walk_path_no_links(context, "link/x"));
}

TEST(ListingPaths, AnyPathThatIsNotPlainRefusesTheWholeListing) {
  for (std::string bad : std::vector<std::string>{"a/../b", "a//b", "./x", "x/.", "a\\b", std::string("a\0b", 3), "", "/abs"}) {
    Manifest m;
    m.entries.push_back(ManifestEntry{"fine.txt", 0, 0, {}});
    m.entries.push_back(ManifestEntry{bad, 0, 0, {}});
    auto r = check_listing_paths(m);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().ends_with(": it is not a plain file or folder name here"));
  }
  Manifest ok;
  ok.entries.push_back(ManifestEntry{"a/b c/d:e.txt", 0, 0, {}});
  EXPECT_TRUE(check_listing_paths(ok));
}

TEST(PartialFolder, OnlyOurOwnNamesAreRemoved) {
  testing::TempDir dir;
  auto partial = dir.path() / ".brennoak-partial";
  const std::string hex(64, 'a');
  const std::vector<std::string> ours{".brennoak-here", ".brennoak-here.new", hex + ".blob", hex + ".plain",
                                      hex + ".copy"};
  fs::create_directories(partial);
  for (const auto& name : ours) write_file(partial / name, {1});
  EXPECT_TRUE(remove_partial_folder(partial));
  EXPECT_FALSE(fs::exists(partial));

  // A user's folder and a file that is not named after a blob stay, and so does the folder.
  fs::create_directories(partial / "mine");
  write_file(partial / ".brennoak-here", {1});
  write_file(partial / "mine" / "notes.txt", {1});
  write_file(partial / (hex + ".txt"), {1});
  EXPECT_TRUE(remove_partial_folder(partial));
  EXPECT_TRUE(fs::exists(partial / "mine" / "notes.txt"));
  EXPECT_TRUE(fs::exists(partial / (hex + ".txt")));
  EXPECT_FALSE(fs::exists(partial / ".brennoak-here"));
  EXPECT_TRUE(remove_partial_folder(dir.path() / "missing"));
}

}  // namespace
}  // namespace brennoak::core::download::files_test
