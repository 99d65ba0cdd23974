// A receiver's report to the owner of a vorle: how far it has got, signed with the receiver's
// own reader key and sealed with XChaCha20-Poly1305 under a key derived from the vorle key.
// Pure functions apart from the random nonce of sealing; plain values; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ed25519/ed25519.h"
#include "core/ids/ids.h"

namespace brennoak::core {

inline constexpr std::size_t kMaxSealedReportBytes = 480;
// What the owner reads of one report request: the vorle id and a sealed report.
inline constexpr std::size_t kReportRequestLimit = 512;

enum class WaitReason : std::uint8_t { SenderAway = 0, NoRoom = 1, FolderMissing = 2, Other = 3 };
enum class ComputerKind : std::uint8_t { Macos = 0, Windows = 1, Linux = 2, Other = 3 };

// What the receiver is doing. `percent` counts only for Downloading, `reason` only for Waiting.
struct ReportState {
  enum class Kind : std::uint8_t {
    Downloading = 0,
    UpToDate = 1,
    Waiting = 2,
    Paused = 3,
    Forgotten = 4,
  };
  Kind kind = Kind::UpToDate;
  std::uint8_t percent = 0;
  WaitReason reason = WaitReason::Other;

  static ReportState downloading(std::uint8_t percent) {
    return {Kind::Downloading, percent, WaitReason::Other};
  }
  static ReportState up_to_date() { return {Kind::UpToDate, 0, WaitReason::Other}; }
  static ReportState waiting(WaitReason reason) { return {Kind::Waiting, 0, reason}; }
  static ReportState paused() { return {Kind::Paused, 0, WaitReason::Other}; }
  static ReportState forgotten() { return {Kind::Forgotten, 0, WaitReason::Other}; }

  bool operator==(const ReportState& o) const {
    if (kind != o.kind) return false;
    if (kind == Kind::Downloading) return percent == o.percent;
    if (kind == Kind::Waiting) return reason == o.reason;
    return true;
  }
};

// The words stored for each variant: "downloading", "up_to_date", "waiting", "paused",
// "forgotten"; "sender_away", "no_room", "folder_missing", "other"; "macos", "windows",
// "linux", "other".
std::string_view state_word(ReportState::Kind kind);
std::string_view wait_reason_word(WaitReason reason);
std::string_view computer_kind_word(ComputerKind kind);
std::optional<ReportState::Kind> state_from_word(std::string_view word);
std::optional<WaitReason> wait_reason_from_word(std::string_view word);
std::optional<ComputerKind> computer_kind_from_word(std::string_view word);

struct Report {
  std::uint64_t counter = 0;
  std::uint64_t seq = 0;
  ReportState state;
  bool everything = true;
  ComputerKind kind = ComputerKind::Linux;
  std::optional<std::string> name;  // passes valid_reader_name when present
  bool operator==(const Report&) const = default;
};

struct ReportError {
  enum class Kind : std::uint8_t {
    TooLong,
    Malformed,
    UnknownVersion,
    DoesNotOpen,
    BadSignature,
    BadName,
  };
  Kind kind;
  std::string message() const;
  bool operator==(const ReportError&) const = default;
};

struct OpenedReport {
  PublicKeyBytes reader_id{};
  Report report;
};

// The body in the compact encoding.
std::vector<std::uint8_t> encode_report_body(const Report& report);
// The body read back; Malformed for any decode fault or bytes left over.
std::expected<Report, ReportError> decode_report_body(std::span<const std::uint8_t> body);

// The signature context, 1, the vorle id and the body.
std::vector<std::uint8_t> report_signed_message(const VorleId& vorle_id,
                                                std::span<const std::uint8_t> body);

std::expected<std::vector<std::uint8_t>, ReportError> seal_report(
    const Report& report, const SigningKey& reader_key, const VorleId& vorle_id,
    std::span<const std::uint8_t, 32> vorle_key);

std::expected<OpenedReport, ReportError> open_report(std::span<const std::uint8_t> sealed,
                                                     const VorleId& vorle_id,
                                                     std::span<const std::uint8_t, 32> vorle_key);

}  // namespace brennoak::core
