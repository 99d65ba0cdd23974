#include "core/secret/secret_async.h"

#include <sodium.h>

#include <stdexcept>

namespace brennoak::core {
namespace {

template <class T>
T answer(std::expected<T, runtime::BlockingError> r) {
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

}  // namespace

runtime::Task<std::expected<std::shared_ptr<SecretStore>, SecretStoreError>> open_secret_store_async(
    runtime::Runtime& rt, SecretBackend backend) {
  co_return answer(co_await runtime::spawn_blocking(
      rt, [backend = std::move(backend)] { return open_secret_store(backend); }));
}

runtime::Task<std::expected<void, SecretStoreError>> secret_set_async(
    runtime::Runtime& rt, std::shared_ptr<SecretStore> store, SecretName name, SecretBytes value) {
  auto r = answer(co_await runtime::spawn_blocking(rt, [&store, &name, &value] {
    return store->set(name, value);
  }));
  sodium_memzero(value.data(), value.size());
  co_return r;
}

runtime::Task<std::expected<std::optional<SecretBytes>, SecretStoreError>> secret_get_async(
    runtime::Runtime& rt, std::shared_ptr<SecretStore> store, SecretName name) {
  co_return answer(co_await runtime::spawn_blocking(rt, [&store, &name] { return store->get(name); }));
}

runtime::Task<std::expected<void, SecretStoreError>> secret_delete_async(
    runtime::Runtime& rt, std::shared_ptr<SecretStore> store, SecretName name) {
  co_return answer(
      co_await runtime::spawn_blocking(rt, [&store, &name] { return store->delete_entry(name); }));
}

runtime::Task<std::expected<void, SecretStoreError>> keyring_health_check_async(
    runtime::Runtime& rt, std::shared_ptr<SecretStore> store) {
  co_return answer(
      co_await runtime::spawn_blocking(rt, [&store] { return keyring_health_check(*store); }));
}

}  // namespace brennoak::core
