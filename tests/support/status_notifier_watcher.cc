/*
 * Runs a Python script as a child process that plays the watcher and writes what it receives to a
 * record file. start() learns from the child's log that it is ready, and the registrations are
 * then read from the record by polling. The record's path comes from the caller and the file is
 * left in place by stop(), so a second watcher can go on with it.
 */
#include "tests/support/status_notifier_watcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace brennoak::testing {
namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::expected<std::unique_ptr<FakeWatcher>, std::string> FakeWatcher::start(
    const std::string& mode, const std::filesystem::path& record) {
  if (run_command({"/usr/bin/python3", "-c", "import dbus, gi"}).status != 0) {
    return std::unexpected("python3-dbus and python3-gi are not installed");
  }
  std::unique_ptr<FakeWatcher> w(new FakeWatcher());
  w->record_ = record;
  // Mode, pid and clock make the name new for each start, so a "ready" left by an earlier watcher
  // on the same record is not taken for this one's.
  auto log = record.string() + ".log-" + mode + "-" + std::to_string(::getpid()) + "-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  std::string script = source_path("tests/support/fake_status_notifier_watcher.py").string();
  std::vector<std::string> argv = {"/usr/bin/python3", script, mode, record.string()};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int rc = ::posix_spawn(&w->pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected("the watcher stand-in did not start");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (read_all(log).find("ready") == std::string::npos) {
    if (::waitpid(w->pid_, nullptr, WNOHANG) == w->pid_) {
      // Already reaped, so stop(), run by the destructor on this return, must find nothing to
      // signal.
      w->pid_ = -1;
      return std::unexpected("the watcher stand-in ended: " + read_all(log));
    }
    // On a timeout the return destroys w, which stops the child; the log stays in place.
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected("the watcher stand-in did not take its name: " + read_all(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::filesystem::remove(log);
  return w;
}

FakeWatcher::~FakeWatcher() { stop(); }

void FakeWatcher::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// One name a line; a record that does not exist yet reads as empty and gives no names.
std::vector<std::string> FakeWatcher::registered() const {
  std::vector<std::string> out;
  std::istringstream lines(read_all(record_));
  std::string line;
  while (std::getline(lines, line)) out.push_back(line);
  return out;
}

bool FakeWatcher::wait_for_registrations(std::size_t count) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // More names than count also end the wait, and a count of 0 returns true at once.
  while (registered().size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace brennoak::testing
