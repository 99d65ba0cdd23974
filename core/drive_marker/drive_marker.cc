#include "core/drive_marker/drive_marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "core/manifest/walk/walk.h"

namespace brennoak::core {
namespace {


// Unicode White_Space characters, as UTF-8.
constexpr std::string_view kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80",
    "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84",
    "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
    "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80"};

bool strip_front(std::string_view& s) {
  for (auto w : kWhiteSpace) {
    if (s.starts_with(w)) {
      s.remove_prefix(w.size());
      return true;
    }
  }
  return false;
}

bool strip_back(std::string_view& s) {
  for (auto w : kWhiteSpace) {
    if (s.ends_with(w)) {
      s.remove_suffix(w.size());
      return true;
    }
  }
  return false;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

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
  if (!valid_utf8(text)) return false;
  std::string_view s = text;
  while (strip_front(s)) {
  }
  while (strip_back(s)) {
  }
  return s == id.to_hex();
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
  int fd = ::openat(dir, kDriveMarkerName, flags);
  if (fd < 0 && errno == ENOENT) {
    fd = ::openat(dir, kDriveMarkerName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  }
  const int open_errno = errno;
  ::close(dir);
  if (fd < 0) {
    // A symbolic link under the marker's name: refused, never followed.
    if (open_errno == ELOOP) return fail(IoError::custom(IoKind::Other, "the drive marker is not a file"));
    return fail(IoError::from_errno(open_errno));
  }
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
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_closed(IoError::last_os_error());
    if (n == 0) return fail_closed(IoError::custom(IoKind::Other, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  int rc;
  do {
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

namespace brennoak::core {

std::expected<std::uint64_t, ShareError> bytes_under(const std::filesystem::path& path) {
  std::uint64_t total = 0;
  std::optional<ShareError> failed;
  auto walked = walk_root(path, [&](const std::filesystem::path& file,
                                    WalkedFileId) -> std::expected<void, ManifestError> {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) {
      failed = ShareError(share_error::Io{file, IoError::last_os_error()});
      return std::unexpected(ManifestError::invalid_path("stopped"));
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
    return {};
  });
  if (failed) return std::unexpected(*failed);
  if (!walked) return std::unexpected(ShareError(walked.error()));
  return total;
}

}  // namespace brennoak::core
