// Owned vorles: the rows, their signed versions, their removal and their new links.
#include "core/ed25519/ed25519.h"
#include "core/store/sqlite/sqlite_state_store.h"

namespace brennoak::core::store::detail {
namespace {

// The column order is a contract between two functions: insert_owned binds ?1 to ?13 in this
// order, and read_owned reads by position, from 0 for vorle_id to 12 for sharing_wanted. A new or
// moved column changes both. The removing column is not in the list, so an insert leaves it to the
// table, and a reader must filter on it in its own WHERE.
constexpr const char* kOwnedColumns =
    "vorle_id, name, root_path, cipher, last_signed_seq, latest_record, created_at_ms, "
    "drive_letter, latest_partial, node_id, kind, image_path, sharing_wanted";

bool valid_drive_letter(char32_t c) { return c >= U'A' && c <= U'Z'; }

// Encodes one code point as one to four UTF-8 bytes. The lead byte takes the top bits and each
// following byte takes six more, so U+00C4 becomes 0xC3 (0xC0 | 3) and 0x84 (0x80 | 4). The
// callers here pass letters already checked as A to Z, which take the one-byte branch.
std::string utf8_of(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// The checks every written row passes, before anything is written.
StoreResult<void> check_owned_row(const OwnedVorle& row) {
  // The first broken rule decides the error, so the order of the checks can be seen by callers. A
  // row with seq 2^63 and no record breaks two rules and reports the seq as too large, because
  // this check runs first.
  if (auto c = check_seq(row.last_signed_seq); !c) return c;
  if (row.drive_letter && !valid_drive_letter(*row.drive_letter)) {
    return std::unexpected(StoreError::inconsistent(inconsistent::kDriveLetter));
  }
  if (auto c = check_time(row.created_at_ms); !c) return c;
  if (auto p = utf8_path(row.root_path); !p) return std::unexpected(p.error());
  // The seq and the record describe the same signing. Without a record the seq must be 0; with
  // one, both its vorle_id and its seq must match the row. So seq 5 with no record is refused, and
  // so is seq 5 with a record of seq 4.
  if (!row.latest_record) {
    if (row.last_signed_seq != 0) {
      return std::unexpected(StoreError::inconsistent(inconsistent::kSignedKeepsRecord));
    }
  } else {
    if (row.latest_record->record.vorle_id != row.vorle_id) {
      return std::unexpected(StoreError::inconsistent(inconsistent::kRecordOfAnotherVorle));
    }
    if (row.latest_record->record.seq != row.last_signed_seq) {
      return std::unexpected(StoreError::inconsistent(inconsistent::kRecordSeqDiffers));
    }
  }
  return {};
}

// Not part of check_owned_row, so a caller that writes a whole row has to run both. The converted
// text is dropped here; only its validity matters.
StoreResult<void> check_image_path(const OwnedVorle& row) {
  if (row.image_path) {
    if (auto p = utf8_path(*row.image_path); !p) return std::unexpected(p.error());
  }
  return {};
}

// Turns the row on which the statement stands into an OwnedVorle, by position in kOwnedColumns.
// The first column that fails ends the read, so a row with several bad columns reports only the
// one read earliest, starting with the cipher and the record.
StoreResult<OwnedVorle> read_owned(const Stmt& s) {
  auto fail = [](StoreError e) { return std::unexpected(std::move(e)); };
  OwnedVorle out;
  auto cipher = s.i64(3);
  if (!cipher) return fail(cipher.error());
  // The cast below would accept any number, so the value is limited to 0 and 1 before it becomes a
  // CipherId.
  if (*cipher != 0 && *cipher != 1) {
    return fail(StoreError::corrupt("unknown cipher " + std::to_string(*cipher)));
  }
  out.cipher = static_cast<CipherId>(*cipher);
  auto record = s.opt_blob(5);
  if (!record) return fail(record.error());
  // Two layers are unwrapped here: the outer result says whether the column could be read, the
  // inner optional whether it was NULL. NULL is a valid state and leaves latest_record empty.
  if (*record) {
    auto r = decode_manifest_record(**record);
    if (!r) return fail(StoreError::corrupt("latest_record: " + r.error().message()));
    out.latest_record = *r;
  }
  auto id = s.bytes32(0);
  if (!id) return fail(id.error());
  // The right length is not enough: the 32 bytes must also decode to a curve point, otherwise the
  // row is corrupt.
  if (!decodes_to_point(*id)) return fail(StoreError::corrupt("invalid vorle_id"));
  out.vorle_id = VorleId{*id};
  auto seq = s.u64(4);
  if (!seq) return fail(seq.error());
  out.last_signed_seq = *seq;
  auto node = s.opt_bytes32(9);
  if (!node) return fail(node.error());
  if (*node) out.node_id = NodeId{**node};
  auto kind = s.text(10);
  if (!kind) return fail(kind.error());
  // The match is exact and case-sensitive, against the two words that owned_kind_text writes. A
  // stored 'App' is therefore corrupt.
  if (*kind == "app") {
    out.kind = OwningProgram::App;
  } else if (*kind == "cli") {
    out.kind = OwningProgram::Cli;
  } else {
    return fail(StoreError::corrupt("kind " + *kind));
  }
  auto created = s.u64(6);
  if (!created) return fail(created.error());
  out.created_at_ms = *created;
  auto letter = s.opt_text(7);
  if (!letter) return fail(letter.error());
  if (*letter) {
    // The size test comes first, so empty text is refused before its first byte is read. 'AB'
    // fails on the size and 'a' on the range. What passes is one ASCII byte, which makes the cast
    // to char32_t below exact.
    if ((*letter)->size() != 1 || !valid_drive_letter(static_cast<unsigned char>((**letter)[0]))) {
      return fail(StoreError::corrupt("drive_letter " + **letter));
    }
    out.drive_letter = static_cast<char32_t>((**letter)[0]);
  }
  auto name = s.text(1);
  if (!name) return fail(name.error());
  out.name = std::move(*name);
  auto root = s.text(2);
  if (!root) return fail(root.error());
  out.root_path = std::move(*root);
  auto partial = s.flag(8);
  if (!partial) return fail(partial.error());
  out.latest_partial = *partial;
  auto image = s.opt_text(11);
  if (!image) return fail(image.error());
  if (*image) out.image_path = std::filesystem::path(**image);
  auto wanted = s.flag(12);
  if (!wanted) return fail(wanted.error());
  out.sharing_wanted = *wanted;
  return out;
}

// The reverse of the kind branch in read_owned. Every value other than App is written as "cli", so
// a further OwningProgram value needs its own word here and there.
const char* owned_kind_text(OwningProgram k) { return k == OwningProgram::App ? "app" : "cli"; }

}  // namespace

// Runs an UPDATE that is meant to hit exactly one row. It takes no lock itself; the callers here
// hold Locked across the call, which also keeps the change count below tied to this statement.
StoreResult<void> SqliteStateStore::update_one(const char* sql,
                                               std::initializer_list<Param> params) {
  auto s = conn_.prepare(sql);
  if (!s) return std::unexpected(s.error());
  if (auto b = s->bind(params); !b) return b;
  if (auto r = s->run(); !r) return r;
  // The statements passed in here match on vorle_id and removing = 0, so no changed row means that
  // the vorle is unknown or already being removed. SQLite counts matched rows even if the value
  // stays the same, so renaming "Photos" to "Photos" still succeeds.
  if (conn_.changes() != 1) return std::unexpected(StoreError::VorleNotFound{});
  return {};
}

// Any row at all means that the vorle is live; an unknown one and one marked as removing both give
// VorleNotFound. The methods for owned files call it inside their transaction, so the check and
// the writes after it belong together.
StoreResult<void> SqliteStateStore::require_live_owned(const VorleId& id) {
  auto s = conn_.prepare("SELECT 1 FROM owned_vorles WHERE vorle_id = ?1 AND removing = 0");
  if (!s) return std::unexpected(s.error());
  if (auto b = s->bind({blob(id.bytes)}); !b) return b;
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(StoreError::VorleNotFound{});
  return {};
}

// Runs the INSERT of a checked row.
StoreResult<void> SqliteStateStore::insert_owned(const OwnedVorle& row) {
  // Both buffers are declared before the statement and so outlive it. The parameters built from
  // them stay valid until run has finished.
  std::optional<std::array<std::uint8_t, kManifestRecordBytes>> record;
  if (row.latest_record) record = encode_manifest_record(*row.latest_record);
  std::optional<std::string> letter;
  if (row.drive_letter) letter = utf8_of(*row.drive_letter);
  auto s = conn_.prepare(std::string("INSERT INTO owned_vorles (") + kOwnedColumns +
                         ")\nVALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  if (!s) return std::unexpected(s.error());
  // The values follow the order of kOwnedColumns. An empty optional is written as NULL, which
  // read_owned turns back into an empty optional.
  auto b = s->bind(
      {blob(row.vorle_id.bytes), text(row.name), text(row.root_path.native()),
       integer(static_cast<std::int64_t>(row.cipher)), unsigned_int(row.last_signed_seq),
       record ? blob(*record) : Param{Null{}}, unsigned_int(row.created_at_ms),
       letter ? text(*letter) : Param{Null{}}, flag(row.latest_partial),
       row.node_id ? blob(row.node_id->bytes) : Param{Null{}}, text(owned_kind_text(row.kind)),
       row.image_path ? text(row.image_path->native()) : Param{Null{}}, flag(row.sharing_wanted)});
  if (!b) return b;
  if (auto r = s->run(); !r) {
    // A repeated vorle_id is not the only cause: a node_id that another row already holds ends
    // here too, and so does an id whose old row is marked as removing but not yet deleted.
    return std::unexpected(constraint_or(r.error(), StoreError::VorleExists{}));
  }
  return {};
}

// Both checks finish before the insert, so a refused row leaves the table untouched. The single
// INSERT needs no transaction around it.
StoreResult<void> SqliteStateStore::add_owned_vorle(const OwnedVorle& row) {
  Locked lock(*this);
  if (auto c = check_owned_row(row); !c) return c;
  if (auto c = check_image_path(row); !c) return c;
  return insert_owned(row);
}

// The where text is pasted into the SQL as it stands, so it must be a fixed string and never hold
// data. The caller holds the lock. One unreadable row fails the whole call; no partial list is
// returned.
StoreResult<std::vector<OwnedVorle>> SqliteStateStore::select_owned(const char* where) {
  auto s = conn_.prepare(std::string("SELECT ") + kOwnedColumns + " FROM owned_vorles " + where);
  if (!s) return std::unexpected(s.error());
  std::vector<OwnedVorle> out;
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto v = read_owned(*s);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
}

// Unlike the setters, a missing vorle is no error here: an unknown id and one marked as removing
// both give an empty optional. An error means that the database or the stored row is at fault.
StoreResult<std::optional<OwnedVorle>> SqliteStateStore::owned_vorle(const VorleId& id) {
  Locked lock(*this);
  auto s = conn_.prepare(std::string("SELECT ") + kOwnedColumns +
                         " FROM owned_vorles WHERE vorle_id = ?1 AND removing = 0");
  if (!s) return std::unexpected(s.error());
  if (auto b = s->bind({blob(id.bytes)}); !b) return std::unexpected(b.error());
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<OwnedVorle>{};
  auto v = read_owned(*s);
  if (!v) return std::unexpected(v.error());
  return std::optional<OwnedVorle>{std::move(*v)};
}

StoreResult<std::vector<OwnedVorle>> SqliteStateStore::list_owned_vorles() {
  Locked lock(*this);
  // The id breaks ties between rows created in the same millisecond, which keeps the order stable
  // from call to call.
  return select_owned("WHERE removing = 0 ORDER BY created_at_ms, vorle_id");
}

// The mark is stored in the row, so a removal that was begun but not finished is still found here
// after a restart.
StoreResult<std::vector<OwnedVorle>> SqliteStateStore::list_removing_vorles() {
  Locked lock(*this);
  return select_owned("WHERE removing = 1 ORDER BY created_at_ms, vorle_id");
}

StoreResult<void> SqliteStateStore::set_root_path(const VorleId& id,
                                                  const std::filesystem::path& path) {
  Locked lock(*this);
  // The path is converted before the database is asked, so an invalid path is reported as such
  // even for an unknown vorle.
  auto p = utf8_path(path);
  if (!p) return std::unexpected(p.error());
  return update_one("UPDATE owned_vorles SET root_path = ?1 WHERE vorle_id = ?2 AND removing = 0",
                    {text(*p), blob(id.bytes)});
}

StoreResult<void> SqliteStateStore::set_drive_letter(const VorleId& id,
                                                     std::optional<char32_t> letter) {
  Locked lock(*this);
  // An empty letter skips the check and is stored as NULL, which clears the drive letter.
  if (letter && !valid_drive_letter(*letter)) {
    return std::unexpected(StoreError::inconsistent(inconsistent::kDriveLetter));
  }
  std::optional<std::string> t;
  if (letter) t = utf8_of(*letter);
  return update_one(
      "UPDATE owned_vorles SET drive_letter = ?1 WHERE vorle_id = ?2 AND removing = 0",
      {t ? text(*t) : Param{Null{}}, blob(id.bytes)});
}

// Tries the update first and asks for the reason only if nothing changed. With 7 stored, seq 8 is
// written, while 7 and 3 change no row and return NotNewer with the offered seq and the stored 7.
// A vorle that has not signed stands at 0, so its first accepted seq is 1.
StoreResult<void> SqliteStateStore::record_signed_version(const SignedManifestRecord& record,
                                                          bool partial) {
  Locked lock(*this);
  const auto& r = record.record;
  if (auto c = check_seq(r.seq); !c) return c;
  auto bytes = encode_manifest_record(record);
  {
    // The only-upward rule lives in the statement's condition, so it holds against any writer.
    auto s = conn_.prepare(
        "UPDATE owned_vorles SET last_signed_seq = ?1, latest_record = ?2, latest_partial = ?4\n"
        "WHERE vorle_id = ?3 AND last_signed_seq < ?1 AND removing = 0");
    if (!s) return std::unexpected(s.error());
    // The parameters are numbered, so they are bound as seq, record, id and partial, although the
    // SQL text names ?4 before ?3.
    if (auto b = s->bind({unsigned_int(r.seq), blob(bytes), blob(r.vorle_id.bytes), flag(partial)});
        !b) {
      return b;
    }
    if (auto run = s->run(); !run) return run;
    if (conn_.changes() == 1) return {};
  }
  // Reached only when the update changed nothing. Finding a live row means that the seq was too
  // low; finding none means VorleNotFound.
  auto s = conn_.prepare(
      "SELECT last_signed_seq FROM owned_vorles WHERE vorle_id = ?1 AND removing = 0");
  if (!s) return std::unexpected(s.error());
  if (auto b = s->bind({blob(r.vorle_id.bytes)}); !b) return b;
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(StoreError::VorleNotFound{});
  auto stored = s->u64(0);
  if (!stored) return std::unexpected(stored.error());
  return std::unexpected(StoreError::NotNewer{r.seq, *stored});
}

// First step of a removal: the row disappears from the live reads and setters, but it and its
// children stay until finish_removal. A second call matches no row and returns VorleNotFound.
StoreResult<void> SqliteStateStore::mark_removing(const VorleId& id) {
  Locked lock(*this);
  return update_one("UPDATE owned_vorles SET removing = ?1 WHERE vorle_id = ?2 AND removing = 0",
                    {integer(1), blob(id.bytes)});
}

// Must run inside a transaction of the caller; otherwise a failure halfway would leave some tables
// emptied and others not. Deleting nothing is no error, so the caller has to confirm first that
// the vorle exists. A new table that refers to owned_vorles needs its DELETE ahead of the last
// one.
StoreResult<void> SqliteStateStore::delete_owned_children_and_row(const VorleId& id) {
  // Children first: the database enforces the foreign keys to owned_vorles.
  for (const char* sql : {"DELETE FROM owned_files WHERE vorle_id = ?1",
                          "DELETE FROM linked_entries WHERE vorle_id = ?1",
                          "DELETE FROM space_claims WHERE vorle_id = ?1",
                          "DELETE FROM reader_reports WHERE vorle_id = ?1",
                          "DELETE FROM owned_vorles WHERE vorle_id = ?1"}) {
    auto s = conn_.prepare(sql);
    if (!s) return std::unexpected(s.error());
    if (auto b = s->bind({blob(id.bytes)}); !b) return b;
    if (auto r = s->run(); !r) return r;
  }
  return {};
}

// Second step of a removal. The mark is read inside the same transaction as the deletes, and an
// error returned from the lambda undoes them.
StoreResult<void> SqliteStateStore::finish_removal(const VorleId& id) {
  Locked lock(*this);
  return conn_.transaction([&]() -> StoreResult<void> {
    auto s = conn_.prepare("SELECT removing FROM owned_vorles WHERE vorle_id = ?1");
    if (!s) return std::unexpected(s.error());
    if (auto b = s->bind({blob(id.bytes)}); !b) return b;
    // A failing read stays the database failure it is; only a missing row is VorleNotFound.
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(StoreError::VorleNotFound{});
    auto removing = s->flag(0);
    if (!removing) return std::unexpected(removing.error());
    // A live vorle is refused, so its files and links cannot be deleted without mark_removing
    // having come first.
    if (!*removing) {
      return std::unexpected(StoreError::inconsistent(inconsistent::kOnlyRemovingDeleted));
    }
    // The SELECT still stands on its row. Resetting it ends that read before rows of the same
    // table are deleted and before the transaction closes.
    s->reset();
    return delete_owned_children_and_row(id);
  });
}

StoreResult<void> SqliteStateStore::rename_owned(const VorleId& id, const std::string& name) {
  Locked lock(*this);
  return update_one("UPDATE owned_vorles SET name = ?1 WHERE vorle_id = ?2 AND removing = 0",
                    {text(name), blob(id.bytes)});
}

StoreResult<void> SqliteStateStore::set_sharing_wanted(const VorleId& id, bool wanted) {
  Locked lock(*this);
  return update_one(
      "UPDATE owned_vorles SET sharing_wanted = ?1 WHERE vorle_id = ?2 AND removing = 0",
      {flag(wanted), blob(id.bytes)});
}

// Takes a plain path, so it can replace the image path but, unlike set_drive_letter, cannot clear
// it to NULL.
StoreResult<void> SqliteStateStore::set_image_path(const VorleId& id,
                                                   const std::filesystem::path& path) {
  Locked lock(*this);
  auto p = utf8_path(path);
  if (!p) return std::unexpected(p.error());
  return update_one("UPDATE owned_vorles SET image_path = ?1 WHERE vorle_id = ?2 AND removing = 0",
                    {text(*p), blob(id.bytes)});
}

// Swaps a live vorle for a new one in a single transaction. The linked entries move to the new id;
// the owned files, space claims and reader reports do not, and are deleted with the old row. A
// retired_vorles row then records which id replaced the old one.
StoreResult<void> SqliteStateStore::replace_link(const VorleId& old_id, const OwnedVorle& new_row,
                                                 std::uint64_t retired_at_ms) {
  Locked lock(*this);
  if (auto c = check_owned_row(new_row); !c) return c;
  // With equal ids the insert below would collide with the old row and report VorleExists, so this
  // case gets its own error first.
  if (new_row.vorle_id == old_id) {
    return std::unexpected(StoreError::inconsistent(inconsistent::kNewLinkNewId));
  }
  if (auto c = check_image_path(new_row); !c) return c;
  return conn_.transaction([&]() -> StoreResult<void> {
    {
      auto s = conn_.prepare(
          "SELECT EXISTS (SELECT 1 FROM owned_vorles WHERE vorle_id = ?1 AND removing = 0)");
      if (!s) return std::unexpected(s.error());
      if (auto b = s->bind({blob(old_id.bytes)}); !b) return b;
      auto row = s->step();
      if (!row) return std::unexpected(row.error());
      // SELECT EXISTS yields one row holding 0 or 1 in either case, so the flag is the answer, not
      // the presence of a row.
      auto exists = s->flag(0);
      if (!exists) return std::unexpected(exists.error());
      if (!*exists) return std::unexpected(StoreError::VorleNotFound{});
    }
    // The new row must exist before the entries move, because their vorle_id refers to
    // owned_vorles and the foreign keys are enforced.
    if (auto r = insert_owned(new_row); !r) return r;
    {
      auto s = conn_.prepare("UPDATE linked_entries SET vorle_id = ?1 WHERE vorle_id = ?2");
      if (!s) return std::unexpected(s.error());
      if (auto b = s->bind({blob(new_row.vorle_id.bytes), blob(old_id.bytes)}); !b) return b;
      if (auto r = s->run(); !r) return r;
    }
    // Comes after the move: any entry still under the old id would be deleted here.
    if (auto r = delete_owned_children_and_row(old_id); !r) return r;
    // By now the rows are already changed, but returning the error rolls all of it back. Being
    // last, it also lets a missing old vorle or a taken new id be reported ahead of a bad time.
    if (auto c = check_time(retired_at_ms); !c) return c;
    auto s = conn_.prepare(
        "INSERT INTO retired_vorles (vorle_id, replaced_by, retired_at_ms) VALUES (?1, ?2, ?3)");
    if (!s) return std::unexpected(s.error());
    if (auto b = s->bind(
            {blob(old_id.bytes), blob(new_row.vorle_id.bytes), unsigned_int(retired_at_ms)});
        !b) {
      return b;
    }
    return s->run();
  });
}

}  // namespace brennoak::core::store::detail
