#include "app/commands/vorle_commands.h"

namespace brennoak::app::commands {

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    unsigned cp = len == 1 ? c : c & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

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
  auto job = [target, request] { return target->choose(request); };
  auto picked = co_await runtime::spawn_blocking(app.runtime(), std::move(job));
  if (!picked) co_return std::unexpected(picked.error().message());
  Json out = Json::array();
  for (const auto& path : *picked) {
    // Only local paths that are text: a name no text can hold could not be copied anyway.
    const std::string& text = path.native();
    if (!path.is_absolute() || !valid_utf8(text)) continue;
    out.push_back(text);
  }
  co_return out;
}

}  // namespace brennoak::app::commands
