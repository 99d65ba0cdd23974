// What a stream's send side may keep written but unacknowledged, and how many empty blocks it
// keeps ready for staging: plain functions of the endpoint's settings, so the write path, the
// staging limit and the I/O thread answer by one rule. Any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/peer/defaults.h"

namespace brennoak::peer::quic {

// What the streams of one connection, or of the whole endpoint, hold (or were allowed to stage)
// together, and how many of them share what is free.
struct SendShare {
  std::uint64_t held = 0;
  std::uint64_t writers = 1;
};

// What a stream that holds (or may stage up to) `held` takes of the budgets it shares with the
// other streams of its connection and its endpoint, when its peer's window lets `sendable` of
// them be in flight (what is in flight now and the room left): all of it but the bytes that
// window holds back, up to the stream's floor. Those wait on the reader, not on the link, and
// the floor is the stream's own whatever the budgets say: a crowd of streams whose readers take
// nothing, each holding its floor behind a shut window, so takes none of the budgets, while a
// slow reader's stream keeps its floor as every stream does.
inline std::uint64_t shared_part(const TransportConfig& t, std::uint64_t held, std::uint64_t sendable) {
  const std::uint64_t waiting = held > sendable ? std::min<std::uint64_t>(held - sendable, t.stream_send_floor) : 0;
  return held - waiting;
}

// A writer's part of what `budget` leaves free.
inline std::uint64_t free_share(std::uint64_t budget, const SendShare& s) {
  const std::uint64_t free = s.held < budget ? budget - s.held : 0;
  return free / std::max<std::uint64_t>(1, s.writers);
}

// Bytes a stream that holds `held` may hold in all: its share of its connection's budget or of
// the endpoint's, whichever is less, never less than the floor each stream keeps (so one
// stalled stream never holds the others up), never more than the stream's own buffer.
inline std::uint64_t stream_send_cap(const TransportConfig& t, std::uint64_t held, const SendShare& connection,
                                     const SendShare& endpoint) {
  const std::uint64_t free =
      std::min(free_share(t.connection_send_buffer, connection), free_share(t.endpoint_send_buffer, endpoint));
  return std::min<std::uint64_t>(t.send_buffer, std::max<std::uint64_t>(held + free, t.stream_send_floor));
}

// What a stream may hold at most of `cap`, when `in_flight` of its bytes were sent and not yet
// acknowledged and its peer's flow control lets it send `peer_room` more: bytes beyond that and
// a floor only wait, so a reader that takes nothing holds its sender to the floor, and those
// waiting bytes take none of the budgets (shared_part).
inline std::uint64_t within_peer_window(const TransportConfig& t, std::uint64_t cap, std::uint64_t in_flight,
                                        std::uint64_t peer_room) {
  return std::min(cap, in_flight + peer_room + t.stream_send_floor);
}

// Writers held by a budget are woken once what is held fell to three quarters of it, not at
// every acknowledgement.
inline bool budget_eased(std::uint64_t held, std::uint64_t budget) { return held <= budget - budget / 4; }

// Empty blocks the endpoint keeps for the streams' next bytes: a quarter of what its send budget
// fills, so a burst of new streams finds warm blocks while blocks freed beyond that go back.
inline std::size_t spare_blocks_kept(const TransportConfig& t, std::size_t block) {
  return t.endpoint_send_buffer / block / 4;
}

inline constexpr std::size_t kStageSparesMax = 64;

// Empty blocks of `block` bytes a stream keeps for its next staged writes: as many as staging
// used since the last time (twice over, at least 4, at most kStageSparesMax), but never more
// than the bytes staging may still take (`room`) fill, so idle spares stay within the budget;
// none while its reader's window is shut (`stalled`): what little it may still take until its
// floor is full goes into the room its last block has, under the endpoint's lock.
inline std::size_t stage_spares_wanted(std::size_t staged_blocks, std::uint64_t room, std::size_t block,
                                       bool stalled) {
  if (stalled) return 0;
  const std::size_t used = std::clamp<std::size_t>(2 * staged_blocks, 4, kStageSparesMax);
  const std::uint64_t fill = (room + block - 1) / block;
  return static_cast<std::size_t>(std::min<std::uint64_t>(used, fill));
}

}  // namespace brennoak::peer::quic
