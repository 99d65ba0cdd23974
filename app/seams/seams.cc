/*
 * Holds the process-wide quit flag and the count of background tasks, and fills a Services with
 * small default parts, most of which return at once with an empty result. The two key parts do
 * more: both read the device from the store, and open_keys then opens the secret store that it
 * names. The quit command sets the flag before it asks for the exit, so code that runs during the
 * exit can already read it.
 */
#include "app/seams/seams.h"

#include <atomic>
#include <thread>

#include "app/words/words.h"

namespace brennoak::app {

// A function-local static is built on first use, so the flag is ready whichever source file asks
// first.
std::atomic<bool>& quit_confirmed() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<int>& background_tasks() {
  static std::atomic<int> count{0};
  return count;
}

bool wait_for_background_tasks(std::chrono::steady_clock::duration limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // Polls every 10 ms against the steady clock, so a change of the wall clock does not move the
  // deadline. The count is tested before the time: with no task left even a limit of 0 gives true,
  // and with one left it gives false without sleeping.
  while (background_tasks().load() > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

Services stand_in_services() {
  Services s;
  s.invoke_dispatcher = [](shell::App& app, shell::Invocation inv) {
    if (inv.name == "quit") {
      quit_confirmed().exchange(true);
      app.request_exit(0);
      inv.responder->resolve(nullptr);
      return;
    }
    inv.responder->reject(shell::command_not_found(inv.name));
  };
  s.open_keys = [](core::store::StateStore& store, const std::filesystem::path&)
      -> std::expected<std::shared_ptr<core::SecretStore>, AppError> {
    auto device = store.device();
    if (!device) return std::unexpected(AppError::from(device.error()));
    // A store without a device is no error: the default backend is used.
    core::SecretBackend backend{};
    if (*device) backend = (*device)->secret_backend;
    auto opened = core::open_secret_store(backend);
    if (!opened) return std::unexpected(AppError::from(opened.error()));
    return *opened;
  };
  s.check_key_place = [](core::store::StateStore& store, const std::filesystem::path&)
      -> std::expected<core::SecretBackend, AppError> {
    auto device = store.device();
    if (!device) return std::unexpected(AppError::from(device.error()));
    return *device ? (*device)->secret_backend : core::SecretBackend{};
  };
  s.start_sharing = [](shell::App&, core::store::OwnedVorle) -> runtime::Task<void> { co_return; };
  s.stop_serving = [](std::shared_ptr<RunningServing>) -> runtime::Task<void> { co_return; };
  s.refresh_loop = [](shell::App&) -> runtime::Task<void> { co_return; };
  s.refresh_tray = [](shell::App&) -> runtime::Task<void> { co_return; };
  s.finish_waiting_work = [](core::store::StateStore&, const std::filesystem::path&)
      -> std::expected<std::vector<std::string>, AppError> { return std::vector<std::string>{}; };
  s.start_receivers = [](shell::App&, RunnerNeeds) -> runtime::Task<void> { co_return; };
  s.read_runner_needs = [](core::SecretStore&, const core::store::JoinedVorle& row)
      -> std::expected<RunnerNeeds, std::string> { return RunnerNeeds{row}; };
  s.start_tray_service = [](shell::App&, std::vector<TrayPixmap>,
                            std::vector<TrayPixmap>) -> runtime::Task<void> { co_return; };
  s.tray_icon_pixmap = [](const std::vector<unsigned char>&) { return std::vector<TrayPixmap>{}; };
  return s;
}

}  // namespace brennoak::app
