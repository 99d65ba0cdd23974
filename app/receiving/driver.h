// The real download side of a runner: the core's download run, its following of newer versions,
// the room ledger, the receive mark and the reporter, over one fetcher bound with a fresh
// endpoint identity at each start. Also the parts of receiving that reach the network or the
// system bus outside a runner (the one-off report, the sleep inhibitor).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/receiving/mod.h"
#include "core/disk/disks.h"
#include "core/download/round/events.h"
#include "core/download/waits/waits.h"
#include "platform/peer/peer.h"

namespace brennoak::app::receiving {

struct DriverSettings {
  // Tests on loopback: no relays, sockets bound where they say.
  bool local_only = false;
  std::optional<peer::SocketAddr> bind_addr;
  // None: the system's disks.
  std::shared_ptr<core::disk::Disks> disks;
};

// Turns the download's events into the runner's, one download at a time: per-file progress
// becomes the batch and byte steps the words count, the room a round needs its beginning.
class StepMapper {
 public:
  std::vector<core::download::ReceiveEvent> map(const core::download::DownloadEvent& event);

 private:
  std::optional<std::string> large_;  // the large file now arriving
  bool declined_ = false;             // as the round started
};

std::shared_ptr<ReceiveDriver> make_real_driver(shell::App& app, const RunnerInputs& inputs,
                                                DriverSettings settings);

// make_driver, send_one_report and new_inhibitor_slot over the real parts.
ReceivingParts real_receiving_parts(runtime::Runtime& rt, std::shared_ptr<core::store::StateStore> store,
                                    DriverSettings settings = {});

}  // namespace brennoak::app::receiving
