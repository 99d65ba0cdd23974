// brennoak-probe share DATA_DIR FOLDER [--bind ADDR:PORT] [--secrets memory]: shares a folder
// as a vorle of the companion program and serves it until standard input ends or SIGTERM.
// Prints the sharing link once a version is served, then "version N" (and "version N partial")
// for each new version.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>

#include "core/folders/folders.h"
#include "core/keys/keys.h"
#include "core/locks/locks.h"
#include "core/names/names.h"
#include "core/paths/paths.h"
#include "core/secret/secret.h"
#include "core/share/files_keeper/keeper.h"
#include "core/share/latest.h"
#include "core/share/pass.h"
#include "core/share/peer/peer.h"
#include "core/store/sqlite/open.h"
#include "core/ticket/ticket.h"
#include "core/transport/peer/mod.h"
#include "core/transport/peer/publisher.h"
#include "core/vorle_life/vorle_life.h"
#include "core/watcher/watcher.h"
#include "platform/log/log.h"
#include "platform/runtime/task_handle.h"
#include "tools/probe/probe.h"

namespace {

namespace core = brennoak::core;
namespace share = brennoak::core::share;
namespace rt = brennoak::runtime;
namespace tp = brennoak::core::transport::peer;
using namespace std::chrono_literals;

constexpr const char* kShareUsage = "share DATA_DIR FOLDER [--bind ADDR:PORT] [--secrets memory]";

int stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  return ::signalfd(-1, &set, SFD_CLOEXEC);
}

void wait_for_stop(int signals) {
  char buf[256];
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
    int n = ::poll(fds, signals >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (signals >= 0 && (fds[1].revents & POLLIN)) return;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) return;
    }
  }
}

// What the serving prints, one line at a time.
class Lines {
 public:
  void link(const std::string& text) { print(text); }
  void version(const share::PublishedVersion& v) {
    if (!v.new_version) return;
    print("version " + std::to_string(v.seq) + (v.manifest->partial ? " partial" : ""));
  }

 private:
  void print(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  std::mutex mutex_;
};

std::vector<core::AddressHint> hints_of(const std::vector<tp::net::SocketAddr>& addrs) {
  std::vector<core::AddressHint> out;
  for (const auto& a : addrs) {
    if (out.size() >= core::kMaxAddressHints) break;
    if (a.address().is_v4()) {
      out.push_back(core::Ipv4Hint{a.address().to_v4().to_bytes(), a.port()});
    } else {
      out.push_back(core::Ipv6Hint{a.address().to_v6().to_bytes(), a.port()});
    }
  }
  return out;
}

struct Serving {
  rt::Runtime* runtime = nullptr;
  std::shared_ptr<core::store::StateStore> store;
  core::VorleKeys* keys = nullptr;
  std::shared_ptr<share::PeerPublishTarget> target;
  std::shared_ptr<core::disk::DiskTurns> turns;
  std::vector<tp::net::SocketAddr> bound;
  std::function<void()> wake;
  std::shared_ptr<core::watcher::WakeSlot> wake_slot;
  Lines* lines = nullptr;
  bool linked = false;

  void print_link(const share::PublishedVersion& v) {
    if (linked) return;
    linked = true;
    core::Ticket t;
    t.vorle_id = keys->row.vorle_id;
    t.node_id = core::NodeId{keys->node_key.public_key().bytes};
    t.seq = v.seq;
    t.manifest_hash = v.manifest_hash;
    t.hints = hints_of(bound);
    t.vorle_key = keys->vorle_key;
    auto text = core::encode_ticket(t);
    if (text) lines->link(*text);
  }
};

// The vorle's serving, as the application orders it: the latest version again, a pass (again
// after LayoutChanged, five in all), then the folder watcher.
rt::Task<void> serve(Serving& s) {
  share::PassContext ctx{*s.target, s.store, s.turns, share::system_clock(),
                         s.keys->signing_key, s.keys->vorle_key, s.runtime->blocking_pool()};
  // Arguments are built before each co_await: GCC 12 frees temporaries inside one twice.
  std::shared_ptr<core::store::StateStore> store = s.store;
  auto latest = co_await share::serve_latest_version(s.runtime->blocking_pool(), std::move(store),
                                                     s.keys->row.vorle_id, s.keys->vorle_key,
                                                     *s.target);
  if (latest && *latest == share::ServedAgain::Served) {
    auto row = s.store->owned_vorle(s.keys->row.vorle_id);
    if (row && *row && (*row)->latest_record) {
      share::PublishedVersion v;
      v.seq = (*row)->latest_record->record.seq;
      v.manifest_hash = (*row)->latest_record->record.manifest_hash;
      s.print_link(v);
    }
  } else if (!latest) {
    brennoak::log::warn("brennoak_probe::share", "the latest version could not be served again",
                        {{"error", latest.error().message()}});
  }
  std::shared_ptr<const core::Manifest> last;
  for (int i = 0; i < 5; ++i) {
    share::PassEventSink nothing = [](const share::PassEvent&) {};
    const std::optional<share::PartialTimes> no_partials;
    auto outcome = co_await share::start_pass(ctx, no_partials, false, std::move(nothing));
    if (outcome) {
      if (!s.linked) {
        s.print_link(outcome->version);
      } else {
        s.lines->version(outcome->version);
      }
      last = outcome->version.manifest;
      break;
    }
    if (!outcome.error().is<core::share_error::LayoutChanged>()) {
      brennoak::log::warn("brennoak_probe::share", "publishing a change failed",
                          {{"error", outcome.error().message()}});
      break;
    }
  }
  if (!last) last = std::make_shared<const core::Manifest>();
  auto on_notice = [&s](const core::watcher::WatchNotice& notice) {
    if (auto* p = std::get_if<core::watcher::watch_notice::Published>(&notice)) {
      if (!s.linked) {
        s.print_link(p->version);
      } else {
        s.lines->version(p->version);
      }
    }
  };
  const core::watcher::WatcherSettings settings{30s, 180s, 2s, 1s, 30s};
  auto watcher = core::watcher::make_folder_watcher(s.keys->row.root_path);
  if (watcher) {
    core::watcher::fill_wake_slot(*s.wake_slot, (*watcher)->wake_sender());
    core::watcher::NoticeSink sink = on_notice;
    co_await core::watcher::watch_folders(ctx, **watcher, std::move(last), settings,
                                          std::move(sink), false);
  } else {
    brennoak::log::warn("brennoak_core::watcher",
                        "the folder cannot be watched; checking it now and then",
                        {{"error", watcher.error()}});
    auto poller = core::watcher::polling_interval(60s);
    core::watcher::fill_wake_slot(*s.wake_slot, poller->wake_sender());
    core::watcher::NoticeSink sink = on_notice;
    co_await core::watcher::watch_folders_polling(ctx, *poller, std::move(last), settings,
                                                  std::move(sink), false);
  }
}

int share_command(std::span<const std::string> args) {
  if (args.size() < 2) return probe::usage(kShareUsage);
  std::optional<tp::net::SocketAddr> bind_at;
  bool memory_secrets = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--bind" && i + 1 < args.size()) {
      const std::string& text = args[++i];
      auto colon = text.rfind(':');
      if (colon == std::string::npos) return probe::fail("not an address and port: " + text);
      std::string host = text.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      std::error_code ec;
      auto address = asio::ip::make_address(host, ec);
      unsigned long port = 0;
      try {
        port = std::stoul(text.substr(colon + 1));
      } catch (...) {
        ec = std::make_error_code(std::errc::invalid_argument);
      }
      if (ec || port > 65535) return probe::fail("not an address and port: " + text);
      bind_at = tp::net::SocketAddr(address, static_cast<std::uint16_t>(port));
    } else if (args[i] == "--secrets" && i + 1 < args.size() && args[i + 1] == "memory") {
      memory_secrets = true;
      ++i;
    } else {
      return probe::usage(kShareUsage);
    }
  }
  if (auto r = brennoak::log::init(); !r) return probe::fail(r.error().message());
  const std::filesystem::path data_dir = args[0];
  const std::filesystem::path folder = core::absolute_path(args[1]);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    return probe::fail("not a folder: " + folder.string());
  }

  auto opened = core::store::open_state_database(data_dir);
  if (!opened) return probe::fail(opened.error().message());
  std::shared_ptr<core::store::StateStore> store = *opened;

  std::shared_ptr<core::SecretStore> secrets;
  if (memory_secrets) {
    secrets = std::make_shared<core::MemorySecretStore>();
  } else {
    auto s = core::open_secret_store(core::SecretBackend::secret_service());
    if (!s) return probe::fail(s.error().message());
    secrets = *s;
  }

  // The owned vorle of this folder, or a new one.
  auto owned = store->list_owned_vorles();
  if (!owned) return probe::fail(owned.error().message());
  std::optional<core::VorleId> id;
  for (const auto& row : *owned) {
    if (core::same_path(row.root_path, folder)) id = row.vorle_id;
  }
  if (!id) {
    auto setup = core::setup_lock(data_dir);
    if (!setup) return probe::fail(setup.error().message());
    if (auto free = core::check_folder_free(*store, data_dir, folder); !free) {
      return probe::fail(free.error().message());
    }
    std::vector<std::string> names;
    for (const auto& row : *owned) names.push_back(row.name);
    auto name = core::clean_vorle_name(folder.filename().string(), names);
    if (!name) return probe::fail(name.error().message());
    auto made = core::create_vorle(*store, *secrets, folder, *name, core::store::OwningProgram::Cli,
                                   std::nullopt);
    if (!made) return probe::fail(made.error().message());
    id = made->row.vorle_id;
  }

  auto locks = core::lock_for_sharing(data_dir, *store, *id);
  if (!locks) return probe::fail(locks.error().message());
  auto keys = core::vorle_node_key(*store, *secrets, locks->row);
  if (!keys) return probe::fail(keys.error().message());

  const int signals = stop_signals();
  auto runtime = rt::Runtime::build({});
  if (!runtime) return probe::fail((*runtime ? "" : runtime.error().message()));
  auto& rtm = **runtime;

  const auto cache_dir = std::filesystem::absolute(data_dir) / "cache" / id->to_hex();
  std::filesystem::create_directories(cache_dir / "outboards", ec);
  if (ec) return probe::fail("I/O error on " + cache_dir.string() + ": " + ec.message());

  tp::EndpointOptions options(keys->node_key);
  options.local_only = true;
  options.bind_addr = bind_at;
  std::vector<std::string> alpns = {brennoak::blobs::provider::kAlpn, tp::kRecordAlpn,
                                    tp::kReportAlpn};
  auto endpoint = rtm.block_on(tp::bind_endpoint(alpns, options));
  if (!endpoint) return probe::fail(endpoint.error().message());

  // One turn-taker for the whole process: passes, makes and made-blob reads take turns.
  auto turns = core::disk::new_disk_turns(core::disk::system_turn_clock());
  auto publisher = tp::start_publisher(rtm, *endpoint, tp::PublisherOptions{*id, cache_dir, turns});

  Lines lines;
  Serving serving;
  serving.runtime = &rtm;
  serving.store = store;
  serving.keys = &*keys;
  serving.target = std::make_shared<share::PeerPublishTarget>(publisher);
  serving.turns = turns;
  serving.bound = endpoint->bound_addresses();
  serving.lines = &lines;
  auto [wake, slot] = core::watcher::channel_wake_callback();
  serving.wake = wake;
  serving.wake_slot = slot;

  // The files keeper on the publisher's demand channel.
  auto [demand_tx, demand_rx] = rt::unbounded_channel<share::Demand>();
  auto demand_slot = std::make_shared<share::DemandSlot>();
  demand_slot->receiver.emplace(std::move(demand_rx));
  rt::TaskHandle forward;
  if (auto from = publisher.take_demand()) {
    forward = rt::spawn_task(rtm.executor(), share::forward_demands(std::move(*from), demand_tx));
  }
  { auto drop = std::move(demand_tx); }
  share::FilesKeeper keeper{store,  *id,  keys->vorle_key, cache_dir,
                            share::PeerKeeperPublisher::make(publisher, rtm.executor()),
                            demand_slot, turns, wake, &rtm.blocking_pool()};
  auto keeper_task = rt::spawn_task(
      rtm.executor(), [](share::FilesKeeper k) -> rt::Task<void> {
        auto r = co_await share::files_keeper_loop(std::move(k));
        if (!r) {
          brennoak::log::warn("brennoak_probe::share", "the files' keeper stopped",
                              {{"error", r.error().message()}});
        }
      }(std::move(keeper)));
  // The readers' reports, kept one at a time.
  rt::TaskHandle reports_forward, reports_task;
  if (auto reports = publisher.take_reports()) {
    auto [report_tx, report_rx] = rt::unbounded_channel<share::SealedReport>();
    reports_forward =
        rt::spawn_task(rtm.executor(), share::forward_reports(std::move(*reports), std::move(report_tx)));
    reports_task = rt::spawn_task(
        rtm.executor(),
        [](rt::Receiver<share::SealedReport> rx, rt::BlockingPool* pool,
           std::shared_ptr<core::store::StateStore> store, core::VorleId id,
           std::array<std::uint8_t, 32> key) -> rt::Task<void> {
          std::shared_ptr<const share::Clock> clock = share::system_clock();
          std::function<void()> stored = [] {};
          co_await share::keep_reader_reports(rx, *pool, std::move(store), std::move(clock), id,
                                              key, std::move(stored));
        }(std::move(report_rx), &rtm.blocking_pool(), store, *id, keys->vorle_key));
  }
  auto serving_task = rt::spawn_task(rtm.executor(), serve(serving));

  wait_for_stop(signals);

  serving_task.abort();
  rtm.block_on(serving_task.join());
  rtm.block_on(tp::shutdown_publisher(publisher));
  forward.abort();
  keeper_task.abort();
  rtm.block_on(forward.join());
  rtm.block_on(keeper_task.join());
  reports_forward.abort();
  reports_task.abort();
  rtm.block_on(reports_forward.join());
  rtm.block_on(reports_task.join());
  rtm.shutdown();
  return 0;
}

probe::Registration share_reg{"share", kShareUsage, share_command};

}  // namespace
