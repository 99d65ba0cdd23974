// What the start-up and rename work asks of the rest of the application: the desktop's side of
// a vorle's folder (its home folder, bookmarks and icon), the key store's steps and the window
// commands' own tests. One small interface, so that the work can be tested with stand-ins; the application gives the real
// ones. Called from the blocking pool, one piece of work at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/keys/keys.h"
#include "core/manifest/manifest.h"
#include "core/secret/secret.h"
#include "core/secret_backend/secret_backend.h"
#include "core/store/sqlite/state_store.h"

namespace brennoak::core {

class VorleHomeNeighbours {
 public:
  virtual ~VorleHomeNeighbours() = default;

  // The application shell; failures are their words.
  virtual std::expected<std::filesystem::path, std::string> drive_root() = 0;
  virtual std::expected<std::filesystem::path, std::string> make_drive_root(
      const std::filesystem::path& home, const std::filesystem::path& folder,
      const std::string& name) = 0;
  virtual std::expected<void, std::string> add_bookmarks(const std::filesystem::path& folder,
                                                         const std::string& name) = 0;
  virtual std::expected<void, std::string> remove_bookmarks(const std::filesystem::path& folder) = 0;
  virtual void set_drive_icon(const std::filesystem::path& folder) = 0;

  // The window commands' key steps (the last two log their own failures) and tests; failures
  // are their words.
  virtual std::expected<std::shared_ptr<SecretStore>, std::string> open_keys() = 0;
  virtual std::expected<SecretBackend, std::string> check_key_place() = 0;
  virtual void remember_local_network_step() = 0;
  virtual void drop_old_key_copies() = 0;
  // False when wanted is current, else whether something of the wanted name is in the parent.
  virtual bool other_name_in_the_way(const std::filesystem::path& parent, const std::string& current,
                                     const std::string& wanted) = 0;
  // The sharing service's finishing of removals, link changes and forgets left from before:
  // one line for each that is still not finished, or the failure's words.
  virtual std::expected<std::vector<std::string>, std::string> finish_waiting_work() = 0;
};

}  // namespace brennoak::core
