/*
 * Builds a confirmation window after closing the ones already open, and picks its page and height
 * from what is to be confirmed. show_dialog_task is the same for callers that cannot take an error
 * back.
 */
#include "app/dialog/dialog.h"

#include <atomic>

#include "app/receiving/holder.h"
#include "app/windows/windows.h"
#include "platform/log/log.h"

namespace brennoak::app::dialog {

namespace {
std::atomic<std::uint64_t> counter{0};
}

std::expected<void, shell::ShellError> open_confirm_window(shell::App& app, const DialogFor& what) {
  // Closing comes first, so when create_window fails the earlier dialog is gone too.
  for (auto& label : app.window_labels()) {
    if (label.starts_with("confirm")) (void)app.close_window(label);
  }
  shell::WindowConfig config;
  // A fresh number per call, so the new label differs from that of the window just closed.
  config.label = "confirm-" + std::to_string(counter.fetch_add(1));
  config.title = "Brennoak";
  config.width = 420;
  config.height = 230;
  if (what) {
    config.url = "index.html#stop/" + windows::vorle_id_hex(*what);
  } else {
    config.url = "index.html#quit";
    if (auto receivers = app.try_state<receiving::Receivers>()) {
      if (!receiving::receiving_now(*receivers).empty()) config.height = 320;
    }
  }
  config.resizable = false;
  config.always_on_top = true;
  config.centered = true;
  config.focus = false;
  return app.create_window(config);
}

runtime::Task<void> show_dialog_task(shell::App& app, DialogFor what) {
  if (auto r = open_confirm_window(app, what); !r) {
    log::warn("brennoak_app::dialog", "cannot show the dialog",
              {log::field("error", r.error().text)});
  }
  co_return;
}

}  // namespace brennoak::app::dialog
