/*
 * Checks the blob format against independent computations: nonce prefixes against keyed BLAKE3 and
 * sealed chunks against libsodium's XChaCha20-Poly1305. The cipher tests share one fixed pair of
 * keys and rebuild the nonce by hand, so a change to its layout or to the associated data shows as
 * differing bytes. The rest covers the header checks and their order, error texts, the trip of a
 * BlobError through an I/O error, and the size arithmetic.
 */
#include "core/blob/blob.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>

#include "platform/blake3/blake3.h"

namespace brennoak::core {
namespace {

CipherKey key_of(std::uint8_t fill) {
  CipherKey k;
  k.fill(fill);
  return k;
}

// Key bytes of 1 seal the chunks and key bytes of 2 derive the nonce prefix; the tests below
// rebuild the expected bytes from the same fills.
struct Ciphers {
  std::shared_ptr<const Cipher> x = make_xchacha_cipher(key_of(1), key_of(2));
  std::shared_ptr<const Cipher> none = make_none_cipher();
};

blobs::Hash hash_of(std::string_view text) { return blobs::Hash{blake3::hash(text)}; }

TEST(Cipher, OperationsOfBothCiphers) {
  Ciphers c;
  EXPECT_EQ(c.x->cipher_id(), CipherId::XChaCha20Poly1305);
  EXPECT_EQ(c.x->nonce_prefix_len(), 19u);
  EXPECT_EQ(c.x->tag_len(), 16u);
  EXPECT_EQ(c.x->debug(), "XChaCha20Poly1305");
  EXPECT_EQ(c.none->cipher_id(), CipherId::None);
  EXPECT_EQ(c.none->nonce_prefix_len(), 0u);
  EXPECT_EQ(c.none->tag_len(), 0u);
  EXPECT_EQ(c.none->debug(), "None");
  EXPECT_TRUE(c.none->nonce_prefix(hash_of("a")).empty());
}

TEST(Cipher, NoncePrefixIsTheKeyedHashOfThePlaintextHash) {
  Ciphers c;
  auto h = hash_of("hello");
  auto keyed = blake3::keyed_hash(key_of(2), h.bytes);
  // The prefix is the first 19 bytes of the 32-byte keyed hash, which leaves 5 of the 24 nonce
  // bytes for the index and the last flag.
  EXPECT_EQ(c.x->nonce_prefix(h), std::vector<std::uint8_t>(keyed.begin(), keyed.begin() + 19));
  EXPECT_NE(c.x->nonce_prefix(h), c.x->nonce_prefix(hash_of("hellp")));
  auto other = make_xchacha_cipher(key_of(1), key_of(3));
  EXPECT_NE(c.x->nonce_prefix(h), other->nonce_prefix(h));
}

TEST(Cipher, SealedChunkIsXChaChaPolyUnderThePrefixIndexAndLastFlag) {
  Ciphers c;
  auto header = c.x->header_for(hash_of("p"));
  std::vector<std::uint8_t> plain{'a', 'b', 'c'};
  for (bool last : {false, true}) {
    auto sealed = c.x->seal_chunk(header, 0x01020304, last, plain);
    ASSERT_TRUE(sealed);
    std::uint8_t nonce[24];
    std::copy(header.nonce_prefix.begin(), header.nonce_prefix.end(), nonce);
    // After the 19 prefix bytes come the index, high byte first, and the last flag: 0x01020304
    // gives 1, 2, 3, 4, so a swapped byte order would show.
    nonce[19] = 1, nonce[20] = 2, nonce[21] = 3, nonce[22] = 4, nonce[23] = last ? 1 : 0;
    // The encoded header is the associated data, 2 + 19 = 21 bytes, so a chunk opens only under
    // the header it was sealed with.
    auto ad = header.encode();
    ASSERT_EQ(ad.size(), 21u);
    std::vector<std::uint8_t> want(plain.size() + 16);
    unsigned long long len = 0;
    auto key = key_of(1);
    crypto_aead_xchacha20poly1305_ietf_encrypt(want.data(), &len, plain.data(), plain.size(),
                                               ad.data(), ad.size(), nullptr, nonce, key.data());
    EXPECT_EQ(*sealed, want);
    auto opened = c.x->open_chunk(header, 0x01020304, last, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);
    // The other flag, another index or a flipped byte do not open.
    EXPECT_FALSE(c.x->open_chunk(header, 0x01020304, !last, *sealed));
    auto wrong = c.x->open_chunk(header, 5, last, *sealed);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "chunk 5 failed authentication");
  }
  // 15 bytes cannot even hold the 16-byte tag; this is reported as a failed authentication, not as
  // Truncated.
  auto short_input = c.x->open_chunk(header, 2, true, std::vector<std::uint8_t>(15));
  ASSERT_FALSE(short_input);
  EXPECT_EQ(short_input.error().debug(), "Authentication(2)");
}

// Chunks of every length class the vector code treats apart (empty, under one block, block
// edges, a whole chunk), sealed into a buffer and in place: libsodium's bytes each time, and
// they open again (and refuse a flipped byte).
TEST(Cipher, SealedChunksOfAnyLengthAreLibsodiumsBytesAlsoInPlace) {
  Ciphers c;
  auto header = c.x->header_for(hash_of("lengths"));
  auto ad = header.encode();
  auto key = key_of(1);
  for (std::size_t n : {0u, 1u, 15u, 16u, 63u, 64u, 65u, 255u, 256u, 257u, 511u, 512u, 513u, 1000u,
                        4096u, 16383u, 16384u, 65535u, 65536u}) {
    SCOPED_TRACE(n);
    std::vector<std::uint8_t> plain(n);
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 131 + n);
    // The factor puts bits into the upper index bytes too: 65,536 * 7,919 is 0x1EEF0000, so the
    // nonce gets 0x1E, 0xEF, 0, 0.
    const std::uint32_t index = static_cast<std::uint32_t>(n) * 7919u;
    const bool last = n % 2 == 1;
    std::uint8_t nonce[24];
    std::copy(header.nonce_prefix.begin(), header.nonce_prefix.end(), nonce);
    nonce[19] = static_cast<std::uint8_t>(index >> 24), nonce[20] = static_cast<std::uint8_t>(index >> 16);
    nonce[21] = static_cast<std::uint8_t>(index >> 8), nonce[22] = static_cast<std::uint8_t>(index);
    nonce[23] = last ? 1 : 0;
    std::vector<std::uint8_t> want(n + 16);
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(want.data(), &len, plain.data(), n, ad.data(), ad.size(),
                                               nullptr, nonce, key.data());
    // The filler 0xee makes bytes that sealing left unwritten show up in the comparison.
    std::vector<std::uint8_t> out(n + 16, 0xee);
    ASSERT_TRUE(c.x->seal_chunk_into(header, index, last, plain, out));
    EXPECT_EQ(out, want);
    std::vector<std::uint8_t> in_place = plain;
    // Room for the tag is added before the input span is taken, since a resize may move the
    // buffer.
    in_place.resize(n + 16, 0xee);
    ASSERT_TRUE(c.x->seal_chunk_into(header, index, last, std::span<const std::uint8_t>(in_place.data(), n),
                                     in_place));
    EXPECT_EQ(in_place, want);
    auto opened = c.x->open_chunk(header, index, last, want);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);
    // Opened in place, the plaintext takes the place of the sealed bytes.
    std::vector<std::uint8_t> open_in_place = want;
    ASSERT_TRUE(c.x->open_chunk_into(header, index, last, open_in_place,
                                     std::span<std::uint8_t>(open_in_place.data(), n)));
    EXPECT_EQ(std::vector<std::uint8_t>(open_in_place.begin(), open_in_place.begin() + static_cast<long>(n)), plain);
    // A flipped byte of the text or of the tag, or a chunk cut short, does not open, and opened
    // in place it leaves none of its plaintext behind.
    for (std::size_t at : {std::size_t{0}, n / 2, n, n + 15}) {
      // Offsets 0 and n / 2 lie in the text, n and n + 15 are the first and last tag bytes; for n
      // = 0 the first three are all tag byte 0.
      std::vector<std::uint8_t> bad = want;
      bad[at] ^= 0x20;
      auto refused = c.x->open_chunk(header, index, last, bad);
      ASSERT_FALSE(refused) << at;
      EXPECT_EQ(refused.error().debug(), "Authentication(" + std::to_string(index) + ")");
      // Comes after the plain open, because it overwrites `bad`, which is both input and output
      // here.
      auto refused_in_place = c.x->open_chunk_into(header, index, last, bad, std::span<std::uint8_t>(bad.data(), n));
      ASSERT_FALSE(refused_in_place) << at;
      EXPECT_EQ(refused_in_place.error().debug(), "Authentication(" + std::to_string(index) + ")");
      // After a refusal the n output bytes must all read zero: neither plaintext nor the sealed
      // bytes that stood there.
      EXPECT_EQ(std::count(bad.begin(), bad.begin() + static_cast<long>(n), 0), static_cast<long>(n)) << at;
    }
    EXPECT_FALSE(c.x->open_chunk(header, index, last, std::span<const std::uint8_t>(want.data(), n + 15)));
  }
}

TEST(Cipher, PrefixOfTheWrongLengthIsRefused) {
  Ciphers c;
  // 18 bytes is one short of what the cipher needs; sealing and opening must both refuse it, the
  // latter even with 16 bytes of input, enough for a tag.
  BlobHeader header{1, CipherId::XChaCha20Poly1305, std::vector<std::uint8_t>(18)};
  auto r = c.x->seal_chunk(header, 0, true, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "nonce prefix has length 18, expected 19");
  EXPECT_EQ(r.error().debug(), "InvalidNoncePrefix { expected: 19, found: 18 }");
  EXPECT_FALSE(c.x->open_chunk(header, 0, true, std::vector<std::uint8_t>(16)));
  // The none cipher checks nothing.
  EXPECT_TRUE(c.none->seal_chunk(header, 0, true, {}));
}

TEST(BlobHeader, CheckedInOrder) {
  Ciphers c;
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool none;  // read with the none cipher
    std::string message;
  };
  std::vector<std::uint8_t> x_header{1, 1};
  // Version 1, cipher id 1 and 19 prefix bytes of 9: 21 bytes, the shortest header this cipher
  // accepts.
  x_header.resize(21, 9);
  // The cases follow the order of the checks: {2, 1} fails on the version before its cipher is
  // looked at, and {1, 1, 0, 0} passes both but holds 2 of 19 prefix bytes.
  const Case cases[] = {
      {{}, false, "blob is truncated"},
      {{1}, false, "blob is truncated"},
      {{2, 1}, false, "unsupported blob format version 2"},
      {{1, 7}, false, "unknown cipher id 7"},
      {{1, 1}, true, "blob was written with cipher XChaCha20Poly1305, expected None"},
      {{1, 0}, false, "blob was written with cipher None, expected XChaCha20Poly1305"},
      {{1, 1, 0, 0}, false, "blob is truncated"},
  };
  for (const auto& k : cases) {
    auto r = check_blob_header(k.bytes, k.none ? *c.none : *c.x);
    ASSERT_FALSE(r) << k.message;
    EXPECT_EQ(r.error().message(), k.message);
  }
  auto ok = check_blob_header(x_header, *c.x);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->encode(), x_header);
  EXPECT_TRUE(check_blob_header(std::vector<std::uint8_t>{1, 0}, *c.none));
}

TEST(BlobError, MessagesCausesAndTheWayThroughAByteStream) {
  BlobError mismatch = blob_error::CipherMismatch{CipherId::None, CipherId::XChaCha20Poly1305};
  EXPECT_EQ(mismatch.debug(), "CipherMismatch { expected: None, found: XChaCha20Poly1305 }");
  EXPECT_EQ(BlobError(blob_error::PlaintextChanged{}).message(),
            "plaintext changed while it was being encrypted");
  EXPECT_EQ(BlobError(blob_error::TooManyChunks{}).message(),
            "blob has more chunks than the format allows");
  EXPECT_EQ(mismatch.source(), nullptr);
  BlobError io = blob_error::Io{IoError::from_errno(ENOENT)};
  EXPECT_EQ(io.message(), "I/O error: No such file or directory");
  ASSERT_NE(io.source(), nullptr);
  EXPECT_EQ(io.source()->kind(), IoKind::NotFound);

  // The kind is Other, yet the variant comes back out, since it is carried as an object rather
  // than as text.
  auto carried = blob_error_to_io(blob_error::PlaintextChanged{});
  EXPECT_EQ(carried.kind(), IoKind::Other);
  EXPECT_TRUE(blob_error_from_io(carried).is<blob_error::PlaintextChanged>());
  auto plain = blob_error_from_io(IoError::from_errno(EIO));
  ASSERT_TRUE(plain.is<blob_error::Io>());
  EXPECT_EQ(plain.source()->os_error(), EIO);
}

TEST(BlobSize, HeaderPlaintextAndOneTagPerChunk) {
  Ciphers c;
  EXPECT_EQ(blob_chunk_count(0), 1u);
  EXPECT_EQ(blob_chunk_count(65536), 1u);
  EXPECT_EQ(blob_chunk_count(65537), 2u);
  // 2 + 19 header bytes and one 16-byte tag for the empty chunk make 37.
  EXPECT_EQ(blob_size(*c.x, 0), 37u);
  EXPECT_EQ(blob_size(*c.x, 65536), 21u + 65536 + 16);
  EXPECT_EQ(blob_size(*c.x, 65537), 21u + 65537 + 32);
  EXPECT_EQ(blob_size(*c.none, 0), 2u);
  EXPECT_EQ(blob_size(*c.none, 10), 12u);
  // Adding the 21-byte header would pass 64 bits, so there is no size to give.
  EXPECT_EQ(blob_size(*c.x, UINT64_MAX - 10), std::nullopt);
}

}  // namespace
}  // namespace brennoak::core
