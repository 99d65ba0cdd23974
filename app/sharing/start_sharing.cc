/*
 * Starts serving a vorle, mounts its drive and finishes removals, link changes and forgetting left
 * waiting. A start claims the vorle's slot in `serving` as Starting, works without the lock, and
 * records its outcome only if the slot is still Starting; otherwise the fresh serving is stopped
 * again. Mounting runs the waiting work as well and then restarts sharing where the folder or the
 * mount result calls for it. fill_sharing_services puts these functions behind the service table,
 * through which the other tasks reach them.
 */
#include "app/sharing/start_sharing.h"

#include "app/busy/busy.h"
#include "app/drive/drive.h"
#include "app/problems/problems.h"
#include "app/sharing/sharing.h"
#include "app/refresh/refresh.h"
#include "app/seams/seams.h"
#include "app/serving/serving.h"
#include "app/state/state.h"
#include "app/words/words.h"
#include "core/vorle_life/vorle_life.h"
#include "platform/log/log.h"

namespace brennoak::app::sharing {

namespace fs = std::filesystem;

namespace {
constexpr const char* kStartSharingTarget = "brennoak_app::sharing";

// get gives a pointer that is null for any other kind, so the first kind that matches decides. An
// error of none of the three kinds keeps only its message.
AppError life_error(const core::VorleLifeError& e) {
  if (auto* s = e.get<core::store::StoreError>()) return AppError::from(*s);
  if (auto* s = e.get<core::SecretStoreError>()) return AppError::from(*s);
  if (auto* s = e.get<core::ShareError>()) return AppError::from(*s);
  return AppError(e.message());
}

// With the prefix "Removing ", the name a and the words x this gives: Removing “a” is not
// finished: x. The prefix has to bring its own trailing space.
std::string quoted(const std::string& prefix, const std::string& name, const std::string& words) {
  return prefix + "\u201c" + name + "\u201d is not finished: " + words;
}

}  // namespace

// Answers false, and changes nothing, when the slot is gone or no longer Starting. The caller
// still owns the started serving then and has to stop it.
bool record_start(state::AppState& st, const core::VorleId& id, const StartOutcome& started) {
  std::lock_guard lock(st.serving_mu);
  auto it = st.serving.find(id);
  if (it == st.serving.end() ||
      !std::holds_alternative<state::ServingSlot::Starting>(it->second.value)) {
    return false;
  }
  if (!started) {
    log::warn(kStartSharingTarget, "sharing did not start", {log::field("error", started.error().chain_text())});
    it->second.value = state::ServingSlot::Failed{words::window_text_for_error(started.error())};
  } else if ((*started)->ended_by_itself()) {
    // It ended before its start was recorded, so its own end found no On slot to turn.
    log::warn(kStartSharingTarget, "sharing stopped by itself", {log::field("vorle", id.to_hex())});
    // Recorded as Failed, since an On slot would show a serving that has already ended and nothing
    // would turn it afterwards.
    it->second.value = state::ServingSlot::Failed{serving::kStoppedByItself};
  } else {
    it->second.value = state::ServingSlot::On{*started};
  }
  return true;
}

runtime::Task<void> start_sharing(shell::App& app, core::VorleId id) {
  auto* st = &app.state<state::AppState>();
  Services* services = &app.state<Services>();
  {
    // Check and claim happen under one lock, so of two calls for the same vorle only one goes on.
    // A Failed slot does not stop a new start. The lock ends with this block, before the first
    // co_await: a std::mutex must be unlocked by the thread that locked it, and a task may resume
    // on another.
    std::lock_guard lock(st->serving_mu);
    auto it = st->serving.find(id);
    if (it != st->serving.end()) {
      const auto& v = it->second.value;
      if (std::holds_alternative<state::ServingSlot::Starting>(v) ||
          std::holds_alternative<state::ServingSlot::On>(v) ||
          std::holds_alternative<state::ServingSlot::Busy>(v)) {
        co_return;
      }
    }
    st->serving[id].value = state::ServingSlot::Starting{};
  }
  app.emit("sharing-changed", nullptr);
  {
    auto tray = services->refresh_tray(app);
    co_await std::move(tray);
  }
  auto start = serving::start_serving(app, st->data_folder, st->store, id);
  auto started = co_await std::move(start);
  if (record_start(*st, id, started)) {
    auto tray = services->refresh_tray(app);
    co_await std::move(tray);
    app.emit("sharing-changed", nullptr);
    co_return;
  }
  // Another command changed the slot meanwhile: its word stands.
  if (started) {
    // No slot refers to this serving, so without the stop it would go on running with nothing to
    // turn it off.
    std::shared_ptr<RunningServing> running = *started;
    auto stop = services->stop_serving(std::move(running));
    co_await std::move(stop);
  }
}

// Remounts a vorle and brings its sharing in line with the result. The row is read before and
// after mounting, because mounting may record another folder; the second reading also decides
// whether sharing is wanted at all.
runtime::Task<void> mount_vorle(shell::App& app, core::VorleId id) {
  auto* st = &app.state<state::AppState>();
  Services* services = &app.state<Services>();
  if (busy::is_busy(*st, id)) {
    problems::show_problem(app, id, problems::VorleProblem::failed(kBusyMountText));
    co_return;
  }
  // The mount flag: whether mounting recorded a new folder for the vorle.
  auto before = co_await state::core_blocking_vorle(app.runtime(), *st, id);
  bool mounted = false;
  {
    auto mounting = mount_task(app, id);
    mounted = co_await std::move(mounting);
  }
  {
    auto finishing = finish_waiting_task(app);
    co_await std::move(finishing);
  }
  app.emit("mount-changed", nullptr);
  {
    auto tray = services->refresh_tray(app);
    co_await std::move(tray);
  }
  auto row = co_await state::core_blocking_vorle(app.runtime(), *st, id);
  if (!row || !row->sharing_wanted) co_return;
  // False when the first reading found no row. For a running serving, a change from Old to New
  // means a restart, while the same folder and a successful mount leave it alone.
  bool moved = before && before->root_path != row->root_path;
  bool running = false;
  {
    std::lock_guard lock(st->serving_mu);
    auto it = st->serving.find(id);
    running = it != st->serving.end() &&
              (std::holds_alternative<state::ServingSlot::Starting>(it->second.value) ||
               std::holds_alternative<state::ServingSlot::On>(it->second.value));
  }
  // A failed mount restarts sharing too: the serving may stand on a folder that is not there.
  if (running && mounted && !moved) co_return;
  {
    // Has to come before the start: start_sharing returns at once while the slot is Starting or
    // On, so the old serving would stay in place.
    auto off = busy::turn_off(app, id);
    co_await std::move(off);
  }
  auto start = services->start_sharing(app, std::move(*row));
  co_await std::move(start);
}

void spawn_mount(shell::App& app, core::VorleId id) {
  // Counted from here, so that nothing waiting for background work misses it before it runs.
  auto task = [](shell::App* app, core::VorleId id,
                 [[maybe_unused]] std::shared_ptr<BackgroundTask> held) -> runtime::Task<void> {
    auto mounting = mount_vorle(*app, id);
    co_await std::move(mounting);
  };
  // The lambda captures nothing and takes all it needs as parameters, which are kept in the
  // coroutine's own frame. A capture would be lost with the lambda when this function returns,
  // while the task is still running.
  app.runtime().spawn(task(&app, id, std::make_shared<BackgroundTask>()));
}

// Stands in where there is nothing to forget: it reports no failures, so the third step of
// finish_waiting_work adds no message.
ForgettingFn no_forgetting() {
  return [](core::store::StateStore&, core::SecretStore&,
            const fs::path&) -> std::expected<WaitingFailures, AppError> { return WaitingFailures{}; };
}

// Only a key store that does not open is answered as an error. After that, a failure for a single
// vorle becomes one message and the loop goes on, while a step that fails as a whole adds its
// message and skips the steps after it. An empty list means that nothing failed.
std::expected<std::vector<std::string>, AppError> finish_waiting_work(
    core::store::StateStore& store, const fs::path& data_folder,
    const decltype(Services::open_keys)& open_keys, const ForgettingFn& forgetting) {
  auto secrets = open_keys(store, data_folder);
  if (!secrets) return std::unexpected(secrets.error());
  std::vector<std::string> messages;
  // What was gathered stays with the window even when a later step fails as a whole.
  auto whole_failure = [&messages](const AppError& e) {
    messages.push_back(words::window_text_for_error(e));
    return messages;
  };
  // Answers the words of a failure, or nothing when the bookmarks are gone, so a bookmark problem
  // reaches the core as plain text.
  core::RemovalHook hook = [](const core::store::OwnedVorle& row) -> std::optional<std::string> {
    auto r = drive::remove_bookmarks(row.root_path);
    if (!r) return words::window_text_for_error(r.error());
    return std::nullopt;
  };
  auto removed = core::finish_old_links(store, **secrets, data_folder, hook);
  if (!removed) return whole_failure(life_error(removed.error()));
  for (const auto& [name, e] : *removed) {
    messages.push_back(quoted("Removing ", name, words::window_text_for_error(life_error(e))));
  }
  auto retired = core::retire_old_links(store, **secrets, data_folder);
  if (!retired) return whole_failure(life_error(retired.error()));
  for (const auto& [name, e] : *retired) {
    messages.push_back(
        quoted("Changing the sharing link of ", name, words::window_text_for_error(life_error(e))));
  }
  auto forgot = forgetting(store, **secrets, data_folder);
  if (!forgot) return whole_failure(forgot.error());
  for (const auto& [name, e] : *forgot) {
    messages.push_back(quoted("Forgetting ", name, words::window_text_for_error(e)));
  }
  return messages;
}

// services.open_keys must be set before this call.
void fill_sharing_services(Services& services, ForgettingFn forgetting) {
  services.start_sharing = [](shell::App& app, core::store::OwnedVorle row) {
    return start_sharing(app, row.vorle_id);
  };
  services.stop_serving = [](std::shared_ptr<RunningServing> s) {
    return serving::stop_serving(std::move(s));
  };
  services.refresh_tray = [](shell::App& app) { return refresh::refresh_tray(app); };
  services.refresh_loop = [](shell::App& app) { return refresh::refresh_loop(app); };
  services.spawn_mount = [](shell::App& app, core::VorleId id) { spawn_mount(app, id); };
  // Copied here by value, so the waiting work keeps using this function even if the table's entry
  // is replaced later.
  auto open_keys = services.open_keys;
  services.finish_waiting_work = [open_keys, forgetting](core::store::StateStore& store,
                                                         const fs::path& folder) {
    return finish_waiting_work(store, folder, open_keys, forgetting);
  };
}

}  // namespace brennoak::app::sharing
