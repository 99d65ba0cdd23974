// The record and report values the store keeps: the signed manifest record (137 bytes), the
// reader's report, the reader-name rule and the Ed25519 point test the store applies to ids it
// reads back. Plain values and pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "blobs/hash/hash.h"
#include "core/ids/ids.h"

namespace brennoak::core::store {

// A version's announcement.
struct ManifestRecord {
  VorleId vorle_id;
  std::uint64_t seq = 0;
  blobs::Hash manifest_hash;
  auto operator<=>(const ManifestRecord&) const = default;
};

struct SignedManifestRecord {
  ManifestRecord record;
  std::array<std::uint8_t, 64> signature{};
  auto operator<=>(const SignedManifestRecord&) const = default;
};

inline constexpr std::size_t kManifestRecordSize = 137;

std::array<std::uint8_t, kManifestRecordSize> encode_manifest_record(
    const SignedManifestRecord& record);
// Reads the 137-byte form; the error is the record's own message ("manifest record has 136
// bytes, expected 137", "unsupported manifest record version 2", "manifest record has an
// invalid vorle id").
std::expected<SignedManifestRecord, std::string> decode_manifest_record(
    std::span<const std::uint8_t> bytes);

enum class WaitReason : std::uint8_t { SenderAway = 0, NoRoom = 1, FolderMissing = 2, Other = 3 };
enum class ComputerKind : std::uint8_t { Macos = 0, Windows = 1, Linux = 2, Other = 3 };

struct ReportState {
  struct Downloading {
    std::uint8_t percent;
    auto operator<=>(const Downloading&) const = default;
  };
  struct UpToDate {
    auto operator<=>(const UpToDate&) const = default;
  };
  struct Waiting {
    WaitReason reason;
    auto operator<=>(const Waiting&) const = default;
  };
  struct Paused {
    auto operator<=>(const Paused&) const = default;
  };
  struct Forgotten {
    auto operator<=>(const Forgotten&) const = default;
  };
  std::variant<Downloading, UpToDate, Waiting, Paused, Forgotten> value;
  bool operator==(const ReportState&) const = default;
};

struct Report {
  std::uint64_t counter = 0;
  std::uint64_t seq = 0;
  ReportState state;
  bool everything = true;
  ComputerKind kind = ComputerKind::Linux;
  std::optional<std::string> name;
  bool operator==(const Report&) const = default;
};

// A receiver's name for senders: not empty or white space only, at most 40 characters, none a
// control or invisible character. Text that is not UTF-8 fails.
bool valid_reader_name(std::string_view name);

// Whether 32 bytes decode to a point of the Ed25519 curve (the decoding of RFC 8032).
bool is_ed25519_point(std::span<const std::uint8_t, 32> bytes);

}  // namespace brennoak::core::store
