// A shared file's blob made on demand: any byte range of the enciphered blob is made straight
// from the plaintext file by sealing only the chunks it covers; no enciphered copy is kept. One
// MadeBlob per served file, shared by its readers: the last sealed chunk is cached under one lock,
// held while a missing chunk is read and sealed. Reads block on the file and on disk turns: run
// them on the made-blobs runtime's threads.
//
// A file that changed since it was made ready is never sealed: its chunks would be new bytes
// under nonces already used for the old ones. Such a read fails with a file-changed error
// (is_file_changed) and the blob is to be made ready again.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/blob/blob.h"
#include "core/disk/turns/shared_turn.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core {

// Runs tasks 0..n-1 on the calling thread and beside it on a few threads of a blocking pool;
// returns once every task has run. The caller takes unstarted tasks itself, so a busy pool only
// slows it down and never blocks it. Without a pool every task runs on the caller.
class Spread {
 public:
  Spread() = default;
  Spread(runtime::BlockingPool& pool, std::size_t helpers) : pool_(&pool), helpers_(helpers) {}
  void run(std::size_t n, const std::function<void(std::size_t)>& task) const;

 private:
  runtime::BlockingPool* pool_ = nullptr;
  std::size_t helpers_ = 0;
};

// Told of bytes of a long read once they are final (see read_made_range).
using SealedBytes = std::function<void(std::size_t begin, std::size_t end)>;

// What a file was when it was made ready; a chunk is sealed only while the file still is that.
struct ReadyFileState {
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  std::uint64_t inode = 0;
  bool operator==(const ReadyFileState&) const = default;
};

// The state of an open file by the rule above (mtime in nanoseconds since the epoch, 0 before
// it).
std::expected<ReadyFileState, IoError> ready_state_of_fd(int fd);

class MadeBlob {
 public:
  ~MadeBlob();
  MadeBlob(const MadeBlob&) = delete;
  MadeBlob& operator=(const MadeBlob&) = delete;

  // H + S + C·T for the recorded plaintext size S.
  std::uint64_t blob_size() const { return blob_size_; }
  std::uint64_t plaintext_size() const { return plaintext_size_; }
  int fd() const { return fd_; }
  // Runs every plaintext read through the hook from now on (set once, before reads start).
  void set_turn_hook(std::shared_ptr<disk::DiskTurnHook> hook) { hook_ = std::move(hook); }
  // Chunks sealed so far (each at most once while it stays the cached one).
  std::uint64_t seals() const;

 private:
  friend std::expected<std::shared_ptr<MadeBlob>, IoError> open_blob_file(
      const char*, std::shared_ptr<const Cipher>, const blobs::Hash&, const ReadyFileState&);
  friend std::expected<void, IoError> read_made_blob(MadeBlob&, std::uint64_t,
                                                     std::span<std::uint8_t>);
  friend std::expected<void, IoError> read_made_range(MadeBlob&, std::uint64_t,
                                                      std::span<std::uint8_t>, const Spread&,
                                                      const std::atomic<bool>*, const SealedBytes*);
  MadeBlob() = default;
  // Under mutex_: chunk i sealed, from the cache or made now; valid until the next call.
  std::expected<std::span<const std::uint8_t>, IoError> chunk(std::uint64_t i);

  BlobHeader header_;
  std::vector<std::uint8_t> header_bytes_;
  std::shared_ptr<const Cipher> cipher_;
  std::uint64_t plaintext_size_ = 0;
  std::uint64_t chunks_ = 1;
  std::uint64_t blob_size_ = 0;
  ReadyFileState ready_;
  std::shared_ptr<disk::DiskTurnHook> hook_;
  int fd_ = -1;

  mutable std::mutex mutex_;
  // Guarded by mutex_:
  std::optional<std::uint64_t> cached_index_;
  // Reused chunk after chunk: the plaintext read and the cached chunk sealed from it.
  std::vector<std::uint8_t> plain_;
  std::vector<std::uint8_t> sealed_;
  bool first_read_done_ = false;
  std::uint64_t seals_ = 0;
};

// Opens the file read-only (without following a symbolic link at its last component) and checks
// it is still the file made ready; reads nothing of its content.
std::expected<std::shared_ptr<MadeBlob>, IoError> open_blob_file(
    const char* path, std::shared_ptr<const Cipher> cipher, const blobs::Hash& plaintext_hash,
    const ReadyFileState& ready);
inline std::expected<std::shared_ptr<MadeBlob>, IoError> open_blob_file(
    const std::filesystem::path& path, std::shared_ptr<const Cipher> cipher,
    const blobs::Hash& plaintext_hash, const ReadyFileState& ready) {
  return open_blob_file(path.c_str(), std::move(cipher), plaintext_hash, ready);
}

// Fills the whole buffer with the blob's bytes from `offset`, or fails; never fewer bytes.
std::expected<void, IoError> read_made_blob(MadeBlob& blob, std::uint64_t offset,
                                            std::span<std::uint8_t> buffer);

// The same bytes for a long read (many chunks): the plaintext of every chunk it covers is read in
// one disk turn straight into `buffer`, then sealed there in place, both spread over `spread`'s
// threads. A chunk cut by either end is sealed aside; the one at the end stays the cached chunk,
// so that the next range, which starts inside it, does not seal it again. Once `abandoned` is
// set the range stops before its reads (leaving any disk turn unspent) or before sealing, and
// fails with an abandoned error (is_abandoned). `sealed`, when given, is called on the sealing
// thread for each whole chunk sealed in place, with its bytes' [begin, end) in `buffer`, so
// that work on them (hashing) follows while they are warm; the bytes of the header and of a cut
// chunk are in place only once the call returns.
std::expected<void, IoError> read_made_range(MadeBlob& blob, std::uint64_t offset,
                                             std::span<std::uint8_t> buffer, const Spread& spread,
                                             const std::atomic<bool>* abandoned = nullptr,
                                             const SealedBytes* sealed = nullptr);

// Reads exactly len bytes at offset; a file that ends first fails with UnexpectedEof
// "failed to fill whole buffer".
std::expected<void, IoError> pread_all(int fd, std::uint8_t* at, std::size_t len, std::uint64_t offset);

// The error of a read that met a file changed since it was made ready.
IoError file_changed_error();
bool is_file_changed(const IoError& error);
bool is_abandoned(const IoError& error);

// The process's runtime for made blobs: 4 workers named "made-blobs" and at most 4 blocking
// threads kept 300 s when idle, built once on first use.
runtime::Runtime& made_blobs_runtime();
runtime::RuntimeOptions made_blobs_runtime_options();
// How an export's windows are read and sealed: on the caller's thread alone. A window is a few
// chunks, each a read and a seal of tens of microseconds, and waking helpers for them cost more
// CPU than they saved; an export's next window is made on another blocking thread meanwhile,
// and exports run side by side.
const Spread& made_blobs_spread();

}  // namespace brennoak::core
