#include "core/drive_marker/drive_marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "core/names/names.h"
#include "platform/encoding/compact.h"

namespace brennoak::core {
namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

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
    if (text.size() > 1 << 16) return false;
  }
  if (!encoding::is_utf8(text)) return false;
  return trim_white_space(text) == id.to_hex();
}

}  // namespace

std::string MarkerIoError::message() const {
  return "I/O error on " + path.string() + ": " + (text.empty() ? source.message() : text);
}

std::expected<void, MarkerIoError> write_drive_marker(const std::filesystem::path& folder,
                                                      const VorleId& id) {
  const auto path = folder / kDriveMarkerName;
  const std::string content = id.to_hex();
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(MarkerIoError{path, last_error(), {}});
  auto fail = [&](std::error_code e) {
    ::close(fd);
    return std::unexpected(MarkerIoError{path, e, {}});
  };
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_error());
    if (n == 0) {
      ::close(fd);
      return std::unexpected(MarkerIoError{path, {}, "failed to write whole buffer"});
    }
    done += static_cast<std::size_t>(n);
  }
  int rc;
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(content.size()));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(last_error());
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(last_error());
  ::close(fd);
  return {};
}

bool drive_marker_names_at(int folder_fd, const VorleId& id) {
  int fd = ::openat(folder_fd, kDriveMarkerName, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool names = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && content_names(fd, id);
  ::close(fd);
  return names;
}

bool drive_marker_names(const std::filesystem::path& folder, const VorleId& id) {
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  bool names = drive_marker_names_at(dir, id);
  ::close(dir);
  return names;
}

}  // namespace brennoak::core
