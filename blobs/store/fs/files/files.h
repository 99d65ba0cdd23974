// The file side of a file-system blob store: temp-file names, the gathering of an import's bytes
// (memory, a temp file or the user's own file), hashing with the pre-order outboard, placing a
// finished import at the blob's owned names, opening a complete entry for reading, verified-stream
// encoding of a complete entry and exports to a path. Everything here is blocking POSIX file work:
// call it from the blocking pool or a store worker, never from a GUI thread. No shared state
// except the DeleteSet, which has its own lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "blobs/api/proto.h"
#include "blobs/hash/hash.h"
#include "blobs/store/fs/delete_set/delete_set.h"
#include "blobs/store/fs/entry_state/entry_state.h"
#include "blobs/store/fs/options/options.h"
#include "blobs/util/bytes.h"
#include "blobs/util/chunk_set.h"
#include "blobs/util/io_error.h"

namespace brennoak::blobs::fs {

template <class T>
using IoResult = std::expected<T, IoError>;

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Positioned I/O that retries interrupted calls; a write of nothing is WriteZero ("failed to
// write whole buffer"), a read that meets the end early is UnexpectedEof.
IoResult<void> write_all_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);
IoResult<void> read_exact_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset);
// Writes the pieces one after another from `offset` on, in as few calls as the system takes.
IoResult<void> write_all_at(int fd, std::span<const std::span<const std::uint8_t>> pieces,
                            std::uint64_t offset);
IoResult<void> sync_fd(int fd);

// <temp_dir>/<32 random hex digits>.temp; creates nothing.
std::filesystem::path temp_file_name(const StorePaths& paths);
// Creates the data and temp folders and removes whatever an earlier run left in temp.
IoResult<void> prepare_store_dirs(const StorePaths& paths);

// Where the progress items of an import or export go. `offer` never waits (a full queue drops
// the item) and fails only when the receiver is gone (BrokenPipe).
struct ProgressSink {
  std::function<IoResult<void>(api::AddProgressItem)> offer = [](api::AddProgressItem) {
    return IoResult<void>{};
  };
};

// ---- Imports ----

struct ImportSource {
  enum class Kind : std::uint8_t { TempFile, External, Memory };
  Kind kind = Kind::Memory;
  std::filesystem::path path;  // TempFile, External
  Fd file;                     // TempFile, External
  std::uint64_t size = 0;
  blobs::Bytes data;  // Memory

  static ImportSource memory(blobs::Bytes bytes);
  // "TempFile(path)", "External(path)", "Memory(len)"
  std::string debug_string() const;
};

struct ImportOutboard {
  std::optional<std::filesystem::path> file;  // a temp file; else the bytes below
  std::vector<std::uint8_t> mem;
};

struct ImportEntry {
  Hash hash;
  BlobFormat format = BlobFormat::Raw;
  std::uint64_t scope = 0;
  ImportSource source;
  ImportOutboard outboard;
};

// Removes the temp files an entry still owns (its TempFile data and its outboard file): the
// import failed or was dropped.
void discard_import_files(ImportEntry& entry);

// A file opened for a path import: its descriptor and the size fstat gave.
struct OpenedImport {
  std::filesystem::path path;
  Fd file;
  std::uint64_t size = 0;
};
// Opens the path first and checks the descriptor, so what is read is what was checked: only a
// regular file (a symbolic link is followed to one) is taken.
IoResult<OpenedImport> open_import_path(const std::string& path);

// A copy of `size` bytes from one open file to another in 1 MiB pieces at the same offsets, one
// piece per step(), so that a task can give its thread away between pieces.
class PieceCopy {
 public:
  PieceCopy(int src, int dst, std::uint64_t size) : src_(src), dst_(dst), size_(size) {}
  bool done() const { return offset_ >= size_; }
  // Copies the next piece and answers the offset it started at.
  IoResult<std::uint64_t> step();

 private:
  int src_;
  int dst_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
  std::vector<std::uint8_t> buffer_;
};

// A path import's gathering: an opened file that is inline-sized is read into memory, otherwise
// referenced (TryReference) or copied into a temp file (FICLONE, else in pieces: run copy() to
// its end, offering Copying with each piece's offset, then finish()). Never reads more than the
// size the open found. Dropped before finish(), it removes its temp file.
class PathGather {
 public:
  static IoResult<PathGather> start(OpenedImport opened, api::ImportMode mode,
                                    const FsStoreOptions& options);
  PathGather(PathGather&& o) noexcept
      : opened_(std::move(o.opened_)),
        ready_(std::move(o.ready_)),
        temp_(std::exchange(o.temp_, {})),
        out_(std::move(o.out_)),
        copy_(std::move(o.copy_)) {}
  PathGather& operator=(PathGather&&) = delete;
  ~PathGather();
  // The pieces still to copy; none when the source was ready at the start.
  PieceCopy* copy() { return copy_ ? &*copy_ : nullptr; }
  ImportSource finish();

 private:
  PathGather() = default;
  OpenedImport opened_;
  std::optional<ImportSource> ready_;
  std::filesystem::path temp_;
  Fd out_;
  std::optional<PieceCopy> copy_;
};

// The whole gathering at once (no turns given away).
IoResult<ImportSource> gather_path(OpenedImport opened, api::ImportMode mode,
                                   const FsStoreOptions& options, const ProgressSink& progress);

// Collects the chunks of a byte stream: in memory while the total stays within the inline limit,
// then in a temp file. `next` yields a chunk, nothing at the end, or an error. A failure removes
// the temp file.
using ChunkPull = std::function<IoResult<std::optional<blobs::Bytes>>()>;

// The same, fed one chunk at a time by an async reader. push() offers Copying items of the
// memory phase itself and answers the running total that the caller must send (waiting) in the
// file phase. A gatherer dropped before finish() removes its temp file.
class ChunkGatherer {
 public:
  ChunkGatherer(const FsStoreOptions& options, const ProgressSink& progress)
      : options_(options), progress_(progress) {}
  ChunkGatherer(const ChunkGatherer&) = delete;
  ChunkGatherer& operator=(const ChunkGatherer&) = delete;
  ~ChunkGatherer();
  IoResult<std::optional<std::uint64_t>> push(blobs::Bytes chunk);
  IoResult<ImportSource> finish();

 private:
  IoResult<std::optional<std::uint64_t>> take(const blobs::Bytes& chunk);
  const FsStoreOptions& options_;
  const ProgressSink& progress_;
  std::optional<blobs::Bytes> first_;
  std::size_t pushed_ = 0;
  std::uint64_t total_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::filesystem::path temp_;
  Fd file_;
};
IoResult<ImportSource> gather_chunks(const ChunkPull& next, const FsStoreOptions& options,
                                     const ProgressSink& progress);

// Hashes the source front to back and builds its outboard, in memory up to the inline outboard
// limit and in a temp file beyond it; Hashing offers per chunk group. A failure removes the
// outboard temp file (the caller discards the source).
IoResult<ImportEntry> hash_and_outboard(ImportSource source, BlobFormat format, std::uint64_t scope,
                                        const FsStoreOptions& options,
                                        const ProgressSink& progress);

// ---- Complete entries ----

// The bytes of a complete blob, in memory or in an open file of known size.
struct BytesOrFile {
  blobs::Bytes mem;
  std::shared_ptr<Fd> file;  // shared by readers
  std::uint64_t size = 0;
  bool is_file() const { return file != nullptr; }
};

struct CompleteStorage {
  BytesOrFile data;
  std::optional<BytesOrFile> outboard;  // none: not needed
};

struct PlacedImport {
  EntryState state;  // Complete, loaded form
  CompleteStorage storage;
};

// Moves the import's temp files to the owned names, after taking this hash's pending deletions
// out of the delete set, and opens the result for reading. A failed rename is an error and its
// temp file is removed: a file that happened to stand at the owned name is never taken for it.
IoResult<PlacedImport> place_import(ImportEntry entry, const FsStoreOptions& options,
                                    DeleteSet& delete_set);

// Opens the storage of a recorded complete entry. Owned and external files are opened without
// creating them: a lost file is an error, never an empty blob.
IoResult<CompleteStorage> open_complete(const Hash& hash, const EntryState::Complete& state,
                                        const FsStoreOptions& options);

// The verified stream (size, parents, leaves) of `ranges` of a complete entry, as wire bytes.
IoResult<std::vector<std::uint8_t>> encode_complete(const Hash& hash,
                                                    const CompleteStorage& storage,
                                                    const ChunkSet& ranges);

// Writes a complete blob to `target`: absolute path, missing folders created, no component
// (parents or the target itself) followed if it is a symbolic link. start() opens the target and
// writes what needs no pieces (bytes in memory, a FICLONE); run copy() to its end, then finish()
// flushes (fsync) the file, so an export is on disk before it is reported done (`sync` false:
// left to the page cache).
class PathExport {
 public:
  static IoResult<PathExport> start(const CompleteStorage& storage, const std::string& target);
  PieceCopy* copy() { return copy_ ? &*copy_ : nullptr; }
  IoResult<void> finish(bool sync = true);

 private:
  PathExport() = default;
  Fd out_;
  std::optional<PieceCopy> copy_;
};

// The whole export at once; copy progress goes to `progress` (offset of each 1 MiB piece).
IoResult<void> export_to_path(const CompleteStorage& storage, const std::string& target,
                              const std::function<IoResult<void>(std::uint64_t)>& progress);

// Gives a file of the store a second name at `target` (replacing a file there), walking the
// target's folders as export_to_path does; the folder is synced when `sync`. A failure leaves
// the caller to copy instead (which fails again on a bad target with its own error).
IoResult<void> link_to_path(const std::filesystem::path& source, const std::string& target, bool sync);

// Moves a file of the store to `target` by rename, walking the target's folders as
// export_to_path does (no link followed, missing folders made) and syncing the folder. A target
// on another file system fails with the system's cross-device error: the caller copies instead.
IoResult<void> move_to_path(const std::filesystem::path& source, const std::string& target);

}  // namespace brennoak::blobs::fs
