// A copy whose destination is written around the CPU's caches.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brennoak::peer::detail {

// Received stream bytes are copied into a block that other threads last read (the reader's
// hashing and writing of the bytes before), so ordinary stores first fetch each line back from
// their caches: that was the receive thread's largest cost. Stores that bypass the caches skip
// the fetch; the reader finds the bytes in memory instead. Short copies are plain ones. The
// bytes are visible to other threads once the block is handed on, as after a plain copy.
void copy_past_caches(std::uint8_t* to, const std::uint8_t* from, std::size_t n);

}  // namespace brennoak::peer::detail
