/*
 * Gives tests a temporary folder of their own, finds built programs and source files, and runs
 * commands with their outputs captured. The folder lives as long as its TempDir object. The path
 * helpers read the environment on each call and do not check that the result exists. run_command
 * starts the child on three pipes, serves them from one poll loop until all are closed, and only
 * then collects the exit status.
 */
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace brennoak::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "brennoak-test-XXXXXX").string();
  // mkdtemp writes the chosen letters over the X's in place, so the template has to be a
  // modifiable string. If this throws, the destructor does not run, and there is no folder to
  // remove.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overloads keep exceptions out of the destructor. An error ends the walk early,
  // but remove_all is still tried.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so links are ruled out: changing permissions through one would
    // alter a folder outside the tree. The change comes before the iterator's next step, which is
    // when it opens this folder.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path bin_path(const std::string& name) {
  const char* dir = std::getenv("BRENNOAK_BIN_DIR");
  // Without the variable the path is relative to the working folder.
  return std::filesystem::path(dir ? dir : "build/bin") / name;
}

std::filesystem::path source_path(const std::string& relative) {
  const char* dir = std::getenv("BRENNOAK_SOURCE_DIR");
  return std::filesystem::path(dir ? dir : ".") / relative;
}

bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p = path;
  std::size_t start = 0;
  // With "/usr/bin:/bin" (13 characters) start goes 0, 9, 14 and the loop ends. The <= also lets
  // an empty last entry through; an empty entry stands for the working folder.
  while (start <= p.size()) {
    auto end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    auto candidate = std::filesystem::path(p.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Returns once both outputs reach end of file and the child has ended. A program that leaves a
// process in the background must therefore have that process let go of both outputs, or this call
// keeps waiting.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& input) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; dup2 clears the flag on the copies at
  // 0, 1 and 2.
  if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The child's ends are closed next in the parent as well. While the parent held a write end, its
  // own reads would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  CommandResult result;
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    result.err = "spawn failed";
    return result;
  }
  std::size_t written = 0;
  if (input.empty()) {
    ::close(in_pipe[1]);
    // poll skips negative descriptors, so -1 marks a pipe as finished, here and in the loop below.
    in_pipe[1] = -1;
  }
  pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_pipe[1], POLLOUT, 0}};
  int open_reads = 2;
  char buf[65536];
  while (open_reads > 0 || fds[2].fd >= 0) {
    if (::poll(fds, 3, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up is handled by reading too: data still in the pipe comes out first, and a read of
      // 0 then closes it.
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open_reads;
        } else {
          (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
        }
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(fds[2].fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A failed write means that the child has stopped reading; the rest of the input is dropped
      // and its outputs are still collected.
      if (n <= 0 || written == input.size()) {
        ::close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, the same status as one that was never started; in the
  // latter case err says "spawn failed".
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace brennoak::testing
