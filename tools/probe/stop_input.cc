/*
 * Lets a command wait for input lines and stop signals at once. The signals are blocked and turned
 * into a readable descriptor, which InputLines polls beside standard input.
 */
#include "tools/probe/stop_input.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace probe {

int stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // The signals must be blocked, or their default action would end the process before the
  // descriptor is read.
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  return ::signalfd(-1, &set, SFD_CLOEXEC);
}

// Complete lines already in the buffer are handed out before the next poll, even after a stop
// signal. The signal is never read from its descriptor, so later polls see it again.
std::optional<std::string> InputLines::next() {
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (ended_) {
      if (buffer_.empty()) return std::nullopt;
      // Input that ended without a newline still gives its last line, once; the exchange empties
      // the buffer.
      return std::exchange(buffer_, {});
    }
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals_, POLLIN, 0}};
    int n = ::poll(fds, signals_ >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (signals_ >= 0 && (fds[1].revents & POLLIN)) return std::nullopt;
    // Hang-up and error also lead to read, whose result of 0 or less marks the end.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      char buf[4096];
      ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ended_ = true;
      } else {
        buffer_.append(buf, static_cast<std::size_t>(got));
      }
    }
  }
}

}  // namespace probe
