// Receivers: the holder of received vorles: the runner map (vorle -> runner task, download
// lock), the status map (vorle -> state word, words, counters) and the stopping flag. The two
// maps have locks of their own, each held for map operations only. Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/seams/seams.h"
#include "core/ids/ids.h"
#include "core/lock_file/lock_file.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/shell.h"

namespace brennoak::app::receiving {

struct ReceiverStatus {
  std::string state;  // "starting", "downloading", "getting_more", "paused", "stopped", ...
  std::optional<std::string> words;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

class Receivers {
 public:
  static constexpr const char* kShellName = "brennoak_app::receiving::holder::Receivers";

  struct Runner {
    std::optional<core::LockFile> lock;
    std::shared_ptr<RunnerTask> task;
  };

  std::mutex runners_mu;
  std::map<core::VorleId, Runner> runners;
  std::mutex status_mu;
  std::map<core::VorleId, ReceiverStatus> status;
  std::atomic<bool> stopping{false};
};

// Puts the vorle in the runner map with the lock and no task, releasing an entry it replaces.
void insert_runner(Receivers& receivers, const core::VorleId& id, std::optional<core::LockFile> lock);
void mark_receiver_stopped(shell::App& app, Receivers& receivers, const core::VorleId& id,
                           std::string words);
void mark_receiver_paused(Receivers& receivers, const core::VorleId& id);
std::vector<core::VorleId> receiving_now(Receivers& receivers);
void emit_received_changed(shell::App& app);

inline constexpr const char* kOtherProgramWords =
    "Another Brennoak program on this computer is getting this vorle right now. Close it, then "
    "use Try again.";
inline constexpr const char* kReserveWords =
    "Brennoak could not reserve this vorle on this computer. Use Try again.";

// Stops every runner, waiting for each at most `limit` (a new limit for each).
runtime::Task<void> stop_all_receivers(Receivers& receivers,
                                       std::chrono::steady_clock::duration limit =
                                           std::chrono::seconds(12));

}  // namespace brennoak::app::receiving
