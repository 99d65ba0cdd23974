// Window names, the vorle id text, and bringing a window forward with the desktop's activation
// token. Activation's lock is held for a few instructions only; presenting runs on the main
// thread (handed over through the shell). Any thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids/ids.h"
#include "platform/shell/shell.h"

namespace brennoak::app::windows {

using Clock = std::chrono::steady_clock;

class Activation {
 public:
  static constexpr const char* kShellName = "brennoak_app::windows::Activation";
  // The clock is the process's monotonic clock unless a test gives its own.
  explicit Activation(std::function<Clock::time_point()> now = [] { return Clock::now(); })
      : now_(std::move(now)) {}

  void record(std::string token);
  // Whether a token is held that arrived at or after `since`.
  bool fresh_since(Clock::time_point since) const;
  // Takes the token out; gives it when younger than 2 s.
  std::optional<std::string> take();
  bool empty() const;
  Clock::time_point now() const { return now_(); }

 private:
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;  // "activation lock"
  std::optional<std::pair<std::string, Clock::time_point>> token_;
};

std::string vorle_id_hex(const core::VorleId& id);
// 64 hexadecimal digits (either case) forming an Ed25519 public key; else "not a vorle id".
std::expected<core::VorleId, std::string> parse_vorle_id(std::string_view text);

void record_activation_token(shell::App& app, std::string token);
// Waits up to 300 ms, in 5 ms steps, for a token that arrived at or after the click.
void wait_for_activation_token(shell::App& app, Clock::time_point click, Clock::time_point began);
std::optional<std::string> activation_lock(shell::App& app);
void bring_window_forward(shell::App& app, const std::string& label,
                          std::optional<std::string> token);
void show_main_window(shell::App& app);

// Hands an existing folder to the desktop's file manager; answers the window's words when it is
// not there or was not opened. Blocking (reads the file system): call on the blocking pool.
std::expected<void, std::string> open_folder_in_file_manager(shell::App& app,
                                                             const std::filesystem::path& folder);
inline constexpr const char* kFolderGone =
    "This folder is not there any more (deleted or moved, or its disk is unplugged).";

}  // namespace brennoak::app::windows
