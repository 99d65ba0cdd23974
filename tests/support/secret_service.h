// A private D-Bus session bus with no service files (nothing is started on demand, unlike a
// `--session` bus, which would start gnome-keyring by itself), for the Secret Service failure
// cases: no service at all, or the small fake Secret Service of fake_secret_service.py. The real
// keyring runs on PrivateSessionBus (session_bus.h). While the bus lives,
// DBUS_SESSION_BUS_ADDRESS, HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR point at it and its folder;
// the destructor stops every process it started (by pid) and restores the environment.
// One bus per process (GLib keeps its first session-bus connection for good), which ctest's
// one-process-per-test gives; call from the test's main thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace brennoak::testing {

class FakeSecretServiceBus {
 public:
  FakeSecretServiceBus();
  ~FakeSecretServiceBus();
  FakeSecretServiceBus(const FakeSecretServiceBus&) = delete;
  FakeSecretServiceBus& operator=(const FakeSecretServiceBus&) = delete;

  // False when the bus could not be started; why() says why (the test skips with it).
  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  const std::string& address() const { return address_; }
  const std::filesystem::path& home() const { return home_; }

  // Starts the fake Secret Service in a mode (see fake_secret_service.py), optionally with one
  // item already stored ("NAME=HEX"). Empty on success.
  std::string start_fake_secret_service(const std::string& mode, const std::string& preload = {});
  // The fake's items as it last wrote them (JSON), empty before it started.
  std::string fake_state() const;

  // Stops the fake, so the bus has no Secret Service any more.
  void stop_secret_service();

 private:
  std::string wait_for_secrets_owner();

  TempDir dir_;
  std::filesystem::path home_;
  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t service_pid_ = -1;
  std::string why_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace brennoak::testing
