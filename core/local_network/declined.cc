/*
 * Keeps one flag for the whole process in a watch channel that is created, holding false, on first
 * use; readers subscribe to the same sender that the setter updates.
 */
#include "core/local_network/declined.h"

namespace brennoak::core {

namespace {
runtime::WatchSender<bool>& declined_value() {
  // Never destroyed: watchers may outlive main's locals.
  static auto* sender = new runtime::WatchSender<bool>(runtime::watch<bool>(false).first);
  return *sender;
}
}  // namespace

runtime::WatchReceiver<bool> local_network_declined() { return declined_value().subscribe(); }

void note_local_network_declined(bool declined) {
  declined_value().send_if_modified([&](bool& v) {
    if (v == declined) return false;
    v = declined;
    return true;
  });
}

}  // namespace brennoak::core
