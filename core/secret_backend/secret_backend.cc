/*
 * Converts a SecretBackend to and from its stored text, compares two of them and words one for
 * display. stored_text and from_stored hold the same five strings and must change together, or a
 * stored row reads back as nullopt. Equality goes through components, which splits the path's text
 * alone: it does not ask the file system, so links and ".." stay unresolved.
 */
#include "core/secret_backend/secret_backend.h"

#include <vector>

namespace brennoak::core {
namespace {

// Components of a path for comparison: empty components and "." after the first are dropped.
std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  const std::string& text = path.native();
  // The root gets a component of its own, since the loop drops the empty part before the first
  // slash; without it /a and a would compare equal.
  if (!text.empty() && text.front() == '/') out.emplace_back("/");
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    // /a/./b/ gives "/", "a", "b", the same as /a/b, while ./a keeps its leading "." and so
    // differs from a.
    if (!part.empty() && !(part == "." && !out.empty())) out.push_back(std::move(part));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string_view SecretBackend::stored_text() const {
  switch (kind) {
    case Kind::SecretService:
      return "secret-service";
    case Kind::Keychain:
      return "keychain";
    case Kind::ProtectedKeychain:
      return "protected-keychain";
    case Kind::CredentialManager:
      return "credential-manager";
    case Kind::KeyFile:
      return "key-file";
  }
  return {};
}

std::optional<SecretBackend> SecretBackend::from_stored(
    std::string_view text, const std::optional<std::string>& key_file_path) {
  if (text == "key-file") {
    if (!key_file_path) return std::nullopt;
    return key_file(*key_file_path);
  }
  // A key-file path beside any other backend makes the row contradictory, so it is refused instead
  // of being dropped.
  if (key_file_path) return std::nullopt;
  if (text == "secret-service") return SecretBackend{Kind::SecretService, {}};
  if (text == "keychain") return SecretBackend{Kind::Keychain, {}};
  if (text == "protected-keychain") return SecretBackend{Kind::ProtectedKeychain, {}};
  if (text == "credential-manager") return SecretBackend{Kind::CredentialManager, {}};
  return std::nullopt;
}

bool SecretBackend::operator==(const SecretBackend& other) const {
  if (kind != other.kind) return false;
  if (kind != Kind::KeyFile) return true;
  return components(key_file_path) == components(other.key_file_path);
}

std::string secret_backend_label(const SecretBackend& backend) {
  switch (backend.kind) {
    case SecretBackend::Kind::SecretService:
      return "the Secret Service";
    case SecretBackend::Kind::Keychain:
      return "the macOS keychain";
    case SecretBackend::Kind::ProtectedKeychain:
      return "the macOS data protection keychain";
    case SecretBackend::Kind::CredentialManager:
      return "the Windows Credential Manager";
    case SecretBackend::Kind::KeyFile:
      return "the key file " + backend.key_file_path.string();
  }
  return {};
}

}  // namespace brennoak::core
