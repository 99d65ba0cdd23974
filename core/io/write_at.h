// Positioned writes of a whole buffer. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "core/io/io_error.h"

namespace brennoak::core {

// Writes every byte at `offset` on, retrying interrupted calls; a call that writes nothing is
// WriteZero "failed to write whole buffer".
std::expected<void, IoError> write_all_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);

}  // namespace brennoak::core
