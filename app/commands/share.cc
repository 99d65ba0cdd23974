// The share window and the sharing link: readiness from the serving slot, the window, copying
// the link or its QR picture, and an e-mail carrying the link.
#include "app/commands/vorle_commands.h"
#include "app/qr/qr.h"
#include "app/state/state.h"
#include "app/windows/windows.h"
#include "platform/log/log.h"

namespace brennoak::app::commands {

using state::ServingSlot;

namespace {

constexpr const char* kNotReady = "the link is not ready yet";
constexpr const char* kShareTarget = "brennoak_app::commands::share";

// One label per vorle: has_window on this name is how the code below tells whether that vorle's
// share window is open, so building, raising and closing must all take the label from here.
std::string share_label(const core::VorleId& id) { return "share-" + windows::vorle_id_hex(id); }

// The link an On slot's serving carries; none for every other slot. Only the copy leaves the lock.
std::expected<std::optional<std::string>, std::string> sharing_link_if_ready(
    state::AppState& st, const Args& args) {
  // Two levels of result: an error means the id argument is bad, an empty optional means the
  // arguments were fine but there is no link to give, whatever the reason.
  auto id = args.vorle_id();
  if (!id) return std::unexpected(id.error());
  std::lock_guard lock(st.serving_mu);
  auto it = st.serving.find(*id);
  if (it == st.serving.end()) return std::optional<std::string>();
  auto* on = std::get_if<ServingSlot::On>(&it->second.value);
  if (!on || !on->serving) return std::optional<std::string>();
  return on->serving->link();
}

// For commands that cannot work without a link: the empty optional becomes the kNotReady error,
// where share_view answers null instead.
std::expected<std::string, std::string> ready_sharing_link(state::AppState& st, const Args& args) {
  auto link = sharing_link_if_ready(st, args);
  if (!link) return std::unexpected(link.error());
  if (!*link) return std::unexpected(std::string(kNotReady));
  return std::move(**link);
}

}  // namespace

// Works byte by byte, so a UTF-8 character gives one escape per byte: é is C3 A9 and becomes
// %C3%A9. A percent sign is escaped too, so text that is already encoded comes out encoded twice.
std::string percent_encode(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // unsigned matters: with a signed char a byte such as C3 would be negative and c >> 4 would
  // index before digits.
  for (unsigned char c : bytes) {
    bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

// Encoding the whole body keeps a & or # in the link from ending the body field, and turns each
// line feed into %0A.
std::string mail_address(std::string_view link) {
  std::string body = "Here is my Brennoak. Open the link to see the files:\n\n" + std::string(link) +
                     "\n";
  return "mailto:?subject=" + percent_encode("A vorle for you") + "&body=" + percent_encode(body);
}

bool bring_share_window_forward(shell::App& app, const core::VorleId& id) {
  auto label = share_label(id);
  if (!app.has_window(label)) return false;
  windows::bring_window_forward(app, label, windows::activation_lock(app));
  return true;
}

std::expected<void, shell::ShellError> open_share_window(shell::App& app, const core::VorleId& id,
                                                         const std::string& name) {
  shell::WindowConfig config;
  config.label = share_label(id);
  config.url = "index.html#share/" + windows::vorle_id_hex(id);
  config.title = "Share “" + name + "”";
  config.width = 400;
  config.height = 560;
  config.resizable = false;
  config.focus = false;
  return app.create_window(config);
}

void close_share_window(shell::App& app, const core::VorleId& id) {
  auto label = share_label(id);
  if (app.has_window(label)) (void)app.close_window(label);
}

// Raise first, build second: the vorle's row is fetched only when there is no window yet, since
// only a new window needs the name for its title.
runtime::Task<Answer> open_share(shell::App& app, const Args& args) {
  auto id = args.vorle_id();
  if (!id) co_return std::unexpected(id.error());
  auto st = app.try_state<state::AppState>();
  if (!st) co_return std::unexpected(args.missing_state("state"));
  if (bring_share_window_forward(app, *id)) co_return Json(nullptr);
  auto row = co_await state::core_blocking_vorle(app.runtime(), *st, *id);
  if (!row) co_return std::unexpected(words::window_text_for_error(row.error()));
  auto opened = open_share_window(app, *id, row->name);
  if (!opened) {
    // Another open_share built it meanwhile: this one raises it instead.
    if (bring_share_window_forward(app, *id)) co_return Json(nullptr);
    co_return std::unexpected(opened.error().text);
  }
  co_return Json(nullptr);
}

// Not ready is a normal answer here, null, so the page can ask before a link exists; a bad id or a
// QR failure is an error.
runtime::Task<Answer> share_view(shell::App& app, const Args& args) {
  auto st = app.try_state<state::AppState>();
  if (!st) co_return std::unexpected(args.missing_state("state"));
  auto link = sharing_link_if_ready(*st, args);
  if (!link) co_return std::unexpected(link.error());
  if (!*link) co_return Json(nullptr);
  auto grid = qr::qr_modules(**link);
  if (!grid) co_return std::unexpected(grid.error());
  Json view = Json::object();
  view["link"] = **link;
  view["qr_svg"] = qr::render_qr_svg(*grid);
  co_return view;
}

// Takes the link from the serving slot at this moment rather than from the page, so a link that is
// gone gives the not-ready error instead of an old copy.
runtime::Task<Answer> copy_link(shell::App& app, const Args& args) {
  auto st = app.try_state<state::AppState>();
  if (!st) co_return std::unexpected(args.missing_state("state"));
  auto link = ready_sharing_link(*st, args);
  if (!link) co_return std::unexpected(link.error());
  auto written = app.write_clipboard_text(*link);
  if (!written) co_return std::unexpected(written.error().text);
  co_return Json(nullptr);
}

// Uses the same qr_modules step as share_view, then renders an image rather than SVG; a failure to
// build the grid returns before the clipboard is touched.
runtime::Task<Answer> copy_qr_image(shell::App& app, const Args& args) {
  auto st = app.try_state<state::AppState>();
  if (!st) co_return std::unexpected(args.missing_state("state"));
  auto link = ready_sharing_link(*st, args);
  if (!link) co_return std::unexpected(link.error());
  auto grid = qr::qr_modules(*link);
  if (!grid) co_return std::unexpected(grid.error());
  auto written = app.write_clipboard_image(qr::render_qr_image(*grid));
  if (!written) co_return std::unexpected(written.error().text);
  co_return Json(nullptr);
}

runtime::Task<Answer> send_by_email(shell::App& app, const Args& args) {
  auto st = app.try_state<state::AppState>();
  if (!st) co_return std::unexpected(args.missing_state("state"));
  auto link = ready_sharing_link(*st, args);
  if (!link) co_return std::unexpected(link.error());
  // Success says only that the address was handed to open_url, not that a message was sent.
  auto opened = app.open_url(mail_address(*link));
  if (!opened) {
    // The desktop's own reason ("Operation not supported") means nothing to the user: it goes
    // to the log, the window says what to do.
    log::warn(kShareTarget, "no mail program to open", {log::field("error", opened.error().text)});
    co_return std::unexpected(std::string(kNoMailProgramWords));
  }
  co_return Json(nullptr);
}

}  // namespace brennoak::app::commands
