// What a stream's send side may keep written but unacknowledged, and how many empty blocks it
// keeps ready for staging: plain functions of the endpoint's settings, so the write path, the
// staging limit and the I/O thread answer by one rule. Any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/peer/defaults.h"

namespace brennoak::peer::quic {

// Bytes a stream that holds `held` may hold in all, when the streams of its connection hold
// `connection_held` together and `writers` of them share what is free: its share of the
// connection's budget, never less than the floor each stream keeps (so one stalled stream
// never holds the others up), never more than the stream's own buffer.
inline std::uint64_t stream_send_cap(const TransportConfig& t, std::uint64_t held, std::uint64_t connection_held,
                                     std::uint64_t writers) {
  std::uint64_t free = connection_held < t.connection_send_buffer ? t.connection_send_buffer - connection_held : 0;
  free /= std::max<std::uint64_t>(1, writers);
  return std::min<std::uint64_t>(t.send_buffer, std::max<std::uint64_t>(held + free, t.stream_send_floor));
}

inline constexpr std::size_t kStageSparesMax = 64;

// Empty blocks of `block` bytes a stream keeps for its next staged writes: as many as staging
// used since the last time (twice over, at least 4, at most kStageSparesMax), but never more
// than the bytes staging may still take (`room`) fill, so idle spares stay within the budget.
inline std::size_t stage_spares_wanted(std::size_t staged_blocks, std::uint64_t room, std::size_t block) {
  const std::size_t used = std::clamp<std::size_t>(2 * staged_blocks, 4, kStageSparesMax);
  const std::uint64_t fill = (room + block - 1) / block;
  return static_cast<std::size_t>(std::min<std::uint64_t>(used, fill));
}

}  // namespace brennoak::peer::quic
