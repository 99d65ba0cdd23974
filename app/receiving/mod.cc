/*
 * Runs a task for a received vorle that downloads, follows the owner for something newer and waits
 * after failures, until it is told to stop or meets a failure that allows no wait.
 * `start_receivers` needs an entry in the runner map; under `runners_lock` it ends the old task,
 * then spawns `run_receiver`. That races `receive_loop` against the inhibitor and reporter loops,
 * and events reach the status through the sink. A shared StopSignal links the runner in the map to
 * the loop. Once the driver is open, it is settled and then closed before the runner ends.
 */
#include "app/receiving/mod.h"

#include <thread>

#include "app/state/state.h"
#include "core/lock_file/lock_file.h"
#include "core/received/received.h"
#include "platform/log/log.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task_handle.h"
#include "platform/runtime/watch.h"

namespace brennoak::app::receiving {

namespace {
constexpr const char* kTarget = "brennoak_app::receiving";
constexpr const char* kReportsTarget = "brennoak_app::receiving::reports";
namespace wr = core::download::wait_reason;
using core::download::ReceiveEvent;
using core::download::UpToDate;
using core::download::Waiting;
using core::download::WaitReason;
using core::download::woken_arm;
}  // namespace

namespace {
// The running task of one vorle, as Receivers holds it.
class ReceiverRunner : public RunnerTask {
 public:
  ReceiverRunner(std::shared_ptr<StopSignal> stop, runtime::TaskHandle handle)
      : stop_(std::move(stop)), handle_(std::move(handle)) {}
  // Only raises the signal and returns; a caller that needs the task gone has to `wait` as well.
  void stop() override { stop_->raise(); }
  runtime::Task<void> wait() override {
    // The frame joins through its own copy of the handle, not through the member.
    auto handle = handle_;
    auto joining = handle.join();
    (void)co_await std::move(joining);
  }

 private:
  std::shared_ptr<StopSignal> stop_;
  runtime::TaskHandle handle_;
};

// The download lock, trying once more 50 ms later when another holder has it.
std::expected<core::LockFile, core::LockError> take_download_lock(const std::filesystem::path& data,
                                                                  const core::VorleId& id) {
  auto path = core::download_lock_path(data, id);
  auto r = core::try_lock_file_twice(path);
  if (!r) return std::unexpected(core::LockError(r.error()));
  // Three outcomes: an error means the lock could not be tried, a value is the lock itself, and an
  // empty value means another holder still has it, which becomes DownloadInUse.
  if (*r) return std::move(**r);
  return std::unexpected(core::LockError(core::LockError::DownloadInUse{}));
}
}  // namespace

// A ticket that is absent and one that does not parse give different words, kLinkGone and
// kLinkDamaged; a failing store passes its own error on.
std::expected<core::Ticket, ReceivingError> saved_ticket(core::SecretStore& secrets,
                                                         const core::VorleId& id) {
  auto got = secrets.get(core::SecretName::vorle_ticket(id));
  if (!got) return std::unexpected(ReceivingError(got.error()));
  if (!*got) return std::unexpected(ReceivingError(TextFailure{kLinkGone}));
  std::string text((*got)->begin(), (*got)->end());
  auto ticket = core::parse_ticket(text);
  // Bytes that are not UTF-8 never parse as a ticket, so both give the same words.
  if (!ticket) return std::unexpected(ReceivingError(TextFailure{kLinkDamaged}));
  return *ticket;
}

// An empty result is not a failure: it means the vorle has no reader key, and this function does
// not make one. The key is looked at before the ticket, so a vorle without a key gives the empty
// result even when its ticket is gone.
std::expected<std::optional<OwnerReportInputs>, ReceivingError> prepare_owner_report(
    const decltype(Services::open_keys)& open_keys, core::store::StateStore& store,
    const std::filesystem::path& data_folder, const core::VorleId& id) {
  if (!open_keys) return std::unexpected(ReceivingError(TextFailure{"the key store cannot be opened"}));
  auto secrets = open_keys(store, data_folder);
  if (!secrets) return std::unexpected(ReceivingError(secrets.error()));
  auto key = core::received::read_reader_key(**secrets, id);
  if (!key) return std::unexpected(ReceivingError(key.error()));
  if (!*key) return std::optional<OwnerReportInputs>();
  auto ticket = saved_ticket(**secrets, id);
  if (!ticket) return std::unexpected(ticket.error());
  auto row = store.joined_vorle(id);
  if (!row) return std::unexpected(ReceivingError(row.error()));
  // A row completed at seq 7 gives 7; no row, or a row that never completed, gives 0.
  const std::uint64_t seq = *row && (*row)->completed ? (*row)->completed->seq : 0;
  return std::optional<OwnerReportInputs>(OwnerReportInputs{std::move(**key), std::move(*ticket), seq});
}

// ---- starting ----

runtime::Task<void> start_receivers(shell::App& app, core::VorleId id, core::Ticket ticket,
                                    std::filesystem::path folder, bool unpause) {
  auto* receivers = &app.state<Receivers>();
  auto* st = &app.state<state::AppState>();
  auto& rt = app.runtime();
  auto taking = RunnersGuard::take(*receivers);
  // Held until this coroutine returns, across all the waits below, so starts and removals run one
  // after the other, whichever vorle they concern.
  auto guard = co_await std::move(taking);
  if (receivers->stopping.load()) co_return;
  std::shared_ptr<RunnerTask> old;
  bool has_lock = false;
  {
    std::lock_guard map(receivers->runners_mu);
    auto it = receivers->runners.find(id);
    if (it == receivers->runners.end()) co_return;
    // Only the task leaves the entry. The lock stays in it, so no other program can get in between
    // the old runner and the new one. The map mutex is released before the wait for the old task,
    // and if a later step fails the entry remains without a task.
    old = std::exchange(it->second.task, nullptr);
    has_lock = it->second.lock.has_value();
  }
  if (old) {
    auto stopping = stop_runner(std::move(old));
    co_await std::move(stopping);
  }
  // Recorded before anything runs: if the store fails, the status says stopped and no runner
  // starts, so none runs against a stored pause.
  if (unpause) {
    auto recording = runtime::spawn_blocking(rt, [st, id] {
      return st->store->update_joined(id, core::store::JoinedChange{core::store::JoinedChange::Paused{false}});
    });
    auto r = co_await std::move(recording);
    std::optional<ReceivingError> failure;
    // Two layers can fail: the outer error means the blocking job was lost, the inner one comes
    // from the store.
    if (!r) {
      failure = ReceivingError(r.error());
    } else if (!*r) {
      failure = ReceivingError(r->error());
    }
    if (failure) {
      mark_receiver_stopped(app, *receivers, id, receiving_error_words(*failure));
      co_return;
    }
  }
  if (!has_lock) {
    auto locking = runtime::spawn_blocking(rt, [st, id] { return take_download_lock(st->data_folder, id); });
    auto r = co_await std::move(locking);
    if (!r) {
      mark_receiver_stopped(app, *receivers, id, receiving_error_words(ReceivingError(r.error())));
      co_return;
    }
    if (!*r) {
      mark_receiver_stopped(app, *receivers, id, lock_error_words(r->error()));
      co_return;
    }
    std::lock_guard map(receivers->runners_mu);
    receivers->runners[id].lock = std::move(**r);  // a lock held before closes here
  }
  set_status(*receivers, id, ReceiverStatus{"starting"});
  emit_received_changed(app);
  // The exit can begin during the waits above, so the flag is read again before a task is spawned.
  if (receivers->stopping.load()) co_return;
  auto stop = std::make_shared<StopSignal>();
  // The loop and the runner object share this one signal; raising it through the map entry is what
  // ends the loop.
  RunnerInputs inputs{id, std::move(ticket), std::move(folder), stop};
  auto body = run_receiver(app, std::move(inputs));
  auto handle = runtime::spawn_task(rt.executor(), std::move(body));
  auto runner = std::make_shared<ReceiverRunner>(stop, std::move(handle));
  {
    std::lock_guard map(receivers->runners_mu);
    receivers->runners[id].task = runner;
    if (!receivers->stopping.load()) co_return;
  }
  // The exit, which does not wait for `runners_lock`, may have taken the runners out before
  // this one was in: it is told to stop all the same.
  runner->stop();
}

// ---- the runner ----

namespace {

struct LoopState {
  // The last wait handed out, from which the next one for the same reason is worked out.
  Duration previous{0};
  std::optional<std::size_t> last_kind;  // the WaitReason index last reported
};

// The download as its own task, so that it can be given time to end after a stop.
struct RunSlot {
  std::mutex mu;
  // Filled before `done` is sent, so whoever receives from `done` finds the outcome here.
  std::optional<std::expected<std::uint64_t, core::DownloadError>> result;
  runtime::Sender<int> done;
  explicit RunSlot(runtime::Sender<int> tx) : done(std::move(tx)) {}
};

// Borrows the receiver, so after a lost race a second arm can wait on the same channel.
runtime::Task<bool> ended_arm(runtime::Receiver<int>* rx) {
  (void)co_await rx->recv();
  co_return true;
}

// The receive loop: none when it ended on request, else the fatal error.
runtime::Task<std::optional<core::DownloadError>> receive_loop(
    shell::App& app, std::shared_ptr<ReceiveDriver> driver, std::shared_ptr<StopSignal> stop,
    Sink sink, ReceivingParts* parts) {
  auto& rt = app.runtime();
  LoopState memory;
  std::optional<core::DownloadError> fatal;
  for (;;) {
    if (stop->stopped()) break;
    // The mark check reads a disk that may hang: it is raced against the stop.
    // The job runs in a task of its own: a stop must not wait for a hung read to come back.
    auto [mark_tx, mark_rx] = runtime::channel<bool>(1);
    // The lambda captures nothing and takes all it needs as parameters: those are kept in the
    // coroutine's frame, while captures would die with the temporary lambda. The task's share of
    // the driver keeps it alive if the loop ends before the read returns.
    rt.spawn([](runtime::Runtime* rt, std::shared_ptr<ReceiveDriver> driver,
                runtime::Sender<bool> tx) -> runtime::Task<void> {
      auto checking = runtime::spawn_blocking(*rt, [driver] { return driver->has_mark(); });
      auto r = co_await std::move(checking);
      (void)tx.try_send(r && *r);
    }(&rt, driver, std::move(mark_tx)));
    auto stopped = woken_arm(*stop);
    auto awaited4 = runtime::select(runtime::select_recv(mark_rx), std::move(stopped));
    auto checked = co_await std::move(awaited4);
    if (checked.index() == 1) break;
    auto& mark = std::get<0>(checked);
    // A lost job is sent as false, so it counts as a missing folder, just like a mark that is not
    // there.
    if (!mark || !*mark) {
      // Must stay equal to FolderMissing's position in WaitReason, because `last_kind` also holds
      // `reason.index()` of classified failures. The comparison reports a missing folder once, not
      // after every wait.
      constexpr std::size_t kMissing = 4;  // FolderMissing
      if (memory.last_kind != kMissing) {
        memory.last_kind = kMissing;
        sink(Waiting{kFollowWait, wr::FolderMissing{}});
      }
      auto sleeping = parts->sleep_or_woken(kFollowWait, stop);
      if (!co_await std::move(sleeping)) break;
      continue;
    }

    // The download, given up to the grace to end by itself once stopped.
    auto [tx, rx] = runtime::channel<int>(1);
    auto slot = std::make_shared<RunSlot>(std::move(tx));
    // Passes its state as parameters for the same reason as the mark check.
    auto body = [](std::shared_ptr<ReceiveDriver> driver, Sink sink,
                   std::shared_ptr<RunSlot> slot) -> runtime::Task<void> {
      auto running = driver->download(sink);
      auto r = co_await std::move(running);
      {
        std::lock_guard lock(slot->mu);
        slot->result = std::move(r);
      }
      (void)slot->done.try_send(1);
    }(driver, sink, slot);
    auto handle = runtime::spawn_task(rt.executor(), std::move(body));
    auto finishing = ended_arm(&rx);
    auto stopping = woken_arm(*stop);
    auto awaited5 = runtime::select(std::move(finishing), std::move(stopping));
    auto raced = co_await std::move(awaited5);
    // The stop won the race. The download gets `stop_grace` to end by itself and is aborted after
    // that; a `done` sent in the meantime waits in the channel, so the grace is then cut short.
    if (raced.index() == 1) {
      auto ending = ended_arm(&rx);
      auto awaited6 = runtime::timeout(parts->stop_grace, std::move(ending));
      (void)co_await std::move(awaited6);
      handle.abort();
      break;
    }
    std::optional<std::expected<std::uint64_t, core::DownloadError>> result;
    {
      std::lock_guard lock(slot->mu);
      result = std::move(slot->result);
    }
    // A stop that came in together with the result wins: the outcome is not reported.
    if (stop->stopped() || !result) break;
    driver->give_back_room();

    std::optional<core::DownloadError> failure;
    if (*result) {
      // Success forgets earlier waits, so the next failure is reported as new and its wait starts
      // from zero.
      memory = LoopState{};
      std::uint64_t seq = **result;
      sink(UpToDate{seq});
      // Called by the driver while it follows: an error shows the owner as away and the next good
      // check puts the same seq back, without leaving `follow`.
      FollowCheck check = [sink, seq](const std::optional<core::TransportError>& e) {
        if (!e) {
          sink(UpToDate{seq});
        } else {
          sink(Waiting{kFollowWait, core::download::owner_away_reason(*e)});
        }
      };
      auto following = driver->follow(seq, check);
      auto woken = woken_arm(*stop);
      auto awaited7 = runtime::select(std::move(following), std::move(woken));
      auto followed = co_await std::move(awaited7);
      if (followed.index() == 1) break;
      auto& newer = std::get<0>(followed);
      // Something newer exists: go round again, checking the folder's mark before the next
      // download.
      if (newer) continue;
      failure = newer.error();
    } else {
      failure = result->error();
    }
    if (stop->stopped()) break;

    auto shortfall = driver->take_room_shortfall();
    auto classified = core::download::classify_failure(*failure, shortfall, memory.previous);
    // No classification means that waiting would not help: the loop ends and hands the error to
    // `run_receiver`.
    if (!classified) {
      fatal = std::move(failure);
      break;
    }
    // The wait grows only while the reason stays the same. After a missing folder `last_kind` is
    // 4, so a failure with index 2 differs and is classified again with a previous wait of zero,
    // not with the one left from before.
    if (memory.last_kind != classified->reason.index()) {
      memory.last_kind = classified->reason.index();
      classified = core::download::classify_failure(*failure, shortfall, Duration{0});
    }
    memory.previous = classified->wait;
    sink(Waiting{classified->wait, classified->reason});
    auto sleeping = parts->sleep_or_woken(classified->wait, stop);
    if (!co_await std::move(sleeping)) break;
  }
  // Each way out of the loop passes here, so room still held after a stop is returned too.
  driver->give_back_room();
  co_return fatal;
}

// Passes each change of the wanted state to the slot, which may be empty. When the sender is gone,
// it ends by switching the slot off.
runtime::Task<int> inhibitor_loop(runtime::WatchReceiver<bool> rx,
                                  std::function<std::function<void(bool)>()> new_slot) {
  std::function<void(bool)> slot = new_slot ? new_slot() : std::function<void(bool)>();
  for (;;) {
    auto changing = rx.changed();
    if (!co_await std::move(changing)) break;
    bool want = rx.borrow_and_update();
    if (slot) slot(want);
  }
  if (slot) slot(false);
  co_return 0;
}

runtime::Task<int> reporter_arm(std::shared_ptr<core::download::ReportCell> cell,
                                core::download::SendReport send,
                                core::download::ReporterClock clock) {
  auto awaited8 = core::download::reporter_loop(std::move(cell), std::move(send), std::move(clock));
  co_await std::move(awaited8);
  co_return 0;
}

runtime::Task<std::optional<core::DownloadError>> receive_arm(
    shell::App& app, std::shared_ptr<ReceiveDriver> driver, std::shared_ptr<StopSignal> stop,
    Sink sink, ReceivingParts* parts) {
  auto looping = receive_loop(app, std::move(driver), std::move(stop), std::move(sink), parts);
  co_return co_await std::move(looping);
}

}  // namespace

runtime::Task<void> run_receiver(shell::App& app, RunnerInputs inputs) {
  auto* receivers = &app.state<Receivers>();
  auto* st = &app.state<state::AppState>();
  auto* parts = &app.state<ReceivingParts>();
  // May be null; the key job below checks for that.
  auto* services = app.try_state<Services>().get();
  auto& rt = app.runtime();
  auto id = inputs.id;
  auto stop = inputs.stop;

  auto driver = parts->make_driver(app, inputs);
  auto opening = driver->open();
  auto opened = co_await std::move(opening);
  if (!opened) {
    log::warn(kTarget, "a received vorle's networking", {log::field("error", opened.error())});
    mark_receiver_stopped(app, *receivers, id, kNetworkWords);
    co_return;
  }

  // Reports to the owner need the vorle's reader key.
  std::shared_ptr<core::download::ReportCell> cell;
  {
    auto loading = runtime::spawn_blocking(rt, [st, services, id]()
                                                   -> std::expected<void, ReceivingError> {
      if (!services || !services->open_keys) return std::unexpected(ReceivingError(TextFailure{"no key store"}));
      auto secrets = services->open_keys(*st->store, st->data_folder);
      if (!secrets) return std::unexpected(ReceivingError(secrets.error()));
      auto key = core::received::load_or_make_reader_key(**secrets, id);
      if (!key) return std::unexpected(ReceivingError(key.error()));
      return {};
    });
    auto loaded = co_await std::move(loading);
    std::optional<ReceivingError> failure;
    if (!loaded) {
      failure = ReceivingError(loaded.error());
    } else if (!*loaded) {
      failure = loaded->error();
    }
    // Without a reader key the vorle is still received: only the reports fall away, and `cell`
    // stays null.
    if (failure) {
      log::warn(kReportsTarget, "a received vorle reports nothing to its owner",
                {log::field("why", receiving_error_words(*failure))});
    } else {
      cell = std::make_shared<core::download::ReportCell>();
    }
  }

  auto [now_tx, now_rx] = runtime::watch<bool>(false);
  auto now_sender = std::make_shared<runtime::WatchSender<bool>>(std::move(now_tx));
  auto context = std::make_shared<SinkContext>();
  context->app = &app;
  context->receivers = receivers;
  context->id = id;
  context->clocks = parts->sink_clocks(rt);
  context->receiving_now = [now_sender](bool b) {
    // Receivers are woken only by a real change; repeating the same value does not reach the
    // inhibitor.
    now_sender->send_if_modified([b](bool& v) {
      bool changed = v != b;
      v = b;
      return changed;
    });
  };
  context->cell = cell;
  // Shares ownership of the context, so a progress callback that outlives this coroutine still
  // finds it.
  Sink sink = [context](const ReceiveEvent& e) { status_words(context, e); };

  core::download::SendReport send = [driver](std::uint64_t seq, core::ReportState state) {
    return driver->send_report(seq, state);
  };
  auto receiving = receive_arm(app, driver, stop, sink, parts);
  auto inhibiting = inhibitor_loop(std::move(now_rx), parts->new_inhibitor_slot);
  auto reporting = reporter_arm(cell, send, parts->reporter_clock());
  // The first arm to end drops the other two. The inhibitor arm does not end the race by losing
  // its sender, since `now_sender` lives in this frame.
  auto awaited9 = runtime::select(std::move(receiving), std::move(inhibiting),
                                        std::move(reporting));
  auto ended = co_await std::move(awaited9);
  // The sink no longer sends; the inhibitor loop was dropped with its slot.
  {
    std::lock_guard lock(context->mu);  // progress callbacks read it under the same lock
    context->receiving_now = nullptr;
  }

  if (ended.index() == 0) {
    auto& fatal = std::get<0>(ended);
    // Empty after a stop on request: the status is then left as it is.
    if (fatal) {
      mark_receiver_stopped(app, *receivers, id, problem_words(*fatal));
      if (cell) {
        // The reporter was dropped with the race, so this last report goes straight through the
        // driver. A seq never set counts as 0, and an owner who cannot be reached holds up the end
        // by 5 seconds at most.
        auto seq = cell->snapshot().seq.value_or(0);
        auto last = driver->send_report(seq, core::ReportState::waiting(core::WaitReason::Other));
        auto awaited10 = runtime::timeout(std::chrono::seconds(5), std::move(last));
        (void)co_await std::move(awaited10);
      }
    }
  }
  // A dropped download's blocking landings may still write: the runner ends after them.
  auto settling = driver->settled();
  co_await std::move(settling);
  auto closing = driver->close();
  auto closed = co_await std::move(closing);
  if (!closed) {
    log::warn(kTarget, "a received vorle's blobs were not closed cleanly",
              {log::field("error", closed.error())});
  }
}

void fill_receiving_services(Services& services) {
  services.read_runner_needs = [](core::SecretStore& secrets, const core::store::JoinedVorle& row)
      -> std::expected<RunnerNeeds, std::string> {
    auto ticket = saved_ticket(secrets, row.vorle_id);
    // The error is turned into words here, since the service's result carries plain text.
    if (!ticket) return std::unexpected(receiving_error_words(ticket.error()));
    return RunnerNeeds{row, *ticket};
  };
  services.start_receivers = [](shell::App& app, RunnerNeeds needs) -> runtime::Task<void> {
    // Needs without a ticket start nothing and leave the status alone.
    if (!needs.ticket) co_return;
    // With false, the stored pause setting is not touched by this start.
    auto starting = start_receivers(app, needs.row.vorle_id, *needs.ticket, needs.row.output_dir, false);
    co_await std::move(starting);
  };
}

}  // namespace brennoak::app::receiving
