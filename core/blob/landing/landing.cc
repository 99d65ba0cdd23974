#include "core/blob/landing/landing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "core/blob/made/made.h"
#include "core/blob/stream/stream.h"
#include "core/io/file_times.h"
#include "core/shown_text/shown_text.h"
#include "platform/log/log.h"

namespace brennoak::core {

namespace {

DownloadError io(const std::filesystem::path& p, IoError e) { return download_error::Io{p, std::move(e)}; }

// The writer's buffer: shorter plaintext waits in it for the flush.
constexpr std::size_t kBufferLen = 8192;
// How much plaintext is written before it is handed to the disk.
constexpr std::uint64_t kWriteBehind = 8u << 20;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A long blob is deciphered this many chunks (4 MiB of plaintext) at a time, side by side.
constexpr std::size_t kWindowChunks = 64;
constexpr std::size_t kChunksPerTask = 4;

// As decipher_stream, with the same outcomes in the same order (a chunk's failure, then the
// sink's), for a blob of more than one window: each window is read at once, its chunks opened
// side by side, then handed to the sink one by one in order. The chunks are laid out by the
// file's size, as the stream finds them: full ones, the last one shorter or full.
std::expected<std::uint64_t, BlobError> decipher_spread(const Cipher& cipher, int fd, const Spread& spread,
                                                        const PlaintextRead& read, const PlaintextWrite& sink) {
  const std::size_t header_len = 2 + cipher.nonce_prefix_len();
  const std::size_t tag = cipher.tag_len();
  const std::size_t sealed_len = kBlobChunkLen + tag;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(blob_error::Io{IoError::last_os_error()});
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size <= header_len + kWindowChunks * sealed_len) return decipher_stream(cipher, read, sink);

  std::vector<std::uint8_t> head(header_len);
  auto got = fill_from(read, head);
  if (!got) return std::unexpected(blob_error::Io{got.error()});
  auto header = check_blob_header(std::span<const std::uint8_t>(head.data(), *got), cipher);
  if (!header) return std::unexpected(header.error());
  if (*got != header_len) return std::unexpected(blob_error::Truncated{});

  const std::uint64_t body = size - header_len;
  const std::uint64_t chunks = (body + sealed_len - 1) / sealed_len;
  std::vector<std::uint8_t> sealed(kWindowChunks * sealed_len);
  std::vector<std::expected<std::vector<std::uint8_t>, BlobError>> plain(kWindowChunks);
  std::uint64_t total = 0;
  for (std::uint64_t first = 0; first < chunks; first += kWindowChunks) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kWindowChunks, chunks - first));
    const std::uint64_t want = first + count == chunks ? body - first * sealed_len : count * sealed_len;
    auto filled = fill_from(read, std::span<std::uint8_t>(sealed.data(), static_cast<std::size_t>(want)));
    if (!filled) return std::unexpected(blob_error::Io{filled.error()});
    if (*filled != want) return std::unexpected(blob_error::Truncated{});
    const std::function<void(std::size_t)> open = [&](std::size_t task) {
      const std::size_t end = std::min(count, (task + 1) * kChunksPerTask);
      for (std::size_t c = task * kChunksPerTask; c < end; ++c) {
        const std::uint64_t index = first + c;
        const std::size_t len = c + 1 == count ? static_cast<std::size_t>(want - c * sealed_len) : sealed_len;
        if (index > std::numeric_limits<std::uint32_t>::max()) {
          plain[c] = std::unexpected(blob_error::TooManyChunks{});
        } else if (len < tag) {
          plain[c] = std::unexpected(blob_error::Truncated{});
        } else {
          plain[c] = cipher.open_chunk(*header, static_cast<std::uint32_t>(index), index + 1 == chunks,
                                       std::span<const std::uint8_t>(sealed.data() + c * sealed_len, len));
        }
      }
    };
    spread.run((count + kChunksPerTask - 1) / kChunksPerTask, open);
    for (std::size_t c = 0; c < count; ++c) {
      if (!plain[c]) return std::unexpected(plain[c].error());
      if (auto w = sink(*plain[c]); !w) return std::unexpected(blob_error::Io{w.error()});
      total += plain[c]->size();
    }
  }
  return total;
}

}  // namespace

std::expected<void, DownloadError> decipher_to_file(const LandingRequest& r, const Cipher& cipher) {
  // Names in the caller's folder, or paths.
  const int at = r.folder_fd >= 0 ? r.folder_fd : AT_FDCWD;
  const std::string blob_name = r.folder_fd >= 0 ? r.blob_path.filename().native() : r.blob_path.native();
  const std::string new_name = r.folder_fd >= 0 ? r.new_path.filename().native() : r.new_path.native();
  Fd blob;
  if (!r.blob_bytes) {
    blob.fd = ::openat(at, blob_name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (blob.fd < 0) return std::unexpected(io(r.blob_path, IoError::last_os_error()));
  }
  Fd out{::openat(at, new_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666)};
  if (out.fd < 0) return std::unexpected(io(r.new_path, IoError::last_os_error()));

  // Each sealed chunk is read straight into the deciphering buffer and each chunk's plaintext
  // written straight from it: a chunk is larger than the 8 KiB buffers, which a read or write of
  // that size passes by, so no byte is copied on the way. Plaintext shorter than the buffer (a
  // short last chunk) waits in it for the flush, as before.
  std::span<const std::uint8_t> held_blob = r.blob_bytes ? *r.blob_bytes : std::span<const std::uint8_t>{};
  // Reading or writing a file here fails on this computer (a full disk, most often), never in
  // what the sender sent: such a failure is kept apart and told as that file's I/O error.
  std::optional<IoError> read_failed;
  std::optional<IoError> write_failed;
  PlaintextRead read = [&](std::span<std::uint8_t> dst) -> std::expected<std::size_t, IoError> {
    if (r.blob_bytes) {
      const std::size_t n = std::min(dst.size(), held_blob.size());
      if (n > 0) std::memcpy(dst.data(), held_blob.data(), n);
      held_blob = held_blob.subspan(n);
      return n;
    }
    for (;;) {
      ssize_t n = ::read(blob.fd, dst.data(), dst.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) {
        read_failed = IoError::last_os_error();
        return std::unexpected(*read_failed);
      }
    }
  };
  auto write_all = [&](std::span<const std::uint8_t> bytes) -> std::expected<void, IoError> {
    while (!bytes.empty()) {
      ssize_t n = ::write(out.fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        write_failed = IoError::last_os_error();
        return std::unexpected(*write_failed);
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
  std::vector<std::uint8_t> held;
  PlaintextWrite sink = [&](std::span<const std::uint8_t> bytes) -> std::expected<void, IoError> {
    if (bytes.size() > r.size - written) {
      too_long = true;
      written += bytes.size();
      return std::unexpected(IoError::custom(IoKind::InvalidData, "longer than announced"));
    }
    written += bytes.size();
    if (bytes.size() < kBufferLen) {
      held.insert(held.end(), bytes.begin(), bytes.end());
      return {};
    }
    if (!held.empty()) {
      if (auto w = write_all(held); !w) return w;
      held.clear();
    }
    if (auto w = write_all(bytes); !w) return w;
    if (written - handed >= kWriteBehind) {
      (void)::sync_file_range(out.fd, static_cast<off64_t>(handed), static_cast<off64_t>(written - handed),
                              SYNC_FILE_RANGE_WRITE);
      handed = written;
    }
    return {};
  };
  auto got = r.spread && !r.blob_bytes ? decipher_spread(cipher, blob.fd, *r.spread, read, sink)
                                       : decipher_stream(cipher, read, sink);
  if (too_long) {
    ::close(out.fd);
    out.fd = -1;
    ::unlinkat(at, new_name.c_str(), 0);
    return std::unexpected(download_error::SizeMismatch{shown_text(r.entry_path), r.size, written});
  }
  // Nothing of a file that could not be written is kept: on a full disk its bytes are the room
  // the user is waiting for.
  auto write_failure = [&](const IoError& e) -> std::expected<void, DownloadError> {
    ::close(out.fd);
    out.fd = -1;
    ::unlink(r.new_path.c_str());
    if (blob.fd >= 0) {
      ::close(blob.fd);
      blob.fd = -1;
    }
    if (!r.blob_bytes) ::unlink(r.blob_path.c_str());
    return std::unexpected(io(r.new_path, e));
  };
  if (!got && write_failed) return write_failure(*write_failed);
  if (!got && read_failed) return std::unexpected(io(r.blob_path, *read_failed));
  // On a blob error the partial file stays where it is, and so does the blob.
  if (!got) return std::unexpected(DownloadError(got.error()));
  if (blob.fd >= 0) ::close(blob.fd);
  blob.fd = -1;
  if (auto w = write_all(held); !w) return write_failure(w.error());
  if (*got != r.size) {
    ::close(out.fd);
    out.fd = -1;
    ::unlinkat(at, new_name.c_str(), 0);
    return std::unexpected(download_error::SizeMismatch{shown_text(r.entry_path), r.size, *got});
  }
  if (r.mtime > static_cast<std::uint64_t>(std::numeric_limits<time_t>::max())) {
    return std::unexpected(io(r.new_path, IoError::custom(IoKind::InvalidData, "invalid timestamp")));
  }
  if (int e = set_modification_time(out.fd, {static_cast<time_t>(r.mtime), 0}); e != 0) {
    return std::unexpected(io(r.new_path, IoError::from_errno(e)));
  }
  if (::fsync(out.fd) != 0) return std::unexpected(io(r.new_path, IoError::last_os_error()));
  ::close(out.fd);
  out.fd = -1;
  if (r.place) {
    if (auto placed = r.place(r.entry_path, r.new_path, r.receive_folder); !placed) return placed;
  }
  // The file is already at its saved place: a fetched blob that stays behind is only a warning.
  if (!r.blob_bytes && ::unlinkat(at, blob_name.c_str(), 0) != 0) {
    log::warn("brennoak_core::blob", "cannot remove the fetched blob",
              {log::field("path", r.blob_path.string()), log::field("error", std::strerror(errno))});
  }
  return {};
}

}  // namespace brennoak::core
