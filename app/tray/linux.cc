/*
 * Holds the tray's rows and active flag and answers the tray service's questions about icon and
 * menu from them. A setter stores the new content first and then spawns an update through the
 * service's handle. The state is registered before the service starts, so content set in between
 * is kept and shown by the update that follows a successful start. Without registered state the
 * setters do nothing; without a handle they store the content and send no update.
 */
#include "app/tray/linux.h"

#include <png.h>

#include <cstring>

#include "app/tray/icon_data.inc"
#include "platform/log/log.h"

namespace brennoak::app::tray::linux {

using tray_service::Icon;
using tray_service::MenuItem;

TrayContent LinuxTray::snapshot() const {
  std::lock_guard lock(mu_);
  return content_;
}

void LinuxTray::set_rows(std::vector<TrayRow> rows) {
  std::vector<TrayRow> old;
  {
    std::lock_guard lock(mu_);
    // The swaps exchange only the vectors' buffers, so the time under the lock does not grow with
    // the number of rows.
    old.swap(content_.rows);
    content_.rows.swap(rows);
  }
  // The old rows are freed outside the lock.
}

void LinuxTray::set_active(bool active) {
  std::lock_guard lock(mu_);
  content_.active = active;
}

bool LinuxTray::set_handle(tray_service::TrayHandle handle) {
  bool kept = false;
  std::call_once(once_, [&] {
    handle_.emplace(std::move(handle));
    // This release store comes after the emplace and pairs with the acquire load in handle(), so a
    // thread that reads true also sees a finished handle_. Nothing writes handle_ afterwards,
    // which is why handle() may copy it without mu_.
    handle_set_.store(true, std::memory_order_release);
    kept = true;
  });
  return kept;
}

std::optional<tray_service::TrayHandle> LinuxTray::handle() const {
  if (!handle_set_.load(std::memory_order_acquire)) return std::nullopt;
  return handle_;
}

TrayContent tray_snapshot(TrayPorts& app) {
  auto tray = app.linux_tray();
  if (!tray) return {};
  return tray->snapshot();
}

void set_tray_rows(const std::shared_ptr<TrayPorts>& app, std::vector<TrayRow> rows) {
  auto tray = app->linux_tray();
  if (!tray) return;
  tray->set_rows(std::move(rows));
  spawn_tray_update(app);
}

void set_tray_active(const std::shared_ptr<TrayPorts>& app, bool active) {
  auto tray = app->linux_tray();
  if (!tray) return;
  tray->set_active(active);
  spawn_tray_update(app);
}

namespace {

runtime::Task<void> update_task(tray_service::TrayHandle handle) {
  // The closure changes nothing because AppTray holds no copy of the rows or the flag: it takes a
  // new snapshot whenever its icon or menu is asked for.
  auto nothing = [](tray_service::TrayObject&) { return 0; };
  (void)co_await handle.update(nothing);
}

}  // namespace

void spawn_tray_update(const std::shared_ptr<TrayPorts>& app) {
  auto tray = app->linux_tray();
  if (!tray) return;
  auto handle = tray->handle();
  if (!handle) return;
  auto task = update_task(std::move(*handle));
  app->runtime().spawn(std::move(task));
}

std::vector<Icon> AppTray::icon_pixmap() const {
  return tray_snapshot(*app_).active ? active_icons_ : icons_;
}

std::vector<MenuItem> AppTray::menu() const { return tray_menu(app_, tray_snapshot(*app_)); }

void AppTray::provide_xdg_activation_token(std::string token) {
  app_->remember_activation_token(std::move(token));
}

// In desktop menu labels a lone underscore marks an access key, so "my_disk" must go out as
// "my__disk" to be shown as written. Going byte by byte is fine for UTF-8, where no multi-byte
// character contains the underscore's byte.
std::string menu_label(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

namespace {

tray_service::StandardItem action_item(const std::shared_ptr<TrayPorts>& app, std::string label,
                                       TrayAction action) {
  tray_service::StandardItem item;
  item.label = menu_label(label);
  // The closure leaves with the menu, so it must not keep the ports alive by itself. The weak
  // pointer serves only when the object is not an AppTray; if the ports are gone by then, the
  // click does nothing.
  std::weak_ptr<TrayPorts> weak = app;
  // The tray object is the service's; the click uses the ports it was built with.
  item.on_click = [weak, action](tray_service::TrayObject& object) {
    auto* tray = dynamic_cast<AppTray*>(&object);
    std::shared_ptr<TrayPorts> ports = tray ? tray->app() : weak.lock();
    if (ports) on_tray_click(std::move(ports), action);
  };
  return item;
}

}  // namespace

std::vector<MenuItem> tray_menu(const std::shared_ptr<TrayPorts>& app, const TrayContent& content) {
  using K = TrayAction::Kind;
  const std::string dash = " \u2014 ";
  std::vector<MenuItem> items;
  items.emplace_back(action_item(app, "Open Brennoak", {K::Open, {}}));
  items.emplace_back(tray_service::Separator{});
  for (const auto& row : content.rows) {
    // A busy vorle gets one disabled line in place of its submenu, so this menu offers no action
    // on it.
    if (row.busy) {
      tray_service::StandardItem busy;
      busy.label = menu_label(row.name + dash + *row.busy);
      busy.enabled = false;
      busy.on_click = [](tray_service::TrayObject&) {};
      items.emplace_back(std::move(busy));
      continue;
    }
    tray_service::SubMenu sub;
    sub.label = menu_label(row.name + dash + (row.sharing ? "sharing" : "not sharing"));
    sub.submenu.emplace_back(action_item(app, "Share\u2026", {K::Share, row.vorle_id}));
    sub.submenu.emplace_back(
        action_item(app, row.mounted ? "Eject" : "Mount", {K::MountOrEject, row.vorle_id}));
    sub.submenu.emplace_back(row.sharing
                                 ? action_item(app, "Stop sharing\u2026", {K::StopSharing, row.vorle_id})
                                 : action_item(app, "Start sharing", {K::StartSharing, row.vorle_id}));
    items.emplace_back(std::move(sub));
  }
  // With no rows this separator would directly follow the one after the first item.
  if (!content.rows.empty()) items.emplace_back(tray_service::Separator{});
  items.emplace_back(action_item(app, "New vorle\u2026", {K::NewVorle, {}}));
  items.emplace_back(action_item(app, "Quit", {K::Quit, {}}));
  return items;
}

std::vector<Icon> tray_icon_pixmap(const unsigned char* bytes, std::size_t size) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  std::string failure;
  if (png_image_begin_read_from_memory(&image, bytes, size) == 0) {
    failure = image.message;
  } else {
    // The format must be set between the two reads: PNG_IMAGE_SIZE is computed from it and the
    // second read converts to it. At 4 bytes a pixel, a 64x64 image needs 16384 bytes.
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr) == 0) {
      failure = image.message;
    } else {
      Icon icon;
      icon.width = static_cast<std::int32_t>(image.width);
      icon.height = static_cast<std::int32_t>(image.height);
      std::size_t whole = rgba.size() / 4 * 4;
      icon.data.resize(whole);
      // Moves alpha from the end of each pixel to the front: the RGBA bytes 10 20 30 255 become
      // 255 10 20 30.
      for (std::size_t i = 0; i < whole; i += 4) {
        icon.data[i] = rgba[i + 3];
        icon.data[i + 1] = rgba[i];
        icon.data[i + 2] = rgba[i + 1];
        icon.data[i + 3] = rgba[i + 2];
      }
      png_image_free(&image);
      return {std::move(icon)};
    }
  }
  png_image_free(&image);
  log::warn(kTarget, "the tray icon could not be read", {log::field("error", failure)});
  return {};
}

std::vector<Icon> idle_icons() { return tray_icon_pixmap(kIdleIconPng, sizeof kIdleIconPng); }
std::vector<Icon> active_icons() {
  return tray_icon_pixmap(kActiveIconPng, sizeof kActiveIconPng);
}

void setup_tray(const std::shared_ptr<TrayPorts>& app) {
  // Registration happens here and not in the spawned task, so rows can be set as soon as this
  // function returns.
  app->register_linux_tray(std::make_shared<LinuxTray>());
  auto icons = idle_icons();
  auto active = active_icons();
  auto tray = std::make_unique<AppTray>(app, std::move(icons), std::move(active));
  auto task = start_tray_service(app, std::move(tray));
  app->runtime().spawn(std::move(task));
}

runtime::Task<void> start_tray_service(std::shared_ptr<TrayPorts> app,
                                       std::unique_ptr<AppTray> tray) {
  runtime::Runtime& rt = app->runtime();
  auto started = co_await tray_service::spawn_tray_service(rt, std::move(tray));
  if (!started) {
    log::warn(kTarget, kNoTrayWarning, {log::field("error", started.error().message())});
    co_return;
  }
  // The handle must be stored before the update is spawned, since spawn_tray_update returns early
  // without one. Rows set while the service was starting met that early return, and this update
  // makes up for it.
  if (auto state = app->linux_tray()) state->set_handle(std::move(*started));
  spawn_tray_update(app);
}

}  // namespace brennoak::app::tray::linux
