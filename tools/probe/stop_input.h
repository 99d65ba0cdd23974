// Stop signals and standard input for the probe's long-running commands.
#pragma once

#include <optional>
#include <string>

namespace probe {

// Blocks SIGINT, SIGTERM and SIGHUP in this thread and every thread started after it, and gives
// a descriptor that reads them (-1 when that fails), so that a stopped command still closes its
// stores in order.
int stop_signals();

// Standard input, one line at a time (a trailing CR dropped); none once it ends or a stop signal
// came on `signals` (-1: no signals watched).
class InputLines {
 public:
  explicit InputLines(int signals) : signals_(signals) {}
  std::optional<std::string> next();

 private:
  int signals_;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace probe
