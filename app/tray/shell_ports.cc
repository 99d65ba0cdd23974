/*
 * Gives the tray its view of the running application, so tray code can ask about windows, vorles
 * and sharing without handling the shell itself. Window creation, window lookups and event sends
 * go through on_main, which blocks the calling thread until the main thread has answered. Vorle
 * details come from AppState, by a direct store lookup or through the core_blocking coroutines,
 * while mounting, sharing and refreshing are handed to the functions held in Services. The adapter
 * itself keeps nothing but a reference to the app, so tray state that must last lives in the app's
 * managed states and adapters can be created freely.
 */
#include "app/tray/shell_ports.h"

#include <future>
#include <thread>

#include "app/dialog/dialog.h"
#include "app/drive/drive.h"
#include "app/problems/problems.h"
#include "app/seams/seams.h"
#include "app/sharing/sharing.h"
#include "app/state/state.h"
#include "app/windows/windows.h"
#include "app/words/words.h"

namespace brennoak::app::tray {

namespace {

// Runs f on the main thread and waits for its answer; the shell's refusal as an error.
template <class R>
std::expected<R, AppError> on_main(shell::App& app, std::function<R()> f) {
  // Shared ownership keeps the closure below copyable, since a std::promise itself can only be
  // moved.
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  auto handed = app.run_on_main_thread([promise, f = std::move(f)] {
    try {
      promise->set_value(f());
    } catch (...) {
      // An exception from f must not unwind into the main loop; it is stored here and get()
      // rethrows it on the waiting thread.
      promise->set_exception(std::current_exception());
    }
  });
  // This return has to come before get(): a refused closure never runs, so nothing would ever
  // fulfil the promise.
  if (!handed) return std::unexpected(AppError(handed.error().text));
  try {
    return future.get();
  } catch (const std::exception& e) {
    return std::unexpected(AppError(e.what()));
  }
}

// Stands in where a task must be returned although the work was already done synchronously.
runtime::Task<void> nothing_left() { co_return; }

// Without the sharing service (its spawn_mount is the one mount task), only the drive.
runtime::Task<void> mount_only(shell::App& app, core::VorleId id) {
  (void)co_await sharing::mount_task(app, id);
}

class ShellPorts final : public TrayPorts {
 public:
  explicit ShellPorts(shell::App& app) : app_(app) {}
  runtime::Runtime& runtime() override { return app_.runtime(); }
  std::shared_ptr<linux::LinuxTray> linux_tray() override {
    return app_.try_state<linux::LinuxTray>();
  }
  // The first registered tray wins. Callers must go on with the returned pointer, because the one
  // they passed in may have been dropped.
  std::shared_ptr<linux::LinuxTray> register_linux_tray(
      std::shared_ptr<linux::LinuxTray> tray) override {
    if (auto kept = app_.try_state<linux::LinuxTray>()) return kept;
    app_.states().manage(tray);
    return tray;
  }
  Clock::time_point now() override { return Clock::now(); }
  void sleep_for(Clock::duration d) override { std::this_thread::sleep_for(d); }
  void remember_activation_token(std::string token) override {
    windows::record_activation_token(app_, std::move(token));
  }
  // With no Activation state managed yet, no token counts as fresh.
  bool token_fresh_since(Clock::time_point since) override {
    auto a = app_.try_state<windows::Activation>();
    return a && a->fresh_since(since);
  }
  bool keys_waiting() override { return app_.state<state::AppState>().moving_keys.load(); }
  void show_main_window() override { windows::show_main_window(app_); }
  // A refused hand-off and an absent window both come out as false, so false does not prove that
  // the shell was asked.
  bool has_window(const std::string& label) override {
    auto r = on_main<bool>(app_, [this, label] { return app_.has_window(label); });
    return r && *r;
  }
  std::expected<bool, std::string> window_has_focus(const std::string& label) override {
    auto active = app_.window_is_active(label);
    if (!active) return std::unexpected(active.error().text);
    return *active;
  }
  // False means that no share window exists for this vorle, which leaves opening one to the
  // caller. The label has to be built exactly as in open_share_window, or an open window would not
  // be found.
  bool bring_share_window_forward(const core::VorleId& id) override {
    std::string label = "share-" + windows::vorle_id_hex(id);
    if (!has_window(label)) return false;
    // activation_lock removes the token from its slot, so it is called only once the window is
    // known to exist; otherwise the token would be spent for nothing.
    windows::bring_window_forward(app_, label, windows::activation_lock(app_));
    return true;
  }
  std::expected<void, AppError> open_share_window(const core::VorleId& id,
                                                  const std::string& name) override {
    std::string hex = windows::vorle_id_hex(id);
    shell::WindowConfig config{"share-" + hex, "index.html#share/" + hex,
                               "Share \u201c" + name + "\u201d"};
    // There are two layers of failure: the outer result holds a refused hand-off or an exception,
    // the inner one the shell's own error from creating the window. Both are checked before
    // success is reported.
    auto r = on_main<std::expected<void, shell::ShellError>>(
        app_, [this, config] { return app_.create_window(config); });
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::unexpected(AppError(r->error().text));
    return {};
  }
  std::expected<void, AppError> open_confirm_window(
      const std::optional<core::VorleId>& stop) override {
    auto r = on_main<std::expected<void, shell::ShellError>>(
        app_, [this, stop] { return dialog::open_confirm_window(app_, stop); });
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::unexpected(AppError(r->error().text));
    return {};
  }
  std::expected<void, AppError> emit(const std::string& event, bool to_main) override {
    auto r = on_main<bool>(app_, [this, event, to_main] {
      if (to_main) app_.emit_to("main", event, nullptr);
      else app_.emit(event, nullptr);
      // The value carries no meaning; on_main needs some result to put in its promise, and
      // set_value(f()) would not compile for void.
      return true;
    });
    if (!r) return std::unexpected(r.error());
    return {};
  }
  // Looks in the store synchronously on the caller's thread, whereas core_blocking_vorle is the
  // form to await from a coroutine.
  std::expected<VorleFolder, AppError> find_owned_vorle(const core::VorleId& id) override {
    auto row = state::find_owned_vorle(*app_.state<state::AppState>().store, id);
    if (!row) return std::unexpected(row.error());
    return VorleFolder{row->name, row->root_path};
  }
  runtime::Task<bool> is_busy(core::VorleId id) override {
    auto& s = app_.state<state::AppState>();
    bool busy = false;
    {
      // serving_mu guards the map, and the inner block releases it before the coroutine returns. A
      // vorle without an entry counts as not busy.
      std::lock_guard lock(s.serving_mu);
      auto it = s.serving.find(id);
      busy = it != s.serving.end() && std::holds_alternative<state::ServingSlot::Busy>(it->second.value);
    }
    co_return busy;
  }
  runtime::Task<std::expected<VorleFolder, AppError>> core_blocking_vorle(
      core::VorleId id) override {
    auto row = co_await state::core_blocking_vorle(app_.runtime(), app_.state<state::AppState>(), id);
    if (!row) co_return std::unexpected(row.error());
    co_return VorleFolder{row->name, row->root_path};
  }
  runtime::Task<std::expected<void, AppError>> core_blocking_sharing(core::VorleId id,
                                                                     bool wanted) override {
    co_return co_await state::core_blocking_sharing(app_.runtime(), app_.state<state::AppState>(),
                                                    id, wanted);
  }
  std::string window_text_for_error(const AppError& e) override {
    return words::window_text_for_error(e);
  }
  void show_problem(const core::VorleId& id, const std::string& text) override {
    problems::show_problem(app_, id, problems::VorleProblem::failed(text));
  }
  bool has_bookmark(const std::filesystem::path& folder) override {
    return drive::has_bookmark(folder);
  }
  std::expected<void, AppError> remove_bookmarks(const std::filesystem::path& folder) override {
    return drive::remove_bookmarks(folder);
  }
  void spawn_mount(const core::VorleId& id) override {
    auto& services = app_.state<Services>();
    // The slot may be unset; then the drive's mount task is spawned on the app's runtime instead.
    if (services.spawn_mount) {
      services.spawn_mount(app_, id);
      return;
    }
    auto task = mount_only(app_, id);
    app_.runtime().spawn(std::move(task));
  }
  // Loads the vorle's current row first, so sharing starts from stored data and not from what the
  // menu showed. The task has no result to carry an error, so a failed lookup is shown to the user
  // as a problem.
  runtime::Task<void> start_sharing(core::VorleId id) override {
    auto row = co_await state::core_blocking_vorle(app_.runtime(), app_.state<state::AppState>(), id);
    if (!row) {
      show_problem(id, window_text_for_error(row.error()));
      co_return;
    }
    auto task = app_.state<Services>().start_sharing(app_, std::move(*row));
    co_await std::move(task);
  }
  runtime::Task<void> refresh_tray() override {
    auto task = app_.state<Services>().refresh_tray(app_);
    co_await std::move(task);
  }

 private:
  // Not owned: the app must outlive every holder of this adapter, including threads that still
  // keep a shared_ptr to it.
  shell::App& app_;
};

}  // namespace

std::shared_ptr<TrayPorts> shell_tray_ports(shell::App& app) {
  return std::make_shared<ShellPorts>(app);
}

void set_tray_rows(shell::App& app, std::vector<linux::TrayRow> rows) {
  linux::set_tray_rows(shell_tray_ports(app), std::move(rows));
}
void set_tray_active(shell::App& app, bool active) {
  linux::set_tray_active(shell_tray_ports(app), active);
}
void setup_tray(shell::App& app) { linux::setup_tray(shell_tray_ports(app)); }

decltype(Services::start_tray_service) tray_setup_part() {
  return [](shell::App& app, std::vector<TrayPixmap>, std::vector<TrayPixmap>) {
    // The tray decodes its own stored icons.
    setup_tray(app);
    return nothing_left();
  };
}

}  // namespace brennoak::app::tray
