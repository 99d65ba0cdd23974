// The short emoji identity by which debug and display forms tell in-memory buffers apart: three
// emoji picked by the first three bytes of the BLAKE3 hash of the given bytes. Any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace brennoak::blobs {

// Exactly three emoji, at most 12 bytes of UTF-8.
std::string emoji_fingerprint(std::span<const std::uint8_t> bytes);

// The fingerprint of a buffer's address (its eight bytes, least significant first).
std::string address_fingerprint(const void* address);

}  // namespace brennoak::blobs
