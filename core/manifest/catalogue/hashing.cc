#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "core/blob/stream/stream.h"
#include "core/disk/saturating.h"
#include "core/io/write_at.h"
#include "core/manifest/catalogue/catalogue.h"
#include "platform/blake3/blake3.h"
#include "platform/encoding/hex.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/threads.h"

namespace brennoak::core {

namespace fs = std::filesystem;
using detail::HashFailure;

namespace {

constexpr std::size_t kGroup = blake3::kChunkGroupLen;

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::uint64_t sat_mul_add(std::uint64_t secs, std::uint64_t ns) {
  return disk::sat_add(disk::sat_mul(secs, 1'000'000'000), ns);
}

// The file read from its start, under a turn (never past the size it had when opened) or not.
class FileSource {
 public:
  FileSource(int fd, std::uint64_t size_at_open, disk::HeldTurn* turn) : fd_(fd), turn_(turn) {
    reader_.limit = size_at_open;
    reader_.turn = turn;
    reader_.fd = fd;
  }
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buf) {
    if (turn_ != nullptr) {
      if (reader_.position >= open_size()) return 0;
      auto left = open_size() - reader_.position;
      if (buf.size() > left) buf = buf.first(static_cast<std::size_t>(left));
      return disk::read_in_turn(reader_, buf);
    }
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(pos_));
    if (n < 0) return std::unexpected(IoError::last_os_error());
    pos_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
  // Up to `want` bytes from the position on, read by `spread` (on several threads) as one read.
  std::expected<std::size_t, IoError> read_spread(std::size_t want, const disk::SpreadReader& spread) {
    if (turn_ != nullptr) {
      if (reader_.position >= open_size()) return 0;
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, open_size() - reader_.position));
      return disk::read_in_turn_by(reader_, want, spread);
    }
    auto n = spread.read(pos_, want, nullptr);
    if (!n) return std::unexpected(n.error());
    pos_ += n->bytes;
    return n->bytes;
  }
  // The room the turn has left (a whole turn's without one).
  std::uint64_t turn_room() const { return disk::turn_room(reader_); }
  int fd() const { return fd_; }
  // Back to the start for the second reading, which counts only as read time and bytes.
  void rewind() {
    pos_ = 0;
    reader_.position = 0;
    reader_.uncounted = true;
  }

 private:
  std::uint64_t open_size() const { return limit_at_open_; }
  int fd_;
  disk::HeldTurn* turn_;
  disk::TurnReader reader_;
  std::uint64_t pos_ = 0;

 public:
  std::uint64_t limit_at_open_ = 0;
};

using Failure = std::pair<ManifestError, HashFailure>;

Failure io_failure(const fs::path& file, const IoError& e, bool source) {
  HashFailure kind = (source && e.kind() == IoKind::NotFound) ? HashFailure::SourceGone : HashFailure::Other;
  if (auto* blob = carried_blob_error(e)) {
    return {ManifestError::blob_error(file, blob->message()),
            blob->is<blob_error::PlaintextChanged>() ? HashFailure::PlaintextChanged : HashFailure::Other};
  }
  return {ManifestError::io_error(file, io_error_code(e)), kind};
}

Failure changed(const fs::path& file) {
  return {ManifestError::blob_error(file, BlobError(blob_error::PlaintextChanged{}).message()),
          HashFailure::PlaintextChanged};
}

// Reads exactly buf.size() bytes of the stream; false when it ended first.
std::expected<bool, IoError> read_exact(EncipheringReader& stream, std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = stream.read(buf.subspan(done));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return false;
    done += *n;
  }
  return true;
}

// The temporary outboard: created new, locked while it is written so that a cleanup leaves it.
struct TempOutboard {
  fs::path path;
  int fd = -1;
  ~TempOutboard() {
    if (fd >= 0) {
      ::close(fd);
      ::unlink(path.c_str());
    }
  }
};

std::expected<void, std::error_code> create_temp_outboard(const fs::path& folder, TempOutboard& t) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::uint8_t random[8];
    if (::getrandom(random, sizeof random, 0) != sizeof random) return std::unexpected(last_error());
    fs::path p = folder / ("." + encoding::to_hex(random) + ".obao.partial");
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(last_error());
    }
    if (::flock(fd, LOCK_EX) != 0) {
      auto e = last_error();
      ::close(fd);
      ::unlink(p.c_str());
      return std::unexpected(e);
    }
    // A cleanup may have removed the name between the create and the lock: start again then.
    struct stat by_fd{}, by_name{};
    if (::fstat(fd, &by_fd) == 0 && ::stat(p.c_str(), &by_name) == 0 && by_fd.st_ino == by_name.st_ino &&
        by_fd.st_dev == by_name.st_dev) {
      t.path = p;
      t.fd = fd;
      return {};
    }
    ::close(fd);
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

struct TreeWriter {
  EncipheringReader& stream;
  int fd;
  std::uint64_t blob_size;
  std::uint64_t next_preorder = 0;
  std::vector<std::uint8_t> group = std::vector<std::uint8_t>(kGroup);

  // The subtree of n chunk groups starting at group `first`.
  std::expected<blake3::ChainingValue, std::variant<IoError, bool>> node(std::uint64_t first, std::uint64_t n,
                                                                         bool is_root) {
    if (n == 1) {
      std::uint64_t start = first * kGroup;
      auto len = static_cast<std::size_t>(std::min<std::uint64_t>(kGroup, blob_size - start));
      auto got = read_exact(stream, std::span<std::uint8_t>(group.data(), len));
      if (!got) return std::unexpected(got.error());
      if (!*got) return std::unexpected(false);  // the stream ended early
      return blake3::chunk_group_cv(std::span<const std::uint8_t>(group.data(), len),
                                    first * blake3::kChunkGroupChunks, is_root);
    }
    std::uint64_t position = next_preorder++;
    std::uint64_t left_n = blake3::left_leaves(n);
    auto left = node(first, left_n, false);
    if (!left) return left;
    auto right = node(first + left_n, n - left_n, false);
    if (!right) return right;
    std::uint8_t pair[64];
    std::memcpy(pair, left->data(), 32);
    std::memcpy(pair + 32, right->data(), 32);
    if (auto w = write_all_at(fd, pair, position * 64); !w) return std::unexpected(w.error());
    return blake3::parent_cv(*left, *right, is_root);
  }
};

// ---- Large files: both readings done by several threads ----
//
// The file is read in blocks of a mebibyte, each block read and worked on by one thread, many
// blocks at once: every thread reads its own block, so no buffer is handed from a reading thread
// to hashing ones. The plaintext hash is made of the blocks' subtrees, merged at the end. In the
// second reading a thread seals its block's chunks where it read them and hashes the blob's chunk
// groups that lie wholly inside them; a group across two blocks is put together from both and
// hashed after them, and each whole mebibyte of the blob (a segment) has its part of the outboard
// written where the whole tree puts it. The reads of one batch of blocks are one read of the
// turn's reader, taken and accounted as one and never larger than the room the turn has left
// (or one block); the batch's work after its reads goes on while the next batch is read. The
// hashes and the outboard are the same bytes the one-thread path makes.

constexpr std::size_t kBlock = std::size_t{1} << 20;                   // plaintext subtree
constexpr std::size_t kBlockChunks = kBlock / kBlobChunkLen;           // cipher chunks per block
constexpr std::uint64_t kSegmentGroups = kBlock / kGroup;              // groups per blob segment
constexpr std::uint64_t kParallelFrom = 8 * kBlock;
// At most a turn's bytes (64 MiB) read in one batch.
constexpr std::uint64_t kBatch = disk::kTurnBytes;

// The thread that waits for a file's jobs runs them too: one processor is left for it.
std::size_t worker_count() {
  std::size_t n = runtime::available_processors();
  return std::clamp<std::size_t>(n > 1 ? n - 1 : 1, 1, 7);
}

// The process's hashing threads, started with the first large file and kept: a thread (and its
// buffers) made per file costs more here than the work it takes. A waiter runs queued jobs too.
// Jobs wake the threads through a semaphore (see there why not a condition variable): the
// submitter is the thread holding the file's disk turn, which the next batch waits behind.
class Workers {
 public:
  // The jobs of one file, waited for together.
  struct Group {
    std::size_t pending = 0;  // under the pool's mutex
    std::size_t reading = 0;  // jobs whose reads have not ended, under the pool's mutex
  };

  static Workers& shared() {
    static Workers* pool = new Workers(worker_count());  // never ends: threads may outlive exit
    return *pool;
  }

  // With `reads`, the job tells read_done when its reads have ended.
  void submit(Group& group, std::function<void()> job, bool reads = false) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(Job{&group, std::move(job)});
      ++group.pending;
      if (reads) ++group.reading;
    }
    queued_.release();
  }
  void read_done(Group& group) {
    std::lock_guard lock(mu_);
    if (--group.reading == 0) idle_.notify_all();
  }
  // Until every job of the group has ended.
  void wait(Group& group) {
    wait_until(group, [&group] { return group.pending == 0; });
  }
  // Until the reads of every job of the group have ended; their other work may go on.
  void wait_reads(Group& group) {
    wait_until(group, [&group] { return group.reading == 0; });
  }

 private:
  struct Job {
    Group* group;
    std::function<void()> run;
  };
  explicit Workers(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      std::thread([this, i] {
        runtime::name_this_thread("hashing", i);
        for (;;) {
          queued_.acquire();
          std::unique_lock lock(mu_);
          run_one(lock);
        }
      }).detach();
    }
  }
  template <typename Done>
  void wait_until(Group&, const Done& done) {
    std::unique_lock lock(mu_);
    while (!done()) {
      // A count taken stands for a job already queued: counts are given only after the push.
      if (queued_.try_acquire()) {
        run_one(lock);
        continue;
      }
      idle_.wait(lock);
    }
  }
  void run_one(std::unique_lock<std::mutex>& lock) {
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job.run();
    job.run = nullptr;
    lock.lock();
    if (--job.group->pending == 0) idle_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable idle_;  // a group's last job or last read ended
  runtime::Semaphore queued_;
  std::deque<Job> jobs_;
};

// The root of the left-balanced tree over `cvs` (each a subtree of the same power-of-two size,
// the last one possibly smaller).
blake3::ChainingValue merge_cvs(std::span<const blake3::ChainingValue> cvs, bool is_root) {
  if (cvs.size() == 1) return cvs[0];
  auto left_n = static_cast<std::size_t>(blake3::left_leaves(cvs.size()));
  auto left = merge_cvs(cvs.first(left_n), false);
  auto right = merge_cvs(cvs.subspan(left_n), false);
  return blake3::parent_cv(left, right, is_root);
}

// Pre-order position among the tree's parents of the subtree of `n` leaves starting at `first`
// (an aligned power of two inside a tree of `total` leaves).
std::uint64_t preorder_position(std::uint64_t first, std::uint64_t n, std::uint64_t total) {
  std::uint64_t at = 0, pos = 0, size = total;
  while (!(at == first && size == n)) {
    std::uint64_t left = blake3::left_leaves(size);
    if (first < at + left) {
      pos += 1;
      size = left;
    } else {
      pos += left;  // this parent and the left subtree's left - 1
      at += left;
      size -= left;
    }
  }
  return pos;
}

// Fills the pieces in order from `offset` on; answers the bytes read, fewer only at the file's end.
std::expected<std::size_t, IoError> read_pieces_at(int fd, std::span<iovec> pieces, std::uint64_t offset) {
  std::size_t total = 0;
  std::size_t i = 0;
  while (i < pieces.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - i, IOV_MAX));
    ssize_t n = ::preadv(fd, pieces.data() + i, count, static_cast<off_t>(offset + total));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    auto left = static_cast<std::size_t>(n);
    while (i < pieces.size() && left >= pieces[i].iov_len) left -= pieces[i++].iov_len;
    if (left > 0) {
      pieces[i].iov_base = static_cast<std::uint8_t*>(pieces[i].iov_base) + left;
      pieces[i].iov_len -= left;
    }
  }
  return total;
}

class LargeFile {
 public:
  LargeFile(const fs::path& file, FileSource& source, std::uint64_t size, std::shared_ptr<const Cipher> cipher)
      : file_(file),
        source_(source),
        read_source_([&source](std::span<std::uint8_t> buf) { return source.read(buf); }),
        n_(size),
        cipher_(std::move(cipher)) {}
  LargeFile(const LargeFile&) = delete;
  LargeFile& operator=(const LargeFile&) = delete;

  // The first reading: the plaintext hash.
  std::expected<blobs::Hash, Failure> plaintext_hash() {
    auto cvs = read_blocks(false);
    if (!cvs) return std::unexpected(cvs.error());
    return blobs::Hash{merge_cvs(*cvs, true)};
  }

  // The second reading: the blob's hash, its outboard written to `fd`; the plaintext must be the
  // one the first reading hashed.
  std::expected<blobs::Hash, Failure> blob_hash(const blobs::Hash& plaintext, int fd) {
    fd_ = fd;
    header_ = cipher_->header_for(plaintext);
    header_bytes_ = header_.encode();
    tag_ = cipher_->tag_len();
    chunks_ = blob_chunk_count(n_);
    if (chunks_ - 1 > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(Failure{ManifestError::blob_error(file_, BlobError(blob_error::TooManyChunks{}).message()),
                                     HashFailure::Other});
    }
    b_ = header_bytes_.size() + n_ + chunks_ * tag_;
    groups_ = (b_ + kGroup - 1) / kGroup;
    segments_ = groups_ / kSegmentGroups;
    segment_cvs_.resize(segments_);
    group_cvs_.resize(kGroupRing);
    edges_.reset(new std::uint8_t[kEdgeRing * kGroup]);
    source_.rewind();
    auto cvs = read_blocks(true);
    if (!cvs) return std::unexpected(cvs.error());
    if (blobs::Hash{merge_cvs(*cvs, true)} != plaintext) return std::unexpected(changed(file_));
    // The nodes above the segments and over the groups after the last whole one.
    auto root = top(0, groups_, true);
    if (!root) return std::unexpected(io_failure(file_, root.error(), false));
    return blobs::Hash{*root};
  }

  std::uint64_t blob_size() const { return b_; }

 private:
  // What one block's read did.
  struct BlockRead {
    std::size_t bytes = 0;
    disk::Duration took{0};
    std::optional<IoError> error;
  };

  // Reads the file once, in batches of blocks; answers the plaintext subtree of every block. With
  // `blob`, each block is also sealed and its groups hashed, and once a batch's work has ended the
  // groups across its blocks and the segments it completed are made. At most two batches are at
  // work: the one being read and the one before it.
  std::expected<std::vector<blake3::ChainingValue>, Failure> read_blocks(bool blob) {
    const std::uint64_t blocks = (n_ + kBlock - 1) / kBlock;
    std::vector<blake3::ChainingValue> cvs(blocks);
    std::vector<BlockRead> reads;
    failure_.reset();
    std::array<Workers::Group, 2> groups;
    std::uint64_t batch = 0;
    // Every return waits for the work started: it writes into `cvs` and the rings.
    struct EndAll {
      Workers& workers;
      std::array<Workers::Group, 2>& groups;
      ~EndAll() {
        for (auto& g : groups) workers.wait(g);
      }
    } end_all{workers_, groups};
    const disk::SpreadReader spread{[&](std::uint64_t position, std::size_t want,
                                        const disk::TurnClock* clock) -> std::expected<disk::SpreadRead, IoError> {
      const std::uint64_t end = position + want;
      const std::uint64_t k0 = position / kBlock;
      const std::uint64_t k1 = (end + kBlock - 1) / kBlock;
      reads.assign(static_cast<std::size_t>(k1 - k0), BlockRead{});
      Workers::Group& group = groups[batch % 2];
      for (std::uint64_t k = k0; k < k1; ++k) {
        workers_.submit(
            group,
            [this, k, end, clock, blob, &group, read = &reads[k - k0], cv = &cvs[k]] {
              block(k, end, clock, blob, group, *read, *cv);
            },
            true);
      }
      workers_.wait_reads(group);
      disk::SpreadRead done;
      for (const auto& r : reads) {
        if (r.error) return std::unexpected(*r.error);
        done.bytes += r.bytes;
        done.took += r.took;
      }
      return done;
    }};
    // The batch read before the current one, its blocks [first, end).
    std::optional<std::pair<std::uint64_t, std::uint64_t>> previous;
    auto finish_previous = [&]() -> std::expected<void, Failure> {
      if (!previous) return {};
      workers_.wait(groups[(batch + 1) % 2]);
      if (failure_) return std::unexpected(*failure_);
      if (blob) {
        if (auto made = finish_batch(previous->first, previous->second); !made) {
          return std::unexpected(io_failure(file_, made.error(), false));
        }
      }
      previous.reset();
      return {};
    };
    for (std::uint64_t at = 0; at < n_;) {
      // Whole blocks, as many as the turn has room for; one at least.
      const std::uint64_t room = std::max<std::uint64_t>(kBlock, source_.turn_room() / kBlock * kBlock);
      const auto want = static_cast<std::size_t>(std::min({kBatch, room, n_ - at}));
      auto got = source_.read_spread(want, spread);
      if (!got) return std::unexpected(io_failure(file_, got.error(), true));
      if (*got != want) return std::unexpected(changed(file_));
      if (auto finished = finish_previous(); !finished) return std::unexpected(finished.error());
      previous = std::pair{at / kBlock, (at + want + kBlock - 1) / kBlock};
      ++batch;
      at += want;
    }
    if (auto finished = finish_previous(); !finished) return std::unexpected(finished.error());
    // Nothing may be left past the size the file had.
    std::uint8_t extra = 0;
    auto more = fill_from(read_source_, std::span<std::uint8_t>(&extra, 1));
    if (!more) return std::unexpected(io_failure(file_, more.error(), true));
    if (*more != 0) return std::unexpected(changed(file_));
    if (blob && next_segment_ != segments_) {
      return std::unexpected(Failure{ManifestError::io_error(file_, std::make_error_code(std::errc::io_error)),
                                     HashFailure::Other});
    }
    return cvs;
  }

  std::uint64_t sealed_len() const { return kBlobChunkLen + tag_; }
  std::uint64_t block_plain_len(std::uint64_t k) const { return std::min<std::uint64_t>(kBlock, n_ - k * kBlock); }
  // Where block k's bytes start in the blob (block 0 with the header) and where they end.
  std::uint64_t block_start(std::uint64_t k) const {
    return k == 0 ? 0 : header_bytes_.size() + k * kBlockChunks * sealed_len();
  }
  std::uint64_t block_end(std::uint64_t k) const {
    const std::uint64_t len = block_plain_len(k);
    return header_bytes_.size() + k * kBlockChunks * sealed_len() + len +
           (len + kBlobChunkLen - 1) / kBlobChunkLen * tag_;
  }

  // One block: read, its plaintext subtree; in the second reading sealed in place, its whole
  // groups hashed and the parts of the groups across its edges kept.
  void block(std::uint64_t k, std::uint64_t end, const disk::TurnClock* clock, bool blob, Workers::Group& group,
             BlockRead& read, blake3::ChainingValue& cv) {
    const std::uint64_t from = k * kBlock;
    const auto len = static_cast<std::size_t>(block_plain_len(k));
    const auto can = static_cast<std::size_t>(std::min<std::uint64_t>(len, end - from));
    const std::size_t pre = blob && k == 0 ? header_bytes_.size() : 0;
    // The second reading puts each chunk where its sealed form goes.
    const std::size_t step = blob ? static_cast<std::size_t>(sealed_len()) : kBlobChunkLen;
    const std::size_t pieces = (len + kBlobChunkLen - 1) / kBlobChunkLen;
    thread_local std::vector<std::uint8_t> buf;
    const std::size_t need = pre + pieces * step;
    if (buf.size() < need) buf.resize(need);
    std::array<iovec, kBlockChunks> iov{};
    std::size_t used = 0;
    for (std::size_t i = 0; i < pieces && i * kBlobChunkLen < can; ++i) {
      iov[used++] = iovec{buf.data() + pre + i * step, std::min(kBlobChunkLen, can - i * kBlobChunkLen)};
    }
    const disk::Duration before = clock ? clock->now() : disk::Duration{0};
    auto got = read_pieces_at(source_.fd(), std::span<iovec>(iov.data(), used), from);
    const disk::Duration after = clock ? clock->now() : disk::Duration{0};
    read.took = after > before ? after - before : disk::Duration{0};
    if (!got) read.error = got.error();
    if (got) read.bytes = *got;
    workers_.read_done(group);  // `read` is the batch's no more
    if (!got || *got != len) return;  // the file is shorter now: the batch reads short
    const std::uint64_t first_chunk = from / blake3::kChunkLen;
    if (!blob) {
      cv = blake3::subtree_cv(std::span<const std::uint8_t>(buf.data(), len), first_chunk, false);
      return;
    }
    std::array<blake3::ChainingValue, kBlockChunks> piece_cvs;
    for (std::size_t i = 0; i < pieces; ++i) {
      const std::size_t piece_len = std::min(kBlobChunkLen, len - i * kBlobChunkLen);
      std::uint8_t* at = buf.data() + pre + i * step;
      piece_cvs[i] = blake3::subtree_cv(std::span<const std::uint8_t>(at, piece_len),
                                        first_chunk + i * (kBlobChunkLen / blake3::kChunkLen), false);
      const std::uint64_t c = k * kBlockChunks + i;
      auto sealed = cipher_->seal_chunk_into(header_, static_cast<std::uint32_t>(c), c == chunks_ - 1,
                                             std::span<const std::uint8_t>(at, piece_len),
                                             std::span<std::uint8_t>(at, piece_len + tag_));
      if (!sealed) return fail(io_failure(file_, blob_error_to_io(sealed.error()), true));
    }
    cv = merge_cvs(std::span<const blake3::ChainingValue>(piece_cvs.data(), pieces), false);
    if (pre != 0) std::memcpy(buf.data(), header_bytes_.data(), pre);
    // buf[x] is blob byte s + x.
    const std::uint64_t s = block_start(k), e = block_end(k);
    const std::uint64_t g0 = (s + kGroup - 1) / kGroup, g1 = e / kGroup;  // the whole groups inside
    // In at most two runs: the ring may end among them.
    for (std::uint64_t g = g0; g < g1;) {
      const std::uint64_t run = std::min(g1 - g, kGroupRing - g % kGroupRing);
      blake3::chunk_group_cvs(std::span<const std::uint8_t>(buf.data() + (g * kGroup - s), run * kGroup),
                              g * blake3::kChunkGroupChunks,
                              std::span<blake3::ChainingValue>(&group_cv(g), run));
      g += run;
    }
    if (e == b_ && e % kGroup != 0 && g1 * kGroup >= s) {
      // The blob's last group, shorter than the others, wholly in this block.
      group_cv(g1) = blake3::chunk_group_cv(
          std::span<const std::uint8_t>(buf.data() + (g1 * kGroup - s), static_cast<std::size_t>(e - g1 * kGroup)),
          g1 * blake3::kChunkGroupChunks, false);
    }
    if (s % kGroup != 0) {
      const std::uint64_t g = s / kGroup;
      const std::uint64_t upto = std::min<std::uint64_t>({(g + 1) * kGroup, b_, e});
      std::memcpy(edge(k) + (s - g * kGroup), buf.data(), static_cast<std::size_t>(upto - s));
    }
    if (e != b_ && e % kGroup != 0) {
      const std::uint64_t g = e / kGroup;
      std::memcpy(edge(k + 1), buf.data() + (g * kGroup - s), static_cast<std::size_t>(e - g * kGroup));
    }
  }

  // After the batch of blocks [k0, k1): the groups across its blocks' starts, then every segment
  // whose groups are all hashed, its part of the outboard written.
  std::expected<void, IoError> finish_batch(std::uint64_t k0, std::uint64_t k1) {
    for (std::uint64_t k = k0; k < k1; ++k) {
      const std::uint64_t s = block_start(k);
      if (s % kGroup == 0) continue;
      const std::uint64_t g = s / kGroup;
      const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(kGroup, b_ - g * kGroup));
      group_cv(g) = blake3::chunk_group_cv(std::span<const std::uint8_t>(edge(k), len),
                                           g * blake3::kChunkGroupChunks, false);
    }
    const std::uint64_t e = block_end(k1 - 1);
    const std::uint64_t done_groups = e == b_ ? groups_ : e / kGroup;
    for (; next_segment_ < segments_ && (next_segment_ + 1) * kSegmentGroups <= done_groups; ++next_segment_) {
      if (auto made = segment(next_segment_); !made) return made;
    }
    return {};
  }

  void fail(Failure f) {
    std::lock_guard lock(fail_mu_);
    if (!failure_) failure_ = std::move(f);
  }

  // One whole segment from its groups' hashes: its parents written at their place.
  std::expected<void, IoError> segment(std::uint64_t j) {
    std::array<blake3::ChainingValue, kSegmentGroups> leaves;
    std::copy_n(group_cvs_.begin() + static_cast<std::ptrdiff_t>((j * kSegmentGroups) % kGroupRing), kSegmentGroups,
                leaves.begin());
    std::array<std::uint8_t, (kSegmentGroups - 1) * 64> parents;
    std::uint64_t next = 0;
    auto cv = local_tree(leaves, 0, kSegmentGroups, parents, next);
    auto pos = preorder_position(j * kSegmentGroups, kSegmentGroups, groups_);
    if (auto w = write_all_at(fd_, parents, pos * 64); !w) return std::unexpected(w.error());
    segment_cvs_[j] = cv;
    return {};
  }

  static blake3::ChainingValue local_tree(const std::array<blake3::ChainingValue, kSegmentGroups>& leaves,
                                          std::uint64_t first, std::uint64_t n,
                                          std::array<std::uint8_t, (kSegmentGroups - 1) * 64>& parents,
                                          std::uint64_t& next) {
    if (n == 1) return leaves[first];
    std::uint64_t pos = next++;
    auto left = local_tree(leaves, first, n / 2, parents, next);
    auto right = local_tree(leaves, first + n / 2, n / 2, parents, next);
    std::memcpy(parents.data() + pos * 64, left.data(), 32);
    std::memcpy(parents.data() + pos * 64 + 32, right.data(), 32);
    return blake3::parent_cv(left, right, false);
  }

  // The tree above the segments and over the groups after them, in the one-thread writer's order.
  std::expected<blake3::ChainingValue, IoError> top(std::uint64_t first, std::uint64_t n, bool is_root) {
    if (n == kSegmentGroups && first % kSegmentGroups == 0 && first / kSegmentGroups < segments_) {
      top_next_ += kSegmentGroups - 1;
      return segment_cvs_[first / kSegmentGroups];
    }
    if (n == 1) return group_cv(first);  // never the root: a large file has many groups
    std::uint64_t pos = top_next_++;
    std::uint64_t left_n = blake3::left_leaves(n);
    auto left = top(first, left_n, false);
    if (!left) return left;
    auto right = top(first + left_n, n - left_n, false);
    if (!right) return right;
    std::uint8_t pair[64];
    std::memcpy(pair, left->data(), 32);
    std::memcpy(pair + 32, right->data(), 32);
    if (auto w = write_all_at(fd_, pair, pos * 64); !w) return std::unexpected(w.error());
    return blake3::parent_cv(*left, *right, is_root);
  }

  const fs::path& file_;
  FileSource& source_;
  const PlaintextRead read_source_;
  const std::uint64_t n_;
  std::shared_ptr<const Cipher> cipher_;
  int fd_ = -1;
  BlobHeader header_;
  std::vector<std::uint8_t> header_bytes_;
  std::size_t tag_ = 0;
  std::uint64_t chunks_ = 0, b_ = 0, groups_ = 0, segments_ = 0;
  // The hashes of the groups of the batches at work and of the segments not yet made, group g at
  // g % kGroupRing: two batches and a segment are far fewer groups.
  static constexpr std::uint64_t kGroupRing = 16384;
  static_assert(kGroupRing % kSegmentGroups == 0 && kGroupRing > 3 * (kBatch / kGroup) + kSegmentGroups);
  std::vector<blake3::ChainingValue> group_cvs_;
  blake3::ChainingValue& group_cv(std::uint64_t g) { return group_cvs_[g % kGroupRing]; }
  // The bytes of the group across the start of block k (filled by blocks k - 1 and k) at k %
  // kEdgeRing; the blocks of two batches and one more.
  static constexpr std::uint64_t kEdgeRing = 2 * (kBatch / kBlock) + 2;
  std::unique_ptr<std::uint8_t[]> edges_;
  std::uint8_t* edge(std::uint64_t k) { return edges_.get() + (k % kEdgeRing) * kGroup; }
  std::uint64_t next_segment_ = 0;
  std::vector<blake3::ChainingValue> segment_cvs_;
  std::uint64_t top_next_ = 0;
  std::mutex fail_mu_;
  std::optional<Failure> failure_;
  Workers& workers_ = Workers::shared();
};

}  // namespace

FileState file_state(const struct stat& st) {
  FileState s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0 && st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1'000'000'000) {
    s.mtime_ns = sat_mul_add(static_cast<std::uint64_t>(st.st_mtim.tv_sec),
                             static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
  }
  std::uint64_t csecs = st.st_ctim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_ctim.tv_sec) : 0;
  s.ctime_ns = sat_mul_add(csecs, st.st_ctim.tv_nsec > 0 ? static_cast<std::uint64_t>(st.st_ctim.tv_nsec) : 0);
  return s;
}

fs::path outboard_path(const fs::path& folder, const blobs::Hash& hash) {
  return folder / (hash.to_hex() + ".obao");
}

bool files_identical(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(65536), bb(65536);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    auto na = fa.gcount();
    if (fa.bad()) return false;
    if (na == 0) {
      fb.read(bb.data(), 1);
      return fb.gcount() == 0 && !fb.bad();
    }
    fb.read(bb.data(), na);
    if (fb.gcount() != na || fb.bad()) return false;
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) return false;
  }
}

namespace {

// The temporary outboard in its place under the blob's name, unless an identical one is there.
std::expected<void, Failure> place_outboard(const fs::path& file, const fs::path& outboards, TempOutboard& temp,
                                            const blobs::Hash& blob_hash, std::uint64_t groups) {
  auto final_path = outboard_path(outboards, blob_hash);
  struct stat existing{};
  std::uint64_t outboard_len = (groups - 1) * 64;
  if (::stat(final_path.c_str(), &existing) == 0 &&
      static_cast<std::uint64_t>(existing.st_size) == outboard_len && files_identical(final_path, temp.path)) {
    // An identical outboard is already in place: keep it untouched (the temporary goes).
  } else if (::rename(temp.path.c_str(), final_path.c_str()) != 0) {
    return std::unexpected(Failure{ManifestError::io_error(file, last_error()), HashFailure::Other});
  } else {
    temp.path = final_path;  // renamed: closing must not remove it
    ::close(temp.fd);
    temp.fd = -1;
  }
  return {};
}

std::expected<HashedFile, Failure> hashed_entry(const std::string& path, const fs::path& file, const struct stat& st,
                                                std::uint64_t n_bytes, const blobs::Hash& blob_hash,
                                                const blobs::Hash& plaintext_hash) {
  if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1'000'000'000) {
    return std::unexpected(Failure{ManifestError::io_error(file, io_error_code(IoError::custom(IoKind::InvalidData, "invalid timestamp"))), HashFailure::Other});
  }
  std::uint64_t mtime = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
  return HashedFile{ManifestEntry{path, n_bytes, mtime, blob_hash}, plaintext_hash};
}

std::expected<HashedFile, Failure> hash_large_file(const std::string& path, const fs::path& file,
                                                   const struct stat& st, FileSource& source,
                                                   std::shared_ptr<const Cipher> cipher, const fs::path& outboards) {
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!blob_size(*cipher, size)) {
    return std::unexpected(Failure{ManifestError::blob_error(file, BlobError(blob_error::TooManyChunks{}).message()), HashFailure::Other});
  }
  LargeFile large(file, source, size, std::move(cipher));
  auto plaintext_hash = large.plaintext_hash();
  if (!plaintext_hash) return std::unexpected(plaintext_hash.error());
  std::error_code ec;
  fs::create_directories(outboards, ec);
  if (ec) return std::unexpected(Failure{ManifestError::io_error(file, ec), HashFailure::Other});
  TempOutboard temp;
  if (auto made_temp = create_temp_outboard(outboards, temp); !made_temp) {
    return std::unexpected(Failure{ManifestError::io_error(file, made_temp.error()), HashFailure::Other});
  }
  auto blob_hash = large.blob_hash(*plaintext_hash, temp.fd);
  if (!blob_hash) return std::unexpected(blob_hash.error());
  const std::uint64_t groups = (large.blob_size() + kGroup - 1) / kGroup;
  if (auto placed = place_outboard(file, outboards, temp, *blob_hash, groups); !placed) {
    return std::unexpected(placed.error());
  }
  return hashed_entry(path, file, st, size, *blob_hash, *plaintext_hash);
}

// Both readings of a small file under its turn (never past the size it had when opened): the
// first is kept, the second compared with it in place of hashing it again. A difference is the
// plaintext changed while it was read, as the streaming path finds it.
std::expected<std::vector<std::uint8_t>, Failure> read_small(const fs::path& file, const struct stat& st,
                                                             FileSource& source) {
  const auto size = static_cast<std::size_t>(st.st_size);
  std::vector<std::uint8_t> first(size);
  std::uint8_t second[kGroup];
  const PlaintextRead read = [&source](std::span<std::uint8_t> into) { return source.read(into); };
  auto n_bytes = fill_from(read, first);
  if (!n_bytes) return std::unexpected(io_failure(file, n_bytes.error(), true));
  first.resize(*n_bytes);
  source.rewind();
  auto again = fill_from(read, std::span<std::uint8_t>(second, size));
  if (!again) return std::unexpected(io_failure(file, again.error(), true));
  if (*again != *n_bytes || (*n_bytes != 0 && std::memcmp(first.data(), second, *n_bytes) != 0)) {
    return std::unexpected(changed(file));
  }
  return first;
}

// The plaintext hash, the sealed blob and its hash of a small file's bytes.
std::expected<HashedFile, Failure> finish_small(const std::string& path, const fs::path& file, const struct stat& st,
                                                std::span<const std::uint8_t> plain, const Cipher& cipher) {
  blobs::Hash plaintext_hash{blake3::hash(plain)};
  const BlobHeader header = cipher.header_for(plaintext_hash);
  const std::vector<std::uint8_t> header_bytes = header.encode();
  const std::size_t b = header_bytes.size() + plain.size() + cipher.tag_len();
  if (b > kGroup) std::abort();  // only small files come here
  std::uint8_t blob[kGroup];
  std::memcpy(blob, header_bytes.data(), header_bytes.size());
  auto sealed = cipher.seal_chunk_into(header, 0, true, plain,
                                       std::span<std::uint8_t>(blob + header_bytes.size(), b - header_bytes.size()));
  if (!sealed) return std::unexpected(io_failure(file, blob_error_to_io(sealed.error()), true));
  blobs::Hash blob_hash{blake3::hash(std::span<const std::uint8_t>(blob, b))};
  return hashed_entry(path, file, st, plain.size(), blob_hash, plaintext_hash);
}

}  // namespace

namespace detail {

std::expected<HashedFile, Failure> hash_open_file(const std::string& path, const fs::path& file, int fd,
                                                  std::shared_ptr<const Cipher> cipher, disk::HeldTurn* turn,
                                                  const std::optional<fs::path>& outboards) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(Failure{ManifestError::io_error(file, last_error()), HashFailure::Other});
  return hash_opened_file(path, file, fd, st, std::move(cipher), turn, outboards);
}

std::expected<HashedFile, Failure> hash_opened_file(const std::string& path, const fs::path& file, int fd,
                                                    const struct stat& st, std::shared_ptr<const Cipher> cipher,
                                                    disk::HeldTurn* turn, const std::optional<fs::path>& outboards) {
  FileSource source(fd, static_cast<std::uint64_t>(st.st_size), turn);
  source.limit_at_open_ = static_cast<std::uint64_t>(st.st_size);

  if (outboards && static_cast<std::uint64_t>(st.st_size) >= kParallelFrom) {
    return hash_large_file(path, file, st, source, std::move(cipher), *outboards);
  }

  if (turn != nullptr) {
    if (is_small_file(*cipher, st)) {
      auto plain = read_small(file, st, source);
      if (!plain) return std::unexpected(plain.error());
      return finish_small(path, file, st, *plain, *cipher);
    }
  }

  // First reading: the plaintext hash.
  blake3::Hasher hasher;
  // Left uninitialised: zeroing 64 KiB for every small file costs more than reading it.
  std::uint8_t buf[65536];
  std::uint64_t n_bytes = 0;
  for (;;) {
    auto n = source.read(buf);
    if (!n) {
      if (n.error().kind() == IoKind::Interrupted) continue;
      return std::unexpected(io_failure(file, n.error(), true));
    }
    if (*n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buf, *n));
    n_bytes += *n;
  }
  blobs::Hash plaintext_hash{hasher.finalize()};

  // Second reading: the blob it makes, hashed as it streams.
  source.rewind();
  auto expected_size = blob_size(*cipher, n_bytes);
  if (!expected_size) return std::unexpected(Failure{ManifestError::blob_error(file, BlobError(blob_error::TooManyChunks{}).message()), HashFailure::Other});
  auto made = EncipheringReader::make(
      [&source](std::span<std::uint8_t> b) { return source.read(b); }, cipher, plaintext_hash);
  if (!made) return std::unexpected(io_failure(file, made.error(), true));
  EncipheringReader& stream = *made;
  blobs::Hash blob_hash;
  const std::uint64_t b = *expected_size;
  if (!outboards || b <= kGroup) {
    blake3::Hasher blob_hasher;
    std::uint8_t piece[8192];
    std::uint64_t total = 0;
    for (;;) {
      auto n = stream.read(piece);
      if (!n) return std::unexpected(io_failure(file, n.error(), true));
      if (*n == 0) break;
      blob_hasher.update(std::span<const std::uint8_t>(piece, *n));
      total += *n;
    }
    if (total != b) return std::unexpected(changed(file));
    blob_hash = blobs::Hash{blob_hasher.finalize()};
  } else {
    std::error_code ec;
    fs::create_directories(*outboards, ec);
    if (ec) return std::unexpected(Failure{ManifestError::io_error(file, ec), HashFailure::Other});
    TempOutboard temp;
    if (auto made_temp = create_temp_outboard(*outboards, temp); !made_temp) {
      return std::unexpected(Failure{ManifestError::io_error(file, made_temp.error()), HashFailure::Other});
    }
    std::uint64_t groups = (b + kGroup - 1) / kGroup;
    TreeWriter tree{stream, temp.fd, b};
    auto root = tree.node(0, groups, true);
    if (!root) {
      if (auto* io = std::get_if<IoError>(&root.error())) {
        // A write error of the outboard is never the source's absence.
        bool from_source = io->os_error() == 0 || carried_blob_error(*io) != nullptr;
        return std::unexpected(io_failure(file, *io, from_source && io->kind() != IoKind::NotFound));
      }
      return std::unexpected(changed(file));
    }
    std::uint8_t extra = 0;
    auto more = stream.read(std::span<std::uint8_t>(&extra, 1));
    if (!more) return std::unexpected(io_failure(file, more.error(), true));
    if (*more != 0) return std::unexpected(changed(file));
    blob_hash = blobs::Hash{*root};
    if (auto placed = place_outboard(file, *outboards, temp, blob_hash, groups); !placed) {
      return std::unexpected(placed.error());
    }
  }
  return hashed_entry(path, file, st, n_bytes, blob_hash, plaintext_hash);
}

bool is_small_file(const Cipher& cipher, const struct stat& st) {
  auto b = blob_size(cipher, static_cast<std::uint64_t>(st.st_size));
  return b && *b <= kGroup;
}

std::expected<std::vector<std::uint8_t>, Failure> read_small_file(const fs::path& file, int fd, const struct stat& st,
                                                                  disk::HeldTurn& turn) {
  FileSource source(fd, static_cast<std::uint64_t>(st.st_size), &turn);
  source.limit_at_open_ = static_cast<std::uint64_t>(st.st_size);
  return read_small(file, st, source);
}

struct SmallFiles::State {
  Workers::Group group;
};

SmallFiles::SmallFiles(std::shared_ptr<const Cipher> cipher)
    : cipher_(std::move(cipher)), state_(std::make_unique<State>()) {}

SmallFiles::~SmallFiles() { Workers::shared().wait(state_->group); }

void SmallFiles::add(std::size_t slot, std::string path, fs::path file, const struct stat& st,
                     std::vector<std::uint8_t> bytes) {
  items_.push_back(std::make_unique<Item>(Item{slot, std::move(path), std::move(file), st, std::move(bytes), std::nullopt}));
  if (items_.size() - submitted_ >= kBatch) submit();
}

void SmallFiles::submit() {
  if (submitted_ == items_.size()) return;
  std::vector<Item*> batch;
  for (std::size_t i = submitted_; i < items_.size(); ++i) batch.push_back(items_[i].get());
  submitted_ = items_.size();
  Workers::shared().submit(state_->group, [batch = std::move(batch), cipher = cipher_] {
    for (Item* item : batch) item->result = finish_small(item->path, item->file, item->st, item->bytes, *cipher);
  });
}

std::vector<std::unique_ptr<SmallFiles::Item>>& SmallFiles::finish() {
  submit();
  Workers::shared().wait(state_->group);
  return items_;
}

std::optional<std::pair<std::size_t, ManifestError>> SmallFiles::first_failure() {
  for (auto& item : finish()) {
    if (!*item->result) return std::pair{item->slot, item->result->error().first};
  }
  return std::nullopt;
}

}  // namespace detail

std::expected<HashedFile, ManifestError> hash_file(const std::string& path, const fs::path& file,
                                                   std::shared_ptr<const Cipher> cipher, disk::HeldTurn* turn,
                                                   const std::optional<fs::path>& outboards) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ManifestError::io_error(file, last_error()));
  auto r = detail::hash_open_file(path, file, fd, std::move(cipher), turn, outboards);
  ::close(fd);
  if (!r) return std::unexpected(r.error().first);
  return *r;
}

std::expected<void, std::error_code> remove_stale_outboards(const fs::path& folder,
                                                            const std::set<blobs::Hash>& keep) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(ec);
  }
  std::optional<std::error_code> first_failure;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      if (!first_failure) first_failure = ec;
      break;
    }
    std::string name = it->path().filename().native();
    if (is_valid_utf8(name) && name.size() == 64 + 5 && name.ends_with(".obao")) {
      auto hash = blobs::Hash::from_hex(std::string_view(name).substr(0, 64));
      bool lower = std::none_of(name.begin(), name.begin() + 64, [](char c) { return c >= 'A' && c <= 'F'; });
      if (hash && lower && keep.contains(*hash)) continue;
    }
    if (name.ends_with(".obao.partial")) {
      // Its writer holds a lock on it while it writes: leave that one alone.
      int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd >= 0) {
        bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (busy) {
          ::close(fd);
          continue;
        }
        int r = ::unlink(it->path().c_str());
        auto e = last_error();
        ::close(fd);
        if (r != 0 && e != std::errc::no_such_file_or_directory && !first_failure) first_failure = e;
        continue;
      }
    }
    if (::unlink(it->path().c_str()) != 0 && errno != ENOENT && !first_failure) first_failure = last_error();
  }
  if (first_failure) return std::unexpected(*first_failure);
  return {};
}

}  // namespace brennoak::core
