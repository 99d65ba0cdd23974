/*
 * Carries a whole-application run in steps that share no globals and meet in the app's managed
 * states. AppState and Services must therefore be managed before the receiving and sharing parts
 * are filled in, and Receivers before exit. Start-up and exit block the calling thread until their
 * tasks end; exit stops sharing first, then the receivers.
 */
#include <signal.h>
#include <sys/signalfd.h>


#include "app/main/sharing_parts.h"
#include "app/receiving/driver.h"
#include "app/receiving/holder.h"
#include "app/receiving/mod.h"
#include "app/sharing/sharing.h"
#include "app/state/state.h"
#include "tools/probe/invoke_app.h"

namespace probe::invoke_app {

int block_stop_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // A signalfd reports only signals that are blocked, and threads started later inherit this mask.
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  return ::signalfd(-1, &set, SFD_CLOEXEC);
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
