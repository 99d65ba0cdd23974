/*
 * Brings the vorles back when the application starts and stops their servings when it quits.
 * `start_startup_task` chooses between `startup_task`, which resumes existing vorles, and
 * `first_start_task`, which only prepares the device. The blocking steps run through
 * `spawn_blocking`, so their results have two layers: the outer one fails when the job itself did
 * not finish, the inner one carries the job's `AppError`. Failures are logged or shown as
 * problems, and most steps go on after one. The state, the services and the receivers are looked
 * up in the `shell::App`, so they have to be registered there before these tasks run.
 */
#include "app/sharing/sharing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "app/drive/drive.h"
#include "app/sharing/home_neighbours.h"
#include "app/problems/problems.h"
#include "app/receiving/holder.h"
#include "app/receiving/words.h"
#include "app/words/words.h"
#include "core/drive/copy.h"
#include "core/drive_marker/drive_marker.h"
#include "core/keys/keys.h"
#include "core/locks/locks.h"
#include "core/secret/secret.h"
#include "platform/log/log.h"
#include "platform/runtime/select.h"

namespace brennoak::app::sharing {

namespace fs = std::filesystem;
using problems::VorleProblem;

namespace {
constexpr const char* kSharingTarget = "brennoak_app::sharing";

// `running` says that one caller is doing the work, `again` that someone asked meanwhile. Both are
// read and written only with `mu` held.
struct SingleFlight {
  std::mutex mu;
  bool running = false;
  bool again = false;
};
SingleFlight& finish_flight() {
  // One object for the whole process, made on first use; C++ makes that first use safe from
  // several threads.
  static SingleFlight flight;
  return flight;
}

runtime::Task<void> finish_waiting_once(shell::App& app) {
  auto& st = app.state<state::AppState>();
  auto& services = app.state<Services>();
  auto store = st.store;
  auto folder = st.data_folder;
  auto work = services.finish_waiting_work;
  // The job owns copies of the store pointer, the folder and the function, so it does not depend
  // on references while it runs on the blocking pool.
  auto job = [store, folder, work] { return work(*store, folder); };
  auto r = co_await runtime::spawn_blocking(app.runtime(), std::move(job));
  if (!r) {
    log::warn(kSharingTarget, "finishing what waited did not finish",
              {log::field("error", r.error().message())});
  } else if (!*r) {
    // Without a vorle id the problem belongs to the application as a whole, not to one vorle.
    problems::show_problem(app, std::nullopt,
                           VorleProblem::failed(words::window_text_for_error(r->error())));
  } else {
    problems::show_problem_lines(app, **r);
  }
}

// Gives the stop a value to return, so that in `stop_all_sharing` an empty result of the timed
// wait can mean that the time ran out. Both parameters are held in the frame for as long as the
// stop runs.
runtime::Task<bool> stopped(std::function<runtime::Task<void>(std::shared_ptr<RunningServing>)> stop,
                            std::shared_ptr<RunningServing> serving) {
  co_await stop(std::move(serving));
  co_return true;
}

}  // namespace

// A list that cannot be read counts as empty and the next one is tried. Joined vorles count only
// when they belong to the application: if another program's joined vorle is all there is, the
// answer is false.
bool anything_to_resume(core::store::StateStore& store) {
  if (auto own = state::list_own_vorles(store); own && !own->empty()) return true;
  if (auto removing = store.list_removing_vorles(); removing && !removing->empty()) return true;
  if (auto retired = store.list_retired_vorles(); retired && !retired->empty()) return true;
  if (auto joined = store.list_joined_vorles(); joined) {
    for (auto& j : *joined) {
      if (j.kind == core::store::OwningProgram::App) return true;
    }
  }
  if (auto forgetting = store.list_forgetting_vorles(); forgetting && !forgetting->empty()) {
    return true;
  }
  return false;
}

void start_startup_task(shell::App& app) {
  auto& services = app.state<Services>();
  std::vector<TrayPixmap> normal, active;
  app.runtime().spawn(services.start_tray_service(app, std::move(normal), std::move(active)));
  // Only one of the two is spawned, as each works on the device and its home folder. The spawned
  // tasks are not awaited, so their order here does not make one wait for another.
  if (anything_to_resume(*app.state<state::AppState>().store)) {
    spawn_startup_task(app);
  } else {
    app.runtime().spawn(first_start_task(app));
  }
  app.runtime().spawn(services.refresh_loop(app));
}

std::expected<void, AppError> set_up_device(state::AppState& state, const Services& services) {
  // `ctx` refers to `neighbours`, which also remembers the failure, so the error has to be asked
  // of this same object afterwards.
  HomeNeighbours neighbours(state, services);
  core::VorleHomeContext ctx{state.data_folder, *state.store, neighbours};
  if (auto r = core::set_up_device(ctx); !r) return std::unexpected(neighbours.error_of(r.error()));
  return {};
}

runtime::Task<void> first_start_task(shell::App& app) {
  // The closure gets plain pointers, copied into it. Both objects belong to the application's
  // state, not to this coroutine's frame.
  state::AppState* st = &app.state<state::AppState>();
  Services* services = &app.state<Services>();
  auto r = co_await runtime::spawn_blocking(app.runtime(),
                                            [st, services] { return set_up_device(*st, *services); });
  // Nothing is shown: the command that needs the device tells its own failure.
  if (!r) {
    log::warn(kSharingTarget, "the device was not set up", {log::field("error", r.error().message())});
  } else if (!*r) {
    log::warn(kSharingTarget, "the device was not set up",
              {log::field("error", r->error().chain_text())});
  }
}

void spawn_startup_task(shell::App& app) { app.runtime().spawn(startup_task(app)); }

std::expected<std::vector<std::string>, AppError> startup_work(state::AppState& state,
                                                               const Services& services) {
  HomeNeighbours neighbours(state, services);
  core::VorleHomeContext ctx{state.data_folder, *state.store, neighbours};
  auto lines = core::startup_work(ctx);
  if (!lines) return std::unexpected(neighbours.error_of(lines.error()));
  return std::move(*lines);
}

std::expected<void, AppError> clear_copies_at_start(state::AppState& state) {
  auto own = state::list_own_vorles(*state.store);
  if (!own) return std::unexpected(own.error());
  for (auto& row : *own) {
    // The registration is held until the end of this round, so clearing does not run beside a copy
    // into the same vorle. If it is refused, the vorle is skipped and the others still get their
    // turn.
    auto reg = state::begin_copy(state, row.vorle_id);
    if (!reg) continue;
    struct stat st {};
    // Only a folder with something at the marker's name is cleared, so a missing folder, or
    // another one in its place without the marker, is left alone. `lstat` looks at the entry
    // itself and does not follow a link.
    if (::lstat((row.root_path / core::kDriveMarkerName).c_str(), &st) == 0) {
      core::clear_cut_short_copies(row.root_path);
    }
  }
  return {};
}

std::expected<std::vector<ReceivedAtStart>, AppError> gather_received_step(
    state::AppState& state, const Services& services) {
  auto joined = state.store->list_joined_vorles();
  if (!joined) return std::unexpected(AppError::from(joined.error()));
  std::vector<core::store::JoinedVorle> kept;
  for (auto& j : *joined) {
    if (j.kind == core::store::OwningProgram::App) kept.push_back(std::move(j));
  }
  std::vector<ReceivedAtStart> out;
  // Returns before the key store is opened, so it is not touched when nothing is received.
  if (kept.empty()) return out;
  // Without the key store no saved link can be read: each vorle still gets its entry, stopped
  // with the key store's words, so it is shown and can be resumed once the store is back.
  auto secrets = services.open_keys(*state.store, state.data_folder);
  std::optional<std::string> no_keys;
  if (!secrets) no_keys = receiving::receiving_error_words(receiving::ReceivingError(secrets.error()));
  for (auto& row : kept) {
    // There are three outcomes: an error when the lock could not be tried, an empty optional when
    // another holder has it, and the lock itself. `startup_task` tells them apart to choose the
    // words shown. A lock taken here stays held while it is moved along to the runner.
    auto taken = core::try_lock_file_twice(core::download_lock_path(state.data_folder, row.vorle_id));
    std::expected<std::optional<core::LockFile>, std::string> lock =
        taken ? std::expected<std::optional<core::LockFile>, std::string>(std::move(*taken))
              : std::unexpected(taken.error().message());
    // `secrets` may be dereferenced only when `no_keys` is empty; the condition checks that first.
    // The words are copied for each vorle, since each entry needs its own.
    std::expected<RunnerNeeds, std::string> needs =
        no_keys ? std::expected<RunnerNeeds, std::string>(std::unexpect, *no_keys)
                : services.read_runner_needs(**secrets, row);
    out.push_back(ReceivedAtStart{row, std::move(lock), std::move(needs)});
  }
  return out;
}

runtime::Task<void> startup_task(shell::App& app) {
  // Blocking closures take pointers by value: references captured inside a coroutine are not
  // safe with this compiler.
  state::AppState* st = &app.state<state::AppState>();
  Services* services = &app.state<Services>();
  auto& rt = app.runtime();

  // 1. Start work.
  {
    // A failure here is shown or logged and the steps below still run, so vorles that can be
    // resumed are not held back by it.
    auto r = co_await runtime::spawn_blocking(rt, [st, services] {
      return startup_work(*st, *services);
    });
    if (!r) {
      log::warn(kSharingTarget, "the start did not finish", {log::field("error", r.error().message())});
    } else if (!*r) {
      problems::show_problem(app, std::nullopt,
                             VorleProblem::failed("Brennoak could not start: " +
                                                  words::window_text_for_error(r->error())));
    } else {
      problems::show_problem_lines(app, **r);
    }
  }
  // 2. Own vorles.
  {
    auto own = co_await state::core_blocking(rt, *st);
    if (!own) {
      problems::show_problem(app, std::nullopt,
                             VorleProblem::failed(words::window_text_for_error(own.error())));
    } else {
      // All vorles are mounted first, then the window and the tray are told once, then waiting
      // work is finished, and only then does sharing start. A failed mount has shown its own
      // problem, so its result is not used here and the vorle may still be shared.
      for (auto& row : *own) co_await mount_task(app, row.vorle_id);
      app.emit("mount-changed", nullptr);
      co_await services->refresh_tray(app);
      co_await finish_waiting_task(app);
      for (auto& row : *own) {
        // The rows were read before the mounting began, so the wish to share is the one stored at
        // that time.
        if (!row.sharing_wanted) continue;
        auto sharing = services->start_sharing(app, row);
        co_await std::move(sharing);
      }
    }
  }
  // 3. Half-made copies.
  {
    auto r = co_await runtime::spawn_blocking(rt, [st] { return clear_copies_at_start(*st); });
    // Only the job's own error is logged. Copies left uncleared do not stop the received vorles
    // from being resumed.
    if (r && !*r) {
      log::warn(kSharingTarget, "copies cut short not cleared",
                {log::field("error", words::window_text_for_error(r->error()))});
    }
  }
  // 4. Received vorles.
  auto gathered = co_await runtime::spawn_blocking(rt, [st, services] {
    return gather_received_step(*st, *services);
  });
  if (!gathered) {
    log::warn("brennoak_app::receiving", "received vorles were not read",
              {log::field("error", gathered.error().message())});
    co_return;
  }
  if (!*gathered) {
    problems::show_problem(app, std::nullopt,
                           VorleProblem::failed("The vorles you receive: " +
                                                words::window_text_for_error(gathered->error())));
    co_return;
  }
  auto& receivers = app.state<receiving::Receivers>();
  for (auto& item : **gathered) {
    auto id = item.row.vorle_id;
    std::optional<core::LockFile> lock;
    // The outer test is for a lock that could not be tried, the next for one held by another
    // program. In both cases `lock` stays empty.
    if (!item.lock) {
      receiving::mark_receiver_stopped(app, receivers, id, receiving::kReserveWords);
    } else if (!*item.lock) {
      receiving::mark_receiver_stopped(app, receivers, id, receiving::kOtherProgramWords);
    } else {
      lock = std::move(*item.lock);
    }
    // Noted before the lock is handed over in the next line. The runner is inserted even without a
    // lock, so the vorle has its entry, but it is not started.
    bool locked = lock.has_value();
    receiving::insert_runner(receivers, id, std::move(lock));
    if (!locked) continue;
    // Tested before `needs`, so a paused vorle whose link could not be read is marked paused, not
    // stopped. Its runner keeps the lock meanwhile.
    if (item.row.paused) {
      receiving::mark_receiver_paused(receivers, id);
      continue;
    }
    if (!item.needs) {
      receiving::mark_receiver_stopped(app, receivers, id, item.needs.error());
      continue;
    }
    auto start = services->start_receivers(app, std::move(*item.needs));
    co_await std::move(start);
  }
  receiving::emit_received_changed(app);
}

// Runs the work for one caller at a time. A call that comes during a run leaves a note and returns
// at once, before its own request has been served. Three calls during one run lead to one more
// run, not three.
runtime::Task<void> finish_waiting_task(shell::App& app) {
  auto& flight = finish_flight();
  {
    std::lock_guard lock(flight.mu);
    if (flight.running) {
      flight.again = true;
      co_return;
    }
    flight.running = true;
  }
  for (;;) {
    co_await finish_waiting_once(app);
    // Looking at `again` and clearing `running` happen under one lock, so a request cannot slip in
    // between and be lost. The lock ends with each round and is not held over the `co_await`
    // above.
    std::lock_guard lock(flight.mu);
    if (!flight.again) {
      flight.running = false;
      break;
    }
    flight.again = false;
  }
}

runtime::Task<bool> mount_task(shell::App& app, core::VorleId id) {
  auto& st = app.state<state::AppState>();
  auto store = st.store;
  auto job = [store, id]() -> std::expected<void, AppError> {
    // The row is read afresh inside the job, so the folder and the name are those stored when the
    // mount runs, not when it was asked for.
    auto row = state::find_owned_vorle(*store, id);
    if (!row) return std::unexpected(row.error());
    drive::set_drive_icon(row->root_path);
    return drive::add_bookmarks(row->root_path, row->name);
  };
  auto r = co_await runtime::spawn_blocking(app.runtime(), std::move(job));
  if (!r) {
    log::warn(kSharingTarget, "mounting did not finish", {log::field("error", r.error().message())});
    co_return false;
  }
  if (!*r) {
    log::warn(kSharingTarget, "a vorle could not be mounted",
              {log::field("error", r->error().chain_text())});
    problems::show_problem(app, id,
                           VorleProblem::failed(kMountFailedPrefix +
                                                words::window_text_for_error(r->error())));
    co_return false;
  }
  // A later successful mount takes back the problem an earlier failed one showed.
  auto shown = problems::problem_for(app.state<problems::Problems>(), id);
  // Both the kind and the prefix have to match, so a problem that came from something else, such
  // as sharing, stays on show.
  if (shown && shown->kind == VorleProblem::Kind::Failed &&
      shown->message.starts_with(kMountFailedPrefix)) {
    problems::show_problem(app, id, VorleProblem::cleared());
  }
  co_return true;
}

void spawn_start_sharing(shell::App& app, core::store::OwnedVorle row) {
  auto& services = app.state<Services>();
  app.runtime().spawn(services.start_sharing(app, std::move(row)));
}

runtime::Task<void> stop_all_sharing(shell::App& app, std::chrono::steady_clock::duration limit) {
  auto& st = app.state<state::AppState>();
  auto& services = app.state<Services>();
  std::unordered_map<core::VorleId, state::ServingSlot> taken;
  {
    std::lock_guard lock(st.serving_mu);
    // Taking the whole map at once leaves the shared one empty and lets the lock go before the
    // first wait. `taken` keeps the servings alive until the loop is done.
    taken.swap(st.serving);
  }
  for (auto& [id, slot] : taken) {
    auto* on = std::get_if<state::ServingSlot::On>(&slot.value);
    // Slots in other states, such as a failed one, have nothing to stop.
    if (!on || !on->serving) continue;
    // A serving that does not end in time is left behind, so quitting never hangs.
    auto stopping = stopped(services.stop_serving, on->serving);
    // The servings are stopped one after another and the limit applies to each: with 3 servings
    // and a limit of 5 seconds, this can take up to about 15 seconds.
    auto done = co_await runtime::timeout(limit, std::move(stopping));
    if (!done) {
      log::warn(kSharingTarget, "a serving did not stop in time", {log::field("vorle", id.to_hex())});
    }
  }
}

}  // namespace brennoak::app::sharing
