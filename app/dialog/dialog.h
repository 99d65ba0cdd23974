// The confirmation windows: the stop dialog of one own vorle and the quit dialog. Only one is
// open at a time; labels are "confirm-" + a process-wide counter. Any thread.
#pragma once

#include <expected>
#include <optional>

#include "core/ids/ids.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/shell.h"

namespace brennoak::app::dialog {

// The vorle's stop dialog, or the quit dialog when none.
using DialogFor = std::optional<core::VorleId>;

std::expected<void, shell::ShellError> open_confirm_window(shell::App& app, const DialogFor& what);
// Runs open_confirm_window and logs its failure.
runtime::Task<void> show_dialog_task(shell::App& app, DialogFor what);

}  // namespace brennoak::app::dialog
