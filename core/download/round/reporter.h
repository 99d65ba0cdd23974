// The progress report to the owner: one sealed report of how far a running receiver has got,
// its counter taken from the database, sent over the report protocol and given up after 5 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/download/round/events.h"
#include "core/errors/receive_errors.h"
#include "core/report/report.h"
#include "core/store/sqlite/state_store.h"
#include "core/ticket/ticket.h"
#include "core/transport/peer/fetcher.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core::download {

struct ProgressReporter {
  Ticket vorle;
  const SigningKey* reader_key = nullptr;
  transport::peer::net::Endpoint endpoint;
  ComputerKind computer_kind = ComputerKind::Linux;
  std::shared_ptr<store::StateStore> store;
  runtime::Runtime* rt = nullptr;
  std::function<std::uint64_t()> now_ms;
  // The exchange's own limit; the report gives up after kReportTimeLimit either way.
  std::function<runtime::Task<std::expected<void, TransportError>>(std::vector<std::uint8_t>)> send;
};
inline constexpr std::chrono::seconds kReportTimeLimit{5};

enum class ReportOutcomeKind { Sent, TimedOut, SendFailed, SealFailed, StoreFailed };
struct ReportOutcome {
  ReportOutcomeKind kind = ReportOutcomeKind::Sent;
  std::string message;  // the failure's words
};

runtime::Task<ReportOutcome> reporter(const ProgressReporter& context, std::uint64_t seq, ReportState state);

}  // namespace brennoak::core::download
