/*
 * Checks which marker contents name a vorle, what writing a marker does to whatever already has
 * its name, and which files count towards a folder's size. Each test works in fresh temporary
 * directories and puts markers there by hand, so reading and writing are also tested apart from
 * each other. The refusal cases look at the disk afterwards as well, since an error alone would
 * not show that a link's target was spared.
 */
#include "core/drive_marker/drive_marker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace brennoak::core {
namespace {

// Repeats one byte through the whole id, so id_of(0xab) reads as "abab" and so on, and ids of
// different bytes differ in every pair of digits.
VorleId id_of(std::uint8_t byte) {
  VorleId id;
  id.bytes.fill(byte);
  return id;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DriveMarker, WhatNamesTheVorle) {
  // 0xab gives digits that are all letters. With an id made of 0 to 9 only, the upper-case text
  // would equal the original and that case would prove nothing.
  const auto id = id_of(0xab);
  std::string upper = id.to_hex();
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    const char* what;
    std::string content;
    bool names;
  } cases[] = {
      {"exact", id.to_hex(), true},
      {"line end", id.to_hex() + "\n", true},
      {"spaces around", "  " + id.to_hex() + " \t", true},
      {"unicode white space", "\xe3\x80\x80" + id.to_hex() + "\xc2\xa0", true},
      {"upper case", upper, false},
      {"another id", id_of(0xac).to_hex(), false},
      {"not utf-8", id.to_hex() + "\xff", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    std::ofstream(dir.path() / ".brennoak-drive", std::ios::binary) << c.content;
    EXPECT_EQ(drive_marker_names(dir.path(), id), c.names);
  }
  testing::TempDir dir;
  EXPECT_FALSE(drive_marker_names(dir.path(), id));  // no marker
  EXPECT_FALSE(drive_marker_names(dir.path() / "missing", id));
  // A folder can be opened for reading, so it is the check for a regular file that turns this one
  // down.
  std::filesystem::create_directory(dir.path() / ".brennoak-drive");
  EXPECT_FALSE(drive_marker_names(dir.path(), id));  // not a file
  // A link to a marker that names the vorle is not this folder's marker.
  testing::TempDir other;
  // The linked marker is valid for this very id, so only the link can be the reason for the
  // refusal below.
  ASSERT_TRUE(write_drive_marker(other.path(), id));
  testing::TempDir linked;
  std::filesystem::create_symlink(other.path() / ".brennoak-drive", linked.path() / ".brennoak-drive");
  EXPECT_FALSE(drive_marker_names(linked.path(), id));
}

TEST(DriveMarker, WritingOverALongerMarkerLeavesExactly64Bytes) {
  testing::TempDir dir;
  const auto id = id_of(0x01);
  // Longer than a marker on purpose: without the cut after the write, 136 of these characters
  // would follow the id.
  std::ofstream(dir.path() / ".brennoak-drive") << std::string(200, 'x');
  ASSERT_TRUE(write_drive_marker(dir.path(), id));
  EXPECT_EQ(read_file(dir.path() / ".brennoak-drive"), id.to_hex());
  EXPECT_TRUE(drive_marker_names(dir.path(), id));

  // With no marker there, the write goes through the branch that creates the file.
  testing::TempDir fresh;
  ASSERT_TRUE(write_drive_marker(fresh.path(), id));
  EXPECT_EQ(read_file(fresh.path() / ".brennoak-drive"), id.to_hex());
}

TEST(DriveMarker, AFolderThatCannotBeWrittenIsAnIoErrorOnTheMarker) {
  testing::TempDir dir;
  // It is the folder that cannot be opened, yet the message names the marker's path inside it.
  auto r = write_drive_marker(dir.path() / "missing", id_of(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "I/O error on " + (dir.path() / "missing" / ".brennoak-drive").string() +
                                     ": No such file or directory");
}

TEST(DriveMarker, AnythingButAFileUnderTheMarkersNameIsRefusedAndLeftAsItIs) {
  testing::TempDir dir;
  const auto id = id_of(0x02);
  const auto target = dir.path() / "precious.txt";
  std::ofstream(target) << "the user's words";
  const auto folder = dir.path() / "vorle";
  std::filesystem::create_directory(folder);
  const auto marker = folder / ".brennoak-drive";

  std::filesystem::create_symlink(target, marker);
  auto r = write_drive_marker(folder, id);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<share_error::Io>()) << r.error().debug();
  EXPECT_EQ(r.error().message(), "I/O error on " + marker.string() + ": the drive marker is not a file");
  EXPECT_EQ(read_file(target), "the user's words");
  EXPECT_TRUE(std::filesystem::is_symlink(marker));

  std::filesystem::remove(marker);
  // The link itself exists, so the open fails for being a link and not with ENOENT. The creating
  // branch is therefore not reached, and no file appears at the target.
  std::filesystem::create_symlink(dir.path() / "nowhere", marker);  // a dangling link is not followed either
  EXPECT_FALSE(write_drive_marker(folder, id));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));

  std::filesystem::remove(marker);
  // Nobody reads from this pipe, so a blocking open for writing would wait for ever. With
  // O_NONBLOCK it fails at once.
  ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);
  EXPECT_FALSE(write_drive_marker(folder, id));
  std::filesystem::remove(marker);
  std::filesystem::create_directory(marker);
  EXPECT_FALSE(write_drive_marker(folder, id));
}

TEST(BytesUnder, CountsTheFilesAVorleWouldListAndNothingElse) {
  testing::TempDir dir;
  const auto root = dir.path() / "root";
  std::filesystem::create_directories(root / "a" / "b");
  std::ofstream(root / "one") << std::string(10, 'x');
  std::ofstream(root / "a" / "b" / "two") << std::string(5, 'y');
  std::ofstream(root / ".brennoak-drive") << std::string(64, '0');  // never shared
  std::ofstream(dir.path() / "outside") << std::string(1000, 'z');
  std::filesystem::create_symlink(dir.path() / "outside", root / "link");  // links are not files of a vorle
  auto r = bytes_under(root);
  ASSERT_TRUE(r) << r.error().message();
  // 10 bytes in one and 5 in a/b/two; neither the marker's 64 nor the 1000 behind the link are
  // added.
  EXPECT_EQ(*r, 15u);

  std::filesystem::create_directory(root / "empty");
  // An empty folder is a total of 0 and not an error, unlike the missing path below, where the
  // walk itself fails.
  EXPECT_EQ(*bytes_under(root / "empty"), 0u);
  auto missing = bytes_under(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<ManifestError>()) << missing.error().debug();
}

}  // namespace
}  // namespace brennoak::core
