// Receiving in the application: its page commands in front of the window's dispatcher, its
// start-up seams, and the managed parts its runners use.
#pragma once

#include <memory>

#include "app/receiving/mod.h"
#include "app/seams/seams.h"
#include "core/store/sqlite/state_store.h"
#include "platform/runtime/runtime.h"

namespace brennoak::app {

void wire_receiving(Services& services);
std::shared_ptr<receiving::ReceivingParts> receiving_parts(runtime::Runtime& rt,
                                                          std::shared_ptr<core::store::StateStore> store);

}  // namespace brennoak::app
