// Linked entries (shared where they are) and retired vorle ids.
#include "core/ed25519/ed25519.h"
#include "core/store/sqlite/sqlite_state_store.h"

namespace brennoak::core::store::detail {

// Oldest first, with the id settling equal times so that the order is stable. The lock is held
// until the last row is read, and one bad row fails the whole list.
StoreResult<std::vector<RetiredVorle>> SqliteStateStore::list_retired_vorles() {
  Locked lock(*this);
  auto s = conn_.prepare(
      "SELECT vorle_id, replaced_by FROM retired_vorles ORDER BY retired_at_ms, vorle_id");
  if (!s) return std::unexpected(s.error());
  std::vector<RetiredVorle> out;
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    RetiredVorle r;
    // Both columns hold ids and pass the same checks: 32 bytes long, then decodable as a key. No
    // VorleId is built from bytes that fail either one.
    for (int col = 0; col < 2; ++col) {
      auto id = s->bytes32(col);
      if (!id) return std::unexpected(id.error());
      if (!decodes_to_point(*id)) {
        return std::unexpected(StoreError::corrupt("a retired id is not a key"));
      }
      (col == 0 ? r.vorle_id : r.replaced_by) = VorleId{*id};
    }
    out.push_back(r);
  }
}

// Succeeds when the id is not there: unlike remove_linked_entry, it does not look at the number of
// rows deleted.
StoreResult<void> SqliteStateStore::forget_retired(const VorleId& id) {
  Locked lock(*this);
  auto s = conn_.prepare("DELETE FROM retired_vorles WHERE vorle_id = ?1");
  if (!s) return std::unexpected(s.error());
  if (auto b = s->bind({blob(id.bytes)}); !b) return b;
  return s->run();
}

// Takes the lock for insert_linked_entry, which takes none itself and so relies on its caller to
// hold it.
StoreResult<void> SqliteStateStore::add_linked_entry(const VorleId& id, const LinkedEntry& entry) {
  Locked lock(*this);
  return insert_linked_entry(id, entry);
}

// One transaction for the whole list: if the third entry fails, the first two are undone. An empty
// list succeeds without the vorle being looked up.
StoreResult<void> SqliteStateStore::add_linked_entries(const VorleId& id,
                                                       const std::vector<LinkedEntry>& entries) {
  Locked lock(*this);
  return conn_.transaction([&]() -> StoreResult<void> {
    for (const auto& entry : entries) {
      if (auto r = insert_linked_entry(id, entry); !r) return r;
    }
    return {};
  });
}

StoreResult<void> SqliteStateStore::insert_linked_entry(const VorleId& id,
                                                        const LinkedEntry& entry) {
  const std::string& name = entry.name;
  // A name must be a single path component. The explicit length 3 keeps the NUL in the searched
  // set; without it the text would end after the backslash.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return std::unexpected(StoreError::inconsistent(inconsistent::kLinkNameOneComponent));
  }
  const std::string& path = entry.path.native();
  if (path.empty() || path.front() != '/') {
    return std::unexpected(StoreError::inconsistent(inconsistent::kLinkPathAbsolute));
  }
  if (auto p = utf8_path(entry.path); !p) return std::unexpected(p.error());
  if (auto c = check_time(entry.added_at_ms); !c) return c;
  {
    // A vorle being removed counts as missing, so it gains no new entries. The block ends this
    // statement before the INSERT is prepared.
    auto s = conn_.prepare(
        "SELECT EXISTS (SELECT 1 FROM owned_vorles WHERE vorle_id = ?1 AND removing = 0)");
    if (!s) return std::unexpected(s.error());
    if (auto b = s->bind({blob(id.bytes)}); !b) return b;
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    auto exists = s->flag(0);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return std::unexpected(StoreError::VorleNotFound{});
  }
  auto s = conn_.prepare(
      "INSERT INTO linked_entries (vorle_id, name, path, is_dir, disk, added_at_ms)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!s) return std::unexpected(s.error());
  // SQLite integers are signed, so disk is stored with the same bits: 18446744073709551615 becomes
  // -1, and linked_entries casts it back. No disk is stored as NULL.
  auto b = s->bind({blob(id.bytes), text(name), text(path), flag(entry.is_dir),
                    entry.disk ? integer(static_cast<std::int64_t>(*entry.disk)) : Param{Null{}},
                    unsigned_int(entry.added_at_ms)});
  if (!b) return b;
  // The primary key is (vorle_id, name), so a second entry of the same name in one vorle fails
  // here and is reported as LinkExists.
  if (auto r = s->run(); !r) {
    return std::unexpected(constraint_or(r.error(), StoreError::LinkExists{name}));
  }
  return {};
}

// Sorted by name. An unknown id is no error and gives an empty list.
StoreResult<std::vector<LinkedEntry>> SqliteStateStore::linked_entries(const VorleId& id) {
  Locked lock(*this);
  auto s = conn_.prepare(
      "SELECT name, path, is_dir, disk, added_at_ms FROM linked_entries\n"
      "         WHERE vorle_id = ?1 ORDER BY name");
  if (!s) return std::unexpected(s.error());
  if (auto b = s->bind({blob(id.bytes)}); !b) return std::unexpected(b.error());
  std::vector<LinkedEntry> out;
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    LinkedEntry e;
    auto name = s->text(0);
    if (!name) return std::unexpected(name.error());
    auto path = s->text(1);
    if (!path) return std::unexpected(path.error());
    auto is_dir = s->flag(2);
    if (!is_dir) return std::unexpected(is_dir.error());
    auto disk = s->opt_i64(3);
    if (!disk) return std::unexpected(disk.error());
    auto added = s->u64(4);
    if (!added) return std::unexpected(added.error());
    e.name = std::move(*name);
    e.path = std::move(*path);
    e.is_dir = *is_dir;
    if (*disk) e.disk = static_cast<std::uint64_t>(**disk);
    e.added_at_ms = *added;
    out.push_back(std::move(e));
  }
}

// Removes the entry and the file records that came from it in one transaction, so neither is left
// without the other.
StoreResult<void> SqliteStateStore::remove_linked_entry(const VorleId& id,
                                                        const std::string& name) {
  Locked lock(*this);
  return conn_.transaction([&]() -> StoreResult<void> {
    {
      auto s = conn_.prepare("DELETE FROM linked_entries WHERE vorle_id = ?1 AND name = ?2");
      if (!s) return std::unexpected(s.error());
      if (auto b = s->bind({blob(id.bytes), text(name)}); !b) return b;
      if (auto r = s->run(); !r) return r;
      // Must follow the DELETE directly, since it counts the rows of the latest change. Zero means
      // there was no such entry, and the error ends the transaction.
      if (conn_.changes() != 1) return std::unexpected(StoreError::LinkNotFound{name});
    }
    // The files of the entry: the name itself (a linked file) or anything under it.
    auto s = conn_.prepare(
        "DELETE FROM owned_files WHERE vorle_id = ?1\n"
        "         AND (path = ?2 OR substr(path, 1, length(?2) + 1) = ?2 || '/')");
    if (!s) return std::unexpected(s.error());
    // For the name "a" this deletes "a" and "a/b.txt" but keeps "ab". Comparing with substr
    // instead of LIKE means that a % or _ in a name is plain text.
    if (auto b = s->bind({blob(id.bytes), text(name)}); !b) return b;
    return s->run();
  });
}

}  // namespace brennoak::core::store::detail
