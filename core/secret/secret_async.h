// The secret store's operations for async callers: each runs on the runtime's blocking pool
// (they block on the bus and may wait for an unlock prompt) and resumes the caller with the
// store's answer. A call that throws on the pool, or that the runtime drops unrun (shutdown),
// answers the store's Backend error with the blocking helper's words ("Secret Service failed:
// blocking task was cancelled: ...").
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "core/secret/secret.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core {

runtime::Task<std::expected<std::shared_ptr<SecretStore>, SecretStoreError>> open_secret_store_async(
    runtime::Runtime& rt, SecretBackend backend);
runtime::Task<std::expected<void, SecretStoreError>> secret_set_async(
    runtime::Runtime& rt, std::shared_ptr<SecretStore> store, SecretName name, SecretBytes value);
runtime::Task<std::expected<std::optional<SecretBytes>, SecretStoreError>> secret_get_async(
    runtime::Runtime& rt, std::shared_ptr<SecretStore> store, SecretName name);
runtime::Task<std::expected<void, SecretStoreError>> secret_delete_async(
    runtime::Runtime& rt, std::shared_ptr<SecretStore> store, SecretName name);
runtime::Task<std::expected<void, SecretStoreError>> keyring_health_check_async(
    runtime::Runtime& rt, std::shared_ptr<SecretStore> store);

}  // namespace brennoak::core
