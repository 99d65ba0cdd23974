#include "tests/support/system_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace brennoak::testing {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Returns the child's pid, or -1 when it could not be started. argv[0] must be a full path,
// because posix_spawn does not search PATH. The file actions run in order: output 1 has to be
// opened on the log before 2 is made a copy of it.
pid_t spawn_logged(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// For processes that are not our children, which waitpid cannot report on. A missing stat file
// means the process has ended; state Z means it has ended but its parent has not collected it yet.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The program name stands in parentheses and may itself hold spaces or parentheses, so the last
  // one is sought. In "4242 (dbus-daemon) Z 1" it is at 17 and the state letter at 19.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

void stop_pid(pid_t pid, bool is_child) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // 200 rounds of 10 ms give the process about two seconds to end by itself before SIGKILL.
  for (int i = 0; i < 200; ++i) {
    if (is_child ? ::waitpid(pid, nullptr, WNOHANG) == pid : gone(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  if (is_child) ::waitpid(pid, nullptr, 0);
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

PrivateSystemBus::PrivateSystemBus() {
  if (!have_program("dbus-daemon")) {
    why_ = "dbus-daemon is not installed";
    return;
  }
  auto config = dir_.path() / "bus.conf";
  {
    // The inner block closes the stream, and so flushes the file, before the daemon reads it. With
    // unix:dir the daemon picks the socket name itself, so the address is known only once it
    // prints it.
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << dir_.path().string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
  }
  // With --fork the command returns while the daemon runs on, no longer our child. That is why its
  // pid must be printed, and why the destructor stops it with is_child false.
  auto r = run_command({"dbus-daemon", "--config-file=" + config.string(), "--fork",
                        "--print-address=1", "--print-pid=1", "--nosyslog"});
  std::istringstream lines(r.out);
  std::string pid_text;
  std::getline(lines, address_);
  std::getline(lines, pid_text);
  if (r.status != 0 || address_.empty() || pid_text.empty()) {
    why_ = "dbus-daemon did not start: " + r.err;
    return;
  }
  bus_pid_ = static_cast<pid_t>(std::stol(pid_text));
  // Copied into a string before setenv replaces the value that v points to.
  if (const char* v = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_ = v;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

// The folder is a member, so it is removed only after this body has stopped both processes. The
// variable is unset only if the constructor got as far as setting it.
PrivateSystemBus::~PrivateSystemBus() {
  stop_pid(logind_pid_, true);
  stop_pid(bus_pid_, false);
  if (saved_) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
  } else if (ok()) {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

std::string PrivateSystemBus::start_logind(const std::string& mode) {
  if (!ok()) return why_;
  if (::access(kPython, X_OK) != 0) return "python3 is not installed";
  auto check = run_command({kPython, "-c", "import dbus, dbus.service, gi.repository.GLib"});
  if (check.status != 0) return "python3-dbus and python3-gi are not installed";
  std::filesystem::path script = source_path("tests/support/fake_logind.py");
  if (!std::filesystem::exists(script)) return "cannot find " + script.string();
  auto events = dir_.path() / "logind.jsonl";
  logind_pid_ = spawn_logged({kPython, script.string(), mode, events.string()},
                             dir_.path() / "logind.log");
  if (logind_pid_ <= 0) return "cannot start the logind stand-in";
  for (int i = 0; i < 1000; ++i) {
    if (read_all(events).find("\"ready\"") != std::string::npos) return {};
    if (::waitpid(logind_pid_, nullptr, WNOHANG) == logind_pid_) {
      // The pid has just been collected, so it is forgotten; otherwise the destructor would signal
      // a number that may by then belong to another process.
      logind_pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "the logind stand-in did not start: " + read_all(dir_.path() / "logind.log");
}

std::vector<nlohmann::json> PrivateSystemBus::events() const {
  std::vector<nlohmann::json> out;
  std::istringstream lines(read_all(dir_.path() / "logind.jsonl"));
  std::string line;
  while (std::getline(lines, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    // A last line caught half written does not parse and is left out; a later call reads the file
    // afresh and finds it whole.
    if (j.is_discarded() || j.value("event", "") == "ready") continue;
    out.push_back(std::move(j));
  }
  return out;
}

std::size_t PrivateSystemBus::count(const std::string& event) const {
  std::size_t n = 0;
  for (const auto& e : events()) n += e.value("event", "") == event;
  return n;
}

// Satisfied by n events or more, counted from the start of the file and not from this call.
bool PrivateSystemBus::wait_for(const std::string& event, std::size_t n,
                                std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (count(event) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the deadline, so even a limit of zero checks once.
  return count(event) >= n;
}

}  // namespace brennoak::testing
