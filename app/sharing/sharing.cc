#include "app/sharing/sharing.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "app/drive/drive.h"
#include "app/drive/folder_name.h"
#include "app/problems/problems.h"
#include "app/receiving/holder.h"
#include "app/receiving/words.h"
#include "app/words/words.h"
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

bool has_entry(const fs::path& folder, const char* name) {
  struct stat st {};
  return ::lstat((folder / name).c_str(), &st) == 0;
}

// A folder that receives a vorle is never taken for an own vorle's folder.
bool adoptable(const fs::path& folder, const core::VorleId& id) {
  return !has_entry(folder, ".brennoak-received") && core::drive_marker_names(folder, id);
}

std::expected<void, AppError> rehome(state::AppState& state, const core::store::OwnedVorle& row) {
  if (core::drive_marker_names(row.root_path, row.vorle_id)) return {};
  fs::path parent = row.root_path.parent_path();
  std::optional<fs::path> found;
  fs::path moving = parent / ".Brennoak-moving";
  if (adoptable(moving, row.vorle_id)) {
    auto home = drive::drive_root();
    if (!home) return std::unexpected(home.error());
    auto name = drive::free_folder_name(*home, drive::vorle_folder_name(row.name));
    auto moved = drive::make_drive_root(*home, moving, name);
    if (!moved) return std::unexpected(moved.error());
    found = *moved;
  } else if (DIR* dir = ::opendir(parent.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      fs::path candidate = parent / n;
      struct stat st {};
      if (::lstat(candidate.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (adoptable(candidate, row.vorle_id)) {
        found = candidate;
        break;
      }
    }
    ::closedir(dir);
  }
  if (!found) return {};
  if (auto r = state.store->set_root_path(row.vorle_id, *found); !r) {
    return std::unexpected(AppError::from(r.error()));
  }
  return {};
}

void clear_cut_short_copies(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  std::vector<fs::path> doomed;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n.starts_with(".brennoak-copying-")) doomed.push_back(folder / n);
  }
  ::closedir(dir);
  for (auto& p : doomed) {
    std::error_code ec;
    fs::remove_all(p, ec);
  }
}

struct SingleFlight {
  std::mutex mu;
  bool running = false;
  bool again = false;
};
SingleFlight& finish_flight() {
  static SingleFlight flight;
  return flight;
}

runtime::Task<void> finish_waiting_once(shell::App& app) {
  auto& st = app.state<state::AppState>();
  auto& services = app.state<Services>();
  auto store = st.store;
  auto folder = st.data_folder;
  auto work = services.finish_waiting_work;
  auto job = [store, folder, work] { return work(*store, folder); };
  auto r = co_await runtime::spawn_blocking(app.runtime(), std::move(job));
  if (!r) {
    log::warn(kSharingTarget, "finishing what waited did not finish",
              {log::field("error", r.error().message())});
  } else if (!*r) {
    problems::show_problem(app, std::nullopt,
                           VorleProblem::failed(words::window_text_for_error(r->error())));
  } else {
    problems::show_problem_lines(app, **r);
  }
}

runtime::Task<bool> stopped(std::function<runtime::Task<void>(std::shared_ptr<RunningServing>)> stop,
                            std::shared_ptr<RunningServing> serving) {
  co_await stop(std::move(serving));
  co_return true;
}

}  // namespace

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
  if (anything_to_resume(*app.state<state::AppState>().store)) {
    spawn_startup_task(app);
  } else {
    app.runtime().spawn(first_start_task(app));
  }
  app.runtime().spawn(services.refresh_loop(app));
}

std::expected<void, AppError> set_up_device(state::AppState& state, const Services& services) {
  auto secrets = services.open_keys(*state.store, state.data_folder);
  if (!secrets) return std::unexpected(secrets.error());
  if (auto h = core::keyring_health_check(**secrets); !h) {
    return std::unexpected(AppError::from(h.error()));
  }
  auto backend = services.check_key_place(*state.store, state.data_folder);
  if (!backend) return std::unexpected(backend.error());
  auto lock = core::setup_lock(state.data_folder);
  if (!lock) return std::unexpected(AppError(lock.error().message()));
  if (auto d = core::open_device(*state.store, state.data_folder, **secrets, *backend); !d) {
    return std::unexpected(AppError::from(d.error()));
  }
  return {};
}

runtime::Task<void> first_start_task(shell::App& app) {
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
  std::error_code ec;
  fs::remove_all(state.data_folder / "previews", ec);
  auto own = state::list_own_vorles(*state.store);
  if (!own) return std::unexpected(own.error());
  if (auto d = set_up_device(state, services); !d) return std::unexpected(d.error());
  if (state.local_network_step_shown.load()) {
    if (auto w = state.store->write_local_network_explained(); !w) {
      log::warn(kSharingTarget, "the local-network step was not recorded",
                {log::field("error", w.error().message())});
    }
  }
  for (auto& row : *own) {
    if (auto r = rehome(state, row); !r) return std::unexpected(r.error());
  }
  return services.finish_waiting_work(*state.store, state.data_folder);
}

std::expected<void, AppError> clear_copies_at_start(state::AppState& state) {
  auto own = state::list_own_vorles(*state.store);
  if (!own) return std::unexpected(own.error());
  for (auto& row : *own) {
    auto reg = state::begin_copy(state, row.vorle_id);
    if (!reg) continue;
    if (has_entry(row.root_path, ".brennoak-drive")) clear_cut_short_copies(row.root_path);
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
  if (kept.empty()) return out;
  // Without the key store no saved link can be read: each vorle still gets its entry, stopped
  // with the key store's words, so it is shown and can be resumed once the store is back.
  auto secrets = services.open_keys(*state.store, state.data_folder);
  std::optional<std::string> no_keys;
  if (!secrets) no_keys = receiving::receiving_error_words(receiving::ReceivingError(secrets.error()));
  for (auto& row : kept) {
    auto path = core::download_lock_path(state.data_folder, row.vorle_id);
    auto attempt = [&]() -> std::expected<std::optional<core::LockFile>, std::string> {
      auto r = core::try_lock_file(path);
      if (!r) return std::unexpected(r.error().message());
      return std::move(*r);
    };
    auto lock = attempt();
    if (lock && !*lock) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      lock = attempt();
    }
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
      for (auto& row : *own) co_await mount_task(app, row.vorle_id);
      app.emit("mount-changed", nullptr);
      co_await services->refresh_tray(app);
      co_await finish_waiting_task(app);
      for (auto& row : *own) {
        if (!row.sharing_wanted) continue;
        auto sharing = services->start_sharing(app, row);
        co_await std::move(sharing);
      }
    }
  }
  // 3. Half-made copies.
  {
    auto r = co_await runtime::spawn_blocking(rt, [st] { return clear_copies_at_start(*st); });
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
    if (!item.lock) {
      receiving::mark_receiver_stopped(app, receivers, id, receiving::kReserveWords);
    } else if (!*item.lock) {
      receiving::mark_receiver_stopped(app, receivers, id, receiving::kOtherProgramWords);
    } else {
      lock = std::move(*item.lock);
    }
    bool locked = lock.has_value();
    receiving::insert_runner(receivers, id, std::move(lock));
    if (!locked) continue;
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
    std::lock_guard lock(flight.mu);
    if (!flight.again) {
      flight.running = false;
      break;
    }
    flight.again = false;
  }
}

runtime::Task<void> mount_task(shell::App& app, core::VorleId id) {
  auto& st = app.state<state::AppState>();
  auto store = st.store;
  auto job = [store, id]() -> std::expected<void, AppError> {
    auto row = state::find_owned_vorle(*store, id);
    if (!row) return std::unexpected(row.error());
    drive::set_drive_icon(row->root_path);
    return drive::add_bookmarks(row->root_path, row->name);
  };
  auto r = co_await runtime::spawn_blocking(app.runtime(), std::move(job));
  if (!r) {
    log::warn(kSharingTarget, "mounting did not finish", {log::field("error", r.error().message())});
    co_return;
  }
  if (!*r) {
    log::warn(kSharingTarget, "a vorle could not be mounted",
              {log::field("error", r->error().chain_text())});
    problems::show_problem(app, id,
                           VorleProblem::failed(kMountFailedPrefix +
                                                words::window_text_for_error(r->error())));
    co_return;
  }
  // A later successful mount takes back the problem an earlier failed one showed.
  auto shown = problems::problem_for(app.state<problems::Problems>(), id);
  if (shown && shown->kind == VorleProblem::Kind::Failed &&
      shown->message.starts_with(kMountFailedPrefix)) {
    problems::show_problem(app, id, VorleProblem::cleared());
  }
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
    taken.swap(st.serving);
  }
  for (auto& [id, slot] : taken) {
    auto* on = std::get_if<state::ServingSlot::On>(&slot.value);
    if (!on || !on->serving) continue;
    // A serving that does not end in time is left behind, so quitting never hangs.
    auto stopping = stopped(services.stop_serving, on->serving);
    auto done = co_await runtime::timeout(limit, std::move(stopping));
    if (!done) {
      log::warn(kSharingTarget, "a serving did not stop in time", {log::field("vorle", id.to_hex())});
    }
  }
}

}  // namespace brennoak::app::sharing
