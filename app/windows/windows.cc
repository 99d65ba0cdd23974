/*
 * Holds the desktop's activation token, which accompanies a request to bring a window to the
 * front, together with the window, id and folder helpers around it. A token is recorded with its
 * arrival time, wait_for_activation_token polls for one that belongs to a click, and
 * activation_lock takes it out for bring_window_forward, which passes it to the shell on the main
 * thread. The token sits in a single slot behind a mutex, so threads may record and take it
 * concurrently.
 */
#include "app/windows/windows.h"

#include <sys/stat.h>

#include <thread>

#include "core/ed25519/ed25519.h"
#include "platform/log/log.h"

namespace brennoak::app::windows {

namespace {
constexpr const char* kTarget = "brennoak_app::windows";
}

void Activation::record(std::string token) {
  auto at = now_();
  std::lock_guard lock(mu_);
  // Replaces any earlier token, so only the newest is kept.
  token_.emplace(std::move(token), at);
}

// Only looks at the token and leaves it in place for take.
bool Activation::fresh_since(Clock::time_point since) const {
  std::lock_guard lock(mu_);
  return token_ && token_->second >= since;
}

std::optional<std::string> Activation::take() {
  auto at = now_();
  std::optional<std::pair<std::string, Clock::time_point>> held;
  {
    std::lock_guard lock(mu_);
    // The token leaves the slot even if it proves too old below, so each one is handed out at most
    // once.
    held.swap(token_);
  }
  if (!held) return std::nullopt;
  // A clock reading earlier than the token's arrival counts as young.
  if (at < held->second || at - held->second < std::chrono::seconds(2)) {
    // At 1999 ms the token is still returned; at 2000 ms it is dropped.
    return std::move(held->first);
  }
  return std::nullopt;
}

bool Activation::empty() const {
  std::lock_guard lock(mu_);
  return !token_;
}

std::string vorle_id_hex(const core::VorleId& id) { return id.to_hex(); }

std::expected<core::VorleId, std::string> parse_vorle_id(std::string_view text) {
  const std::string refusal = "not a vorle id";
  if (text.size() != 64) return std::unexpected(refusal);
  std::array<std::uint8_t, 32> bytes{};
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(refusal);
    // For example "2E" gives hi 2 and lo 14, so the byte is 46.
    bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  auto id = core::vorle_id_from_bytes(bytes);
  // Well-formed hex is not enough, as the core may still refuse the bytes; the caller sees the
  // same text either way.
  if (!id) return std::unexpected(refusal);
  return *id;
}

void record_activation_token(shell::App& app, std::string token) {
  app.state<Activation>().record(std::move(token));
}

void wait_for_activation_token(shell::App& app, Clock::time_point click, Clock::time_point began) {
  auto& activation = app.state<Activation>();
  for (;;) {
    if (activation.fresh_since(click)) return;
    auto now = activation.now();
    // Gives up 300 ms after began. The first comparison keeps a clock reading earlier than began
    // from counting as elapsed time.
    if (now >= began && now - began >= std::chrono::milliseconds(300)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<std::string> activation_lock(shell::App& app) {
  auto activation = app.try_state<Activation>();
  if (!activation) return std::nullopt;
  return activation->take();
}

void bring_window_forward(shell::App& app, const std::string& label,
                          std::optional<std::string> token) {
  // The closure may run after this function has returned, so it owns its label and token; app is
  // held by reference and must still exist then.
  auto handed = app.run_on_main_thread([&app, label, token = std::move(token)] {
    if (auto r = app.present_window(label, token); !r) {
      log::warn(kTarget, "cannot bring the window forward", {log::field("error", r.error().text)});
    }
  });
  if (!handed) {
    log::warn(kTarget, "cannot bring the window forward",
              {log::field("error", handed.error().text)});
  }
}

void show_main_window(shell::App& app) {
  // Returning before activation_lock keeps the token unspent when there is no main window.
  if (!app.has_window("main")) return;
  bring_window_forward(app, "main", activation_lock(app));
}

std::expected<void, std::string> open_folder_in_file_manager(shell::App& app,
                                                             const std::filesystem::path& folder) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory passes, while a missing path and a plain
  // file get the same refusal.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(std::string(kFolderGone));
  }
  if (auto opened = app.open_path(folder); !opened) {
    log::warn("brennoak_app::windows", "the file manager did not open a folder",
              {log::field("error", opened.error().text)});
    return std::unexpected(std::string("The folder could not be opened in the file manager."));
  }
  return {};
}

}  // namespace brennoak::app::windows
