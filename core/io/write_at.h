// Positioned writes of a whole buffer. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include <sys/uio.h>

#include "core/io/io_error.h"

namespace brennoak::core {

// Writes every byte at `offset` on, retrying interrupted calls; a call that writes nothing is
// WriteZero "failed to write whole buffer".
std::expected<void, IoError> write_all_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);
// The pieces one after another from `offset` on, as few calls as the system takes, retrying what a
// short write left (the pieces are moved on past it); `done` is what was written, also on failure.
std::expected<void, IoError> write_all_at(int fd, std::span<iovec> pieces, std::uint64_t offset, std::uint64_t& done);

}  // namespace brennoak::core
