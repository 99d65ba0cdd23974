/*
 * Serves any byte range of an encrypted blob that is never stored: a header followed by sealed
 * chunks, made on demand from a plaintext file. Opening ties a blob to the file state recorded
 * earlier, and that state is compared again after the reads and before any sealing, so a changed
 * file gives an error instead of bytes. One reader walks the range chunk by chunk through a
 * single-chunk cache; the other reads and seals many chunks in parallel, straight into the
 * caller's buffer. Both share the blob's mutex, its cache, its seal count and the flag that marks
 * the first read for the hook.
 */
#include "core/blob/made/made.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>

namespace brennoak::core {
namespace {

// The payload's type is what marks this error. Its kind, Other, is also used for unrelated
// failures here, so is_file_changed looks for this type by dynamic_cast.
struct FileChanged final : IoPayload {
  std::string message() const override { return "the file changed since it was made ready"; }
};

struct Abandoned final : IoPayload {
  std::string message() const override { return "the read was abandoned"; }
};

IoError abandoned_error() { return IoError::carrying(IoKind::Interrupted, std::make_shared<Abandoned>()); }

IoError past_end() { return IoError::custom(IoKind::UnexpectedEof, "past the end of the blob"); }

// One run's tasks, shared with the helper jobs: a helper that starts after the last task was
// taken finds nothing to do and never touches the task function.
struct SpreadRun {
  std::size_t n = 0;
  const std::function<void(std::size_t)>* task = nullptr;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t done = 0;  // guarded by mutex

  void work() {
    for (;;) {
      // Relaxed order is enough because the counter only hands out distinct indices; results are
      // published through the mutex below. With n = 3, callers get 0, 1 and 2, and whoever gets 3
      // or more leaves.
      std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      (*task)(i);
      std::lock_guard lock(mutex);
      // Counts finished tasks, not claimed ones, so the waiter cannot wake while a task is still
      // running on another thread.
      if (++done == n) finished.notify_all();
    }
  }
};

struct SpreadJob final : runtime::detail::BlockingJob {
  explicit SpreadJob(std::shared_ptr<SpreadRun> r) : run_(std::move(r)) {}
  void run() override { run_->work(); }
  // Nothing to undo: a job that never runs has claimed no index, and the thread in Spread::run
  // takes whatever is left.
  void drop() override {}
  std::shared_ptr<SpreadRun> run_;
};

}  // namespace

// Loops because pread may return fewer bytes than asked. It passes explicit offsets and leaves the
// file position alone, so several threads can call it on one descriptor. Reaching the end of the
// file early is an error, and the buffer may then be partly filled.
std::expected<void, IoError> pread_all(int fd, std::uint8_t* at, std::size_t len, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, at + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) return std::unexpected(IoError::custom(IoKind::UnexpectedEof, "failed to fill whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Runs task(0) to task(n - 1) and returns once all have finished. The calling thread works too, so
// at most n - 1 helpers are posted, and a single task runs inline without touching the pool.
void Spread::run(std::size_t n, const std::function<void(std::size_t)>& task) const {
  if (n == 0) return;
  std::size_t helpers = pool_ == nullptr ? 0 : std::min(helpers_, n - 1);
  if (helpers == 0) {
    for (std::size_t i = 0; i < n; ++i) task(i);
    return;
  }
  auto shared = std::make_shared<SpreadRun>();
  shared->n = n;
  // Points at the caller's function, which stays valid for every claimed task because this call
  // waits for done to reach n. The shared_ptr keeps the run itself alive for helpers that start
  // later.
  shared->task = &task;
  for (std::size_t h = 0; h < helpers; ++h) pool_->post(std::make_unique<SpreadJob>(shared));
  shared->work();
  std::unique_lock lock(shared->mutex);
  shared->finished.wait(lock, [&] { return shared->done == n; });
}

IoError file_changed_error() {
  return IoError::carrying(IoKind::Other, std::make_shared<FileChanged>());
}

bool is_file_changed(const IoError& error) {
  return dynamic_cast<const FileChanged*>(error.payload()) != nullptr;
}

bool is_abandoned(const IoError& error) { return dynamic_cast<const Abandoned*>(error.payload()) != nullptr; }

std::expected<ReadyFileState, IoError> ready_state_of_fd(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last_os_error());
  std::uint64_t mtime_ns = 0;
  // Times before the epoch or with malformed nanoseconds stay 0, and times too large clamp to the
  // maximum. For example, 18446744073 seconds pass the division check, but adding 800000000 ns
  // would overflow, so the result is max.
  if (st.st_mtim.tv_sec >= 0 && st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1'000'000'000) {
    auto secs = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    if (secs > max / 1'000'000'000) {
      mtime_ns = max;
    } else {
      mtime_ns = secs * 1'000'000'000;
      auto ns = static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
      mtime_ns = mtime_ns > max - ns ? max : mtime_ns + ns;
    }
  }
  return ReadyFileState{static_cast<std::uint64_t>(st.st_size), mtime_ns,
                        static_cast<std::uint64_t>(st.st_ino)};
}

MadeBlob::~MadeBlob() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t MadeBlob::seals() const {
  std::lock_guard lock(mutex_);
  return seals_;
}

std::expected<std::shared_ptr<MadeBlob>, IoError> open_blob_file(const char* path,
                                                                 std::shared_ptr<const Cipher> cipher,
                                                                 const blobs::Hash& plaintext_hash,
                                                                 const ReadyFileState& ready) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  std::shared_ptr<MadeBlob> blob(new MadeBlob());
  // Handed over before any check, so each early return below closes the descriptor through the
  // destructor.
  blob->fd_ = fd;
  auto now = ready_state_of_fd(fd);
  if (!now) return std::unexpected(now.error());
  if (*now != ready) return std::unexpected(file_changed_error());
  blob->header_ = cipher->header_for(plaintext_hash);
  blob->header_bytes_ = blob->header_.encode();
  blob->plaintext_size_ = ready.size;
  blob->chunks_ = blob_chunk_count(ready.size);
  auto size = blob_size(*cipher, ready.size);
  if (!size) return std::unexpected(blob_error_to_io(blob_error::TooManyChunks{}));
  blob->blob_size_ = *size;
  // Moved only here, since the header and the size above are still computed from it.
  blob->cipher_ = std::move(cipher);
  blob->ready_ = ready;
  return blob;
}

// Returns sealed chunk i, from the cache if it is the one held. The caller must hold mutex_ and
// must have checked that i lies inside the blob, or the subtraction from plaintext_size_ would
// wrap. The span points into sealed_ and is valid only until the next seal.
std::expected<std::span<const std::uint8_t>, IoError> MadeBlob::chunk(std::uint64_t i) {
  if (cached_index_ == i) return std::span<const std::uint8_t>(sealed_);
  if (i > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(IoError::custom(IoKind::Other, "chunk index beyond 32 bits"));
  }
  std::uint64_t offset = i * kBlobChunkLen;
  std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kBlobChunkLen, plaintext_size_ - offset));
  plain_.resize(len);
  auto& plain = plain_;
  auto read_all = [&]() -> std::expected<std::size_t, IoError> {
    if (auto r = pread_all(fd_, plain.data(), len, offset); !r) return std::unexpected(r.error());
    return len;
  };
  if (len > 0) {
    std::expected<std::size_t, IoError> got;
    if (hook_) {
      bool first = !first_read_done_;
      // Set before the read, so a failed first read still counts as the first one.
      first_read_done_ = true;
      got = hook_->read_in_turn(first, read_all);
    } else {
      got = read_all();
    }
    if (!got) return std::unexpected(got.error());
  }
  // Checked after the read, so a change before or during it is seen before anything is sealed.
  auto now = ready_state_of_fd(fd_);
  if (!now) return std::unexpected(now.error());
  if (*now != ready_) return std::unexpected(file_changed_error());
  // Forgotten before sealed_ is overwritten: if sealing fails, no index is left naming a
  // half-written buffer.
  cached_index_.reset();
  sealed_.resize(len + cipher_->tag_len());
  auto sealed = cipher_->seal_chunk_into(header_, static_cast<std::uint32_t>(i), i + 1 == chunks_,
                                         plain, sealed_);
  if (!sealed) return std::unexpected(blob_error_to_io(sealed.error()));
  ++seals_;
  cached_index_ = i;
  return std::span<const std::uint8_t>(sealed_);
}

std::expected<void, IoError> read_made_blob(MadeBlob& blob, std::uint64_t offset,
                                            std::span<std::uint8_t> buffer) {
  std::uint64_t n = buffer.size();
  // Compared by subtraction first so that offset + n cannot wrap. A range ending exactly at the
  // blob's size is accepted, and so is an empty one there.
  if (offset > std::numeric_limits<std::uint64_t>::max() - n || offset + n > blob.blob_size_) {
    return std::unexpected(past_end());
  }
  if (n == 0) return {};
  const std::uint64_t h = blob.header_bytes_.size();
  const std::uint64_t k = kBlobChunkLen + blob.cipher_->tag_len();
  std::uint64_t p = offset;
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    if (p < h) {
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(h - p, buffer.size() - filled));
      std::memcpy(buffer.data() + filled, blob.header_bytes_.data() + p, take);
      filled += take;
      p += take;
      continue;
    }
    // Past the header, i is the chunk and d the position in it. With a header of 40 bytes and k =
    // 1000, p = 2050 gives chunk 2, byte 10.
    std::uint64_t i = (p - h) / k;
    std::uint64_t d = (p - h) % k;
    // Copied under the lock: the chunk's buffer is reused by the next seal.
    std::lock_guard lock(blob.mutex_);
    auto got = blob.chunk(i);
    if (!got) return std::unexpected(got.error());
    auto sealed = *got;
    if (d >= sealed.size()) return std::unexpected(past_end());
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(sealed.size() - d, buffer.size() - filled));
    std::memcpy(buffer.data() + filled, sealed.data() + d, take);
    filled += take;
    p += take;
  }
  return {};
}

// Plans the chunks the range touches, reads all their plaintext, checks the file once, then seals
// them. On an error the buffer may already hold header bytes, plaintext or sealed chunks, so its
// contents must not be used.
std::expected<void, IoError> read_made_range(MadeBlob& blob, std::uint64_t offset,
                                             std::span<std::uint8_t> buffer, const Spread& spread,
                                             const std::atomic<bool>* abandoned, const SealedBytes* sealed_bytes) {
  auto given_up = [abandoned] { return abandoned != nullptr && abandoned->load(std::memory_order_acquire); };
  const std::uint64_t n = buffer.size();
  if (offset > std::numeric_limits<std::uint64_t>::max() - n || offset + n > blob.blob_size_) {
    return std::unexpected(past_end());
  }
  if (n == 0) return {};
  const std::uint64_t end = offset + n;
  const std::uint64_t h = blob.header_bytes_.size();
  const std::size_t tag = blob.cipher_->tag_len();
  const std::uint64_t k = kBlobChunkLen + tag;
  std::size_t filled = 0;
  if (offset < h) {
    filled = static_cast<std::size_t>(std::min<std::uint64_t>(h - offset, n));
    std::memcpy(buffer.data(), blob.header_bytes_.data() + offset, filled);
  }
  if (filled == n) return {};
  const std::uint64_t first = (offset + filled - h) / k;
  // The last wanted byte is end - 1, so a range ending on a chunk boundary does not pull in the
  // next chunk. With h = 40 and k = 1000, end = 2040 gives chunk 1, not 2.
  const std::uint64_t last = (end - 1 - h) / k;
  if (last > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(IoError::custom(IoKind::Other, "chunk index beyond 32 bits"));
  }

  // Each chunk still to seal: its plaintext is read to `at` and sealed there in place; one cut
  // by an end of the range is sealed aside and its part copied over afterwards.
  struct Piece {
    std::uint64_t index;
    std::size_t len;
    std::uint8_t* at;
    std::size_t from = 0;  // of the sealed chunk, for a cut one
    std::size_t take = 0;
    std::size_t to = 0;  // in buffer
    bool cut = false;
  };
  if (given_up()) return std::unexpected(abandoned_error());
  // Held by this thread until return, including while helpers run. The tasks below use the blob
  // without locking; one that took this mutex would deadlock, as this thread waits for it.
  std::lock_guard lock(blob.mutex_);
  std::vector<Piece> pieces;
  pieces.reserve(static_cast<std::size_t>(last - first + 1));
  std::vector<std::uint8_t> aside;  // a cut first chunk that is not the cached one
  bool into_cache = false;
  for (std::uint64_t i = first; i <= last; ++i) {
    const std::uint64_t at = h + i * k;
    const std::size_t len = static_cast<std::size_t>(
        std::min<std::uint64_t>(kBlobChunkLen, blob.plaintext_size_ - i * kBlobChunkLen));
    // The part of this chunk that is wanted. With h = 40 and k = 1000, chunk 1 starts at 1040; a
    // range from 1100 to 2040 gives from = 60, take = 940 and to = 0.
    const std::uint64_t lo = std::max(at, offset);
    const std::uint64_t hi = std::min<std::uint64_t>(at + len + tag, end);
    if (lo == at && hi == at + len + tag) {
      pieces.push_back(Piece{i, len, buffer.data() + (at - offset)});
      continue;
    }
    Piece p{i, len, nullptr, static_cast<std::size_t>(lo - at), static_cast<std::size_t>(hi - lo),
            static_cast<std::size_t>(lo - offset), true};
    if (blob.cached_index_ == i) {
      // Copied now, before the cache's buffer takes the last chunk.
      std::memcpy(buffer.data() + p.to, blob.sealed_.data() + p.from, p.take);
      continue;
    }
    if (i == last) {
      // The cache is about to receive plaintext, so its index is dropped now and set again only
      // after sealing succeeds. Any early return leaves the cache empty.
      blob.cached_index_.reset();
      blob.sealed_.resize(len + tag);
      p.at = blob.sealed_.data();
      into_cache = true;
    } else {
      // Only the first and last chunks can be cut, so this runs at most once and the pointer taken
      // next stays valid.
      aside.resize(len + tag);
      p.at = aside.data();
    }
    pieces.push_back(p);
  }
  if (pieces.empty()) return {};

  // One slot per piece lets the tasks record failures without a lock. They are looked at after the
  // run ends, and the lowest failing piece is reported.
  std::vector<std::optional<IoError>> read_errors(pieces.size());
  std::uint64_t to_read = 0;
  for (const auto& p : pieces) to_read += p.len;
  auto read_one = [&](std::size_t j) {
    const Piece& p = pieces[j];
    if (auto r = pread_all(blob.fd_, p.at, p.len, p.index * kBlobChunkLen); !r) read_errors[j] = r.error();
  };
  auto read_all = [&]() -> std::expected<std::size_t, IoError> {
    // Checked again in the turn: a range given up while it waited reads nothing.
    if (given_up()) return std::unexpected(abandoned_error());
    spread.run(pieces.size(), read_one);
    for (auto& e : read_errors)
      if (e) return std::unexpected(*e);
    return static_cast<std::size_t>(to_read);
  };
  if (to_read > 0) {
    std::expected<std::size_t, IoError> got;
    if (blob.hook_) {
      bool first_read = !blob.first_read_done_;
      blob.first_read_done_ = true;
      got = blob.hook_->read_in_turn(first_read, read_all);
    } else {
      got = read_all();
    }
    if (!got) return std::unexpected(got.error());
  }
  // Checked after the reads, so a change before or during them is seen before anything is sealed.
  auto now = ready_state_of_fd(blob.fd_);
  if (!now) return std::unexpected(now.error());
  if (*now != blob.ready_) return std::unexpected(file_changed_error());
  if (given_up()) return std::unexpected(abandoned_error());

  std::vector<std::optional<BlobError>> seal_errors(pieces.size());
  auto seal_one = [&](std::size_t j) {
    const Piece& p = pieces[j];
    // Input and output start at the same address, and the output is longer by the tag, so every
    // piece's memory must have room for len + tag bytes.
    auto sealed = blob.cipher_->seal_chunk_into(blob.header_, static_cast<std::uint32_t>(p.index),
                                                p.index + 1 == blob.chunks_,
                                                std::span<const std::uint8_t>(p.at, p.len),
                                                std::span<std::uint8_t>(p.at, p.len + tag));
    if (!sealed) {
      seal_errors[j] = sealed.error();
    } else if (sealed_bytes != nullptr && !p.cut) {
      // Reports a finished stretch as begin and end positions in the buffer. Calls may come from
      // several threads at once, in any order, and before it is known whether the whole range
      // succeeds. Header bytes and cut chunks are not reported.
      const auto begin = static_cast<std::size_t>(p.at - buffer.data());
      (*sealed_bytes)(begin, begin + p.len + tag);
    }
  };
  spread.run(pieces.size(), seal_one);
  for (auto& e : seal_errors)
    if (e) return std::unexpected(blob_error_to_io(*e));
  blob.seals_ += pieces.size();
  for (const auto& p : pieces)
    if (p.cut) std::memcpy(buffer.data() + p.to, p.at + p.from, p.take);
  // When the last chunk was cut, it now sits whole and sealed in the cache, so a following read
  // that starts inside it need not seal it again.
  if (into_cache) blob.cached_index_ = last;
  return {};
}

}  // namespace brennoak::core
