/*
 * Wraps the dispatcher already in the services with the receiving commands and fills the receiving
 * seams; it also builds the shared parts from the runtime and the store.
 */
#include "app/main/receiving_wiring.h"

#include "app/receiving/dispatch.h"
#include "app/receiving/driver.h"

namespace brennoak::app {

void wire_receiving(Services& services) {
  // Moves the present handler into the wrapper, so invoke_dispatcher must be set before this call.
  services.invoke_dispatcher = receiving::with_receiving_commands(std::move(services.invoke_dispatcher));
  receiving::fill_receiving_services(services);
}

std::shared_ptr<receiving::ReceivingParts> receiving_parts(runtime::Runtime& rt,
                                                          std::shared_ptr<core::store::StateStore> store) {
  return std::make_shared<receiving::ReceivingParts>(receiving::real_receiving_parts(rt, std::move(store)));
}

}  // namespace brennoak::app
