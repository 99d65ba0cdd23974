/*
 * Sends one progress report in steps, ending at the first failure with that step's own outcome
 * kind and words. The report's inputs are gathered from the database in a blocking job, then the
 * report is filled in, sealed and sent.
 */
#include "core/download/round/reporter.h"

#include <utility>

#include "core/download/round/blocking.h"
#include "core/transport/peer/report_send.h"
#include "platform/runtime/select.h"

namespace brennoak::core::download {

namespace tp = transport::peer;
using runtime::Task;

Task<ReportOutcome> reporter(const ProgressReporter& c, std::uint64_t seq, ReportState state) {
  auto store = c.store;
  const VorleId id = c.vorle.vorle_id;
  const std::uint64_t now = c.now_ms ? c.now_ms() : 0;
  // The job holds its own share of the store and copies of the id and time, so it needs nothing
  // from this coroutine's frame.
  auto job = [store, id, now]() -> std::expected<tp::ReportInputs, DownloadError> {
    auto r = tp::gather_report_inputs(*store, id, now);
    if (!r) return std::unexpected(DownloadError(r.error()));
    return *r;
  };
  auto inputs = co_await blocking(*c.rt, std::move(job));
  if (!inputs) co_return ReportOutcome{ReportOutcomeKind::StoreFailed, inputs.error().message()};
  Report report;
  report.counter = inputs->counter;
  report.seq = seq;
  report.state = state;
  report.everything = inputs->everything;
  report.kind = c.computer_kind;
  report.name = inputs->name;
  auto sealed = seal_report(report, *c.reader_key, id, c.vorle.vorle_key);
  if (!sealed) co_return ReportOutcome{ReportOutcomeKind::SealFailed, sealed.error().message()};
  Task<std::expected<void, TransportError>> send =
      c.send ? c.send(std::move(*sealed)) : tp::send_report(c.endpoint, c.vorle, *sealed);
  // Only the send runs against the limit; gathering and sealing are done by now. The result has
  // two layers: the outer is empty when time ran out, the inner carries the send's own error.
  auto done = co_await runtime::timeout(std::chrono::duration_cast<Clock::duration>(kReportTimeLimit), std::move(send));
  if (!done) co_return ReportOutcome{ReportOutcomeKind::TimedOut, "the report was not sent in time"};
  if (!*done) co_return ReportOutcome{ReportOutcomeKind::SendFailed, done->error().message()};
  co_return ReportOutcome{ReportOutcomeKind::Sent, {}};
}

}  // namespace brennoak::core::download
