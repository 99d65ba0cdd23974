// Test fixture of the serving tests: an application of its own (recording shell, state database,
// memory key store, loopback endpoint), vorles made in temporary folders, and `flock(1)` as
// another program looking at a lock.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/problems/problems.h"
#include "app/serving/serving.h"
#include "app/state/state.h"
#include "core/disk/turns/clock.h"
#include "core/drive_marker/drive_marker.h"
#include "core/disk/turns/turns.h"
#include "core/lock_file/lock_file.h"
#include "core/store/sqlite/open.h"
#include "core/store/sqlite/store_test_support.h"
#include "core/vorle_life/vorle_life.h"
#include "platform/shell/recording.h"
#include "tests/support/lock_holder.h"
#include "tests/support/temp_dir.h"

namespace brennoak::app::serving::testing {

namespace fs = std::filesystem;

// Members are built in this order and destroyed in reverse. `rt` has to precede `app`, which is
// built on it, and `dir` comes first so that the store and the state working inside it go before
// it does.
struct ServingFixture : ::testing::Test {
  brennoak::testing::TempDir dir;
  std::unique_ptr<runtime::Runtime> rt = *runtime::Runtime::build({.workers = 2});
  shell::RecordingApp app{*rt};
  std::shared_ptr<core::store::StateStore> store;
  std::shared_ptr<state::AppState> st;
  std::shared_ptr<Services> services = std::make_shared<Services>(stand_in_services());
  std::shared_ptr<core::SecretStore> secrets = std::make_shared<core::MemorySecretStore>();
  std::shared_ptr<ServingSettings> settings = std::make_shared<ServingSettings>();
  // Atomic because the refresh coroutine may run on a worker thread while the test thread reads
  // the count.
  std::atomic<int> tray_refreshes{0};
  std::map<core::VorleId, fs::path> folders;

  ServingFixture() {
    store = *core::store::open_state_database(dir.path() / "data");
    st = std::make_shared<state::AppState>(
        dir.path() / "data", store, core::disk::new_disk_turns(core::disk::system_turn_clock()),
        false);
    // Hands out the same `secrets` that `make_vorle` passes to `create_vorle`, so a start works
    // with the keys of the vorles made here.
    services->open_keys = [this](core::store::StateStore&, const fs::path&)
        -> std::expected<std::shared_ptr<core::SecretStore>, AppError> { return secrets; };
    services->refresh_tray = [this](shell::App&) -> runtime::Task<void> {
      ++tray_refreshes;
      co_return;
    };
    services->stop_serving = [](std::shared_ptr<RunningServing> s) {
      return stop_serving(std::move(s));
    };
    // Loopback with port 0: the system picks a free port, so servings do not compete for a fixed
    // one.
    settings->bind_addr = tp::net::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
    settings->online_wait = std::chrono::seconds(2);
    // The application shares these objects with the fixture, so a test can still change `settings`
    // or `services` before it calls `start`.
    app.states().manage(st);
    app.states().manage(services);
    app.states().manage(settings);
    app.states().manage(std::make_shared<problems::Problems>());
  }

  // A new own vorle of this program on a folder holding one small file.
  core::VorleId make_vorle(const std::string& name = "Photos") {
    // The number of vorles made so far names the folder: `folder-0` for the first, `folder-1` for
    // the second, so no two share one.
    fs::path root = dir.path() / ("folder-" + std::to_string(folders.size()));
    fs::create_directories(root);
    std::ofstream(root / "hello.txt") << "hello";
    auto made = core::create_vorle(*store, *secrets, root, name, core::store::OwningProgram::App,
                                   std::nullopt);
    EXPECT_TRUE(made.has_value());
    EXPECT_TRUE(core::write_drive_marker(root, made->row.vorle_id).has_value());
    folders[made->row.vorle_id] = root;
    return made->row.vorle_id;
  }
  // Meant for ids from `make_vorle`; an unknown id would add an empty path to the map and return
  // it.
  fs::path folder(const core::VorleId& id) { return folders[id]; }

  std::expected<std::shared_ptr<Serving>, AppError> start(const core::VorleId& id) {
    return rt->block_on(start_serving(app, st->data_folder, store, id));
  }

  // What `flock -n -E 99 LOCK true` answers about the vorle's share lock.
  int flock_status(const core::VorleId& id) {
    auto path = core::share_lock_path(st->data_folder, id);
    // 99 means the lock is held and 0 that it was free. `-n` refuses instead of waiting, and
    // `true` ends at once, so a successful try gives the lock straight back.
    auto r = brennoak::testing::run_command({"flock", "-n", "-E", "99", path.string(), "true"});
    return r.status;
  }

  static std::size_t descriptor_count() {
    std::size_t n = 0;
    // The iterator's own open directory is counted as well. That happens on each call, so
    // differences between two counts are not affected.
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      (void)e;
      ++n;
    }
    return n;
  }

  std::size_t count(const std::string& event) {
    std::size_t n = 0;
    for (auto& e : app.events()) n += e.event == event;
    return n;
  }

  static bool eventually_long(const std::function<bool()>& f) {
    // 3000 tries with 10 ms between make about 30 seconds, for work that includes publishing or
    // storing; one last try follows.
    for (int i = 0; i < 3000; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
  }
};

}  // namespace brennoak::app::serving::testing
