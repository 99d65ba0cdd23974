#include "tests/support/secret_service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace brennoak::testing {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Starts a program in the background with its output into a log file; answers its pid.
pid_t spawn_background(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Standard error follows standard output into the log, which is what the caller quotes when the
  // start fails.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// A process that is gone, or a zombie that nobody of ours will reap.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The command name stands in parentheses and may itself hold spaces or a ')', so the last ')' is
  // the one that counts: in "42 (a) b) Z 1" it is followed by a space and then the state letter,
  // two places on.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Asks with SIGTERM, polls 200 times 10 ms apart (about 2 seconds), then sends SIGKILL. is_child
// picks how the end is noticed: waitpid works only on our own children, so the bus daemon, which
// forked itself away, is watched through /proc instead. A pid of -1, meaning nothing was started,
// returns at once.
void stop_pid(pid_t pid, bool is_child) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (is_child) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    } else if (gone(pid)) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  if (is_child) ::waitpid(pid, nullptr, 0);
}

}  // namespace

FakeSecretServiceBus::FakeSecretServiceBus() {
  // GLib keeps the first session-bus connection of a process for good, so a second private bus
  // in one process would be talked to through the first one's dead connection.
  static int buses_in_process = 0;
  if (++buses_in_process > 1) {
    why_ = "only one private session bus per process (GLib keeps its first connection); run "
           "one test per process, as ctest does";
    return;
  }
  if (!have_program("dbus-daemon") || !have_program("dbus-send")) {
    why_ = "dbus-daemon and dbus-send are not installed";
    return;
  }
  home_ = dir_.path() / "home";
  std::filesystem::create_directories(home_ / ".local/share");
  std::filesystem::create_directories(dir_.path() / "run");
  ::chmod((dir_.path() / "run").c_str(), 0700);
  auto config = dir_.path() / "bus.conf";
  {
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << dir_.path().string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
  }
  // With --fork the command returns while the daemon runs on, so the daemon's pid is known only
  // from what it prints: the address on the first line, the pid on the second.
  auto r = run_command({"dbus-daemon", "--config-file=" + config.string(), "--fork",
                        "--print-address=1", "--print-pid=1"});
  std::istringstream lines(r.out);
  std::string pid_text;
  std::getline(lines, address_);
  std::getline(lines, pid_text);
  if (r.status != 0 || address_.empty() || pid_text.empty()) {
    why_ = "dbus-daemon did not start: " + r.err;
    return;
  }
  bus_pid_ = static_cast<pid_t>(std::stol(pid_text));
  // Saved only once the bus is up: after an earlier return the list is empty and the destructor
  // leaves the environment alone.
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
    saved_env_.emplace_back(name, get_env(name));
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir_.path() / "run").c_str(), 1);
}

FakeSecretServiceBus::~FakeSecretServiceBus() {
  stop_secret_service();
  stop_pid(bus_pid_, false);
  for (const auto& [name, value] : saved_env_) {
    // No value means the variable was unset before, which differs from set but empty.
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

// The call fails while the name has no owner, and a successful reply carries the owner's pid as a
// uint32. Up to 500 tries with 20 ms pauses allow about 10 seconds, plus the time the commands
// take.
std::string FakeSecretServiceBus::wait_for_secrets_owner() {
  for (int i = 0; i < 500; ++i) {
    auto r = run_command({"dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
                          "/", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                          "string:org.freedesktop.secrets"});
    auto at = r.out.find("uint32 ");
    if (r.status == 0 && at != std::string::npos) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "no Secret Service appeared on the private bus";
}

std::string FakeSecretServiceBus::start_fake_secret_service(const std::string& mode,
                                                  const std::string& preload) {
  if (!ok()) return why_;
  if (::access(kPython, X_OK) != 0) return "python3 is not installed";
  auto check = run_command({kPython, "-c", "import dbus, dbus.service, gi.repository.GLib"});
  if (check.status != 0) return "python3-dbus and python3-gi are not installed";
  // Beside this file in the source tree the tests were built from.
  std::filesystem::path script = source_path("tests/support/fake_secret_service.py");
  if (!std::filesystem::exists(script)) return "cannot find " + script.string();
  std::vector<std::string> argv = {kPython, script.string(), mode,
                                   (dir_.path() / "fake.json").string()};
  if (!preload.empty()) argv.push_back(preload);
  pid_t pid = spawn_background(argv, dir_.path() / "fake.log");
  if (pid <= 0) return "cannot start the fake Secret Service";
  // Stored before the wait, so a fake that does not claim its name in time is still stopped later
  // by stop_secret_service() or the destructor.
  service_pid_ = pid;
  if (auto why = wait_for_secrets_owner(); !why.empty()) {
    std::ifstream log(dir_.path() / "fake.log");
    std::stringstream text;
    text << log.rdbuf();
    return why + ": " + trim(text.str());
  }
  return {};
}

std::string FakeSecretServiceBus::fake_state() const {
  std::ifstream in(dir_.path() / "fake.json");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Setting the pid back to -1 makes a second call, such as the destructor's, do nothing.
void FakeSecretServiceBus::stop_secret_service() {
  stop_pid(service_pid_, true);
  service_pid_ = -1;
}

}  // namespace brennoak::testing
