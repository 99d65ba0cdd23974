/*
 * Moves blob bytes between callers' files, memory and the store's folders. An import is gathered
 * from a path or a series of chunks into memory, a temp file or a reference to an outside file;
 * hash_and_outboard then computes its root hash and outboard, and place_import renames the temp
 * files to names made from that hash and opens the result. Completed blobs can then be encoded for
 * sending, or exported by move, hard link, clone or copy. Each temp file has one owner at a time,
 * which hands on its path or unlinks it. Long copies go in pieces so that progress can be
 * reported, and an error from the progress callback stops the work.
 */
#include "blobs/store/fs/files/files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/encoding/hex.h"
#include "platform/log/log.h"
#include "platform/verified/verified.h"

namespace brennoak::blobs::fs {
namespace {

constexpr std::string_view kImportTarget = "blobs::store::fs::import";
constexpr std::string_view kStoreTarget = "blobs::store::fs";
constexpr std::uint64_t kCopyBuffer = 1048576;

IoError os_error() { return IoError::last_os_error(); }
IoError write_zero() { return IoError::custom(IoKind::WriteZero, "failed to write whole buffer"); }
IoError unexpected_eof() {
  return IoError::custom(IoKind::UnexpectedEof, "failed to fill whole buffer");
}
// Reading past the end has its own code in the verified library and becomes the same error
// read_exact_at gives. Other codes are taken as errno values.
IoError from_ec(std::error_code ec) {
  if (ec == verified::unexpected_end_error()) return unexpected_eof();
  return IoError::from_errno(ec.value());
}

// A tree over g groups has g - 1 inner nodes, with one record each. For n = 2 * kGroupLen + 1,
// groups is 3 and the result 2 * kRecordLen. With n at 0 or up to one group there is no inner node
// and the length is 0, which place_import records as "not needed".
std::uint64_t outboard_len(std::uint64_t n) {
  std::uint64_t groups = (n + verified::kGroupLen - 1) / verified::kGroupLen;
  return groups > 1 ? (groups - 1) * verified::kRecordLen : 0;
}

IoResult<Fd> open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0666) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(os_error());
  return Fd(fd);
}

// Writes at the descriptor's own position, unlike write_all_at, so it suits files filled from
// front to back. A short write goes on with the rest, and a write of 0 bytes becomes an error
// because retrying could loop forever.
IoResult<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error());
    }
    if (n == 0) return std::unexpected(write_zero());
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Runs a piece-wise copy to its end, telling `progress` each piece's start.
IoResult<void> copy_all(PieceCopy& copy,
                        const std::function<IoResult<void>(std::uint64_t)>& progress) {
  while (!copy.done()) {
    auto offset = copy.step();
    if (!offset) return std::unexpected(offset.error());
    // Reported after the piece is written, so an error here ends the copy with that piece already
    // in the target.
    if (auto p = progress(*offset); !p) return p;
  }
  return {};
}

IoError delete_set_error(const DeleteSetError& e) {
  return IoError::custom(IoKind::Other, e.message());
}

}  // namespace

// ---- Fd and positioned I/O ----

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without the self check, a move onto itself would close the descriptor it is meant to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<void> write_all_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error());
    }
    if (n == 0) return std::unexpected(write_zero());
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Gathers many pieces into as few system calls as it can and picks up again after a short write.
// The iovec list is rebuilt on each pass from `next` and `skip`, because a write may end in the
// middle of a piece.
IoResult<void> write_all_at(int fd, std::span<const std::span<const std::uint8_t>> pieces,
                            std::uint64_t offset) {
  constexpr std::size_t kMaxIov = 1024;  // IOV_MAX on Linux
  std::array<iovec, kMaxIov> iov{};
  std::size_t next = 0;   // first piece not yet in iov
  std::size_t skip = 0;   // bytes of pieces[next] already written
  while (next < pieces.size()) {
    std::size_t n = 0;
    for (std::size_t i = next; i < pieces.size() && n < kMaxIov; ++i) {
      auto piece = pieces[i];
      if (i == next) piece = piece.subspan(skip);
      // Empty pieces take no iovec slot. If nothing but empty pieces is left, n stays 0 and the
      // loop ends, so pwritev is not called with nothing to write and its 0 is not taken for a
      // failure.
      if (piece.empty()) continue;
      iov[n++] = {const_cast<std::uint8_t*>(piece.data()), piece.size()};
    }
    if (n == 0) break;
    ssize_t w = ::pwritev(fd, iov.data(), static_cast<int>(n), static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error());
    }
    if (w == 0) return std::unexpected(write_zero());
    offset += static_cast<std::uint64_t>(w);
    auto left = static_cast<std::size_t>(w);
    // Steps over every piece the write finished. With pieces of 4 and 6 bytes and w = 7, the first
    // uses 4, the remaining 3 are fewer than 6, so next = 1 and skip = 3, and the following pass
    // starts at the fourth byte of the second piece. The >= also carries it past empty pieces when
    // left is 0.
    while (next < pieces.size() && left >= pieces[next].size() - skip) {
      left -= pieces[next].size() - skip;
      skip = 0;
      ++next;
    }
    skip += left;
  }
  return {};
}

IoResult<void> read_exact_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  while (!out.empty()) {
    ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error());
    }
    // End of file before `out` is full is an error, so a caller that gets success has every byte
    // it asked for.
    if (n == 0) return std::unexpected(unexpected_eof());
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

IoResult<void> sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(os_error());
  }
  return {};
}

// Only makes a name, 32 hex digits from 16 random bytes; the caller creates the file. getrandom
// may return fewer bytes than asked, so the loop goes on filling from `got`.
std::filesystem::path temp_file_name(const StorePaths& paths) {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return paths.temp_dir / (encoding::to_hex(bytes) + ".temp");
}

// Must run before the first import, since it empties the temp folder and would take a running
// import's files with it. An entry that cannot be removed is passed over, while a failure to list
// the folder is returned.
IoResult<void> prepare_store_dirs(const StorePaths& paths) {
  std::error_code ec;
  log::trace(kStoreTarget, "creating data directory: " + paths.data_dir.string());
  std::filesystem::create_directories(paths.data_dir, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  log::trace(kStoreTarget, "creating temp directory: " + paths.temp_dir.string());
  std::filesystem::create_directories(paths.temp_dir, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  // Temp files of a run that ended are nobody's: no import survives a restart.
  for (auto it = std::filesystem::directory_iterator(paths.temp_dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code rm;
    std::filesystem::remove_all(it->path(), rm);
  }
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return {};
}

// ---- Import sources ----

ImportSource ImportSource::memory(blobs::Bytes bytes) {
  ImportSource s;
  s.kind = Kind::Memory;
  // The size is read before the move, which may leave `bytes` empty.
  s.size = bytes.size();
  s.data = std::move(bytes);
  return s;
}

std::string ImportSource::debug_string() const {
  switch (kind) {
    case Kind::TempFile:
      return "TempFile(" + path.string() + ")";
    case Kind::External:
      return "External(" + path.string() + ")";
    case Kind::Memory:
      break;
  }
  return "Memory(" + std::to_string(data.size()) + ")";
}

// Removes the temp files an entry still owns. An external source is left alone, as it is the
// caller's own file. Paths are cleared once unlinked, so a second call does nothing.
void discard_import_files(ImportEntry& entry) {
  if (entry.source.kind == ImportSource::Kind::TempFile && !entry.source.path.empty()) {
    ::unlink(entry.source.path.c_str());
    entry.source.path.clear();
  }
  if (entry.outboard.file) {
    ::unlink(entry.outboard.file->c_str());
    entry.outboard.file.reset();
  }
}

IoResult<OpenedImport> open_import_path(const std::string& path) {
  if (path.empty() || path[0] != '/') {
    return std::unexpected(IoError::custom(IoKind::InvalidInput, "path must be absolute"));
  }
  // The system call stops at the first NUL, so a path with one inside would open a different,
  // shorter name.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(
        IoError::custom(IoKind::InvalidInput, "file name contained an unexpected NUL byte"));
  }
  // Non-blocking, so that opening a FIFO does not wait for a writer; the fstat below refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // errno is saved first because the lstat below can overwrite it.
    int err = errno;
    struct stat link {};
    // A dangling link keeps the system's own error; a missing path is not a file at all.
    if (err == ENOENT && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return std::unexpected(IoError::from_errno(err));
    }
    if (err == ENOENT || err == EISDIR) {
      return std::unexpected(
          IoError::custom(IoKind::InvalidInput, "path is not a file or symlink"));
    }
    return std::unexpected(IoError::from_errno(err));
  }
  Fd file(fd);
  struct stat st {};
  // Checks the open descriptor and not the path, so the file tested is the one that will be read
  // even if the name is replaced meanwhile. Directories open without error for reading and are
  // turned away here too.
  if (::fstat(file.get(), &st) != 0) return std::unexpected(os_error());
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(IoError::custom(IoKind::InvalidInput, "path is not a file or symlink"));
  }
  // O_NONBLOCK was wanted only for the open, so the descriptor goes back to normal mode.
  int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  return OpenedImport{path, std::move(file), static_cast<std::uint64_t>(st.st_size)};
}

// Copies the next piece of at most 1 MiB and returns where it started. A size of 2621440 gives
// pieces of 1048576, 1048576 and 524288 bytes, returned as 0, 1048576 and 2097152. offset_ moves
// on only after the write, so a failed step is not counted as done. A source that has become
// shorter than size_ gives an end-of-file error.
IoResult<std::uint64_t> PieceCopy::step() {
  const std::uint64_t offset = offset_;
  const std::size_t k = static_cast<std::size_t>(std::min(kCopyBuffer, size_ - offset));
  // One zeroed buffer for the whole copy, made at the first piece.
  if (buffer_.empty()) buffer_.resize(static_cast<std::size_t>(std::min(size_, kCopyBuffer)));
  std::span<std::uint8_t> piece(buffer_.data(), k);
  if (auto r = read_exact_at(src_, piece, offset); !r) return std::unexpected(r.error());
  if (auto w = write_all_at(dst_, piece, offset); !w) return std::unexpected(w.error());
  offset_ += k;
  return offset;
}

// Picks one of three routes. A file within the inline limit is read into memory whatever the mode,
// so TryReference matters only for larger files; those are then kept as an open reference.
// Otherwise the bytes go to a temp file, by a clone that is finished at once or by a copy the
// caller must drive through copy().
IoResult<PathGather> PathGather::start(OpenedImport opened, api::ImportMode mode,
                                       const FsStoreOptions& options) {
  PathGather g;
  const std::uint64_t size = opened.size;
  if (size <= options.inline_limits.max_inline_data) {
    std::vector<std::uint8_t> bytes(size);
    if (auto r = read_exact_at(opened.file.get(), bytes, 0); !r) return std::unexpected(r.error());
    g.ready_ = ImportSource::memory(blobs::Bytes(std::move(bytes)));
    return g;
  }
  if (mode == api::ImportMode::TryReference) {
    ImportSource s;
    s.kind = ImportSource::Kind::External;
    s.path = opened.path;
    s.file = std::move(opened.file);
    s.size = size;
    g.ready_ = std::move(s);
    return g;
  }
  auto temp = temp_file_name(options.paths);
  {
    int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // A clone shares the source's blocks and needs support from the file system, with both files
    // on the same one. On refusal the new file is removed and the same name is created again for a
    // plain copy.
    if (fd >= 0 && ::ioctl(fd, FICLONE, opened.file.get()) == 0) {
      g.out_ = Fd(fd);
    } else if (fd >= 0) {
      ::close(fd);
      ::unlink(temp.c_str());
    }
  }
  if (!g.out_.valid()) {
    // Opened for reading as well, because hash_and_outboard later reads the blob back through this
    // descriptor.
    auto created = open_fd(temp, O_RDWR | O_CREAT | O_TRUNC);
    if (!created) return std::unexpected(created.error());
    g.out_ = std::move(*created);
    // The copy holds plain descriptor numbers. They stay valid because both owners, out_ and
    // opened_, end up in the same object as the copy.
    g.copy_.emplace(opened.file.get(), g.out_.get(), size);
  }
  g.temp_ = std::move(temp);
  g.opened_ = std::move(opened);
  return g;
}

PathGather::~PathGather() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

// Does not check that the copy ran to its end; the caller must have done that, as gather_path
// does. Taking the path out of temp_ keeps the destructor from unlinking the file, and from then
// on the returned source is responsible for it.
ImportSource PathGather::finish() {
  if (ready_) return std::move(*ready_);
  log::trace(kImportTarget, "imported " + opened_.path.string() + " to " + temp_.string() + ", " +
                                (copy_ ? "Copied" : "Reflinked"));
  ImportSource s;
  s.kind = ImportSource::Kind::TempFile;
  s.path = std::exchange(temp_, {});
  s.file = std::move(out_);
  s.size = opened_.size;
  return s;
}

IoResult<ImportSource> gather_path(OpenedImport opened, api::ImportMode mode,
                                   const FsStoreOptions& options, const ProgressSink& progress) {
  auto gather = PathGather::start(std::move(opened), mode, options);
  if (!gather) return std::unexpected(gather.error());
  if (auto* copy = gather->copy()) {
    auto copied = copy_all(
        *copy, [&](std::uint64_t offset) { return progress.offer(api::CopyProgress{offset}); });
    if (!copied) return std::unexpected(copied.error());
  }
  return gather->finish();
}

ChunkGatherer::~ChunkGatherer() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

// Holds the first chunk back until a second arrives, then feeds both through take in order. The
// first result can be dropped without losing progress: take returns a total only once a file is
// already open, and none is at that point.
IoResult<std::optional<std::uint64_t>> ChunkGatherer::push(blobs::Bytes chunk) {
  ++pushed_;
  if (pushed_ == 1) {
    // A blob of one small chunk is kept as that chunk: no copy, no Copying item.
    first_ = std::move(chunk);
    return std::optional<std::uint64_t>();
  }
  if (first_) {
    auto first = std::move(*first_);
    first_.reset();
    if (auto r = take(first); !r) return r;
  }
  return take(chunk);
}

// Collects in memory up to the inline limit, then moves everything to a temp file. With a limit of
// 10 and chunks of 4, the totals 4 and 8 are offered from here, 12 opens the file and writes the
// buffered 8 bytes and the new 4 without any progress, and 16 is returned for the caller to offer.
// total_ grows before the work is done, so a caller must stop after an error, as gather_chunks
// does.
IoResult<std::optional<std::uint64_t>> ChunkGatherer::take(const blobs::Bytes& bytes) {
  const std::uint64_t limit = options_.inline_limits.max_inline_data;
  total_ += bytes.size();
  auto fail = [&](IoError e) -> IoResult<std::optional<std::uint64_t>> {
    file_ = Fd();
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
    return std::unexpected(std::move(e));
  };
  if (!file_.valid()) {
    if (total_ <= limit) {
      buffer_.insert(buffer_.end(), bytes.data(), bytes.data() + bytes.size());
      if (auto p = progress_.offer(api::CopyProgress{total_}); !p) return fail(p.error());
      return std::optional<std::uint64_t>();
    }
    temp_ = temp_file_name(options_.paths);
    log::trace(kImportTarget, "writing to temp file: \"" + temp_.string() + "\"");
    auto created = open_fd(temp_, O_RDWR | O_CREAT | O_TRUNC);
    if (!created) return fail(created.error());
    file_ = std::move(*created);
    // The buffered bytes go first, since they come before this chunk in the blob.
    if (auto w = write_all(file_.get(), buffer_); !w) return fail(w.error());
    if (auto w = write_all(file_.get(), bytes.span()); !w) return fail(w.error());
    buffer_.clear();
    buffer_.shrink_to_fit();
    return std::optional<std::uint64_t>();
  }
  if (auto w = write_all(file_.get(), bytes.span()); !w) return fail(w.error());
  return std::optional<std::uint64_t>(total_);
}

IoResult<ImportSource> ChunkGatherer::finish() {
  if (pushed_ == 0) return ImportSource::memory(blobs::Bytes());
  if (first_) {
    auto first = std::move(*first_);
    first_.reset();
    if (first.size() <= options_.inline_limits.max_inline_data) {
      return ImportSource::memory(std::move(first));
    }
    // A single chunk above the limit was never written, so take puts it in a temp file now.
    if (auto r = take(first); !r) return std::unexpected(r.error());
  }
  // Without a file the total never passed the limit, so the buffer holds the whole blob.
  if (!file_.valid()) return ImportSource::memory(blobs::Bytes(std::move(buffer_)));
  ImportSource s;
  s.kind = ImportSource::Kind::TempFile;
  s.path = std::exchange(temp_, {});
  s.file = std::move(file_);
  s.size = total_;
  return s;
}

// Pulls until the source yields an empty optional. The progress value is the total gathered so
// far, whereas gather_path reports the start of each piece. On an early return the gatherer's
// destructor removes its temp file.
IoResult<ImportSource> gather_chunks(const ChunkPull& next, const FsStoreOptions& options,
                                     const ProgressSink& progress) {
  ChunkGatherer gatherer(options, progress);
  for (;;) {
    auto chunk = next();
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) break;
    auto pushed = gatherer.push(std::move(**chunk));
    if (!pushed) return std::unexpected(pushed.error());
    if (*pushed) {
      if (auto p = progress.offer(api::CopyProgress{**pushed}); !p) {
        return std::unexpected(p.error());
      }
    }
  }
  return gatherer.finish();
}

// Reads the source once, feeding the builder group by group while the outboard records go to
// memory or, above the inline limit, to a temp file. The size is fixed at the start, so a file
// that has shrunk since then fails with an end-of-file error.
IoResult<ImportEntry> hash_and_outboard(ImportSource source, BlobFormat format, std::uint64_t scope,
                                        const FsStoreOptions& options,
                                        const ProgressSink& progress) {
  const std::uint64_t n = source.size;
  const std::uint64_t ob_len = outboard_len(n);
  ImportEntry entry;
  entry.format = format;
  entry.scope = scope;
  Fd ob_file;
  if (ob_len > options.inline_limits.max_inline_outboard) {
    auto path = temp_file_name(options.paths);
    log::trace(kImportTarget, "Creating outboard file in " + path.string());
    auto created = open_fd(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!created) return std::unexpected(created.error());
    ob_file = std::move(*created);
    entry.outboard.file = path;
  } else {
    log::trace(kImportTarget, "Creating outboard in memory");
    // The final length is known, so the resizes in the callback need no reallocation.
    entry.outboard.mem.reserve(ob_len);
  }
  auto fail = [&](IoError e) -> IoResult<ImportEntry> {
    if (entry.outboard.file) ::unlink(entry.outboard.file->c_str());
    return std::unexpected(std::move(e));
  };

  // The builder can pass back only an error_code, so the full write error is kept here and
  // preferred when the builder reports failure.
  std::optional<IoError> sink_error;
  verified::OutboardBuilder builder(
      n,
      [&](std::uint64_t index, std::span<const std::uint8_t, verified::kRecordLen> record)
          -> std::expected<void, std::error_code> {
        // Placed by index, so records may arrive in any order.
        std::uint64_t at = index * verified::kRecordLen;
        if (ob_file.valid()) {
          auto w = write_all_at(ob_file.get(), record, at);
          if (!w) {
            sink_error = w.error();
            return std::unexpected(std::make_error_code(std::errc::io_error));
          }
          return {};
        }
        auto& mem = entry.outboard.mem;
        if (mem.size() < at + record.size()) mem.resize(at + record.size());
        std::copy(record.begin(), record.end(), mem.begin() + static_cast<std::ptrdiff_t>(at));
        return {};
      });

  std::vector<std::uint8_t> read_buffer;
  if (source.kind != ImportSource::Kind::Memory) read_buffer.resize(std::min(n, kCopyBuffer));
  std::uint64_t offset = 0;
  // One Hashing offer per chunk group, the empty blob's one empty group included.
  do {
    // Memory is handled as one piece, and a file in pieces of up to 1 MiB. Only the last piece may
    // end inside a group, so kCopyBuffer has to stay a multiple of kGroupLen.
    std::uint64_t piece = std::min<std::uint64_t>(
        source.kind == ImportSource::Kind::Memory ? n - offset : read_buffer.size(), n - offset);
    std::span<const std::uint8_t> bytes;
    if (source.kind == ImportSource::Kind::Memory) {
      bytes = source.data.span().subspan(offset, piece);
    } else if (piece > 0) {
      std::span<std::uint8_t> out(read_buffer.data(), piece);
      if (auto r = read_exact_at(source.file.get(), out, offset); !r) return fail(r.error());
      bytes = out;
    }
    std::uint64_t group_at = offset;
    // A blob of 2 * kGroupLen + 1 bytes in memory is offered at 0, kGroupLen and 2 * kGroupLen,
    // the last update having one byte. For an empty blob the body still runs once with an empty
    // span, so the builder gets its single empty group.
    do {
      if (auto p = progress.offer(api::OutboardProgress{group_at}); !p) return fail(p.error());
      std::uint64_t len = std::min<std::uint64_t>(verified::kGroupLen, offset + piece - group_at);
      auto fed = builder.update(bytes.subspan(group_at - offset, len));
      if (!fed)
        return fail(sink_error ? *sink_error
                               : IoError::custom(IoKind::Other, fed.error().message()));
      group_at += len;
    } while (group_at < offset + piece);
    offset += piece;
  } while (offset < n);
  auto root = builder.finalize();
  if (!root)
    return fail(sink_error ? *sink_error : IoError::custom(IoKind::Other, root.error().message()));
  std::copy(root->begin(), root->end(), entry.hash.bytes.begin());
  // Moved only now, as the loop above reads from it.
  entry.source = std::move(source);
  return entry;
}

// ---- Complete entries ----

namespace {

// A longer file is accepted and read only up to `size`; a shorter one cannot hold the blob and is
// refused before anyone reads from it.
IoResult<BytesOrFile> open_owned(const std::filesystem::path& path, std::uint64_t size) {
  auto fd = open_fd(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(os_error());
  if (static_cast<std::uint64_t>(st.st_size) < size) {
    return std::unexpected(
        IoError::custom(IoKind::UnexpectedEof, "file is shorter than its blob: " + path.string()));
  }
  BytesOrFile b;
  b.file = std::make_shared<Fd>(std::move(*fd));
  b.size = size;
  return b;
}

// rename replaces an existing target in one step, so a reader sees the old file or the new one
// whole. It works only within one file system, so the temp and data folders must share one. On
// failure the temp file is unlinked, and in both cases the caller must forget its path.
IoResult<void> move_into_place(const std::filesystem::path& temp,
                               const std::filesystem::path& target, std::string_view what) {
  log::trace(kStoreTarget, "moving temp file to owned " + std::string(what) +
                               " location: " + temp.string() + " -> " + target.string());
  if (::rename(temp.c_str(), target.c_str()) == 0) return {};
  IoError e = os_error();
  log::error(kStoreTarget, "failed to move temp file " + temp.string() + " to owned " +
                               std::string(what) + " location " + target.string() + ": " +
                               e.message());
  ::unlink(temp.c_str());
  return std::unexpected(std::move(e));
}

}  // namespace

// Gives the imported files their final names and returns the record together with open storage for
// it. The hash is protected before anything is renamed; if that fails, the temp files are removed
// and nothing is placed. The returned state is in loaded form, with inline bytes still in it.
IoResult<PlacedImport> place_import(ImportEntry entry, const FsStoreOptions& options,
                                    DeleteSet& delete_set) {
  const auto& dir = options.paths.data_dir;
  if (auto p = delete_set.protect(entry.hash); !p) {
    discard_import_files(entry);
    return std::unexpected(delete_set_error(p.error()));
  }
  DataLocation data;
  switch (entry.source.kind) {
    case ImportSource::Kind::Memory:
      data = DataLocation::inline_bytes(entry.source.data.to_vector());
      break;
    case ImportSource::Kind::External:
      data = DataLocation::external({entry.source.path.string()}, entry.source.size);
      // Closed because open_complete opens the file again by its path.
      entry.source.file = Fd();
      break;
    case ImportSource::Kind::TempFile: {
      entry.source.file = Fd();
      auto target = blob_file_path(dir, entry.hash, BlobFileKind::Data);
      auto moved = move_into_place(entry.source.path, target, "data");
      // The file has been renamed or unlinked by now, so the path is dropped first and the discard
      // below deals only with the outboard.
      entry.source.path.clear();
      if (!moved) {
        discard_import_files(entry);
        return std::unexpected(moved.error());
      }
      data = DataLocation::owned(entry.source.size);
      break;
    }
  }
  OutboardLocation outboard;
  if (entry.outboard.file) {
    auto target = blob_file_path(dir, entry.hash, BlobFileKind::Outboard);
    auto moved = move_into_place(*entry.outboard.file, target, "outboard");
    entry.outboard.file.reset();
    if (!moved) return std::unexpected(moved.error());
    outboard = OutboardLocation::owned();
  } else if (entry.outboard.mem.empty()) {
    outboard = OutboardLocation::not_needed();
  } else {
    outboard = OutboardLocation::inline_bytes(std::move(entry.outboard.mem));
  }
  auto state = EntryState::complete(std::move(data), std::move(outboard));
  auto storage = open_complete(entry.hash, *state.as_complete(), options);
  if (!storage) return std::unexpected(storage.error());
  return PlacedImport{std::move(state), std::move(*storage)};
}

// Expects the loaded form, since for an inline record the size is the length of its bytes. That
// size also sets how long an owned outboard file must be. A record that needs no outboard leaves
// `outboard` unset.
IoResult<CompleteStorage> open_complete(const Hash& hash, const EntryState::Complete& state,
                                        const FsStoreOptions& options) {
  const auto& dir = options.paths.data_dir;
  CompleteStorage out;
  std::uint64_t size = 0;
  if (auto* in = std::get_if<DataLocation::Inline>(&state.data_location.value)) {
    out.data.mem = blobs::Bytes(in->bytes);
    out.data.size = size = in->bytes.size();
  } else if (auto* owned = std::get_if<DataLocation::Owned>(&state.data_location.value)) {
    auto b = open_owned(blob_file_path(dir, hash, BlobFileKind::Data), owned->size);
    if (!b) return std::unexpected(b.error());
    out.data = std::move(*b);
    size = owned->size;
  } else {
    const auto& ext = std::get<DataLocation::External>(state.data_location.value);
    if (ext.paths.empty()) {
      return std::unexpected(IoError::custom(IoKind::Other, "no external data path"));
    }
    // Only the first path is opened; the others are not tried if it fails.
    auto b = open_owned(ext.paths.front(), ext.size);
    if (!b) return std::unexpected(b.error());
    out.data = std::move(*b);
    size = ext.size;
  }
  if (auto* in = std::get_if<OutboardLocation::Inline>(&state.outboard_location.value)) {
    BytesOrFile ob;
    ob.mem = blobs::Bytes(in->bytes);
    ob.size = in->bytes.size();
    out.outboard = std::move(ob);
  } else if (std::holds_alternative<OutboardLocation::Owned>(state.outboard_location.value)) {
    auto b = open_owned(blob_file_path(dir, hash, BlobFileKind::Outboard), outboard_len(size));
    if (!b) return std::unexpected(b.error());
    out.outboard = std::move(*b);
  }
  return out;
}

namespace {

// The reader is given a raw descriptor or a span, so `b` must outlive it.
std::unique_ptr<verified::ReadAt> reader_of(const BytesOrFile& b) {
  if (b.is_file()) return std::make_unique<verified::FileReadAt>(b.file->get());
  return std::make_unique<verified::MemoryReadAt>(b.mem.span());
}

}  // namespace

IoResult<std::vector<std::uint8_t>> encode_complete(const Hash& hash,
                                                    const CompleteStorage& storage,
                                                    const ChunkSet& ranges) {
  (void)hash;
  auto data = reader_of(storage.data);
  // Stands in for an outboard that is not there and gives an empty reader. It is a named local
  // because the reader points into it during the encoding.
  BytesOrFile none;
  auto outboard = reader_of(storage.outboard ? *storage.outboard : none);
  auto bytes = verified::encode_stream(storage.data.size, ranges, *data, *outboard);
  if (!bytes) {
    if (bytes.error().error) return std::unexpected(from_ec(bytes.error().error));
    return std::unexpected(IoError::custom(IoKind::Other, bytes.error().message()));
  }
  return std::move(*bytes);
}

namespace {

// Opens the folder that holds `path` (absolute, normal) one component at a time without
// following links, making missing folders, so neither a parent nor the target itself can send
// a write elsewhere.
IoResult<Fd> open_target_dir(const std::filesystem::path& path) {
  int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return std::unexpected(os_error());
  Fd dir(root);
  for (const auto& part : path.parent_path().relative_path()) {
    std::string comp = part.string();
    if (comp.empty() || comp == ".") continue;
    int fd = ::openat(dir.get(), comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST is fine, as another process may have made the folder in between. The second open
      // uses the same flags, so a link put there instead is still refused.
      if (::mkdirat(dir.get(), comp.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(os_error());
      }
      fd = ::openat(dir.get(), comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return std::unexpected(os_error());
    // The assignment closes the parent's descriptor. For "/a/b/f" the walk opens "/", "a" and "b"
    // and returns "b"; the file name is left to the caller.
    dir = Fd(fd);
  }
  return dir;
}

// Removes "." and ".." from the text alone, so open_target_dir meets no ".." on its walk:
// "/x/../y/f" becomes "/y/f". "/a/b/" and "/a/.." end up without a file name and are refused.
IoResult<std::filesystem::path> checked_target(const std::string& target) {
  if (target.empty() || target[0] != '/') {
    return std::unexpected(IoError::custom(IoKind::InvalidInput, "path is not absolute"));
  }
  std::filesystem::path path = std::filesystem::path(target).lexically_normal();
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(IoError::custom(IoKind::InvalidInput, "path has no file name"));
  }
  return path;
}

// Syncs the folder a new name was made in. An O_PATH descriptor cannot be synced; the folder is
// opened for reading through it (one that cannot be opened is left as it is).
IoResult<void> sync_target_dir(const Fd& dir) {
  int d = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return {};
  Fd sync_dir(d);
  return sync_fd(sync_dir.get());
}

}  // namespace

// An existing target is replaced; a link in its place is itself replaced and not followed. Source
// and target must be on one file system, otherwise the rename's error is returned. The file has
// already moved when the folder is synced, so a failed sync does not make the move fail.
IoResult<void> move_to_path(const std::filesystem::path& source, const std::string& target) {
  auto path = checked_target(target);
  if (!path) return std::unexpected(path.error());
  auto dir = open_target_dir(*path);
  if (!dir) return std::unexpected(dir.error());
  std::string name = path->filename().string();
  if (::renameat(AT_FDCWD, source.c_str(), dir->get(), name.c_str()) != 0) {
    return std::unexpected(os_error());
  }
  (void)sync_target_dir(*dir);
  return {};
}

// Makes the target a second name for the same file, so no bytes are copied and a later write
// through one name shows through the other.
IoResult<void> link_to_path(const std::filesystem::path& source, const std::string& target, bool sync) {
  auto path = checked_target(target);
  if (!path) return std::unexpected(path.error());
  auto dir = open_target_dir(*path);
  if (!dir) return std::unexpected(dir.error());
  std::string name = path->filename().string();
  // linkat does not replace an existing name, so the old one has to go first. A target that did
  // not exist is no error.
  if (::unlinkat(dir->get(), name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(os_error());
  if (::linkat(AT_FDCWD, source.c_str(), dir->get(), name.c_str(), 0) != 0) return std::unexpected(os_error());
  if (sync) return sync_target_dir(*dir);
  return {};
}

// Creates or empties the target and fills it as far as it can at once. Blobs in memory and clones
// are complete on return, and only a plain copy is left for the caller to drive through copy().
// That copy uses the storage's raw descriptor, so the storage must stay alive until it is done.
IoResult<PathExport> PathExport::start(const CompleteStorage& storage, const std::string& target) {
  auto path = checked_target(target);
  if (!path) return std::unexpected(path.error());
  auto opened = open_target_dir(*path);
  if (!opened) return std::unexpected(opened.error());
  Fd dir = std::move(*opened);
  std::string name = path->filename().string();
  int out_fd = ::openat(dir.get(), name.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out_fd < 0) return std::unexpected(os_error());
  PathExport e;
  e.out_ = Fd(out_fd);
  if (!storage.data.is_file()) {
    if (auto w = write_all(e.out_.get(), storage.data.mem.span()); !w) {
      return std::unexpected(w.error());
    }
  } else if (::ioctl(e.out_.get(), FICLONE, storage.data.file->get()) == 0) {
    // Cloned whole; the blob is its recorded size.
    if (::ftruncate(e.out_.get(), static_cast<off_t>(storage.data.size)) != 0) {
      return std::unexpected(os_error());
    }
  } else {
    e.copy_.emplace(storage.data.file->get(), e.out_.get(), storage.data.size);
  }
  return e;
}

// To be called after the copy has ended, as bytes written later are not covered by the sync.
IoResult<void> PathExport::finish(bool sync) {
  if (!sync) return {};
  return sync_fd(out_.get());
}

IoResult<void> export_to_path(const CompleteStorage& storage, const std::string& target,
                              const std::function<IoResult<void>(std::uint64_t)>& progress) {
  auto e = PathExport::start(storage, target);
  if (!e) return std::unexpected(e.error());
  if (auto* copy = e->copy()) {
    if (auto c = copy_all(*copy, progress); !c) return c;
  }
  return e->finish();
}

}  // namespace brennoak::blobs::fs
