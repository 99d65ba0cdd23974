/*
 * Forks a child that takes an exclusive flock on the path and sleeps until the destructor kills
 * and reaps it; one byte through a pipe tells the parent to go on.
 */
#include "tests/support/lock_holder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brennoak::testing {

LockHolder::LockHolder(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Opened after the fork, so only the child has this open file description and its death frees
    // the lock.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ::flock(fd, LOCK_EX);
    char c = 1;
    (void)::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  (void)::read(ready[0], &c, 1);
  ::close(ready[0]);
  ::close(ready[1]);
}

LockHolder::~LockHolder() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace brennoak::testing
