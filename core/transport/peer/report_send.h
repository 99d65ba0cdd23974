// The receiver's side of the report protocol "brennoak/report/1": one connection per report,
// the vorle id and the sealed report written in one piece and finished, and an empty answer
// awaited; and the three values every report takes from the state database. Any task for
// send_report (it spawns nothing); gather_report_inputs blocks and belongs on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "core/errors/receive_errors.h"
#include "core/transport/peer/mod.h"
#include "core/store/sqlite/state_store.h"
#include "core/ticket/ticket.h"
#include "core/transport/peer/record_fetch.h"
#include "platform/peer/peer.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core::transport::peer {

// Sends the sealed report (at most 480 bytes; a longer one fails Protocol "a report is too
// long" after the dial) to the ticket's owner. Past the dial the connection is always closed
// with 0 "done"; an exchange that outlasts `limit` from the dial's start ends Interrupted "the
// owner did not answer in time".
runtime::Task<std::expected<void, TransportError>> send_report(
    net::Endpoint endpoint, const Ticket& ticket, std::span<const std::uint8_t> sealed,
    std::chrono::milliseconds limit = kExchangeTimeLimit);

struct ReportInputs {
  std::uint64_t counter = 0;
  bool everything = true;
  std::optional<std::string> name;
};

// The next report counter (spent even when a later step fails), whether nothing is left out,
// and the receiver's name.
std::expected<ReportInputs, store::StoreError> gather_report_inputs(store::StateStore& state,
                                                                    const VorleId& vorle_id,
                                                                    std::uint64_t now_ms);

}  // namespace brennoak::core::transport::peer
