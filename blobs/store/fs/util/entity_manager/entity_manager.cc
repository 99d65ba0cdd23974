/*
 * Names shutdown causes and writes the log records for the manager's templates: a full inbox is a
 * warning, the rest are errors.
 */
#include "blobs/store/fs/util/entity_manager/entity_manager.h"

#include "platform/log/log.h"

namespace brennoak::blobs::fs::entity_manager {

std::string_view debug_name(ShutdownCause cause) {
  switch (cause) {
    case ShutdownCause::Idle:
      return "Idle";
    case ShutdownCause::Soft:
      return "Soft";
    case ShutdownCause::Drop:
      return "Drop";
  }
  // Reached only by a value outside the enumerators, which then reads as Drop.
  return "Drop";
}

void log_inbox_full(const Hash& id) {
  log::warn(kLogTarget, "Entity actor inbox is full, cannot send command to entity actor " +
                            debug_string(id) + ".");
}

void log_inbox_closed(const Hash& id) {
  log::error(kLogTarget, "Entity actor inbox is closed, cannot send command to entity actor " +
                             debug_string(id) + ".");
}

// Adds no spaces around the id: before must end with its own, and a non-empty after must begin
// with one.
void log_manager_error(std::string_view before, const Hash& id, std::string_view after) {
  std::string text(before);
  text += debug_string(id);
  text += after;
  log::error(kLogTarget, text);
}

}  // namespace brennoak::blobs::fs::entity_manager
