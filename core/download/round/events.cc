/*
 * Answers each download event with stop or go on, and keeps the room claim in step on the way.
 * Only a raised stop flag or a refused claim answers true; the caller's sink runs last and cannot
 * change the answer.
 */
#include "core/download/round/events.h"

#include <cstdint>

#include "core/disk/saturating.h"

namespace brennoak::core::download {

DownloadError cancelled_error() { return download_error::Cancelled{}; }

std::uint64_t event::room_claim(const RoomNeeded& needed) {
  return disk::sat_add(needed.bytes, needed.landing);
}

EventSink event_sink_adapter(const StopSignal& stop, RoomHandle* room, CallerSink sink) {
  // The returned sink shares the flag and so may outlive `stop`, but `room` is a bare pointer that
  // must outlive the sink.
  auto flag = stop.flag();
  return [flag, room, sink = std::move(sink)](const DownloadEvent& e) -> bool {
    if (flag->load(std::memory_order_acquire)) return true;
    bool answer = false;
    if (const auto* needed = std::get_if<event::RoomNeeded>(&e)) {
      if (room) {
        answer = room->claim(event::room_claim(*needed));
      }
    } else if (std::holds_alternative<event::PartialVersionDone>(e)) {
      if (room) room->give_back();
    } else if (const auto* f = std::get_if<event::FileFetched>(&e)) {
      if (room) room->update(f->size);
    } else if (const auto* c = std::get_if<event::FileCopied>(&e)) {
      if (room) room->update(c->size);
    }
    if (sink) sink(e);
    return answer;
  };
}

}  // namespace brennoak::core::download
