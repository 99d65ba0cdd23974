#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <future>
#include <sstream>
#include <thread>

#include "app/problems/problems.h"
#include "app/sharing/sharing.h"
#include "app/state/state.h"
#include "app/tray/shell_ports.h"
#include "core/disk/turns/clock.h"
#include "core/disk/turns/turns.h"
#include "core/store/sqlite/open.h"
#include "platform/log/log.h"
#include "platform/shell/recording.h"
#include "tests/support/session_bus.h"
#include "tests/support/temp_dir.h"

// libsecret keeps the proxy it makes for a Secret Service prompt (made with g_malloc0) for the
// life of the process. glib has no frame pointers, so the leak checker's stack ends at
// g_malloc0 and only that frame can name it; this program alone lets glib's own leaks go.
extern "C" const char* __lsan_default_suppressions() { return "leak:g_malloc0\n"; }

namespace brennoak::app::tray::setup_test {
namespace {

using namespace std::chrono_literals;

std::ostringstream& log_text() {
  static std::ostringstream out;
  static bool installed = [] {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    return bool(log::init_with(*log::Filter::parse("warn"), false, sink));
  }();
  EXPECT_TRUE(installed);
  return out;
}

runtime::Task<void> hold_the_worker(std::shared_ptr<std::promise<void>> holding,
                                    std::shared_future<void> released) {
  holding->set_value();
  released.wait();
  co_return;
}

// The setup step spawns the tray service's start; a tray refresh that runs before that task
// has run at all keeps its rows.
TEST(TraySetupStep, RowsRefreshedBeforeTheStartTaskRunsAreKept) {
  auto bus = testing::PrivateSessionBus::start();
  if (!bus) GTEST_SKIP() << bus.error();
  (void)log_text();
  testing::TempDir dir;
  auto rt = *runtime::Runtime::build({.workers = 1});
  {
    shell::RecordingApp app(*rt);
    auto store = *core::store::open_state_database(dir.path() / "data");
    app.states().manage(std::make_shared<state::AppState>(
        dir.path() / "data", store, core::disk::new_disk_turns(core::disk::system_turn_clock()),
        false));
    app.states().manage(std::make_shared<problems::Problems>());
    auto services = stand_in_services();
    services.start_tray_service = tray_setup_part();
    app.states().manage(std::make_shared<Services>(std::move(services)));

    // The runtime's only worker is held, so nothing the setup step spawns can run yet.
    auto holding = std::make_shared<std::promise<void>>();
    auto held = holding->get_future();
    std::promise<void> release;
    rt->spawn(hold_the_worker(holding, release.get_future().share()));
    held.wait();

    sharing::start_startup_task(app);
    linux::TrayRow row{"early", core::VorleId{}, std::nullopt, false, true};
    set_tray_rows(app, {row});
    set_tray_active(app, true);
    auto tray = app.try_state<linux::LinuxTray>();
    ASSERT_TRUE(tray) << "the tray state exists once the setup step has run";
    EXPECT_EQ(tray->snapshot().rows, std::vector<linux::TrayRow>{row});
    EXPECT_TRUE(tray->snapshot().active);

    release.set_value();
    // No watcher on this bus: the start ends with its warning, and the rows stay.
    for (int i = 0; i < 2000 && log_text().str().find("no tray icon") == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(log_text().str().find("no tray icon"), std::string::npos) << log_text().str();
    EXPECT_EQ(tray->snapshot().rows, std::vector<linux::TrayRow>{row});
  }
}

// The tray's wait for the main window's focus asks the shell; "Start sharing" of a vorle gone in
// the meantime says why in the window.
TEST(TrayShellPorts, FocusIsTheShellsAnswerAndAGoneVorleIsAProblem) {
  testing::TempDir dir;
  auto rt = *runtime::Runtime::build({.workers = 1});
  shell::RecordingApp app(*rt);
  auto store = *core::store::open_state_database(dir.path() / "data");
  app.states().manage(std::make_shared<state::AppState>(
      dir.path() / "data", store, core::disk::new_disk_turns(core::disk::system_turn_clock()), false));
  auto problems = std::make_shared<problems::Problems>();
  app.states().manage(problems);
  app.states().manage(std::make_shared<Services>(stand_in_services()));
  auto ports = shell_tray_ports(app);

  EXPECT_FALSE(ports->window_has_focus("main"));  // no such window
  shell::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  ASSERT_TRUE(app.create_window(main));
  ASSERT_TRUE(app.present_window("main", std::nullopt));
  auto focus = ports->window_has_focus("main");
  ASSERT_TRUE(focus) << focus.error();
  EXPECT_TRUE(*focus);
  ASSERT_TRUE(app.minimize_window("main"));
  EXPECT_EQ(ports->window_has_focus("main"), false);

  const core::VorleId gone{{9}};
  rt->block_on(ports->start_sharing(gone));
  EXPECT_EQ(problems->get(gone), problems::VorleProblem::failed("that vorle is not on this device any more"));
}

}  // namespace
}  // namespace brennoak::app::tray::setup_test
