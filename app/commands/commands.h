// The page's command dispatcher: the table of the page's 49 commands, each answered at once
// within the call or run as one task on the runtime that answers when it ends; and the blocking
// step through which command tasks do their file, database and key-store work. Called by the
// shell on a runtime worker, once per request.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "app/commands/args.h"
#include "app/errors/app_error.h"
#include "app/words/words.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/shell.h"

namespace brennoak::app::commands {

// A command's result, or the text the page shows unchanged.
using Answer = std::expected<Json, std::string>;

// Whether the name is one of the table's (byte for byte); a matched request is taken over and
// answered, an unmatched one left unanswered.
bool invoke_dispatcher(shell::App& app, shell::Invocation& request);
// The shell's handler: the dispatcher, else the shell's "not found" answer.
shell::CommandHandler dispatcher_handler();

// Refreshes the tray through the services' hook.
runtime::Task<void> refresh_tray(shell::App& app);

// The answer for a command of the sharing service or of receiving that is not in this build.
std::string not_built(std::string_view command);

// Runs `f` (returning std::expected<T, AppError>) once on the blocking pool: its value, the
// window's words for its error, or the runtime's text for a lost task.
template <class F>
auto blocking_step(runtime::Runtime& rt, F f)
    -> runtime::Task<std::expected<typename std::invoke_result_t<F&>::value_type, std::string>> {
  using T = typename std::invoke_result_t<F&>::value_type;
  auto r = co_await runtime::spawn_blocking(rt, std::move(f));
  if (!r) co_return std::unexpected(r.error().message());
  if (!*r) co_return std::unexpected(words::window_text_for_error(r->error()));
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, std::string>{};
  } else {
    co_return std::move(**r);
  }
}

}  // namespace brennoak::app::commands
