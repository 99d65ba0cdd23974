/*
 * Starts desktop services as real processes for the length of a test and points this process's
 * environment at them. PrivateSessionBus::start() comes first; start_secret_service() then runs
 * the keyring against that bus, because the child inherits the address just set with setenv.
 * XvfbDisplay is independent and learns its display number from the server through a pipe. Each
 * start() hands back an owning pointer whose destructor ends the processes, or a text that says
 * why there is none.
 */
#include "tests/support/session_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace brennoak::testing {
namespace {

// had tells an unset variable from an empty one, so that restore_env can unset it again; old is
// left untouched when there was no value.
void save_env(const char* name, std::string& old, bool& had) {
  const char* v = std::getenv(name);
  had = v != nullptr;
  if (v) old = v;
}
void restore_env(const char* name, const std::string& old, bool had) {
  if (had) {
    setenv(name, old.c_str(), 1);
  } else {
    unsetenv(name);
  }
}

// Starts argv with standard input read from `input` and both outputs in `log`; -1 when it
// could not be started.
pid_t spawn_with_input(const std::vector<std::string>& argv, const std::filesystem::path& input,
                       const std::filesystem::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// SIGTERM, then SIGKILL if it has not gone within five seconds; reaps it.
void stop_child(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    // waitpid answers 0 only while the child still runs; its pid means reaped and -1 means there
    // is no such child, and both end the wait.
    if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
    ::usleep(10'000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

std::expected<std::unique_ptr<PrivateSessionBus>, std::string> PrivateSessionBus::start() {
  if (!have_program("dbus-daemon")) return std::unexpected("dbus-daemon is not installed");
  std::unique_ptr<PrivateSessionBus> bus(new PrivateSessionBus());
  auto socket = bus->dir_.path() / "bus";
  auto r = run_command({"dbus-daemon", "--session", "--address=unix:path=" + socket.string(),
                        "--fork", "--print-address=1", "--print-pid=1", "--nosyslog"});
  if (r.status != 0) return std::unexpected("dbus-daemon did not start: " + r.err);
  std::istringstream lines(r.out);
  std::string pid_line;
  std::getline(lines, bus->address_);
  std::getline(lines, pid_line);
  // atoi gives 0 for an empty or non-numeric line, which the check below turns into an error; a
  // pid of 0 would make kill() signal our whole process group.
  bus->bus_pid_ = static_cast<pid_t>(std::atoi(pid_line.c_str()));
  if (bus->address_.empty() || bus->bus_pid_ <= 0) {
    return std::unexpected("dbus-daemon printed no address: " + r.out);
  }
  save_env("DBUS_SESSION_BUS_ADDRESS", bus->old_address_, bus->had_address_);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus->address_.c_str(), 1);
  return bus;
}

std::expected<void, std::string> PrivateSessionBus::start_secret_service() {
  if (!have_program("gnome-keyring-daemon")) {
    return std::unexpected("gnome-keyring-daemon is not installed");
  }
  auto home = dir_.path() / "home";
  auto data = dir_.path() / "data";
  auto runtime = dir_.path() / "run";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(runtime);
  // The XDG rules want the runtime folder open to its owner only, mode 0700.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  save_env("HOME", old_home_, had_home_);
  save_env("XDG_DATA_HOME", old_data_home_, had_data_home_);
  save_env("XDG_RUNTIME_DIR", old_runtime_, had_runtime_);
  // Tells the destructor that these three were saved; without it, a bus that never ran a keyring
  // would unset them.
  secret_env_saved_ = true;
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // With an empty password the daemon would ask a prompter and fail. It runs in the
  // foreground as our child, so it is stopped by its pid and nothing else is touched.
  auto password = dir_.path() / "password";
  // The temporary stream is closed at the end of this statement, so the password is in the file
  // before the daemon gets it as standard input.
  std::ofstream(password) << "pw";
  auto log = dir_.path() / "keyring.log";
  keyring_pid_ = spawn_with_input({"gnome-keyring-daemon", "--foreground", "--unlock",
                                   "--components=secrets",
                                   "--control-directory=" + (runtime / "keyring").string()},
                                  password, log);
  if (keyring_pid_ <= 0) return std::unexpected("gnome-keyring-daemon did not start");
  // The daemon may answer before it owns its name on the bus; wait until it does.
  for (int i = 0; i < 100; ++i) {
    // Asked up to 100 times with 50 ms pauses, so about 5 seconds besides the time dbus-send
    // takes.
    auto owned = run_command({"dbus-send", "--session", "--print-reply",
                              "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
    if (owned.status == 0 && owned.out.find("boolean true") != std::string::npos) return {};
    // An early exit is reaped here, and the pid is cleared so that the destructor does not signal
    // a number the system may have given to another process.
    if (::waitpid(keyring_pid_, nullptr, WNOHANG) == keyring_pid_) {
      keyring_pid_ = -1;
      return std::unexpected("gnome-keyring-daemon did not start: " + read_file(log));
    }
    ::usleep(50'000);
  }
  return std::unexpected("the Secret Service did not appear on the private bus");
}

PrivateSessionBus::~PrivateSessionBus() {
  if (keyring_pid_ > 0) stop_child(keyring_pid_);
  if (secret_env_saved_) {
    restore_env("HOME", old_home_, had_home_);
    restore_env("XDG_DATA_HOME", old_data_home_, had_data_home_);
    restore_env("XDG_RUNTIME_DIR", old_runtime_, had_runtime_);
  }
  // Signalled but not waited for: --fork detached the daemon, so it is not our child.
  if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
  restore_env("DBUS_SESSION_BUS_ADDRESS", old_address_, had_address_);
}

std::expected<std::unique_ptr<XvfbDisplay>, std::string> XvfbDisplay::start() {
  if (!have_program("Xvfb")) return std::unexpected("Xvfb is not installed");
  int fds[2];
  if (::pipe(fds) != 0) return std::unexpected("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Xvfb writes the number of the display it chose to descriptor 3, as -displayfd asks.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // -noreset: a reset when the last client leaves drops connections being set up meanwhile.
  const char* argv[] = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0",
                        "1280x1024x24", nullptr};
  pid_t pid;
  int rc = ::posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::unexpected("Xvfb did not start");
  }
  // The parent's write end is closed by now, so the read ends when Xvfb exits without answering,
  // and number stays empty instead of the loop hanging. An answer of "99" and a newline becomes
  // the display ":99".
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  // No XvfbDisplay owns the pid yet, so this path has to stop and reap the server itself.
  if (number.empty()) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected("Xvfb named no display");
  }
  std::unique_ptr<XvfbDisplay> x(new XvfbDisplay());
  x->pid_ = pid;
  x->display_ = ":" + number;
  const char* old = std::getenv("DISPLAY");
  x->had_display_ = old != nullptr;
  if (old) x->old_display_ = old;
  setenv("DISPLAY", x->display_.c_str(), 1);
  return x;
}

XvfbDisplay::~XvfbDisplay() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (had_display_) {
    setenv("DISPLAY", old_display_.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

}  // namespace brennoak::testing
