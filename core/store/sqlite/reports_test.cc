/*
 * Exercises the reader report part of the store against one owned vorle that SetUp adds. The tests
 * send reports through put and look at the result through list, which leaves out hidden and old
 * rows; where those matter, they count or damage the rows of reader_reports with raw SQL. The time
 * is an argument of every put and list, so a test moves ahead by 30 or 91 days without waiting.
 * Between them the tests fix the counter order, the 90-day retention, the limit of 200 readers,
 * the input checks and the decoding of stored rows.
 */
#include <gtest/gtest.h>

#include "core/store/sqlite/store_test_support.h"

namespace brennoak::core::store {
namespace {

using namespace store::testing;

// Milliseconds in a day: 24 * 60 * 60 * 1000 = 86,400,000.
constexpr std::uint64_t kDay = 86'400'000;
// Day 1000 rather than 0, so that a test can go back 90 days without the unsigned time wrapping.
constexpr std::uint64_t kNow = 1'000 * kDay;

ReaderId reader(std::uint8_t n) {
  ReaderId r{};
  r[0] = n;
  return r;
}
// Writes n with the high byte first, so ids sort in the order of n: 500 is 0x01F4 and gives bytes
// 01 F4. The tie between reader_n(0) and reader_n(1) relies on this order. The ids overlap with
// those of reader(): reader(1) equals reader_n(256).
ReaderId reader_n(int n) {
  ReaderId r{};
  r[0] = static_cast<std::uint8_t>(n >> 8);
  r[1] = static_cast<std::uint8_t>(n);
  return r;
}

// The seq stays 3 whatever the counter is, so the outcomes Stored and Old in these tests come from
// the counter alone.
Report report(std::uint64_t counter, ReportState state = ReportState::up_to_date()) {
  Report r;
  r.counter = counter;
  r.seq = 3;
  r.state = state;
  return r;
}

class StoredReportsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    id_ = add_owned();
  }
  // For reports that the store must accept without an error; Old and Full are ordinary outcomes
  // here. Tests that expect a StoreError call store_ directly.
  ReportOutcome put(const ReaderId& r, const Report& rep, std::uint64_t at) {
    return ok(store_->put_reader_report(id_, r, rep, at));
  }
  std::vector<ReaderReportRow> list(std::uint64_t now = kNow) {
    return ok(store_->reader_reports(id_, now));
  }
  VorleId id_;
};

// Counter 5 is stored, then 5 again and 4 are both Old, and 6 is stored. An Old report leaves the
// row as it was, including its received time.
TEST_F(StoredReportsTest, FirstReportThenNewerOnesAndRepeatsThatChangeNothing) {
  Report first = report(5, ReportState::downloading(42));
  first.name = "Ann";
  first.kind = ComputerKind::Macos;
  first.everything = false;
  EXPECT_EQ(put(reader(1), first, kNow), ReportOutcome::Stored);
  auto rows = list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (ReaderReportRow{reader(1), 5, 3, ReportState::downloading(42), false,
                                      ComputerKind::Macos, "Ann", kNow, kNow}));
  EXPECT_EQ(put(reader(1), first, kNow + 1), ReportOutcome::Old);
  EXPECT_EQ(put(reader(1), report(4), kNow + 2), ReportOutcome::Old);
  EXPECT_EQ(list()[0].received_ms, kNow);
  EXPECT_EQ(put(reader(1), report(6, ReportState::waiting(WaitReason::NoRoom)), kNow + 3 * kDay),
            ReportOutcome::Stored);
  rows = list(kNow + 3 * kDay);
  // A newer report keeps first_ms and moves received_ms, so the two are now three days apart.
  EXPECT_EQ(rows[0].first_ms, kNow);
  EXPECT_EQ(rows[0].received_ms, kNow + 3 * kDay);
  EXPECT_EQ(rows[0].state, ReportState::waiting(WaitReason::NoRoom));
  // The report with counter 6 carried no name, and "Ann" is gone: a newer report replaces the
  // whole content and does not merge with the old one.
  EXPECT_EQ(rows[0].name, std::nullopt);
}

TEST_F(StoredReportsTest, ReaderSilentForNinetyDaysStartsOver) {
  ASSERT_EQ(put(reader(1), report(1), kNow), ReportOutcome::Stored);
  ASSERT_EQ(put(reader(2), report(1), kNow), ReportOutcome::Stored);
  ASSERT_TRUE(ok(store_->hide_reader(id_, reader(2))));
  // One day past the 90-day limit. Without the retention step the repeated counter 1 would be Old.
  std::uint64_t later = kNow + 91 * kDay;
  // The retention step drops the old row: even a lower counter is new again.
  EXPECT_EQ(put(reader(1), report(1), later), ReportOutcome::Stored);
  auto rows = list(later);
  ASSERT_EQ(rows.size(), 1u);
  // A first_ms of later, not kNow, shows that the row was made anew and not updated.
  EXPECT_EQ(rows[0].first_ms, later);
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM reader_reports"), 1);  // the hidden one went too
}

TEST_F(StoredReportsTest, ForgottenReportsHideTheReaderAndNewerReportsBringItBack) {
  ASSERT_EQ(put(reader(1), report(1), kNow), ReportOutcome::Stored);
  // A forgotten report is stored like any newer one, but its row is then hidden from the listing.
  EXPECT_EQ(put(reader(1), report(2, ReportState::forgotten()), kNow + 1), ReportOutcome::Stored);
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(put(reader(1), report(2), kNow + 2), ReportOutcome::Old);  // its counter stayed
  // A reader without a row has nothing to hide, so no row is made for it; the count of 1 below is
  // the hidden row of reader(1).
  EXPECT_EQ(put(reader(9), report(1, ReportState::forgotten()), kNow),
            ReportOutcome::NothingToForget);
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM reader_reports"), 1);
  EXPECT_EQ(put(reader(1), report(3, ReportState::paused()), kNow + 3), ReportOutcome::Stored);
  ASSERT_EQ(list().size(), 1u);
  ASSERT_TRUE(ok(store_->hide_all_readers(id_)));
  EXPECT_TRUE(list().empty());
  // Hiding a reader or a vorle that the store does not know succeeds and is no error.
  ASSERT_TRUE(ok(store_->hide_reader(id_, reader(77))));
  ASSERT_TRUE(ok(store_->hide_all_readers(new_vorle_id())));
}

TEST_F(StoredReportsTest, AtMostTwoHundredReadersAndWhoMakesRoom) {
  // 200 readers, all younger than 30 days; reader_n(0) and reader_n(1) oldest, tied.
  for (int i = 0; i < 200; ++i) {
    // Readers 0 and 1 arrive at kNow, reader 2 at kNow + 3 and reader 199 at kNow + 200, so no
    // other reader is as old as the first two.
    ASSERT_EQ(put(reader_n(i), report(1), kNow + (i < 2 ? 0 : 1 + i)), ReportOutcome::Stored);
  }
  std::uint64_t at = kNow + 10 * kDay;
  EXPECT_EQ(put(reader_n(500), report(1), at), ReportOutcome::Full);
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM reader_reports"), 200);

  // A hidden row makes room, whatever its age.
  ASSERT_TRUE(ok(store_->hide_reader(id_, reader_n(150))));
  // The same report that was Full a moment ago now fits, because the row of reader 150 is deleted
  // to make room.
  EXPECT_EQ(put(reader_n(500), report(1), at), ReportOutcome::Stored);
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM reader_reports WHERE reader_id = ?1",
                         {raw_blob(reader_n(150))}),
            0);

  // A visible reader silent for 30 days goes first, even with a hidden row there; of two
  // equally old ones the smaller id.
  ASSERT_TRUE(ok(store_->hide_reader(id_, reader_n(160))));
  // Readers 0 and 1 are now exactly 30 days old, which already counts as silent. Reader 2 is 3 ms
  // short of it and does not qualify.
  std::uint64_t month = kNow + 30 * kDay;
  EXPECT_EQ(put(reader_n(501), report(1), month), ReportOutcome::Stored);
  // Counts with raw SQL because list would leave out the hidden row of reader 160.
  auto count = [&](int n) {
    return raw().scalar("SELECT count(*) FROM reader_reports WHERE reader_id = ?1",
                        {raw_blob(reader_n(n))});
  };
  EXPECT_EQ(count(0), 0);
  EXPECT_EQ(count(1), 1);
  EXPECT_EQ(count(160), 1);
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM reader_reports"), 200);
}

TEST_F(StoredReportsTest, ChecksBeforeAnyStatement) {
  struct Case {
    Report rep;
    std::uint64_t at;
    std::string message;
  };
  Report big_seq = report(1);
  // 2^63 is one more than the largest signed 64-bit integer, which is the widest integer SQLite
  // stores.
  big_seq.seq = big_seq.counter = 1ull << 63;
  Report big_counter = report(1ull << 63);
  Report hundred = report(1, ReportState::downloading(100));
  Report long_name = report(1);
  long_name.name = std::string(41, 'n');
  // A counter that is too large is reported with the same "seq" wording as a seq. The refused 100
  // percent has its counterpart in the 99 percent that is stored after the loop.
  const Case cases[] = {
      {big_seq, kNow, "seq 9223372036854775808 is too large to store"},
      {big_counter, kNow, "seq 9223372036854775808 is too large to store"},
      {report(1), 1ull << 63, "time 9223372036854775808 ms is too large to store"},
      {hundred, kNow, "inconsistent data: a percent is below 100"},
      {long_name, kNow, "inconsistent data: a reader's name breaks the rules"},
  };
  for (const auto& c : cases) {
    auto r = store_->put_reader_report(id_, reader(1), c.rep, c.at);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(put(reader(1), report(1, ReportState::downloading(99)), kNow), ReportOutcome::Stored);
  EXPECT_TRUE(fails_with<StoreError::VorleNotFound>(
      store_->put_reader_report(new_vorle_id(), reader(1), report(1), kNow)));
  // Once marked for removal, a vorle takes no more reports and answers as if it were not in the
  // database.
  ASSERT_TRUE(ok(store_->mark_removing(id_)));
  EXPECT_TRUE(fails_with<StoreError::VorleNotFound>(
      store_->put_reader_report(id_, reader(2), report(1), kNow)));
}

TEST_F(StoredReportsTest, ListingIsNewestFirstWithinNinetyDays) {
  // The puts that follow happen at kNow - 10, when this row is 10 ms younger than 90 days, so
  // their retention step keeps it.
  ASSERT_EQ(put(reader(3), report(1), kNow - 90 * kDay), ReportOutcome::Stored);  // exactly 90
  ASSERT_EQ(put(reader(2), report(1), kNow - 10), ReportOutcome::Stored);
  ASSERT_EQ(put(reader(1), report(1), kNow - 10), ReportOutcome::Stored);
  auto rows = list();
  ASSERT_EQ(rows.size(), 3u);
  // Readers 1 and 2 have the same received time, and the smaller id comes first although it was
  // stored second.
  EXPECT_EQ(rows[0].reader_id, reader(1));
  EXPECT_EQ(rows[1].reader_id, reader(2));
  EXPECT_EQ(rows[2].reader_id, reader(3));
  // One millisecond later reader 3 is past 90 days and drops out; the limit itself is still
  // inside.
  EXPECT_EQ(list(kNow + 1).size(), 2u);
  EXPECT_EQ(list(5).size(), 3u);  // within 90 days of the epoch every visible row is listed
  // Listing an unknown vorle gives an empty list, while putting a report for one gives
  // VorleNotFound.
  EXPECT_TRUE(ok(store_->reader_reports(new_vorle_id(), kNow)).empty());
  EXPECT_TRUE(fails_with<StoreError::TimeOutOfRange>(store_->reader_reports(id_, ~0ull)));
}

TEST_F(StoredReportsTest, StoredRowsOutsideTheRulesAreCorrupt) {
  // Each statement damages a row that was stored as up to date. A percent belongs only to
  // downloading and must be below 100, and waiting needs a known reason, so changing the state
  // alone is enough to make a row corrupt.
  const std::pair<const char*, std::string> cases[] = {
      {"UPDATE reader_reports SET reader_id = x'01'", corrupt("reader_id is not 32 bytes")},
      {"UPDATE reader_reports SET counter = -1", corrupt("negative counter")},
      {"UPDATE reader_reports SET seq = -1", corrupt("negative seq")},
      {"UPDATE reader_reports SET first_ms = -1", corrupt("negative first_ms")},
      {"UPDATE reader_reports SET state = 'paused', percent = 5", corrupt("report state paused")},
      {"UPDATE reader_reports SET state = 'downloading'", corrupt("report state downloading")},
      {"UPDATE reader_reports SET state = 'downloading', percent = 100",
       corrupt("report state downloading")},
      {"UPDATE reader_reports SET state = 'waiting'", corrupt("report state waiting")},
      {"UPDATE reader_reports SET state = 'sleeping'", corrupt("report state sleeping")},
      {"UPDATE reader_reports SET state = 'waiting', reason = 'tired'",
       corrupt("wait reason tired")},
      {"UPDATE reader_reports SET kind = 'amiga'", corrupt("computer kind amiga")},
  };
  for (const auto& [sql, message] : cases) {
    // Clears the damaged row of the case before, so that each message comes from one fault only.
    raw().exec("DELETE FROM reader_reports");
    ASSERT_EQ(put(reader(1), report(1), kNow), ReportOutcome::Stored);
    raw().exec(sql);
    EXPECT_TRUE(fails_with<StoreError::Corrupt>(store_->reader_reports(id_, kNow), message)) << sql;
  }
}

}  // namespace
}  // namespace brennoak::core::store
