/*
 * Sends exit and close events to the handlers over a recording shell and checks in which order
 * made-up servings and a receiver's runner are stopped. The fakes and the replaced stop_serving
 * write to one shared Order. run_event_handler returns from an exit event only when its work is
 * over, so the list can then be compared step by step. quit_confirmed is shared by the whole
 * process, so the test that sets it turns it back to false.
 */
#include "app/shutdown/shutdown.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/receiving/holder.h"
#include "app/seams/seams.h"
#include "app/sharing/sharing.h"
#include "app/state/state.h"
#include "core/disk/turns/clock.h"
#include "core/disk/turns/turns.h"
#include "core/store/sqlite/open.h"
#include "platform/runtime/select.h"
#include "platform/shell/recording.h"
#include "tests/support/temp_dir.h"

namespace brennoak::app::shutdown {
namespace {

using namespace std::chrono_literals;

// Steps are added from tasks on the runtime's workers as well as from the test's thread, hence the
// mutex.
struct Order {
  std::mutex mu;
  std::vector<std::string> steps;
  void add(std::string s) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(s));
  }
};

class FakeServing : public RunningServing {
 public:
  explicit FakeServing(std::string name) : name(std::move(name)) {}
  std::uint64_t readers() const override { return 0; }
  std::string name;
  bool hangs = false;
};

// Notes stop and wait as separate steps, so a test can see that the runner is first told to stop
// and then waited for.
class FakeRunner : public RunnerTask {
 public:
  FakeRunner(Order& order, std::string name) : order_(order), name_(std::move(name)) {}
  void stop() override { order_.add("stop " + name_); }
  runtime::Task<void> wait() override {
    order_.add("waited " + name_);
    co_return;
  }

 private:
  Order& order_;
  std::string name_;
};

struct ShutdownTest : ::testing::Test {
  testing::TempDir dir;
  // Declared before app, which keeps to this runtime: members are built in the order they are
  // declared.
  std::unique_ptr<runtime::Runtime> rt = *runtime::Runtime::build({.workers = 2});
  shell::RecordingApp app{*rt};
  std::shared_ptr<state::AppState> st;
  std::shared_ptr<receiving::Receivers> receivers = std::make_shared<receiving::Receivers>();
  Order order;

  ShutdownTest() {
    auto store = core::store::open_state_database(dir.path());
    st = std::make_shared<state::AppState>(
        dir.path(), *store, core::disk::new_disk_turns(core::disk::system_turn_clock()), false);
    auto services = std::make_shared<Services>(stand_in_services());
    services->stop_serving = [this](std::shared_ptr<RunningServing> s) -> runtime::Task<void> {
      // The cast is unchecked, so every serving that a test puts in a slot and has stopped must be
      // a FakeServing.
      auto* f = static_cast<FakeServing*>(s.get());
      order.add("stopping " + f->name);
      // Far longer than any limit used here, so the "stopped" step of a hanging serving is not
      // reached during the test.
      if (f->hangs) co_await runtime::sleep_for(1h);
      order.add("stopped " + f->name);
    };
    app.states().manage(st);
    app.states().manage(receivers);
    app.states().manage(services);
  }
  void serve(std::uint8_t n, std::shared_ptr<FakeServing> s) {
    st->serving[core::VorleId{{n}}] = state::ServingSlot{state::ServingSlot::On{std::move(s)}};
  }
};

TEST_F(ShutdownTest, AnUnconfirmedExitRequestOpensTheQuitDialog) {
  quit_confirmed().store(false);
  shell::RunEvent event{shell::ExitRequest{}};
  run_event_handler(app, event);
  EXPECT_TRUE(std::get<shell::ExitRequest>(event.value).prevented);
  // The dialog is opened by a spawned task, so the window is polled for: 500 tries of 10 ms, about
  // 5 s at most.
  for (int i = 0; i < 500 && !app.window("confirm-0"); ++i) std::this_thread::sleep_for(10ms);
  auto dialog = app.window("confirm-0");
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->config.url, "index.html#quit");
  EXPECT_EQ(dialog->config.width, 420);
  EXPECT_EQ(dialog->config.height, 230);

  quit_confirmed().store(true);
  shell::RunEvent again{shell::ExitRequest{0}};
  run_event_handler(app, again);
  EXPECT_FALSE(std::get<shell::ExitRequest>(again.value).prevented);
  quit_confirmed().store(false);
}

TEST_F(ShutdownTest, TheExitStopsServingsOneAfterTheOtherThenReceivers) {
  serve(1, std::make_shared<FakeServing>("a"));
  serve(2, std::make_shared<FakeServing>("b"));
  serve(3, std::make_shared<FakeServing>("c"));
  st->serving[core::VorleId{{4}}] = state::ServingSlot{state::ServingSlot::Failed{"x"}};
  st->serving[core::VorleId{{5}}] = state::ServingSlot{state::ServingSlot::Busy{"Renaming…"}};
  receivers->runners[core::VorleId{{7}}] =
      receiving::Receivers::Runner{std::nullopt, std::make_shared<FakeRunner>(order, "r")};
  shell::RunEvent exit{shell::ExitEvent{0}};
  run_event_handler(app, exit);
  // The Failed and Busy slots hold no serving, so three servings give two steps each and the
  // runner two more: 8.
  ASSERT_EQ(order.steps.size(), 8u);
  // The slots sit in an unordered map, so the order of a, b and c is open. Each pair is checked
  // against itself: "stopping b" is cut after its 9 leading characters, and the next step must be
  // "stopped b".
  for (std::size_t i = 0; i < 6; i += 2) {
    EXPECT_EQ(order.steps[i].substr(0, 9), "stopping ");
    EXPECT_EQ(order.steps[i + 1], "stopped " + order.steps[i].substr(9)) << "one after the other";
  }
  EXPECT_EQ(order.steps[6], "stop r");
  EXPECT_EQ(order.steps[7], "waited r");
  EXPECT_TRUE(st->serving.empty());
  EXPECT_TRUE(receivers->stopping.load());
}

// A mount a click began just before the quit ends before the servings stop, so the serving it
// starts again is stopped with the others rather than cut or left running.
TEST_F(ShutdownTest, TheExitLetsWorkInTheBackgroundEndFirst) {
  serve(1, std::make_shared<FakeServing>("a"));
  // The values come in as parameters because those are kept in the coroutine's frame, while
  // captures would die with the lambda. The frame thus holds the BackgroundTask, which counts as
  // work in the background until the coroutine ends.
  auto mount = [](Order* order, [[maybe_unused]] std::shared_ptr<BackgroundTask> held)
      -> runtime::Task<void> {
    co_await runtime::sleep_for(200ms);
    order->add("mounted");
  };
  rt->spawn(mount(&order, std::make_shared<BackgroundTask>()));
  shell::RunEvent exit{shell::ExitEvent{0}};
  run_event_handler(app, exit);
  ASSERT_GE(order.steps.size(), 3u);
  EXPECT_EQ(order.steps[0], "mounted");
  EXPECT_EQ(order.steps[1], "stopping a");
  EXPECT_EQ(background_tasks().load(), 0);
}

TEST_F(ShutdownTest, AServingThatHangsIsLeftBehind) {
  auto hanging = std::make_shared<FakeServing>("h");
  hanging->hangs = true;
  serve(1, hanging);
  serve(2, std::make_shared<FakeServing>("ok"));
  auto began = std::chrono::steady_clock::now();
  rt->block_on(sharing::stop_all_sharing(app, 200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  // The hanging stop was given up, not finished, so the steps are read under their lock.
  std::lock_guard lock(order.mu);
  EXPECT_NE(std::find(order.steps.begin(), order.steps.end(), "stopped ok"), order.steps.end())
      << "the next serving is still stopped";
}

TEST_F(ShutdownTest, ClosingMainMinimisesItOtherWindowsClose) {
  app.set_window_listener(window_event_listener);
  ASSERT_TRUE(app.create_window({.label = "main"}));
  ASSERT_TRUE(app.create_window({.label = "confirm-3"}));
  ASSERT_TRUE(app.close_window("main"));
  ASSERT_TRUE(app.close_window("confirm-3"));
  EXPECT_TRUE(app.window("main")->minimized);
  // Only the window that the listener let through is listed as closed.
  EXPECT_EQ(app.closed(), std::vector<std::string>{"confirm-3"});
}

}  // namespace
}  // namespace brennoak::app::shutdown
