#include "platform/shell/gtk_shell.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/runtime/runtime.h"
#include "tests/support/session_bus.h"

namespace brennoak::shell {
namespace {

using namespace std::chrono_literals;

// The child's exit status, or -1 when it had not ended within the limit (it is then killed).
int wait_for_child(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// With one runtime worker, a call that waits for the main thread (here present_window) while the
// exit handler blocks the main thread on the runtime is answered at once, and the exit ends.
TEST(GtkShell, TheExitEndsWhileTheOnlyWorkerWaitsForTheMainThread) {
  BRENNOAK_START_OR_SKIP(x, brennoak::testing::XvfbDisplay::start());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto rt = runtime::Runtime::build({.workers = 1, .blocking_threads = 1});
    if (!rt) ::_exit(10);
    Builder builder;
    builder.runtime(**rt);
    Context context;
    auto app = builder.build(context);
    if (!app) ::_exit(11);
    GtkApp* raw = app->get();
    // Asked from the running main loop, as a desktop's request would come.
    g_idle_add(+[](gpointer app) -> gboolean {
      static_cast<GtkApp*>(app)->request_exit(0);
      return G_SOURCE_REMOVE;
    }, raw);
    raw->run([raw](App& shell, RunEvent& event) {
      if (!std::holds_alternative<ExitEvent>(event.value)) return;
      // The only worker goes into a call that needs the main thread ...
      std::promise<void> entered;
      auto inside = entered.get_future();
      shell.runtime().spawn([](GtkApp* app, std::promise<void>* entered) -> runtime::Task<void> {
        entered->set_value();
        (void)app->present_window("main", std::nullopt);
        co_return;
      }(raw, &entered));
      inside.wait();
      // ... while the main thread waits on the runtime, as the exit's stops do.
      shell.runtime().block_on([]() -> runtime::Task<void> { co_return; }());
    });
    ::_exit(12);  // run() ends the process itself
  }
  EXPECT_EQ(wait_for_child(pid, 120s), 0);
}

}  // namespace
}  // namespace brennoak::shell
