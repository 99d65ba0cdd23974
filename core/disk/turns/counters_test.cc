/*
 * Checks the parser on fixed texts, then the whole lookup on a device tree made in a temporary
 * folder. The fixture lays out the folders and links that the lookup follows, and the tests pass
 * its root to their own KernelDiskCounters. Disk, partition and stacked volume hold different
 * figures, so an answer taken from the wrong level shows.
 */
#include "core/disk/turns/counters.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace brennoak::core::disk {
namespace {

namespace fs = std::filesystem;

TEST(ParseDiskStat, FieldsAndRefusals) {
  struct Case {
    const char* text;
    std::optional<DiskCounters> want;
  };
  // Operations are the first field plus the fifth, 1 + 2 = 3; bytes are the third and seventh
  // times 512, so 8 gives 4096 and 16 gives 8192.
  const Case cases[] = {
      {"1 0 8 0 2 0 16", DiskCounters{3, 4096, 8192}},
      {"   1 0 8 0 2 0 16 9 9 9 9\n", DiskCounters{3, 4096, 8192}},
      {"+1 0 +8 0 2 0 16", DiskCounters{3, 4096, 8192}},
      {"1\u00a00 8 0 2 0 16", DiskCounters{3, 4096, 8192}},  // Unicode white space splits too
      {"1 0 8 0 2 0", std::nullopt},                         // six fields
      {"1 0 8x 0 2 0 16", std::nullopt},
      {"1 0 -8 0 2 0 16", std::nullopt},
      {"1 0 99999999999999999999 0 2 0 16", std::nullopt},  // beyond u64
      {"18446744073709551615 0 18446744073709551615 0 1 0 0",
       DiskCounters{UINT64_MAX, UINT64_MAX, 0}},  // saturating
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_disk_stat(c.text), c.want) << c.text;
  }
}

// The stream is a temporary that closes at the end of its statement, so the text is in the file
// before the caller goes on. An existing file is replaced.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A made-up /sys: 8:0 is a disk with partition 8:1, 253:0 an encrypted volume on 8:1.
class FakeSys : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dev = sys() / "devices/pci/block/sda";
    write(dev / "stat", "10 0 100 0 20 0 200\n");
    write(dev / "sda1/stat", "1 0 1 0 1 0 1\n");
    // The lookup asks whether this file exists and does not read it.
    write(dev / "sda1/partition", "1\n");
    auto dm = sys() / "devices/virtual/block/dm-0";
    write(dm / "stat", "5 0 5 0 5 0 5\n");
    fs::create_directories(dm / "slaves");
    fs::create_directory_symlink(dev / "sda1", dm / "slaves/sda1");
    fs::create_directories(sys() / "dev/block");
    fs::create_directory_symlink(dev, sys() / "dev/block/8:0");
    fs::create_directory_symlink(dev / "sda1", sys() / "dev/block/8:1");
    fs::create_directory_symlink(dm, sys() / "dev/block/253:0");
  }
  fs::path sys() const { return tmp_.path() / "sys"; }
  testing::TempDir tmp_;
};

TEST_F(FakeSys, PartitionsAndStackedDevicesLeadToTheWholeDisk) {
  KernelDiskCounters counters(sys());
  // 10 + 20 operations from the disk's own file; the partition's would give 2 and the volume's 10.
  DiskCounters whole{30, 100 * 512, 200 * 512};
  EXPECT_EQ(counters.read(DiskKey::device(makedev(8, 0))), whole);
  EXPECT_EQ(counters.read(DiskKey::device(makedev(8, 1))), whole);
  EXPECT_EQ(counters.read(DiskKey::device(makedev(253, 0))), whole);
  EXPECT_EQ(counters.read(DiskKey::device(makedev(8, 7))), std::nullopt);
  // A virtual file system (major 0) never has counters, and neither do other key kinds.
  EXPECT_EQ(counters.read(DiskKey::device(makedev(0, 41))), std::nullopt);
  EXPECT_EQ(counters.read(DiskKey{DiskKey::Volume{"x"}}), std::nullopt);
}

TEST_F(FakeSys, AnswersStayForTheObjectsLifetime) {
  KernelDiskCounters counters(sys());
  auto key = DiskKey::device(makedev(9, 0));
  // This read stores the miss. Without it the lookup after the links are made would find the
  // device.
  EXPECT_EQ(counters.read(key), std::nullopt);
  write(sys() / "devices/md0/stat", "1 0 0 0 0 0 0\n");
  fs::create_directory_symlink(sys() / "devices/md0", sys() / "dev/block/9:0");
  EXPECT_EQ(counters.read(key), std::nullopt);  // still unresolved for this object
  // A new object starts with an empty map, so it searches again and finds the device.
  EXPECT_EQ(KernelDiskCounters(sys()).read(key), (DiskCounters{1, 0, 0}));
  // The stat file itself is read anew each time.
  write(sys() / "devices/pci/block/sda/stat", "11 0 0 0 0 0 0\n");
  EXPECT_EQ(counters.read(DiskKey::device(makedev(8, 0)))->operations, 11u);
}

}  // namespace
}  // namespace brennoak::core::disk
