// A private D-Bus bus given to the process as its system bus (DBUS_SYSTEM_BUS_ADDRESS), with a
// small logind stand-in on it (fake_logind.py) that records each Inhibit and each release of a
// lock. The destructor stops what it started (by pid) and restores the variable. Call from the
// test's main thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

namespace brennoak::testing {

class PrivateSystemBus {
 public:
  PrivateSystemBus();
  ~PrivateSystemBus();
  PrivateSystemBus(const PrivateSystemBus&) = delete;
  PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

  // False when the bus could not be started; why() is the reason to skip.
  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  const std::string& address() const { return address_; }

  // Starts the stand-in in a mode ("normal", "refuse", "silent"); empty on success.
  std::string start_logind(const std::string& mode);
  // Every event recorded so far (the "ready" line left out).
  std::vector<nlohmann::json> events() const;
  // Waits (bounded) until `count` events of that name are recorded; false on time-out.
  bool wait_for(const std::string& event, std::size_t count,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::size_t count(const std::string& event) const;

 private:
  TempDir dir_;
  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t logind_pid_ = -1;
  std::string why_;
  std::optional<std::string> saved_;
};

}  // namespace brennoak::testing
