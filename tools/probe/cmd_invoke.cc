// brennoak-probe invoke DATA_DIR [--secrets memory] [--no-serving] [--app]: runs the page's
// commands, one {"cmd":NAME,"args":{...}} a line, through the window's dispatcher on the real
// state and database with a recording shell, printing each event and shell call and then the
// answer. With --app the application's start-up runs first ({"ready":true} once it ended),
// events sent between commands are printed as they come, the sharing service serves for real
// (the wanted vorles from the start), and the end of input or SIGTERM runs the application's exit.
#include <iostream>
#include <mutex>

#include "app/commands/commands.h"
#include "app/commands/vorle_commands.h"
#include "app/problems/problems.h"
#include "app/receiving/dispatch.h"
#include "app/receiving/holder.h"
#include "app/seams/seams.h"
#include "app/state/state.h"
#include "core/disk/turns/clock.h"
#include "core/disk/turns/turns.h"
#include "core/secret/secret.h"
#include "core/store/sqlite/open.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/recording.h"
#include "tools/probe/invoke_app.h"
#include "tools/probe/probe.h"
#include "tools/probe/stop_input.h"

namespace {

using namespace brennoak;
using Json = nlohmann::ordered_json;

constexpr const char* kUsage = "invoke DATA_DIR [--secrets memory] [--no-serving] [--app]";

std::mutex out_mu;
void print(const Json& line) {
  std::lock_guard lock(out_mu);
  std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n" << std::flush;
}

int invoke(std::span<const std::string> args) {
  if (args.empty()) return probe::usage(kUsage);
  bool memory = false;
  bool whole_app = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--app") {
      whole_app = true;
      continue;
    }
    if (args[i] == "--secrets" && i + 1 < args.size() && args[i + 1] == "memory") {
      memory = true;
      ++i;
    } else if (args[i] == "--no-serving") {
      // Nothing serves in this build: starting a serving leaves the slot and sends nothing.
    } else {
      return probe::usage(kUsage);
    }
  }
  std::filesystem::path data = args[0];
  // Before any thread is made, so that SIGTERM reaches only the input loop.
  const int signals = whole_app ? probe::invoke_app::block_stop_signal() : -1;
  auto rt = runtime::Runtime::build({.workers = 2});
  if (!rt) return probe::fail(rt.error().message());
  auto store = core::store::open_state_database(data);
  if (!store) return probe::fail(store.error().message());
  auto state = std::make_shared<app::state::AppState>(
      data, *store, core::disk::new_disk_turns(core::disk::system_turn_clock()), false);
  auto services = std::make_shared<app::Services>(app::stand_in_services());
  services->invoke_dispatcher = app::receiving::with_receiving_commands(app::commands::dispatcher_handler());
  services->open_keys = app::commands::open_keys;
  services->check_key_place = app::commands::check_key_place;
  if (memory) {
    auto secrets = std::make_shared<core::MemorySecretStore>();
    services->open_keys = [secrets](core::store::StateStore&, const std::filesystem::path&)
        -> std::expected<std::shared_ptr<core::SecretStore>, app::AppError> { return secrets; };
  }
  shell::RecordingApp shell(**rt);
  shell.states().manage(state);
  shell.states().manage(services);
  shell.states().manage(std::make_shared<app::problems::Problems>());
  shell.states().manage(std::make_shared<app::receiving::Receivers>());
  probe::invoke_app::manage_receiving(shell, **rt);
  // The whole application serves its wanted vorles; the commands alone keep the stand-ins.
  if (whole_app) probe::invoke_app::manage_sharing(shell);
  shell.set_command_handler(services->invoke_dispatcher);
  shell.set_observer(print);
  if (whole_app) {
    probe::invoke_app::start(shell, **rt);
    print(Json{{"ready", true}});
  }

  probe::InputLines input(signals);
  auto next = [&]() -> std::optional<std::string> {
    if (whole_app) return input.next();
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    return line;
  };
  while (auto read = next()) {
    const std::string& line = *read;
    if (line.empty()) continue;
    auto request = Json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("cmd") ||
        !request["cmd"].is_string()) {
      print(Json{{"error", "not a command line"}});
      continue;
    }
    Json command_args = request.value("args", Json::object());
    auto answer = shell.invoke("main", request["cmd"].get<std::string>(), std::move(command_args));
    if (answer) {
      print(Json{{"answer", *answer}});
    } else {
      print(Json{{"error", answer.error()}});
    }
  }
  app::wait_for_background_tasks(app::kBackgroundTasksLimit);
  if (whole_app) probe::invoke_app::exit(shell, **rt);
  (*rt)->shutdown();
  return 0;
}

probe::Registration reg("invoke", kUsage, invoke);

}  // namespace
