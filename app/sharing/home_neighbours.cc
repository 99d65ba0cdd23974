/*
 * Passes the requests of the core's home-folder work on to the drive functions, the services and
 * the state store. The core's interface carries failures as plain text, so `words_of` returns the
 * window text and keeps the full `AppError` in `failure_`. When the core's work then fails as a
 * whole, `error_of` swaps that text back for the kept error, so it has to be called on the same
 * object that did the work. `drop_old_key_copies` stands apart and tidies up after keys have moved
 * between stores.
 */
#include "app/sharing/home_neighbours.h"

#include <type_traits>

#include "app/drive/drive.h"
#include "app/words/words.h"
#include "core/keys/keys.h"
#include "core/paths/paths.h"
#include "platform/log/log.h"

namespace brennoak::app::sharing {

namespace fs = std::filesystem;

// Only the latest failure is kept and a later success does not clear it. An object used for a
// second piece of work could therefore answer `error_of` with a failure of the first. The `void`
// branch is needed because there is no value to move out.
template <class T>
std::expected<T, std::string> HomeNeighbours::words_of(std::expected<T, AppError> r) {
  if (!r) {
    failure_ = r.error();
    return std::unexpected(words::window_text_for_error(r.error()));
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

std::expected<fs::path, std::string> HomeNeighbours::drive_root() {
  return words_of(drive::drive_root());
}

std::expected<fs::path, std::string> HomeNeighbours::make_drive_root(const fs::path& home,
                                                                     const fs::path& folder,
                                                                     const std::string& name) {
  return words_of(drive::make_drive_root(home, folder, name));
}

std::expected<void, std::string> HomeNeighbours::add_bookmarks(const fs::path& folder,
                                                               const std::string& name) {
  return words_of(drive::add_bookmarks(folder, name));
}

std::expected<void, std::string> HomeNeighbours::remove_bookmarks(const fs::path& folder) {
  return words_of(drive::remove_bookmarks(folder));
}

void HomeNeighbours::set_drive_icon(const fs::path& folder) { drive::set_drive_icon(folder); }

std::expected<std::shared_ptr<core::SecretStore>, std::string> HomeNeighbours::open_keys() {
  return words_of(services_.open_keys(*state_.store, state_.data_folder));
}

std::expected<core::SecretBackend, std::string> HomeNeighbours::check_key_place() {
  return words_of(services_.check_key_place(*state_.store, state_.data_folder));
}

void HomeNeighbours::remember_local_network_step() {
  // Nothing is recorded unless the step was shown in this run. A failed write is only logged,
  // since the interface has no way to return it.
  if (!state_.local_network_step_shown.load()) return;
  if (auto w = state_.store->write_local_network_explained(); !w) {
    log::warn("brennoak_app::sharing", "the local-network step was not recorded",
              {log::field("error", w.error().message())});
  }
}

// The `sharing::` is needed: inside the class the plain name finds this method, which hides the
// free function.
void HomeNeighbours::drop_old_key_copies() { sharing::drop_old_key_copies(state_); }

// Keeping the present name is no conflict, although the path exists: "Photos" to "Photos" gives
// false without looking at the disk.
bool HomeNeighbours::other_name_in_the_way(const fs::path& parent, const std::string& current,
                                           const std::string& wanted) {
  // A link at the name takes the name too: nothing is followed.
  return wanted != current && core::path_exists_under(parent, wanted);
}

std::expected<std::vector<std::string>, std::string> HomeNeighbours::finish_waiting_work() {
  return words_of(services_.finish_waiting_work(*state_.store, state_.data_folder));
}

AppError HomeNeighbours::error_of(const core::VorleHomeError& e) const {
  // Tested first because a `Shell` error holds only the words a neighbour returned, while
  // `failure_` still has the full error. With no failure kept, it falls through to the plain
  // message and cause at the end.
  if (failure_ && e.is<core::vorle_home_error::Shell>()) return *failure_;
  if (auto* s = e.get<core::store::StoreError>()) return AppError::from(*s);
  if (auto* s = e.get<core::SecretStoreError>()) return AppError::from(*s);
  if (auto* k = e.get<core::KeyError>()) return AppError::from(*k);
  if (auto* l = e.get<core::LockError>()) return AppError::from(*l);
  AppError out(e.message());
  if (auto cause = e.cause()) return std::move(out).caused_by(AppError(*cause));
  return out;
}

void drop_old_key_copies(state::AppState& state, const OpenSecretStore& open_store) {
  if (!state.keys_in_protected_keychain) return;
  // A failed read ends here as quietly as having no copies left.
  auto left = state.store->old_keys_left();
  if (!left || !*left) return;
  auto stay = [](const AppError& error) {
    log::warn("brennoak_app::sharing", "the old copies of the moved keys stay for now",
              {log::field("error", error.chain_text())});
  };
  // Both stores have to open before the check runs, so an old copy is not touched while the new
  // store cannot be asked about it.
  auto old_store = open_store({core::SecretBackend::Kind::Keychain, {}});
  if (!old_store) return stay(AppError::from(old_store.error()));
  auto new_store = open_store({core::SecretBackend::Kind::ProtectedKeychain, {}});
  if (!new_store) return stay(AppError::from(new_store.error()));
  if (auto r = core::old_keys_left_check(*state.store, **old_store, **new_store); !r) {
    stay(AppError::from(r.error()));
  }
}

}  // namespace brennoak::app::sharing
