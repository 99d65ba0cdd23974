/*
 * Decides what a request's bytes mean, with no stream or lock involved. Both protocols begin with
 * the vorle's id: record_answer wants exactly the id and builds the reply, while report_of_request
 * wants the id plus at least one more byte and returns that remainder.
 */
#include "core/transport/peer/requests/requests.h"

#include <algorithm>

namespace brennoak::core::transport::peer {

std::vector<std::uint8_t> record_answer(const VorleId& vorle_id,
                                        const std::optional<SignedManifestRecord>& record,
                                        std::span<const std::uint8_t> request) {
  // The sizes are compared first because std::equal takes its length from the request alone and
  // would read past the id on a longer one.
  const bool ours = request.size() == vorle_id.bytes.size() &&
                    std::equal(request.begin(), request.end(), vorle_id.bytes.begin());
  if (!ours) return {1};
  if (!record) return {2};
  auto bytes = encode_manifest_record(*record);
  std::vector<std::uint8_t> out;
  out.reserve(1 + bytes.size());
  out.push_back(0);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

std::uint64_t ReportRefusal::code() const { return kind == Kind::TooLong ? 2 : 1; }

std::string_view ReportRefusal::message() const {
  return kind == Kind::TooLong ? "a request on the report protocol was too long"
                               : "a request on the report protocol not for this vorle";
}

std::expected<std::span<const std::uint8_t>, ReportRefusal> report_of_request(
    const VorleId& vorle_id, std::span<const std::uint8_t> request) {
  if (request.size() > kMaxReportRequest) {
    return std::unexpected(ReportRefusal{ReportRefusal::Kind::TooLong});
  }
  const std::size_t id_size = vorle_id.bytes.size();
  // An id with nothing after it is refused too: with a 32-byte id, 33 bytes is the shortest
  // request accepted. The size test also keeps std::equal from reading beyond a short request.
  if (request.size() <= id_size ||
      !std::equal(vorle_id.bytes.begin(), vorle_id.bytes.end(), request.begin())) {
    return std::unexpected(ReportRefusal{ReportRefusal::Kind::NotForThisVorle});
  }
  // A view into the request, not a copy, so the caller must keep those bytes alive while using it.
  return request.subspan(id_size);
}

}  // namespace brennoak::core::transport::peer
