/*
 * Finds where this device's secret keys are kept, opens that key store, and answers the window's
 * request to move keys. open_keys first asks check_key_place, which reads the device row of the
 * state store, so a store this build cannot read is refused before it is opened. move_keys does
 * its blocking work in a job off the coroutine, then clears the shared moving_keys flag and lets
 * the startup sharing task run.
 */
#include <unistd.h>
#include <sys/stat.h>

#include "app/commands/vorle_commands.h"
#include "app/sharing/sharing.h"
#include "app/state/state.h"
#include "core/keys/keys.h"
#include "core/locks/locks.h"

namespace brennoak::app::commands {

namespace fs = std::filesystem;

namespace {

// Whether this program runs from a signed macOS app bundle; never on this build's platforms,
// but the test is the same.
bool is_signed_app_bundle() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  // The profile is looked for two levels above the binary: for /x/Contents/MacOS/app that is
  // /x/Contents/embedded.provisionprofile. A link that cannot be read counts as not signed.
  if (ec || !exe.has_parent_path() || !exe.parent_path().has_parent_path()) return false;
  struct stat st {};
  auto profile = exe.parent_path().parent_path() / "embedded.provisionprofile";
  return ::stat(profile.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::expected<core::SecretBackend, AppError> check_key_place(core::store::StateStore& store,
                                                             const fs::path&) {
  auto device = store.device();
  if (!device) return std::unexpected(AppError::from(device.error()));
  // Without a device row nothing has been recorded yet, so the Secret Service is the place. Once a
  // row exists, its recorded backend decides.
  if (!*device) return core::SecretBackend::secret_service();
  auto backend = (*device)->secret_backend;
  if (backend.kind == core::SecretBackend::Kind::ProtectedKeychain && !is_signed_app_bundle()) {
    return std::unexpected(AppError(
        "this Mac's keys are in the data protection keychain, which only the signed Brennoak app "
        "reads; this build cannot (run it with its own BRENNOAK_DATA_DIR)"));
  }
  return backend;
}

std::expected<std::shared_ptr<core::SecretStore>, AppError> open_keys(
    core::store::StateStore& store, const fs::path& data) {
  auto backend = check_key_place(store, data);
  if (!backend) return std::unexpected(backend.error());
  auto opened = core::open_secret_store(*backend);
  if (!opened) return std::unexpected(AppError::from(opened.error()));
  // The other backends are returned as they are. The question about old copies is put to the state
  // store only for the protected keychain.
  if (backend->kind != core::SecretBackend::Kind::ProtectedKeychain) return *opened;
  // While old copies of moved keys are left, deleting a key clears its old copy too.
  auto left = store.old_keys_left();
  if (!left) return std::unexpected(AppError::from(left.error()));
  if (!*left) return *opened;
  auto old_store = core::open_secret_store({core::SecretBackend::Kind::Keychain, {}});
  if (!old_store) return std::unexpected(AppError::from(old_store.error()));
  return std::shared_ptr<core::SecretStore>(
      std::make_shared<core::MovedKeysStore>(std::move(*opened), std::move(*old_store)));
}

// With "later" true the job is skipped. Every path of the job returns an error, so only such a
// call reaches the flag below; after an error moving_keys is unchanged and the request can be made
// again.
runtime::Task<Answer> move_keys(shell::App& app, const Args& args) {
  auto later = args.boolean("later");
  if (!later) co_return std::unexpected(later.error());
  auto st = app.try_state<state::AppState>();
  if (!st) co_return std::unexpected(args.missing_state("state"));
  if (!*later) {
    fs::path data = st->data_folder;
    auto store = st->store;
    auto job = [data, store]() -> std::expected<void, AppError> {
      // Held in a local until the job returns, so device setup elsewhere cannot run between the
      // steps below. A lock already in use gets its own wording.
      auto lock = core::setup_lock(data);
      if (!lock) {
        if (lock.error().is<core::LockError::SetupInUse>()) return std::unexpected(AppError(kSettingUp));
        return std::unexpected(AppError::from(lock.error()));
      }
      core::SecretBackend keychain{core::SecretBackend::Kind::Keychain, {}};
      auto old_store = core::open_secret_store(keychain);
      if (!old_store) return std::unexpected(AppError::from(old_store.error()));
      auto device = store->device();
      if (!device) return std::unexpected(AppError::from(device.error()));
      // A state store without a device gets one against the old keychain first, before the
      // protected one is tried.
      if (!*device) {
        if (auto r = core::open_device(*store, data, **old_store, keychain); !r) {
          return std::unexpected(AppError::from(r.error()));
        }
      }
      core::SecretBackend protected_keychain{core::SecretBackend::Kind::ProtectedKeychain, {}};
      auto new_store = core::open_secret_store(protected_keychain);
      if (!new_store) return std::unexpected(AppError::from(new_store.error()));
      if (auto r = core::keyring_health_check(**new_store); !r) {
        return std::unexpected(AppError::from(r.error()));
      }
      // Moving keys between the two macOS stores has no store to move to on this platform.
      return std::unexpected(AppError("the keys cannot be moved on this system"));
    };
    auto moved = co_await blocking_step(app.runtime(), std::move(job));
    if (!moved) co_return std::unexpected(moved.error());
  }
  // exchange hands the old value to one caller only, so two requests at once start the startup
  // task a single time.
  if (st->moving_keys.exchange(false)) sharing::spawn_startup_task(app);
  co_return Json(nullptr);
}

}  // namespace brennoak::app::commands
