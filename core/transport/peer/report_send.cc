/*
 * Delivers an already sealed report to a ticket's owner and, separately, reads from the state
 * database the values a report is built from. send_report builds the request, dials, runs exchange
 * within the time left and closes the connection. gather_report_inputs uses no network and stops
 * at the first store error.
 */
#include "core/transport/peer/report_send.h"

#include <algorithm>
#include <vector>

#include "core/report/report.h"
#include "core/transport/peer/owner_address.h"
#include "platform/runtime/select.h"

namespace brennoak::core::transport::peer {

namespace {

using runtime::Task;
using SendResult = std::expected<void, TransportError>;

TransportError interrupted(std::string text) {
  return TransportError(transport_error::Interrupted{std::move(text)});
}

Task<SendResult> exchange(net::Connection conn, std::vector<std::uint8_t> request) {
  auto stream = co_await conn.open_bi();
  if (!stream) co_return std::unexpected(interrupted(stream.error().message()));
  auto written = co_await stream->send.write_all(request);
  if (!written) co_return std::unexpected(interrupted(written.error().message()));
  if (auto finished = stream->send.finish(); !finished) {
    co_return std::unexpected(TransportError(transport_error::Protocol{"closed stream"}));
  }
  // Success is an end of stream with no bytes. With a limit of 0 a single byte counts as too long,
  // and an owner's reset surfaces as a read error; both end as Interrupted.
  auto answer = co_await stream->recv.read_to_end(0);
  if (!answer) {
    if (answer.error().kind == net::PeerError::Kind::TooLong) co_return std::unexpected(interrupted("stream too long"));
    co_return std::unexpected(interrupted("read error: " + answer.error().message()));
  }
  co_return SendResult{};
}

}  // namespace

Task<SendResult> send_report(net::Endpoint endpoint, const Ticket& ticket,
                             std::span<const std::uint8_t> sealed, std::chrono::milliseconds limit) {
  // A ticket that yields no owner address fails here, before anything is dialled.
  auto owner = owner_address(ticket);
  if (!owner) co_return std::unexpected(owner.error());
  // Copied before the first suspension: the caller's bytes need not outlive it.
  std::vector<std::uint8_t> request(ticket.vorle_id.bytes.begin(), ticket.vorle_id.bytes.end());
  // Decided before the dial but reported after it; the oversized bytes are never copied into the
  // request.
  bool too_long = sealed.size() > kMaxSealedReportBytes;
  if (!too_long) request.insert(request.end(), sealed.begin(), sealed.end());
  auto started = std::chrono::steady_clock::now();
  auto conn = co_await endpoint.connect(std::move(*owner), kReportAlpn);
  if (!conn) co_return std::unexpected(dial_error(conn.error()));
  SendResult result;
  // No stream is opened for an oversized report, yet this path still reaches the close below.
  if (too_long) {
    result = std::unexpected(TransportError(transport_error::Protocol{"a report is too long"}));
  } else {
    // The exchange gets what the dial left over: after a 5 s dial, 15 s of the default 20 s.
    auto left = std::max<std::chrono::steady_clock::duration>(
        limit - (std::chrono::steady_clock::now() - started), std::chrono::steady_clock::duration::zero());
    auto sent = co_await runtime::timeout(left, exchange(*conn, std::move(request)));
    result = sent ? std::move(*sent) : SendResult(std::unexpected(interrupted(kNoAnswerInTime)));
  }
  conn->close(0, "done");
  co_return result;
}

std::expected<ReportInputs, store::StoreError> gather_report_inputs(store::StateStore& state,
                                                                    const VorleId& vorle_id,
                                                                    std::uint64_t now_ms) {
  ReportInputs out;
  // Taken first, so if a later read fails the number is already used up. A retry gets a new one,
  // and the counters that reach an owner may have gaps.
  auto counter = state.next_report_counter(vorle_id, now_ms);
  if (!counter) return std::unexpected(counter.error());
  out.counter = *counter;
  auto left_out = state.left_out_names(vorle_id);
  if (!left_out) return std::unexpected(left_out.error());
  out.everything = left_out->empty();
  // A name that was never set is not an error: it comes back as an empty optional.
  auto name = state.read_receiver_name();
  if (!name) return std::unexpected(name.error());
  out.name = std::move(*name);
  return out;
}

}  // namespace brennoak::core::transport::peer
