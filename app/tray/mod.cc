/*
 * Carries out a click in the tray menu. The click handler notes the time and starts a detached
 * thread, which waits a bounded time for the activation token and, for some actions, for the main
 * window's focus, and then runs the action even if a wait ran out. Mounting, ejecting and starting
 * to share go on as runtime tasks, which check first whether the vorle is busy and report their
 * own failures.
 */
#include "app/tray/mod.h"

#include <exception>
#include <system_error>
#include <thread>

#include "app/windows/windows.h"
#include "platform/log/log.h"

namespace brennoak::app::tray {

namespace {

void action_failed(const AppError& e) {
  log::warn(kTarget, "tray menu action failed", {log::field("error", error_field(e))});
}

// The limit counts from the click, not from this call, so a thread that started 100 ms late waits
// at most about 200 ms more.
void wait_for_token(const TrayClick& click) {
  TrayPorts& app = *click.app;
  for (;;) {
    if (app.token_fresh_since(click.fresh_after)) return;
    if (app.now() - click.clicked_at >= kTokenWait) return;
    app.sleep_for(std::chrono::milliseconds(5));
  }
}

void wait_for_main_focus(TrayPorts& app) {
  app.show_main_window();
  // Without this check a missing window would cost the whole focus wait.
  if (!app.has_window("main")) return;
  auto began = app.now();
  for (;;) {
    // An error counts as not focused yet and is asked again until the time is up.
    auto focus = app.window_has_focus("main");
    if (focus && *focus) return;
    if (app.now() - began >= kFocusWait) return;
    app.sleep_for(std::chrono::milliseconds(10));
  }
}

std::expected<void, AppError> run_action(const std::shared_ptr<TrayPorts>& app,
                                         const TrayAction& action) {
  using K = TrayAction::Kind;
  switch (action.kind) {
    case K::Open:
      app->show_main_window();
      return {};
    case K::Share: {
      if (app->bring_share_window_forward(action.vorle)) return {};
      auto row = app->find_owned_vorle(action.vorle);
      if (!row) return std::unexpected(row.error());
      return app->open_share_window(action.vorle, row->name);
    }
    case K::MountOrEject: {
      // Success here means only that the task was spawned.
      auto task = tray_eject_action(app, action.vorle);
      app->runtime().spawn(std::move(task));
      return {};
    }
    case K::StopSharing:
      return app->open_confirm_window(action.vorle);
    case K::StartSharing: {
      auto task = tray_start_sharing_action(app, action.vorle);
      app->runtime().spawn(std::move(task));
      return {};
    }
    case K::NewVorle:
      app->show_main_window();
      return app->emit("new-vorle", true);
    case K::Quit:
      return app->open_confirm_window(std::nullopt);
  }
  return {};
}

}  // namespace

std::string error_field(const AppError& e) { return e.chain_text(); }

Clock::time_point fresh_after(Clock::time_point clicked_at) {
  // A click at 2000 ms on the clock accepts tokens from 1500 ms on; one at 300 ms would give -200,
  // so it stays at 300.
  if (clicked_at.time_since_epoch() < kTokenFreshness) return clicked_at;
  return clicked_at - kTokenFreshness;
}

void on_tray_click(std::shared_ptr<TrayPorts> app, const TrayAction& action) noexcept {
  try {
    // The click owns a reference to the ports, which keeps them alive for the detached thread.
    TrayClick click{app, action, app->now(), {}};
    click.fresh_after = fresh_after(click.clicked_at);
    std::thread(tray_menu_action, std::move(click)).detach();
  } catch (const std::system_error& e) {
    action_failed(AppError(e.what()));
  } catch (const std::exception& e) {
    action_failed(AppError(e.what()));
  } catch (...) {
    action_failed(AppError("the action could not be started"));
  }
}

void tray_menu_action(TrayClick click) {
  try {
    auto& app = click.app;
    wait_for_token(click);
    using K = TrayAction::Kind;
    bool main_first = click.action.kind == K::StopSharing || click.action.kind == K::Quit;
    if (click.action.kind == K::Share) {
      // A share window that is already open is only brought forward, so it needs no focus wait.
      main_first = !app->has_window("share-" + windows::vorle_id_hex(click.action.vorle));
    }
    if (main_first) wait_for_main_focus(*app);
    // While keys are waiting, an action other than Quit is dropped and the main window shown
    // instead.
    if (app->keys_waiting() && click.action.kind != K::Quit) {
      app->show_main_window();
      return;
    }
    if (auto done = run_action(app, click.action); !done) action_failed(done.error());
  } catch (const std::exception& e) {
    action_failed(AppError(e.what()));
  }
}

runtime::Task<void> tray_eject_action(std::shared_ptr<TrayPorts> app, core::VorleId id) {
  bool busy = co_await app->is_busy(id);
  if (busy) {
    app->show_problem(id, kBusyText);
    co_return;
  }
  auto row = co_await app->core_blocking_vorle(id);
  if (!row) {
    app->show_problem(id, app->window_text_for_error(row.error()));
    co_return;
  }
  std::filesystem::path root = row->root;
  // A plain pointer is enough because this coroutine's frame holds app until the awaited job is
  // done.
  TrayPorts* ports = app.get();
  // None: it was not mounted.
  auto job = [ports, root]() -> std::optional<std::expected<void, AppError>> {
    if (!ports->has_bookmark(root)) return std::nullopt;
    return ports->remove_bookmarks(root);
  };
  // The result has three layers: whether the job ran at all, whether there was a bookmark to
  // remove, and whether removing it worked. No bookmark means the click asked for a mount.
  auto outcome = co_await runtime::spawn_blocking(app->runtime(), std::move(job));
  if (!outcome) {
    // Said, not swallowed: the user clicked Eject and nothing happened.
    log::warn(kTarget, "eject failed", {log::field("error", outcome.error().message())});
    co_return;
  }
  if (!*outcome) {
    app->spawn_mount(id);
    co_return;
  }
  // Unlike the failures above, this one does not return, so the windows and the tray are refreshed
  // either way.
  if (!**outcome) {
    const AppError& e = (**outcome).error();
    log::warn(kTarget, "eject failed", {log::field("error", error_field(e))});
    app->show_problem(id, app->window_text_for_error(e));
  }
  (void)app->emit("mount-changed", false);
  co_await app->refresh_tray();
}

runtime::Task<void> tray_start_sharing_action(std::shared_ptr<TrayPorts> app, core::VorleId id) {
  bool busy = co_await app->is_busy(id);
  if (busy) {
    app->show_problem(id, kBusyText);
    co_return;
  }
  // The wish is recorded before sharing starts; if that fails, nothing is started.
  auto recorded = co_await app->core_blocking_sharing(id, true);
  if (!recorded) {
    app->show_problem(id, app->window_text_for_error(recorded.error()));
    co_return;
  }
  co_await app->start_sharing(id);
}

}  // namespace brennoak::app::tray
