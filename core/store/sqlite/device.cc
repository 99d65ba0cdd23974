// The device row and the device's settings.
#include "core/store/sqlite/sqlite_state_store.h"

namespace brennoak::core::store::detail {
StoreResult<std::optional<DeviceRow>> SqliteStateStore::device() {
  // The lock is declared before the statement, so the statement goes back to the connection's
  // cache while the lock is still held. The other methods here rely on the same order.
  Locked lock(*this);
  auto s =
      conn_.prepare("SELECT node_id, secret_backend, key_file_path, created_at_ms FROM device");
  if (!s) return std::unexpected(s.error());
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  // No row means that the device is not set up, which is an answer and not an error.
  if (!*row) return std::optional<DeviceRow>{};
  auto backend_word = s->text(1);
  if (!backend_word) return std::unexpected(backend_word.error());
  auto path = s->opt_text(2);
  if (!path) return std::unexpected(path.error());
  // The word and the path are judged as a pair: 'key-file' without a path and 'keychain' with one
  // are both refused as corrupt.
  auto backend = SecretBackend::from_stored(*backend_word, *path);
  if (!backend) return std::unexpected(StoreError::corrupt("secret_backend " + *backend_word));
  auto node = s->opt_bytes32(0);
  if (!node) return std::unexpected(node.error());
  auto created = s->u64(3);
  if (!created) return std::unexpected(created.error());
  DeviceRow out;
  if (*node) out.node_id = NodeId{**node};
  out.secret_backend = std::move(*backend);
  out.created_at_ms = *created;
  return std::optional<DeviceRow>{std::move(out)};
}

StoreResult<void> SqliteStateStore::create_device(const DeviceRow& row) {
  Locked lock(*this);
  std::optional<std::string> path;
  // Only a key file has a path to store; for the other kinds the column is written as NULL. This
  // check and the time check run before any SQL, so a refused value leaves no row behind.
  if (row.secret_backend.kind == SecretBackend::Kind::KeyFile) {
    auto p = utf8_path(row.secret_backend.key_file_path);
    if (!p) return std::unexpected(p.error());
    path = std::move(*p);
  }
  if (auto c = check_time(row.created_at_ms); !c) return c;
  auto s = conn_.prepare(
      "INSERT INTO device (id, node_id, secret_backend, key_file_path, created_at_ms)\n"
      "VALUES (1, ?1, ?2, ?3, ?4)");
  if (!s) return std::unexpected(s.error());
  // The path text is a view into the local string above, which outlives the bind.
  auto b = s->bind({row.node_id ? blob(row.node_id->bytes) : Param{Null{}},
                    text(row.secret_backend.stored_text()), path ? text(*path) : Param{Null{}},
                    unsigned_int(row.created_at_ms)});
  if (!b) return b;
  if (auto r = s->run(); !r) {
    // A second insert with id 1 ends here as DeviceExists, as does any other constraint failure.
    // Errors such as a full disk pass through unchanged.
    return std::unexpected(constraint_or(r.error(), StoreError::DeviceExists{}));
  }
  return {};
}

StoreResult<std::optional<std::string>> SqliteStateStore::read_receiver_name() {
  Locked lock(*this);
  auto s = conn_.prepare("SELECT receiver_name FROM device");
  if (!s) return std::unexpected(s.error());
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  // A missing device and a device without a name both answer empty, so callers cannot tell them
  // apart by this call.
  if (!*row) return std::optional<std::string>{};
  return s->opt_text(0);
}

StoreResult<void> SqliteStateStore::write_receiver_name(const std::optional<std::string>& name) {
  Locked lock(*this);
  // An absent name skips the rule and is stored as NULL, which clears an earlier name.
  if (name && !reader_name_ok(*name)) {
    return std::unexpected(StoreError::inconsistent(inconsistent::kReceiverNameRule));
  }
  auto s = conn_.prepare("UPDATE device SET receiver_name = ?1");
  if (!s) return std::unexpected(s.error());
  if (auto b = s->bind({name ? text(*name) : Param{Null{}}}); !b) return b;
  if (auto r = s->run(); !r) return r;
  // SQLite counts the rows an UPDATE matched, even if the value stays the same, so 0 means that
  // there is no device row.
  if (conn_.changes() == 0) {
    return std::unexpected(StoreError::inconsistent(inconsistent::kDeviceNotSetUp));
  }
  return {};
}

StoreResult<void> SqliteStateStore::move_to_protected_keychain(bool old_keys_left) {
  Locked lock(*this);
  // Rows already at 'protected-keychain' match too, so the call can be repeated, for instance with
  // true first and later with false to clear old_keys_left. A missing row gives the same error as
  // a device whose keys are kept elsewhere.
  auto s = conn_.prepare(
      "UPDATE device SET secret_backend = 'protected-keychain', old_keys_left = ?1\n"
      "WHERE secret_backend IN ('keychain', 'protected-keychain')");
  if (!s) return std::unexpected(s.error());
  if (auto b = s->bind({flag(old_keys_left)}); !b) return b;
  if (auto r = s->run(); !r) return r;
  if (conn_.changes() == 0) {
    return std::unexpected(StoreError::inconsistent(inconsistent::kNotInKeychain));
  }
  return {};
}

namespace {
// A missing row reads as false. Only a stored 1 is true, so 2 reads as false, and NULL fails with
// the conversion error from i64.
StoreResult<bool> read_device_flag(Connection& conn, const char* sql) {
  auto s = conn.prepare(sql);
  if (!s) return std::unexpected(s.error());
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return false;
  auto v = s->i64(0);
  if (!v) return std::unexpected(v.error());
  return *v == 1;
}
}  // namespace

StoreResult<bool> SqliteStateStore::old_keys_left() {
  Locked lock(*this);
  return read_device_flag(conn_, "SELECT old_keys_left FROM device");
}

StoreResult<bool> SqliteStateStore::read_local_network_explained() {
  Locked lock(*this);
  return read_device_flag(conn_, "SELECT local_network_explained FROM device");
}

StoreResult<bool> SqliteStateStore::write_local_network_explained() {
  Locked lock(*this);
  auto s = conn_.prepare("UPDATE device SET local_network_explained = 1");
  if (!s) return std::unexpected(s.error());
  if (auto r = s->run(); !r) return std::unexpected(r.error());
  // False means that there was no device row to mark. Marking a device a second time still answers
  // true, because the matched row is counted again.
  return conn_.changes() > 0;
}

}  // namespace brennoak::core::store::detail
