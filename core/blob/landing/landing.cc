#include "core/blob/landing/landing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "core/blob/stream/stream.h"
#include "core/shown_text/shown_text.h"
#include "platform/log/log.h"

namespace brennoak::core {

namespace {

DownloadError io(const std::filesystem::path& p, IoError e) { return download_error::Io{p, std::move(e)}; }

// How much plaintext is written before it is handed to the disk.
constexpr std::uint64_t kWriteBehind = 8u << 20;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<void, DownloadError> decipher_to_file(const LandingRequest& r, const Cipher& cipher) {
  Fd blob{::open(r.blob_path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (blob.fd < 0) return std::unexpected(io(r.blob_path, IoError::last_os_error()));
  Fd out{::open(r.new_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666)};
  if (out.fd < 0) return std::unexpected(io(r.new_path, IoError::last_os_error()));

  // Each sealed chunk is read straight into the deciphering buffer and each chunk's plaintext
  // written straight from it: a chunk is larger than the 8 KiB buffers, which a read or write of
  // that size passes by, so no byte is copied on the way.
  PlaintextRead read = [&](std::span<std::uint8_t> dst) -> std::expected<std::size_t, IoError> {
    for (;;) {
      ssize_t n = ::read(blob.fd, dst.data(), dst.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(IoError::last_os_error());
    }
  };
  auto write_all = [&](std::span<const std::uint8_t> bytes) -> std::expected<void, IoError> {
    while (!bytes.empty()) {
      ssize_t n = ::write(out.fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::last_os_error());
      }
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  };
  // A blob longer than announced is cut off as soon as its plaintext passes the size, so an
  // owner cannot fill the disk through one file.
  std::uint64_t written = 0;
  bool too_long = false;
  // What is written is handed to the disk every few MiB, so the sync at the end waits only for
  // the last piece while the disk works beside the deciphering. Only a start: a failed one is
  // left to the sync, which reports the file's write-back errors.
  std::uint64_t handed = 0;
  PlaintextWrite sink = [&](std::span<const std::uint8_t> bytes) -> std::expected<void, IoError> {
    if (bytes.size() > r.size - written) {
      too_long = true;
      written += bytes.size();
      return std::unexpected(IoError::custom(IoKind::InvalidData, "longer than announced"));
    }
    if (auto w = write_all(bytes); !w) return w;
    written += bytes.size();
    if (written - handed >= kWriteBehind) {
      (void)::sync_file_range(out.fd, static_cast<off64_t>(handed), static_cast<off64_t>(written - handed),
                              SYNC_FILE_RANGE_WRITE);
      handed = written;
    }
    return {};
  };
  auto got = decipher_stream(cipher, read, sink);
  if (too_long) {
    ::close(out.fd);
    out.fd = -1;
    ::unlink(r.new_path.c_str());
    return std::unexpected(download_error::SizeMismatch{shown_text(r.entry_path), r.size, written});
  }
  // On a blob error the partial file stays where it is, and so does the blob.
  if (!got) return std::unexpected(DownloadError(got.error()));
  ::close(blob.fd);
  blob.fd = -1;
  if (*got != r.size) {
    ::close(out.fd);
    out.fd = -1;
    ::unlink(r.new_path.c_str());
    return std::unexpected(download_error::SizeMismatch{shown_text(r.entry_path), r.size, *got});
  }
  if (r.mtime > static_cast<std::uint64_t>(std::numeric_limits<time_t>::max())) {
    return std::unexpected(io(r.new_path, IoError::custom(IoKind::InvalidData, "invalid timestamp")));
  }
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(r.mtime), 0}};
  if (::futimens(out.fd, times) != 0) return std::unexpected(io(r.new_path, IoError::last_os_error()));
  if (::fsync(out.fd) != 0) return std::unexpected(io(r.new_path, IoError::last_os_error()));
  ::close(out.fd);
  out.fd = -1;
  if (r.place) {
    if (auto placed = r.place(r.entry_path, r.new_path, r.receive_folder); !placed) return placed;
  }
  // The file is already at its saved place: a fetched blob that stays behind is only a warning.
  if (::unlink(r.blob_path.c_str()) != 0) {
    log::warn("brennoak_core::blob", "cannot remove the fetched blob",
              {log::field("path", r.blob_path.string()), log::field("error", std::strerror(errno))});
  }
  return {};
}

}  // namespace brennoak::core
