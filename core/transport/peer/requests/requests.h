// The requests readers send on the record protocol "brennoak/record/1" and the report protocol
// "brennoak/report/1", read apart from their streams: the servers call these on the bytes they
// read, and so do the fuzz targets. Plain functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/ids/ids.h"
#include "core/manifest/record.h"

namespace brennoak::core::transport::peer {

// The longest report request the owner reads: the vorle's id and the sealed report.
inline constexpr std::size_t kMaxReportRequest = 512;
// The longest record request the owner reads: a vorle's id. A longer one gets no answer.
inline constexpr std::size_t kRecordRequestLimit = 32;

// The record protocol's answer: 00 and the 137-byte record when the request is exactly the
// vorle's id and a record is held; 02 when it is the id and none is held yet; 01 for any other
// request (the server answers none longer than kRecordRequestLimit).
std::vector<std::uint8_t> record_answer(const VorleId& vorle_id,
                                        const std::optional<SignedManifestRecord>& record,
                                        std::span<const std::uint8_t> request);

// Why a report request is refused, with the code its stream is reset with.
struct ReportRefusal {
  enum class Kind : std::uint8_t { NotForThisVorle, TooLong };
  Kind kind;
  // 1 not for this vorle, 2 too long
  std::uint64_t code() const;
  // "a request on the report protocol not for this vorle" / "... was too long"
  std::string_view message() const;
};

// The sealed report a whole report request carries after the vorle's id (a part of `request`).
// At most kMaxReportRequest bytes in all, and something after an id that is this vorle's.
std::expected<std::span<const std::uint8_t>, ReportRefusal> report_of_request(
    const VorleId& vorle_id, std::span<const std::uint8_t> request);

}  // namespace brennoak::core::transport::peer
