/*
 * Takes sealed reports off a queue one at a time, opens them, stores them through the blocking
 * pool and calls back for those that were Stored. A report that fails to open or store costs a
 * debug line and the loop goes on. queue and pool are held by reference and must outlive the
 * coroutine.
 */
#include "core/share/reports.h"

#include "core/report/report.h"
#include "core/share/blocking.h"
#include "platform/log/log.h"

namespace brennoak::core::share {
namespace {
constexpr const char* kReportsTarget = "brennoak_core::share::reports";
}

runtime::Task<void> keep_reader_reports(runtime::Receiver<SealedReport>& queue,
                                        runtime::BlockingPool& pool,
                                        std::shared_ptr<store::StateStore> store,
                                        std::shared_ptr<const Clock> clock, VorleId vorle_id,
                                        std::array<std::uint8_t, 32> vorle_key,
                                        std::function<void()> on_stored) {
  for (;;) {
    auto sealed = co_await queue.recv();
    if (!sealed) co_return;
    auto opened = open_report(*sealed, vorle_id, vorle_key);
    if (!opened) {
      log::debug(kReportsTarget, "a reader's report was not kept", {{"error", opened.error().message()}});
      continue;
    }
    const std::uint64_t now = clock->now_ms();
    // Runs on the pool, so it owns its report and shares the store.
    auto put = [store, vorle_id, reader = store::ReaderId(opened->reader_id),
                report = std::move(opened->report), now] {
      return store->put_reader_report(vorle_id, reader, report, now);
    };
    auto outcome = co_await blocking(pool, std::move(put));
    if (!outcome) {
      log::debug(kReportsTarget, "a reader's report was not kept", {{"error", outcome.error().message()}});
      continue;
    }
    // Another outcome, such as a counter that is not higher, passes without a log line; on_stored
    // may be empty.
    if (*outcome == store::ReportOutcome::Stored && on_stored) on_stored();
  }
}

}  // namespace brennoak::core::share
