/*
 * Runs the report loop against a state store, with reports from fresh reader keys. A test builds
 * its reports and passes them to keep, which queues them all, closes the queue and blocks until
 * the loop ends. Closing the queue is what lets the loop return. The test then checks the count,
 * the stored rows or the log.
 */
#include "core/share/reports.h"

#include "core/report/report.h"
#include "core/share/share_test_support.h"

namespace brennoak::core::share {
namespace {

class ReportsTest : public testing::ShareTest {
 protected:
  SealedReport sealed(const SigningKey& reader, std::uint64_t counter, ReportState state,
                      const VorleId& vorle, const std::array<std::uint8_t, 32>& key) {
    Report r;
    r.counter = counter;
    r.seq = 7;
    r.state = state;
    auto s = seal_report(r, reader, vorle, key);
    EXPECT_TRUE(s);
    return *s;
  }
  // Feeds the reports, closes the queue, runs the loop to its end; answers the stored count.
  int keep(std::vector<SealedReport> reports) {
    auto [tx, rx] = runtime::unbounded_channel<SealedReport>();
    for (auto& r : reports) EXPECT_TRUE(tx.try_send(std::move(r)));
    { auto done = std::move(tx); }
    int stored = 0;
    // Uses the locals by reference; run blocks until the loop is done, so they outlive it and
    // stored is read afterwards.
    auto task = [&]() -> runtime::Task<void> {
      std::function<void()> on_stored = [&] { ++stored; };
      std::shared_ptr<store::StateStore> store = store_;
      std::shared_ptr<const Clock> clock = clock_;
      co_await keep_reader_reports(rx, rt_->blocking_pool(), std::move(store), std::move(clock),
                                   id_, vorle_key_, std::move(on_stored));
    };
    run(task());
    return stored;
  }
  std::size_t readers() { return store_->reader_reports(id_, clock_->now_ms())->size(); }
};

// Counter 5 is stored first, so 4 loses: one callback, one row. Losing is an outcome and not an
// error, hence no log line.
TEST_F(ReportsTest, AHigherCounterWinsAndOnlyStoredReportsAreTold) {
  auto reader = new_signing_key();
  store::testing::LogCapture logs;
  EXPECT_EQ(keep({sealed(reader, 5, ReportState{}, id_, vorle_key_),
                  sealed(reader, 4, ReportState{}, id_, vorle_key_)}),
            1);
  auto rows = *store_->reader_reports(id_, clock_->now_ms());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].counter, 5u);
  EXPECT_TRUE(logs.with_message("a reader's report was not kept").empty());
}

// One report for another vorle, one sealed under a key of 9s instead of the fixture's 0x42 bytes,
// and three raw bytes: none of them ends the loop.
TEST_F(ReportsTest, ReportsThatDoNotOpenAreDroppedWithADebugLine) {
  auto reader = new_signing_key();
  std::array<std::uint8_t, 32> other_key{};
  other_key.fill(9);
  store::testing::LogCapture logs;
  EXPECT_EQ(keep({sealed(reader, 1, ReportState{}, store::testing::new_vorle_id(), vorle_key_),
                  sealed(reader, 2, ReportState{}, id_, other_key), SealedReport{1, 2, 3}}),
            0);
  EXPECT_EQ(readers(), 0u);
  auto lines = logs.with_message("a reader's report was not kept");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, "DEBUG");
}

// The reader is fresh and has no row, so there is nothing to forget and no callback.
TEST_F(ReportsTest, AForgottenReportFromAnUnknownReaderChangesNothing) {
  ReportState forgotten;
  forgotten.kind = ReportState::Kind::Forgotten;
  EXPECT_EQ(keep({sealed(new_signing_key(), 3, forgotten, id_, vorle_key_)}), 0);
  EXPECT_EQ(readers(), 0u);
}

}  // namespace
}  // namespace brennoak::core::share
