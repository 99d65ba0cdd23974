/*
 * Checks signed manifest records from signing to acceptance: the 137-byte layout, what decoding
 * refuses, and what the ticket and the floor decide. The cases rely on the version being at byte
 * 0, the id at 1 to 32, the seq at 33 to 40, the manifest hash at 41 to 72 and the signature from
 * 73 on. Error texts are compared word for word, so rewording a message breaks these cases.
 */
#include "core/manifest/record.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/ticket/ticket.h"
#include "platform/encoding/hex.h"

namespace brennoak::core {
namespace {

using RK = ManifestRecordError::Kind;

blobs::Hash hash_of(std::uint8_t b) {
  blobs::Hash h;
  h.bytes.fill(b);
  return h;
}

Ticket ticket_at(const SigningKey& key, std::uint64_t seq, const blobs::Hash& hash) {
  Ticket t;
  t.vorle_id.bytes = key.public_key();
  t.seq = seq;
  t.manifest_hash = hash;
  return t;
}

TEST(ManifestRecord, SignsEncodesAndDecodes) {
  const auto key = new_signing_key();
  const auto signed_record = sign_manifest_record(key, 1, hash_of(7));
  EXPECT_EQ(signed_record.record.vorle_id.bytes, key.public_key());
  const auto bytes = encode_manifest_record(signed_record);
  EXPECT_EQ(bytes[0], 1);
  // The seq is written big-endian, so 1 becomes seven zero bytes and a final 01.
  EXPECT_EQ(encoding::to_hex(std::span(bytes).subspan(33, 8)), "0000000000000001");
  EXPECT_EQ(decode_manifest_record(bytes), signed_record);

  // The largest seq must survive the round trip, and against a ticket at seq 0 it must count as
  // newer, which a signed comparison would get wrong.
  const auto max = sign_manifest_record(key, std::numeric_limits<std::uint64_t>::max(), hash_of(1));
  EXPECT_EQ(decode_manifest_record(encode_manifest_record(max)), max);
  EXPECT_TRUE(accept_manifest_record(max, max.record.vorle_id, ticket_at(key, 0, hash_of(0))));
}

TEST(ManifestRecord, DecodeRefusals) {
  const auto key = new_signing_key();
  const auto bytes = encode_manifest_record(sign_manifest_record(key, 3, hash_of(2)));
  std::vector<std::uint8_t> v(bytes.begin(), bytes.end());

  auto short_one = v;
  short_one.pop_back();
  EXPECT_EQ(decode_manifest_record(short_one).error().message(),
            "manifest record has 136 bytes, expected 137");
  auto long_one = v;
  long_one.push_back(0);
  EXPECT_EQ(decode_manifest_record(long_one).error().message(),
            "manifest record has 138 bytes, expected 137");
  auto version = v;
  version[0] = 2;
  EXPECT_EQ(decode_manifest_record(version).error().message(),
            "unsupported manifest record version 2");
  auto bad_id = v;
  // y = p: not a canonical point encoding.
  bad_id[1] = 0xed;
  // The id is read as little-endian, so ed, thirty ff bytes and 7f make 2^255 - 19, the field
  // prime itself.
  for (int i = 2; i < 32; ++i) bad_id[i] = 0xff;
  bad_id[32] = 0x7f;
  EXPECT_EQ(decode_manifest_record(bad_id).error().message(),
            "manifest record has an invalid vorle id");
}

TEST(ManifestRecord, AcceptVerifiesStrictlyAndAgainstTheTicket) {
  const auto key = new_signing_key();
  const auto other = new_signing_key();
  const VorleId id{key.public_key()};
  const auto ticket = ticket_at(key, 5, hash_of(5));

  // Signed by another key but carrying this vorle's id.
  auto forged = sign_manifest_record(other, 6, hash_of(6));
  // The id is replaced after signing, so the id check passes and the signature is what must fail.
  forged.record.vorle_id = id;
  EXPECT_EQ(accept_manifest_record(forged, id, ticket).error().kind, RK::BadSignature);
  // Carrying the other vorle's id: refused before any signature work.
  auto foreign = sign_manifest_record(other, 6, hash_of(6));
  EXPECT_EQ(accept_manifest_record(foreign, id, ticket).error().message(),
            "manifest record belongs to another vorle");

  // Any changed byte of 0..72 or of the signature breaks it (or fails decoding earlier).
  const auto good = encode_manifest_record(sign_manifest_record(key, 6, hash_of(6)));
  for (std::size_t i = 0; i < good.size(); ++i) {
    auto bytes = good;
    bytes[i] ^= 0x01;
    auto decoded = decode_manifest_record(bytes);
    if (!decoded) {
      // Only a change in the version or the id may fail decoding; seq, hash and signature must
      // decode with whatever bytes they hold.
      EXPECT_LE(i, 32u);
      continue;
    }
    auto accepted = accept_manifest_record(*decoded, id, ticket);
    ASSERT_FALSE(accepted) << i;
    // From byte 33 on the id is intact and the seq stays above the ticket's 5 (byte 40 turns 6
    // into 7), so the signature is the one check left to refuse.
    if (i >= 33)
      EXPECT_EQ(accepted.error().kind, RK::BadSignature) << i;
    else
      EXPECT_TRUE(accepted.error().kind == RK::BadSignature || accepted.error().kind == RK::WrongVorle)
          << i;
  }
  EXPECT_EQ(ManifestRecordError{RK::BadSignature}.message(), "manifest record signature is invalid");

  // Signed with the right key and id, so the comparison with the ticket, seq 5 and hash 5, decides
  // alone.
  auto at = [&](std::uint64_t seq, std::uint8_t h) {
    return accept_manifest_record(sign_manifest_record(key, seq, hash_of(h)), id, ticket);
  };
  EXPECT_EQ(at(4, 5).error().message(), "manifest record 4 is older than 5, the one in the ticket");
  EXPECT_EQ(at(5, 5), (ManifestRecord{id, 5, hash_of(5)}));
  EXPECT_EQ(at(5, 9).error().message(),
            "manifest record 5 names a different manifest than the ticket with the same seq");
  // A newer seq may name another manifest; the hash counts just when the seqs are equal.
  EXPECT_EQ(at(6, 9), (ManifestRecord{id, 6, hash_of(9)}));
}

TEST(ManifestRecord, FloorComparison) {
  const VorleId id{new_signing_key().public_key()};
  auto floor = [&](std::uint64_t seq, std::uint8_t h) {
    return check_record_floor(ManifestRecord{id, seq, hash_of(h)}, 7, hash_of(7));
  };
  EXPECT_EQ(floor(6, 7).error().message(),
            "manifest record 6 is not newer than 7, the latest already accepted");
  // Meeting the accepted record again is no error as long as its hash is the same.
  EXPECT_TRUE(floor(7, 7));
  EXPECT_EQ(floor(7, 8).error().message(),
            "manifest record 7 names a different manifest than the one already accepted with the "
            "same seq");
  EXPECT_TRUE(floor(8, 1));
}

}  // namespace
}  // namespace brennoak::core
