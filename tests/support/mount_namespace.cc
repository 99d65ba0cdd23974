/*
 * Forks, moves the child into its own mount namespace, runs the body there and carries its text
 * back through a pipe, with exit code 77 kept for a refusal by the machine.
 */
#include "tests/support/mount_namespace.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace brennoak::testing {

std::optional<std::string> in_private_mount_namespace(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(pipe_fds[0]);
    auto answer = [&](const std::string& text, int code) {
      (void)!::write(pipe_fds[1], text.data(), text.size());
      ::_exit(code);
    };
    // Read before unshare: in a new user namespace without a mapping these calls answer the
    // overflow ids.
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWNS) != 0) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) answer("unshare refused", 77);
      // An unprivileged process may write gid_map only after setgroups is denied.
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
      std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    // The new namespace copies shared propagation, so without this step the body's mounts could
    // spread back to the machine's.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      answer("making mounts private refused", 77);
    }
    std::string result = body();
    answer(result, result.empty() ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
  if (!WIFEXITED(status)) return "the child did not exit";
  return text;
}

}  // namespace brennoak::testing
