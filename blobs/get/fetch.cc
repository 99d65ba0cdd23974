#include "blobs/get/fetch.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>

#include "blobs/api/blobs.h"
#include "blobs/get/remote.h"
#include "blobs/hashseq/hashseq.h"
#include "blobs/store/util/partial_mem_storage.h"
#include "blobs/util/stream.h"
#include "platform/log/log.h"
#include "platform/verified/verified.h"

namespace brennoak::blobs::get {

namespace {

using runtime::Task;
constexpr std::string_view kRemote = "blobs::api::remote";
constexpr std::string_view kFsm = "blobs::get::fsm";

using Events = std::optional<runtime::Sender<FetchEvent>>;

// Where a get's progress goes: events on a queue, or a call per item on the get's own task.
struct Progress {
  Events events;
  OnItem on_item;
};

ErrorPtr io_ptr(IoError e) { return share_error(std::move(e)); }

GetError decode_error(DecodeError e) { return GetError(GetError::Kind::Decode, share_error(std::move(e))); }

// Puts a progress event on the queue, waiting for room.
Task<std::expected<void, GetError>> report(Events& progress, std::uint64_t payload, std::uint64_t size) {
  if (!progress) co_return std::expected<void, GetError>{};
  FetchEvent event(FetchProgressEvent{payload, size});
  auto sent = co_await progress->send(std::move(event));
  if (!sent) co_return std::unexpected(GetError::local_failure("the fetch's reader is gone"));
  co_return std::expected<void, GetError>{};
}

// As report(), without a coroutine of its own while the queue has room: one per item adds up.
// None when the queue is full and report() must wait.
std::optional<std::expected<void, GetError>> report_now(Events& progress, std::uint64_t payload,
                                                        std::uint64_t size, const runtime::Executor& ex) {
  if (!progress) return std::expected<void, GetError>{};
  FetchEvent event(FetchProgressEvent{payload, size});
  auto sent = progress->send_now(event, ex);
  if (sent) return std::expected<void, GetError>{};
  if (sent.error() == runtime::TrySendFailure::Full) return std::nullopt;
  return std::unexpected(GetError::local_failure("the fetch's reader is gone"));
}

// The import's answer: whether the store says it now holds the whole blob, or why it failed.
Task<std::expected<bool, GetError>> import_failure(runtime::OneshotReceiver<api::ImportBaoAnswer>& answer) {
  auto a = co_await answer.recv();
  if (!a) {
    co_return std::unexpected(GetError::local_failure("error reading from import stream: " +
                                                      api::RpcError::oneshot_closed().message()));
  }
  if (!*a) {
    co_return std::unexpected(
        GetError::local_failure("error reading from import stream: " + a->error().message()));
  }
  co_return (*a)->complete;
}

// A get that fails once its import has begun ends the import before it answers: the items
// already sent (each one verified) are in the store when the get returns, so whoever looks or
// asks again right after sees them and asks the peer only for the rest.
Task<std::expected<bool, GetError>> end_import(api::ImportBaoHandle& import, GetError error) {
  { auto end = std::move(import.items); }
  (void)co_await import.answer.recv();
  co_return std::unexpected(std::move(error));
}

// The response stream read as the stream holds it: each read takes what has arrived of the
// stream's current block, lent rather than copied, and the sizes, parents and leaves are cut
// from those bytes where they lie, leaves handed on as views of them. Only an item that begins
// in one block and ends in the next is copied, into a piece of its own. Every stream read takes
// the endpoint's lock and wakes its I/O thread to grant the peer more credit, so reads are as
// large as what has arrived.
class ResponseReader {
 public:
  static constexpr std::size_t kReadPiece = 256 << 10;

  explicit ResponseReader(peer::RecvStream& recv) : recv_(recv) {}

  // Exactly n bytes, valid until the next call. As recv_stream_read: UnexpectedEof when the
  // stream ended before the first of them, InvalidData when it ended inside them.
  Task<std::expected<std::span<const std::uint8_t>, IoError>> take(std::size_t n) {
    auto got = co_await fill(n);
    if (!got) co_return std::unexpected(got.error());
    consume(n);
    co_return got->first(n);
  }

  // At least n bytes, and what has arrived after them in the same piece, valid until the next
  // call; nothing is taken until consume(). Ends of the stream fail as in take().
  Task<std::expected<std::span<const std::uint8_t>, IoError>> fill(std::size_t n) {
    while (held_ < n) {
      auto r = co_await recv_.read_chunk(kReadPiece);
      if (!r) co_return std::unexpected(io_error_of(r.error()));
      if (!*r) co_return std::unexpected(IoError::custom(held_ == 0 ? IoKind::UnexpectedEof : IoKind::InvalidData, ""));
      append(std::move(**r));
    }
    if (pieces_.front().bytes.size() < n) join(n);
    last_owner_ = pieces_.front().owner;
    co_return pieces_.front().bytes;
  }

  // Takes n of the bytes fill() answered.
  void consume(std::size_t n) {
    auto& front = pieces_.front();
    front.bytes = front.bytes.subspan(n);
    held_ -= n;
    if (front.bytes.empty()) pieces_.pop_front();
  }

  // Bytes of what fill() handed out last, sharing the piece they lie in rather than copying
  // them; the piece is not written again while they live.
  Bytes share(std::span<const std::uint8_t> taken) const { return Bytes(last_owner_, taken); }

  // Whether anything follows what was taken.
  Task<std::expected<bool, IoError>> more() {
    if (held_ > 0) co_return true;
    auto r = co_await recv_.read_chunk(kReadPiece);
    if (!r) co_return std::unexpected(io_error_of(r.error()));
    if (!*r) co_return false;
    bool any = !(*r)->bytes.empty();
    append(std::move(**r));
    co_return any;
  }

 private:
  using Buffer = std::shared_ptr<std::vector<std::uint8_t>>;
  // Pieces of joined items the store may still hold leaves of; one is written again once it
  // holds none.
  static constexpr std::size_t kSpareBuffers = 32;
  // The largest item: a chunk group of 16 chunks.
  static constexpr std::size_t kJoinSize = 16 << 10;

  // A read's bytes: they lengthen the last piece when they follow it in the same block.
  void append(peer::RecvChunk chunk) {
    if (chunk.bytes.empty()) return;
    held_ += chunk.bytes.size();
    if (!pieces_.empty()) {
      auto& back = pieces_.back();
      if (back.owner == chunk.owner && back.bytes.data() + back.bytes.size() == chunk.bytes.data()) {
        back.bytes = std::span(back.bytes.data(), back.bytes.size() + chunk.bytes.size());
        return;
      }
    }
    pieces_.push_back(std::move(chunk));
  }

  // Makes the front piece hold the next n bytes, copying them out of the pieces they span.
  void join(std::size_t n) {
    Buffer buf = spare_buffer(std::max(n, kJoinSize));
    std::size_t done = 0;
    while (done < n) {
      auto& front = pieces_.front();
      std::size_t k = std::min(n - done, front.bytes.size());
      std::memcpy(buf->data() + done, front.bytes.data(), k);
      done += k;
      front.bytes = front.bytes.subspan(k);
      if (front.bytes.empty()) pieces_.pop_front();
    }
    std::span<const std::uint8_t> bytes(buf->data(), n);
    pieces_.push_front(peer::RecvChunk{std::move(buf), bytes});
  }

  // A buffer of at least `size` bytes that no leaf holds.
  Buffer spare_buffer(std::size_t size) {
    for (std::size_t i = 0; i < spare_.size(); ++i) {
      if (spare_[i].use_count() != 1 || spare_[i]->size() < size) continue;
      std::atomic_thread_fence(std::memory_order_acquire);  // the store's last reads of it are done
      return spare_[i];
    }
    auto buf = std::make_shared<std::vector<std::uint8_t>>(size);
    if (spare_.size() < kSpareBuffers) spare_.push_back(buf);
    return buf;
  }

  peer::RecvStream& recv_;
  // What was read and not yet taken, in stream order.
  std::deque<peer::RecvChunk> pieces_;
  std::size_t held_ = 0;
  // The owner of the bytes fill() answered last, for share().
  std::shared_ptr<const void> last_owner_;
  std::vector<Buffer> spare_;
};

// One blob of the response: its size header, then its verified stream into the store. Gives
// whether the store's answer said it now holds the whole blob.
Task<std::expected<bool, GetError>> get_blob_into_store(ResponseReader& recv, Hash hash, ChunkSet ranges,
                                                        api::Store& store, RequestCounters& counters,
                                                        Progress& progress, std::optional<Bytes>* whole,
                                                        const SizeAllowed& size_allowed) {
  std::array<std::uint8_t, 8> header{};
  {
    auto got = co_await recv.take(header.size());
    if (!got) {
      if (got.error().kind() == IoKind::UnexpectedEof) {
        AtBlobHeaderNextError e(AtBlobHeaderNextError::Kind::NotFound);
        co_return std::unexpected(GetError(GetError::Kind::AtBlobHeaderNext, share_error(e)));
      }
      AtBlobHeaderNextError e(AtBlobHeaderNextError::Kind::Read, io_ptr(got.error()));
      co_return std::unexpected(GetError(GetError::Kind::AtBlobHeaderNext, share_error(e)));
    }
    std::copy(got->begin(), got->end(), header.begin());
  }
  counters.other_bytes_read += 8;
  std::uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = size << 8 | header[static_cast<std::size_t>(i)];
  if (size == 0) {
    if (hash == empty_hash()) co_return false;
    co_return std::unexpected(decode_error(DecodeError(DecodeError::Kind::LeafHashMismatch, 0)));
  }
  if (size_allowed && !size_allowed(size)) {
    co_return std::unexpected(GetError::local_failure("the blob is announced larger than it may be"));
  }
  std::size_t buffer_size = static_cast<std::size_t>(std::min<std::uint64_t>(size / 16384 + 2, 256));
  log::trace(kRemote, "get blob", {log::field("size", size), log::field("buffer_size", buffer_size)});

  auto import = co_await api::import_bao(store, hash, size, buffer_size);
  if (!import) {
    co_return std::unexpected(GetError(GetError::Kind::LocalFailure, share_error(import.error())));
  }
  const runtime::Executor ex = co_await asio::this_coro::executor;
  verified::StreamDecoder decoder(hash.bytes, ranges);
  auto first = decoder.next(header);
  if (!first) {
    // The size alone cannot fail; a decoder that refuses it has nothing wanted to decode.
    GetError e = decode_error(DecodeError(DecodeError::Kind::ChunkNotFound, 0));
    co_return co_await end_import(*import, std::move(e));
  }
  std::uint64_t ordinal = 0;
  std::vector<verified::StreamItem> run;
  std::optional<verified::VerifiedError> bad;
  while (!decoder.finished()) {
    std::size_t need = decoder.bytes_needed();
    auto read = co_await recv.fill(need);
    if (!read) {
      IoKind k = read.error().kind();
      if (k == IoKind::UnexpectedEof || k == IoKind::InvalidData) {
        auto kind = need == 64 ? DecodeError::Kind::ParentNotFound : DecodeError::Kind::LeafNotFound;
        GetError e = decode_error(DecodeError(kind, ordinal));
        co_return co_await end_import(*import, std::move(e));
      }
      GetError e = decode_error(DecodeError(DecodeError::Kind::Read, 0, io_ptr(read.error())));
      co_return co_await end_import(*import, std::move(e));
    }
    // Every item that has arrived whole is checked at once (hashed side by side); each is still
    // handed on only once it verified, in stream order.
    run.clear();
    recv.consume(decoder.next_run(*read, run, bad));
    for (auto& item : run) {
      ++ordinal;
      std::optional<api::BaoContentItem> out;
      if (auto* p = std::get_if<verified::ParentItem>(&item)) {
        counters.other_bytes_read += 64;
        out.emplace(api::BaoParent{store::chunk_level_node(p->node.value), p->left, p->right});
      } else if (auto* l = std::get_if<verified::LeafItem>(&item)) {
        counters.payload_bytes_read += l->data.size();
        api::BaoLeaf leaf;
        leaf.offset = l->offset;
        leaf.data = recv.share(l->data);
        // A copy: the shared view would keep the reader's whole buffer from being reused.
        if (whole && size <= kWholeBlobMax && l->offset == 0 && l->data.size() == size)
          *whole = Bytes::copy_from(l->data);
        out.emplace(std::move(leaf));
      }
      if (!out) continue;
      std::optional<std::expected<void, GetError>> reported;
      if (progress.on_item) {
        auto answer = progress.on_item(FetchProgressEvent{counters.payload_bytes_read, size});
        if (!answer) {
          reported.emplace(std::unexpected(std::move(answer.error())));
        } else {
          if (*answer) co_await std::move(**answer);
          reported.emplace();
        }
      } else {
        reported = report_now(progress.events, counters.payload_bytes_read, size, ex);
        if (!reported) reported = co_await report(progress.events, counters.payload_bytes_read, size);
      }
      if (!*reported) {
        GetError e = reported->error();
        co_return co_await end_import(*import, std::move(e));
      }
      bool sent = true;
      if (auto now = import->items.send_now(*out, ex); !now) {
        sent = false;
        if (now.error() == runtime::TrySendFailure::Full) sent = co_await import->items.send(std::move(*out));
      }
      if (!sent) {
        // The store stopped taking items: its answer tells why.
        auto failed = co_await import_failure(import->answer);
        if (!failed) co_return std::unexpected(failed.error());
        co_return std::unexpected(GetError(GetError::Kind::StoreSend, share_error(api::RpcError::send_closed())));
      }
    }
    if (bad) {
      const auto& e = *bad;
      GetError failed =
          e.kind == verified::VerifiedError::Kind::kParentMismatch
              ? decode_error(DecodeError(DecodeError::Kind::ParentHashMismatch, store::chunk_level_node(e.value)))
          : e.kind == verified::VerifiedError::Kind::kLeafMismatch
              ? decode_error(DecodeError(DecodeError::Kind::LeafHashMismatch, e.value / 1024))
              : decode_error(DecodeError(DecodeError::Kind::ChunkNotFound, ordinal));
      co_return co_await end_import(*import, std::move(failed));
    }
  }
  { auto end = std::move(import->items); }
  co_return co_await import_failure(import->answer);
}

}  // namespace

std::string RequestCounters::debug_string() const {
  return "RequestCounters { payload_bytes_written: " + std::to_string(payload_bytes_written) +
         ", other_bytes_written: " + std::to_string(other_bytes_written) +
         ", payload_bytes_read: " + std::to_string(payload_bytes_read) +
         ", other_bytes_read: " + std::to_string(other_bytes_read) + " }";
}

std::string Stats::debug_string() const {
  return "Stats { counters: " + counters.debug_string() + ", elapsed: " +
         std::to_string(std::chrono::duration<double>(elapsed).count()) + "s }";
}

namespace {

Task<std::expected<Stats, GetError>> get_with(peer::Connection connection, RangeRequest request, api::Store store,
                                              Progress progress, std::optional<Bytes>* whole,
                                              SizeAllowed size_allowed, bool* held) {
  if (held) *held = false;
  auto pair = co_await connection.open_bi();
  if (!pair) {
    InitialNextError e(io_ptr(io_error_of(pair.error())));
    co_return std::unexpected(GetError(GetError::Kind::InitialNext, share_error(e)));
  }
  auto start = std::chrono::steady_clock::now();
  log::trace(kRemote, "Getting header");
  log::debug(kFsm, "sending request");
  RequestCounters counters;
  const std::size_t request_size = get_request_encoded_size(request);
  if (request_size > kMaxRequestSize) {
    ConnectedNextError e(ConnectedNextError::Kind::RequestTooBig);
    co_return std::unexpected(GetError(GetError::Kind::ConnectedNext, share_error(e)));
  }
  std::vector<std::uint8_t> wire;
  wire.reserve(request_size);
  encode_get_request(wire, request);
  std::size_t len = wire.size();
  auto written = co_await send_stream_write_all(pair->send, Bytes(std::move(wire)));
  if (!written) {
    ConnectedNextError e(ConnectedNextError::Kind::Write, io_ptr(written.error()));
    co_return std::unexpected(GetError(GetError::Kind::ConnectedNext, share_error(e)));
  }
  (void)pair->send.finish();
  counters.other_bytes_written += len;

  auto walk = request.ranges.walk();
  bool check_extra = true;
  std::optional<std::vector<Hash>> children;
  ResponseReader reader(pair->recv);
  while (auto next = walk.next()) {
    std::uint64_t offset = next->first;
    Hash hash = request.hash;
    if (offset > 0) {
      if (!children) {
        auto root = co_await api::export_bao_stream(store, request.hash);
        if (!root) co_return std::unexpected(GetError(GetError::Kind::LocalFailure, share_error(root.error())));
        auto parsed = hash_seq_from_bytes(root->span());
        if (!parsed) co_return std::unexpected(GetError(GetError::Kind::BadRequest, share_error(parsed.error())));
        children = std::move(*parsed);
      }
      std::uint64_t c = offset - 1;
      if (c >= children->size()) {
        check_extra = false;  // the sequence ended before the request did
        break;
      }
      hash = (*children)[c];
      if (log::enabled(log::Level::Trace, kRemote)) {
        log::trace(kRemote, "getting child " + std::to_string(c) + " " + hash_short(hash));
      }
    }
    // Only the requested blob itself, never a child of a sequence.
    auto blob = co_await get_blob_into_store(reader, hash, *next->second, store, counters, progress,
                                             offset == 0 ? whole : nullptr, size_allowed);
    if (!blob) co_return std::unexpected(blob.error());
    if (held && offset == 0) *held = *blob;
  }
  if (check_extra) {
    auto extra = co_await reader.more();
    if (!extra) {
      AtClosingNextError e(io_ptr(extra.error()));
      co_return std::unexpected(GetError(GetError::Kind::AtClosingNext, share_error(e)));
    }
    if (*extra) log::error(kFsm, "Unexpected extra data at the end of the stream");
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  Stats stats{counters, std::max(std::chrono::nanoseconds(0), std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed))};
  if (log::enabled(log::Level::Trace, kRemote)) {
    log::trace(kRemote, "get hash seq done", {log::field("stats", stats.debug_string())});
  }
  co_return stats;
}

}  // namespace

Task<std::expected<Stats, GetError>> get_into_store(peer::Connection connection, RangeRequest request,
                                                    api::Store store, Events progress,
                                                    std::optional<Bytes>* whole, SizeAllowed size_allowed,
                                                    bool* held) {
  return get_with(std::move(connection), std::move(request), std::move(store), Progress{std::move(progress), {}},
                  whole, std::move(size_allowed), held);
}

Task<std::expected<Stats, GetError>> get_into_store(peer::Connection connection, RangeRequest request,
                                                    api::Store store, OnItem on_item,
                                                    std::optional<Bytes>* whole, SizeAllowed size_allowed,
                                                    bool* held) {
  return get_with(std::move(connection), std::move(request), std::move(store),
                  Progress{std::nullopt, std::move(on_item)}, whole, std::move(size_allowed), held);
}

namespace {

Task<void> remote_fetch(api::Store store, peer::Connection connection, HashAndFormat content,
                        runtime::Sender<FetchEvent> tx) {
  auto final_event = [](runtime::Sender<FetchEvent>& tx, FetchEvent e) -> Task<void> {
    co_await tx.send(std::move(e));
  };
  auto presence = co_await local_info(store, content);
  if (!presence) {
    FetchEvent e(FetchFailed{GetError(GetError::Kind::LocalFailure, share_error(presence.error()))});
    co_await final_event(tx, std::move(e));
    co_return;
  }
  if (local_info_is_complete(*presence)) {
    FetchEvent e(FetchDone{Stats{}});
    co_await final_event(tx, std::move(e));
    co_return;
  }
  RangeRequest missing = local_info_missing(*presence);
  Events progress(tx);
  bool held = false;
  auto got = co_await get_into_store(connection, std::move(missing), store, std::move(progress), nullptr, {}, &held);
  if (!got) {
    FetchEvent e(FetchFailed{got.error()});
    co_await final_event(tx, std::move(e));
    co_return;
  }
  // Done only when the store now holds the whole content: a raw blob's import may have said so,
  // otherwise the store is asked (a sequence's children are never in that answer).
  std::optional<std::expected<LocalPresence, api::RequestError>> after;
  if (!held || content.format != BlobFormat::Raw) {
    auto seen = co_await local_info(store, content);
    after.emplace(std::move(seen));
  }
  if (after && (!*after || !local_info_is_complete(**after))) {
    FetchEvent e(FetchFailed{GetError::local_failure("the peer's data left the blob incomplete")});
    co_await final_event(tx, std::move(e));
    co_return;
  }
  FetchEvent e(FetchDone{*got});
  co_await final_event(tx, std::move(e));
}

}  // namespace

struct FetchProgress::State {
  api::Store store;
  peer::Connection connection;
  HashAndFormat content;
  std::optional<runtime::Receiver<FetchEvent>> rx;
  std::shared_ptr<asio::cancellation_signal> signal;
  std::optional<runtime::Executor> strand;
  bool ended = false;
};

FetchProgress::FetchProgress(api::Store store, peer::Connection connection, HashAndFormat content)
    : state_(std::make_unique<State>(State{std::move(store), std::move(connection), content, std::nullopt,
                                           nullptr, std::nullopt, false})) {}
FetchProgress::FetchProgress(FetchProgress&&) noexcept = default;
FetchProgress& FetchProgress::operator=(FetchProgress&&) noexcept = default;

FetchProgress::~FetchProgress() {
  if (state_ && state_->signal && !state_->ended) {
    auto signal = state_->signal;
    asio::post(*state_->strand, [signal] { signal->emit(asio::cancellation_type::all); });
  }
}

runtime::Task<std::optional<FetchEvent>> FetchProgress::next() {
  auto& s = *state_;
  if (s.ended) co_return std::nullopt;
  if (!s.rx) {
    auto [tx, rx] = runtime::channel<FetchEvent>(kEventQueueSize);
    s.rx.emplace(std::move(rx));
    s.signal = std::make_shared<asio::cancellation_signal>();
    s.strand.emplace(runtime::new_strand(co_await asio::this_coro::executor));
    auto task = remote_fetch(s.store, s.connection, s.content, std::move(tx));
    // The coroutine clears its slot as it ends, which may be long after a dropped FetchProgress
    // posted its cancellation: the completion handler keeps the signal alive until then.
    asio::co_spawn(*s.strand, std::move(task),
                   asio::bind_cancellation_slot(s.signal->slot(), [signal = s.signal](std::exception_ptr) {}));
  }
  auto event = co_await s.rx->recv();
  if (!event || !std::holds_alternative<FetchProgressEvent>(*event)) s.ended = true;
  co_return event;
}

runtime::Task<std::expected<Stats, GetError>> FetchProgress::finish() {
  for (;;) {
    auto e = co_await next();
    if (!e) co_return std::unexpected(GetError::local_failure("the transfer ended early"));
    if (auto* d = std::get_if<FetchDone>(&*e)) co_return d->stats;
    if (auto* f = std::get_if<FetchFailed>(&*e)) co_return std::unexpected(f->error);
  }
}

FetchProgress fetch_content(api::Store store, peer::Connection connection, HashAndFormat content) {
  return FetchProgress(std::move(store), std::move(connection), content);
}

}  // namespace brennoak::blobs::get
