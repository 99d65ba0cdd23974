// What the start-up, rename and link-preview work asks of the rest of the application: the
// rules for saving received files, the desktop's side of a vorle's folder (its home folder,
// bookmarks and icon), the key store's steps and the window commands' own tests. One small
// interface, so that the work can be tested with stand-ins; the application gives the real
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

// Where one listing entry of a receive goes, and whether it will be written.
struct PlannedEntry {
  std::string place;
  bool write = false;
  bool operator==(const PlannedEntry&) const = default;
};

// A receive of a listing's entries into one folder, in the listing's order.
struct ReceivePlan {
  std::vector<PlannedEntry> entries;
  bool operator==(const ReceivePlan&) const = default;
};

class VorleHomeNeighbours {
 public:
  virtual ~VorleHomeNeighbours() = default;

  // Saving received files. The plan of a receive into the folder, starting from the places an
  // earlier receive recorded.
  virtual std::expected<ReceivePlan, std::string> prepare_folder_receive(
      const std::filesystem::path& folder, const Manifest& listing,
      const std::optional<std::vector<store::DownloadedFile>>& recorded) = 0;
  // For each path prefix of an entry that will be written, the bytes under it.
  virtual std::map<std::string, std::uint64_t> match_listing_entries(const ReceivePlan& plan,
                                                                     const Manifest& listing) = 0;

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
