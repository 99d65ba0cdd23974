#include "core/transport/peer/made_store_windows.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/blake3/blake3.h"

namespace brennoak::core::transport {

namespace {
constexpr std::uint64_t kGroupLen = verified::kGroupLen;
}  // namespace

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

namespace {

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

}  // namespace

MadeReadAt::~MadeReadAt() {
  abandon_ahead();
  for (; credit_ > 0; --credit_) windows_->give_back(*share_);
}

std::expected<void, std::error_code> MadeReadAt::read_exact_at(std::uint64_t offset,
                                                               std::span<std::uint8_t> out) const {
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

std::expected<std::span<const std::uint8_t>, std::error_code> MadeReadAt::view_exact_at(
    std::uint64_t offset, std::size_t length, std::vector<std::uint8_t>& scratch) const {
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

std::optional<MadeReadAt::WindowLeaf> MadeReadAt::window_leaf(std::span<const std::uint8_t> data) const {
  if (window_.empty() || data.data() < window_.data() ||
      data.data() + data.size() > window_.data() + window_.size())
    return std::nullopt;
  auto at = static_cast<std::size_t>(data.data() - window_.data());
  if (at % kGroupLen != 0) return std::nullopt;
  return WindowLeaf{window_.slice(at, data.size()), &cvs_[at / kGroupLen]};
}

std::optional<std::span<const std::uint8_t>> MadeReadAt::in_window(std::uint64_t offset,
                                                                   std::size_t length) const {
  if (window_.empty() || offset < window_at_ || offset - window_at_ > window_.size() ||
      length > window_.size() - (offset - window_at_))
    return std::nullopt;
  return window_.span().subspan(static_cast<std::size_t>(offset - window_at_), length);
}

std::uint64_t MadeReadAt::window_end(std::uint64_t offset, std::size_t length) const {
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

void MadeReadAt::abandon_ahead() const {
  if (!ahead_) return;
  ahead_->abandoned.store(true, std::memory_order_release);
  ahead_->claim();  // a job not started yet finds it taken
  ahead_.reset();
}

std::expected<void, std::error_code> MadeReadAt::next_window(std::uint64_t offset, std::size_t length) const {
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

std::shared_ptr<std::vector<std::uint8_t>> MadeReadAt::buffer(bool use_credit) const {
  if (use_credit && credit_ > 0) {
    --credit_;
  } else if (!windows_->try_take(*share_)) {
    return nullptr;
  }
  return std::shared_ptr<std::vector<std::uint8_t>>(
      windows_->spare_buffer().release(), [places = windows_, share = share_](std::vector<std::uint8_t>* v) {
        places->give_back(*share, std::unique_ptr<std::vector<std::uint8_t>>(v));
      });
}

void MadeReadAt::start_ahead(std::uint64_t at) const {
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

}  // namespace brennoak::core::transport
