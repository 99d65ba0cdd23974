/*
 * Answers the shell's run events and the closing of a window. An exit request passes only when
 * quit_confirmed is set; otherwise it is prevented and the quit dialog opens. The exit event gives
 * background tasks a limited time, then blocks until the servings and after them the receivers
 * have been stopped.
 */
#include "app/shutdown/shutdown.h"

#include "app/dialog/dialog.h"
#include "app/receiving/holder.h"
#include "app/seams/seams.h"
#include "app/sharing/sharing.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

namespace brennoak::app::shutdown {

namespace {
constexpr const char* kTarget = "brennoak_app::main";
}

void run_event_handler(shell::App& app, shell::RunEvent& event) {
  if (auto* request = std::get_if<shell::ExitRequest>(&event.value)) {
    if (quit_confirmed().load()) return;
    request->prevent();
    // Spawned, not waited for, so the handler returns while the dialog is open.
    app.runtime().spawn(dialog::show_dialog_task(app, std::nullopt));
    return;
  }
  if (std::holds_alternative<shell::ExitEvent>(event.value)) {
    // A mount or a start that a click just began ends first, so the servings it starts are
    // stopped below too.
    if (!wait_for_background_tasks(kBackgroundTasksLimit)) {
      log::warn(kTarget, "work in the background did not finish before the exit");
    }
    // Also reached when the wait above ran out.
    app.runtime().block_on(sharing::stop_all_sharing(app));
    log::info(kTarget, "every serving stopped");
    app.runtime().block_on(receiving::stop_all_receivers(app.state<receiving::Receivers>()));
    log::info(kTarget, "every receiver stopped");
  }
}

void window_event_listener(shell::App& app, const std::string& label, shell::CloseRequested& close) {
  if (label != "main") return;
  close.prevent();
  (void)app.minimize_window(label);
}

}  // namespace brennoak::app::shutdown
