// The latest report of each reader of an owned vorle.
#include <algorithm>

#include "core/store/sqlite/sqlite_state_store.h"

namespace brennoak::core::store::detail {
namespace {

// A row may reach exactly this age. put_reader_report deletes older ones and reader_reports
// filters by the same limit, so an outdated row is not listed even if no new report has come in to
// delete it.
constexpr std::uint64_t kRetentionMs = 7'776'000'000;  // 90 days
constexpr std::uint64_t kSilentMs = 2'592'000'000;     // 30 days
// The limit is per vorle and counts hidden rows too.
constexpr std::size_t kMaxReaders = 200;

struct RoomRow {
  ReaderId reader_id;
  std::uint64_t received_ms;
  bool hidden;
};

// Whether a new reader fits, and which reader to drop first to make it fit.
struct RoomChoice {
  bool room = false;
  std::optional<ReaderId> drop;
};

// Below kMaxReaders nothing is dropped. At the limit, the visible reader heard from longest ago
// goes if it has been silent for at least kSilentMs. Otherwise the oldest hidden one goes, and if
// there is none the new reader is refused. With 200 rows, one of them hidden and the oldest
// visible one 10 days old, the hidden one is dropped.
RoomChoice choose_reader_to_drop(const std::vector<RoomRow>& rows, std::uint64_t now) {
  if (rows.size() < kMaxReaders) return {true, std::nullopt};
  auto oldest = [&](bool hidden) -> const RoomRow* {
    const RoomRow* best = nullptr;
    for (const auto& r : rows) {
      if (r.hidden != hidden) continue;
      // Equal times are decided by the smaller reader_id, so the choice does not depend on the
      // order of the rows.
      if (best == nullptr ||
          std::tie(r.received_ms, r.reader_id) < std::tie(best->received_ms, best->reader_id)) {
        best = &r;
      }
    }
    return best;
  };
  if (auto v = oldest(false)) {
    // A stored time later than now counts as age 0; a plain unsigned subtraction would wrap to a
    // huge age and drop the reader.
    std::uint64_t age = now > v->received_ms ? now - v->received_ms : 0;
    if (age >= kSilentMs) return {true, v->reader_id};
  }
  if (auto h = oldest(true)) return {true, h->reader_id};
  return {false, std::nullopt};
}

// Builds a row from the current result of the SELECT in reader_reports. The column numbers follow
// that list, with 9 and 10 for first_ms and received_ms, so reorder both together. State, percent
// and reason are checked as a set, and a combination that put_reader_report would not write is
// returned as a corrupt-data error.
StoreResult<ReaderReportRow> read_report_row(const Stmt& s) {
  auto fail = [](StoreError e) { return std::unexpected(std::move(e)); };
  ReaderReportRow out;
  auto reader = s.bytes32(0);
  if (!reader) return fail(reader.error());
  out.reader_id = *reader;
  auto counter = s.u64(1);
  if (!counter) return fail(counter.error());
  auto seq = s.u64(2);
  if (!seq) return fail(seq.error());
  auto first = s.u64(9);
  if (!first) return fail(first.error());
  auto received = s.u64(10);
  if (!received) return fail(received.error());
  out.counter = *counter;
  out.seq = *seq;
  out.first_ms = *first;
  out.received_ms = *received;

  auto state = s.text(3);
  if (!state) return fail(state.error());
  auto percent = s.opt_i64(4);
  if (!percent) return fail(percent.error());
  auto reason = s.opt_text(5);
  if (!reason) return fail(reason.error());
  auto bad_state = [&] { return fail(StoreError::corrupt("report state " + *state)); };
  using K = ReportState::Kind;
  auto kind_of_state = state_from_word(*state);
  if (!kind_of_state) return bad_state();
  switch (*kind_of_state) {
    case K::Downloading:
      // Here *percent is the optional column and **percent its number, so the null test must come
      // first.
      if (!*percent || **percent < 0 || **percent > 99 || *reason) return bad_state();
      out.state = ReportState::downloading(static_cast<std::uint8_t>(**percent));
      break;
    case K::Waiting: {
      if (!*reason || *percent) return bad_state();
      auto r = wait_reason_from_word(**reason);
      if (!r) return fail(StoreError::corrupt("wait reason " + **reason));
      out.state = ReportState::waiting(*r);
      break;
    }
    // The remaining kinds carry neither value, so both columns must be null; the 0 and Other set
    // here are only fillers.
    default:
      if (*percent || *reason) return bad_state();
      out.state = ReportState{*kind_of_state, 0, WaitReason::Other};
  }

  auto everything = s.flag(6);
  if (!everything) return fail(everything.error());
  out.everything = *everything;
  auto kind = s.text(7);
  if (!kind) return fail(kind.error());
  auto computer = computer_kind_from_word(*kind);
  if (!computer) return fail(StoreError::corrupt("computer kind " + *kind));
  out.kind = *computer;
  auto name = s.opt_text(8);
  if (!name) return fail(name.error());
  out.name = std::move(*name);
  return out;
}

}  // namespace

// Stores a report as the reader's latest for the vorle. The input is checked before the
// transaction starts. Inside it, the vorle must exist and not be under removal, outdated rows are
// deleted, the counter is compared with the stored one, and room is made for a new reader. Old,
// NothingToForget and Full are ordinary results, not errors, and mean that the report was not
// written.
StoreResult<ReportOutcome> SqliteStateStore::put_reader_report(const VorleId& id,
                                                               const ReaderId& reader,
                                                               const Report& report,
                                                               std::uint64_t received_ms) {
  Locked lock(*this);
  using R = StoreResult<ReportOutcome>;
  if (auto c = check_seq(report.seq); !c) return std::unexpected(c.error());
  if (auto c = check_seq(report.counter); !c) return std::unexpected(c.error());
  if (auto c = check_time(received_ms); !c) return std::unexpected(c.error());
  if (report.state.kind == ReportState::Kind::Downloading && report.state.percent > 99) {
    return std::unexpected(StoreError::inconsistent(inconsistent::kPercentBelow100));
  }
  if (report.name && !reader_name_ok(*report.name)) {
    return std::unexpected(StoreError::inconsistent(inconsistent::kReaderNameRules));
  }
  const bool forgotten = report.state.kind == ReportState::Kind::Forgotten;

  return conn_.transaction([&]() -> R {
    {
      auto s = conn_.prepare(
          "SELECT EXISTS (SELECT 1 FROM owned_vorles WHERE vorle_id = ?1 AND removing = 0)");
      if (!s) return std::unexpected(s.error());
      if (auto b = s->bind({blob(id.bytes)}); !b) return std::unexpected(b.error());
      auto row = s->step();
      if (!row) return std::unexpected(row.error());
      auto exists = s->flag(0);
      if (!exists) return std::unexpected(exists.error());
      if (!*exists) return std::unexpected(StoreError::VorleNotFound{});
    }
    {
      // Early times give a cutoff of 0 instead of wrapping. Deleting before the lookup means that
      // a reader whose row has expired is treated as new, and that expired rows take up no room.
      std::uint64_t cutoff = received_ms > kRetentionMs ? received_ms - kRetentionMs : 0;
      auto s = conn_.prepare("DELETE FROM reader_reports WHERE vorle_id = ?1 AND received_ms < ?2");
      if (!s) return std::unexpected(s.error());
      if (auto b = s->bind({blob(id.bytes), unsigned_int(cutoff)}); !b) {
        return std::unexpected(b.error());
      }
      if (auto r = s->run(); !r) return std::unexpected(r.error());
    }
    std::optional<std::uint64_t> stored_counter, stored_first;
    {
      auto s = conn_.prepare(
          "SELECT counter, first_ms FROM reader_reports WHERE vorle_id = ?1 AND reader_id = ?2");
      if (!s) return std::unexpected(s.error());
      if (auto b = s->bind({blob(id.bytes), blob(reader)}); !b) return std::unexpected(b.error());
      auto row = s->step();
      if (!row) return std::unexpected(row.error());
      if (*row) {
        auto c = s->u64(0);
        if (!c) return std::unexpected(c.error());
        auto f = s->u64(1);
        if (!f) return std::unexpected(f.error());
        stored_counter = *c;
        stored_first = *f;
      }
    }
    std::uint64_t first_ms = received_ms;
    if (stored_counter) {
      // An equal counter is old too, so a repeated report is not stored again: with 7 stored, 7 is
      // refused and 8 goes on.
      if (*stored_counter >= report.counter) return ReportOutcome::Old;
      // Keeps the earliest time across updates, even if the clock has gone back: stored 500 and
      // received 400 give 400.
      first_ms = std::min(*stored_first, received_ms);
    } else {
      // Only a reader with a row can be forgotten. Returning before the room check keeps such a
      // report from pushing out another reader.
      if (forgotten) return ReportOutcome::NothingToForget;
      std::vector<RoomRow> rows;
      {
        auto s = conn_.prepare(
            "SELECT reader_id, received_ms, hidden FROM reader_reports WHERE vorle_id = ?1");
        if (!s) return std::unexpected(s.error());
        if (auto b = s->bind({blob(id.bytes)}); !b) return std::unexpected(b.error());
        for (;;) {
          auto row = s->step();
          if (!row) return std::unexpected(row.error());
          if (!*row) break;
          auto r = s->bytes32(0);
          if (!r) return std::unexpected(r.error());
          auto t = s->u64(1);
          if (!t) return std::unexpected(t.error());
          auto h = s->flag(2);
          if (!h) return std::unexpected(h.error());
          rows.push_back({*r, *t, *h});
        }
      }
      auto choice = choose_reader_to_drop(rows, received_ms);
      if (!choice.room) return ReportOutcome::Full;
      if (choice.drop) {
        auto s = conn_.prepare("DELETE FROM reader_reports WHERE vorle_id = ?1 AND reader_id = ?2");
        if (!s) return std::unexpected(s.error());
        if (auto b = s->bind({blob(id.bytes), blob(*choice.drop)}); !b) {
          return std::unexpected(b.error());
        }
        if (auto r = s->run(); !r) return std::unexpected(r.error());
      }
    }
    // The row is written whole, so first_ms is carried over by hand and hidden is set anew: a
    // hidden reader shows again with its next newer report, unless that report is Forgotten. The
    // hidden row of a forgotten reader keeps its counter, so a late, older report is still refused
    // while the row lasts.
    auto s = conn_.prepare(
        "INSERT OR REPLACE INTO reader_reports (vorle_id, reader_id, counter, seq, state, "
        "percent, reason, everything, kind, name, first_ms, received_ms, hidden)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    if (!s) return std::unexpected(s.error());
    const bool downloading = report.state.kind == ReportState::Kind::Downloading;
    const bool waiting = report.state.kind == ReportState::Kind::Waiting;
    auto b = s->bind({blob(id.bytes), blob(reader), unsigned_int(report.counter),
                      unsigned_int(report.seq), text(state_word(report.state.kind)),
                      downloading ? integer(report.state.percent) : Param{Null{}},
                      waiting ? text(wait_reason_word(report.state.reason)) : Param{Null{}},
                      flag(report.everything), text(computer_kind_word(report.kind)),
                      report.name ? text(*report.name) : Param{Null{}}, unsigned_int(first_ms),
                      unsigned_int(received_ms), flag(forgotten)});
    if (!b) return std::unexpected(b.error());
    if (auto r = s->run(); !r) return std::unexpected(r.error());
    return ReportOutcome::Stored;
  });
}

// Lists the visible readers, latest first, with equal times in reader_id order. One unreadable row
// fails the whole call, so the caller gets no partial list.
StoreResult<std::vector<ReaderReportRow>> SqliteStateStore::reader_reports(const VorleId& id,
                                                                           std::uint64_t now_ms) {
  Locked lock(*this);
  std::uint64_t since = now_ms > kRetentionMs ? now_ms - kRetentionMs : 0;
  if (auto c = check_time(since); !c) return std::unexpected(c.error());
  auto s = conn_.prepare(
      "SELECT reader_id, counter, seq, state, percent, reason, everything, kind, name,\n"
      "first_ms, received_ms\n"
      "FROM reader_reports\n"
      "WHERE vorle_id = ?1 AND hidden = 0 AND received_ms >= ?2\n"
      "ORDER BY received_ms DESC, reader_id");
  if (!s) return std::unexpected(s.error());
  if (auto b = s->bind({blob(id.bytes), unsigned_int(since)}); !b) {
    return std::unexpected(b.error());
  }
  std::vector<ReaderReportRow> out;
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto r = read_report_row(*s);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
}

// Marks the row instead of deleting it, so its counter still refuses old reports and it still
// counts towards kMaxReaders. A reader without a row is no error, as the UPDATE then matches
// nothing.
StoreResult<void> SqliteStateStore::hide_reader(const VorleId& id, const ReaderId& reader) {
  Locked lock(*this);
  auto s =
      conn_.prepare("UPDATE reader_reports SET hidden = 1 WHERE vorle_id = ?1 AND reader_id = ?2");
  if (!s) return std::unexpected(s.error());
  if (auto b = s->bind({blob(id.bytes), blob(reader)}); !b) return b;
  return s->run();
}

// The rows stay, as in hide_reader, but can now be dropped at any age when a new reader needs
// room.
StoreResult<void> SqliteStateStore::hide_all_readers(const VorleId& id) {
  Locked lock(*this);
  auto s = conn_.prepare("UPDATE reader_reports SET hidden = 1 WHERE vorle_id = ?1");
  if (!s) return std::unexpected(s.error());
  if (auto b = s->bind({blob(id.bytes)}); !b) return b;
  return s->run();
}

}  // namespace brennoak::core::store::detail
