// brennoak-probe tray [ROWS]: the application's tray (tray state, tray object with the stored
// icons, menu, click handler and action thread with its waits) and the tray service on the
// session bus, with a stand-in for the window, drive and sharing operations that prints one line
// per call. Input lines "rows ROWS" and "active true|false" change the state; each is answered
// "updated" once announced.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/tray/linux.h"
#include "app/tray/mod.h"
#include "app/windows/windows.h"
#include "platform/log/log.h"
#include "tools/probe/probe.h"
#include "tray_service/lib.h"

namespace {

namespace tray = brennoak::app::tray;
namespace linux_tray = brennoak::app::tray::linux;
using brennoak::app::AppError;
using brennoak::core::VorleId;

const char* kUsage = "tray [ROWS]";

// Lines come from the main thread as well as from the threads that call the ports. The lock keeps
// each line whole, and the flush lets a script reading through a pipe see it at once.
std::mutex out_mutex;
void say(const std::string& line) {
  std::lock_guard l(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// All or nothing: one bad row rejects the whole text, so the caller never applies part of a list.
// An empty array is valid and gives no rows.
std::expected<std::vector<linux_tray::TrayRow>, std::string> parse_rows(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::unexpected(std::string("ROWS is not a JSON array"));
  std::vector<linux_tray::TrayRow> rows;
  for (const auto& r : j) {
    if (!r.is_object() || !r.contains("name") || !r["name"].is_string() || !r.contains("vorleId") ||
        !r["vorleId"].is_string()) {
      return std::unexpected(std::string("a row needs a name and a vorleId"));
    }
    auto id = VorleId::from_hex(r["vorleId"].get<std::string>());
    // Both conditions count: the text must decode, and it must be exactly 64 characters long.
    if (!id || r["vorleId"].get<std::string>().size() != 64) {
      return std::unexpected(std::string("a vorleId is 64 hexadecimal digits"));
    }
    linux_tray::TrayRow row;
    row.name = r["name"].get<std::string>();
    row.vorle_id = *id;
    // busy is optional text, and a value that is not a string is ignored. is_busy asks only
    // whether it is present, so even an empty string makes the row busy.
    if (r.contains("busy") && r["busy"].is_string()) row.busy = r["busy"].get<std::string>();
    row.mounted = r.value("mounted", false);
    row.sharing = r.value("sharing", false);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The application's operations, answered from the rows; every call that acts prints its line.
class ProbePorts final : public tray::TrayPorts {
 public:
  // Only a reference is kept, so the runtime must outlive the ports; tray_command declares it
  // first for that reason.
  explicit ProbePorts(brennoak::runtime::Runtime& rt) : rt_(rt) {}

  brennoak::runtime::Runtime& runtime() override { return rt_; }
  // Null until a tray is registered. The caller gets its own shared pointer and uses it after the
  // lock is released.
  std::shared_ptr<linux_tray::LinuxTray> linux_tray() override {
    std::lock_guard l(mu_);
    return tray_;
  }
  // The first registration wins. A later call drops its argument and gets the earlier tray back,
  // so callers must go on with the returned pointer and not with the one they passed.
  std::shared_ptr<linux_tray::LinuxTray> register_linux_tray(
      std::shared_ptr<linux_tray::LinuxTray> t) override {
    std::lock_guard l(mu_);
    if (!tray_) tray_ = std::move(t);
    return tray_;
  }
  tray::Clock::time_point now() override { return tray::Clock::now(); }
  // A real wait that blocks the calling thread, so the delays of the code under test pass in real
  // time.
  void sleep_for(tray::Clock::duration d) override { std::this_thread::sleep_for(d); }
  void remember_activation_token(std::string token) override {
    // Printed first, because the next line moves the token away.
    say("remember_activation_token " + token);
    activation_.record(std::move(token));
  }
  bool token_fresh_since(tray::Clock::time_point since) override {
    return activation_.fresh_since(since);
  }
  bool keys_waiting() override { return false; }
  void show_main_window() override {
    (void)activation_.take();
    say("show_main_window");
  }
  // The probe pretends that just one window exists, "main", and window_has_focus reports that one
  // as focused.
  bool has_window(const std::string& label) override { return label == "main"; }
  std::expected<bool, std::string> window_has_focus(const std::string& label) override {
    return label == "main";
  }
  // There is no share window to bring forward, so the answer is false for every id.
  bool bring_share_window_forward(const VorleId&) override { return false; }
  std::expected<void, AppError> open_share_window(const VorleId& id,
                                                  const std::string& name) override {
    say("open_share_window " + id.to_hex() + " " + name);
    return {};
  }
  // An id asks about stopping that vorle and prints "stop" with its hex; no id means quitting the
  // application.
  std::expected<void, AppError> open_confirm_window(const std::optional<VorleId>& stop) override {
    say(stop ? "open_confirm_window stop " + stop->to_hex() : "open_confirm_window quit");
    return {};
  }
  std::expected<void, AppError> emit(const std::string& event, bool to_main) override {
    say("emit " + event + (to_main ? " main" : " all"));
    return {};
  }
  // The folder returned is no real path but the id's hex text. has_bookmark turns that text back
  // into an id to find the row, so the two must change together.
  std::expected<tray::VorleFolder, AppError> find_owned_vorle(const VorleId& id) override {
    auto row = row_of(id);
    if (!row) return std::unexpected(AppError("that vorle is not on this device any more"));
    return tray::VorleFolder{row->name, id.to_hex()};
  }
  // The id is taken by value because a coroutine keeps its parameters in its own frame; a
  // reference could dangle after a suspension. An id without a row counts as not busy.
  brennoak::runtime::Task<bool> is_busy(VorleId id) override {
    auto row = row_of(id);
    co_return row && row->busy.has_value();
  }
  brennoak::runtime::Task<std::expected<tray::VorleFolder, AppError>> core_blocking_vorle(
      VorleId id) override {
    co_return find_owned_vorle(id);
  }
  // Prints the request and reports success but leaves the row's sharing flag alone. Rows change
  // only through "rows" input, so a test that wants to see the result must send the new rows
  // itself.
  brennoak::runtime::Task<std::expected<void, AppError>> core_blocking_sharing(
      VorleId id, bool wanted) override {
    say("core_blocking_sharing " + id.to_hex() + (wanted ? " true" : " false"));
    co_return std::expected<void, AppError>{};
  }
  std::string window_text_for_error(const AppError& e) override { return e.chain_text(); }
  void show_problem(const VorleId& id, const std::string& text) override {
    say("show_problem " + id.to_hex() + " " + text);
  }
  bool has_bookmark(const std::filesystem::path& folder) override {
    auto id = VorleId::from_hex(folder.string());
    // A folder whose name is not an id, or whose id has no row, has no bookmark. Otherwise the
    // row's mounted flag is the answer.
    auto row = id ? row_of(*id) : std::nullopt;
    return row && row->mounted;
  }
  // Leaves the mounted flag as it was, so has_bookmark goes on answering true until new rows
  // arrive.
  std::expected<void, AppError> remove_bookmarks(const std::filesystem::path& folder) override {
    say("remove_bookmarks " + folder.string());
    return {};
  }
  void spawn_mount(const VorleId& id) override { say("spawn_mount " + id.to_hex()); }
  brennoak::runtime::Task<void> start_sharing(VorleId id) override {
    say("start_sharing " + id.to_hex());
    co_return;
  }
  brennoak::runtime::Task<void> refresh_tray() override {
    say("refresh_tray");
    co_return;
  }

 private:
  // Must not be called with mu_ held: linux_tray() locks it, and a std::mutex cannot be locked
  // twice by one thread. The row is returned as a copy, independent of the snapshot it came from.
  std::optional<linux_tray::TrayRow> row_of(const VorleId& id) {
    auto t = linux_tray();
    if (!t) return std::nullopt;
    for (const auto& r : t->snapshot().rows) {
      if (r.vorle_id == id) return r;
    }
    return std::nullopt;
  }

  brennoak::runtime::Runtime& rt_;
  // Guards tray_, which is set on the main thread and may be read from others.
  std::mutex mu_;
  std::shared_ptr<linux_tray::LinuxTray> tray_;
  brennoak::app::windows::Activation activation_;
};

// Sends an update that changes nothing and waits for it, which makes it a marker in the service's
// queue. The outcome is ignored, so "updated" is printed even if the update could not be
// delivered.
brennoak::runtime::Task<void> announced(brennoak::tray_service::TrayHandle handle) {
  auto nothing = [](brennoak::tray_service::TrayObject&) { return 0; };
  (void)co_await handle.update(nothing);
}

// Order matters here: the rows are checked before anything starts, the runtime exists before the
// ports that refer to it, and the tray object is built before the service that takes it over. The
// command then answers input until end of file and returns 0.
int tray_command(std::span<const std::string> args) {
  if (args.size() > 1) return probe::usage(kUsage);
  auto first = parse_rows(args.empty() ? "[]" : args[0]);
  if (!first) return probe::fail(first.error());
  if (auto r = brennoak::log::init(); !r) return probe::fail(r.error().message());
  auto rt = brennoak::runtime::Runtime::build({.workers = 2, .thread_name = "tray"});
  if (!rt) return probe::fail(rt.error().message());
  auto ports = std::make_shared<ProbePorts>(**rt);
  std::shared_ptr<tray::TrayPorts> app = ports;
  // The state is registered and filled before the service starts, so its first layout has them.
  auto state = app->register_linux_tray(std::make_shared<linux_tray::LinuxTray>());
  linux_tray::set_tray_rows(app, std::move(*first));
  auto idle = linux_tray::idle_icons();
  auto active = linux_tray::active_icons();
  auto object = std::make_unique<linux_tray::AppTray>(app, std::move(idle), std::move(active));
  // Wrapped for block_on, which needs a value it can make empty.
  using Started = std::optional<std::expected<brennoak::tray_service::TrayHandle,
                                              brennoak::tray_service::TrayServiceError>>;
  // The runtime and the tray are parameters and not captures: captures live in the lambda object,
  // while parameters are moved into the coroutine's frame and last as long as it does.
  auto start = [](brennoak::runtime::Runtime* r, std::unique_ptr<linux_tray::AppTray> t)
      -> brennoak::runtime::Task<Started> {
    auto task = brennoak::tray_service::spawn_tray_service(*r, std::move(t));
    co_return co_await std::move(task);
  };
  Started outcome = (*rt)->block_on(start(rt->get(), std::move(object)));
  // The first * opens the optional, which always holds a value here because the coroutine returns
  // one; what is tested is the expected inside it.
  if (!*outcome) {
    std::fprintf(stderr, "%s\n", outcome->error().message().c_str());
    std::fflush(stderr);
    return 1;
  }
  brennoak::tray_service::TrayHandle handle = std::move(**outcome);
  // The handle is stored before the update is spawned, since spawn_tray_update is given only app
  // to reach it through.
  state->set_handle(handle);
  linux_tray::spawn_tray_update(app);
  // Tells the script which bus name to look for. The counter gives the next number, so one less is
  // this service's: with pid 4242 and next number 2 the line ends in "-4242-1".
  say("name org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
      std::to_string(brennoak::tray_service::next_service_number() - 1));
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.starts_with("rows ")) {
      // "rows " is five characters, so "rows []" leaves "[]". Bad rows are reported on the error
      // output, the old ones stay, and no "updated" follows.
      auto rows = parse_rows(line.substr(5));
      if (!rows) {
        std::fprintf(stderr, "%s\n", rows.error().c_str());
        continue;
      }
      linux_tray::set_tray_rows(app, std::move(*rows));
    } else if (line == "active true" || line == "active false") {
      // The condition above lets only two texts through, so anything that is not "active true"
      // here is "active false".
      linux_tray::set_tray_active(app, line == "active true");
    } else {
      std::fprintf(stderr, "unknown input: %s\n", line.c_str());
      // Skips the "updated" answer, so a script must not wait for one after a line that was
      // refused.
      continue;
    }
    // The service serves updates one after another: once this one has announced, the change
    // has gone out (through it, or through the update the change spawned itself).
    (*rt)->block_on(announced(handle));
    say("updated");
  }
  return 0;
}

// Constructing this object at program start registers the command; nothing in the file calls
// tray_command directly.
probe::Registration tray_cmd{"tray", kUsage, tray_command};

}  // namespace
