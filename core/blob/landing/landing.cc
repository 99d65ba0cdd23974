#include "core/blob/landing/landing.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/blob/made/made.h"
#include "core/blob/stream/stream.h"
#include "core/io/file_times.h"
#include "core/io/write_at.h"
#include "core/paths/paths.h"
#include "core/shown_text/shown_text.h"
#include "platform/io/room.h"
#include "platform/log/log.h"

namespace brennoak::core {

namespace {

DownloadError io(const std::filesystem::path& p, IoError e) { return download_error::Io{p, std::move(e)}; }

// The writer's buffer: shorter plaintext waits in it for the flush.
constexpr std::size_t kBufferLen = 8192;
// How much plaintext is written before it is handed to the disk.
constexpr std::uint64_t kWriteBehind = 8u << 20;

// Plaintext is handed to the disk a piece at a time. The piece handed before it is by then
// mostly on the disk: it is waited for and dropped from the page cache, so the next pieces take the
// memory it held instead of memory the computer has not touched for long (on a virtual machine
// that costs several times the write itself), and a large file does not push everything else
// out of the cache. Only hints: a failed write-back is told by the sync at the end.
class WriteBehind {
 public:
  explicit WriteBehind(int fd) : fd_(fd) {}

  void hand(std::uint64_t from, std::uint64_t len) {
    if (len == 0) return;
    (void)::sync_file_range(fd_, static_cast<off64_t>(from), static_cast<off64_t>(len), SYNC_FILE_RANGE_WRITE);
    if (before_len_ > 0) {
      (void)::sync_file_range(fd_, static_cast<off64_t>(before_from_), static_cast<off64_t>(before_len_),
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      (void)::posix_fadvise(fd_, static_cast<off_t>(before_from_), static_cast<off_t>(before_len_),
                            POSIX_FADV_DONTNEED);
    }
    before_from_ = from;
    before_len_ = len;
  }

 private:
  int fd_;
  std::uint64_t before_from_ = 0;
  std::uint64_t before_len_ = 0;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A blob longer than this many chunks is deciphered side by side: each thread takes the next
// range of this many chunks (1 MiB of plaintext), and reads, opens in place and writes it a few
// chunks at a time.
constexpr std::size_t kSpreadFrom = 64;
constexpr std::size_t kChunksPerTask = 16;
constexpr std::uint64_t kRangesPerWindow = 16;
// A few chunks per read and write: a range's 1 MiB would not stay in a core's cache between its
// read, its opening and its write, and longer writes make the file system ask for page-cache
// folios that long, which a busy machine's memory must first be compacted for.
constexpr std::size_t kChunksPerWrite = 2;

// A long file's whole chunks go to the disk straight from the deciphering buffers (O_DIRECT) where
// its file system takes them: not copied into the page cache, which would first have to find
// memory for them (on a virtual machine, memory the computer has not touched for long costs
// several times the write itself). Buffers, offsets and lengths are kept to this alignment; the
// short last chunk is written through the page cache, as everything is where direct writes are
// refused. The sync at the end makes both as durable as before.
constexpr std::size_t kDirectAlign = 4096;

// The file open once more, for direct writes; -1 where the system refuses it, and on file
// systems other than those known to take the file's whole room without writing it: direct
// writes within the size need the room taken with the size first.
int open_direct(int fd) {
  if (!brennoak::io::takes_room_without_writing(fd)) return -1;
  char path[48];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return ::open(path, O_WRONLY | O_DIRECT | O_CLOEXEC);
}

struct AlignedFree {
  void operator()(std::uint8_t* p) const { ::operator delete[](p, std::align_val_t{kDirectAlign}); }
};
using AlignedBuffer = std::unique_ptr<std::uint8_t[], AlignedFree>;
AlignedBuffer aligned_buffer(std::size_t len) {
  return AlignedBuffer(static_cast<std::uint8_t*>(::operator new[](len, std::align_val_t{kDirectAlign})));
}

// What the deciphering of a long blob tells its caller beside its result, as the reader and the
// sink of the chunk-by-chunk path do: where the plaintext passed the announced size, and a read
// or write of this computer that failed.
struct SpreadOutcome {
  std::uint64_t written = 0;
  bool too_long = false;
  std::optional<IoError> read_failed;
  std::optional<IoError> write_failed;
};

// As decipher_stream into a sink that writes the file, with the same outcomes in the same order
// (a chunk's failure, then the write's), for a blob of more than kSpreadFrom chunks. The blob is
// read once: each thread takes its range out of a mapping of the file (or reads it), opens the
// chunks into its buffer and writes their plaintext at its offset while the bytes are still in
// its cache (handed to one writer, every byte was fetched again from another core). A chunk is
// written only once it is opened (its tag checked) and only within the announced size; the
// outcomes are then taken in chunk order, and no range after the first failure is started. The
// chunks are laid out by the file's size, as the stream finds them: full ones, the last one
// shorter or full.
std::expected<std::uint64_t, BlobError> decipher_spread(const Cipher& cipher, int fd, int out_fd,
                                                        std::uint64_t limit, const Spread& spread,
                                                        bool map_blob, const PlaintextRead& read,
                                                        const PlaintextWrite& sink,
                                                        SpreadOutcome& outcome) {
  const std::size_t header_len = 2 + cipher.nonce_prefix_len();
  const std::size_t tag = cipher.tag_len();
  const std::size_t sealed_len = kBlobChunkLen + tag;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(blob_error::Io{IoError::last_os_error()});
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size <= header_len + kSpreadFrom * sealed_len) return decipher_stream(cipher, read, sink);

  // A file that ends before its read is one cut short, not one that failed to be read.
  auto cut_short = [](const IoError& e) { return e.kind() == IoKind::UnexpectedEof; };
  std::vector<std::uint8_t> head(header_len);
  if (auto got = pread_all(fd, head.data(), head.size(), 0); !got) {
    if (cut_short(got.error())) return std::unexpected(blob_error::Truncated{});
    outcome.read_failed = got.error();
    return std::unexpected(blob_error::Io{got.error()});
  }
  auto header = check_blob_header(head, cipher);
  if (!header) return std::unexpected(header.error());

  const std::uint64_t body = size - header_len;
  const std::uint64_t chunks = (body + sealed_len - 1) / sealed_len;
  auto sealed_of = [&](std::uint64_t index) {
    return index + 1 == chunks ? static_cast<std::size_t>(body - index * sealed_len) : sealed_len;
  };
  const std::uint64_t all_ranges = (chunks + kChunksPerTask - 1) / kChunksPerTask;
  // The file's room taken at once, as far as the blob and the size both reach: the writes then
  // land in blocks already allocated instead of reserving each block as it comes (a fifth less
  // time in the writes on ext4). A failure cuts the file back to what came before it. Only a
  // help: where it fails, the writes tell.
  const std::uint64_t plain_most = body > chunks * tag ? body - chunks * tag : 0;
  const auto room = static_cast<off_t>(std::min(limit, plain_most));
  // Per range: how it ended. Chunks before `stopped` were opened and are within the size.
  struct Range {
    std::optional<IoError> read_failed;
    bool short_read = false;
    std::uint64_t stopped = 0;         // the first chunk not written (the range's end: all were)
    std::optional<BlobError> refused;  // why chunk `stopped` was not opened
    std::optional<IoError> write_failed;
    std::uint64_t write_failed_at = 0;  // the chunk whose write failed
  };
  std::vector<Range> ranges;
  // For direct writes the room is taken with the size: a direct write past the end waits for the
  // disk with the file locked, one at a time, where writes within the size go side by side. The
  // size is cut back to what was written at the end, or at a failure. Elsewhere the room is
  // taken past the end, so the size grows with what is written. Direct writes also need each
  // chunk's plaintext to start on an aligned address: the chunks are then read each into its
  // own aligned slot.
  Fd direct;
  direct.fd = open_direct(out_fd);
  if (direct.fd >= 0 && ::fallocate(out_fd, 0, 0, room) != 0) {
    ::close(direct.fd);
    direct.fd = -1;
  }
  if (direct.fd < 0) (void)::fallocate(out_fd, FALLOC_FL_KEEP_SIZE, 0, room);
  std::atomic<bool> direct_taken{direct.fd >= 0};
  const std::size_t stride =
      direct.fd >= 0 ? (sealed_len + kDirectAlign - 1) / kDirectAlign * kDirectAlign : sealed_len;
  // No range after one that stopped short is started.
  std::atomic<std::size_t> stop_after{0};
  std::uint64_t window = 0;  // the window's first range
  // One read buffer per thread at work, taken and given back per range.
  std::mutex buffers_lock;
  std::vector<AlignedBuffer> buffers;
  // One thread writes the file at a time: writers of one file queue for its inode lock, and the
  // kernel spins rather than sleeps while they wait.
  std::mutex writing;
  // The last window's plaintext, not yet handed to the disk: the first range of the next window
  // hands it while the other threads go on with theirs, never idle behind it.
  std::uint64_t unhanded_from = 0;
  std::uint64_t unhanded = 0;
  WriteBehind behind(out_fd);
  // The window's sealed bytes, mapped: the chunks are opened straight out of the page cache into
  // their slots instead of being copied out of it first.
  struct Mapping {
    std::uint8_t* at = nullptr;
    std::uint64_t from = 0;  // the file offset mapped at `at`
    std::size_t len = 0;
    ~Mapping() { drop(); }
    void drop() {
      if (at != nullptr) ::munmap(at, len);
      at = nullptr;
    }
  } map;
  const std::uint64_t kPage = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::function<void(std::size_t)> land_range = [&](std::size_t task) {
    if (task == 0 && !direct_taken.load(std::memory_order_relaxed)) behind.hand(unhanded_from, unhanded);
    if (task > stop_after.load(std::memory_order_relaxed)) return;
    Range& range = ranges[task];
    const std::uint64_t begin = (window + task) * kChunksPerTask;
    const std::uint64_t end = std::min(chunks, begin + kChunksPerTask);
    range.stopped = end;
    auto stop_here = [&] {
      std::size_t seen = stop_after.load(std::memory_order_relaxed);
      while (task < seen &&
             !stop_after.compare_exchange_weak(seen, task, std::memory_order_relaxed)) {
      }
    };
    AlignedBuffer buffer;
    {
      std::lock_guard lock(buffers_lock);
      if (!buffers.empty()) {
        buffer = std::move(buffers.back());
        buffers.pop_back();
      }
    }
    if (!buffer) buffer = aligned_buffer(kChunksPerTask * stride);
    // Through the mapping only once the range's bytes are all brought in: a read that fails
    // there fails this call, not a later touch of the mapping (which would end the process); the
    // reads below then tell it as they tell any failure.
    bool mapped = false;
    if (map.at != nullptr) {
      const std::uint64_t lo = (header_len + begin * sealed_len - map.from) & ~(kPage - 1);
      const std::uint64_t hi = std::min<std::uint64_t>(header_len + end * sealed_len, size) - map.from;
      mapped = ::madvise(map.at + lo, hi - lo, MADV_POPULATE_READ) == 0;
    }
    // The range is read, opened and written a few chunks at a time, so a piece's bytes are still
    // in this core's cache when they are opened and written. A piece is written at once when the
    // turn is free; else it waits and goes out with the next one that finds it free, or at the
    // range's end, which waits for the turn: still at most one wait per range.
    std::vector<iovec> pieces;
    pieces.reserve(kChunksPerTask);
    std::size_t unwritten = 0;  // the first of `pieces` not written yet
    const std::uint64_t from = begin * kBlobChunkLen;
    std::uint64_t done = 0;
    std::uint64_t plain_end = from;
    std::unique_lock turn(writing, std::defer_lock);
    // Direct writes take every whole chunk left in one call (the disk is then the one waited
    // for, not the copy); what they cannot take goes through the page cache.
    auto write_pieces = [&]() -> bool {
      while (unwritten < pieces.size()) {
        const bool to_disk = direct_taken.load(std::memory_order_relaxed);
        std::size_t count = 0;
        if (to_disk) {
          while (unwritten + count < pieces.size() && pieces[unwritten + count].iov_len % kDirectAlign == 0) ++count;
        }
        const bool straight = count > 0;
        if (!straight) count = to_disk ? pieces.size() - unwritten : std::min(kChunksPerWrite, pieces.size() - unwritten);
        std::span<iovec> some(pieces.data() + unwritten, count);
        unwritten += some.size();
        std::uint64_t wrote = 0;
        auto w = write_all_at(straight ? direct.fd : out_fd, some, from + done, wrote);
        done += wrote;
        if (!w && straight && wrote == 0 && w.error().os_error() == EINVAL) {
          // A file system that opens files for direct writes and then refuses them: the rest
          // of the file goes through the page cache.
          direct_taken.store(false, std::memory_order_relaxed);
          w = write_all_at(out_fd, some, from + done, wrote);
          done += wrote;
        }
        if (!w) {
          range.write_failed = w.error();
          range.write_failed_at = begin + done / kBlobChunkLen;
          stop_here();
          return false;
        }
      }
      return true;
    };
    bool going = true;
    for (std::uint64_t first = begin; going && first < end; first += kChunksPerWrite) {
      const std::uint64_t last = std::min(end, first + kChunksPerWrite);
      std::uint8_t* piece = buffer.get() + static_cast<std::size_t>(first - begin) * stride;
      auto fill = [&]() -> std::expected<void, IoError> {
        if (mapped) return {};
        if (stride == sealed_len) {
          const std::size_t len = static_cast<std::size_t>(last - first - 1) * sealed_len + sealed_of(last - 1);
          return pread_all(fd, piece, len, header_len + first * sealed_len);
        }
        for (std::uint64_t index = first; index < last; ++index) {
          auto got = pread_all(fd, piece + static_cast<std::size_t>(index - first) * stride, sealed_of(index),
                               header_len + index * sealed_len);
          if (!got) return got;
        }
        return {};
      };
      if (auto filled = fill(); !filled) {
        if (cut_short(filled.error())) {
          range.short_read = true;
        } else {
          range.read_failed = filled.error();
        }
        range.stopped = first;
        stop_here();
        break;
      }
      for (std::uint64_t index = first; index < last; ++index) {
        const std::size_t n = sealed_of(index);
        std::uint8_t* at = piece + static_cast<std::size_t>(index - first) * stride;
        const std::uint8_t* from_blob =
            mapped ? map.at + (header_len + index * sealed_len - map.from) : at;
        if (index > std::numeric_limits<std::uint32_t>::max()) {
          range.refused = blob_error::TooManyChunks{};
        } else if (n < tag) {
          range.refused = blob_error::Truncated{};
        } else if (auto opened = cipher.open_chunk_into(
                       *header, static_cast<std::uint32_t>(index), index + 1 == chunks,
                       std::span<const std::uint8_t>(from_blob, n), std::span<std::uint8_t>(at, n - tag));
                   !opened) {
          range.refused = opened.error();
        }
        if (range.refused || plain_end + (n - tag) > limit) {
          range.stopped = index;
          stop_here();
          going = false;
          break;
        }
        pieces.push_back(iovec{at, n - tag});
        plain_end += n - tag;
      }
      if (going && last < end && !direct_taken.load(std::memory_order_relaxed) && turn.try_lock()) {
        going = write_pieces();
        turn.unlock();
      }
    }
    if (!range.write_failed && unwritten < pieces.size()) {
      // Direct writes within the size need no turn: the file system takes them side by side.
      if (direct_taken.load(std::memory_order_relaxed)) {
        write_pieces();
      } else {
        turn.lock();
        write_pieces();
        turn.unlock();
      }
    }
    std::lock_guard lock(buffers_lock);
    buffers.push_back(std::move(buffer));
  };
  // A failed blob leaves the file holding what came before the failure, as written in order:
  // chunks after it that other threads opened and wrote are cut off again.
  auto fail_at = [&](std::uint64_t plain_end,
                     BlobError e) -> std::expected<std::uint64_t, BlobError> {
    (void)::ftruncate(out_fd, static_cast<off_t>(plain_end));
    return std::unexpected(std::move(e));
  };
  // A window of ranges at a time (16 MiB of plaintext), so what is kept per range stays small
  // whatever the file's size.
  for (; window < all_ranges; window += kRangesPerWindow) {
    const auto tasks =
        static_cast<std::size_t>(std::min<std::uint64_t>(kRangesPerWindow, all_ranges - window));
    ranges.assign(tasks, Range{});
    stop_after.store(tasks, std::memory_order_relaxed);
    if (map_blob) {
      map.drop();
      const std::uint64_t lo = (header_len + window * kChunksPerTask * sealed_len) & ~(kPage - 1);
      const std::uint64_t hi =
          std::min<std::uint64_t>(size, header_len + (window + tasks) * kChunksPerTask * sealed_len);
      void* at = ::mmap(nullptr, hi - lo, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(lo));
      if (at != MAP_FAILED) {
        map.at = static_cast<std::uint8_t*>(at);
        map.from = lo;
        map.len = hi - lo;
      }
    }
    spread.run(tasks, land_range);
    const std::uint64_t handed = outcome.written;
    for (std::size_t task = 0; task < tasks; ++task) {
      const Range& range = ranges[task];
      if (range.read_failed) {
        outcome.read_failed = range.read_failed;
        return fail_at(outcome.written, blob_error::Io{*range.read_failed});
      }
      if (range.short_read) return fail_at(outcome.written, blob_error::Truncated{});
      const std::uint64_t begin = (window + task) * kChunksPerTask;
      const std::uint64_t end = std::min(chunks, begin + kChunksPerTask);
      for (std::uint64_t index = begin; index < end; ++index) {
        if (index == range.stopped && range.refused)
          return fail_at(outcome.written, *range.refused);
        const std::size_t plain = sealed_of(index) - tag;
        if (index == range.stopped || plain > limit - outcome.written) {
          const std::uint64_t kept = outcome.written;
          outcome.too_long = true;
          outcome.written += plain;
          return fail_at(
              kept, blob_error::Io{IoError::custom(IoKind::InvalidData, "longer than announced")});
        }
        outcome.written += plain;
        if (range.write_failed && index == range.write_failed_at) {
          outcome.write_failed = range.write_failed;
          return std::unexpected(blob_error::Io{*range.write_failed});
        }
      }
    }
    // Handed to the disk a window at a time, so the sync at the end waits only for the last one
    // while the disk works beside the deciphering.
    unhanded_from = handed;
    unhanded = outcome.written - handed;
  }
  if (direct.fd >= 0 && static_cast<off_t>(outcome.written) != room &&
      ::ftruncate(out_fd, static_cast<off_t>(outcome.written)) != 0) {
    outcome.write_failed = IoError::last_os_error();
    return std::unexpected(blob_error::Io{*outcome.write_failed});
  }
  return outcome.written;
}

}  // namespace

std::expected<void, DownloadError> decipher_to_file(const LandingRequest& r, const Cipher& cipher) {
  // Names in the caller's folder, or paths.
  const int at = r.folder_fd >= 0 ? r.folder_fd : AT_FDCWD;
  const char* blob_name = r.folder_fd >= 0 ? file_name_of(r.blob_path) : r.blob_path.c_str();
  const char* new_name = r.folder_fd >= 0 ? file_name_of(r.new_path) : r.new_path.c_str();
  Fd blob;
  if (!r.blob_bytes) {
    blob.fd = ::openat(at, blob_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (blob.fd < 0) return std::unexpected(io(r.blob_path, IoError::last_os_error()));
  }
  Fd out;
  bool unnamed = false;
  if (r.folder_fd >= 0 && r.place_unnamed) {
    // The name must still be free, as for a file made under it.
    struct stat st {};
    if (::fstatat(at, new_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return std::unexpected(io(r.new_path, IoError::from_errno(EEXIST)));
    }
    // Refused by the file system (or the kernel): made under its name as before.
    out.fd = ::openat(at, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    unnamed = out.fd >= 0;
  }
  if (!unnamed) out.fd = ::openat(at, new_name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (out.fd < 0) return std::unexpected(io(r.new_path, IoError::last_os_error()));
  // A new file that stays after a failure is found under its name in the folder, as one made
  // under it; when the name was taken meanwhile it is dropped.
  auto name_it = [&] {
    struct stat st {};
    if (unnamed && ::fstat(out.fd, &st) == 0 && st.st_nlink == 0) (void)link_unnamed_file(out.fd, at, new_name);
  };
  auto remove_new = [&] {
    if (!unnamed) ::unlinkat(at, new_name, 0);
  };

  // Each sealed chunk is read straight into the deciphering buffer and each chunk's plaintext
  // written straight from it: a chunk is larger than the 8 KiB buffers, which a read or write of
  // that size passes by, so no byte is copied on the way. Plaintext shorter than the buffer (a
  // short last chunk) waits in it for the flush, as before.
  std::span<const std::uint8_t> held_blob = r.blob_bytes ? *r.blob_bytes : std::span<const std::uint8_t>{};
  // Reading or writing a file here fails on this computer (a full disk, most often), never in
  // what the sender sent: such a failure is kept apart and told as that file's I/O error.
  std::optional<IoError> read_failed;
  std::optional<IoError> write_failed;
  auto read_some = [&](std::span<std::uint8_t> dst) -> std::expected<std::size_t, IoError> {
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
  // the last piece while the disk works beside the deciphering.
  std::uint64_t handed = 0;
  WriteBehind behind(out.fd);
  // Held in place, not on the heap: most landed files are one short chunk.
  std::array<std::uint8_t, kBufferLen> held_buffer;
  std::size_t held_len = 0;
  auto write_held = [&]() -> std::expected<void, IoError> {
    auto w = write_all(std::span<const std::uint8_t>(held_buffer.data(), held_len));
    held_len = 0;
    return w;
  };
  auto write_some = [&](std::span<const std::uint8_t> bytes) -> std::expected<void, IoError> {
    if (bytes.size() > r.size - written) {
      too_long = true;
      written += bytes.size();
      return std::unexpected(IoError::custom(IoKind::InvalidData, "longer than announced"));
    }
    written += bytes.size();
    if (bytes.size() < kBufferLen) {
      if (held_len + bytes.size() > held_buffer.size()) {
        if (auto w = write_held(); !w) return w;
      }
      if (!bytes.empty()) std::memcpy(held_buffer.data() + held_len, bytes.data(), bytes.size());
      held_len += bytes.size();
      return {};
    }
    if (held_len > 0) {
      if (auto w = write_held(); !w) return w;
    }
    if (auto w = write_all(bytes); !w) return w;
    if (written - handed >= kWriteBehind) {
      behind.hand(handed, written - handed);
      handed = written;
    }
    return {};
  };
  // Each holds only a reference, which a function keeps without an allocation.
  const PlaintextRead read = [&read_some](std::span<std::uint8_t> dst) { return read_some(dst); };
  const PlaintextWrite sink = [&write_some](std::span<const std::uint8_t> bytes) { return write_some(bytes); };
  SpreadOutcome spread;
  auto got = r.spread && !r.blob_bytes
                 ? decipher_spread(cipher, blob.fd, out.fd, r.size, *r.spread, r.map_blob, read, sink, spread)
                 : decipher_stream(cipher, read, sink);
  if (spread.too_long) {
    too_long = true;
    written = spread.written;
  }
  if (spread.read_failed) read_failed = spread.read_failed;
  if (spread.write_failed) write_failed = spread.write_failed;
  if (too_long) {
    ::close(out.fd);
    out.fd = -1;
    remove_new();
    return std::unexpected(download_error::SizeMismatch{shown_text(r.entry_path), r.size, written});
  }
  // Nothing of a file that could not be written is kept: on a full disk its bytes are the room
  // the user is waiting for.
  auto write_failure = [&](const IoError& e) -> std::expected<void, DownloadError> {
    ::close(out.fd);
    out.fd = -1;
    // By name in the caller's folder, as they were opened: a path could lead to another one now.
    if (!unnamed) ::unlinkat(at, new_name, 0);
    if (blob.fd >= 0) {
      ::close(blob.fd);
      blob.fd = -1;
    }
    if (!r.blob_bytes) ::unlinkat(at, blob_name, 0);
    return std::unexpected(io(r.new_path, e));
  };
  if (!got && write_failed) return write_failure(*write_failed);
  if (!got && read_failed) {
    name_it();
    return std::unexpected(io(r.blob_path, *read_failed));
  }
  // On a blob error the partial file stays where it is, and so does the blob.
  if (!got) {
    name_it();
    return std::unexpected(DownloadError(got.error()));
  }
  if (blob.fd >= 0) ::close(blob.fd);
  blob.fd = -1;
  if (auto w = write_held(); !w) return write_failure(w.error());
  if (*got != r.size) {
    ::close(out.fd);
    out.fd = -1;
    remove_new();
    return std::unexpected(download_error::SizeMismatch{shown_text(r.entry_path), r.size, *got});
  }
  auto kept = [&](IoError e) -> std::expected<void, DownloadError> {
    name_it();
    return std::unexpected(io(r.new_path, std::move(e)));
  };
  if (r.mtime > static_cast<std::uint64_t>(std::numeric_limits<time_t>::max())) {
    return kept(IoError::custom(IoKind::InvalidData, "invalid timestamp"));
  }
  if (int e = set_modification_time(out.fd, {static_cast<time_t>(r.mtime), 0}); e != 0) {
    return kept(IoError::from_errno(e));
  }
  if (::fsync(out.fd) != 0) return kept(IoError::last_os_error());
  if (unnamed) {
    // Placed while it is open: the descriptor is its only name until then.
    if (auto placed = r.place_unnamed(r.entry_path, r.new_path, out.fd, r.receive_folder); !placed) {
      name_it();  // unless it is at its place already
      return placed;
    }
    ::close(out.fd);
    out.fd = -1;
  } else {
    ::close(out.fd);
    out.fd = -1;
    if (r.place) {
      if (auto placed = r.place(r.entry_path, r.new_path, r.receive_folder); !placed) return placed;
    }
  }
  // The file is already at its saved place: a fetched blob that stays behind is only a warning.
  if (!r.blob_bytes && ::unlinkat(at, blob_name, 0) != 0) {
    log::warn("brennoak_core::blob", "cannot remove the fetched blob",
              {log::field("path", r.blob_path.string()), log::field("error", std::strerror(errno))});
  }
  return {};
}

}  // namespace brennoak::core
