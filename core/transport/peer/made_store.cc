#include "core/transport/peer/made_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "core/manifest/catalogue/catalogue.h"
#include "platform/log/log.h"
#include "platform/verified/verified.h"

namespace brennoak::core::transport {

namespace {

constexpr const char* kMadeStoreTarget = "brennoak_core::transport::peer::made_store";
constexpr std::uint64_t kGroupLen = 16384;
static_assert(kMadeWindowBytes % kGroupLen == 0);

// Both layers share one set of kinds: a kind passes as it is.
blobs::IoError to_blobs(const IoError& e) { return blobs::IoError::custom(e.kind(), e.message()); }

// One window of an export: the blob's bytes [at, end), sealed, and the chaining value of each of
// its chunk groups.
struct Window {
  std::uint64_t at = 0;
  std::uint64_t end = 0;
  std::shared_ptr<std::vector<std::uint8_t>> bytes;
  std::vector<verified::ChainingValue> cvs;
};

// A window's chunk groups are hashed as their bytes become final, on the thread that sealed the
// last of them, while they are still in its cache: a whole chunk covers three groups and parts
// of two more, and the thread that completes a group hashes it. What no seal completes (groups
// over the header or a chunk cut by the window's ends) is hashed once the window is made.
std::expected<void, IoError> make_window(MadeBlob& blob, Window& w, const std::atomic<bool>* abandoned) {
  // A reused buffer keeps its old bytes: every one is read or sealed over.
  w.bytes->resize(static_cast<std::size_t>(w.end - w.at));
  const std::span<const std::uint8_t> bytes(*w.bytes);
  const std::size_t groups = (bytes.size() + kGroupLen - 1) / kGroupLen;
  const std::size_t whole = bytes.size() / kGroupLen;
  const std::uint64_t first_chunk = w.at / verified::kChunkLen;
  w.cvs.resize(groups);
  auto group_len = [&](std::size_t g) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(kGroupLen, bytes.size() - g * kGroupLen));
  };
  auto hash = [&](std::size_t g0, std::size_t g1) {
    std::size_t w1 = std::min(g1, whole);
    if (w1 > g0) {
      blake3::chunk_group_cvs(bytes.subspan(g0 * kGroupLen, (w1 - g0) * kGroupLen),
                              first_chunk + g0 * verified::kGroupChunks,
                              std::span<verified::ChainingValue>(w.cvs).subspan(g0, w1 - g0));
    }
    if (g1 > w1) {  // the blob's last group, shorter
      w.cvs[w1] = blake3::chunk_group_cv(bytes.subspan(w1 * kGroupLen), first_chunk + w1 * verified::kGroupChunks,
                                         false);
    }
  };
  // Bytes of each group in place so far; the release/acquire of the count hands the other
  // sealers' bytes to the thread that completes it.
  auto final_bytes = std::make_unique<std::atomic<std::uint32_t>[]>(groups);
  const SealedBytes sealed = [&](std::size_t begin, std::size_t end) {
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::size_t run = none;  // first of the groups this call completed, not hashed yet
    std::size_t g = begin / kGroupLen;
    for (; g < groups && g * kGroupLen < end; ++g) {
      const std::size_t lo = std::max<std::size_t>(begin, g * kGroupLen);
      const std::size_t hi = std::min<std::size_t>(end, g * kGroupLen + group_len(g));
      const auto add = static_cast<std::uint32_t>(hi - lo);
      if (final_bytes[g].fetch_add(add, std::memory_order_acq_rel) + add == group_len(g)) {
        if (run == none) run = g;
      } else if (run != none) {
        hash(run, g);
        run = none;
      }
    }
    if (run != none) hash(run, g);
  };
  if (auto r = read_made_range(blob, w.at, *w.bytes, made_blobs_spread(), abandoned, &sealed); !r) return r;
  // The rest: after the spread's end, which every sealer's bytes and counts come before.
  for (std::size_t g = 0; g < groups;) {
    if (final_bytes[g].load(std::memory_order_relaxed) == group_len(g)) {
      ++g;
      continue;
    }
    std::size_t g1 = g + 1;
    while (g1 < groups && final_bytes[g1].load(std::memory_order_relaxed) != group_len(g1)) ++g1;
    hash(g, g1);
    g = g1;
  }
  return {};
}

// A slot of the work limit, taken already; given back when dropped.
struct LimitSlot {
  explicit LimitSlot(std::shared_ptr<WorkLimit> l) : limit(std::move(l)) {}
  ~LimitSlot() {
    if (limit) limit->release();
  }
  LimitSlot(const LimitSlot&) = delete;
  LimitSlot& operator=(const LimitSlot&) = delete;
  std::shared_ptr<WorkLimit> limit;
};

// The next window, made on a blocking thread while the current one's items go out. Whoever
// claims it first makes it: the job, or the export when it gets there first (so a full pool
// never leaves the export waiting on a job that cannot start). An export that no longer wants
// it sets `abandoned`: a job not started does nothing, one running stops before its reads or
// its sealing. The job makes it only with a work slot of its own; when none is free it leaves
// the window to the export's next step, which holds one.
struct Ahead {
  std::shared_ptr<MadeBlob> blob;
  std::shared_ptr<WorkLimit> limit;
  Window window;
  std::atomic<bool> claimed{false};
  std::atomic<bool> abandoned{false};
  std::mutex mutex;
  std::condition_variable made;
  bool done = false;  // guarded by mutex
  std::optional<IoError> error;

  bool claim() { return !claimed.exchange(true, std::memory_order_acq_rel); }
  void make() {
    if (auto r = make_window(*blob, window, &abandoned); !r) error = r.error();
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    made.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    made.wait(lock, [&] { return done; });
  }
};

struct AheadJob final : runtime::detail::BlockingJob {
  explicit AheadJob(std::shared_ptr<Ahead> a) : ahead(std::move(a)) {}
  void run() override {
    if (ahead->limit && !ahead->limit->try_acquire()) return;
    LimitSlot slot(ahead->limit);
    if (ahead->claim()) ahead->make();
  }
  void drop() override {}
  std::shared_ptr<Ahead> ahead;
};

// The blob of a made file as positional reads; keeps the last read failure for the caller. An
// export's leaves come from a window of the blob made ahead in one go (sealed and hashed on
// several threads, see read_made_range): the encoder takes views of it, the check takes the
// chaining values worked out with it, and the items go out as slices of it, so no leaf is
// copied after it was sealed. While a window's items go out, the next one is being made.
class MadeReadAt final : public verified::ReadAt {
 public:
  MadeReadAt(std::shared_ptr<MadeBlob> blob, std::uint64_t size, const verified::ChunkRanges& ranges,
             std::shared_ptr<WorkLimit> limit, std::shared_ptr<WorkLimit> windows)
      : blob_(std::move(blob)), size_(size), ranges_(ranges), limit_(std::move(limit)), windows_(std::move(windows)) {}
  ~MadeReadAt() override {
    abandon_ahead();
    for (; credit_ > 0; --credit_) windows_->release();
  }
  // Places of the vorle's window budget given to this export for its next windows.
  std::size_t credit() const { return credit_; }
  void add_credit() const { ++credit_; }
  // True when the next step begins in what it has (its window's bytes not served yet, or the
  // window made ahead) and needs no place first.
  bool has_bytes_ahead() const {
    return ahead_ || (!window_.empty() && served_end_ < window_at_ + window_.size());
  }
  // Lets go of a window whose bytes were all served, so its place can come back once they are
  // sent.
  void drop_used_window() const {
    if (!has_bytes_ahead()) window_ = {};
  }
  MadeReadAt(const MadeReadAt&) = delete;
  MadeReadAt& operator=(const MadeReadAt&) = delete;

  std::expected<void, std::error_code> read_exact_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> out) const override {
    if (auto in = in_window(offset, out.size())) {
      std::memcpy(out.data(), in->data(), out.size());
      return {};
    }
    auto r = read_made_blob(*blob_, offset, out);
    if (!r) {
      failure = r.error();
      return std::unexpected(io_error_code(r.error()));
    }
    return {};
  }
  std::expected<std::span<const std::uint8_t>, std::error_code> view_exact_at(
      std::uint64_t offset, std::size_t length, std::vector<std::uint8_t>& scratch) const override {
    // A blob of one group is its own root: nothing to make ahead.
    if (size_ <= kGroupLen || offset % kGroupLen != 0) return ReadAt::view_exact_at(offset, length, scratch);
    if (auto in = in_window(offset, length)) {
      served_end_ = offset + length;
      return *in;
    }
    if (auto made = next_window(offset, length); !made) return std::unexpected(made.error());
    served_end_ = offset + length;
    return *in_window(offset, length);
  }
  // A leaf the encoder answered from the window: its bytes as a slice of the window and their
  // chaining value.
  struct WindowLeaf {
    blobs::Bytes bytes;
    const verified::ChainingValue* cv;
  };
  std::optional<WindowLeaf> window_leaf(std::span<const std::uint8_t> data) const {
    if (window_.empty() || data.data() < window_.data() ||
        data.data() + data.size() > window_.data() + window_.size())
      return std::nullopt;
    auto at = static_cast<std::size_t>(data.data() - window_.data());
    if (at % kGroupLen != 0) return std::nullopt;
    return WindowLeaf{window_.slice(at, data.size()), &cvs_[at / kGroupLen]};
  }
  mutable std::optional<IoError> failure;

 private:
  // A step's bytes: a step meets at most two windows, the first of them on the place the
  // export was given for the step.
  static constexpr std::uint64_t kWindow = kMadeWindowBytes;
  // A window made without a place, when a step goes on past the window it began in and no place
  // is free: about one sealed chunk; such windows hold no more than the step's bytes.
  static constexpr std::uint64_t kShortWindow = 4 * kGroupLen;

  std::optional<std::span<const std::uint8_t>> in_window(std::uint64_t offset, std::size_t length) const {
    if (window_.empty() || offset < window_at_ || offset - window_at_ > window_.size() ||
        length > window_.size() - (offset - window_at_))
      return std::nullopt;
    return window_.span().subspan(static_cast<std::size_t>(offset - window_at_), length);
  }
  // Where a window from `offset` ends: a window's length at most, not past the blob, nor past
  // the asked run this group meets (a get of a few chunks seals only those).
  std::uint64_t window_end(std::uint64_t offset, std::size_t length) const {
    std::uint64_t end = std::min(size_, offset + kWindow);
    auto b = ranges_.boundaries();
    const std::uint64_t chunk = offset / verified::kChunkLen;
    for (std::size_t r = 1; r < b.size(); r += 2) {
      if (b[r] <= chunk) continue;
      std::uint64_t run_end = (b[r] * verified::kChunkLen + kGroupLen - 1) / kGroupLen * kGroupLen;
      end = std::min(end, run_end);
      break;
    }
    return std::max<std::uint64_t>(end, offset + length);
  }
  void abandon_ahead() const {
    if (!ahead_) return;
    ahead_->abandoned.store(true, std::memory_order_release);
    ahead_->claim();  // a job not started yet finds it taken
    ahead_.reset();
  }
  // The window from `offset`: the one made ahead when it starts there, else made now. Then the
  // one after it is started when the asked run goes on past it.
  std::expected<void, std::error_code> next_window(std::uint64_t offset, std::size_t length) const {
    window_ = {};
    Window w;
    if (ahead_ && ahead_->window.at == offset && ahead_->window.end - offset >= length) {
      auto a = std::move(ahead_);
      if (a->claim())
        a->make();
      else
        a->wait();
      if (a->error) {
        failure = *a->error;
        return std::unexpected(io_error_code(*a->error));
      }
      w = std::move(a->window);
    } else {
      abandon_ahead();
      w.at = offset;
      w.end = window_end(offset, length);
      w.bytes = buffer(true);
      if (!w.bytes) {
        // No place for a full window: a short one of its own, not kept.
        w.bytes = std::make_shared<std::vector<std::uint8_t>>();
        w.end = std::min(w.end, std::max<std::uint64_t>(offset + kShortWindow, offset + length));
      }
      if (auto r = make_window(*blob_, w, nullptr); !r) {
        failure = r.error();
        return std::unexpected(io_error_code(r.error()));
      }
    }
    window_at_ = w.at;
    cvs_ = std::move(w.cvs);
    window_ = blobs::Bytes(std::shared_ptr<const std::vector<std::uint8_t>>(std::move(w.bytes)));
    start_ahead(w.end);
    return {};
  }
  // A window buffer on a place of the vorle's window budget, given back as the buffer is freed
  // (its last slice sent): the export's credit when `use_credit`, else a place free now. None
  // when there is neither.
  std::shared_ptr<std::vector<std::uint8_t>> buffer(bool use_credit) const {
    if (use_credit && credit_ > 0) {
      --credit_;
    } else if (!windows_->try_acquire()) {
      return nullptr;
    }
    return std::shared_ptr<std::vector<std::uint8_t>>(new std::vector<std::uint8_t>(),
                                                      [places = windows_](std::vector<std::uint8_t>* v) {
                                                        delete v;
                                                        places->release();
                                                      });
  }
  void start_ahead(std::uint64_t at) const {
    if (at >= size_ || !ranges_.contains(at / verified::kChunkLen)) return;
    auto bytes = buffer(false);
    if (!bytes) return;  // made when it is needed, then
    auto a = std::make_shared<Ahead>();
    a->blob = blob_;
    a->limit = limit_;
    a->window.at = at;
    a->window.end = window_end(at, static_cast<std::size_t>(std::min<std::uint64_t>(kGroupLen, size_ - at)));
    a->window.bytes = std::move(bytes);
    ahead_ = a;
    made_blobs_runtime().blocking_pool().post(std::make_unique<AheadJob>(std::move(a)));
  }

  std::shared_ptr<MadeBlob> blob_;
  std::uint64_t size_;
  verified::ChunkRanges ranges_;
  std::shared_ptr<WorkLimit> limit_;
  std::shared_ptr<WorkLimit> windows_;
  mutable blobs::Bytes window_;
  mutable std::uint64_t window_at_ = 0;
  mutable std::vector<verified::ChainingValue> cvs_;
  mutable std::shared_ptr<Ahead> ahead_;
  mutable std::size_t credit_ = 0;
  mutable std::uint64_t served_end_ = 0;
};

// The outboard through a window of its bytes: an export reads its 64-byte parent records in
// order, so one read fills the window for many of them.
class OutboardReadAt final : public verified::ReadAt {
 public:
  explicit OutboardReadAt(int fd) : fd_(fd) {
    if (fd_ >= 0) {
      struct stat st {};
      if (::fstat(fd_, &st) == 0) file_size_ = static_cast<std::uint64_t>(st.st_size);
    }
  }
  ~OutboardReadAt() override {
    if (fd_ >= 0) ::close(fd_);
  }
  std::expected<void, std::error_code> read_exact_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> out) const override {
    if (fd_ < 0) return std::unexpected(verified::unexpected_end_error());
    if (offset >= window_at_ && offset - window_at_ <= window_.size() &&
        out.size() <= window_.size() - (offset - window_at_)) {
      std::memcpy(out.data(), window_.data() + (offset - window_at_), out.size());
      return {};
    }
    std::size_t want = std::max<std::size_t>(out.size(), kWindow);
    if (offset < file_size_) want = std::max<std::size_t>(out.size(), std::min<std::uint64_t>(want, file_size_ - offset));
    window_.resize(want);
    window_at_ = offset;
    std::size_t done = 0;
    while (done < want) {
      ssize_t n = ::pread(fd_, window_.data() + done, want - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        window_.clear();
        failure = IoError::last_os_error();
        return std::unexpected(std::error_code(errno, std::generic_category()));
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    window_.resize(done);
    if (done < out.size()) {
      window_.clear();
      failure = IoError::custom(IoKind::UnexpectedEof, "the outboard ended early");
      return std::unexpected(verified::unexpected_end_error());
    }
    std::memcpy(out.data(), window_.data(), out.size());
    return {};
  }
  mutable std::optional<IoError> failure;

 private:
  static constexpr std::size_t kWindow = 64 * 1024;
  int fd_;
  std::uint64_t file_size_ = 0;
  mutable std::uint64_t window_at_ = 0;
  mutable std::vector<std::uint8_t> window_;
};

// One export's working state; used by one blocking step at a time.
struct Exporter {
  Exporter(std::shared_ptr<MadeBlob> blob, int outboard_fd, std::uint64_t size, const Hash& hash,
           const verified::ChunkRanges& ranges, std::shared_ptr<WorkLimit> limit, std::shared_ptr<WorkLimit> windows)
      : data(std::move(blob), size, ranges, std::move(limit), std::move(windows)),
        outboard(outboard_fd),
        encoder(size, ranges, data, outboard),
        check(hash.bytes, ranges) {}
  MadeReadAt data;
  OutboardReadAt outboard;
  verified::StreamEncoder encoder;
  verified::StreamDecoder check;
  std::vector<std::uint8_t> wire;
};

// What one blocking step produced: items to send, then maybe the end (done or an error).
struct Step {
  std::vector<blobs::api::EncodedItem> items;
  bool finished = false;
  std::optional<bool> changed;  // set when the last item is an error
};

constexpr std::size_t kStepBytes = kMadeWindowBytes;

Step export_step(Exporter& ex) {
  Step step;
  std::size_t bytes = 0;
  // The step's leaves share one buffer: one allocation per step instead of one per leaf.
  std::vector<std::uint8_t> block;
  std::vector<std::pair<std::size_t, std::size_t>> leaves;  // item index, offset in block
  auto done = [&]() -> Step {
    if (!leaves.empty()) {
      blobs::Bytes whole(std::move(block));
      for (std::size_t k = 0; k < leaves.size(); ++k) {
        auto [item, at] = leaves[k];
        std::size_t end = k + 1 < leaves.size() ? leaves[k + 1].second : whole.size();
        std::get<blobs::api::BaoLeaf>(step.items[item]).data = whole.slice(at, end - at);
      }
    }
    return std::move(step);
  };
  auto fail = [&](blobs::IoError error, bool changed) {
    step.items.emplace_back(std::move(error));
    step.finished = true;
    step.changed = changed;
  };
  while (bytes < kStepBytes) {
    auto next = ex.encoder.next();
    if (!next) {
      using K = verified::VerifiedError::Kind;
      const auto& e = next.error();
      if (e.kind == K::kReadData && ex.data.failure) {
        fail(to_blobs(*ex.data.failure), is_file_changed(*ex.data.failure));
      } else if (e.kind == K::kReadOutboard && ex.outboard.failure) {
        fail(to_blobs(*ex.outboard.failure), false);
      } else {
        fail(blobs::IoError::custom(blobs::IoKind::Other, e.message()), e.kind == K::kSizeMismatch);
      }
      return done();
    }
    if (!*next) {
      step.items.emplace_back(blobs::api::EncodedDone{});
      step.finished = true;
      return done();
    }
    // A leaf's wire form is its bytes alone: it is checked where the encoder read it.
    const auto* l = std::get_if<verified::LeafItem>(&**next);
    std::optional<MadeReadAt::WindowLeaf> made;
    std::span<const std::uint8_t> wire;
    if (l) {
      wire = l->data;
      made = ex.data.window_leaf(l->data);
    } else {
      ex.wire.clear();
      verified::append_wire(**next, ex.wire);
      wire = ex.wire;
    }
    auto checked = made ? ex.check.next(wire, *made->cv) : ex.check.next(wire);
    if (!checked) {
      using K = verified::VerifiedError::Kind;
      bool mismatch = checked.error().kind == K::kParentMismatch ||
                      checked.error().kind == K::kLeafMismatch ||
                      checked.error().kind == K::kSizeMismatch;
      fail(blobs::IoError::custom(blobs::IoKind::InvalidData, checked.error().message()), mismatch);
      return done();
    }
    if (auto* s = std::get_if<verified::SizeItem>(&**next)) {
      step.items.emplace_back(blobs::api::EncodedSize{s->size});
    } else if (auto* p = std::get_if<verified::ParentItem>(&**next)) {
      blobs::api::BaoParent parent;
      parent.node = p->node.value * 8 + 7;  // chunk-level numbering
      parent.left = p->left;
      parent.right = p->right;
      step.items.emplace_back(parent);
    } else {
      blobs::api::BaoLeaf leaf;
      leaf.offset = l->offset;
      bytes += l->data.size();
      if (made) {
        leaf.data = std::move(made->bytes);
      } else {
        leaves.emplace_back(step.items.size(), block.size());
        block.insert(block.end(), l->data.begin(), l->data.end());
      }
      step.items.emplace_back(std::move(leaf));
    }
  }
  return done();
}

// A step that could not run: its error ends the export.
Step failed_step(const runtime::BlockingError& e) {
  Step s;
  s.items.emplace_back(blobs::IoError::custom(blobs::IoKind::Other, e.message()));
  s.finished = true;
  s.changed = false;
  return s;
}

using PendingStep = runtime::OneshotReceiver<std::expected<Step, runtime::BlockingError>>;

// Started on the blocking pool and awaited later: the export starts the next step before it
// sends the current one's items, so the two overlap. The step holds `slot`, taken by the
// caller, while it runs and gives it back as it ends.
PendingStep start_export_step(runtime::BlockingPool& pool, std::shared_ptr<Exporter> exporter,
                              std::shared_ptr<WorkLimit> slot) {
  auto step = [exporter = std::move(exporter), held = std::make_shared<LimitSlot>(std::move(slot))]() mutable {
    Step s = export_step(*exporter);
    held.reset();
    return s;
  };
  return runtime::start_blocking(pool, std::move(step));
}

// The place of the vorle's window budget for the first window the export's next step makes,
// waited for as a task with no slot held; the try form for a step started while items go out.
runtime::Task<void> window_credit(const MadeStoreState& state, const Exporter& ex) {
  if (ex.data.credit() > 0 || ex.data.has_bytes_ahead()) co_return;
  // Its own used window must not be what it waits for.
  ex.data.drop_used_window();
  co_await state.windows->acquire();
  ex.data.add_credit();
}
bool try_window_credit(const MadeStoreState& state, const Exporter& ex) {
  if (ex.data.credit() > 0 || ex.data.has_bytes_ahead()) return true;
  if (!state.windows->try_acquire()) return false;
  ex.data.add_credit();
  return true;
}

IoError with_prefix(const IoError& e, const std::string& prefix) {
  return IoError::custom(e.kind(), prefix + e.message());
}

}  // namespace

// ---- Disk part ----

std::shared_ptr<MadeDiskState> new_made_disk_state(std::shared_ptr<disk::DiskTurns> turns) {
  auto d = std::make_shared<MadeDiskState>();
  d->turns = std::move(turns);
  return d;
}

std::expected<void, IoError> attach_disk_turns(MadeDiskState& disks, MadeBlob& blob) {
  struct stat st {};
  if (::fstat(blob.fd(), &st) != 0) return std::unexpected(IoError::last_os_error());
  std::shared_ptr<disk::SharedTurn> shared;
  {
    std::lock_guard lock(disks.mutex);
    auto& entry = disks.devices[static_cast<std::uint64_t>(st.st_dev)];
    if (!entry) entry = std::make_shared<disk::SharedTurn>(disk::disk_queue(*disks.turns, disk::DiskKey::device(st.st_dev)));
    shared = entry;
  }
  blob.set_turn_hook(std::make_shared<disk::SharedTurnHook>(std::move(shared), disks.stopped));
  return {};
}

bool made_disks_giving_way(MadeDiskState& disks) {
  std::lock_guard lock(disks.mutex);
  for (auto& [dev, shared] : disks.devices)
    if (disk::disk_giving_way(*shared->queue)) return true;
  return false;
}

void stop_made_disk_state(MadeDiskState& disks) {
  disks.stopped->store(true);
  std::unordered_map<std::uint64_t, std::shared_ptr<disk::SharedTurn>> gone;
  {
    std::lock_guard lock(disks.mutex);
    gone.swap(disks.devices);
  }
  // Readers waiting for a turn notice the flag when woken.
  for (auto& [dev, shared] : gone) {
    { std::lock_guard l(shared->mutex); }
    shared->changed.notify_all();
    { std::lock_guard l(shared->queue->mutex); }
    shared->queue->changed.notify_all();
  }
}

// ---- Work limit ----

runtime::Task<void> WorkLimit::acquire() {
  // A turn is made only when there is a wait: a free slot is taken without one.
  std::shared_ptr<Turn> turn;
  {
    std::lock_guard lock(*mutex_);
    if (free_ > 0) {
      --free_;
      co_return;
    }
    turn = std::make_shared<Turn>();
    turns_.push_back(turn);
  }
  struct Leave {
    WorkLimit* limit;
    std::shared_ptr<Turn> turn;
    bool kept = false;
    ~Leave() {
      if (!kept) limit->leave(turn);
    }
  } leave{this, turn};
  for (;;) {
    co_await runtime::detail::wait_on(mutex_, turn->wake, [&turn] { return turn->given; });
    std::lock_guard lock(*mutex_);
    if (turn->given) {
      leave.kept = true;
      co_return;
    }
  }
}

void WorkLimit::leave(const std::shared_ptr<Turn>& turn) {
  runtime::detail::Woken woken;
  std::lock_guard lock(*mutex_);
  if (turn->given) {
    give_locked(woken);
    return;
  }
  std::erase(turns_, turn);
}

bool WorkLimit::try_acquire() {
  std::lock_guard lock(*mutex_);
  if (free_ == 0) return false;
  --free_;
  return true;
}

void WorkLimit::acquire_blocking() {
  std::unique_lock lock(*mutex_);
  if (free_ > 0) {
    --free_;
    return;
  }
  auto turn = std::make_shared<Turn>();
  turn->blocking = true;
  turns_.push_back(turn);
  given_.wait(lock, [&turn] { return turn->given; });
}

void WorkLimit::give_locked(runtime::detail::Woken& woken) {
  if (turns_.empty()) {
    ++free_;
    return;
  }
  auto turn = std::move(turns_.front());
  turns_.pop_front();
  turn->given = true;
  if (turn->blocking) {
    given_.notify_all();
  } else {
    turn->wake.wake_one(woken);
  }
}

std::size_t WorkLimit::waiting() const {
  std::lock_guard lock(*mutex_);
  return turns_.size();
}

void WorkLimit::release() {
  runtime::detail::Woken woken;
  std::lock_guard lock(*mutex_);
  give_locked(woken);
}

// ---- The version served ----

std::optional<std::uint64_t> made_blob_size(const Cipher& cipher, std::uint64_t plaintext_size) {
  return blob_size(cipher, plaintext_size);
}

std::expected<ServedFile, IoError> served_lookup(const MadeStoreState& state, const Hash& hash) {
  std::lock_guard lock(state.served->mutex);
  const auto& v = state.served->version;
  if (!v) return std::unexpected(IoError::custom(IoKind::NotFound, "no version is served yet"));
  auto it = v->ready.find(hash);
  if (it == v->ready.end() || !v->files || it->second.file_index >= v->files->entries.size())
    return std::unexpected(IoError::custom(IoKind::NotFound, "this blob is not in the version served"));
  const auto& entry = v->files->entries[it->second.file_index];
  return ServedFile{path_under_root(v->roots, entry.path), entry.path, it->second.plaintext_hash,
                    entry.size, it->second.state};
}

std::shared_ptr<const Cipher> current_blob_cipher(const MadeStoreState& state) {
  std::lock_guard lock(state.cipher->mutex);
  return state.cipher->cipher;
}

std::optional<std::uint64_t> served_blob_size(const MadeStoreState& state, const Hash& hash) {
  std::optional<std::uint64_t> size;
  {
    std::lock_guard lock(state.served->mutex);
    const auto& v = state.served->version;
    if (!v || !v->files) return std::nullopt;
    auto it = v->ready.find(hash);
    if (it == v->ready.end() || it->second.file_index >= v->files->entries.size()) return std::nullopt;
    size = v->files->entries[it->second.file_index].size;
  }
  auto cipher = current_blob_cipher(state);
  if (!cipher) return std::nullopt;
  return made_blob_size(*cipher, *size);
}

std::expected<int, IoError> open_outboard_file(const std::filesystem::path& outboards,
                                               const Hash& hash, std::uint64_t blob_size) {
  auto path = outboard_path(outboards, hash);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto e = IoError::last_os_error();
    ::close(fd);
    return std::unexpected(e);
  }
  if (static_cast<std::uint64_t>(st.st_size) != verified::outboard_size(blob_size)) {
    ::close(fd);
    return std::unexpected(IoError::custom(IoKind::InvalidData, "the outboard is not of its blob's length"));
  }
  return fd;
}

void served_withdraw(const MadeStoreState& state, const Hash& hash, const ServedFile& file,
                     bool changed) {
  std::lock_guard lock(state.served->mutex);
  auto& v = state.served->version;
  if (!v || !v->files) return;
  auto it = v->ready.find(hash);
  if (it == v->ready.end() || it->second.file_index >= v->files->entries.size()) return;
  if (v->files->entries[it->second.file_index].path != file.listed_path) return;
  v->ready.erase(it);
  state.withdraw(hash, changed);
}

bool probe_served_blob(const MadeStoreState& state, const Hash& hash) {
  state.probe_limit->acquire_blocking();
  LimitSlot slot(state.probe_limit);
  auto file = served_lookup(state, hash);
  if (!file) return false;
  struct stat st {};
  if (::stat(file->full_path.c_str(), &st) != 0) {
    served_withdraw(state, hash, *file, false);
    return false;
  }
  if (static_cast<std::uint64_t>(st.st_size) != file->size) {
    served_withdraw(state, hash, *file, true);
    return false;
  }
  auto cipher = current_blob_cipher(state);
  auto size = cipher ? made_blob_size(*cipher, file->size) : std::nullopt;
  if (!size) {
    served_withdraw(state, hash, *file, false);
    return false;
  }
  if (*size > kGroupLen) {
    auto fd = open_outboard_file(state.outboards, hash, *size);
    if (!fd) {
      served_withdraw(state, hash, *file, false);
      return false;
    }
    ::close(*fd);
  }
  return true;
}

// ---- One export ----

namespace {

struct Opened {
  std::shared_ptr<Exporter> exporter;
};

// Why an export could not start; changed when the file is no longer the one made ready.
struct OpenFailure {
  IoError error;
  bool changed = false;
};

std::expected<Opened, OpenFailure> open_export(const MadeStoreState& state, const ServedFile& file,
                                               const Hash& hash, const verified::ChunkRanges& ranges) {
  const std::string prefix = "its file cannot be opened: ";
  auto cipher = current_blob_cipher(state);
  if (!cipher) return std::unexpected(OpenFailure{IoError::custom(IoKind::Other, prefix + "no cipher")});
  auto blob = open_blob_file(file.full_path, cipher, file.plaintext_hash, file.state);
  if (!blob)
    return std::unexpected(OpenFailure{with_prefix(blob.error(), prefix), is_file_changed(blob.error())});
  if (state.disks) {
    auto attached = attach_disk_turns(*state.disks, **blob);
    if (!attached) return std::unexpected(OpenFailure{with_prefix(attached.error(), prefix)});
  }
  auto size = made_blob_size(*cipher, file.size);
  if (!size) return std::unexpected(OpenFailure{IoError::custom(IoKind::InvalidData, "the blob is too large")});
  int fd = -1;
  if (*size > kGroupLen) {
    auto opened = open_outboard_file(state.outboards, hash, *size);
    if (!opened) return std::unexpected(OpenFailure{opened.error()});
    fd = *opened;
  }
  return Opened{std::make_shared<Exporter>(std::move(*blob), fd, *size, hash, ranges, state.limit, state.windows)};
}

}  // namespace

runtime::Task<void> made_store_serve_one(MadeStoreState state, blobs::api::ExportBaoRequest request,
                                         blobs::ItemSender<blobs::api::EncodedItem> tx) {
  auto file = served_lookup(state, request.hash);
  if (!file) {
    blobs::api::EncodedItem item(to_blobs(file.error()));
    (void)co_await tx.send(std::move(item));
    co_return;
  }
  // The work slots bound the making of blobs, not the waiting: a slot is held while the file is
  // opened and while a step reads, seals and hashes, never while items wait for the reader, so
  // readers that take nothing cannot keep the others' blobs from being made.
  auto& pool = made_blobs_runtime().blocking_pool();
  co_await state.limit->acquire();
  std::optional<LimitSlot> opening(std::in_place, state.limit);
  // Lambdas are built outside the co_await: GCC 12 miscopies one made inside it.
  auto open = [&state, f = *file, hash = request.hash, ranges = request.ranges] {
    return open_export(state, f, hash, ranges);
  };
  auto opened = co_await runtime::spawn_blocking(pool, std::move(open));
  opening.reset();
  std::expected<Opened, OpenFailure> ready =
      opened ? std::move(*opened)
             : std::expected<Opened, OpenFailure>(
                   std::unexpect, OpenFailure{IoError::custom(IoKind::Other, opened.error().message())});
  if (!ready) {
    log::debug(kMadeStoreTarget, "a blob was not served", {log::field("error", ready.error().error.message())});
    // A file changed since it was made ready is to be read anew, like one whose bytes differ.
    served_withdraw(state, request.hash, *file, ready.error().changed);
    blobs::api::EncodedItem item(to_blobs(ready.error().error));
    (void)co_await tx.send(std::move(item));
    co_return;
  }
  auto exporter = ready->exporter;
  std::optional<bool> ended_early;
  // The next step is made while this one's items go out when a slot is free at once; else after
  // they went out. One step at a time uses the exporter.
  co_await window_credit(state, *exporter);
  co_await state.limit->acquire();
  std::optional<PendingStep> pending(start_export_step(pool, exporter, state.limit));
  for (;;) {
    auto step = co_await pending->recv();
    pending.reset();
    Step s = !step ? failed_step(runtime::BlockingError{runtime::BlockingError::Kind::Cancelled,
                                                       "the runtime shut down before it ran"})
             : !*step ? failed_step(step->error())
                      : std::move(**step);
    if (!s.finished && try_window_credit(state, *exporter) && state.limit->try_acquire())
      pending.emplace(start_export_step(pool, exporter, state.limit));
    const std::size_t n = s.items.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (i + 1 == n && s.changed) ended_early = s.changed;
      bool sent = co_await tx.send(std::move(s.items[i]));
      if (!sent) {
        // The requester is gone: nothing logged, nothing withdrawn. The step under way ends
        // before the export's slot is given back.
        if (pending) (void)co_await pending->recv();
        co_return;
      }
    }
    if (s.finished) break;
    if (!pending) {
      co_await window_credit(state, *exporter);
      co_await state.limit->acquire();
      pending.emplace(start_export_step(pool, exporter, state.limit));
    }
  }
  if (ended_early) {
    log::debug(kMadeStoreTarget, "a transfer ended early", {log::field("changed", *ended_early)});
    served_withdraw(state, request.hash, *file, *ended_early);
  }
}

// ---- The command actor ----

namespace {

blobs::IoError refused() {
  return blobs::IoError::custom(blobs::IoKind::Other, "this store only serves blobs");
}

template <class Tx>
runtime::Task<void> refuse_stream(Tx& tx) {
  (void)co_await tx.send(refused());
}

}  // namespace

runtime::Task<void> made_store_commands(blobs::ItemReceiver<blobs::api::Command> rx,
                                        MadeStoreState state) {
  using namespace blobs::api;
  auto ex = made_blobs_runtime().executor();
  for (;;) {
    auto next = co_await rx.recv();
    if (!next) co_return;
    Command command = std::move(*next);
    bool stop = false;
    if (auto* m = std::get_if<ListMsg>(&command)) {
      (void)co_await m->tx.send(std::unexpected(refused()));
    } else if (std::holds_alternative<BatchMsg>(command)) {
      // no answer: the requester sees its reply channel closed
    } else if (auto* m = std::get_if<BlobDeleteMsg>(&command)) {
      std::move(m->tx).send(std::unexpected(refused()));
    } else if (auto* m = std::get_if<ImportBaoMsg>(&command)) {
      std::move(m->tx).send(std::unexpected(refused()));
    } else if (auto* m = std::get_if<ExportBaoMsg>(&command)) {
      asio::co_spawn(asio::make_strand(ex), made_store_serve_one(state, std::move(m->inner), std::move(m->tx)),
                     asio::detached);
    } else if (auto* m = std::get_if<ExportRangesMsg>(&command)) {
      co_await refuse_stream(m->tx);
    } else if (auto* m = std::get_if<ObserveMsg>(&command)) {
      auto size = served_blob_size(state, m->inner.hash);
      blobs::Bitfield field = size ? blobs::Bitfield::complete_of(*size) : blobs::Bitfield::empty();
      (void)co_await m->tx.send(std::move(field));
    } else if (auto* m = std::get_if<BlobStatusMsg>(&command)) {
      auto size = served_blob_size(state, m->inner.hash);
      BlobStatus status = size ? BlobStatus(BlobComplete{*size}) : BlobStatus(BlobNotFound{});
      std::move(m->tx).send(std::move(status));
    } else if (auto* m = std::get_if<ImportBytesMsg>(&command)) {
      co_await refuse_stream(m->tx);
    } else if (auto* m = std::get_if<ImportByteStreamMsg>(&command)) {
      co_await refuse_stream(m->tx);
    } else if (auto* m = std::get_if<ImportPathMsg>(&command)) {
      co_await refuse_stream(m->tx);
    } else if (auto* m = std::get_if<ExportPathMsg>(&command)) {
      co_await refuse_stream(m->tx);
    } else if (auto* m = std::get_if<ListTagsMsg>(&command)) {
      std::move(m->tx).send({});
    } else if (auto* m = std::get_if<SetTagMsg>(&command)) {
      std::move(m->tx).send(std::unexpected(refused()));
    } else if (auto* m = std::get_if<DeleteTagsMsg>(&command)) {
      std::move(m->tx).send(std::unexpected(refused()));
    } else if (auto* m = std::get_if<RenameTagMsg>(&command)) {
      std::move(m->tx).send(std::unexpected(refused()));
    } else if (auto* m = std::get_if<CreateTagMsg>(&command)) {
      std::move(m->tx).send(std::unexpected(refused()));
    } else if (auto* m = std::get_if<ListTempTagsMsg>(&command)) {
      std::move(m->tx).send({});
    } else if (auto* m = std::get_if<CreateTempTagMsg>(&command)) {
      blobs::TempTag tag(m->inner.value, {});
      tag.detach();
      std::move(m->tx).send(std::move(tag));
    } else if (auto* m = std::get_if<SyncDbMsg>(&command)) {
      std::move(m->tx).send({});
    } else if (auto* m = std::get_if<WaitIdleMsg>(&command)) {
      std::move(m->tx).send(std::monostate{});
    } else if (auto* m = std::get_if<ShutdownMsg>(&command)) {
      // Closed before the answer: once shutdown has returned, the store takes no command.
      rx.close();
      std::move(m->tx).send(std::monostate{});
      stop = true;
    } else if (auto* m = std::get_if<ClearProtectedMsg>(&command)) {
      std::move(m->tx).send({});
    }
    if (stop) {
      rx.close();
      co_return;
    }
  }
}

blobs::api::Store start_made_store(MadeStoreState state) {
  auto [tx, rx] = blobs::item_channel<blobs::api::Command>(kMadeStoreChannel);
  auto& rt = made_blobs_runtime();
  asio::co_spawn(asio::make_strand(rt.executor()), made_store_commands(std::move(rx), std::move(state)),
                 asio::detached);
  return blobs::api::Store(std::move(tx));
}

}  // namespace brennoak::core::transport
