// The runner of a received vorle: one task per received vorle that is not paused. It checks the
// receive folder's mark, runs the download, follows the owner for newer versions, waits after
// failures with words for the window, keeps the computer awake while it downloads and reports to
// the owner. The download side is reached through a ReceiveDriver, made per runner by the
// managed ReceivingParts; the real driver wraps the core's download run and fetcher.
//
// start_receivers is the one way a runner starts; it holds the runners lock of Receivers across
// its waits. Runner tasks run on the application's runtime; every file, database and key-store
// step runs on its blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/receiving/holder.h"
#include "app/receiving/words.h"
#include "core/disk/disks.h"
#include "core/download/round/events.h"
#include "core/download/round/receive.h"
#include "core/download/waits/waits.h"
#include "core/ed25519/ed25519.h"
#include "core/ids/ids.h"
#include "core/secret/secret.h"
#include "core/ticket/ticket.h"
#include "core/transport/peer/mod.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/shell.h"

namespace brennoak::app::receiving {

using core::download::Duration;

// One runner's stop request, the same signal its download run reads. Any thread.
using StopSignal = core::download::StopSignal;

using Sink = std::function<void(const core::download::ReceiveEvent&)>;
// A check of following: none when the owner answered with nothing newer.
using FollowCheck = std::function<void(const std::optional<core::TransportError>&)>;

// What one runner needs of the download side.
class ReceiveDriver {
 public:
  virtual ~ReceiveDriver() = default;
  // Binds the runner's endpoint and makes its fetcher; the error's text on failure.
  virtual runtime::Task<std::expected<void, std::string>> open() = 0;
  // Closes the fetcher and its batch stores; the error's text on failure.
  virtual runtime::Task<std::expected<void, std::string>> close() = 0;
  // Blocking: the receive folder carries this vorle's mark.
  virtual bool has_mark() = 0;
  // One download of the owner's current version: the seq now complete. Ends at its next safe
  // point once the stop flag is set; may be dropped.
  virtual runtime::Task<std::expected<std::uint64_t, core::DownloadError>> download(Sink sink) = 0;
  // Every 15 s asks the owner: a newer seq, or the error that ended following.
  virtual runtime::Task<std::expected<std::uint64_t, core::DownloadError>> follow(
      std::uint64_t seq, FollowCheck check) = 0;
  virtual std::optional<core::space::SpaceError> take_room_shortfall() = 0;
  virtual void give_back_room() = 0;
  // One report to the owner (within 5 s).
  virtual runtime::Task<std::expected<void, std::string>> send_report(std::uint64_t seq,
                                                                      core::ReportState state) = 0;
  // Ends once no blocking work of a download (also a dropped one) still writes the folder or
  // the batch stores.
  virtual runtime::Task<void> settled() = 0;
};

struct RunnerInputs {
  core::VorleId id;
  core::Ticket ticket;
  std::filesystem::path folder;
  std::shared_ptr<StopSignal> stop;
};

// The parts receiving needs from the rest of the application, managed by the shell.
struct ReceivingParts {
  static constexpr const char* kShellName = "brennoak_app::receiving::ReceivingParts";

  std::function<std::shared_ptr<ReceiveDriver>(shell::App&, const RunnerInputs&)> make_driver;
  // A sleep-inhibitor slot of the runner's own: called with each new want; dropping the
  // callable releases what it holds.
  std::function<std::function<void(bool)>()> new_inhibitor_slot;
  // The waits of the receive loop (tests give ones that do not wait the time out): true after
  // the full wait, false once the stop signal is raised. The signal is held through the wait.
  std::function<runtime::Task<bool>(Duration, std::shared_ptr<StopSignal>)> sleep_or_woken =
      [](Duration wait, std::shared_ptr<StopSignal> stop) -> runtime::Task<bool> {
    auto sleeping = core::download::sleep_or_woken(wait, *stop);
    co_return co_await std::move(sleeping);
  };
  // How long a download is given to end by itself after a stop.
  Duration stop_grace = std::chrono::seconds(10);
  std::function<SinkClocks(runtime::Runtime&)> sink_clocks = system_sink_clocks;
  std::function<core::download::ReporterClock()> reporter_clock =
      core::download::system_reporter_clock;
  // One report of a vorle that has no runner (a pause, a forget), under a fresh endpoint
  // identity; none: nothing is sent.
  std::function<runtime::Task<std::expected<void, std::string>>(
      const core::Ticket&, const core::SigningKey&, std::uint64_t seq, core::ReportState)>
      send_one_report;
  // The one-off report's bound.
  Duration one_report_limit = std::chrono::seconds(3);
  // A link preview: its endpoint under a fresh identity (none: the default relays, not local
  // only), the bound of its network part, and the disks its room is measured on (none: the
  // system's).
  std::function<core::transport::peer::EndpointOptions()> preview_endpoint;
  Duration preview_limit = std::chrono::seconds(30);
  std::shared_ptr<core::disk::Disks> disks;
};

inline constexpr Duration kFollowWait = std::chrono::seconds(15);
inline constexpr const char* kNetworkWords =
    "This computer's network could not be started for it. Use Try again.";

// The vorle's saved sharing link.
std::expected<core::Ticket, ReceivingError> saved_ticket(core::SecretStore& secrets,
                                                         const core::VorleId& id);
inline constexpr const char* kLinkGone =
    "its sharing link is no longer saved on this computer; forget it and add it again";
inline constexpr const char* kLinkDamaged =
    "its saved sharing link is damaged; forget it and add it again";

// What a report of a vorle without a runner (a pause, a forget) is made from.
struct OwnerReportInputs {
  core::SigningKey reader_key;  // its bytes are wiped when it goes
  core::Ticket ticket;
  std::uint64_t seq = 0;  // the last completed version's, 0 for none
};

// One blocking job: opens the keys, reads the vorle's reader key, its saved link and its joined
// row. None when the vorle has no reader key (there is nothing to sign with); a row that is gone
// or has no completed version reports seq 0.
std::expected<std::optional<OwnerReportInputs>, ReceivingError> prepare_owner_report(
    const decltype(Services::open_keys)& open_keys, core::store::StateStore& store,
    const std::filesystem::path& data_folder, const core::VorleId& id);

// Starts, or starts again, the runner of a vorle that has an entry in Receivers; `unpause`
// records it as not paused first. Failures end in the vorle's status.
runtime::Task<void> start_receivers(shell::App& app, core::VorleId id, core::Ticket ticket,
                                    std::filesystem::path folder, bool unpause);

// The runner's body (spawned by start_receivers).
runtime::Task<void> run_receiver(shell::App& app, RunnerInputs inputs);

// Fills the start-up's receiving seams (read_runner_needs, start_receivers).
void fill_receiving_services(Services& services);

}  // namespace brennoak::app::receiving
