/*
 * Keeps the tray and the window in step with the own vorles. refresh_tray builds the rows from the
 * stored vorles, a bookmark check for each root path and the serving slots, in that order.
 * refresh_loop polls the same bookmarks and, after a change, emits an event and asks for a tray
 * refresh through Services. on_keeper_notice turns watcher notices into events and problems. The
 * slots in AppState are shared, so they are read under serving_mu, which is not held across a
 * co_await.
 */
#include "app/refresh/refresh.h"

#include <unordered_map>

#include "app/drive/drive.h"
#include "app/problems/problems.h"
#include "app/seams/seams.h"
#include "app/sharing/sharing.h"
#include "app/state/state.h"
#include "app/tray/shell_ports.h"
#include "app/words/words.h"
#include "platform/log/log.h"
#include "platform/runtime/select.h"

namespace brennoak::app::refresh {

namespace fs = std::filesystem;
namespace notice = core::watcher::watch_notice;
using problems::VorleProblem;

namespace {
constexpr const char* kTarget = "brennoak_app::refresh";

// Refreshes of the tray run one after another.
struct RefreshLock {
  std::mutex mutex;
  bool busy = false;
  runtime::detail::WaitList waiters;
};
RefreshLock& refresh_lock() {
  static RefreshLock lock;
  return lock;
}

// Waits until no other refresh runs, then claims the turn. Testing and setting busy under one hold
// of the mutex lets a single caller through. A woken caller goes round the loop and tests again,
// since a newcomer may have claimed the turn before it resumed.
runtime::Task<void> take_refresh_lock() {
  auto& l = refresh_lock();
  // The lock lives for the whole process; the pointer only aliases it.
  auto m = std::shared_ptr<std::mutex>(std::shared_ptr<void>(), &l.mutex);
  for (;;) {
    {
      std::lock_guard lock(l.mutex);
      if (!l.busy) {
        l.busy = true;
        co_return;
      }
    }
    co_await runtime::detail::wait_on(m, l.waiters, [&l] { return !l.busy; });
  }
}

void release_refresh_lock() {
  auto& l = refresh_lock();
  // Declared before the guard and so destroyed after it: whatever its destructor does runs with
  // the mutex already free.
  runtime::detail::Woken woken;
  std::lock_guard lock(l.mutex);
  l.busy = false;
  l.waiters.wake_one(woken);
}

// Frees the turn on every way out of refresh_tray, the early returns included. It must be made
// after take_refresh_lock has finished, or it would free a turn that another refresh holds.
struct Releaser {
  ~Releaser() { release_refresh_lock(); }
};

std::uint64_t readers_of_all(state::AppState& st) {
  std::lock_guard lock(st.serving_mu);
  std::uint64_t sum = 0;
  for (const auto& [id, slot] : st.serving) sum += state::hold_vorle_entry(st.serving, id);
  return sum;
}

}  // namespace

runtime::Task<void> refresh_tray(shell::App& app) {
  co_await take_refresh_lock();
  Releaser release;
  auto* st = &app.state<state::AppState>();
  auto& rt = app.runtime();
  auto own = co_await state::core_blocking(rt, *st);
  if (!own) {
    log::warn(kTarget, "the tray stays as it was",
              {log::field("error", own.error().chain_text())});
    co_return;
  }
  std::vector<fs::path> folders;
  for (const auto& row : *own) folders.push_back(row.root_path);
  // Runs on the blocking pool with its own copy of the paths. The marks come back in the order of
  // own, so index i below means the same vorle in both.
  auto check = [folders] {
    std::vector<bool> marks;
    for (const auto& f : folders) marks.push_back(drive::has_bookmark(f));
    return marks;
  };
  auto mounted = co_await runtime::spawn_blocking(rt, std::move(check));
  if (!mounted) {
    log::warn(kTarget, "the tray stays as it was", {log::field("error", mounted.error().message())});
    co_return;
  }
  std::vector<tray::linux::TrayRow> rows;
  {
    // Taken after the last co_await, so the coroutine does not suspend while holding it and all
    // rows show the slots at one moment.
    std::lock_guard lock(st->serving_mu);
    for (std::size_t i = 0; i < own->size(); ++i) {
      const auto& row = (*own)[i];
      tray::linux::TrayRow r;
      r.name = row.name;
      r.vorle_id = row.vorle_id;
      r.mounted = (*mounted)[i];
      r.sharing = state::vorle_entry_state(st->serving, row.vorle_id);
      auto it = st->serving.find(row.vorle_id);
      if (it != st->serving.end()) {
        if (auto* busy = std::get_if<state::ServingSlot::Busy>(&it->second.value)) {
          r.busy = busy->text;
        }
      }
      rows.push_back(std::move(r));
    }
  }
  // Without a tray the rows are dropped there.
  tray::set_tray_rows(app, std::move(rows));
  // Read now, not with the rows: a newer activity change must not be undone by an older sum.
  tray::set_tray_active(app, readers_of_all(*st) != 0);
}

runtime::Task<void> refresh_tray_activity(shell::App& app) {
  auto& st = app.state<state::AppState>();
  tray::set_tray_active(app, readers_of_all(st) != 0);
  co_return;
}

runtime::Task<void> refresh_loop(shell::App& app, std::chrono::steady_clock::duration period) {
  std::unordered_map<core::VorleId, bool> memory;
  auto* st = &app.state<state::AppState>();
  auto& rt = app.runtime();
  for (;;) {
    if (!co_await runtime::sleep_for(period)) co_return;
    auto own = co_await state::core_blocking(rt, *st);
    if (!own) continue;
    bool changed = false;
    for (const auto& row : *own) {
      fs::path folder = row.root_path;
      auto check = [folder] { return drive::has_bookmark(folder); };
      auto r = co_await runtime::spawn_blocking(rt, std::move(check));
      // A check that could not be run counts as not there.
      bool now = r && *r;
      auto it = memory.find(row.vorle_id);
      // The first sight of a vorle just records its state: a drive already there in the first
      // round is no change and sends no event.
      if (it == memory.end()) {
        memory.emplace(row.vorle_id, now);
        continue;
      }
      if (it->second == now) continue;
      it->second = now;
      changed = true;
      if (now) co_await sharing::finish_waiting_task(app);
    }
    if (changed) {
      app.emit("mount-changed", nullptr);
      auto& services = app.state<Services>();
      auto tray = services.refresh_tray(app);
      co_await std::move(tray);
    }
  }
}

void on_keeper_notice(shell::App& app, const core::VorleId& id,
                      const core::watcher::WatchNotice& n) {
  std::optional<VorleProblem> problem;
  // The cases are positions in the WatchNotice variant, so reordering its alternatives changes
  // what they mean; std::get throws when position and type disagree.
  switch (n.index()) {
    case 0:
    case 1:
      return;
    case 2:
    case 3:
      app.emit("vorle-changed", nullptr);
      problem = VorleProblem::cleared();
      break;
    case 4: {
      const auto& failed = std::get<notice::PublishFailed>(n);
      auto error = AppError::from(failed.error);
      // Not every error has words; one without them is shown by its own message.
      auto words = words::say_in_words(error);
      problem = VorleProblem::failed(words ? *words : failed.error.message());
      break;
    }
    case 5:
      problem = VorleProblem::ejected();
      break;
    case 6:
      problem = VorleProblem::seen_slowly();
      break;
    case 7: {
      nlohmann::ordered_json j;
      j["vorle_id"] = id.to_hex();
      j["giving_way"] = std::get<notice::GivingWay>(n).giving_way;
      app.emit("giving-way", j);
      return;
    }
    default:
      app.emit("vorle-changed", nullptr);
      return;
  }
  // Each case that breaks has set problem. A case that leaves it empty has to return, as
  // giving-way does, which also keeps a problem already shown.
  problems::show_problem(app, id, *problem);
}

}  // namespace brennoak::app::refresh
