// The process-wide local-network-declined value: true while the system refuses this program
// access to the local network, as the peer transport last found. A watched value; any thread.
#pragma once

#include "platform/runtime/watch.h"

namespace brennoak::core {

// A reader of the value; woken at each change.
runtime::WatchReceiver<bool> local_network_declined();
// Sets the value; watchers are woken only when it changes.
void note_local_network_declined(bool declined);

}  // namespace brennoak::core
