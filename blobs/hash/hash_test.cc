/*
 * Pins the text, table and compact forms of blob identifiers to exact values and error kinds, and
 * checks subtree hashing against a directly computed BLAKE3 hash.
 */
#include "blobs/hash/hash.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/blake3/blake3.h"

namespace brennoak::blobs {
namespace {

TEST(HashForms, EmptyContentShownAndDebug) {
  Hash h = empty_hash();
  EXPECT_EQ(to_string(h), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(debug_string(h), "Hash(af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262)");
  EXPECT_EQ(hash_short(h), "af1349b9f5");
  EXPECT_EQ(to_string(HashAndFormat{h, BlobFormat::HashSeq}), "s" + to_string(h));
  EXPECT_EQ(to_string(HashAndFormat{h, BlobFormat::Raw}), to_string(h));
  EXPECT_EQ(debug_string(HashAndFormat{h, BlobFormat::HashSeq}), "(" + to_string(h) + ", HashSeq)");
}

TEST(HashForms, TableBytes) {
  Hash h = empty_hash();
  auto bytes = hash_and_format_to_table_bytes({h, BlobFormat::HashSeq});
  EXPECT_EQ(bytes[32], 1);
  EXPECT_EQ(0, std::memcmp(bytes.data(), h.bytes.data(), 32));
  auto back = hash_and_format_from_table_bytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->format, BlobFormat::HashSeq);

  bytes[32] = 0;
  EXPECT_EQ(hash_and_format_from_table_bytes(bytes)->format, BlobFormat::Raw);
  // 2 is the smallest index past HashSeq, so the length check passes and only the format check can
  // fail.
  bytes[32] = 2;
  EXPECT_EQ(hash_and_format_from_table_bytes(bytes).error().kind,
            HashFormatDecodeError::Kind::BadFormat);
  EXPECT_EQ(hash_and_format_from_table_bytes(std::span(bytes).first(32)).error().kind,
            HashFormatDecodeError::Kind::BadLength);
  // The same 32 bytes give another error here: the compact reader takes the hash, then finds no
  // byte left for the format.
  EXPECT_EQ(hash_and_format_from_bytes(std::span(bytes).first(32)).error().kind,
            HashFormatDecodeError::Kind::UnexpectedEnd);
  std::vector<std::uint8_t> long_varint(bytes.begin(), bytes.begin() + 32);
  // Each 0x80 holds seven zero bits and a continuation flag, so five of them still call for a
  // sixth byte, one more than a varint may have here.
  for (int i = 0; i < 5; ++i) long_varint.push_back(0x80);
  long_varint.push_back(0);
  EXPECT_EQ(hash_and_format_from_bytes(long_varint).error().kind,
            HashFormatDecodeError::Kind::BadVarint);
}

TEST(HashForms, SubtreeValue) {
  std::vector<std::uint8_t> data(16384, 7);
  auto root = hash_subtree(0, data, true);
  EXPECT_EQ(root, blake3::hash(data));
  // The bytes are those of the root call; 16 is the first chunk of a blob's second group. The next
  // check changes the root flag alone.
  EXPECT_NE(hash_subtree(16, data, false), root);
  EXPECT_NE(hash_subtree(0, data, false), root);
}

}  // namespace
}  // namespace brennoak::blobs
