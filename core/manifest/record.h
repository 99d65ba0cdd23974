// The signed manifest record: a version's announcement (vorle id, sequence number, manifest
// hash) signed with the vorle's Ed25519 key, stored and sent only in its fixed 137-byte form.
// Pure functions and plain values; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "blobs/hash/hash.h"
#include "core/ed25519/ed25519.h"
#include "core/ids/ids.h"

namespace brennoak::core {

struct Ticket;

inline constexpr std::size_t kManifestRecordBytes = 137;

struct ManifestRecord {
  VorleId vorle_id;
  std::uint64_t seq = 0;
  blobs::Hash manifest_hash;
  bool operator==(const ManifestRecord&) const = default;
};

struct SignedManifestRecord {
  ManifestRecord record;
  SignatureBytes signature{};
  bool operator==(const SignedManifestRecord&) const = default;
};

struct ManifestRecordError {
  enum class Kind : std::uint8_t {
    WrongLength,
    UnsupportedVersion,
    InvalidVorleId,
    WrongVorle,
    BadSignature,
    OlderThanTicket,
    DiffersFromTicket,
    DiffersFromAccepted,
    NotNewerThanAccepted,
  };
  Kind kind;
  std::size_t length = 0;        // WrongLength
  std::uint8_t version = 0;      // UnsupportedVersion
  std::uint64_t seq = 0;         // the record's seq, for the last four
  std::uint64_t other_seq = 0;   // OlderThanTicket: the ticket's; NotNewerThanAccepted: the floor's

  std::string message() const;
  bool operator==(const ManifestRecordError&) const = default;
};

// Cannot fail; the record's vorle id is the key's public key.
SignedManifestRecord sign_manifest_record(const SigningKey& key, std::uint64_t seq,
                                          const blobs::Hash& manifest_hash);

std::array<std::uint8_t, kManifestRecordBytes> encode_manifest_record(
    const SignedManifestRecord& record);

// WrongLength, UnsupportedVersion or InvalidVorleId; the signature is not examined.
std::expected<SignedManifestRecord, ManifestRecordError> decode_manifest_record(
    std::span<const std::uint8_t> bytes);

// Verifies the record strictly against the vorle the receiver expects and the ticket's
// version. Keeps no state.
std::expected<ManifestRecord, ManifestRecordError> accept_manifest_record(
    const SignedManifestRecord& record, const VorleId& expected, const Ticket& ticket);

// The receiver's comparison of an accepted record with its record floor (the highest seq
// accepted so far and its manifest hash): a lower seq, or the same seq naming another manifest,
// is refused.
std::expected<void, ManifestRecordError> check_record_floor(const ManifestRecord& record,
                                                            std::uint64_t floor_seq,
                                                            const blobs::Hash& floor_hash);

// The 73 bytes that are signed after the record context: version, vorle id, seq, hash.
std::array<std::uint8_t, 73> manifest_record_signed_part(const ManifestRecord& record);

}  // namespace brennoak::core
