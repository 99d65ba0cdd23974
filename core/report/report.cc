/*
 * Converts a report to bytes and back, builds the message its signature covers, and maps its enums
 * to words and from them. The encoder and the decoder go through the same fields in the same
 * order, so a change to one needs the same change in the other. Enum values serve both as the
 * numbers written in the body and as indexes into the word tables, which ties the order of each
 * table to its enum.
 */
#include "core/report/report.h"

#include "platform/encoding/compact.h"

namespace brennoak::core {
namespace {

// A word's position is its enum value: "waiting" stands at index 2 because Kind::Waiting is 2. A
// new variant needs its word at the matching index, and reordering a table would change the
// meaning of words already stored.
constexpr std::string_view kStateWords[] = {"downloading", "up_to_date", "waiting", "paused",
                                            "forgotten"};
constexpr std::string_view kReasonWords[] = {"sender_away", "no_room", "folder_missing", "other"};
constexpr std::string_view kKindWords[] = {"macos", "windows", "linux", "other"};

// Looks for an exact match and turns its index back into the enum, so "paused" gives index 3 and
// Kind::Paused, while "Paused" gives none. The table's size is deduced, so a longer table needs no
// change here.
template <class T, std::size_t N>
std::optional<T> from_word(const std::string_view (&words)[N], std::string_view word) {
  for (std::size_t i = 0; i < N; ++i)
    if (words[i] == word) return static_cast<T>(i);
  return std::nullopt;
}

// 36 bytes, used for nothing but report signatures.
constexpr std::string_view kReportSignatureContext = "brennoak reader report signature v1:";
// The size leaves out the literal's closing null. The text goes into each signed message, so
// changing it changes the bytes that signatures are made over.
static_assert(kReportSignatureContext.size() == 36);

std::unexpected<ReportError> malformed() {
  return std::unexpected(ReportError{ReportError::Kind::Malformed});
}

}  // namespace

// The value is used directly as an index, so it must be one of the enum's named kinds. The two
// functions below have the same precondition.
std::string_view state_word(ReportState::Kind kind) {
  return kStateWords[static_cast<std::size_t>(kind)];
}
std::string_view wait_reason_word(WaitReason reason) {
  return kReasonWords[static_cast<std::size_t>(reason)];
}
std::string_view computer_kind_word(ComputerKind kind) {
  return kKindWords[static_cast<std::size_t>(kind)];
}
std::optional<ReportState::Kind> state_from_word(std::string_view word) {
  return from_word<ReportState::Kind>(kStateWords, word);
}
std::optional<WaitReason> wait_reason_from_word(std::string_view word) {
  return from_word<WaitReason>(kReasonWords, word);
}
std::optional<ComputerKind> computer_kind_from_word(std::string_view word) {
  return from_word<ComputerKind>(kKindWords, word);
}

std::string ReportError::message() const {
  switch (kind) {
    case Kind::TooLong:
      return "a report is longer than " + std::to_string(kReportRequestLimit) + " bytes";
    case Kind::Malformed:
      return "a report is cut short or not well formed";
    case Kind::UnknownVersion:
      return "a report of an unknown version";
    case Kind::DoesNotOpen:
      return "a report does not open with this vorle's key";
    case Kind::BadSignature:
      return "a report's signature does not hold";
    case Kind::BadName:
      return "a report's name is too long or has characters a name may not have";
  }
  // Reached only when kind holds a value outside the enum, since each named kind returns above.
  return {};
}

// Percent is written only for Downloading and the reason only for Waiting. For an up-to-date
// report, the everything flag therefore comes straight after the kind, and the decoder must know
// the kind before it can tell what follows.
std::vector<std::uint8_t> encode_report_body(const Report& report) {
  std::vector<std::uint8_t> out;
  encoding::encode_varint(out, report.counter);
  encoding::encode_varint(out, report.seq);
  encoding::encode_varint(out, static_cast<std::uint64_t>(report.state.kind));
  if (report.state.kind == ReportState::Kind::Downloading) out.push_back(report.state.percent);
  if (report.state.kind == ReportState::Kind::Waiting)
    encoding::encode_varint(out, static_cast<std::uint64_t>(report.state.reason));
  encoding::encode_bool(out, report.everything);
  encoding::encode_varint(out, static_cast<std::uint64_t>(report.kind));
  if (report.name) {
    // This byte tells the decoder whether a text follows; it is read back by r.option().
    out.push_back(1);
    encoding::encode_text(out, *report.name);
  } else {
    out.push_back(0);
  }
  return out;
}

std::expected<Report, ReportError> decode_report_body(std::span<const std::uint8_t> body) {
  encoding::CompactReader r(body);
  Report report;
  auto counter = r.varint64();
  if (!counter) return malformed();
  auto seq = r.varint64();
  if (!seq) return malformed();
  // 5 is the number of ReportState kinds, 0 to 4. The 4 passed further down is likewise the number
  // of wait reasons and of computer kinds, and these counts must grow with their enums.
  auto state = r.variant(5);
  if (!state) return malformed();
  report.counter = *counter;
  report.seq = *seq;
  report.state.kind = static_cast<ReportState::Kind>(*state);
  if (report.state.kind == ReportState::Kind::Downloading) {
    auto percent = r.byte();
    if (!percent) return malformed();
    report.state.percent = *percent;
  } else if (report.state.kind == ReportState::Kind::Waiting) {
    auto reason = r.variant(4);
    if (!reason) return malformed();
    report.state.reason = static_cast<WaitReason>(*reason);
  }
  auto everything = r.boolean();
  if (!everything) return malformed();
  report.everything = *everything;
  auto kind = r.variant(4);
  if (!kind) return malformed();
  report.kind = static_cast<ComputerKind>(*kind);
  auto has_name = r.option();
  if (!has_name) return malformed();
  if (*has_name) {
    auto name = r.text();
    if (!name) return malformed();
    report.name = std::move(*name);
  }
  // Without this check, a body with extra bytes at its end would read as the same report as the
  // body without them.
  if (r.remaining() != 0) return malformed();
  return report;
}

// The context fills offsets 0 to 35 and the byte 1 is at 36, so the vorle id starts at 37 and the
// body follows it. With the id included, a signature made for one vorle does not hold for the same
// body under another. Signing and checking must build exactly these bytes.
std::vector<std::uint8_t> report_signed_message(const VorleId& vorle_id,
                                                std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> msg(kReportSignatureContext.begin(), kReportSignatureContext.end());
  msg.push_back(1);
  msg.insert(msg.end(), vorle_id.bytes.begin(), vorle_id.bytes.end());
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

}  // namespace brennoak::core
