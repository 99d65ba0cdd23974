// Room claims: who holds room on which disk.
#include "core/ed25519/ed25519.h"
#include "core/store/sqlite/sqlite_state_store.h"
#include "platform/log/log.h"

namespace brennoak::core::store {

// These words are stored in space_claims and form part of its key, and read_claims matches the
// same words. A new kind needs a case here and a branch there, or its rows are written but skipped
// on reading.
const char* claim_kind_text(ClaimKind kind) {
  switch (kind) {
    case ClaimKind::Cache:
      return "cache";
    case ClaimKind::Download:
      return "download";
    case ClaimKind::Scratch:
      return "scratch";
  }
  return "";
}

namespace detail {

// Reads the whole table in the order of id and kind. It takes no lock, so the caller must hold
// one. A failed read or a bad id gives up the whole list, while an unknown kind costs only its own
// row.
StoreResult<std::vector<SpaceClaim>> SqliteStateStore::read_claims() {
  auto s =
      conn_.prepare("SELECT vorle_id, kind, disk, bytes FROM space_claims ORDER BY vorle_id, kind");
  if (!s) return std::unexpected(s.error());
  std::vector<SpaceClaim> out;
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto id = s->bytes32(0);
    if (!id) return std::unexpected(id.error());
    // The right length is not enough: a vorle id is a public key, so its bytes must also decode to
    // a curve point.
    if (!decodes_to_point(*id)) {
      return std::unexpected(StoreError::corrupt("a claim's vorle id is not a key"));
    }
    auto kind = s->text(1);
    if (!kind) return std::unexpected(kind.error());
    SpaceClaim c;
    if (*kind == "cache") {
      c.kind = ClaimKind::Cache;
    } else if (*kind == "download") {
      c.kind = ClaimKind::Download;
    } else if (*kind == "scratch") {
      c.kind = ClaimKind::Scratch;
    } else {
      // The claim is left out instead of failing the read, so the check in put_space_claim does
      // not see the room it holds.
      brennoak::log::warn("brennoak_core::store::sqlite::space",
                          "a claim of an unknown kind is not counted", {{"kind", *kind}});
      continue;
    }
    auto disk = s->text(2);
    if (!disk) return std::unexpected(disk.error());
    auto bytes = s->u64(3);
    if (!bytes) return std::unexpected(bytes.error());
    c.vorle_id = VorleId{*id};
    c.disk = std::move(*disk);
    c.bytes = *bytes;
    out.push_back(std::move(c));
  }
}

// Only adds the lock to read_claims. Code that already holds the lock must call read_claims
// instead.
StoreResult<std::vector<SpaceClaim>> SqliteStateStore::space_claims() {
  Locked lock(*this);
  return read_claims();
}

// Hands the current claims to check and writes what it answers. A claim for an existing id and
// kind replaces disk and bytes: with 300 stored and 500 chosen, the row holds 500, not 800. Claims
// that check leaves out stay as they are, and an empty answer writes nothing.
StoreResult<std::vector<SpaceClaim>> SqliteStateStore::put_space_claim(const ClaimCheck& check) {
  Locked lock(*this);
  return conn_.transaction([&]() -> StoreResult<std::vector<SpaceClaim>> {
    auto all = read_claims();
    if (!all) return std::unexpected(all.error());
    // The read, the decision and the write share one immediate transaction.
    std::vector<SpaceClaim> chosen = check(*all);
    auto s = conn_.prepare(
        "INSERT INTO space_claims (vorle_id, kind, disk, bytes) VALUES (?1, ?2, ?3, ?4)\n"
        "         ON CONFLICT (vorle_id, kind) DO UPDATE SET disk = ?3, bytes = ?4");
    if (!s) return std::unexpected(s.error());
    for (const auto& c : chosen) {
      // Both checks run before the bind, so a size that is too large or a claim without a disk
      // ends the call with an error before that claim is written.
      if (auto r = check_value("bytes", c.bytes); !r) return std::unexpected(r.error());
      if (c.disk.empty()) {
        return std::unexpected(StoreError::inconsistent(inconsistent::kClaimNamesDisk));
      }
      // One prepared statement serves all claims; SQLite refuses new bindings on a statement that
      // has been stepped and not reset.
      s->reset();
      auto b = s->bind({blob(c.vorle_id.bytes), text(claim_kind_text(c.kind)), text(c.disk),
                        unsigned_int(c.bytes)});
      if (!b) return std::unexpected(b.error());
      if (auto r = s->run(); !r) return std::unexpected(r.error());
    }
    return chosen;
  });
}

// Replaces the amount and leaves the disk alone. It changes only an existing claim: without a row
// for this id and kind nothing is written.
StoreResult<void> SqliteStateStore::set_claim_bytes(const VorleId& id, ClaimKind kind,
                                                    std::uint64_t bytes) {
  Locked lock(*this);
  if (auto c = check_value("bytes", bytes); !c) return c;
  auto s = conn_.prepare("UPDATE space_claims SET bytes = ?1 WHERE vorle_id = ?2 AND kind = ?3");
  if (!s) return std::unexpected(s.error());
  if (auto b = s->bind({unsigned_int(bytes), blob(id.bytes), text(claim_kind_text(kind))}); !b) {
    return b;
  }
  return s->run();
}

// Removes one kind only; other claims of the same vorle remain.
StoreResult<void> SqliteStateStore::delete_space_claim(const VorleId& id, ClaimKind kind) {
  Locked lock(*this);
  auto s = conn_.prepare("DELETE FROM space_claims WHERE vorle_id = ?1 AND kind = ?2");
  if (!s) return std::unexpected(s.error());
  if (auto b = s->bind({blob(id.bytes), text(claim_kind_text(kind))}); !b) return b;
  return s->run();
}

}  // namespace detail
}  // namespace brennoak::core::store
