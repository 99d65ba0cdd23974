#include "core/blob/landing/landing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/blob/stream/stream.h"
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
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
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
      fs::rename(from, folder / "saved");
      return {};
    };
    return r;
  }
  testing::TempDir tmp_;
  std::shared_ptr<const Cipher> cipher_ = make_xchacha_cipher(CipherKey{1}, CipherKey{2});
  std::string placed_;
};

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

}  // namespace
}  // namespace brennoak::core
