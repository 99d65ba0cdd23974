#include "core/blob/landing/landing.h"

#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/blob/made/made.h"
#include "core/blob/stream/stream.h"
#include "core/paths/paths.h"
#include "platform/runtime/blocking_pool.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/temp_dir.h"

namespace brennoak::core {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 5 + (i >> 16));
  return v;
}

void write_file(const fs::path& p, std::span<const std::uint8_t> b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<std::uint8_t> v(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size()));
  return v;
}

// How many of the first `len` bytes of a file are held in the page cache, in pages.
std::size_t cached_pages(const fs::path& p, std::size_t len) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SIZE_MAX;
  void* map = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return SIZE_MAX;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((len + page - 1) / page);
  std::size_t n = SIZE_MAX;
  if (::mincore(map, len, in.data()) == 0) {
    n = 0;
    for (unsigned char c : in) n += c & 1;
  }
  ::munmap(map, len);
  return n;
}

// The room a file's data takes on the disk: its extents, not the blocks the file system keeps for
// its own map of them (one more, for a file written out of order); its blocks where the file
// system tells no extents.
std::uint64_t data_room(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  const std::uint64_t blocks = static_cast<std::uint64_t>(st.st_blocks) * 512;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return blocks;
  constexpr std::uint32_t kMost = 256;
  std::vector<std::uint8_t> room(sizeof(fiemap) + kMost * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(room.data());
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_extent_count = kMost;
  const bool told = ::ioctl(fd, FS_IOC_FIEMAP, map) == 0 && map->fm_mapped_extents < kMost;
  ::close(fd);
  if (!told) return blocks;
  std::uint64_t n = 0;
  for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) n += map->fm_extents[i].fe_length;
  return n;
}

// Whether a file written to the disk leaves the page cache when told to (tmpfs keeps it).
bool drops_written_pages(const fs::path& folder) {
  const fs::path probe = folder / "probe";
  write_file(probe, std::vector<std::uint8_t>(1 << 20, 7));
  int fd = ::open(probe.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool dropped = ::fsync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0 &&
                       cached_pages(probe, 1 << 20) == 0;
  ::close(fd);
  fs::remove(probe);
  return dropped;
}

bool makes_unnamed_files(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

class Landing : public ::testing::Test {
 protected:
  LandingRequest request(std::span<const std::uint8_t> plain, std::uint64_t size) {
    write_file(tmp_.path() / "fetched.blob", *encipher_bytes(plain, cipher_));
    LandingRequest r{tmp_.path() / "fetched.blob", tmp_.path() / "new", "dir/a.txt", size, 1700000000,
                     tmp_.path(), nullptr};
    r.place = [this](const std::string& entry, const fs::path& from, const fs::path& folder)
        -> std::expected<void, DownloadError> {
      placed_ = entry;
      named_when_placed_ = fs::exists(from);
      fs::rename(from, folder / "saved");
      return {};
    };
    return r;
  }
  // The new file made without a name in `folder` (the folder of both files) and placed from its
  // descriptor as the download's landing does; whether it had a name then is noted.
  void unnamed(LandingRequest& r, const fs::path& folder) {
    folder_fd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder_fd_, 0);
    r.folder_fd = folder_fd_;
    r.place_unnamed = [this, folder](const std::string& entry, const fs::path& from, int fd, const fs::path&)
        -> std::expected<void, DownloadError> {
      placed_ = entry;
      named_when_placed_ = fs::exists(from);
      int folder_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      int e = link_unnamed_file(fd, folder_fd, "saved");
      ::close(folder_fd);
      if (e != 0) return std::unexpected(DownloadError(download_error::Io{from, IoError::from_errno(e)}));
      return {};
    };
  }
  void TearDown() override {
    if (folder_fd_ >= 0) ::close(folder_fd_);
  }
  testing::TempDir tmp_;
  std::shared_ptr<const Cipher> cipher_ = make_xchacha_cipher(CipherKey{1}, CipherKey{2});
  std::string placed_;
  int folder_fd_ = -1;
  bool named_when_placed_ = false;
};

// Made without a name, the new file has none until it is placed, lands byte for byte with the
// entry's time and the usual permissions, from a file or from memory, chunk by chunk or side
// by side, and the blob file goes.
TEST_F(Landing, AFileMadeWithoutANameLandsByteForByteAndIsNamedOnlyAtItsPlace) {
  if (!makes_unnamed_files(tmp_.path())) GTEST_SKIP() << "this file system makes no file without a name";
  runtime::BlockingPool pool(3, "spread");
  const Spread spread(pool, 3);
  const mode_t mask = ::umask(022);
  ::umask(mask);
  struct Case {
    std::size_t size;
    bool in_memory;
    bool spread;
  };
  for (const auto& c : {Case{0, true, false}, Case{4096, true, false}, Case{65'537, false, false},
                        Case{64 * 65'536 * 2 + 5, false, true}}) {
    SCOPED_TRACE(c.size);
    auto plain = pattern(c.size);
    auto r = request(plain, plain.size());
    unnamed(r, tmp_.path());
    const auto blob = read_file(r.blob_path);
    if (c.in_memory) {
      fs::remove(r.blob_path);
      r.blob_bytes = std::span<const std::uint8_t>(blob);
    }
    if (c.spread) r.spread = &spread;
    auto landed = decipher_to_file(r, *cipher_);
    ASSERT_TRUE(landed) << landed.error().message();
    EXPECT_EQ(placed_, "dir/a.txt");
    EXPECT_FALSE(named_when_placed_);
    EXPECT_EQ(read_file(tmp_.path() / "saved"), plain);
    struct stat st {};
    ASSERT_EQ(::stat((tmp_.path() / "saved").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_FALSE(fs::exists(r.blob_path));
    EXPECT_FALSE(fs::exists(r.new_path));
    fs::remove(tmp_.path() / "saved");
    ::close(folder_fd_);
    folder_fd_ = -1;
  }
}

// A landing without a name that fails leaves what one under the name leaves: a damaged blob's
// partial file under the new file's name (and a second landing then refuses that name), nothing
// after a size mismatch, the file in the folder when it could not be placed, and nothing more
// when it failed after it was placed.
TEST_F(Landing, AFailedLandingWithoutANameLeavesWhatANamedOneLeaves) {
  struct Case {
    const char* name;
    std::uint64_t announced;  // 0: the plaintext's size
    int flip;                 // byte of the blob to change, or -1
    int place;                // 0 placed, 1 refused before placing, 2 failed once placed
    std::string error;
    bool new_file_kept;
  };
  const std::string link_refusal = "refusing to write dir/a.txt: it would pass through a symbolic link";
  const Case cases[] = {
      {"damaged", 0, 40, 0, "chunk 0 failed authentication", true},
      {"size mismatch", 70'001, -1, 0, "dir/a.txt: expected 70001 bytes, got 70000", false},
      {"place refused", 0, -1, 1, link_refusal, true},
      {"failed once placed", 0, -1, 2, link_refusal, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool without_name : {false, true}) {
      SCOPED_TRACE(without_name);
      auto plain = pattern(70'000);
      auto r = request(plain, c.announced ? c.announced : plain.size());
      if (without_name) unnamed(r, tmp_.path());
      auto blob = read_file(r.blob_path);
      if (c.flip >= 0) blob[static_cast<std::size_t>(c.flip)] ^= 1;
      write_file(r.blob_path, blob);
      auto named_place = r.place;
      auto unnamed_place = r.place_unnamed;
      auto refusal = [&]() -> std::expected<void, DownloadError> {
        return std::unexpected(DownloadError(download_error::RefusedToWrite{"dir/a.txt", "it would pass through a symbolic link"}));
      };
      r.place = [&](const std::string& e, const fs::path& f, const fs::path& d) -> std::expected<void, DownloadError> {
        if (c.place == 1) return refusal();
        if (auto ok = named_place(e, f, d); !ok || c.place == 0) return ok;
        return refusal();
      };
      if (without_name) {
        r.place_unnamed = [&](const std::string& e, const fs::path& f, int fd,
                              const fs::path& d) -> std::expected<void, DownloadError> {
          if (c.place == 1) return refusal();
          if (auto ok = unnamed_place(e, f, fd, d); !ok || c.place == 0) return ok;
          return refusal();
        };
      }
      auto landed = decipher_to_file(r, *cipher_);
      ASSERT_FALSE(landed);
      EXPECT_EQ(landed.error().message(), c.error);
      EXPECT_EQ(fs::exists(r.new_path), c.new_file_kept);
      EXPECT_EQ(fs::exists(tmp_.path() / "saved"), c.place == 2);
      if (c.new_file_kept && c.place == 0) {
        auto again = decipher_to_file(r, *cipher_);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message(), "I/O error on " + r.new_path.string() + ": File exists");
      }
      fs::remove(r.new_path);
      fs::remove(tmp_.path() / "saved");
      if (folder_fd_ >= 0) ::close(folder_fd_);
      folder_fd_ = -1;
    }
  }
}

// A landing cut off by a crash before the file is placed leaves nothing of the file: no name in
// the folder, nothing at its place.
TEST_F(Landing, ACrashBeforeAFileWithoutANameIsPlacedLeavesNothingOfIt) {
  if (!makes_unnamed_files(tmp_.path())) GTEST_SKIP() << "this file system makes no file without a name";
  auto plain = pattern(200'000);
  auto r = request(plain, plain.size());
  unnamed(r, tmp_.path());
  r.place_unnamed = [](const std::string&, const fs::path&, int, const fs::path&) -> std::expected<void, DownloadError> {
    ::_exit(0);  // the crash: written and synced, not placed
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)decipher_to_file(r, *cipher_);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp_.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"fetched.blob"});
}

TEST_F(Landing, LandsAByteIdenticalFileWithTheEntrysTime) {
  auto plain = pattern(150000);
  auto r = request(plain, plain.size());
  ASSERT_TRUE(decipher_to_file(r, *cipher_));
  EXPECT_EQ(placed_, "dir/a.txt");
  EXPECT_EQ(read_file(tmp_.path() / "saved"), plain);
  struct stat st{};
  ASSERT_EQ(::stat((tmp_.path() / "saved").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);
  EXPECT_FALSE(fs::exists(r.blob_path));
}

// Chunks are read and written whole, and handed to the disk every 8 MiB: every size around a
// chunk's and a hand-over's end lands byte for byte.
TEST_F(Landing, FilesOfManyChunksLandByteForByte) {
  for (std::size_t size : {std::size_t{0}, std::size_t{65'535}, std::size_t{65'536}, std::size_t{65'537},
                           std::size_t{(8u << 20) - 1}, std::size_t{(8u << 20) + 65'536 * 3 + 7}}) {
    SCOPED_TRACE(size);
    auto plain = pattern(size);
    auto r = request(plain, size);
    ASSERT_TRUE(decipher_to_file(r, *cipher_));
    EXPECT_EQ(read_file(tmp_.path() / "saved"), plain);
    EXPECT_FALSE(fs::exists(r.blob_path));
    fs::remove(tmp_.path() / "saved");
  }
}

// A long blob deciphered side by side, a range of chunks per thread and a window of ranges at a
// time, ends exactly as one deciphered chunk by chunk: the same bytes, or the same error (the
// first chunk's in order, a cut at the size).
TEST_F(Landing, ALongBlobDecipheredSideBySideEndsAsOneDecipheredInOrder) {
  runtime::BlockingPool pool(3, "spread");
  const Spread spread(pool, 3);
  constexpr std::size_t kChunk = 65'536;
  constexpr std::size_t kSealed = kChunk + 16;
  struct Case {
    const char* name;
    std::size_t plain_size;
    std::uint64_t announced;  // 0: the plaintext's size
    std::function<void(std::vector<std::uint8_t>&)> spoil;
  };
  const std::size_t header = 2 + 19;  // version, cipher id, nonce prefix
  const std::vector<Case> cases = {
      {"several windows, a short last chunk", 64 * kChunk * 2 + 12'345, 0, nullptr},
      {"whole windows, a full last chunk", 64 * kChunk * 2, 0, nullptr},
      {"a window and one byte", 64 * kChunk + 1, 0, nullptr},
      {"windows handed and dropped behind", 256 * kChunk * 2 + 64 * kChunk + 7, 0, nullptr},
      {"a chunk of the second window changed", 64 * kChunk * 2 + 5, 0,
       [&](auto& blob) { blob[header + 70 * kSealed + 9] ^= 1; }},
      {"two chunks changed, the earlier one told", 64 * kChunk * 2 + 5, 0,
       [&](auto& blob) {
         blob[header + 120 * kSealed] ^= 1;
         blob[header + 100 * kSealed + 3] ^= 1;
       }},
      {"cut inside a chunk", 64 * kChunk * 2 + 5, 0, [&](auto& blob) { blob.resize(header + 90 * kSealed + 100); }},
      {"cut to less than a tag", 64 * kChunk * 2 + 5, 0, [&](auto& blob) { blob.resize(header + 90 * kSealed + 7); }},
      {"cut at a chunk's end", 64 * kChunk * 2 + 5, 0, [&](auto& blob) { blob.resize(header + 100 * kSealed); }},
      {"ranges of a second window, one changed", 256 * kChunk + 40 * kChunk + 5, 0,
       [&](auto& blob) { blob[header + 262 * kSealed + 9] ^= 1; }},
      {"a range's last chunk changed, the next range's first cut", 64 * kChunk * 2 + 5, 0,
       [&](auto& blob) {
         blob[header + 31 * kSealed + 1] ^= 1;
         blob.resize(header + 32 * kSealed + 20);
       }},
      {"longer than announced", 64 * kChunk * 2, 64 * kChunk + 1000, nullptr},
      {"longer than announced, cut inside a range", 64 * kChunk * 2, 40 * kChunk + 7, nullptr},
      {"shorter than announced", 64 * kChunk * 2, 64 * kChunk * 2 + 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = pattern(c.plain_size);
    auto blob = *encipher_bytes(plain, cipher_);
    if (c.spoil) c.spoil(blob);
    const std::uint64_t size = c.announced ? c.announced : plain.size();
    // One by one; side by side through a mapping of the blob; side by side by reads alone.
    std::optional<std::expected<void, DownloadError>> outcome[3];
    std::vector<std::uint8_t> landed[3];
    for (int side = 0; side < 3; ++side) {
      auto r = request(plain, size);
      write_file(r.blob_path, blob);
      if (side > 0) r.spread = &spread;
      r.map_blob = side != 2;
      outcome[side] = decipher_to_file(r, *cipher_);
      landed[side] = read_file(fs::exists(tmp_.path() / "saved") ? tmp_.path() / "saved" : r.new_path);
      // A file kept after a failure holds no room past what it holds (the landing takes the
      // whole file's room first).
      struct stat st {};
      if (::stat(r.new_path.c_str(), &st) == 0) {
        EXPECT_LE(data_room(r.new_path), static_cast<std::uint64_t>(st.st_size + 65'535) / 65'536 * 65'536)
            << "side " << side;
      }
      fs::remove(tmp_.path() / "saved");
      fs::remove(r.new_path);
    }
    for (int side = 1; side < 3; ++side) {
      SCOPED_TRACE(side);
      ASSERT_EQ(outcome[0]->has_value(), outcome[side]->has_value());
      if (!*outcome[0]) {
        EXPECT_EQ(outcome[side]->error().message(), outcome[0]->error().message());
      } else {
        EXPECT_EQ(landed[side], plain);
      }
      EXPECT_EQ(landed[side], landed[0]);
    }
  }
}

// A long file's plaintext leaves the page cache once it is on the disk, chunk by chunk or side by
// side: a large download neither keeps its whole file in memory nor pushes the rest out.
TEST_F(Landing, ALongFileLeavesThePageCacheOnceOnTheDisk) {
  if (!drops_written_pages(tmp_.path())) GTEST_SKIP() << "this file system keeps written pages in memory";
  runtime::BlockingPool pool(3, "spread");
  const Spread spread(pool, 3);
  constexpr std::size_t kSize = (32u << 20) + 65'536 + 12'345;
  auto plain = pattern(kSize);
  for (const Spread* how : {static_cast<const Spread*>(nullptr), &spread}) {
    SCOPED_TRACE(how ? "side by side" : "chunk by chunk");
    auto r = request(plain, kSize);
    r.spread = how;
    ASSERT_TRUE(decipher_to_file(r, *cipher_));
    EXPECT_EQ(cached_pages(tmp_.path() / "saved", 8u << 20), 0u);
    EXPECT_EQ(read_file(tmp_.path() / "saved"), plain);
    fs::remove(tmp_.path() / "saved");
  }
}

// Onto a full disk: plaintext shorter than the writer's buffer fails at its flush, whole chunks
// as they are written; either way as this computer's I/O error naming the new file (never as
// the blob's, which would blame the sender), and neither the new file nor the blob is kept.
TEST_F(Landing, AFullDiskFailsWithTheSystemsError) {
  struct Case {
    std::size_t size;
    std::string message;  // after the new file's path is put in
    bool spread = false;  // deciphered and written side by side
    bool unnamed = false;  // made without a name in the full folder, the blob held in memory
  };
  const fs::path mnt = tmp_.path() / "tiny";
  fs::create_directories(mnt);
  const std::vector<Case> cases = {
      {4096, "I/O error on " + (mnt / "new").string() + ": No space left on device"},
      {3 * 65'536, "I/O error on " + (mnt / "new").string() + ": No space left on device"},
      {64 * 65'536 * 2 + 5, "I/O error on " + (mnt / "new").string() + ": No space left on device", true},
      {4096, "I/O error on " + (mnt / "new").string() + ": No space left on device", false, true},
      {3 * 65'536, "I/O error on " + (mnt / "new").string() + ": No space left on device", false, true},
  };
  auto answer = testing::in_private_mount_namespace([&]() -> std::string {
    if (::mount("none", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) return "skip";
    runtime::BlockingPool pool(3, "spread");
    const Spread spread(pool, 3);
    {
      std::ofstream filler(mnt / "filler", std::ios::binary);
      std::vector<char> block(4096, 1);
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      }
    }
    for (const auto& c : cases) {
      auto plain = pattern(c.size);
      auto r = request(plain, c.size);
      r.new_path = mnt / "new";
      if (c.spread) r.spread = &spread;
      std::vector<std::uint8_t> held;
      if (c.unnamed) {
        held = read_file(r.blob_path);
        fs::remove(r.blob_path);
        r.blob_bytes = std::span<const std::uint8_t>(held);
        unnamed(r, mnt);
      }
      auto landed = decipher_to_file(r, *cipher_);
      if (folder_fd_ >= 0) ::close(folder_fd_);
      folder_fd_ = -1;
      if (landed) return std::to_string(c.size) + " bytes landed on a full disk";
      if (landed.error().message() != c.message)
        return std::to_string(c.size) + " bytes: " + landed.error().message();
      const auto* io = landed.error().get<download_error::Io>();
      if (!io || io->source.kind() != IoKind::StorageFull) return std::to_string(c.size) + " bytes: not a full disk";
      if (fs::exists(r.new_path) || fs::exists(r.blob_path)) return std::to_string(c.size) + " bytes: files kept";
      if (c.unnamed && fs::directory_iterator(mnt) != fs::directory_iterator() &&
          std::distance(fs::directory_iterator(mnt), fs::directory_iterator()) != 1)
        return std::to_string(c.size) + " bytes: something beside the filler";
    }
    return "";
  });
  if (!answer || *answer == "skip") GTEST_SKIP() << "no private mount namespace with a tmpfs here";
  EXPECT_EQ(*answer, "");
}

// The files are the folder's the caller opened: when the path to that folder leads elsewhere by
// the time the disk is full (the folder moved, a link put in its place), what is removed is the
// landing's own new file and blob there, never files of those names at the end of the path.
TEST_F(Landing, AFullDiskRemovesTheFilesOfTheOpenedFolderNotThoseThePathLeadsTo) {
  const fs::path mnt = tmp_.path() / "tiny";
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  const fs::path swapped = tmp_.path() / "swapped";
  fs::create_directories(mnt);
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, swapped);
  const std::vector<std::uint8_t> decoy = {1, 2, 3};
  write_file(elsewhere / "fetched.blob", decoy);
  write_file(elsewhere / "new", decoy);
  auto answer = testing::in_private_mount_namespace([&]() -> std::string {
    if (::mount("none", mnt.c_str(), "tmpfs", 0, "size=256k") != 0) return "skip";
    auto plain = pattern(3 * 65'536);
    write_file(mnt / "fetched.blob", *encipher_bytes(plain, cipher_));
    {
      std::ofstream filler(mnt / "filler", std::ios::binary);
      std::vector<char> block(4096, 1);
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      }
    }
    LandingRequest r{swapped / "fetched.blob", swapped / "new", "a.txt", plain.size(), 1700000000, tmp_.path(),
                     nullptr};
    folder_fd_ = ::open(mnt.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd_ < 0) return "the folder does not open";
    r.folder_fd = folder_fd_;
    auto landed = decipher_to_file(r, *cipher_);
    ::close(folder_fd_);
    folder_fd_ = -1;
    if (landed) return "landed on a full disk";
    const auto* io = landed.error().get<download_error::Io>();
    if (!io || io->source.kind() != IoKind::StorageFull) return "not a full disk: " + landed.error().message();
    std::string wrong;
    if (fs::exists(mnt / "new") || fs::exists(mnt / "fetched.blob")) wrong += "the landing's files kept; ";
    if (read_file(elsewhere / "new") != decoy || read_file(elsewhere / "fetched.blob") != decoy)
      wrong += "files at the end of the path removed";
    return wrong;
  });
  if (!answer || *answer == "skip") GTEST_SKIP() << "no private mount namespace with a tmpfs here";
  EXPECT_EQ(*answer, "");
}

TEST_F(Landing, ASizeMismatchRemovesTheNewFile) {
  auto plain = pattern(10);
  auto r = request(plain, 11);
  auto e = decipher_to_file(r, *cipher_);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "dir/a.txt: expected 11 bytes, got 10");
  EXPECT_FALSE(fs::exists(r.new_path));
  EXPECT_TRUE(placed_.empty());
}

TEST_F(Landing, ShortOrTamperedBlobsAreRefusedAndAnExistingFileIsNotTouched) {
  auto plain = pattern(70000);
  auto r = request(plain, plain.size());
  auto blob = read_file(r.blob_path);
  blob.resize(blob.size() - 20);
  write_file(r.blob_path, blob);
  auto cut = decipher_to_file(r, *cipher_);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "chunk 1 failed authentication");
  EXPECT_TRUE(fs::exists(r.blob_path));  // the blob stays
  auto again = decipher_to_file(r, *cipher_);  // the new file exists now
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "I/O error on " + r.new_path.string() + ": File exists");
  fs::remove(r.new_path);
  blob = read_file(r.blob_path);
  blob[40] ^= 1;
  write_file(r.blob_path, blob);
  auto tampered = decipher_to_file(r, *cipher_);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().message(), "chunk 0 failed authentication");
  EXPECT_TRUE(tampered.error().is<BlobError>());
}

TEST_F(Landing, ABlobThatCannotBeRemovedAfterPlacingIsNotAFailedFile) {
  auto plain = pattern(100);
  auto r = request(plain, plain.size());
  auto place = r.place;
  r.place = [&](const std::string& e, const fs::path& f, const fs::path& d) {
    fs::remove(r.blob_path);  // gone before the landing removes it
    return place(e, f, d);
  };
  EXPECT_TRUE(decipher_to_file(r, *cipher_));
  EXPECT_EQ(read_file(tmp_.path() / "saved"), plain);
}

// A blob held in memory lands as one read from its file does, fails with the same errors, and
// leaves any file at the blob's path alone.
TEST_F(Landing, ABlobHeldInMemoryLandsAndFailsAsOneReadFromItsFile) {
  struct Case {
    std::size_t size;
    std::uint64_t announced;
    int flip;  // byte of the blob to change, or -1
    std::size_t cut;
    std::string error;  // empty: lands
  };
  const Case cases[] = {
      {0, 0, -1, 0, ""},
      {4096, 4096, -1, 0, ""},
      {16000, 16000, -1, 0, ""},
      {4096, 4097, -1, 0, "dir/a.txt: expected 4097 bytes, got 4096"},
      {4096, 4095, -1, 0, "dir/a.txt: expected 4095 bytes, got 4096"},
      {4096, 4096, 40, 0, "chunk 0 failed authentication"},
      {4096, 4096, -1, 20, "chunk 0 failed authentication"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    SCOPED_TRACE(c.error);
    auto plain = pattern(c.size);
    auto blob = *encipher_bytes(plain, cipher_);
    if (c.flip >= 0) blob[static_cast<std::size_t>(c.flip)] ^= 1;
    blob.resize(blob.size() - c.cut);
    auto from_file = request(plain, c.announced);
    write_file(from_file.blob_path, blob);
    auto file_answer = decipher_to_file(from_file, *cipher_);
    std::vector<std::uint8_t> file_landed;
    if (file_answer) file_landed = read_file(tmp_.path() / "saved");
    fs::remove(tmp_.path() / "saved");
    fs::remove(from_file.new_path);
    placed_.clear();

    auto in_memory = request(plain, c.announced);
    write_file(in_memory.blob_path, pattern(3));  // not the blob: must be neither read nor removed
    in_memory.blob_bytes = std::span<const std::uint8_t>(blob);
    auto answer = decipher_to_file(in_memory, *cipher_);
    EXPECT_EQ(read_file(in_memory.blob_path), pattern(3));
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error().message();
      ASSERT_TRUE(file_answer);
      EXPECT_EQ(placed_, "dir/a.txt");
      EXPECT_EQ(read_file(tmp_.path() / "saved"), plain);
      EXPECT_EQ(file_landed, plain);
    } else {
      ASSERT_FALSE(answer);
      ASSERT_FALSE(file_answer);
      EXPECT_EQ(answer.error().message(), c.error);
      EXPECT_EQ(file_answer.error().message(), c.error);
      EXPECT_TRUE(placed_.empty());
    }
    fs::remove(tmp_.path() / "saved");
    fs::remove(in_memory.new_path);
    fs::remove(in_memory.blob_path);
    placed_.clear();
  }
}

}  // namespace
}  // namespace brennoak::core
