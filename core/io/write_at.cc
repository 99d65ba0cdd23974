#include "core/io/write_at.h"

#include <unistd.h>

#include <cerrno>

namespace brennoak::core {

std::expected<void, IoError> write_all_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) return std::unexpected(IoError::custom(IoKind::WriteZero, "failed to write whole buffer"));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace brennoak::core
