#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "app/main/sharing_parts.h"
#include "app/receiving/driver.h"
#include "app/receiving/holder.h"
#include "app/receiving/mod.h"
#include "app/sharing/sharing.h"
#include "app/state/state.h"
#include "tools/probe/invoke_app.h"

namespace probe::invoke_app {

namespace {
std::string pending;
bool input_ended = false;
}  // namespace

int block_stop_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  return ::signalfd(-1, &set, SFD_CLOEXEC);
}

std::optional<std::string> next_line(int signals) {
  for (;;) {
    if (auto nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    if (input_ended) {
      if (pending.empty()) return std::nullopt;
      return std::exchange(pending, {});
    }
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
    int n = ::poll(fds, signals >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (signals >= 0 && (fds[1].revents & POLLIN)) return std::nullopt;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        input_ended = true;
      } else {
        pending.append(buf, static_cast<std::size_t>(got));
      }
    }
  }
}

void manage_receiving(brennoak::shell::App& app, brennoak::runtime::Runtime& rt) {
  namespace receiving = brennoak::app::receiving;
  auto& state = app.state<brennoak::app::state::AppState>();
  app.states().manage(std::make_shared<receiving::ReceivingParts>(receiving::real_receiving_parts(rt, state.store)));
  receiving::fill_receiving_services(app.state<brennoak::app::Services>());
}

void manage_sharing(brennoak::shell::App& app) {
  brennoak::app::fill_sharing_parts(app.state<brennoak::app::Services>());
}

void start(brennoak::shell::App& app, brennoak::runtime::Runtime& rt) {
  rt.block_on(brennoak::app::sharing::startup_task(app));
}

void exit(brennoak::shell::App& app, brennoak::runtime::Runtime& rt) {
  rt.block_on(brennoak::app::sharing::stop_all_sharing(app));
  rt.block_on(brennoak::app::receiving::stop_all_receivers(app.state<brennoak::app::receiving::Receivers>()));
}

}  // namespace probe::invoke_app
