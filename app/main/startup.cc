/*
 * Brings the application up in a fixed order on the main thread and hands control to the shell.
 * The runtime, logging and the data folder come first, then the single-instance claim, and only
 * then the database and the state built on it. The builder collects that state, the services and
 * the hooks, and builds the app from a context made on a separate thread. Failures of the runtime,
 * the data folder or the database print one line and return 1, while later ones end through the
 * shell or a direct exit.
 */
#include "app/main/startup.h"

#include <malloc.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/main/receiving_wiring.h"
#include "app/problems/problems.h"
#include "app/receiving/holder.h"
#include "app/sharing/sharing.h"
#include "app/shutdown/shutdown.h"
#include "app/state/state.h"
#include "app/windows/windows.h"
#ifdef BRENNOAK_TEST_HOOKS
#include "app/main/scripted.h"
#endif
#include "core/disk/turns/clock.h"
#include "core/disk/turns/turns.h"
#include "core/keys/keys.h"
#include "core/store/sqlite/open.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/threads.h"
#include "platform/shell/gtk_shell.h"

namespace brennoak::app {

namespace {

int cannot_start(const std::string& text) {
  std::fprintf(stderr, "Brennoak cannot start: %s\n", text.c_str());
  return 1;
}

// Appends the cause only for error types that have a cause() and only when one is set: message "a"
// with cause "b" gives "a: b". The requires test lets types without cause() compile too.
template <class E>
std::string with_causes(const E& e) {
  std::string text = e.message();
  if constexpr (requires { e.cause(); }) {
    if (auto c = e.cause()) text += ": " + *c;
  }
  return text;
}

shell::Context make_context(bool automation) {
  shell::Context c;
  c.product_name = "Brennoak";
  c.version = "0.1.0";
  c.resource_prefix = "/net/brennoak/page";
  c.page_files = {"/index.html", "/assets/app.js", "/assets/style.css"};
  c.content_security_policy = kContentSecurityPolicy;
  c.windows = {shell::WindowConfig{"main", "index.html", "Brennoak", 700, 600}};
  c.icon_resources = {"/net/brennoak/page/icons/128x128.png",
                      "/net/brennoak/page/icons/128x128@2x.png"};
  c.automation = automation;
  return c;
}

// Passed by pointer to the building thread. The main thread writes it before the thread starts and
// reads it after the join, so it needs no lock.
struct ContextJob {
  bool automation;
  shell::Context context;
  bool ok = false;
};

// Catches everything, because an exception that left a thread's entry function would terminate the
// process. The failure travels back in ok instead.
void* build_context(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  try {
    job->context = make_context(job->automation);
    job->ok = true;
  } catch (...) {
    job->ok = false;
  }
  return nullptr;
}

#ifdef BRENNOAK_TEST_HOOKS
// The payload is shared with the job, so it stays alive for as long as either the coroutine or the
// blocking thread needs it.
runtime::Task<void> emit_later(shell::App& app,
                               std::shared_ptr<std::pair<std::string, nlohmann::ordered_json>> what) {
  shell::App* target = &app;
  // The sleep runs on a blocking thread, which keeps the runtime's workers free during the wait.
  auto job = [target, what] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    target->emit(what->first, what->second);
  };
  (void)co_await runtime::spawn_blocking(app.runtime(), std::move(job));
}

// Commands only the test build answers: an at-once echo, and an event sent later from a
// blocking thread.
shell::CommandHandler with_test_hooks(shell::CommandHandler inner) {
  return [inner](shell::App& app, shell::Invocation inv) {
    if (inv.name == "test_echo") {
      inv.responder->resolve(inv.args);
      return;
    }
    if (inv.name == "test_emit_later") {
      std::string event = inv.args.value("event", "test-event");
      nlohmann::ordered_json payload = inv.args.value("payload", nlohmann::ordered_json());
      // Answers before the event is scheduled, so the page has its response on the way while the
      // event is still 100 ms off.
      inv.responder->resolve(nullptr);
      app.runtime().spawn(emit_later(app, std::make_shared<std::pair<std::string, nlohmann::ordered_json>>(
                                              std::move(event), std::move(payload))));
      return;
    }
    if (inv.name == "test_windows") {
      nlohmann::ordered_json labels = app.window_labels();
      inv.responder->resolve(labels);
      return;
    }
    inner(app, std::move(inv));
  };
}
#endif

}  // namespace

// The environment variable is set before the runtime exists, since setenv must not race with other
// threads that read the environment. A value already set by the user is kept.
int main_entry(int argc, char** argv, Services services) {
  // 1.
  if (!std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE")) {
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  }
  bool automation = false;
#ifdef BRENNOAK_TEST_HOOKS
  // Without the test hooks this loop is not compiled, so the flag stays false whatever the
  // arguments are.
  for (int i = 1; i < argc; ++i) automation = automation || std::strcmp(argv[i], "--automation") == 0;
#endif
  // 2-3.
  std::size_t workers = runtime::worker_thread_count();
  runtime::RuntimeOptions options;
  options.workers = workers;
  auto built = runtime::Runtime::build(options);
  if (!built) return cannot_start(built.error().message());
  std::unique_ptr<runtime::Runtime> rt = std::move(*built);
  // 5.
  if (auto l = log::init(); !l) shell::fatal("logging could not be installed: " + l.error().text);
  // 6.
  auto data_folder = core::data_dir();
  if (!data_folder) return cannot_start(with_causes(data_folder.error()));
  // Before the database is touched: a second start hands over and leaves.
  auto instance = shell::SingleInstance::claim(kAppId);
  // A second start must leave before the database is opened, so that two processes do not work on
  // the same state.
  if (instance->is_second()) {
    int status = instance->hand_over(argc, argv);
    // _Exit runs no destructors and flushes no streams, so whatever the hand-over printed is
    // flushed by hand.
    std::fflush(stdout);
    std::_Exit(status);
  }
  // 7-9.
  auto store = core::store::open_state_database(*data_folder);
  // The database's words already end with SQLite's own: "database error: {error}", once.
  if (!store) return cannot_start(store.error().message());
  auto device = (*store)->device();
  if (!device) return cannot_start(with_causes(device.error()));
  // Needs both a device record and the matching backend kind; a database without a device gives
  // false.
  bool protected_keychain =
      *device && (*device)->secret_backend.kind == core::SecretBackend::Kind::ProtectedKeychain;
  // 10-11.
  auto turns = core::disk::new_disk_turns(core::disk::system_turn_clock());
  auto app_state =
      std::make_shared<state::AppState>(*data_folder, *store, std::move(turns), protected_keychain);
  // 12.
  shell::CommandHandler dispatcher = services.invoke_dispatcher;
#ifdef BRENNOAK_TEST_HOOKS
  // The outermost wrapper looks first: the test hooks, then the script, then the real dispatcher.
  dispatcher = with_test_hooks(scripted_handler(std::move(dispatcher)));
#endif
  shell::Builder builder;
  builder.runtime(*rt);
  builder.manage(std::make_shared<windows::Activation>());
  // The builder gets a plain pointer while this function keeps ownership, so instance must outlive
  // the app. The callback brings up the main window when another start hands over.
  builder.single_instance(instance.get(), [](shell::App& app) { windows::show_main_window(app); });
  builder.clipboard().opener().dialogs();
  builder.manage(app_state);
  builder.manage(std::make_shared<problems::Problems>());
  builder.manage(std::make_shared<receiving::Receivers>());
  builder.manage(receiving_parts(*rt, *store));
  // Services is moved from here on. The dispatcher was copied out above, so it is still there for
  // invoke_handler below.
  builder.manage(std::make_shared<Services>(std::move(services)));
  builder.on_window_event(shutdown::window_event_listener);
  builder.setup(sharing::start_startup_task);
  builder.invoke_handler(std::move(dispatcher));
  // 13.
  ContextJob job{automation, {}, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Asks for a stack of 8 MiB (8,388,608 bytes) whatever the default is; pthreads are used because
  // std::thread offers no way to set a stack size.
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  if (pthread_create(&thread, &attr, build_context, &job) != 0) {
    shell::fatal("the thread that builds the generated context could not be made");
  }
  // The job lives on this stack and the thread writes into it, so the join must come before ok and
  // context are read.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  if (!job.ok) {
    std::fprintf(stderr, "Brennoak: the generated context failed during creation\n");
    std::fflush(stderr);
    std::_Exit(101);
  }
  // 14.
  auto app = builder.build(job.context);
  if (!app) shell::fatal("the app could not start its window: " + app.error().text);
  // 15.
  (*app)->run(shutdown::run_event_handler);
}

}  // namespace brennoak::app
