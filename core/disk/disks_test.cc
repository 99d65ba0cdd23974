/*
 * Checks disk keys, byte sums that stop at the type's ends, the walk to an existing parent, and
 * both sources of disk figures. The system source is compared with stat and statvfs calls on a
 * fresh temporary folder, so the test holds no figures of the machine it runs on. The made-up
 * source gets nested folders, to show which one answers for a path.
 */
#include "core/disk/disks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <limits>

#include "core/disk/saturating.h"
#include "tests/support/temp_dir.h"

namespace brennoak::core::disk {
namespace {

namespace fs = std::filesystem;

TEST(DiskKey, VariantAndValueNameADiskAndDevicesHaveTheirStoredText) {
  SeededDiskKeyHash hash;
  EXPECT_EQ(DiskKey::device(7), DiskKey::device(7));
  EXPECT_EQ(hash(DiskKey::device(7)), hash(DiskKey::device(7)));
  EXPECT_NE(DiskKey::device(7), DiskKey::device(8));
  // Zero is a device number like the others, so it must not equal the key that identifies nothing.
  EXPECT_NE(DiskKey::device(0), DiskKey{DiskKey::Unidentified{}});
  EXPECT_NE(DiskKey{DiskKey::Volume{"7"}}, DiskKey::device(7));
  EXPECT_EQ(DiskKey::device(7).device_number(), 7u);
  EXPECT_EQ(DiskKey{DiskKey::Volume{"USB"}}.device_number(), std::nullopt);
  EXPECT_EQ(disk_key_text(2049), "dev:2049");
}

// Byte counts stop at the ends of the type, never wrap.
TEST(Saturating, AddMulAndSubStopAtTheEnds) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t a, b, add, mul, sub;
  };
  // kMax / 2 + 1 is 2^63: doubling it gives 2^64, one past the end, while adding 2 still fits.
  for (const auto& c : {Case{0, 0, 0, 0, 0}, Case{3, 5, 8, 15, 0}, Case{5, 3, 8, 15, 2},
                        Case{kMax, 0, kMax, 0, kMax}, Case{0, kMax, kMax, 0, 0}, Case{kMax, 1, kMax, kMax, kMax - 1},
                        Case{kMax - 1, 1, kMax, kMax - 1, kMax - 2}, Case{kMax / 2 + 1, 2, kMax / 2 + 3, kMax, kMax / 2 - 1},
                        Case{std::uint64_t{1} << 32, std::uint64_t{1} << 32, (std::uint64_t{1} << 33), kMax, 0}}) {
    EXPECT_EQ(sat_add(c.a, c.b), c.add) << c.a << " + " << c.b;
    EXPECT_EQ(sat_mul(c.a, c.b), c.mul) << c.a << " * " << c.b;
    EXPECT_EQ(sat_sub(c.a, c.b), c.sub) << c.a << " - " << c.b;
  }
  struct Up {
    std::uint64_t n, block, up;
  };
  // 4097 leaves 1 over, so 4095 more makes 8192. kMax - 1 leaves 4094 over, and the missing 2
  // would pass the end, so the result stops at kMax.
  for (const auto& c : {Up{0, 4096, 0}, Up{1, 4096, 4096}, Up{4096, 4096, 4096}, Up{4097, 4096, 8192},
                        Up{5, 0, 5}, Up{5, 1, 5}, Up{kMax - 1, 4096, kMax}}) {
    EXPECT_EQ(sat_round_up(c.n, c.block), c.up) << c.n << " in blocks of " << c.block;
  }
}

TEST(NearestExisting, WalksUpByTheTextOfThePath) {
  brennoak::testing::TempDir dir;
  fs::create_directory(dir.path() / "a");
  EXPECT_EQ(nearest_existing(dir.path() / "a"), dir.path() / "a");
  EXPECT_EQ(nearest_existing(dir.path() / "a" / "b" / "c"), dir.path() / "a");
  // The ".." stays as written; a normalised path would give the temporary folder itself.
  EXPECT_EQ(nearest_existing(dir.path() / "a" / ".." / "x" / "y"), dir.path() / "a" / "..");
  EXPECT_EQ(nearest_existing("/"), fs::path("/"));
  // The last parent of a relative path is the empty path, which cannot be stat'ed, so the input
  // comes back unchanged.
  EXPECT_EQ(nearest_existing("no-such-folder-here/x"), fs::path("no-such-folder-here/x"));
  EXPECT_EQ(nearest_existing(""), fs::path(""));
}

TEST(SystemDisks, AnswersWhatStatAndStatvfsSay) {
  brennoak::testing::TempDir dir;
  SystemDisks disks;
  struct stat st {};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  auto key = disks.disk_key(dir.path() / "not" / "yet");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, "dev:" + std::to_string(st.st_dev));
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &vfs), 0);
  auto total = disks.total_bytes(dir.path() / "missing");
  ASSERT_TRUE(total.has_value());
  EXPECT_EQ(*total, static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize);
  auto avail = disks.available_bytes(dir.path());
  ASSERT_TRUE(avail.has_value());
  // Other programs may write between the calls, so the free space is held to a bound, not to an
  // exact figure.
  EXPECT_LE(*avail, *total);
  EXPECT_EQ(disks.block_bytes(dir.path() / "missing"), static_cast<std::uint64_t>(vfs.f_frsize));
}

TEST(SystemDisks, FailuresAreTheSystemsErrors) {
  SystemDisks disks;
  // The length of 8 keeps the zero byte and the "b" after it in the string; without it the text
  // would end at "/tmp/a".
  auto nul = disks.available_bytes(fs::path(std::string("/tmp/a\0b", 8)));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().os_error(), EINVAL);
  auto missing = disks.disk_key("no-such-folder-here/x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().os_error(), ENOENT);
}

TEST(MadeUpDisks, LongestFolderDecidesAndFailuresCanBeSet) {
  MadeUpDisks disks;
  disks.set("/", {"dev:1", 100, 1000});
  disks.set("/mnt/usb", {"dev:2", 5, 50, 0, 4096});
  disks.set("/mnt/bad", {"dev:3", 0, 0, EIO});
  EXPECT_EQ(disks.disk_key("/home/u"), "dev:1");
  EXPECT_EQ(disks.disk_key("/mnt/usb/x/y"), "dev:2");
  // Shares its first letters with /mnt/usb but is a different folder, so the match must go by
  // whole path components and falls back to "/".
  EXPECT_EQ(disks.disk_key("/mnt/usbx"), "dev:1");
  EXPECT_EQ(disks.total_bytes("/mnt/usb"), 50u);
  disks.set_available("/mnt/usb", 7);
  EXPECT_EQ(disks.available_bytes("/mnt/usb/z"), 7u);
  EXPECT_EQ(disks.available_bytes("/mnt/bad/f").error().os_error(), EIO);
  EXPECT_EQ(disks.block_bytes("/mnt/usb/z"), 4096u);
  EXPECT_EQ(disks.block_bytes("/home/u"), 1u);
}

}  // namespace
}  // namespace brennoak::core::disk
