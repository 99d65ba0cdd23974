#include "core/drive_marker/drive_marker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace brennoak::core {
namespace {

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
  std::filesystem::create_directory(dir.path() / ".brennoak-drive");
  EXPECT_FALSE(drive_marker_names(dir.path(), id));  // not a file
}

TEST(DriveMarker, WritingOverALongerMarkerLeavesExactly64Bytes) {
  testing::TempDir dir;
  const auto id = id_of(0x01);
  std::ofstream(dir.path() / ".brennoak-drive") << std::string(200, 'x');
  ASSERT_TRUE(write_drive_marker(dir.path(), id));
  EXPECT_EQ(read_file(dir.path() / ".brennoak-drive"), id.to_hex());
  EXPECT_TRUE(drive_marker_names(dir.path(), id));

  testing::TempDir fresh;
  ASSERT_TRUE(write_drive_marker(fresh.path(), id));
  EXPECT_EQ(read_file(fresh.path() / ".brennoak-drive"), id.to_hex());
}

TEST(DriveMarker, AFolderThatCannotBeWrittenIsAnIoErrorOnTheMarker) {
  testing::TempDir dir;
  auto r = write_drive_marker(dir.path() / "missing", id_of(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "I/O error on " + (dir.path() / "missing" / ".brennoak-drive").string() +
                                     ": No such file or directory");
}

}  // namespace
}  // namespace brennoak::core
