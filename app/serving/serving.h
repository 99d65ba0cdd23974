// Serving one own vorle inside the application: start_serving brings up its locks, endpoint,
// publisher, readers task, files keeper and first version, then hands activity_loop the router
// and the lock files; stop_serving asks that task to end and waits until it has. The pieces are
// public so that tests can drive each on its own. Tasks run on the application's runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/errors/app_error.h"
#include "app/inhibit/inhibit.h"
#include "app/seams/seams.h"
#include "core/ids/ids.h"
#include "core/keys/keys.h"
#include "core/locks/locks.h"
#include "core/manifest/manifest.h"
#include "core/share/reports.h"
#include "core/store/sqlite/state_store.h"
#include "core/ticket/ticket.h"
#include "core/transport/peer/activity.h"
#include "core/transport/peer/publisher.h"
#include "core/watcher/watcher.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/task_handle.h"
#include "platform/runtime/watch.h"
#include "platform/shell/shell.h"

namespace brennoak::app::serving {

using core::transport::ReaderActivity;
namespace tp = core::transport::peer;

inline constexpr const char* kRelayOnlyText =
    "People can download only through the relay, which is slower. A firewall probably drops what "
    "they send: allow incoming UDP for Brennoak (e.g. in ufw or firewalld).";
inline constexpr const char* kStoppedByItself =
    "Sharing stopped by itself. Start sharing again to go on.";

// How servings of this process bind and wait; managed by the shell when not the defaults.
struct ServingSettings {
  static constexpr const char* kShellName = "brennoak_app::serving::ServingSettings";
  std::optional<tp::net::SocketAddr> bind_addr;
  std::chrono::steady_clock::duration online_wait = std::chrono::seconds(30);
  std::chrono::nanoseconds polling = std::chrono::seconds(60);
  // Each first-pass or reader-report step of the serving; none takes the system clock.
  std::shared_ptr<const core::share::Clock> clock;
  // Makes the folder watcher; tests can refuse it to take the polling form.
  std::function<std::expected<std::unique_ptr<core::watcher::FolderWatcher>, std::string>(
      const std::filesystem::path&)>
      make_watcher;
};

// The running serving of one vorle (the payload of an On slot).
class Serving final : public RunningServing {
 public:
  std::optional<std::string> ticket;
  runtime::TaskHandle task;
  std::optional<runtime::WatchReceiver<ReaderActivity>> activity;
  std::optional<core::watcher::WakeSender> wake;
  std::optional<runtime::OneshotSender<bool>> stop;
  std::uint64_t serial = 0;
  // Set under the serving lock once the serving ended without being asked, before its slot is
  // looked at: a start recorded after that must not store On over the ended task.
  std::shared_ptr<std::atomic<bool>> ended_alone = std::make_shared<std::atomic<bool>>(false);

  bool ended_by_itself() const { return ended_alone->load(); }

  std::uint64_t readers() const override { return activity ? activity->borrow().readers : 0; }
  // Set before the serving is put in its slot and never changed afterwards.
  std::optional<std::string> link() const override { return ticket; }
};

// The wake callback handed to the files keeper. A wake asked before the watcher exists is kept
// (one at most) and sent once the watcher's sender arrives; later senders are dropped.
struct PendingWake {
  std::mutex mutex;
  std::optional<core::watcher::WakeSender> sender;
  bool pending = false;
  void wake();
  void fill(core::watcher::WakeSender tx);
};

// ---- The start ----

runtime::Task<std::expected<std::shared_ptr<Serving>, AppError>> start_serving(
    shell::App& app, std::filesystem::path data_folder,
    std::shared_ptr<core::store::StateStore> store, core::VorleId id);
runtime::Task<void> stop_serving(std::shared_ptr<RunningServing> serving);

// The endpoint's relays, then its direct addresses, eight hints at most.
std::vector<core::AddressHint> ticket_address_hints(const tp::net::EndpointAddr& addr);

// Waits until the endpoint has direct addresses, at most `limit`.
runtime::Task<void> wait_online(const tp::net::Endpoint& endpoint,
                                std::chrono::steady_clock::duration limit);

// After a serving ended without being asked: its slot, if it still holds that serving, becomes
// Failed with words saying so; the tray is refreshed and "sharing-changed" emitted.
runtime::Task<void> serving_ended_by_itself(shell::App& app, core::VorleId id,
                                            std::uint64_t serial);

// ---- The activity ----

nlohmann::ordered_json activity_payload(const core::VorleId& id, const ReaderActivity& a);

using InhibitFn = std::function<runtime::Task<void>(inhibit::InhibitorSlot&, bool)>;
using EmitFn = std::function<void(const nlohmann::ordered_json&)>;
using RefreshFn = std::function<runtime::Task<void>()>;

// Follows the watch until it closes: each change seen (the value at the start counts as seen)
// becomes the inhibitor wish, one "activity" payload and a refresh, in that order.
runtime::Task<void> follow_activity(runtime::WatchReceiver<ReaderActivity> watch,
                                    core::VorleId id, InhibitFn inhibit, EmitFn emit,
                                    RefreshFn refresh);

// ---- The readers ----

// The readers task of one served vorle: each queued report opened and stored; "readers-changed"
// for each one stored.
runtime::Task<void> keep_reports(runtime::Receiver<core::share::SealedReport> queue,
                                 std::shared_ptr<core::store::StateStore> store, core::VorleId id,
                                 std::array<std::uint8_t, 32> vorle_key, shell::App& app,
                                 std::shared_ptr<const core::share::Clock> clock);

// The readers list of a vorle at `now_ms`, as the page shows it.
std::expected<nlohmann::ordered_json, AppError> readers_rows(core::store::StateStore& store,
                                                     const core::VorleId& id,
                                                     std::uint64_t now_ms);

// Page commands: their JSON result, or the words the page shows.
runtime::Task<std::expected<nlohmann::ordered_json, std::string>> readers_command(
    shell::App& app, const nlohmann::ordered_json& args);
runtime::Task<std::expected<nlohmann::ordered_json, std::string>> remove_readers_command(
    shell::App& app, const nlohmann::ordered_json& args);

inline constexpr const char* kLineGone = "That line is not there any more.";

// The words for a failed readers command.
std::string readers_error_words(const AppError& error);

}  // namespace brennoak::app::serving
