// Received vorles, record floors and report counters.
#include "core/ed25519/ed25519.h"
#include "core/store/sqlite/sqlite_state_store.h"

namespace brennoak::core::store::detail {
namespace {

// The order is a contract: read_joined reads these columns by position, 0 to 7, and
// add_joined_vorle binds ?1 to ?8 in the same order. A new or moved column must be changed in all
// three places.
constexpr const char* kJoinedColumns =
    "vorle_id, output_dir, completed_seq, completed_manifest_hash, joined_at_ms, kind, name, "
    "paused";

// These texts are what read_joined compares with. Changing one here alone would make newly written
// rows read back as corrupt.
const char* kind_text(OwningProgram k) { return k == OwningProgram::App ? "app" : "cli"; }

// The statement must stand on a row selected with kJoinedColumns. The result is handed out only
// when every column has passed, and the first failure is the one reported.
StoreResult<JoinedVorle> read_joined(const Stmt& s) {
  auto fail = [](StoreError e) { return std::unexpected(std::move(e)); };
  // The storage types first (a wrong one is the library's error), then the rules in order.
  auto id = s.blob(0);
  if (!id) return fail(id.error());
  auto dir = s.text(1);
  if (!dir) return fail(dir.error());
  auto seq = s.opt_i64(2);
  if (!seq) return fail(seq.error());
  auto hash = s.opt_blob(3);
  if (!hash) return fail(hash.error());
  auto joined = s.i64(4);
  if (!joined) return fail(joined.error());
  auto kind = s.text(5);
  if (!kind) return fail(kind.error());
  auto name = s.opt_text(6);
  if (!name) return fail(name.error());
  auto paused = s.flag(7);
  if (!paused) return fail(paused.error());

  JoinedVorle out;
  // The sequence number and the hash together name one version, so both are set or both are NULL.
  // The writers in this file keep to that, and a row with just one of them is refused.
  if (seq->has_value() != hash->has_value()) {
    return fail(StoreError::corrupt("half-set completed manifest"));
  }
  // *seq is the optional column and **seq the number in it. After the check above, a set number
  // means the hash is set too, so *hash can be read without a test of its own. The sign is checked
  // before the cast, which would turn -1 into a huge number.
  if (*seq) {
    if (**seq < 0) return fail(StoreError::corrupt("negative " + s.column_name(2)));
    if ((*hash)->size() != 32)
      return fail(StoreError::corrupt(s.column_name(3) + " is not 32 bytes"));
    VersionRef v;
    v.seq = static_cast<std::uint64_t>(**seq);
    std::copy((*hash)->begin(), (*hash)->end(), v.manifest_hash.bytes.begin());
    out.completed = v;
  }
  if (id->size() != 32) return fail(StoreError::corrupt(s.column_name(0) + " is not 32 bytes"));
  std::copy(id->begin(), id->end(), out.vorle_id.bytes.begin());
  // The right length is not enough: the 32 bytes must also decode to a point on the curve, as an
  // Ed25519 public key does.
  if (!decodes_to_point(out.vorle_id.bytes)) return fail(StoreError::corrupt("invalid vorle_id"));
  if (*joined < 0) return fail(StoreError::corrupt("negative " + s.column_name(4)));
  out.joined_at_ms = static_cast<std::uint64_t>(*joined);
  if (*kind == "app") {
    out.kind = OwningProgram::App;
  } else if (*kind == "cli") {
    out.kind = OwningProgram::Cli;
  } else {
    return fail(StoreError::corrupt("kind " + *kind));
  }
  out.output_dir = std::move(*dir);
  out.name = std::move(*name);
  out.paused = *paused;
  return out;
}

}  // namespace

StoreResult<void> SqliteStateStore::add_joined_vorle(const JoinedVorle& row) {
  Locked lock(*this);
  auto dir = utf8_path(row.output_dir);
  if (!dir) return std::unexpected(dir.error());
  if (auto c = check_time(row.joined_at_ms); !c) return c;
  if (row.completed) {
    if (auto c = check_seq(row.completed->seq); !c) return c;
  }
  auto s = conn_.prepare(std::string("INSERT INTO joined_vorles (") + kJoinedColumns +
                         ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!s) return std::unexpected(s.error());
  // Both completed columns depend on the same test, so they are NULL together or set together, as
  // read_joined demands.
  auto b = s->bind({blob(row.vorle_id.bytes), text(*dir),
                    row.completed ? unsigned_int(row.completed->seq) : Param{Null{}},
                    row.completed ? blob(row.completed->manifest_hash.bytes) : Param{Null{}},
                    unsigned_int(row.joined_at_ms), text(kind_text(row.kind)),
                    row.name ? text(*row.name) : Param{Null{}}, flag(row.paused)});
  if (!b) return b;
  // A row marked as forgetting is still in the table, so its id counts as taken until
  // forget_joined has deleted the row.
  if (auto r = s->run(); !r) {
    return std::unexpected(constraint_or(r.error(), StoreError::VorleExists{}));
  }
  return {};
}

// The caller must hold the lock. The where text is pasted into the SQL and nothing is bound, so it
// must be fixed text like that of the two callers, never input. One corrupt row fails the whole
// list.
StoreResult<std::vector<JoinedVorle>> SqliteStateStore::select_joined(const char* where) {
  auto s = conn_.prepare(std::string("SELECT ") + kJoinedColumns + " FROM joined_vorles " + where);
  if (!s) return std::unexpected(s.error());
  std::vector<JoinedVorle> out;
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto v = read_joined(*s);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
}

// A vorle marked as forgetting is answered like an unknown one, with an empty optional. That is a
// success: an error here means the row could not be read.
StoreResult<std::optional<JoinedVorle>> SqliteStateStore::joined_vorle(const VorleId& id) {
  Locked lock(*this);
  auto s = conn_.prepare(std::string("SELECT ") + kJoinedColumns +
                         " FROM joined_vorles WHERE vorle_id = ?1 AND forgetting = 0");
  if (!s) return std::unexpected(s.error());
  if (auto b = s->bind({blob(id.bytes)}); !b) return std::unexpected(b.error());
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<JoinedVorle>{};
  auto v = read_joined(*s);
  if (!v) return std::unexpected(v.error());
  return std::optional<JoinedVorle>{std::move(*v)};
}

StoreResult<std::vector<JoinedVorle>> SqliteStateStore::list_joined_vorles() {
  Locked lock(*this);
  // The id breaks ties between vorles joined in the same millisecond, so the order is the same on
  // every call.
  return select_joined("WHERE forgetting = 0 ORDER BY joined_at_ms, vorle_id");
}

// The counterpart of list_joined_vorles: it lists the rows the other lookups hide, which are the
// ones forget_joined accepts.
StoreResult<std::vector<JoinedVorle>> SqliteStateStore::list_forgetting_vorles() {
  Locked lock(*this);
  return select_joined("WHERE forgetting = 1 ORDER BY joined_at_ms, vorle_id");
}

StoreResult<void> SqliteStateStore::set_output_dir(const VorleId& id,
                                                   const std::filesystem::path& folder) {
  Locked lock(*this);
  auto dir = utf8_path(folder);
  if (!dir) return std::unexpected(dir.error());
  return conn_.transaction([&]() -> StoreResult<void> {
    // The completed version described the old folder, so it is cleared along with the change, both
    // columns at once. This update comes first: when it fails, the function returns before any
    // file record is deleted.
    if (auto r = update_one("UPDATE joined_vorles SET output_dir = ?1, completed_seq = NULL, "
                            "completed_manifest_hash = NULL WHERE vorle_id = ?2 AND forgetting = 0",
                            {text(*dir), blob(id.bytes)});
        !r) {
      return r;
    }
    // The new folder holds none of the files recorded for the old one.
    auto s = conn_.prepare("DELETE FROM downloaded_files WHERE vorle_id = ?1");
    if (!s) return std::unexpected(s.error());
    if (auto b = s->bind({blob(id.bytes)}); !b) return b;
    return s->run();
  });
}

// Each kind of change maps to one UPDATE, picked at compile time from its type. The last branch
// takes every type not named before it and marks the vorle as forgetting, so a new kind of change
// needs its own branch above it.
StoreResult<void> SqliteStateStore::update_joined(const VorleId& id, const JoinedChange& change) {
  Locked lock(*this);
  return std::visit(
      [&](const auto& c) -> StoreResult<void> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, JoinedChange::Name>) {
          return update_one(
              "UPDATE joined_vorles SET name = ?1 WHERE vorle_id = ?2 AND forgetting = 0",
              {text(c.name), blob(id.bytes)});
        } else if constexpr (std::is_same_v<C, JoinedChange::Kind>) {
          return update_one(
              "UPDATE joined_vorles SET kind = ?1 WHERE vorle_id = ?2 AND forgetting = 0",
              {text(kind_text(c.kind)), blob(id.bytes)});
        } else if constexpr (std::is_same_v<C, JoinedChange::Paused>) {
          return update_one(
              "UPDATE joined_vorles SET paused = ?1 WHERE vorle_id = ?2 AND forgetting = 0",
              {flag(c.paused), blob(id.bytes)});
        } else {
          // The mark goes one way: no update in this file sets forgetting back to 0. From here on
          // the other updates, which ask for forgetting = 0, no longer match this row.
          return update_one(
              "UPDATE joined_vorles SET forgetting = ?1 WHERE vorle_id = ?2 AND forgetting = 0",
              {integer(1), blob(id.bytes)});
        }
      },
      change.value);
}

// The second of two steps: update_joined marks the vorle first, and only a marked one can be
// deleted here. A live vorle and an unknown id get the same error.
StoreResult<void> SqliteStateStore::forget_joined(const VorleId& id) {
  Locked lock(*this);
  return conn_.transaction([&]() -> StoreResult<void> {
    {
      auto s = conn_.prepare(
          "SELECT EXISTS (SELECT 1 FROM joined_vorles WHERE vorle_id = ?1 AND forgetting = 1)");
      if (!s) return std::unexpected(s.error());
      if (auto b = s->bind({blob(id.bytes)}); !b) return b;
      auto row = s->step();
      if (!row) return std::unexpected(row.error());
      auto marked = s->flag(0);
      if (!marked) return std::unexpected(marked.error());
      if (!*marked) {
        return std::unexpected(StoreError::inconsistent(inconsistent::kOnlyForgettingForgotten));
      }
    }
    // Children before the row they reference; the record floor stays.
    for (const char* sql :
         {"DELETE FROM downloaded_files WHERE vorle_id = ?1",
          "DELETE FROM joined_left_out WHERE vorle_id = ?1",
          "DELETE FROM space_claims WHERE vorle_id = ?1 AND kind IN ('download', 'scratch')",
          "DELETE FROM joined_vorles WHERE vorle_id = ?1"}) {
      // All four texts use ?1 for the id, so one bind fits each of them. Space claims of kinds
      // other than download and scratch are left in place.
      auto s = conn_.prepare(sql);
      if (!s) return std::unexpected(s.error());
      if (auto b = s->bind({blob(id.bytes)}); !b) return b;
      if (auto r = s->run(); !r) return r;
    }
    return {};
  });
}

// Records which version is fully downloaded, but only one whose number has been reached by the
// record floor. The floor is read in the same transaction as the update, so the decision and the
// write belong together.
StoreResult<void> SqliteStateStore::complete_download(const VorleId& id,
                                                      const VersionRef& version) {
  Locked lock(*this);
  if (auto c = check_seq(version.seq); !c) return c;
  return conn_.transaction([&]() -> StoreResult<void> {
    {
      auto s = conn_.prepare("SELECT highest_seq FROM record_floors WHERE vorle_id = ?1");
      if (!s) return std::unexpected(s.error());
      if (auto b = s->bind({blob(id.bytes)}); !b) return b;
      auto row = s->step();
      if (!row) return std::unexpected(row.error());
      std::optional<std::int64_t> floor;
      if (*row) {
        auto v = s->i64(0);
        if (!v) return std::unexpected(v.error());
        floor = *v;
      }
      // With a floor of 7, versions 5 and 7 pass and 8 is refused. Without a floor no version
      // passes, because no record was ever accepted for this vorle.
      if (!floor || *floor < static_cast<std::int64_t>(version.seq)) {
        return std::unexpected(StoreError::inconsistent(inconsistent::kNeverAccepted));
      }
    }
    return update_one(
        "UPDATE joined_vorles SET completed_seq = ?1, completed_manifest_hash = ?2 "
        "WHERE vorle_id = ?3 AND forgetting = 0",
        {unsigned_int(version.seq), blob(version.manifest_hash.bytes), blob(id.bytes)});
  });
}

// Does not look at joined_vorles, so the floor can still be read after forget_joined. No row gives
// an empty optional, not an error.
StoreResult<std::optional<VersionRef>> SqliteStateStore::record_floor(const VorleId& id) {
  Locked lock(*this);
  auto s =
      conn_.prepare("SELECT highest_seq, manifest_hash FROM record_floors WHERE vorle_id = ?1");
  if (!s) return std::unexpected(s.error());
  if (auto b = s->bind({blob(id.bytes)}); !b) return std::unexpected(b.error());
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<VersionRef>{};
  auto seq = s->u64(0);
  if (!seq) return std::unexpected(seq.error());
  auto hash = s->bytes32(1);
  if (!hash) return std::unexpected(hash.error());
  return std::optional<VersionRef>{VersionRef{*seq, blobs::Hash{*hash}}};
}

StoreResult<void> SqliteStateStore::raise_record_floor(const ManifestRecord& record) {
  Locked lock(*this);
  if (auto c = check_seq(record.seq); !c) return c;
  {
    // One statement covers three cases. Without a floor the row is inserted. With a stored 7, a
    // record 8 replaces number and hash together, while 7 or 6 fails the WHERE and changes
    // nothing. An older record can thus never lower the floor.
    auto s = conn_.prepare(
        "INSERT INTO record_floors (vorle_id, highest_seq, manifest_hash) VALUES (?3, ?1, ?2)\n"
        "ON CONFLICT (vorle_id) DO UPDATE SET highest_seq = excluded.highest_seq, "
        "manifest_hash = excluded.manifest_hash\n"
        "WHERE record_floors.highest_seq < excluded.highest_seq");
    if (!s) return std::unexpected(s.error());
    // The values follow the parameter numbers, not their place in the text: ?1 is the number, ?2
    // the hash and ?3 the id, although VALUES names ?3 first.
    auto b = s->bind(
        {unsigned_int(record.seq), blob(record.manifest_hash.bytes), blob(record.vorle_id.bytes)});
    if (!b) return b;
    if (auto r = s->run(); !r) return r;
    // Must be read before another statement writes, since SQLite reports the count of the latest
    // write. An upsert stopped by its WHERE counts as 0 and goes on to the lookup below, which
    // fetches the stored number for the error.
    if (conn_.changes() == 1) return {};
  }
  auto s = conn_.prepare("SELECT highest_seq FROM record_floors WHERE vorle_id = ?1");
  if (!s) return std::unexpected(s.error());
  if (auto b = s->bind({blob(record.vorle_id.bytes)}); !b) return b;
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  // The upsert changed nothing, so a floor was there; gone now only if another program
  // deleted it meanwhile.
  if (!*row) return std::unexpected(StoreError::VorleNotFound{});
  auto stored = s->u64(0);
  if (!stored) return std::unexpected(stored.error());
  return std::unexpected(StoreError::NotNewer{record.seq, *stored});
}

// Hands out a counter that grows with each call for a vorle, even when the clock stands still or
// runs backwards. Reading and writing it in one transaction keeps two callers from getting the
// same number.
StoreResult<std::uint64_t> SqliteStateStore::next_report_counter(const VorleId& id,
                                                                 std::uint64_t now_ms) {
  Locked lock(*this);
  if (auto c = check_time(now_ms); !c) return std::unexpected(c.error());
  return conn_.transaction([&]() -> StoreResult<std::uint64_t> {
    std::uint64_t stored;
    {
      auto s = conn_.prepare(
          "SELECT report_counter FROM joined_vorles WHERE vorle_id = ?1 AND forgetting = 0");
      if (!s) return std::unexpected(s.error());
      if (auto b = s->bind({blob(id.bytes)}); !b) return std::unexpected(b.error());
      auto row = s->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return std::unexpected(StoreError::VorleNotFound{});
      auto v = s->u64(0);
      if (!v) return std::unexpected(v.error());
      stored = *v;
    }
    // With 100 stored and the time 5000, the result is 5000. A second call in the same millisecond
    // gives 5001, and one after the clock fell back to 10 gives 5002.
    std::uint64_t next = std::max(stored + 1, now_ms);
    // At the top of the storable range, stored + 1 still fits the unsigned type but no longer the
    // column. The check refuses it before the update, so the stored counter stays as it was.
    if (auto c = check_seq(next); !c) return std::unexpected(c.error());
    // Needs no test of forgetting: the SELECT above found the live row in this same transaction.
    auto s = conn_.prepare("UPDATE joined_vorles SET report_counter = ?1 WHERE vorle_id = ?2");
    if (!s) return std::unexpected(s.error());
    if (auto b = s->bind({unsigned_int(next), blob(id.bytes)}); !b)
      return std::unexpected(b.error());
    if (auto r = s->run(); !r) return std::unexpected(r.error());
    return next;
  });
}

}  // namespace brennoak::core::store::detail
