// The secret store's operations for async callers: each runs on the runtime's blocking pool
// (they block on the bus and may wait for an unlock prompt) and resumes the caller with the
// store's answer. A call the runtime drops unrun (shutdown) ends the calling task with the
// blocking helper's "blocking task was cancelled: ..." instead of an answer.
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
