// brennoak-probe share DATA_DIR FOLDER [--bind ADDR:PORT] [--secrets memory] [--events]: shares a
// folder as a vorle of the companion program through the application's sharing service and
// serves it until standard input ends or SIGTERM. Prints the sharing link once a version is
// served, then "version N" (and "version N partial") for each new version. Input lines:
//   slot                     -> slot WORD [WORDS]
//   stop                     -> slot off, once the locks are free
//   start                    -> slot on | slot failed WORDS
//   readers                  -> readers JSON | error TEXT
//   remove-readers [READER]  -> ok | error TEXT
// --events prints each page event as "event NAME JSON". A first start that fails prints its
// words on standard error and exits 1.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/busy/busy.h"
#include "app/problems/problems.h"
#include "app/seams/seams.h"
#include "app/serving/serving.h"
#include "app/sharing/start_sharing.h"
#include "app/state/state.h"
#include "core/disk/turns/clock.h"
#include "core/disk/turns/turns.h"
#include "core/folders/folders.h"
#include "core/locks/locks.h"
#include "core/names/names.h"
#include "core/paths/paths.h"
#include "core/secret/secret.h"
#include "core/ticket/ticket.h"
#include "core/store/sqlite/open.h"
#include "core/vorle_life/vorle_life.h"
#include "platform/log/log.h"
#include "platform/runtime/threads.h"
#include "platform/shell/recording.h"
#include "tools/probe/probe.h"
#include "tools/probe/stop_input.h"

namespace {

namespace app = brennoak::app;
namespace core = brennoak::core;
namespace rt = brennoak::runtime;
namespace tp = brennoak::core::transport::peer;

constexpr const char* kShareUsage =
    "share DATA_DIR FOLDER [--bind ADDR:PORT] [--secrets memory] [--events]";

// Every line of standard output goes through here, in one queue with the page events, so that
// lines come out in the order things happened. The recording shell calls its observer under its
// lock, so a thread of its own prints them: events when asked for, and for a changed vorle a new
// version looked up in its row.
class Printer {
 public:
  Printer(std::shared_ptr<core::store::StateStore> store, core::VorleId id, bool events)
      : store_(std::move(store)), id_(id), events_(events), thread_([this] { run(); }) {}
  // Prints what is queued, then ends the thread.
  ~Printer() {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void line(const std::string& text) { push({{"line", text}}); }
  void event(const nlohmann::ordered_json& observed) {
    if (observed.contains("event")) push(observed);
  }
  // The link once, then from its version on only newer ones.
  void link(const std::string& ticket) { push({{"link", ticket}}); }

 private:
  void push(nlohmann::ordered_json item) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(item));
    }
    cv_.notify_all();
  }

  void run() {
    for (;;) {
      nlohmann::ordered_json e;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return ending_ || !queue_.empty(); });
        if (queue_.empty()) return;
        e = std::move(queue_.front());
        queue_.pop_front();
      }
      if (e.contains("line")) {
        print(e["line"].get<std::string>());
      } else if (e.contains("link")) {
        if (linked_) continue;
        linked_ = true;
        const std::string ticket = e["link"].get<std::string>();
        if (auto t = core::parse_ticket(ticket)) last_seq_ = t->seq;
        print(ticket);
        check_version();
      } else {
        const std::string name = e["event"].get<std::string>();
        if (events_) print("event " + name + " " + e["payload"].dump());
        if (name == "vorle-changed") check_version();
      }
    }
  }

  void check_version() {
    if (!linked_) return;
    auto row = store_->owned_vorle(id_);
    if (!row || !*row || !(*row)->latest_record) return;
    const std::uint64_t seq = (*row)->latest_record->record.seq;
    if (last_seq_ && seq <= *last_seq_) return;
    last_seq_ = seq;
    print("version " + std::to_string(seq) + ((*row)->latest_partial ? " partial" : ""));
  }

  static void print(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  }

  std::shared_ptr<core::store::StateStore> store_;
  core::VorleId id_;
  bool events_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<nlohmann::ordered_json> queue_;
  bool ending_ = false;
  // The printing thread's own.
  bool linked_ = false;
  std::optional<std::uint64_t> last_seq_;
  std::thread thread_;
};

// The vorle's slot: its word, and for failed and busy their words; the link of an On slot.
struct SlotView {
  std::string line;
  std::string word;
  std::string words;
  std::optional<std::string> ticket;
};

SlotView slot_of(app::state::AppState& st, const core::VorleId& id) {
  SlotView out;
  std::lock_guard lock(st.serving_mu);
  auto it = st.serving.find(id);
  if (it == st.serving.end()) {
    out.word = "off";
  } else {
    const auto& v = it->second.value;
    out.word = it->second.word();
    if (auto* f = std::get_if<app::state::ServingSlot::Failed>(&v)) out.words = f->text;
    if (auto* b = std::get_if<app::state::ServingSlot::Busy>(&v)) out.words = b->text;
    if (auto* on = std::get_if<app::state::ServingSlot::On>(&v)) {
      if (auto* s = dynamic_cast<app::serving::Serving*>(on->serving.get())) out.ticket = s->ticket;
    }
  }
  out.line = "slot " + out.word + (out.words.empty() ? "" : " " + out.words);
  return out;
}

std::string one_line(std::string text) {
  for (auto& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

int share_command(std::span<const std::string> args) {
  if (args.size() < 2) return probe::usage(kShareUsage);
  // Before any thread is made (the key store's among them), so that every thread blocks the stop
  // signals and they reach only the input loop.
  const int signals = probe::stop_signals();
  std::optional<tp::net::SocketAddr> bind_at;
  bool memory_secrets = false;
  bool print_events = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--bind" && i + 1 < args.size()) {
      const std::string& text = args[++i];
      auto colon = text.rfind(':');
      if (colon == std::string::npos) return probe::fail("not an address and port: " + text);
      std::string host = text.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      std::error_code ec;
      auto address = asio::ip::make_address(host, ec);
      unsigned long port = 0;
      try {
        port = std::stoul(text.substr(colon + 1));
      } catch (...) {
        ec = std::make_error_code(std::errc::invalid_argument);
      }
      if (ec || port > 65535) return probe::fail("not an address and port: " + text);
      bind_at = tp::net::SocketAddr(address, static_cast<std::uint16_t>(port));
    } else if (args[i] == "--secrets" && i + 1 < args.size() && args[i + 1] == "memory") {
      memory_secrets = true;
      ++i;
    } else if (args[i] == "--events") {
      print_events = true;
    } else {
      return probe::usage(kShareUsage);
    }
  }
  // Sized as the application sizes its own, before any other thread starts.
  const std::size_t workers = rt::worker_thread_count();
  if (auto r = brennoak::log::init(); !r) return probe::fail(r.error().message());
  const std::filesystem::path data_dir = args[0];
  const std::filesystem::path folder = core::absolute_path(args[1]);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    return probe::fail("not a folder: " + folder.string());
  }

  auto opened = core::store::open_state_database(data_dir);
  if (!opened) return probe::fail(opened.error().message());
  std::shared_ptr<core::store::StateStore> store = *opened;

  std::shared_ptr<core::SecretStore> secrets;
  if (memory_secrets) {
    secrets = std::make_shared<core::MemorySecretStore>();
  } else {
    auto s = core::open_secret_store(core::SecretBackend::secret_service());
    if (!s) return probe::fail(s.error().message());
    secrets = *s;
  }

  // The owned vorle of this folder, or a new one.
  auto owned = store->list_owned_vorles();
  if (!owned) return probe::fail(owned.error().message());
  std::optional<core::VorleId> id;
  for (const auto& row : *owned) {
    if (core::same_path(row.root_path, folder)) id = row.vorle_id;
  }
  if (!id) {
    auto setup = core::setup_lock(data_dir);
    if (!setup) return probe::fail(setup.error().message());
    if (auto free = core::check_folder_free(*store, data_dir, folder); !free) {
      return probe::fail(free.error().message());
    }
    std::vector<std::string> names;
    for (const auto& row : *owned) names.push_back(row.name);
    auto name = core::clean_vorle_name(folder.filename().string(), names);
    if (!name) return probe::fail(name.error().message());
    auto made = core::create_vorle(*store, *secrets, folder, *name, core::store::OwningProgram::Cli,
                                   std::nullopt);
    if (!made) return probe::fail(made.error().message());
    id = made->row.vorle_id;
  }

  auto runtime = rt::Runtime::build({.workers = workers});
  if (!runtime) return probe::fail(runtime.error().message());
  auto& rtm = **runtime;

  // The application's parts the sharing service reads, without a window or a tray.
  brennoak::shell::RecordingApp shell_app(rtm);
  auto st = std::make_shared<app::state::AppState>(
      data_dir, store, core::disk::new_disk_turns(core::disk::system_turn_clock()), false);
  auto services = std::make_shared<app::Services>(app::stand_in_services());
  services->open_keys = [secrets](core::store::StateStore&, const std::filesystem::path&)
      -> std::expected<std::shared_ptr<core::SecretStore>, app::AppError> { return secrets; };
  services->start_sharing = [](brennoak::shell::App& a, core::store::OwnedVorle row) {
    return app::sharing::start_sharing(a, row.vorle_id);
  };
  services->stop_serving = [](std::shared_ptr<app::RunningServing> s) {
    return app::serving::stop_serving(std::move(s));
  };
  auto settings = std::make_shared<app::serving::ServingSettings>();
  settings->bind_addr = bind_at;
  shell_app.states().manage(st);
  shell_app.states().manage(services);
  shell_app.states().manage(settings);
  shell_app.states().manage(std::make_shared<app::problems::Problems>());

  Printer printer(store, *id, print_events);
  shell_app.set_observer([&printer](const nlohmann::ordered_json& l) { printer.event(l); });

  auto start = [&] {
    rtm.block_on(app::sharing::start_sharing(shell_app, *id));
    auto slot = slot_of(*st, *id);
    if (slot.ticket) printer.link(*slot.ticket);
    return slot;
  };
  auto stop = [&] { rtm.block_on(app::busy::turn_off(shell_app, *id)); };
  auto finish = [&](int code) {
    stop();
    shell_app.set_observer(nullptr);
    rtm.shutdown();
    return code;
  };

  auto first = start();
  if (first.word != "on") {
    std::fprintf(stderr, "%s\n", first.words.empty() ? first.line.c_str() : first.words.c_str());
    return finish(1);
  }

  const nlohmann::ordered_json vorle{{"vorleId", id->to_hex()}};
  probe::InputLines input(signals);
  while (auto line = input.next()) {
    std::string command = *line;
    std::string rest;
    if (auto sp = command.find(' '); sp != std::string::npos) {
      rest = command.substr(sp + 1);
      command.resize(sp);
    }
    if (command.empty()) continue;
    if (command == "slot") {
      printer.line(one_line(slot_of(*st, *id).line));
    } else if (command == "stop") {
      stop();
      printer.line(one_line(slot_of(*st, *id).line));
    } else if (command == "start") {
      printer.line(one_line(start().line));
    } else if (command == "readers") {
      auto r = rtm.block_on(app::serving::readers_command(shell_app, vorle));
      printer.line(r ? "readers " + r->dump() : "error " + one_line(r.error()));
    } else if (command == "remove-readers") {
      auto given = vorle;
      given["reader"] = rest.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(rest);
      auto r = rtm.block_on(app::serving::remove_readers_command(shell_app, given));
      printer.line(r ? std::string("ok") : "error " + one_line(r.error()));
    } else {
      printer.line("error not a command: " + one_line(command));
    }
  }
  return finish(0);
}

probe::Registration share_reg{"share", kShareUsage, share_command};

}  // namespace
