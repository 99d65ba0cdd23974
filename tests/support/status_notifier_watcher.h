// A StatusNotifierWatcher stand-in (fake_status_notifier_watcher.py) on the test's private
// session bus, recording every RegisterStatusNotifierItem. Absent: do not start one;
// restarted: stop() and start() again.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace brennoak::testing {

class FakeWatcher {
 public:
  // MODE is host, no-host, refuse, hang or not-bool. Answers once the watcher owns its name;
  // the error is the reason to skip.
  static std::expected<std::unique_ptr<FakeWatcher>, std::string> start(
      const std::string& mode, const std::filesystem::path& record);
  ~FakeWatcher();  // stop()
  void stop();
  // The names registered so far, across restarts on the same record.
  std::vector<std::string> registered() const;
  // Waits (at most 20 s) until `count` names are recorded.
  bool wait_for_registrations(std::size_t count) const;

 private:
  FakeWatcher() = default;
  pid_t pid_ = -1;
  std::filesystem::path record_;
};

}  // namespace brennoak::testing
