/*
 * Fetches one signed manifest record from an owner over a connection of its own. fetch_record_from
 * dials, keeps the time budget and closes the connection; exchange does the stream work in
 * between; parse_record_response judges the bytes that came back without touching the network. A
 * failure to open the stream or write the id comes out as Interrupted, while a failed finish, a
 * failed read or a malformed answer comes out as Protocol.
 */
#include "core/transport/peer/record_fetch.h"

#include <algorithm>

#include "platform/runtime/select.h"

namespace brennoak::core::transport::peer {

namespace {

using runtime::Task;
using RecordResult = std::expected<SignedManifestRecord, TransportError>;

TransportError protocol(std::string text) { return TransportError(transport_error::Protocol{std::move(text)}); }

Task<RecordResult> exchange(net::Connection conn, VorleId vorle_id) {
  auto stream = co_await conn.open_bi();
  if (!stream) co_return std::unexpected(TransportError(transport_error::Interrupted{stream.error().message()}));
  auto written = co_await stream->send.write_all(vorle_id.bytes);
  if (!written) co_return std::unexpected(TransportError(transport_error::Interrupted{written.error().message()}));
  // The owner reads the request to its end, so until this side is finished it keeps waiting and
  // sends no answer.
  if (auto finished = stream->send.finish(); !finished) co_return std::unexpected(protocol("closed stream"));
  auto answer = co_await stream->recv.read_to_end(kRecordAnswerLimit);
  if (!answer) {
    if (answer.error().kind == net::PeerError::Kind::TooLong) co_return std::unexpected(protocol("stream too long"));
    co_return std::unexpected(protocol("read error: " + answer.error().message()));
  }
  co_return parse_record_response(*answer);
}

}  // namespace

// The first byte picks the case. After 0 the rest goes to the decoder, whose error becomes
// Protocol. 1 and 2 count only when they are the whole answer: the two bytes 01 00 fall through to
// the last return.
RecordResult parse_record_response(std::span<const std::uint8_t> answer) {
  if (answer.empty()) return std::unexpected(protocol("unexpected record response"));
  if (answer[0] == 0) {
    auto record = decode_manifest_record(answer.subspan(1));
    if (!record) return std::unexpected(protocol(record.error().message()));
    return *record;
  }
  if (answer.size() == 1 && answer[0] == 1) return std::unexpected(TransportError(transport_error::UnknownVorle{}));
  if (answer.size() == 1 && answer[0] == 2) return std::unexpected(TransportError(transport_error::NoRecord{}));
  return std::unexpected(protocol("unexpected record response"));
}

Task<RecordResult> fetch_record_from(net::Endpoint endpoint, net::EndpointAddr owner,
                                     VorleId vorle_id, std::chrono::milliseconds limit) {
  auto started = std::chrono::steady_clock::now();
  auto conn = co_await endpoint.connect(std::move(owner), kRecordAlpn);
  if (!conn) co_return std::unexpected(dial_error(conn.error()));
  // Time spent dialling counts against the limit: a 3 s dial out of 20 s leaves 17 s, and one that
  // overran leaves zero, never a negative wait.
  auto left = std::max<std::chrono::steady_clock::duration>(
      limit - (std::chrono::steady_clock::now() - started), std::chrono::steady_clock::duration::zero());
  auto result = co_await runtime::timeout(left, exchange(*conn, vorle_id));
  // Closed before the result is looked at, so a timeout and a failed exchange close the connection
  // too.
  conn->close(0, "done");
  // The outer result is the timeout's; the inner one is the exchange's own success or error.
  if (!result) co_return std::unexpected(TransportError(transport_error::Interrupted{kNoAnswerInTime}));
  co_return std::move(*result);
}

}  // namespace brennoak::core::transport::peer
