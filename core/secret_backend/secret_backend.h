// Where a device keeps its keys: a plain value that the device row stores and the secret store
// opens. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brennoak::core {

// Where a device keeps its keys, as the device row records it. Only SecretService opens here;
// the others are kept so that a database written elsewhere is read and refused, never misread.
struct SecretBackend {
  enum class Kind { SecretService, Keychain, ProtectedKeychain, CredentialManager, KeyFile };
  Kind kind = Kind::SecretService;
  std::filesystem::path key_file_path;  // KeyFile only

  static SecretBackend secret_service() { return {Kind::SecretService, {}}; }
  static SecretBackend key_file(std::filesystem::path path) { return {Kind::KeyFile, std::move(path)}; }

  // "secret-service", "keychain", "protected-keychain", "credential-manager", "key-file".
  std::string_view stored_text() const;
  // The backend of a stored text and key-file path, nullopt for any other combination.
  static std::optional<SecretBackend> from_stored(std::string_view text,
                                                  const std::optional<std::string>& key_file_path);

  // Two KeyFile backends are equal when their paths are equal component by component
  // (/a and /a/ are one path).
  bool operator==(const SecretBackend& other) const;
};

// "the Secret Service", "the macOS keychain", ..., "the key file <path>".
std::string secret_backend_label(const SecretBackend& backend);

}  // namespace brennoak::core
