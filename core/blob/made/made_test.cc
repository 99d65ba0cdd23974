#include "core/blob/made/made.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "core/blob/stream/stream.h"
#include "tests/support/temp_dir.h"

namespace brennoak::core {
namespace {

namespace fs = std::filesystem;

CipherKey key_of(std::uint8_t fill) {
  CipherKey k;
  k.fill(fill);
  return k;
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + seed + (i >> 16));
  return v;
}

void write_file(const fs::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

ReadyFileState state_of(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY);
  auto s = ready_state_of_fd(fd);
  ::close(fd);
  return *s;
}

struct CountingHook final : disk::DiskTurnHook {
  std::expected<std::size_t, IoError> read_in_turn(bool first, const Read& read) override {
    firsts.push_back(first);
    return read();
  }
  std::vector<bool> firsts;
};

class MadeBlobTest : public ::testing::Test {
 protected:
  std::shared_ptr<MadeBlob> open(std::span<const std::uint8_t> plain) {
    path_ = tmp_.path() / "file";
    write_file(path_, plain);
    auto blob = open_blob_file(path_, cipher_, blobs::Hash{blake3::hash(plain)}, state_of(path_));
    EXPECT_TRUE(blob);
    hook_ = std::make_shared<CountingHook>();
    (*blob)->set_turn_hook(hook_);
    return *blob;
  }
  testing::TempDir tmp_;
  fs::path path_;
  std::shared_ptr<const Cipher> cipher_ = make_xchacha_cipher(key_of(1), key_of(2));
  std::shared_ptr<CountingHook> hook_;
};

TEST_F(MadeBlobTest, AnyRangeGivesTheBytesOfTheWholeBlob) {
  std::mt19937_64 rng(42);
  for (std::size_t size : {0ul, 1ul, 65536ul, 65537ul, 200000ul}) {
    auto plain = pattern(size);
    auto want = *encipher_bytes(plain, cipher_);
    auto blob = open(plain);
    ASSERT_EQ(blob->blob_size(), want.size());
    std::vector<std::uint8_t> whole(want.size());
    ASSERT_TRUE(read_made_blob(*blob, 0, whole));
    EXPECT_EQ(whole, want) << size;
    for (int k = 0; k < 40; ++k) {
      std::uint64_t off = rng() % want.size();
      std::uint64_t len = rng() % (want.size() - off + 1);
      std::vector<std::uint8_t> got(len);
      ASSERT_TRUE(read_made_blob(*blob, off, got));
      EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin() + static_cast<std::ptrdiff_t>(off)))
          << size << " at " << off << " for " << len;
    }
  }
}

TEST_F(MadeBlobTest, ARangeAcrossTwoChunksEqualsTwoSeparateReads) {
  auto plain = pattern(70000);
  auto blob = open(plain);
  const std::uint64_t boundary = 21 + 65536 + 16;
  std::vector<std::uint8_t> across(20), left(10), right(10);
  ASSERT_TRUE(read_made_blob(*blob, boundary - 10, across));
  ASSERT_TRUE(read_made_blob(*blob, boundary - 10, left));
  ASSERT_TRUE(read_made_blob(*blob, boundary, right));
  left.insert(left.end(), right.begin(), right.end());
  EXPECT_EQ(across, left);
}

TEST_F(MadeBlobTest, HeaderBytesNeedNoReadAndTheEndIsExact) {
  auto blob = open(pattern(1000));
  std::uint8_t one = 0;
  ASSERT_TRUE(read_made_blob(*blob, 0, std::span(&one, 1)));
  EXPECT_EQ(one, 1);
  EXPECT_TRUE(hook_->firsts.empty());
  std::vector<std::uint8_t> tail(5);
  EXPECT_TRUE(read_made_blob(*blob, blob->blob_size() - 5, tail));
  auto past = read_made_blob(*blob, blob->blob_size() - 4, tail);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), IoKind::UnexpectedEof);
  EXPECT_EQ(past.error().message(), "past the end of the blob");
  EXPECT_FALSE(read_made_blob(*blob, UINT64_MAX, tail));
  EXPECT_TRUE(read_made_blob(*blob, blob->blob_size(), {}));
  EXPECT_EQ(hook_->firsts, (std::vector<bool>{true}));
}

TEST_F(MadeBlobTest, AnEmptyFileIs37BytesAndIsNotRead) {
  auto blob = open({});
  EXPECT_EQ(blob->blob_size(), 37u);
  std::vector<std::uint8_t> all(37);
  ASSERT_TRUE(read_made_blob(*blob, 0, all));
  EXPECT_EQ(all, *encipher_bytes({}, cipher_));
  EXPECT_TRUE(hook_->firsts.empty());
}

TEST_F(MadeBlobTest, SequentialReadsSealEachChunkOnce) {
  auto blob = open(pattern(5 * 65536 + 3));
  std::vector<std::uint8_t> piece(16384);
  for (std::uint64_t off = 0; off < blob->blob_size(); off += piece.size()) {
    std::span<std::uint8_t> s(piece.data(), std::min<std::uint64_t>(piece.size(), blob->blob_size() - off));
    ASSERT_TRUE(read_made_blob(*blob, off, s));
  }
  EXPECT_EQ(blob->seals(), 6u);
  EXPECT_EQ(hook_->firsts.size(), 6u);
  EXPECT_TRUE(hook_->firsts.front());
  EXPECT_FALSE(hook_->firsts.back());
}

TEST_F(MadeBlobTest, AFileChangedSinceItWasMadeReadyIsNeverSealed) {
  auto plain = pattern(3 * 65536);
  auto blob = open(plain);
  std::vector<std::uint8_t> first(100);
  ASSERT_TRUE(read_made_blob(*blob, 0, first));  // chunk 0 sealed and cached
  // Same size, new bytes, a new time: sealing it would reuse chunk 1's nonce for other bytes.
  auto changed = pattern(3 * 65536, 9);
  {
    std::fstream f(path_, std::ios::binary | std::ios::in | std::ios::out);
    f.write(reinterpret_cast<const char*>(changed.data()), static_cast<std::streamsize>(changed.size()));
  }
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  std::vector<std::uint8_t> second(100);
  auto r = read_made_blob(*blob, 21 + 65552, second);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_file_changed(r.error())) << r.error().message();
  EXPECT_EQ(blob->seals(), 1u);
  // Opening it again against the old state is refused too.
  auto again = open_blob_file(path_, cipher_, blobs::Hash{blake3::hash(plain)}, ReadyFileState{});
  ASSERT_FALSE(again);
  EXPECT_TRUE(is_file_changed(again.error()));
}

TEST_F(MadeBlobTest, AFileSwappedForASymbolicLinkIsNotOpened) {
  auto plain = pattern(10);
  path_ = tmp_.path() / "file";
  write_file(path_, plain);
  auto state = state_of(path_);
  write_file(tmp_.path() / "other", plain);
  fs::remove(path_);
  fs::create_symlink(tmp_.path() / "other", path_);
  auto blob = open_blob_file(path_, cipher_, blobs::Hash{blake3::hash(plain)}, state);
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().os_error(), ELOOP);
}

TEST(MadeBlobsRuntime, BuiltOnceForEveryCaller) {
  runtime::Runtime* seen[2] = {};
  std::thread a([&] { seen[0] = &made_blobs_runtime(); });
  std::thread b([&] { seen[1] = &made_blobs_runtime(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0]->worker_count(), 4u);
}

}  // namespace
}  // namespace brennoak::core
