/*
 * Makes, stores and judges signed manifest records. One function lays out the 73 bytes that are
 * both signed and sent, so signing, encoding and verifying can't disagree about them. On the
 * receiving side the order is decode_manifest_record, then accept_manifest_record, then
 * check_record_floor: decoding proves only the shape, accepting checks the signature and the
 * ticket, and the floor check compares with what was accepted earlier. No state is kept here, so
 * the caller holds the floor.
 */
#include "core/manifest/record.h"

#include <algorithm>
#include <vector>

#include "core/ticket/ticket.h"

namespace brennoak::core {
namespace {

// 27 ASCII bytes and a zero: signs records and nothing else.
constexpr char kRecordContext[28] = "brennoak manifest record v1";
// sizeof counts the closing zero, and signed_message copies all 28 bytes, so the zero is part of
// what is signed.
static_assert(sizeof kRecordContext == 28 && kRecordContext[27] == '\0');

// 28 context bytes and the 73-byte part make 101 bytes. Signing and verifying both call this; any
// change to it makes existing signatures fail.
std::vector<std::uint8_t> signed_message(const ManifestRecord& record) {
  std::vector<std::uint8_t> msg(kRecordContext, kRecordContext + sizeof kRecordContext);
  const auto part = manifest_record_signed_part(record);
  msg.insert(msg.end(), part.begin(), part.end());
  return msg;
}

// Sets only the kind; callers fill in the numbers that message() prints for it, which otherwise
// stay 0.
ManifestRecordError error(ManifestRecordError::Kind kind) { return ManifestRecordError{kind}; }

}  // namespace

std::string ManifestRecordError::message() const {
  switch (kind) {
    case Kind::WrongLength:
      return "manifest record has " + std::to_string(length) + " bytes, expected " +
             std::to_string(kManifestRecordBytes);
    case Kind::UnsupportedVersion:
      return "unsupported manifest record version " + std::to_string(version);
    case Kind::InvalidVorleId:
      return "manifest record has an invalid vorle id";
    case Kind::WrongVorle:
      return "manifest record belongs to another vorle";
    case Kind::BadSignature:
      return "manifest record signature is invalid";
    case Kind::OlderThanTicket:
      return "manifest record " + std::to_string(seq) + " is older than " +
             std::to_string(other_seq) + ", the one in the ticket";
    case Kind::DiffersFromTicket:
      return "manifest record " + std::to_string(seq) +
             " names a different manifest than the ticket with the same seq";
    case Kind::DiffersFromAccepted:
      return "manifest record " + std::to_string(seq) +
             " names a different manifest than the one already accepted with the same seq";
    case Kind::NotNewerThanAccepted:
      return "manifest record " + std::to_string(seq) + " is not newer than " +
             std::to_string(other_seq) + ", the latest already accepted";
  }
  return {};
}

// Version at 0, vorle id at 1 to 32, seq at 33 to 40, manifest hash at 41 to 72.
// decode_manifest_record reads by the same offsets.
std::array<std::uint8_t, 73> manifest_record_signed_part(const ManifestRecord& record) {
  std::array<std::uint8_t, 73> out{};
  out[0] = 1;
  std::copy(record.vorle_id.bytes.begin(), record.vorle_id.bytes.end(), out.begin() + 1);
  // Highest byte first: i = 0 shifts by 56 and i = 7 by 0, so seq 258 ends in the bytes 1, 2.
  for (int i = 0; i < 8; ++i) out[33 + i] = static_cast<std::uint8_t>(record.seq >> (56 - 8 * i));
  std::copy(record.manifest_hash.bytes.begin(), record.manifest_hash.bytes.end(),
            out.begin() + 41);
  return out;
}

SignedManifestRecord sign_manifest_record(const SigningKey& key, std::uint64_t seq,
                                          const blobs::Hash& manifest_hash) {
  SignedManifestRecord out;
  out.record.vorle_id.bytes = key.public_key();
  out.record.seq = seq;
  out.record.manifest_hash = manifest_hash;
  // Signed last, because the signature covers all three fields set above.
  out.signature = key.sign(signed_message(out.record));
  return out;
}

std::array<std::uint8_t, kManifestRecordBytes> encode_manifest_record(
    const SignedManifestRecord& record) {
  std::array<std::uint8_t, kManifestRecordBytes> out{};
  const auto part = manifest_record_signed_part(record.record);
  std::copy(part.begin(), part.end(), out.begin());
  // The 64 signature bytes follow the 73 signed ones, which gives 137.
  std::copy(record.signature.begin(), record.signature.end(), out.begin() + 73);
  return out;
}

std::expected<SignedManifestRecord, ManifestRecordError> decode_manifest_record(
    std::span<const std::uint8_t> bytes) {
  // The exact length is settled first, which keeps every fixed offset below within the input.
  if (bytes.size() != kManifestRecordBytes) {
    auto e = error(ManifestRecordError::Kind::WrongLength);
    e.length = bytes.size();
    return std::unexpected(e);
  }
  if (bytes[0] != 1) {
    auto e = error(ManifestRecordError::Kind::UnsupportedVersion);
    e.version = bytes[0];
    return std::unexpected(e);
  }
  auto id = vorle_id_from_bytes(bytes.subspan<1, 32>());
  if (!id) return std::unexpected(error(ManifestRecordError::Kind::InvalidVorleId));
  SignedManifestRecord out;
  out.record.vorle_id = *id;
  // Undoes the highest-byte-first layout: seq starts at 0, and final bytes 1, 2 give 1 * 256 + 2 =
  // 258.
  for (int i = 0; i < 8; ++i) out.record.seq = (out.record.seq << 8) | bytes[33 + i];
  std::copy_n(bytes.begin() + 41, 32, out.record.manifest_hash.bytes.begin());
  std::copy_n(bytes.begin() + 73, 64, out.signature.begin());
  return out;
}

std::expected<ManifestRecord, ManifestRecordError> accept_manifest_record(
    const SignedManifestRecord& signed_record, const VorleId& expected, const Ticket& ticket) {
  const ManifestRecord& record = signed_record.record;
  // Compared before the signature, so a record properly signed for another vorle is reported as
  // WrongVorle and not as a bad signature.
  if (record.vorle_id != expected) {
    return std::unexpected(error(ManifestRecordError::Kind::WrongVorle));
  }
  // The signed bytes are rebuilt from the decoded fields. That reproduces the sender's bytes
  // because the layout is fixed and decoding admits only version 1.
  if (!verify_strict(expected.bytes, signed_message(record), signed_record.signature)) {
    return std::unexpected(error(ManifestRecordError::Kind::BadSignature));
  }
  // The ticket's seq is a lower bound. With a ticket at seq 7, record 6 is refused, 7 passes only
  // with the ticket's own hash, and 8 passes with any hash.
  if (record.seq < ticket.seq) {
    auto e = error(ManifestRecordError::Kind::OlderThanTicket);
    e.seq = record.seq;
    e.other_seq = ticket.seq;
    return std::unexpected(e);
  }
  if (record.seq == ticket.seq && record.manifest_hash != ticket.manifest_hash) {
    auto e = error(ManifestRecordError::Kind::DiffersFromTicket);
    e.seq = record.seq;
    return std::unexpected(e);
  }
  return record;
}

// Expects a record that accept_manifest_record has returned, as no signature is checked here. It
// does not raise the floor; that is left to the caller.
std::expected<void, ManifestRecordError> check_record_floor(const ManifestRecord& record,
                                                            std::uint64_t floor_seq,
                                                            const blobs::Hash& floor_hash) {
  if (record.seq < floor_seq) {
    auto e = error(ManifestRecordError::Kind::NotNewerThanAccepted);
    e.seq = record.seq;
    e.other_seq = floor_seq;
    return std::unexpected(e);
  }
  // The same seq with the same hash passes, so receiving the latest accepted record again is no
  // error.
  if (record.seq == floor_seq && record.manifest_hash != floor_hash) {
    auto e = error(ManifestRecordError::Kind::DiffersFromAccepted);
    e.seq = record.seq;
    return std::unexpected(e);
  }
  return {};
}

}  // namespace brennoak::core
