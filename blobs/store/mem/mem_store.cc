/*
 * Keeps blobs, tags and temp tags in memory behind one actor that receives commands from a
 * channel. The actor alone touches the maps: it answers short requests at once and starts a task
 * for whatever must wait, read files or stream. A finished task's result comes back to the actor,
 * which then stores an import, ends a scope or wakes idle waiters. Tasks run beside the actor on
 * the runtime, so the storage they share with it sits in an entry with its own lock and wake-ups.
 * An entry is held by shared pointer and outlives its removal from the map while a task still uses
 * it.
 */
#include "blobs/store/mem/mem_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "blobs/store/util/partial_mem_storage.h"
#include "blobs/util/auto_tag.h"
#include "blobs/util/temp_tag.h"
#include "platform/log/log.h"
#include "platform/log/span.h"
#include "platform/runtime/in_span.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task_set.h"

#include "platform/verified/verified.h"

namespace brennoak::blobs::store {

namespace {

using namespace api;
using runtime::Task;

constexpr std::string_view kTarget = "blobs::store::mem";
// The block size for both reading an import and writing an export, and so also the step between
// progress reports.
constexpr std::size_t kCopyBlock = 65536;

// Joins lambdas into one visitor. A visit with an alternative that no lambda accepts fails to
// compile, so a new command or result can't be forgotten silently.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Lets callers skip building a long trace string that nobody would see.
bool trace_on() { return log::enabled(log::Level::Trace, kTarget); }

IoError send_failed() { return RpcError::send_closed().to_io(); }

// Reads the cancellation state of the coroutine chain it is awaited from.
Task<bool> is_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// ---- Entries ----

// One entry's storage: one writer at a time, any number of readers; a change that observers
// should see wakes every one of them (a wake-up channel of one slot folds several changes).
class StateCell {
 public:
  // `f` runs under the shared lock, so what it returns must not point into the storage: a span
  // taken here could dangle as soon as a writer gets in.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(storage_);
  }
  // `f` changes the storage and says whether observers should wake.
  template <class F>
  void write(F&& f) {
    // The answer is carried out of the locked block so that observers are woken with the storage
    // lock already released; they read the storage as soon as they run.
    bool wake;
    {
      std::unique_lock lock(mutex_);
      wake = f(storage_);
      if (wake) ++version_;
    }
    if (wake) notify();
  }
  // The wake-up carries no state. A subscriber must read the storage itself after each one, and
  // must subscribe before its first read or it can miss a change in between.
  runtime::Receiver<std::monostate> subscribe() {
    auto [tx, rx] = runtime::channel<std::monostate>(1);
    std::lock_guard lock(watch_mutex_);
    watchers_.push_back(std::move(tx));
    return std::move(rx);
  }

 private:
  void notify() {
    std::lock_guard lock(watch_mutex_);
    for (auto it = watchers_.begin(); it != watchers_.end();) {
      auto sent = it->try_send(std::monostate{});
      // A full slot means a wake-up is already waiting, and the reader will see this change with
      // it, so the watcher stays. Only a closed one is removed, which makes notify the place where
      // finished observers are cleaned up.
      if (!sent && sent.error().kind == runtime::TrySendFailure::Closed) {
        it = watchers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  mutable std::shared_mutex mutex_;
  // An entry starts partial and empty. Once complete it stays complete: both writers return early
  // when they find complete storage.
  BlobStorage storage_{PartialBlobStorage{}};
  std::uint64_t version_ = 0;
  std::mutex watch_mutex_;
  std::vector<runtime::Sender<std::monostate>> watchers_;
};

// The hash is fixed for the entry's life, and a verified import is checked against it before the
// storage turns complete.
struct MemEntry {
  explicit MemEntry(Hash h) : hash(h) {}
  Hash hash;
  StateCell state;
};
using EntryPtr = std::shared_ptr<MemEntry>;

// ---- Task results ----

struct MemImportEntry {
  // A hashed import on its way back to the actor. The task doesn't store it itself, because only
  // the actor may touch the entry map and create the temp tag.
  Hash hash;
  std::uint64_t size = 0;
  std::vector<std::uint8_t> outboard;
  Bytes data;
  std::uint64_t scope = 0;
  // Travels with the result so that the actor can send the final item once the blob is stored and
  // tagged.
  ItemSender<AddProgressItem> tx;
  BlobFormat format = BlobFormat::Raw;
};
// Keeps the sender for the same reason: the actor logs the failure and passes it on to the
// importer.
struct ImportFailure {
  IoError error;
  ItemSender<AddProgressItem> tx;
};
// For tasks that have already answered their caller and leave the actor nothing to do.
struct UnitResult {};
struct ScopeResult {
  std::uint64_t id = 0;
};
using ImportOutcome = std::variant<MemImportEntry, ImportFailure>;
using TaskResult = std::variant<UnitResult, ImportOutcome, ScopeResult>;

// ---- Readers of an entry for the verified-stream encoder ----

class EntryDataReader final : public verified::ReadAt {
 public:
  explicit EntryDataReader(EntryPtr e) : entry_(std::move(e)) {}
  // Takes the lock afresh for each read, so the entry may turn from partial to complete between
  // two reads of one export. Each call looks at whichever storage is there now.
  std::expected<void, std::error_code> read_exact_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> out) const override {
    auto bytes = entry_->state.read(
        [&](const BlobStorage& s) { return mem_read_data_at(s, offset, out.size()); });
    if (!bytes) return std::unexpected(verified::unexpected_end_error());
    // memcpy must not be given a null pointer even for zero bytes, and an empty span may hold one.
    if (!out.empty()) std::memcpy(out.data(), bytes->data(), out.size());
    return {};
  }

 private:
  EntryPtr entry_;
};

class EntryOutboardReader final : public verified::ReadAt {
 public:
  explicit EntryOutboardReader(EntryPtr e) : entry_(std::move(e)) {}
  std::expected<void, std::error_code> read_exact_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> out) const override {
    bool ok = entry_->state.read([&](const BlobStorage& s) {
      std::span<const std::uint8_t> ob = std::holds_alternative<CompleteBlobStorage>(s)
                                             ? std::get<CompleteBlobStorage>(s).outboard.span()
                                             : std::get<PartialBlobStorage>(s).outboard.buffer();
      // The first test keeps the subtraction from wrapping. With a 64-byte outboard, offset 128
      // fails the first test, and a 64-byte read at offset 64 fails the second because 0 bytes are
      // left.
      if (offset > ob.size() || ob.size() - offset < out.size()) return false;
      // Copied while the lock is held, since the span points into the entry's storage.
      if (!out.empty()) std::memcpy(out.data(), ob.data() + offset, out.size());
      return true;
    });
    if (!ok) return std::unexpected(verified::unexpected_end_error());
    return {};
  }

 private:
  EntryPtr entry_;
};

// ---- Tasks ----

Task<TaskResult> mem_list_task(std::vector<Hash> hashes, ItemSender<std::expected<Hash, IoError>> tx) {
  for (const auto& h : hashes) {
    std::expected<Hash, IoError> item(h);
    bool sent = co_await tx.send(std::move(item));
    if (!sent) break;
  }
  co_return UnitResult{};
}

// Lives as long as the client keeps its update channel open. Each way of returning hands back the
// scope's id, because that result is what makes the actor end the scope.
Task<TaskResult> mem_batch_task(std::uint64_t id, std::shared_ptr<TempTagScope> scope,
                                Oneshot<std::uint64_t> tx, ItemReceiver<BatchUpdate> rx) {
  log::trace(kTarget, "created scope " + std::to_string(id));
  // If the id can't be delivered, no client can ever use the scope, so it is ended right away.
  if (!std::move(tx).send(id)) {
    log::error(kTarget, "batch failed: " + RpcError::oneshot_closed().message());
    co_return ScopeResult{id};
  }
  for (;;) {
    auto update = co_await rx.recv();
    if (!update) break;
    if (auto* drop = std::get_if<BatchDrop>(&*update)) scope->drop(drop->value);
  }
  co_return ScopeResult{id};
}

// Sends the current bitfield at once and a fresh one after each wake-up. Subscribing comes before
// the first read: a change between the two then costs at most a repeated state, never a lost one.
Task<TaskResult> observe_entry(EntryPtr entry, ItemSender<Bitfield> tx) {
  auto changes = entry->state.subscribe();
  Bitfield now = entry->state.read([](const BlobStorage& s) { return entry_bitfield(s); });
  bool sent = co_await tx.send(std::move(now));
  if (!sent) co_return UnitResult{};
  for (;;) {
    // Watches for the receiver going away. Without it, an observer of an entry that no longer
    // changes would wait forever, and the task set would never become empty for idle waiters.
    auto closed = [](ItemSender<Bitfield>* t) -> Task<bool> {
      co_await t->closed();
      co_return true;
    }(&tx);
    auto which = co_await runtime::select(runtime::select_recv(changes), std::move(closed));
    if (which.index() == 1) break;
    if (!std::get<0>(which)) break;  // the cell is gone
    // Read after the wake-up was taken, so changes that were folded together show up as one newest
    // state, and a later change leaves a new wake-up.
    Bitfield b = entry->state.read([](const BlobStorage& s) { return entry_bitfield(s); });
    // A full stream makes the observer wait for room; it never drops the state.
    bool ok = co_await tx.send(std::move(b));
    if (!ok) break;
  }
  co_return UnitResult{};
}

IoError verified_io_error(const verified::VerifiedError& e) {
  using K = verified::VerifiedError::Kind;
  // Hash mismatches are bad data, while a failed read of data or outboard means the entry lacks
  // the bytes. Everything else keeps only its message.
  IoKind kind = (e.kind == K::kParentMismatch || e.kind == K::kLeafMismatch) ? IoKind::InvalidData
                : (e.kind == K::kReadData || e.kind == K::kReadOutboard) ? IoKind::UnexpectedEof
                                                                          : IoKind::Other;
  return IoError::custom(kind, e.message());
}

// Encodes the requested ranges from the entry and runs each item through a decoder that starts
// from the requested hash. An absent entry or a failure is reported as the last item of the
// stream; the done item follows only when everything before it went out.
Task<TaskResult> mem_export_bao(std::optional<EntryPtr> entry, ExportBaoRequest req,
                                ItemSender<EncodedItem> tx) {
  if (!entry) {
    EncodedItem item(IoError::custom(IoKind::NotFound, "hash not found"));
    co_await tx.send(std::move(item));
    co_return UnitResult{};
  }
  EntryPtr e = *entry;
  // Read once and used for the whole stream, since the encoder lays out its tree from it.
  std::uint64_t size = e->state.read([](const BlobStorage& s) { return current_size(s); });
  EntryDataReader data(e);
  EntryOutboardReader outboard(e);
  verified::StreamEncoder encoder(size, req.ranges, data, outboard);
  // Every pair and leaf is checked against the hash above it before it goes out.
  verified::StreamDecoder check(req.hash.bytes, req.ranges);
  std::vector<std::uint8_t> wire;
  for (;;) {
    auto next = encoder.next();
    if (!next) {
      EncodedItem item(verified_io_error(next.error()));
      co_await tx.send(std::move(item));
      co_return UnitResult{};
    }
    if (!*next) break;
    wire.clear();
    verified::append_wire(**next, wire);
    // The decoder takes the items one by one in wire order, so each must pass through here exactly
    // once and before it is sent.
    auto checked = check.next(wire);
    if (!checked) {
      EncodedItem item(verified_io_error(checked.error()));
      co_await tx.send(std::move(item));
      co_return UnitResult{};
    }
    std::optional<EncodedItem> out;
    if (auto* s = std::get_if<verified::SizeItem>(&**next)) {
      out.emplace(EncodedSize{s->size});
    } else if (auto* p = std::get_if<verified::ParentItem>(&**next)) {
      BaoParent parent;
      parent.node = chunk_level_node(p->node.value);
      parent.left = p->left;
      parent.right = p->right;
      out.emplace(parent);
    } else {
      const auto& l = std::get<verified::LeafItem>(**next);
      BaoLeaf leaf;
      leaf.offset = l.offset;
      // The item gets bytes of its own, because it may wait in the channel while the encoder moves
      // on.
      leaf.data = Bytes::copy_from(l.data);
      out.emplace(std::move(leaf));
    }
    bool sent = co_await tx.send(std::move(*out));
    if (!sent) co_return UnitResult{};
  }
  EncodedItem done(EncodedDone{});
  co_await tx.send(std::move(done));
  co_return UnitResult{};
}

// Sends the bytes of each range in leaves of at most 1024 bytes, counted from the range's start
// and not aligned to chunks. Presence is checked per range, so earlier ranges may already have
// gone out when a later one turns out to be missing; the error then ends the stream.
Task<TaskResult> mem_export_ranges(std::optional<EntryPtr> entry, ExportRangesRequest req,
                                   ItemSender<ExportRangesItem> tx) {
  if (!entry) {
    ExportRangesItem item(IoError::custom(IoKind::NotFound, "hash not found"));
    co_await tx.send(std::move(item));
    co_return UnitResult{};
  }
  EntryPtr e = *entry;
  Bitfield bitfield = e->state.read([](const BlobStorage& s) { return entry_bitfield(s); });
  std::uint64_t size = bitfield.size;
  if (trace_on()) {
    log::trace(kTarget, "exporting ranges: " + req.hash.to_hex() + " " + req.ranges.to_string() +
                            " size=" + std::to_string(size));
  }
  // Boundaries alternate between start and end, and an odd count leaves the last range open. For a
  // blob of 5000 bytes, 1000, 3000, 4500 means 1000 to 3000 and 4500 to 5000; the first is sent as
  // 1000 to 2024 and 2024 to 3000.
  auto b = req.ranges.boundaries();
  std::optional<IoError> failure;
  for (std::size_t i = 0; i < b.size() && !failure; i += 2) {
    // Both ends are clamped to the size, so a range wholly beyond the blob becomes an empty one at
    // its end.
    std::uint64_t start = std::min(b[i], size);
    std::uint64_t end = i + 1 < b.size() ? std::min(b[i + 1], size) : size;
    ChunkSet wanted = chunks_of_bytes(start, end);
    if (!wanted.is_subset_of(bitfield.ranges)) {
      failure = IoError::custom(IoKind::Other, "missing range: " + wanted.to_string() +
                                                   ", present: " + bitfield.debug_string());
      break;
    }
    std::uint64_t offset = start;
    // The exit test is at the bottom, so an empty range still makes one pass with a read of length
    // zero.
    for (;;) {
      std::uint64_t leaf_end = std::min(offset + 1024, end);
      if (leaf_end < offset) leaf_end = offset;
      auto bytes = e->state.read([&](const BlobStorage& s) { return mem_read_data_at(s, offset, leaf_end - offset); });
      if (!bytes) {
        failure = bytes.error();
        break;
      }
      BaoLeaf leaf;
      leaf.offset = offset;
      leaf.data = std::move(*bytes);
      ExportRangesItem item(std::move(leaf));
      bool sent = co_await tx.send(std::move(item));
      if (!sent) {
        failure = send_failed();
        break;
      }
      offset = leaf_end;
      if (offset >= end) break;
    }
  }
  if (failure) {
    ExportRangesItem item(std::move(*failure));
    co_await tx.send(std::move(item));
  }
  co_return UnitResult{};
}

// Writes the blob's bytes to `target` in 64 KiB blocks, offering progress without waiting.
std::expected<void, IoError> write_export(const std::string& target, const Bytes& data,
                                          ItemSender<ExportProgressItem> tx) {
  // Runs on a blocking thread and so can't await the channel; that is why progress is only
  // offered.
  std::filesystem::path path(target);
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  }
  // An existing file is cut to nothing here, before the first byte is written.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  std::uint64_t size = data.size();
  // A blob of 200000 bytes goes out as three full blocks and one of 3392. The offset reported with
  // a block is where that block begins: 0, 65536, 131072, 196608.
  for (std::uint64_t offset = 0; offset < size; offset += kCopyBlock) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBlock, size - offset));
    const std::uint8_t* p = data.data() + offset;
    std::size_t left = n;
    while (left > 0) {
      // write may take fewer bytes than asked, so the pointer and the remainder advance by what it
      // took, and an interrupted call is simply repeated.
      ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        IoError err = IoError::last_os_error();
        ::close(fd);
        return std::unexpected(err);
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    auto offered = tx.try_send(ExportProgressItem(CopyProgress{offset}));
    // A full queue just loses this progress report. A closed one means nobody waits for the export
    // any more, and the copy stops.
    if (!offered && offered.error().kind == runtime::TrySendFailure::Closed) {
      ::close(fd);
      return std::unexpected(send_failed());
    }
  }
  // Some file systems report a failed write only at close, so its result decides whether the
  // export succeeded.
  if (::close(fd) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

// Checks entry, path and completeness in that order, each refusal being the one item of its
// stream. After the size, the blocking pool does the writing, and the last item, done or error, is
// awaited so that it can't be lost to a full queue.
Task<TaskResult> mem_export_path(runtime::BlockingPool* pool, std::optional<EntryPtr> entry,
                                 ExportPathRequest req, ItemSender<ExportProgressItem> tx) {
  auto fail = [](IoError e) { return ExportProgressItem(std::move(e)); };
  if (!entry) {
    auto item = fail(IoError::custom(IoKind::NotFound, "hash not found"));
    co_await tx.send(std::move(item));
    co_return UnitResult{};
  }
  if (req.target.empty() || req.target[0] != '/') {
    auto item = fail(IoError::custom(IoKind::InvalidInput, "path is not absolute"));
    co_await tx.send(std::move(item));
    co_return UnitResult{};
  }
  // A partial entry is refused: its holes would be written as zeros.
  std::optional<Bytes> data = (*entry)->state.read([](const BlobStorage& s) -> std::optional<Bytes> {
    if (auto* c = std::get_if<CompleteBlobStorage>(&s)) return c->data;
    return std::nullopt;
  });
  if (!data) {
    auto item = fail(IoError::custom(IoKind::Other, "cannot export partial entry"));
    co_await tx.send(std::move(item));
    co_return UnitResult{};
  }
  ExportProgressItem size_item(SizeKnown{data->size()});
  bool sent = co_await tx.send(std::move(size_item));
  if (!sent) co_return UnitResult{};
  // The job holds its own path, bytes and sender, so deleting the entry meanwhile doesn't disturb
  // the export.
  auto job = [target = req.target, bytes = *data, progress = tx]() { return write_export(target, bytes, progress); };
  auto written = co_await runtime::spawn_blocking(*pool, std::move(job));
  ExportProgressItem last(ExportDone{});
  // Two layers can fail: the outer one when the job itself didn't finish, the inner one when
  // writing the file failed.
  if (!written) {
    last = fail(IoError::custom(IoKind::Other, written.error().message()));
  } else if (!*written) {
    last = fail(written->error());
  }
  co_await tx.send(std::move(last));
  co_return UnitResult{};
}

// Size, CopyDone, then the hash and outboard of the whole blob.
Task<ImportOutcome> complete_bytes(Bytes data, BlobFormat format, std::uint64_t scope,
                                   ItemSender<AddProgressItem> tx) {
  // Both notices are sent before the hashing, and a receiver that has gone away saves that work.
  AddProgressItem size(SizeKnown{data.size()});
  bool sent = co_await tx.send(std::move(size));
  if (sent) {
    AddProgressItem done(CopyDone{});
    sent = co_await tx.send(std::move(done));
  }
  if (!sent) co_return ImportFailure{send_failed(), std::move(tx)};
  // Hashing a large blob takes time, so it happens in the task and not in the actor, which must
  // stay free for other commands.
  auto computed = compute_outboard(data.span());
  std::uint64_t n = data.size();
  MemImportEntry m{computed.hash, n, std::move(computed.outboard), std::move(data), scope, std::move(tx), format};
  co_return m;
}

Task<TaskResult> mem_import_bytes(ImportBytes req, ItemSender<AddProgressItem> tx) {
  co_return co_await complete_bytes(std::move(req.data), req.format, req.scope, std::move(tx));
}

// Collects chunks until the explicit end marker. A channel that closes without it counts as a
// failure, so a stream cut short is never stored as if it were whole.
Task<TaskResult> mem_import_byte_stream(ImportByteStreamRequest req, ItemSender<AddProgressItem> tx,
                                        ItemReceiver<ImportByteStreamUpdate> rx) {
  std::vector<std::uint8_t> buffer;
  for (;;) {
    auto update = co_await rx.recv();
    if (!update) {
      co_return ImportOutcome(ImportFailure{
          IoError::custom(IoKind::UnexpectedEof, "byte stream ended unexpectedly"), std::move(tx)});
    }
    if (std::holds_alternative<ByteStreamEnd>(*update)) break;
    const Bytes& chunk = std::get<Bytes>(*update);
    buffer.insert(buffer.end(), chunk.data(), chunk.data() + chunk.size());
    // The running total, not the chunk's size: chunks of 1000 and 500 bytes report 1000 and 1500.
    // Awaiting the send holds the stream back when the importer reads slowly.
    AddProgressItem progress(CopyProgress{buffer.size()});
    bool sent = co_await tx.send(std::move(progress));
    if (!sent) co_return ImportOutcome(ImportFailure{send_failed(), std::move(tx)});
  }
  co_return co_await complete_bytes(Bytes(std::move(buffer)), req.format, req.scope, std::move(tx));
}

struct FileRead {
  std::vector<std::uint8_t> bytes;
  // For a file of 150000 bytes read in full blocks: 65536, 131072, 150000. An empty file leaves it
  // empty.
  std::vector<std::uint64_t> totals;  // the length after each read
};

// Reads to the end of the file instead of trusting a size asked for beforehand. Each way out after
// a successful open closes the descriptor.
std::expected<FileRead, IoError> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  FileRead out;
  std::vector<std::uint8_t> block(kCopyBlock);
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      IoError err = IoError::last_os_error();
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.bytes.insert(out.bytes.end(), block.begin(), block.begin() + n);
    out.totals.push_back(out.bytes.size());
  }
  ::close(fd);
  return out;
}

Task<TaskResult> mem_import_path(runtime::BlockingPool* pool, ImportPathRequest req,
                                 ItemSender<AddProgressItem> tx) {
  // The closure is named: GCC 12 miscompiles capturing temporaries inside a co_await.
  auto job = [path = req.path]() { return read_file(path); };
  auto read = co_await runtime::spawn_blocking(*pool, std::move(job));
  if (!read) {
    co_return ImportOutcome(ImportFailure{IoError::custom(IoKind::Other, read.error().message()), std::move(tx)});
  }
  if (!*read) co_return ImportOutcome(ImportFailure{read->error(), std::move(tx)});
  FileRead file = std::move(**read);
  // The whole file is in memory by now; the totals noted during the read are replayed as progress,
  // because the blocking thread had no channel to send them on.
  for (auto total : file.totals) {
    AddProgressItem progress(CopyProgress{total});
    bool sent = co_await tx.send(std::move(progress));
    if (!sent) co_return ImportOutcome(ImportFailure{send_failed(), std::move(tx)});
  }
  co_return co_await complete_bytes(Bytes(std::move(file.bytes)), req.format, req.scope, std::move(tx));
}

// Applies one verified-stream item to the entry. A leaf that completes the blob turns the
// storage complete only when the whole data hashes to the entry's hash.
std::expected<void, IoError> apply_bao_item(MemEntry& entry, std::uint64_t size, const BaoContentItem& item) {
  // Everything below runs under the entry's exclusive lock, so two imports of the same blob apply
  // their items one after the other.
  std::expected<void, IoError> result;
  entry.state.write([&](BlobStorage& storage) -> bool {
    // An item for a blob that is already complete is ignored without an error, so a second import
    // of the same blob still ends well.
    if (std::holds_alternative<CompleteBlobStorage>(storage)) return false;
    auto& p = std::get<PartialBlobStorage>(storage);
    if (const auto* parent = std::get_if<BaoParent>(&item)) {
      auto place = outboard_place(parent->node, size);
      // Not each tree node has a slot in the outboard; a pair without one is dropped.
      if (!place) return false;
      std::array<std::uint8_t, 64> pair;
      std::memcpy(pair.data(), parent->left.data(), 32);
      std::memcpy(pair.data() + 32, parent->right.data(), 32);
      // A slot holds two 32-byte hashes, so slot 3 starts at byte 192. Storing a pair doesn't
      // change the bitfield, so no observer is woken.
      auto w = p.outboard.write_at(*place * 64, pair);
      if (!w) result = std::unexpected(w.error());
      return false;
    }
    const auto& leaf = std::get<BaoLeaf>(item);
    // Written so that offset plus length can't overflow. With size 5000, a leaf of 904 bytes at
    // 4096 fits exactly, while one of 1024 at 4096 is refused because 4096 is more than 3976.
    if (leaf.data.size() > size || leaf.offset > size - leaf.data.size()) {
      result = std::unexpected(IoError::custom(IoKind::InvalidData, "leaf lies beyond the blob's size"));
      return false;
    }
    // The bytes go in before the bitfield claims them, so a failed write never leaves a range
    // marked as present.
    auto w = p.data.write_at(leaf.offset, leaf.data.span());
    if (!w) {
      result = std::unexpected(w.error());
      return false;
    }
    p.size.set(leaf.offset, size);
    Bitfield before = p.bitfield;
    auto update = bitfield_update(p.bitfield, Bitfield::make(leaf_chunks(leaf.offset, leaf.data.size()), size));
    if (update.after.complete) {
      std::uint64_t n = p.bitfield.size;
      // The bitfield counts chunks, so the byte ranges really written are checked as well before
      // the buffer is hashed as the whole blob.
      bool whole = p.data.size() >= n && ChunkSet::range(0, n).is_subset_of(p.data.written());
      std::optional<HashAndOutboard> computed;
      // Hashes the complete blob while the lock is held, so the leaf that finishes a large blob
      // makes readers of this entry wait.
      if (whole) computed = compute_outboard(p.data.buffer().first(static_cast<std::size_t>(n)));
      if (!computed || !(computed->hash == entry.hash)) {
        // The items did not make this blob: keep what was there before the leaf.
        p.bitfield = before;
        result = std::unexpected(IoError::custom(IoKind::InvalidData, "imported data does not match its hash"));
        return false;
      }
      // The buffer is taken out before the assignment below, which destroys the partial storage
      // that `p` refers to. The outboard stored is the one just computed, not the pairs that
      // arrived.
      std::vector<std::uint8_t> bytes = std::move(p.data).take_buffer();
      bytes.resize(static_cast<std::size_t>(n));
      storage = CompleteBlobStorage{Bytes(std::move(bytes)), Bytes(std::move(computed->outboard))};
      return true;
    }
    // A leaf that adds nothing new, such as a repeated one, wakes nobody.
    return update.kind != BitfieldUpdate::Kind::Unchanged;
  });
  return result;
}

// Applies items until the channel ends and answers exactly once, unless cancelled. The first bad
// item ends the import with its error; what earlier items brought stays in the entry.
Task<TaskResult> mem_import_bao(EntryPtr entry, std::uint64_t size, Oneshot<ImportBaoAnswer> tx,
                                ItemReceiver<BaoContentItem> rx) {
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) break;
    auto applied = apply_bao_item(*entry, size, *item);
    if (!applied) {
      std::move(tx).send(std::unexpected(applied.error()));
      co_return UnitResult{};
    }
  }
  // The loop can also end because this task is being cancelled. It then leaves without an answer
  // rather than report an import that may have been cut off.
  bool cancelled = co_await is_cancelled();
  if (cancelled) co_return UnitResult{};
  // An import of only some ranges is a normal success, and the answer says whether the blob is now
  // whole.
  bool complete = entry->state.read([](const BlobStorage& s) { return entry_bitfield(s).is_complete(); });
  std::move(tx).send(ImportBaoDone{complete});
  co_return UnitResult{};
}

// ---- The actor ----

class MemActor {
 public:
  MemActor(runtime::Runtime& rt, ItemReceiver<Command> rx)
      : pool_(&rt.blocking_pool()),
        commands_(std::move(rx)),
        tasks_(rt.executor()),
        empty_entry_(std::make_shared<MemEntry>(empty_hash())) {}

  static Task<void> run(std::unique_ptr<MemActor> a);

 private:
  // The empty blob has an entry of its own outside the map, so it is never listed and a delete
  // can't remove it. For other hashes, the null pointer that the lookup inserts is filled before
  // anyone can see it.
  EntryPtr get_or_create_entry(const Hash& h) {
    if (h == empty_hash()) return empty_entry_;
    auto& slot = data_[h];
    if (!slot) slot = std::make_shared<MemEntry>(h);
    return slot;
  }
  // Never creates an entry, so asking for the status or an export of an unknown hash leaves no
  // trace in the listing.
  std::optional<EntryPtr> get_entry(const Hash& h) {
    if (h == empty_hash()) return empty_entry_;
    auto it = data_.find(h);
    if (it == data_.end()) return std::nullopt;
    return it->second;
  }
  void spawn(Task<TaskResult> t) { tasks_.spawn(std::move(t)); }
  // A task of its own span; the actor enters none, so the span has no parent.
  void spawn_in(std::string_view name, std::initializer_list<log::Field> fields, Task<TaskResult> t) {
    auto span = log::Span::root(log::Level::Info, kTarget, name, fields);
    tasks_.spawn(runtime::in_span(std::move(span), std::move(t)));
  }
  void handle(Command command);
  void task_ended(runtime::TaskSet<TaskResult>::Result result);
  void finish_mem_import(ImportOutcome outcome);
  // The lower end belongs to the range and the upper does not: from a to c takes a and b but not
  // c. An absent end leaves that side open.
  static bool in_range(const Tag& name, const std::optional<Tag>& from, const std::optional<Tag>& to) {
    return (!from || name >= *from) && (!to || name < *to);
  }

  runtime::BlockingPool* pool_;
  ItemReceiver<Command> commands_;
  // Dropping the set cancels every task still running.
  runtime::TaskSet<TaskResult> tasks_;
  // Requests that arrived while tasks were running; they are answered when the set next becomes
  // empty.
  std::vector<Oneshot<std::monostate>> idle_waiters_;
  std::unordered_map<Hash, EntryPtr> data_;
  EntryPtr empty_entry_;
  // Ordered by name, so tag listings come out sorted.
  std::map<Tag, HashAndFormat> tags_;
  TempTags temp_tags_;
  std::unordered_set<Hash> protected_;
};

void trace_command(const Command& c) {
  if (trace_on()) log::trace(kTarget, debug_string(c));
}

// Runs in the actor between two receives and must not wait: while it runs, no other command is
// served. A handler either answers now or moves the reply channel into a task that will.
void MemActor::handle(Command command) {
  std::visit(
      Overloaded{
          [&](ListMsg& m) {
            // Copied because the task runs while the actor goes on changing the map. Partial
            // entries are listed too, including ones created only by an observer.
            std::vector<Hash> hashes;
            hashes.reserve(data_.size());
            for (const auto& [h, e] : data_) hashes.push_back(h);
            spawn(mem_list_task(std::move(hashes), std::move(m.tx)));
          },
          [&](BatchMsg& m) {
            auto [id, scope] = temp_tags_.create_scope();
            spawn(mem_batch_task(id, std::move(scope), std::move(m.tx), std::move(m.rx)));
          },
          [&](BlobDeleteMsg& m) {
            for (const auto& h : m.inner.hashes) {
              if (!m.inner.force && protected_.contains(h)) continue;
              // Drops only the map's reference. A task that already holds the entry keeps working
              // on it, while a later request for the hash finds nothing or starts a new entry.
              // Unknown hashes are passed over without an error.
              data_.erase(h);
            }
            std::move(m.tx).send(std::expected<void, IoError>{});
          },
          [&](ImportBaoMsg& m) {
            // The entry exists from this moment, before the first item arrives, so a status
            // request or an observer can find it.
            spawn(mem_import_bao(get_or_create_entry(m.inner.hash), m.inner.size, std::move(m.tx), std::move(m.rx)));
          },
          [&](ExportBaoMsg& m) {
            // Copied first, because the request is moved away in the same call that still needs
            // the hash and the order of arguments is not fixed.
            const Hash hash = m.inner.hash;
            spawn_in("export_bao", {log::field("hash", hash_short(hash))},
                     mem_export_bao(get_entry(hash), std::move(m.inner), std::move(m.tx)));
          },
          [&](ExportRangesMsg& m) {
            spawn(mem_export_ranges(get_entry(m.inner.hash), std::move(m.inner), std::move(m.tx)));
          },
          [&](ObserveMsg& m) {
            // Creates the entry if need be, so a blob can be watched before its import begins.
            const Hash hash = m.inner.hash;
            spawn_in("observe", {log::field("hash", hash_short(hash))},
                     observe_entry(get_or_create_entry(hash), std::move(m.tx)));
          },
          [&](BlobStatusMsg& m) {
            auto e = get_entry(m.inner.hash);
            BlobStatus status = BlobNotFound{};
            if (e) {
              Bitfield b = (*e)->state.read([](const BlobStorage& s) { return entry_bitfield(s); });
              if (b.is_complete()) {
                status = BlobComplete{b.size};
              } else {
                status = BlobPartial{b.validated_size()};
              }
            }
            std::move(m.tx).send(status);
          },
          [&](ImportBytesMsg& m) { spawn(mem_import_bytes(std::move(m.inner), std::move(m.tx))); },
          [&](ImportByteStreamMsg& m) {
            spawn(mem_import_byte_stream(m.inner, std::move(m.tx), std::move(m.rx)));
          },
          [&](ImportPathMsg& m) {
            // Formatted before the request, and the path in it, is moved into the task.
            auto path = log::field("path", fmt::format("{:?}", m.inner.path));
            spawn_in("import_path", {path}, mem_import_path(pool_, std::move(m.inner), std::move(m.tx)));
          },
          [&](ExportPathMsg& m) {
            const Hash hash = m.inner.hash;
            spawn_in("export_path",
                     {log::field("hash", hash_short(hash)), log::field("path", fmt::format("{:?}", m.inner.target))},
                     mem_export_path(pool_, get_entry(hash), std::move(m.inner), std::move(m.tx)));
          },
          [&](ListTagsMsg& m) {
            std::vector<std::expected<TagInfo, IoError>> out;
            for (const auto& [name, value] : tags_) {
              if (!in_range(name, m.inner.from, m.inner.to)) continue;
              // The two flags choose formats independently: with both set everything in range is
              // listed, with neither nothing is.
              bool keep = value.format == BlobFormat::Raw ? m.inner.raw : m.inner.hash_seq;
              if (keep) out.push_back(TagInfo{name, value.hash, value.format});
            }
            std::move(m.tx).send(std::move(out));
          },
          [&](SetTagMsg& m) {
            tags_[m.inner.name] = m.inner.value;
            std::move(m.tx).send(std::expected<void, IoError>{});
          },
          [&](DeleteTagsMsg& m) {
            auto opt = [](const std::optional<Tag>& t) { return t ? "Some(" + t->debug() + ")" : std::string("None"); };
            log::info(kTarget, "deleting tags from " + opt(m.inner.from) + " to " + opt(m.inner.to));
            std::uint64_t removed = 0;
            for (auto it = tags_.begin(); it != tags_.end();) {
              if (in_range(it->first, m.inner.from, m.inner.to)) {
                log::info(kTarget, "    removing " + it->first.debug());
                it = tags_.erase(it);
                ++removed;
              } else {
                ++it;
              }
            }
            std::move(m.tx).send(removed);
          },
          [&](RenameTagMsg& m) {
            auto it = tags_.find(m.inner.from);
            if (it == tags_.end()) {
              std::move(m.tx).send(std::unexpected(IoError::custom(IoKind::NotFound, "tag not found: " + m.inner.from.debug())));
              return;
            }
            // Copied before the erase invalidates the iterator. Erasing first and inserting second
            // also makes renaming a tag to itself work; a tag that already has the new name is
            // overwritten.
            HashAndFormat value = it->second;
            tags_.erase(it);
            tags_[m.inner.to] = value;
            std::move(m.tx).send(std::expected<void, IoError>{});
          },
          [&](CreateTagMsg& m) {
            // The predicate lets the generator avoid names in use. No other command runs before
            // the insert, so the name can't be taken in between.
            Tag name = auto_tag_name(std::chrono::system_clock::now(),
                                     [&](const Tag& t) { return tags_.contains(t); });
            tags_[name] = m.inner.value;
            std::move(m.tx).send(std::move(name));
          },
          [&](ListTempTagsMsg& m) { std::move(m.tx).send(temp_tags_.list()); },
          [&](CreateTempTagMsg& m) { std::move(m.tx).send(temp_tags_.create(m.inner.scope, m.inner.value)); },
          [&](SyncDbMsg& m) { std::move(m.tx).send(std::expected<void, IoError>{}); },
          [&](WaitIdleMsg& m) {
            log::trace(kTarget, "wait idle");
            if (tasks_.empty()) {
              std::move(m.tx).send(std::monostate{});
            } else {
              idle_waiters_.push_back(std::move(m.tx));
            }
          },
          [&](ShutdownMsg&) {},
          [&](ClearProtectedMsg& m) {
            protected_.clear();
            std::move(m.tx).send(std::expected<void, IoError>{});
          },
      },
      command);
}

// Ends an import in the actor: stores the blob, creates the temp tag, then sends the final item.
// No other command is handled between these steps, so a delete can't come between storing the blob
// and tagging it.
void MemActor::finish_mem_import(ImportOutcome outcome) {
  if (auto* failed = std::get_if<ImportFailure>(&outcome)) {
    log::error(kTarget, "import failed: " + failed->error.message());
    // The importer hears why, when it still listens.
    (void)failed->tx.try_send(AddProgressItem(failed->error));
    return;
  }
  auto& m = std::get<MemImportEntry>(outcome);
  EntryPtr entry = get_or_create_entry(m.hash);
  entry->state.write([&](BlobStorage& storage) -> bool {
    // The same blob was already stored. The new copy is discarded, but the importer still gets its
    // temp tag and its final item.
    if (std::holds_alternative<CompleteBlobStorage>(storage)) return false;
    storage = CompleteBlobStorage{std::move(m.data), Bytes(std::move(m.outboard))};
    return true;
  });
  TempTag tag = temp_tags_.create(m.scope, HashAndFormat{m.hash, m.format});
  AddProgressItem done(AddDone{std::move(tag)});
  auto sent = m.tx.try_send(std::move(done));
  // The failed send hands the item back in its error, and with it the temp tag that protects the
  // blob, so it is moved on and not rebuilt.
  if (!sent && sent.error().kind == runtime::TrySendFailure::Full) {
    // The importer's queue is full: hand the final item over without holding up the actor.
    spawn([](ItemSender<AddProgressItem> tx, AddProgressItem item) -> Task<TaskResult> {
      co_await tx.send(std::move(item));
      co_return UnitResult{};
    }(std::move(m.tx), std::move(sent.error().value)));
  }
}

// A failed or cancelled task is only logged, and the actor goes on. The emptiness check comes
// last, because finishing an import may itself have started one more task.
void MemActor::task_ended(runtime::TaskSet<TaskResult>::Result result) {
  if (!result) {
    if (result.error().kind == runtime::TaskError::Kind::Cancelled) {
      log::trace(kTarget, "task cancelled: " + result.error().reason);
    } else {
      log::error(kTarget, "task failed: " + result.error().reason);
    }
  } else {
    std::visit(Overloaded{
                   [](UnitResult&) {},
                   [&](ScopeResult& s) { temp_tags_.end_scope(s.id); },
                   [&](ImportOutcome& o) { finish_mem_import(std::move(o)); },
               },
               *result);
  }
  // Idle waiters are answered also after a failed task, so they never wait for nothing.
  if (tasks_.empty()) {
    auto waiters = std::move(idle_waiters_);
    // A vector that was moved from has no promised content, so it is emptied before new waiters
    // are added.
    idle_waiters_.clear();
    for (auto& w : waiters) std::move(w).send(std::monostate{});
  }
}

// Waits until a receive would not block, but takes nothing, so losing the select can't lose a
// command.
Task<bool> wait_ready(ItemReceiver<Command>* rx) {
  co_await rx->ready();
  co_return true;
}

// Owns the actor for its whole life and serves commands and task ends in turn. It stops on a
// shutdown request or when the last handle is gone.
Task<void> MemActor::run(std::unique_ptr<MemActor> a) {
  std::optional<ShutdownMsg> shutdown;
  for (;;) {
    std::optional<Command> command;
    // With no task running there is no end to wait for, so the command channel alone is awaited.
    if (a->tasks_.empty()) {
      command = co_await a->commands_.recv();
    } else {
      // Neither arm takes anything when it loses: the command is received afterwards, and a
      // task's end stays in the set.
      auto command_ready = wait_ready(&a->commands_);
      auto ends = runtime::select_join(a->tasks_);
      auto which = co_await runtime::select(std::move(command_ready), ends);
      if (which.index() == 1) {
        if (auto& ended = std::get<1>(which)) a->task_ended(std::move(*ended));
        // Back to the top, since the task that ended may have been the last one or may have
        // started another.
        continue;
      }
      command = co_await a->commands_.recv();
    }
    if (!command) break;  // every handle is gone
    trace_command(*command);
    // Taken out here, before the handler, so that the reply can wait until the command channel is
    // closed.
    if (auto* s = std::get_if<ShutdownMsg>(&*command)) {
      shutdown.emplace(std::move(*s));
      break;
    }
    a->handle(std::move(*command));
  }
  // No request is taken from here on; those still queued are dropped unanswered.
  a->commands_.close();
  if (shutdown) std::move(shutdown->tx).send(std::monostate{});
  a.reset();
}

}  // namespace

api::Store mem_store_new(runtime::Runtime& runtime, MemStoreOptions) {
  auto [tx, rx] = item_channel<Command>(kCommandChannelSize);
  auto actor = std::make_unique<MemActor>(runtime, std::move(rx));
  // The strand keeps the actor from running on two threads at once, which is why its maps need no
  // lock. Nothing joins the actor, and it keeps a pointer to the runtime's blocking pool, so the
  // runtime has to outlive it.
  asio::co_spawn(asio::make_strand(runtime.executor()), MemActor::run(std::move(actor)), asio::detached);
  return api::Store(std::move(tx));
}

}  // namespace brennoak::blobs::store
