/*
 * Lets the user pick files or folders for a vorle and answers with their paths as a JSON array.
 * The pick argument decides which of the two the chooser offers, and paths that cannot be used are
 * left out of the answer.
 */
#include "app/commands/vorle_commands.h"
#include "platform/encoding/compact.h"

namespace brennoak::app::commands {

runtime::Task<Answer> choose_for_vorle(shell::App& app, const Args& args) {
  auto pick = args.string("pick");
  if (!pick) co_return std::unexpected(pick.error());
  if (*pick != "files" && *pick != "folders") {
    co_return std::unexpected(shell::invalid_argument(
        args.command(), "pick", "unknown variant `" + *pick + "`, expected `files` or `folders`"));
  }
  shell::ChooserRequest request;
  request.folders = *pick == "folders";
  request.multiple = true;
  request.title = "Add to the vorle";
  auto* target = &app;
  // Holds its own copy of the request; app is only pointed to and must outlive the wait.
  auto job = [target, request] { return target->choose(request); };
  auto picked = co_await runtime::spawn_blocking(app.runtime(), std::move(job));
  if (!picked) co_return std::unexpected(picked.error().message());
  Json out = Json::array();
  for (const auto& path : *picked) {
    // Only local paths that are text: a name no text can hold could not be copied anyway.
    const std::string& text = path.native();
    if (!path.is_absolute() || !encoding::is_utf8(text)) continue;
    out.push_back(text);
  }
  co_return out;
}

}  // namespace brennoak::app::commands
