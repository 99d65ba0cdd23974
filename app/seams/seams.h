// What the application shell needs of the window commands, the sharing service, receiving and
// the tray, as replaceable parts. Each defaults to a stand-in that does nothing (the dispatcher
// answers only "quit"); the issues of those parts fill them in. Managed by the shell as
// `Services`; read from any thread, set before the shell is built.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/errors/app_error.h"
#include "core/secret/secret.h"
#include "core/ticket/ticket.h"
#include "core/store/sqlite/state_store.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/shell.h"

namespace brennoak::app {

// A served vorle's reader activity, as its serving last published it.
struct ServingActivity {
  std::uint64_t readers = 0;
  std::uint64_t bytes_per_second = 0;
  bool preparing = false;
  bool only_relayed = false;
  bool giving_way = false;
  bool local_network_declined = false;
};

// A running serving of one own vorle (the payload of an `On` slot).
class RunningServing {
 public:
  virtual ~RunningServing() = default;
  // The readers downloading now (the current value of its activity).
  virtual std::uint64_t readers() const = 0;
  // The vorle's sharing link, once the serving made one.
  virtual std::optional<std::string> link() const { return std::nullopt; }
  // None until the serving published its first activity.
  virtual std::optional<ServingActivity> activity() const { return std::nullopt; }
  // Tells the serving that the vorle's linked entries changed; never waits.
  virtual void notice() {}
};

// A received vorle's runner task.
class RunnerTask {
 public:
  virtual ~RunnerTask() = default;
  virtual void stop() = 0;
  // Ends when the runner has ended.
  virtual runtime::Task<void> wait() = 0;
};

// What one received vorle's runner needs (its saved ticket and keys); filled by receiving.
struct RunnerNeeds {
  core::store::JoinedVorle row;
  std::optional<core::Ticket> ticket = std::nullopt;  // the saved sharing link, once read
};

// One tray icon as a StatusNotifierItem pixmap.
struct TrayPixmap {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> argb;
};

struct Services {
  static constexpr const char* kShellName = "brennoak_app::seams::Services";

  // Window commands: the page's command handler (its `quit` sets quit_confirmed).
  shell::CommandHandler invoke_dispatcher;
  // Opening and checking the key store.
  std::function<std::expected<std::shared_ptr<core::SecretStore>, AppError>(
      core::store::StateStore&, const std::filesystem::path&)>
      open_keys;
  std::function<std::expected<core::SecretBackend, AppError>(core::store::StateStore&,
                                                             const std::filesystem::path&)>
      check_key_place;
  // Sharing service.
  std::function<runtime::Task<void>(shell::App&, core::store::OwnedVorle)> start_sharing;
  std::function<runtime::Task<void>(std::shared_ptr<RunningServing>)> stop_serving;
  std::function<runtime::Task<void>(shell::App&)> refresh_loop;
  std::function<runtime::Task<void>(shell::App&)> refresh_tray;
  std::function<std::expected<std::vector<std::string>, AppError>(core::store::StateStore&,
                                                                  const std::filesystem::path&)>
      finish_waiting_work;
  // Mounts the vorle and starts its sharing again where needed; returns at once.
  std::function<void(shell::App&, core::VorleId)> spawn_mount;
  // Receiving.
  std::function<runtime::Task<void>(shell::App&, RunnerNeeds)> start_receivers;
  std::function<std::expected<RunnerNeeds, std::string>(core::SecretStore&,
                                                        const core::store::JoinedVorle&)>
      read_runner_needs;
  // Tray.
  std::function<runtime::Task<void>(shell::App&, std::vector<TrayPixmap>, std::vector<TrayPixmap>)>
      start_tray_service;
  std::function<std::vector<TrayPixmap>(const std::vector<unsigned char>& png)> tray_icon_pixmap;
};

// Every part a stand-in.
Services stand_in_services();

// The process-wide flag the `quit` command sets before it asks the shell to exit.
std::atomic<bool>& quit_confirmed();

// Tasks the commands started and left running (a mount, a start of sharing), counted while
// one is held; the exit and the probe wait for them.
std::atomic<int>& background_tasks();
struct BackgroundTask {
  BackgroundTask() { background_tasks().fetch_add(1); }
  ~BackgroundTask() { background_tasks().fetch_sub(1); }
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;
};
// Waits on this thread until no background task is left or the limit has passed; whether none
// is left.
bool wait_for_background_tasks(std::chrono::steady_clock::duration limit);
// How long the exit waits for them, so that a quit never hangs on one.
inline constexpr std::chrono::seconds kBackgroundTasksLimit{10};

}  // namespace brennoak::app
