#include "platform/shell/gtk_shell.h"

#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/runtime/runtime.h"
#include "platform/shell/gtk_dialogs.h"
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

// Every way a message or question dialog goes answers the page once: OK true, anything else
// false, and a dialog that its closed window takes with it false too, its responder let go.
TEST(GtkShell, EveryDialogIsAnsweredOnceHoweverItGoes) {
  BRENNOAK_START_OR_SKIP(x, brennoak::testing::XvfbDisplay::start());
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    if (!gtk_init_check(nullptr, nullptr)) ::_exit(10);
    std::string said;
    auto run = [&](const char* what, bool ask, auto end) {
      GtkWidget* parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      g_object_add_weak_pointer(G_OBJECT(parent), reinterpret_cast<gpointer*>(&parent));
      int answers = 0;
      std::string got;
      auto responder = std::make_shared<Responder>(
          [&](std::expected<nlohmann::ordered_json, std::string> r) {
            ++answers;
            got = r ? r->dump() : "error " + r.error();
          });
      std::weak_ptr<Responder> held = responder;
      GtkWidget* dialog =
          show_message_dialog(GTK_WINDOW(parent), "Brennoak", "Go on?", ask, std::move(responder));
      end(parent, dialog);
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      if (parent) gtk_widget_destroy(parent);
      said += std::string(what) + ": " + got + " x" + std::to_string(answers) +
              (held.expired() ? "" : " (held)") + "\n";
    };
    auto respond = [](int response) {
      return [response](GtkWidget*, GtkWidget* dialog) {
        gtk_dialog_response(GTK_DIALOG(dialog), response);
      };
    };
    auto close_parent = [](GtkWidget* parent, GtkWidget*) { gtk_widget_destroy(parent); };
    run("ok", true, respond(GTK_RESPONSE_OK));
    run("cancel", true, respond(GTK_RESPONSE_CANCEL));
    run("its own close", true, respond(GTK_RESPONSE_DELETE_EVENT));
    run("question, window closed", true, close_parent);
    run("message, window closed", false, close_parent);
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  EXPECT_EQ(wait_for_child(pid, 60s), 0);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, n);
  ::close(out[0]);
  EXPECT_EQ(said,
            "ok: true x1\n"
            "cancel: false x1\n"
            "its own close: false x1\n"
            "question, window closed: false x1\n"
            "message, window closed: false x1\n");
}

}  // namespace
}  // namespace brennoak::shell
