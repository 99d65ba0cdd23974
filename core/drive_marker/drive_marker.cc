/*
 * Writes and checks the file that ties a folder to a vorle id, and adds up the file sizes under a
 * path. Writer and checker both open the folder first and reach the marker through that
 * descriptor, refusing a link under its name and then asking fstat for a regular file before any
 * byte is written or read. The checker answers false for every failure, while the writer and the
 * size count return an error.
 */
#include "core/drive_marker/drive_marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "core/manifest/walk/walk.h"
#include "core/names/names.h"
#include "platform/encoding/compact.h"

namespace brennoak::core {
namespace {


// Reads from the descriptor's current position to the end and leaves closing it to the caller. The
// id must match to_hex() exactly once outer white space is trimmed, so upper-case digits do not
// count.
bool content_names(int fd, const VorleId& id) {
  // A marker is 64 bytes; anything much longer cannot name a vorle.
  char buf[4096];
  std::string text;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The limit is tested after each read, so text never grows beyond 65536 + 4096 bytes, however
    // long the file is.
    if (text.size() > 1 << 16) return false;
  }
  if (!encoding::is_utf8(text)) return false;
  return trim_white_space(text) == id.to_hex();
}

}  // namespace

std::expected<void, ShareError> write_drive_marker(const std::filesystem::path& folder,
                                                   const VorleId& id) {
  const auto path = folder / kDriveMarkerName;
  const std::string content = id.to_hex();
  auto fail = [&](IoError e) { return std::unexpected(ShareError(share_error::Io{path, std::move(e)})); };
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(IoError::last_os_error());
  // O_NONBLOCK: a pipe planted under the marker's name must not hang the open.
  const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // Opened without O_CREAT or O_TRUNC, so whatever is there stays unchanged until fstat has shown
  // it to be a regular file. Creation is tried only after ENOENT, and O_EXCL makes it fail if
  // something took the name in between.
  int fd = ::openat(dir, kDriveMarkerName, flags);
  if (fd < 0 && errno == ENOENT) {
    fd = ::openat(dir, kDriveMarkerName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  }
  // Saved because close may overwrite errno.
  const int open_errno = errno;
  ::close(dir);
  if (fd < 0) {
    // A symbolic link under the marker's name: refused, never followed.
    if (open_errno == ELOOP) return fail(IoError::custom(IoKind::Other, "the drive marker is not a file"));
    return fail(IoError::from_errno(open_errno));
  }
  // The IoError argument is built before the body runs, so it holds the errno of the failed call
  // and not one from close.
  auto fail_closed = [&](IoError e) {
    ::close(fd);
    return fail(std::move(e));
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail_closed(IoError::last_os_error());
  if (!S_ISREG(st.st_mode)) {
    return fail_closed(IoError::custom(IoKind::Other, "the drive marker is not a file"));
  }
  std::size_t done = 0;
  // A write may take only part of the buffer, so the loop goes on from done until all the digits
  // are out.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_closed(IoError::last_os_error());
    if (n == 0) return fail_closed(IoError::custom(IoKind::Other, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  int rc;
  do {
    // Cuts what a longer old marker leaves behind: with 200 bytes there before, the first 64 are
    // overwritten and the other 136 go here.
    rc = ::ftruncate(fd, static_cast<off_t>(content.size()));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail_closed(IoError::last_os_error());
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail_closed(IoError::last_os_error());
  ::close(fd);
  return {};
}

bool drive_marker_names_at(int folder_fd, const VorleId& id) {
  // A link planted under the marker's name would lend this folder another vorle's marker.
  int fd = ::openat(folder_fd, kDriveMarkerName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  // The checks run left to right, so nothing is read from a pipe, device or folder.
  bool names = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && content_names(fd, id);
  ::close(fd);
  return names;
}

bool drive_marker_names(const std::filesystem::path& folder, const VorleId& id) {
  // Only the marker itself may not be a link; a folder reached through one is accepted.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  bool names = drive_marker_names_at(dir, id);
  ::close(dir);
  return names;
}

}  // namespace brennoak::core

namespace brennoak::core {

std::expected<std::uint64_t, ShareError> bytes_under(const std::filesystem::path& path) {
  std::uint64_t total = 0;
  // The walk's callback can return only a ManifestError, so the real I/O error is kept here and
  // "stopped" merely ends the walk. It must be looked at before walked, or the caller would get
  // the placeholder.
  std::optional<ShareError> failed;
  auto walked = walk_root(path, [&](const std::filesystem::path& file,
                                    WalkedFileId) -> std::expected<void, ManifestError> {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) {
      failed = ShareError(share_error::Io{file, IoError::last_os_error()});
      return std::unexpected(ManifestError::invalid_path("stopped"));
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Stays at UINT64_MAX instead of wrapping round to a small total.
    total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
    return {};
  });
  if (failed) return std::unexpected(*failed);
  if (!walked) return std::unexpected(ShareError(walked.error()));
  return total;
}

}  // namespace brennoak::core
