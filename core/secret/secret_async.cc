/*
 * Moves the blocking store calls onto the runtime's pool and folds two layers of failure into one.
 * Each coroutine awaits spawn_blocking and passes the outcome through answer(), so callers see a
 * single SecretStoreError whether the store or the pool failed.
 */
#include "core/secret/secret_async.h"

#include <sodium.h>

#include <string>

namespace brennoak::core {
namespace {

// A call that failed or was dropped on the pool is the store's failure, with the blocking
// helper's words as its reason.
template <class T>
std::expected<T, SecretStoreError> answer(
    std::expected<std::expected<T, SecretStoreError>, runtime::BlockingError> r,
    const std::string& store) {
  if (!r) return std::unexpected(SecretStoreError::backend(store, r.error().message()));
  return std::move(*r);
}

}  // namespace

runtime::Task<std::expected<std::shared_ptr<SecretStore>, SecretStoreError>> open_secret_store_async(
    runtime::Runtime& rt, SecretBackend backend) {
  // The label is taken first because the backend is moved into the pool call below, and an error
  // still needs the name.
  auto label = secret_backend_label(backend);
  co_return answer(co_await runtime::spawn_blocking(
                       rt, [backend = std::move(backend)] { return open_secret_store(backend); }),
                   label);
}

runtime::Task<std::expected<void, SecretStoreError>> secret_set_async(
    runtime::Runtime& rt, std::shared_ptr<SecretStore> store, SecretName name, SecretBytes value) {
  // The lambda may refer to the parameters because they live in the coroutine's frame, which stays
  // suspended until the call is done.
  auto r = answer(co_await runtime::spawn_blocking(rt, [&store, &name, &value] {
    return store->set(name, value);
  }), store->label());
  // Wipes this coroutine's own copy of the secret, after the store's answer is in and whether or
  // not the write succeeded. Wiping earlier would store zeros.
  sodium_memzero(value.data(), value.size());
  co_return r;
}

runtime::Task<std::expected<std::optional<SecretBytes>, SecretStoreError>> secret_get_async(
    runtime::Runtime& rt, std::shared_ptr<SecretStore> store, SecretName name) {
  co_return answer(
      co_await runtime::spawn_blocking(rt, [&store, &name] { return store->get(name); }),
      store->label());
}

runtime::Task<std::expected<void, SecretStoreError>> secret_delete_async(
    runtime::Runtime& rt, std::shared_ptr<SecretStore> store, SecretName name) {
  co_return answer(
      co_await runtime::spawn_blocking(rt, [&store, &name] { return store->delete_entry(name); }),
      store->label());
}

runtime::Task<std::expected<void, SecretStoreError>> keyring_health_check_async(
    runtime::Runtime& rt, std::shared_ptr<SecretStore> store) {
  co_return answer(
      co_await runtime::spawn_blocking(rt, [&store] { return keyring_health_check(*store); }),
      store->label());
}

}  // namespace brennoak::core
