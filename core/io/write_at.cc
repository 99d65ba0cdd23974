/*
 * Writes whole buffers at a given offset by calling pwrite or pwritev until nothing is left. Each
 * short write moves the start of the data and the file position on by the same count. The
 * descriptor's own file position is neither used nor moved.
 */
#include "core/io/write_at.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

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

std::expected<void, IoError> write_all_at(int fd, std::span<iovec> pieces, std::uint64_t offset, std::uint64_t& done) {
  done = 0;
  std::size_t first = 0;
  while (first < pieces.size()) {
    // One call takes at most IOV_MAX pieces; a longer list goes out over several rounds.
    const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
    ssize_t n = ::pwritev(fd, pieces.data() + first, count, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0)
      return std::unexpected(IoError::custom(IoKind::WriteZero, "failed to write whole buffer"));
    done += static_cast<std::uint64_t>(n);
    // With pieces of 4 and 6 bytes and n = 7, the first pass finishes the 4, and the second takes
    // 3 and leaves 3 for the next call.
    for (auto left = static_cast<std::size_t>(n); left > 0 && first < pieces.size();) {
      const std::size_t take = std::min(left, pieces[first].iov_len);
      pieces[first].iov_base = static_cast<std::uint8_t*>(pieces[first].iov_base) + take;
      pieces[first].iov_len -= take;
      left -= take;
      if (pieces[first].iov_len == 0) ++first;
    }
  }
  return {};
}

}  // namespace brennoak::core
