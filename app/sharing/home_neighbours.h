// What the core's work around the vorles' home folder (the start-up work, renaming a vorle) asks
// of the application, and the application's error for that work's failures. Blocking: call on
// the blocking pool, one piece of work per object.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/errors/app_error.h"
#include "app/seams/seams.h"
#include "app/state/state.h"
#include "core/vorle_home/vorle_home.h"

namespace brennoak::app::sharing {

class HomeNeighbours final : public core::VorleHomeNeighbours {
 public:
  HomeNeighbours(state::AppState& state, const Services& services)
      : state_(state), services_(services) {}

  std::expected<std::filesystem::path, std::string> drive_root() override;
  std::expected<std::filesystem::path, std::string> make_drive_root(
      const std::filesystem::path& home, const std::filesystem::path& folder,
      const std::string& name) override;
  std::expected<void, std::string> add_bookmarks(const std::filesystem::path& folder,
                                                 const std::string& name) override;
  std::expected<void, std::string> remove_bookmarks(const std::filesystem::path& folder) override;
  void set_drive_icon(const std::filesystem::path& folder) override;
  std::expected<std::shared_ptr<core::SecretStore>, std::string> open_keys() override;
  std::expected<core::SecretBackend, std::string> check_key_place() override;
  void remember_local_network_step() override;
  void drop_old_key_copies() override;
  bool other_name_in_the_way(const std::filesystem::path& parent, const std::string& current,
                             const std::string& wanted) override;
  std::expected<std::vector<std::string>, std::string> finish_waiting_work() override;

  // The application's error for a failure of the work: a neighbour's failure as the neighbour
  // gave it (its fixed words kept), the core's own errors with theirs.
  AppError error_of(const core::VorleHomeError& error) const;

 private:
  template <class T>
  std::expected<T, std::string> words_of(std::expected<T, AppError> r);

  state::AppState& state_;
  const Services& services_;
  std::optional<AppError> failure_;
};

using OpenSecretStore = std::function<std::expected<std::shared_ptr<core::SecretStore>,
                                                    core::SecretStoreError>(const core::SecretBackend&)>;

// After keys were moved to the protected keychain: deletes their old copies in the login
// keychain once the new store is known to hold them. Does nothing unless the device keeps its
// keys there and the database records old copies left; a failure is logged, never returned.
void drop_old_key_copies(state::AppState& state,
                         const OpenSecretStore& open_store = core::open_secret_store);

}  // namespace brennoak::app::sharing
