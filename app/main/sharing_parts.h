// The sharing service's and the tray's parts of the application's seams.
#pragma once

#include "app/seams/seams.h"

namespace brennoak::app {

// Fills start_sharing, stop_serving, refresh_tray, refresh_loop, finish_waiting_work (with the
// forgets of received vorles), spawn_mount and the tray's start. After open_keys is set.
void fill_sharing_parts(Services& services);

}  // namespace brennoak::app
