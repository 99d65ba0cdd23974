// One export of the made-blob store: the file and its outboard opened, then the requested
// ranges streamed step by step, each step made on a blocking thread while the previous one's
// items go out.
#include "core/transport/peer/made_store.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/transport/peer/made_store_windows.h"
#include "platform/log/log.h"
#include "platform/runtime/select.h"
#include "platform/verified/verified.h"

namespace brennoak::core::transport {

namespace {

constexpr const char* kMadeStoreTarget = "brennoak_core::transport::peer::made_store";

// Both layers share one set of kinds: a kind passes as it is.
blobs::IoError to_blobs(const IoError& e) { return blobs::IoError::custom(e.kind(), e.message()); }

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
           const verified::ChunkRanges& ranges, std::shared_ptr<WorkLimit> limit,
           std::shared_ptr<WindowBudget> windows, std::uint64_t holder)
      : data(std::move(blob), size, ranges, std::move(limit), std::move(windows), holder),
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

enum class Credit { Given, RequesterGone, Stalled };

runtime::Task<bool> requester_gone(blobs::ItemSender<blobs::api::EncodedItem>* tx) {
  co_await tx->closed();
  co_return true;
}

// The place of the vorle's window budget for the first window the export's next step makes,
// waited for as a task with no slot held; the try form for a step started while items go out.
// An export waits no longer than a reader may take nothing: its places come back only as its
// reader takes its bytes, so a wait that long is that reader's stall.
runtime::Task<Credit> window_credit(const MadeStoreState& state, const Exporter& ex,
                                    blobs::ItemSender<blobs::api::EncodedItem>& tx) {
  if (ex.data.credit() > 0 || ex.data.has_bytes_ahead()) co_return Credit::Given;
  // Its own used window must not be what it waits for.
  ex.data.drop_used_window();
  if (state.windows->try_take(*ex.data.share())) {
    ex.data.add_credit();
    co_return Credit::Given;
  }
  auto taken = state.windows->take(ex.data.share());
  auto gone = requester_gone(&tx);
  auto waited = co_await runtime::select(std::move(taken), std::move(gone), runtime::sleep_for(state.stall_timeout));
  if (waited.index() == 1) co_return Credit::RequesterGone;
  if (waited.index() == 2) co_return Credit::Stalled;
  std::get<0>(waited).keep();
  ex.data.add_credit();
  co_return Credit::Given;
}
bool try_window_credit(const MadeStoreState& state, const Exporter& ex) {
  if (ex.data.credit() > 0 || ex.data.has_bytes_ahead()) return true;
  if (!state.windows->try_take(*ex.data.share())) return false;
  ex.data.add_credit();
  return true;
}

// Ends an export whose reader stalled: answered like the provider's own stall, so the reader
// is told to ask again later, and nothing is withdrawn.
runtime::Task<void> end_stalled(blobs::ItemSender<blobs::api::EncodedItem>& tx) {
  blobs::api::EncodedItem item(blobs::provider::stalled_error());
  (void)co_await tx.send(std::move(item));
}

IoError with_prefix(const IoError& e, const std::string& prefix) {
  return IoError::custom(e.kind(), prefix + e.message());
}

struct Opened {
  std::shared_ptr<Exporter> exporter;
  // The export's first step, made by the job that opened it when a window place was free at
  // once: a blob of one step (every small file) is then made with one hand-off, not two.
  std::optional<Step> first;
};

// Why an export could not start; changed when the file is no longer the one made ready.
struct OpenFailure {
  IoError error;
  bool changed = false;
};

std::expected<Opened, OpenFailure> open_export(const MadeStoreState& state, const ServedFile& file,
                                               const Hash& hash, const verified::ChunkRanges& ranges,
                                               std::uint64_t holder) {
  const std::string prefix = "its file cannot be opened: ";
  auto cipher = current_blob_cipher(state);
  if (!cipher) return std::unexpected(OpenFailure{IoError::custom(IoKind::Other, prefix + "no cipher")});
  auto blob = open_blob_file(file.full_path.c_str(), cipher, file.plaintext_hash, file.state);
  if (!blob)
    return std::unexpected(OpenFailure{with_prefix(blob.error(), prefix), is_file_changed(blob.error())});
  if (state.disks) {
    auto attached = attach_disk_turns(*state.disks, **blob);
    if (!attached) return std::unexpected(OpenFailure{with_prefix(attached.error(), prefix)});
  }
  auto size = made_blob_size(*cipher, file.size);
  if (!size) return std::unexpected(OpenFailure{IoError::custom(IoKind::InvalidData, "the blob is too large")});
  int fd = -1;
  if (*size > verified::kGroupLen) {
    auto opened = open_outboard_file(state.outboards, hash, *size);
    if (!opened) return std::unexpected(OpenFailure{opened.error()});
    fd = *opened;
  }
  return Opened{std::make_shared<Exporter>(std::move(*blob), fd, *size, hash, ranges, state.limit, state.windows,
                                          holder),
                std::nullopt};
}

using ItemTx = blobs::ItemSender<blobs::api::EncodedItem>;

// An export that ended with an error item it delivered: the blob is withdrawn.
void note_ended_early(const MadeStoreState& state, const Hash& hash, const ServedFile& file, bool changed) {
  log::debug(kMadeStoreTarget, "a transfer ended early", {log::field("changed", changed)});
  served_withdraw(state, hash, file, changed);
}

// The export after its file was opened, as a task: each step made on the blocking pool, the
// next one started while this one's items go out when a slot is free at once, else after they
// went out. One step at a time uses the exporter.
runtime::Task<void> export_opened(MadeStoreState state, Hash hash, ServedFile file, std::shared_ptr<Exporter> exporter,
                                  std::optional<Step> first, ItemTx tx) {
  auto& pool = made_blobs_runtime().blocking_pool();
  std::optional<bool> ended_early;
  std::optional<PendingStep> pending;
  if (!first) {
    if (auto credit = co_await window_credit(state, *exporter, tx); credit != Credit::Given) {
      if (credit == Credit::Stalled) co_await end_stalled(tx);
      co_return;
    }
    co_await state.limit->acquire();
    pending.emplace(start_export_step(pool, exporter, state.limit));
  }
  for (;;) {
    Step s;
    if (first) {
      s = std::move(*first);
      first.reset();
    } else {
      auto step = co_await pending->recv();
      pending.reset();
      s = !step ? failed_step(runtime::BlockingError{runtime::BlockingError::Kind::Cancelled,
                                                    "the runtime shut down before it ran"})
          : !*step ? failed_step(step->error())
                   : std::move(**step);
    }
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
      if (auto credit = co_await window_credit(state, *exporter, tx); credit != Credit::Given) {
        if (credit == Credit::Stalled) co_await end_stalled(tx);
        co_return;
      }
      co_await state.limit->acquire();
      pending.emplace(start_export_step(pool, exporter, state.limit));
    }
  }
  if (ended_early) note_ended_early(state, hash, file, *ended_early);
}

// One export's opening on the blocking pool: the file opened and, with a window place free at
// once, the first step made under the opening's slot. A blob made whole in that step (every
// small file) is delivered from here when the requester's queue takes its items at once, so no
// task wakes for it; the rest of any other export goes on as a task.
struct ExportOpening {
  // What the job and its completion share: one copy of each, not one per closure.
  struct Shared {
    std::shared_ptr<const MadeStoreState> state;
    ServedFile file;
    Hash hash;
    // Empty once the export has gone on as a task; the completion answers a job that could
    // not run.
    std::optional<ItemTx> tx;
  };
  std::shared_ptr<Shared> shared;
  blobs::api::ExportBaoRequest request;
  std::shared_ptr<LimitSlot> slot;

  void operator()() {
    const MadeStoreState& state = *shared->state;
    const ServedFile& file = shared->file;
    auto opened = open_export(state, file, request.hash, request.ranges, request.holder);
    if (opened && try_window_credit(state, *opened->exporter)) opened->first = export_step(*opened->exporter);
    slot.reset();
    ItemTx& out = *shared->tx;
    if (!opened) {
      log::debug(kMadeStoreTarget, "a blob was not served", {log::field("error", opened.error().error.message())});
      // A file changed since it was made ready is to be read anew, like one whose bytes differ.
      served_withdraw(state, request.hash, file, opened.error().changed);
      // A fresh queue has room for it; a requester gone is ignored.
      (void)out.try_send(to_blobs(opened.error().error));
      return;
    }
    std::optional<Step>& first = opened->first;
    if (first && first->finished) {
      auto& items = first->items;
      std::size_t sent = 0;
      for (; sent < items.size(); ++sent) {
        auto tried = out.try_send(std::move(items[sent]));
        if (tried) continue;
        if (tried.error().kind == runtime::TrySendFailure::Closed) return;  // the requester is gone
        items[sent] = std::move(tried.error().value);
        break;
      }
      if (sent == items.size()) {
        if (first->changed) note_ended_early(state, request.hash, file, *first->changed);
        return;
      }
      items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(sent));
    }
    auto rest = export_opened(state, request.hash, file, std::move(opened->exporter), std::move(first), std::move(out));
    shared->tx.reset();
    asio::co_spawn(made_blobs_runtime().executor(), std::move(rest), asio::detached);
  }
};

// Hands the opening, with the slot taken for it, to the blocking pool. Nothing waits for it: one
// that threw, or that the pool dropped unrun, is a blob that could not be served.
void post_opening(std::shared_ptr<const MadeStoreState> state, ServedFile file,
                  blobs::api::ExportBaoRequest request, std::shared_ptr<LimitSlot> slot, ItemTx tx) {
  const Hash hash = request.hash;
  auto shared = std::make_shared<ExportOpening::Shared>(
      ExportOpening::Shared{std::move(state), std::move(file), hash, std::move(tx)});
  auto unrun = [shared](std::expected<void, runtime::BlockingError> ran) {
    if (ran || !shared->tx) return;
    log::debug(kMadeStoreTarget, "a blob was not served", {log::field("error", ran.error().message())});
    served_withdraw(*shared->state, shared->hash, shared->file, false);
    (void)shared->tx->try_send(blobs::IoError::custom(blobs::IoKind::Other, ran.error().message()));
  };
  ExportOpening opening{shared, std::move(request), std::move(slot)};
  runtime::post_blocking(made_blobs_runtime().blocking_pool(), std::move(opening), std::move(unrun));
}

}  // namespace

runtime::Task<void> made_store_serve_one(std::shared_ptr<const MadeStoreState> state,
                                         blobs::api::ExportBaoRequest request,
                                         blobs::ItemSender<blobs::api::EncodedItem> tx) {
  auto file = served_lookup(*state, request.hash);
  if (!file) {
    blobs::api::EncodedItem item(to_blobs(file.error()));
    (void)co_await tx.send(std::move(item));
    co_return;
  }
  // The work slots bound the making of blobs, not the waiting: a slot is held while the file is
  // opened and while a step reads, seals and hashes, never while items wait for the reader, so
  // readers that take nothing cannot keep the others' blobs from being made.
  co_await state->limit->acquire();
  auto slot = std::make_shared<LimitSlot>(state->limit);
  post_opening(std::move(state), std::move(*file), std::move(request), std::move(slot), std::move(tx));
}

bool made_store_try_start(const std::shared_ptr<const MadeStoreState>& state, blobs::api::ExportBaoRequest& request,
                          blobs::ItemSender<blobs::api::EncodedItem>& tx) {
  auto file = served_lookup(*state, request.hash);
  if (!file) {
    // A fresh queue has room for it; a requester gone is ignored.
    (void)tx.try_send(to_blobs(file.error()));
    return true;
  }
  if (!state->limit->try_acquire()) return false;
  auto slot = std::make_shared<LimitSlot>(state->limit);
  post_opening(state, std::move(*file), std::move(request), std::move(slot), std::move(tx));
  return true;
}

}  // namespace brennoak::core::transport
