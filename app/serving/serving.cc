/*
 * Runs the sharing of one vorle from start to end. start_serving takes keys and locks, binds an
 * endpoint, starts a publisher with its side tasks, gets a version served and then spawns
 * activity_loop, with all that the loop needs in one shared LoopInputs. The loop runs until the
 * first of three branches ends: folder watching, activity following or the stop signal. A failed
 * first version and an ended loop tear down in the same order: files keeper, publisher, report
 * tasks, locks. stop_serving sends the signal and joins the loop, while an end nobody asked for
 * marks the slot in AppState as Failed under serving_mu.
 */
#include "app/serving/serving.h"

#include <atomic>
#include <mutex>

#include "app/refresh/refresh.h"
#include "app/state/state.h"
#include "app/words/words.h"
#include "blobs/provider/provider.h"
#include "core/disk/turns/clock.h"
#include "core/disk/turns/turns.h"
#include "core/secret/secret.h"
#include "core/share/files_keeper/keeper.h"
#include "core/share/latest.h"
#include "core/share/pass.h"
#include "core/share/peer/peer.h"
#include "core/transport/peer/kept_port.h"
#include "core/transport/peer/mod.h"
#include "platform/log/log.h"
#include "platform/runtime/select.h"

namespace brennoak::app::serving {

namespace fs = std::filesystem;
namespace share = core::share;
namespace watcher = core::watcher;
using namespace std::chrono_literals;

namespace {
constexpr const char* kTarget = "brennoak_app::serving";

// Each start takes one number, so the late end of an old serving cannot touch the slot of a newer
// one with the same id. Counting begins at 1, which leaves 0, the default in Serving and
// LoopInputs, to no started serving.
std::atomic<std::uint64_t> next_serial{1};

// What the blocking first step hands on: the held locks and the loaded keys.
struct StepOne {
  core::SharingLocks locks;
  std::shared_ptr<core::VorleKeys> keys;
};

// Does blocking work, so start_serving runs it through spawn_blocking. The opening of the keys is
// passed to prepare_serving as a callback, and its failure comes back in the same error variant as
// the others.
std::expected<StepOne, AppError> step_one(const Services& services, core::store::StateStore& store,
                                          const fs::path& data_folder, const core::VorleId& id) {
  auto open = [&] { return services.open_keys(store, data_folder); };
  auto prepared = tp::prepare_serving(data_folder, store, id, open);
  if (!prepared) {
    auto& e = prepared.error();
    // Alternative 0 goes on as it is; the other three are converted by AppError::from. The default
    // case reads index 3, so a further alternative would need its own case, or std::get<3> would
    // throw.
    switch (e.index()) {
      case 0: return std::unexpected(std::get<0>(e));
      case 1: return std::unexpected(AppError::from(std::get<1>(e)));
      case 2: return std::unexpected(AppError::from(std::get<2>(e)));
      default: return std::unexpected(AppError::from(std::get<3>(e)));
    }
  }
  return StepOne{std::move(prepared->locks), std::move(prepared->keys)};
}

// The tasks beside the publisher that the serving starts and must end itself.
struct SideTasks {
  runtime::TaskHandle keeper;
  // Started only when the publisher hands over its demand channel; otherwise the handle stays
  // default-constructed.
  runtime::TaskHandle demands;
  // Holds the only sender of the channel that the reports task reads, so the end of this task
  // closes that channel.
  runtime::TaskHandle reports_forward;
  runtime::TaskHandle reports;
};

// Ends the files keeper (and its demand feed) so nothing publishes once the locks are free.
runtime::Task<void> stop_keeper(SideTasks& tasks) {
  // Both aborts are asked for before either join, so the two tasks wind down together; the joins
  // then make sure that neither still runs when the caller goes on to the publisher.
  tasks.keeper.abort();
  tasks.demands.abort();
  (void)co_await tasks.keeper.join();
  (void)co_await tasks.demands.join();
}

// After the router is down the report queue ends; what was queued is still kept, within a bound.
runtime::Task<void> finish_reports(SideTasks& tasks) {
  // The forwarder is waited for first: once it ends, its sender is gone, and the reports task can
  // empty the channel and finish.
  auto forward = tasks.reports_forward.join();
  auto ended = co_await runtime::timeout(2s, std::move(forward));
  if (!ended) tasks.reports_forward.abort();
  (void)co_await tasks.reports_forward.join();
  // The second wait has its own 2 s, so with both tasks stuck it takes about 4 s until the last
  // abort.
  auto kept = tasks.reports.join();
  auto done = co_await runtime::timeout(2s, std::move(kept));
  if (!done) tasks.reports.abort();
  (void)co_await tasks.reports.join();
}

// Callers pass in->publisher as an lvalue, so this works on a copy of the handle and the one in
// LoopInputs is not moved from.
runtime::Task<void> close_publisher(tp::Publisher publisher) {
  auto shut = tp::shutdown_publisher(std::move(publisher));
  co_await std::move(shut);
}

// Closes the share lock, then the node-key lock.
void close_locks(std::optional<core::SharingLocks>& locks) {
  // Does nothing when the locks were never taken or are closed already. Below, each lock is moved
  // into a local of its own block and released where that block ends, so the order does not depend
  // on the member order of SharingLocks.
  if (!locks) return;
  { auto share_lock = std::move(locks->share); }
  { auto node = std::move(locks->node_key); }
  locks.reset();
}

// Filled in stages by start_serving. Tasks, locks, keys and target are set before begin_serving
// runs, since it uses some of them and a failure there must tear the rest down; the manifest, stop
// receiver, watcher or poller and ended_alone follow before the loop is spawned.
struct LoopInputs {
  // Not owned: the application must outlive the loop task, which uses it up to its last step.
  shell::App* app = nullptr;
  core::VorleId id;
  std::uint64_t serial = 0;
  // The same flag as in Serving, so the loop can mark its end without holding the Serving itself.
  // Null until start_serving has made the Serving.
  std::shared_ptr<std::atomic<bool>> ended_alone;
  tp::Publisher publisher;
  std::shared_ptr<share::PeerPublishTarget> target;
  std::shared_ptr<core::store::StateStore> store;
  std::shared_ptr<core::disk::DiskTurns> turns;
  std::shared_ptr<const share::Clock> clock;
  std::shared_ptr<core::VorleKeys> keys;
  // Optional so that close_locks can release the locks at a chosen point of the teardown, not
  // whenever the last LoopInputs pointer goes.
  std::optional<core::SharingLocks> locks;
  // What the watcher starts from. begin_serving puts an empty manifest here when it has none, so
  // it is not null in the loop.
  std::shared_ptr<const core::Manifest> manifest;
  // True only when the stored version was served again without a new pass: the folder may have
  // changed since that version was made.
  bool check_at_once = false;
  // Either this or the poller is set, never both; watcher_branch takes a null watcher to mean that
  // the poller is there.
  std::unique_ptr<watcher::FolderWatcher> watcher;
  std::unique_ptr<watcher::FolderPoller> poller;
  std::optional<runtime::OneshotReceiver<bool>> stop;
  std::optional<runtime::WatchReceiver<ReaderActivity>> activity;
  SideTasks tasks;

  explicit LoopInputs(tp::Publisher p) : publisher(std::move(p)) {}
};

// The three branches return 0, 1 and 2 to tell activity_loop which one ended. They take LoopInputs
// by reference, which holds because the loop keeps the shared pointer in its own frame.
runtime::Task<int> watcher_branch(LoopInputs& in) {
  share::PassContext ctx{*in.target, in.store, in.turns, in.clock,
                         in.keys->signing_key, in.keys->vorle_key,
                         in.app->runtime().blocking_pool()};
  shell::App* app = in.app;
  core::VorleId id = in.id;
  watcher::NoticeSink sink = [app, id](const watcher::WatchNotice& notice) {
    refresh::on_keeper_notice(*app, id, notice);
  };
  const watcher::WatcherSettings settings{30s, 180s, 2s, 1s, 30s};
  if (in.watcher) {
    auto run = watcher::watch_folders(ctx, *in.watcher, in.manifest, settings, std::move(sink),
                                      in.check_at_once);
    co_await std::move(run);
  } else {
    auto run = watcher::watch_folders_polling(ctx, *in.poller, in.manifest, settings,
                                              std::move(sink), in.check_at_once);
    co_await std::move(run);
  }
  co_return 0;
}

// Returns 1 once follow_activity sees the watch close. That ends the whole serving and counts as
// an end nobody asked for.
runtime::Task<int> activity_branch(LoopInputs& in) {
  shell::App* app = in.app;
  core::VorleId id = in.id;
  InhibitFn inhibit = [](inhibit::InhibitorSlot& slot, bool want) {
    return inhibit::sleep_inhibitor(slot, want);
  };
  EmitFn emit = [app](const nlohmann::ordered_json& payload) { app->emit("activity", payload); };
  RefreshFn refresh = [app] { return refresh::refresh_tray_activity(*app); };
  auto follow = follow_activity(std::move(*in.activity), id, std::move(inhibit), std::move(emit),
                                std::move(refresh));
  // An optional whose value was moved out still counts as filled, so it is cleared by hand.
  in.activity.reset();
  co_await std::move(follow);
  co_return 1;
}

// The result of recv is not looked at, so however the wait ends, it counts as an asked stop and
// the slot is left alone.
runtime::Task<int> stop_branch(LoopInputs& in) {
  (void)co_await in.stop->recv();
  co_return 2;
}

// A serving that ended without being asked: its slot says so, if it still holds this serving.
}  // namespace

runtime::Task<void> serving_ended_by_itself(shell::App& app, core::VorleId id,
                                           std::uint64_t serial) {
  auto& st = app.state<state::AppState>();
  std::shared_ptr<RunningServing> old;
  {
    // The lock covers only the look at the slot and its change; it is let go before the co_await
    // below.
    std::lock_guard lock(st.serving_mu);
    auto it = st.serving.find(id);
    if (it != st.serving.end()) {
      auto* on = std::get_if<state::ServingSlot::On>(&it->second.value);
      auto* mine = on ? dynamic_cast<Serving*>(on->serving.get()) : nullptr;
      // The slot may be gone, not On, or taken by a newer start. If serving 3 ends after serving 4
      // was stored, 4 == 3 fails, old stays null and nothing is changed or emitted.
      if (mine && mine->serial == serial) {
        // Moved out before the next line, because assigning Failed destroys the On that the
        // pointer refers to.
        old = std::move(on->serving);
        it->second.value = state::ServingSlot::Failed{kStoppedByItself};
      }
    }
  }
  if (!old) co_return;
  // Dropped here, after the block, so that the destructor of Serving does not run while serving_mu
  // is held.
  old.reset();
  log::warn(kTarget, "sharing stopped by itself", {log::field("vorle", id.to_hex())});
  auto& services = app.state<Services>();
  auto refresh = services.refresh_tray(app);
  co_await std::move(refresh);
  app.emit("sharing-changed", nullptr);
}

namespace {

// Takes the shared pointer by value, so the inputs live in the coroutine frame until the teardown
// is through.
runtime::Task<void> activity_loop(std::shared_ptr<LoopInputs> in) {
  int ended = -1;
  {
    // The inner block drops the branch tasks, which refer to the watcher, poller and receivers in
    // LoopInputs, before those are reset below.
    auto a = watcher_branch(*in);
    auto b = activity_branch(*in);
    auto c = stop_branch(*in);
    auto r = co_await runtime::select(std::move(a), std::move(b), std::move(c));
    // All three alternatives are int, so one visitor reads the number whichever branch ended.
    ended = std::visit([](int v) { return v; }, r);
  }
  in->activity.reset();
  in->watcher.reset();
  in->poller.reset();
  // The keeper goes first because it publishes through the publisher; shutting the publisher ends
  // the report queue; the reports are then finished while the locks are still held.
  co_await stop_keeper(in->tasks);
  co_await close_publisher(in->publisher);
  co_await finish_reports(in->tasks);
  close_locks(in->locks);
  if (ended != 2) {
    auto& st = in->app->state<state::AppState>();
    {
      std::lock_guard lock(st.serving_mu);
      // Set under serving_mu so that either order works: a start not yet recorded can see the flag
      // under the same lock, and one already stored as On is found by its serial in the call
      // below.
      in->ended_alone->store(true);
    }
    co_await serving_ended_by_itself(*in->app, in->id, in->serial);
  }
}

struct Begun {
  // Empty when no version is known, for instance when the first pass failed and none was stored
  // before. The serving then still runs, without a link.
  std::optional<std::string> ticket;
  std::shared_ptr<const core::Manifest> manifest;
  bool check_at_once = false;
};

// Tells three cases apart: an error when the read fails or the row is gone, an empty optional when
// the vorle has no version yet, and otherwise the sequence number and manifest hash of the latest
// one.
std::expected<std::optional<core::store::VersionRef>, AppError> stored_version(
    core::store::StateStore& store, const core::VorleId& id) {
  auto row = store.owned_vorle(id);
  if (!row) return std::unexpected(AppError::from(row.error()));
  if (!*row) return std::unexpected(AppError(state::kVorleGone));
  if (!(*row)->latest_record) return std::optional<core::store::VersionRef>();
  core::store::VersionRef ref;
  ref.seq = (*row)->latest_record->record.seq;
  ref.manifest_hash = (*row)->latest_record->record.manifest_hash;
  return std::optional<core::store::VersionRef>(ref);
}

// Gets a version served in one of two ways, the stored one again or a new pass over the folder,
// and then builds the ticket from it. On an error it cleans up nothing; start_serving does the
// teardown.
runtime::Task<std::expected<Begun, AppError>> begin_serving(shell::App& app, LoopInputs& in,
                                                            std::chrono::steady_clock::duration
                                                                online_wait) {
  auto& rt = app.runtime();
  Begun out;
  std::optional<core::store::VersionRef> known;
  std::shared_ptr<core::store::StateStore> store = in.store;
  auto latest = share::serve_latest_version(rt.blocking_pool(), std::move(store), in.id,
                                            in.keys->vorle_key, *in.target);
  auto served = co_await std::move(latest);
  // An error from serve_latest_version is treated like any answer other than Served: a full pass
  // follows.
  if (served && *served == share::ServedAgain::Served) {
    out.check_at_once = true;
    if (auto v = in.publisher.watch_served_version().borrow()) out.manifest = v->manifest;
    auto db = in.store;
    core::VorleId id = in.id;
    auto read = [db, id] { return stored_version(*db, id); };
    auto ref = co_await runtime::spawn_blocking(rt, std::move(read));
    // A failed read is no error here, as the version is already being served; known stays empty
    // and the serving goes on without a ticket.
    if (ref && *ref) known = **ref;
  } else {
    share::PassContext ctx{*in.target,
                           in.store,
                           in.turns,
                           in.clock,
                           in.keys->signing_key,
                           in.keys->vorle_key,
                           rt.blocking_pool()};
    std::optional<core::ShareError> failed;
    for (std::uint32_t attempt = 1;; ++attempt) {
      share::PassEventSink nothing = [](const share::PassEvent&) {};
      const std::optional<share::PartialTimes> no_partials;
      auto pass = share::start_pass(ctx, no_partials, false, std::move(nothing));
      auto outcome = co_await std::move(pass);
      if (outcome) {
        out.manifest = outcome->version.manifest;
        core::store::VersionRef ref;
        ref.seq = outcome->version.seq;
        ref.manifest_hash = outcome->version.manifest_hash;
        known = ref;
        break;
      }
      // Only a changed layout is tried again. Attempts 1 to 4 may continue, so there are five
      // passes at most, and the error of the fifth is kept.
      if (outcome.error().is<core::share_error::LayoutChanged>() && attempt <= 4) continue;
      failed = outcome.error();
      break;
    }
    // A failed pass does not fail the start. It is reported as a notice, and a version stored
    // earlier can still give the ticket; only a failed read of that version ends the start.
    if (failed) {
      refresh::on_keeper_notice(app, in.id, watcher::watch_notice::PublishFailed{*failed});
      auto db = in.store;
      core::VorleId id = in.id;
      auto read = [db, id] { return stored_version(*db, id); };
      auto ref = co_await runtime::spawn_blocking(rt, std::move(read));
      if (!ref) co_return std::unexpected(AppError(ref.error().message()));
      if (!*ref) co_return std::unexpected(ref->error());
      known = **ref;
      out.manifest = nullptr;
    }
  }
  if (!out.manifest) out.manifest = std::make_shared<const core::Manifest>();
  // Must come before addr() is read for the ticket, or the link could lack the direct addresses.
  // Running out of time is no error: the ticket then carries the hints known by then.
  auto online = wait_online(in.publisher.endpoint(), online_wait);
  co_await std::move(online);
  if (known) {
    core::Ticket t;
    t.vorle_id = in.id;
    // Taken from the same node key that start_serving binds the endpoint with, so the link names
    // this endpoint.
    t.node_id = core::NodeId{in.keys->node_key.public_key().bytes};
    t.seq = known->seq;
    t.manifest_hash = known->manifest_hash;
    t.hints = ticket_address_hints(in.publisher.endpoint().addr());
    t.vorle_key = in.keys->vorle_key;
    auto text = core::encode_ticket(t);
    if (!text) co_return std::unexpected(AppError(text.error().message()));
    out.ticket = *text;
  }
  co_return out;
}

// A failing keeper is only logged. activity_loop does not wait on this task, so the serving goes
// on without it.
runtime::Task<void> files_keeper_task(share::FilesKeeper keeper) {
  auto loop = share::files_keeper_loop(std::move(keeper));
  auto r = co_await std::move(loop);
  if (!r) log::warn(kTarget, "the files' keeper stopped", {log::field("error", r.error().message())});
}

// The parameters are taken by value so that the coroutine frame owns them; app is a plain pointer
// and must outlive the task.
runtime::Task<void> keep_reports_task(runtime::Receiver<share::SealedReport> rx,
                                      std::shared_ptr<core::store::StateStore> store,
                                      core::VorleId id, std::array<std::uint8_t, 32> key,
                                      shell::App* app,
                                      std::shared_ptr<const share::Clock> clock) {
  auto keep = keep_reports(std::move(rx), std::move(store), id, key, *app, std::move(clock));
  co_await std::move(keep);
}

}  // namespace

// try_send does not wait, and its result is dropped, so the caller is not held up by the watcher.
void PendingWake::wake() {
  std::lock_guard lock(mutex);
  if (sender) {
    (void)sender->try_send(watcher::Wake{});
  } else {
    pending = true;
  }
}

// Storing the sender and looking at pending happen under one lock, so a wake that comes at the
// same moment is either sent directly or found here. Three wakes before this call leave one flag
// and send one Wake.
void PendingWake::fill(watcher::WakeSender tx) {
  std::lock_guard lock(mutex);
  if (sender) return;
  sender = std::move(tx);
  if (pending) (void)sender->try_send(watcher::Wake{});
  pending = false;
}

// Relays go first, so the limit cuts direct addresses before relays. With a limit of eight, two
// relays and ten direct addresses give two relay hints and the first six direct ones.
std::vector<core::AddressHint> ticket_address_hints(const tp::net::EndpointAddr& addr) {
  std::vector<core::AddressHint> out;
  for (const auto& relay : addr.relay_urls) {
    if (out.size() >= core::kMaxAddressHints) return out;
    out.push_back(core::RelayHint{relay.text});
  }
  for (const auto& a : addr.direct_addresses) {
    if (out.size() >= core::kMaxAddressHints) return out;
    if (a.address().is_v4()) {
      out.push_back(core::Ipv4Hint{a.address().to_v4().to_bytes(), a.port()});
    } else {
      out.push_back(core::Ipv6Hint{a.address().to_v6().to_bytes(), a.port()});
    }
  }
  return out;
}

runtime::Task<void> wait_online(const tp::net::Endpoint& endpoint,
                                std::chrono::steady_clock::duration limit) {
  // No relay is contacted; the endpoint counts as online once it knows its direct addresses.
  auto until = std::chrono::steady_clock::now() + limit;
  // The addresses are checked before the clock, so an endpoint that already has some returns at
  // once, even with a limit of zero. The caller is not told whether addresses came or time ran
  // out.
  while (endpoint.addr().direct_addresses.empty()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) co_return;
    // The last sleep is cut to what is left: a limit of 50 ms gives sleeps of about 20, 20 and 10
    // ms.
    auto step = std::min<std::chrono::steady_clock::duration>(until - now, 20ms);
    if (!co_await runtime::sleep_for(step)) co_return;
  }
}

nlohmann::ordered_json activity_payload(const core::VorleId& id, const ReaderActivity& a) {
  nlohmann::ordered_json j;
  j["vorle_id"] = id.to_hex();
  j["readers"] = a.readers;
  j["bytes_per_second"] = a.bytes_per_second;
  j["preparing"] = a.preparing;
  // The relay text is left out when local_network_declined is set, although only_relayed is true;
  // the payload then carries null here and true in the flag below. The key itself is there in both
  // cases.
  if (a.only_relayed && !a.local_network_declined) {
    j["relay_only"] = kRelayOnlyText;
  } else {
    j["relay_only"] = nullptr;
  }
  j["giving_way"] = a.giving_way;
  j["local_network_declined"] = a.local_network_declined;
  return j;
}

runtime::Task<void> follow_activity(runtime::WatchReceiver<ReaderActivity> watch,
                                    core::VorleId id, InhibitFn inhibit, EmitFn emit,
                                    RefreshFn refresh) {
  // Local to the coroutine, so the slot lives exactly as long as the activity is followed.
  inhibit::InhibitorSlot slot;
  for (;;) {
    if (!co_await watch.changed()) co_return;
    // Changes that came while the last one was handled are seen as one: the latest.
    ReaderActivity value = watch.borrow_and_update();
    // Asked on each change seen, not only when readers come or go: going from 2 to 3 readers
    // passes true again, so the inhibitor must accept the same wish repeatedly.
    auto wish = inhibit(slot, value.readers != 0);
    co_await std::move(wish);
    emit(activity_payload(id, value));
    auto again = refresh();
    co_await std::move(again);
  }
}

// Until the publisher starts, an error simply returns and the locals release what was taken. After
// that begin_serving is the one step that can fail, and its failure needs the full teardown.
runtime::Task<std::expected<std::shared_ptr<Serving>, AppError>> start_serving(
    shell::App& app, fs::path data_folder, std::shared_ptr<core::store::StateStore> store,
    core::VorleId id) {
  auto& rt = app.runtime();
  Services* services = &app.state<Services>();
  ServingSettings settings;
  if (auto s = app.try_state<ServingSettings>()) settings = *s;
  std::shared_ptr<const share::Clock> clock = settings.clock ? settings.clock : share::system_clock();

  // 1. Keys and locks, as one job.
  auto job = [services, store, data_folder, id] {
    return step_one(*services, *store, data_folder, id);
  };
  auto one = co_await runtime::spawn_blocking(rt, std::move(job));
  // Two layers of error: the outer one says that the job itself failed to run, the inner one is
  // what step_one reported.
  if (!one) co_return std::unexpected(AppError(one.error().message()));
  if (!*one) co_return std::unexpected(one->error());
  StepOne step = std::move(**one);

  // 2-5. The cache folder.
  fs::path cache = data_folder / "cache" / id.to_hex();
  auto probe = tp::init_shared_probe();
  auto turns = app.state<state::AppState>().disk_turns;
  auto make_folder = [cache]() -> std::expected<fs::path, AppError> {
    if (cache.empty()) return std::unexpected(AppError("cannot make an empty path absolute"));
    std::error_code ec;
    // Made absolute once, so a later change of the working directory does not move the cache.
    fs::path absolute = fs::absolute(cache, ec);
    if (ec) return std::unexpected(AppError::io("cannot make " + cache.string() + " absolute", ec));
    // Creates the cache folder itself on the way, and is no error when the folders are there
    // already.
    fs::create_directories(absolute / "outboards", ec);
    if (ec) return std::unexpected(AppError::io("cannot create " + absolute.string(), ec));
    return absolute;
  };
  auto made = co_await runtime::spawn_blocking(rt, std::move(make_folder));
  if (!made) co_return std::unexpected(AppError(made.error().message()));
  if (!*made) co_return std::unexpected(made->error());
  fs::path cache_dir = **made;

  // 7. The endpoint, on the port its node key had: the links given out carry its addresses.
  tp::EndpointOptions options(step.keys->node_key);
  options.probe = probe;
  options.bind_addr = settings.bind_addr;
  // A peer can only connect with a protocol named in this list, so a further protocol on the
  // publisher needs its name here too.
  std::vector<std::string> alpns = {blobs::provider::kAlpn, tp::kRecordAlpn, tp::kReportAlpn};
  auto bind = tp::bind_kept_endpoint(std::move(alpns), options, data_folder);
  auto endpoint = co_await std::move(bind);
  if (!endpoint) co_return std::unexpected(AppError(endpoint.error().message()));

  // 6, 8-10. The publisher with its router, handlers and activity task.
  auto publisher = tp::start_publisher(rt, *endpoint, tp::PublisherOptions{id, cache_dir, turns});
  auto in = std::make_shared<LoopInputs>(publisher);
  in->app = &app;
  in->id = id;
  in->serial = next_serial.fetch_add(1);
  in->target = std::make_shared<share::PeerPublishTarget>(publisher);
  in->store = store;
  in->turns = turns;
  in->clock = clock;
  in->keys = step.keys;
  // From here on the locks belong to LoopInputs, and both ways out release them through
  // close_locks.
  in->locks.emplace(std::move(step.locks));
  // The watch is followed from here on: what it holds now counts as seen.
  in->activity.emplace(publisher.watch_activity());

  // 11. The readers task, fed from the report queue through a forwarder that waits for room
  // (the queue of 32 stays the buffer; what the server took is kept).
  if (auto reports = publisher.take_reports()) {
    auto [tx, rx] = runtime::channel<share::SealedReport>(1);
    in->tasks.reports_forward =
        runtime::spawn_task(rt.executor(), share::forward_reports(std::move(*reports), std::move(tx)));
    in->tasks.reports = runtime::spawn_task(
        rt.executor(), keep_reports_task(std::move(rx), store, id, step.keys->vorle_key, &app, clock));
  }

  // 12. The wake callback, and the files keeper on the publisher's demand channel.
  auto pending = std::make_shared<PendingWake>();
  // The files keeper may ask for a wake while begin_serving still runs and no watcher exists; the
  // shared PendingWake holds that wish until fill is called.
  std::function<void()> wake = [pending] { pending->wake(); };
  {
    auto [demand_tx, demand_rx] = runtime::unbounded_channel<share::Demand>();
    auto demand_slot = std::make_shared<share::DemandSlot>();
    demand_slot->receiver.emplace(std::move(demand_rx));
    // The forwarder gets a copy of demand_tx, and the original goes at the end of this block. The
    // forwarder then holds the last sender, so the channel closes when it ends.
    if (auto from = publisher.take_demand()) {
      in->tasks.demands =
          runtime::spawn_task(rt.executor(), share::forward_demands(std::move(*from), demand_tx));
    }
    share::FilesKeeper keeper{store,
                              id,
                              step.keys->vorle_key,
                              cache_dir,
                              share::PeerKeeperPublisher::make(publisher, rt.executor()),
                              demand_slot,
                              turns,
                              wake,
                              &rt.blocking_pool()};
    // Started before begin_serving, so demands that come during the first pass already have a
    // keeper.
    in->tasks.keeper = runtime::spawn_task(rt.executor(), files_keeper_task(std::move(keeper)));
  }

  // 13. The latest version again or a first pass, then the ticket.
  auto begin = begin_serving(app, *in, settings.online_wait);
  auto begun = co_await std::move(begin);
  if (!begun) {
    // Same order as at the end of activity_loop; keep the two in step. No slot is touched, because
    // the caller gets the error instead of a Serving.
    co_await stop_keeper(in->tasks);
    co_await close_publisher(in->publisher);
    co_await finish_reports(in->tasks);
    close_locks(in->locks);
    co_return std::unexpected(begun.error());
  }
  in->manifest = begun->manifest;
  in->check_at_once = begun->check_at_once;

  // 14-15. The stop signal and the folder watcher (or polling when it cannot be had).
  auto [stop_tx, stop_rx] = runtime::oneshot<bool>();
  in->stop.emplace(std::move(stop_rx));
  auto serving = std::make_shared<Serving>();
  const auto& root = in->keys->row.root_path;
  auto made_watcher =
      settings.make_watcher ? settings.make_watcher(root) : watcher::make_folder_watcher(root);
  if (made_watcher) {
    in->watcher = std::move(*made_watcher);
    // Sends the wake that the keeper may have asked for since it started.
    pending->fill(in->watcher->wake_sender());
    serving->wake = in->watcher->wake_sender();
  } else {
    // Not a failure of the start: the poller takes the watcher's place and gives out wake senders
    // in the same way.
    log::warn(kTarget, "the folder cannot be watched; checking it now and then",
              {log::field("error", made_watcher.error())});
    in->poller = watcher::polling_interval(settings.polling);
    pending->fill(in->poller->wake_sender());
    serving->wake = in->poller->wake_sender();
  }
  serving->serial = in->serial;
  // Must be shared before the task is spawned, since the loop may end at once and writes through
  // this pointer.
  in->ended_alone = serving->ended_alone;
  // A receiver of its own for readers(), so reading the count does not mark changes as seen for
  // the loop.
  serving->activity.emplace(publisher.watch_activity());
  serving->ticket = begun->ticket;
  serving->stop.emplace(std::move(stop_tx));
  // Spawned last, because the loop may start at once and expects LoopInputs to be complete.
  serving->task = runtime::spawn_task(rt.executor(), activity_loop(in));
  co_return serving;
}

// Returns without doing anything for a null pointer or another kind of RunningServing.
runtime::Task<void> stop_serving(std::shared_ptr<RunningServing> running) {
  auto* serving = dynamic_cast<Serving*>(running.get());
  if (!serving) co_return;
  // The sender is taken out and cleared, so a second call sends nothing but still waits for the
  // end.
  if (serving->stop) {
    auto tx = std::move(*serving->stop);
    serving->stop.reset();
    (void)std::move(tx).send(true);
  }
  // The join covers the whole teardown in activity_loop, so the locks are released by the time
  // this returns and a new start can take them.
  auto task = serving->task;
  (void)co_await task.join();
}

}  // namespace brennoak::app::serving
