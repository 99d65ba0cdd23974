/*
 * Checks enciphering and deciphering against blobs built by hand with libsodium and BLAKE3.
 * Enciphered output is compared byte for byte with reference_blob, which seals with key_of(1) and
 * derives the nonce prefix with key_of(2), the order in which the tests hand both keys to
 * make_xchacha_cipher. The reading tests take blobs from encipher_bytes, damage or cut some, and
 * expect the in-memory, in-place and streaming readers to give the plaintext or an error. Sizes
 * cluster around 65536, where one chunk fills and the next begins.
 */
#include "core/blob/stream/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>

#include "tests/support/temp_dir.h"

namespace brennoak::core::stream_test {
namespace {

CipherKey key_of(std::uint8_t fill) {
  CipherKey k;
  k.fill(fill);
  return k;
}

// The i >> 16 term makes successive chunks differ: 31 * 65536 is a multiple of 256, so without it
// byte 65536 would equal byte 0 and chunks in the wrong order could go unnoticed. With it, seed 0
// gives 0 at index 0 and 1 at index 65536.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 16));
  return v;
}

// The blob layout built by hand from libsodium and BLAKE3: header, then each 65,536-byte
// chunk sealed under prefix | big-endian index | last flag with the header as associated data.
std::vector<std::uint8_t> reference_blob(std::span<const std::uint8_t> plain) {
  auto plain_hash = blake3::hash(plain);
  auto prefix_full = blake3::keyed_hash(key_of(2), plain_hash);
  std::vector<std::uint8_t> out{1, 1};
  out.insert(out.end(), prefix_full.begin(), prefix_full.begin() + 19);
  // Copied while out holds just the 21 header bytes (2 + 19); after the loop's inserts it would
  // take in sealed chunks too.
  std::vector<std::uint8_t> ad(out);
  // Rounds up, and an empty plaintext still gets one chunk with nothing in it, so its blob is 21 +
  // 16 = 37 bytes. 65536 bytes give one chunk; 65537 give two, the second of one byte.
  std::size_t chunks = plain.empty() ? 1 : (plain.size() + 65535) / 65536;
  auto key = key_of(1);
  for (std::size_t i = 0; i < chunks; ++i) {
    std::size_t len = std::min<std::size_t>(65536, plain.size() - i * 65536);
    std::uint8_t nonce[24];
    std::copy(prefix_full.begin(), prefix_full.begin() + 19, nonce);
    nonce[19] = static_cast<std::uint8_t>(i >> 24);
    nonce[20] = static_cast<std::uint8_t>(i >> 16);
    nonce[21] = static_cast<std::uint8_t>(i >> 8);
    nonce[22] = static_cast<std::uint8_t>(i);
    // Ties a chunk to being the last: for 65537 bytes chunk 0 gets 0 and chunk 1 gets 1, so a blob
    // cut after chunk 0 no longer opens.
    nonce[23] = i + 1 == chunks ? 1 : 0;
    std::vector<std::uint8_t> sealed(len + 16);
    unsigned long long sealed_len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &sealed_len, plain.data() + i * 65536,
                                               len, ad.data(), ad.size(), nullptr, nonce, key.data());
    out.insert(out.end(), sealed.begin(), sealed.end());
  }
  return out;
}

// Reads the whole blob through `piece`-byte reads.
std::expected<std::vector<std::uint8_t>, IoError> read_all(EncipheringReader& r, std::size_t piece) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(piece);
  for (;;) {
    auto n = r.read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
  }
}

TEST(EncipheringReader, BlobsAreByteExactToTheLayout) {
  auto cipher = make_xchacha_cipher(key_of(1), key_of(2));
  for (std::size_t size : {0ul, 1ul, 65535ul, 65536ul, 65537ul, 3ul * 65536 + 5}) {
    auto plain = pattern(size);
    auto want = reference_blob(plain);
    ASSERT_EQ(want.size(), *blob_size(*cipher, size));
    auto whole = encipher_bytes(plain, cipher);
    ASSERT_TRUE(whole) << size;
    EXPECT_EQ(*whole, want) << size;
    // Read sizes need not match chunk borders: 7 spreads the header over several reads, and 70000
    // is more than a whole sealed chunk of 65552 bytes.
    for (std::size_t piece : {1ul, 7ul, 8192ul, 70000ul}) {
      if (size > 70000 && piece < 8192) continue;  // one odd split is enough for large blobs
      auto r = EncipheringReader::make(read_from_bytes(plain), cipher,
                                       blobs::Hash{blake3::hash(plain)});
      ASSERT_TRUE(r);
      auto got = read_all(*r, piece);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, want) << size << " in pieces of " << piece;
      // Counts blob bytes, header and tags included: 65537 plaintext bytes give 21 + 65552 + 17 =
      // 65590.
      EXPECT_EQ(r->produced(), want.size());
    }
  }
}

TEST(EncipheringReader, TheNoneCipherGivesTheHeaderAndThePlaintext) {
  auto cipher = make_none_cipher();
  EXPECT_EQ(*encipher_bytes({}, cipher), (std::vector<std::uint8_t>{1, 0}));
  auto plain = pattern(70000);
  auto blob = encipher_bytes(plain, cipher);
  ASSERT_TRUE(blob);
  std::vector<std::uint8_t> want{1, 0};
  want.insert(want.end(), plain.begin(), plain.end());
  EXPECT_EQ(*blob, want);
}

TEST(EncipheringReader, AnotherPlaintextThanTheHashFailsOnlyAtTheEnd) {
  auto cipher = make_xchacha_cipher(key_of(1), key_of(2));
  auto plain = pattern(100000);
  // The hash of a plaintext of the same length with each byte one higher (mod 256), so the length
  // cannot give the mismatch away.
  auto stale = blobs::Hash{blake3::hash(pattern(100000, 1))};
  auto r = EncipheringReader::make(read_from_bytes(plain), cipher, stale);
  ASSERT_TRUE(r);
  std::vector<std::uint8_t> buf(8192);
  std::uint64_t total = 0;
  for (;;) {
    auto n = r->read(buf);
    if (!n) {
      auto e = blob_error_from_io(n.error());
      EXPECT_TRUE(e.is<blob_error::PlaintextChanged>()) << e.message();
      break;
    }
    ASSERT_NE(*n, 0u) << "the stream ended without noticing the change";
    total += *n;
  }
  // The whole blob, 21 + 100000 + 2 * 16 = 100053 bytes, came out before the error, since the hash
  // is complete only once the last plaintext byte is read. A consumer must not accept what it
  // received until read answers 0.
  EXPECT_EQ(total, *blob_size(*cipher, plain.size()));
}

TEST(ReadBlobPlaintext, RoundTripsAndRefusesDamagedBlobs) {
  auto cipher = make_xchacha_cipher(key_of(1), key_of(2));
  auto plain = pattern(65536 + 100);
  auto blob = *encipher_bytes(plain, cipher);
  std::vector<std::uint8_t> out;
  ASSERT_EQ(read_blob_plaintext(*cipher, blob, out).value(), plain.size());
  EXPECT_EQ(out, plain);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  // Chunk 0 was sealed with last flag 0. With chunk 1 gone it stands last and is opened with flag
  // 1, so its tag no longer fits.
  std::vector<std::uint8_t> first_chunk_only(blob.begin(), blob.begin() + 21 + 65536 + 16);
  std::vector<std::uint8_t> appended(blob);
  // The extra byte joins the last chunk, whose 116 sealed bytes become 117, and the tag is then
  // looked for one byte too far on.
  appended.push_back(0);
  std::vector<std::uint8_t> flipped(blob);
  flipped[30] ^= 1;
  // 15 bytes follow chunk 0, one fewer than a tag, so they cannot be a sealed chunk.
  std::vector<std::uint8_t> short_tail(blob.begin(), blob.begin() + 21 + 65536 + 16 + 15);
  const Case cases[] = {
      {"last chunk removed", first_chunk_only, "chunk 0 failed authentication"},
      {"byte appended", appended, "chunk 1 failed authentication"},
      {"byte flipped", flipped, "chunk 0 failed authentication"},
      {"tail shorter than a tag", short_tail, "blob is truncated"},
      {"inside the header", std::vector<std::uint8_t>(blob.begin(), blob.begin() + 10),
       "blob is truncated"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> sink;
    auto r = read_blob_plaintext(*cipher, c.bytes, sink);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    auto in_place = c.bytes;
    auto p = decipher_blob_in_place(*cipher, in_place);
    ASSERT_FALSE(p) << c.what;
    EXPECT_EQ(p.error().message(), c.message) << c.what;
  }
  std::vector<std::uint8_t> sink;
  // The second header byte tells the ciphers apart, 1 here against 0 for none, so the mismatch is
  // reported as such and not as a failed chunk.
  auto none = read_blob_plaintext(*make_none_cipher(), blob, sink);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "blob was written with cipher XChaCha20Poly1305, expected None");
  auto in_place = blob;
  auto none_in_place = decipher_blob_in_place(*make_none_cipher(), in_place);
  ASSERT_FALSE(none_in_place);
  EXPECT_EQ(none_in_place.error().message(), none.error().message());
}

// Deciphering where the blob lies gives what reading it into another buffer gives, under both
// ciphers; a refused chunk is left as it came, nothing unproven written over it.
TEST(DecipherBlobInPlace, GivesThePlaintextAndKeepsNothingOfARefusedChunk) {
  for (const auto& cipher : {make_xchacha_cipher(key_of(1), key_of(2)), make_none_cipher()}) {
    for (std::size_t size : {0ul, 1ul, 65536ul, 65537ul, 3ul * 65536 + 5}) {
      SCOPED_TRACE(cipher->debug() + " " + std::to_string(size));
      const auto plain = pattern(size, 3);
      auto blob = *encipher_bytes(plain, cipher);
      std::vector<std::uint8_t> read;
      // This read must come first: the in-place call below leaves plaintext where the blob was.
      ASSERT_EQ(read_blob_plaintext(*cipher, blob, read).value(), size);
      ASSERT_TRUE(decipher_blob_in_place(*cipher, blob));
      EXPECT_EQ(blob, plain);
      EXPECT_EQ(read, plain);
    }
  }
  auto cipher = make_xchacha_cipher(key_of(1), key_of(2));
  auto blob = *encipher_bytes(pattern(2 * 65536, 4), cipher);
  const std::size_t second = 21 + 65536 + 16;
  blob[second + 100] ^= 1;
  const std::vector<std::uint8_t> sealed(blob.begin() + second, blob.end());
  auto r = decipher_blob_in_place(*cipher, blob);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "chunk 1 failed authentication");
  // Compares 65552 bytes from offset 65573, which needs the failed call to have left the vector at
  // its full length.
  EXPECT_TRUE(std::equal(sealed.begin(), sealed.end(), blob.begin() + second)) << "the refused chunk was written over";
}

TEST(DecipherStream, GivesWhatTheInMemoryReadGives) {
  auto cipher = make_xchacha_cipher(key_of(1), key_of(2));
  // The last, small, is opened in a chunk buffer a longer blob has just filled.
  for (std::size_t size : {0ul, 65536ul, 65537ul, 3ul * 65536, 100ul}) {
    // At 65536 and 3 * 65536 the blob ends exactly where a full chunk does, so only looking ahead
    // shows that this chunk is the last.
    auto plain = pattern(size);
    auto blob = *encipher_bytes(plain, cipher);
    std::vector<std::uint8_t> out;
    auto n = decipher_stream(*cipher, read_from_bytes(blob), [&](std::span<const std::uint8_t> b)
                                                                 -> std::expected<void, IoError> {
      out.insert(out.end(), b.begin(), b.end());
      return {};
    });
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, size);
    EXPECT_EQ(out, plain);
    blob.pop_back();
    // One byte short, the last chunk is wrong in different ways: for size 0 its 15 bytes are less
    // than a tag, for the others the tag does not fit. Hence no message is compared.
    auto cut = decipher_stream(*cipher, read_from_bytes(blob),
                               [](std::span<const std::uint8_t>) -> std::expected<void, IoError> { return {}; });
    EXPECT_FALSE(cut);
  }
  std::vector<std::uint8_t> header_only{1, 1, 0};
  auto r = decipher_stream(*cipher, read_from_bytes(header_only),
                           [](std::span<const std::uint8_t>) -> std::expected<void, IoError> { return {}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "blob is truncated");
}

TEST(ReadBlobPlaintext, BlobFilesBeyondTheMemoryCapAreRefusedUnread) {
  testing::TempDir tmp;
  auto path = tmp.path() / "huge.blob";
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxInMemoryBlob + 1)), 0);  // sparse
  ::close(fd);
  auto cipher = make_none_cipher();
  auto r = read_blob_file_plaintext(*cipher, path);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<blob_error::TooLarge>());
  auto small = tmp.path() / "small.blob";
  auto blob = *encipher_bytes(pattern(10), cipher);
  fd = ::open(small.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_EQ(::write(fd, blob.data(), blob.size()), static_cast<ssize_t>(blob.size()));
  ::close(fd);
  EXPECT_EQ(read_blob_file_plaintext(*cipher, small).value(), pattern(10));
}

}  // namespace
}  // namespace brennoak::core::stream_test
