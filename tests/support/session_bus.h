// Private desktop services for tests: a D-Bus session bus of the test's own (never the user's),
// the Secret Service of gnome-keyring on it, and an Xvfb display. Each start() answers a reason
// to skip when the machine lacks the program. GDBus keeps one session connection per process,
// so use one bus per test process (ctest runs every test in a process of its own).
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/temp_dir.h"

namespace brennoak::testing {

class PrivateSessionBus {
 public:
  // Starts dbus-daemon on a socket in a temporary folder and points DBUS_SESSION_BUS_ADDRESS at
  // it. The error is the reason to skip.
  static std::expected<std::unique_ptr<PrivateSessionBus>, std::string> start();
  ~PrivateSessionBus();

  const std::string& address() const { return address_; }
  const std::filesystem::path& folder() const { return dir_.path(); }

  // Starts gnome-keyring-daemon's Secret Service on this bus, with a throw-away HOME and
  // XDG_DATA_HOME (set in this process too), its login collection unlocked with a password.
  std::expected<void, std::string> start_secret_service();

 private:
  PrivateSessionBus() = default;
  TempDir dir_;
  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  bool secret_env_saved_ = false;
  std::string old_address_, old_home_, old_data_home_, old_runtime_;
  bool had_address_ = false, had_home_ = false, had_data_home_ = false, had_runtime_ = false;
};

class XvfbDisplay {
 public:
  // Starts Xvfb on a free display and sets DISPLAY. The error is the reason to skip.
  static std::expected<std::unique_ptr<XvfbDisplay>, std::string> start();
  ~XvfbDisplay();
  const std::string& display() const { return display_; }

 private:
  XvfbDisplay() = default;
  pid_t pid_ = -1;
  std::string display_;
  std::string old_display_;
  bool had_display_ = false;
};

}  // namespace brennoak::testing

// Skips the test with the reason when a service cannot be started.
#define BRENNOAK_START_OR_SKIP(var, expr)            \
  auto var##_started = (expr);                       \
  if (!var##_started) GTEST_SKIP() << var##_started.error(); \
  auto var = std::move(*var##_started)
