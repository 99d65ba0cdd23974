/*
 * Carries a request stream from raw bytes to a settled reply. serve_connection reads one request
 * under a deadline, asks the access hooks about it, and hands a served get to answer_get, which
 * walks the requested offsets and calls send_blob for each blob. send_blob pulls items from the
 * store's export and gathers them into larger writes. One TransferWriter goes through all blobs of
 * a request, so its byte counts add up over the request. A SettleGuard lets the first reset or
 * finish count, so inner steps can reset on failure and the outer one can still call finish.
 */
#include "blobs/provider/provider.h"

#include <asio/detached.hpp>
#include <cstring>

#include "blobs/api/blobs.h"
#include "blobs/hashseq/hashseq.h"
#include "blobs/util/stream.h"
#include "blobs/util/varint.h"
#include "platform/log/log.h"
#include "platform/runtime/select.h"
#include "platform/runtime/deadline_watch.h"

namespace brennoak::blobs::provider {

namespace {

using api::ExportBaoError;
using runtime::Task;

constexpr std::string_view kTarget = "blobs::provider";
constexpr std::string_view kHandler = "brennoak_core::transport::peer::handler";

IoError invalid(std::string text) { return IoError::custom(IoKind::InvalidData, std::move(text)); }
IoError invalid(const WireError& e) { return invalid(e.message()); }

std::expected<Hash, WireError> read_hash(std::span<const std::uint8_t> in, std::size_t& pos) {
  // `pos` must not be past the end: the difference is unsigned and would wrap to a huge number
  // that passes this check.
  if (in.size() - pos < 32) {
    pos = in.size();
    return std::unexpected(WireError{WireError::Kind::Truncated});
  }
  Hash h;
  std::memcpy(h.bytes.data(), in.data() + pos, 32);
  pos += 32;
  return h;
}

std::expected<RangeRequest, WireError> read_range_request(std::span<const std::uint8_t> in,
                                                          std::size_t& pos, bool* single_blob) {
  auto hash = read_hash(in, pos);
  if (!hash) return std::unexpected(hash.error());
  auto entries = decode_offset_entries(in, pos);
  if (!entries) return std::unexpected(entries.error());
  if (single_blob) {
    // Looked at here because the return below moves the entries away. The ranges of the first
    // entry are not tested, so a get for only part of the root blob counts as a single blob too.
    const auto& e = *entries;
    *single_blob = e.size() == 2 && e[0].first == 0 && e[1].first == 1 && e[1].second.is_empty();
  }
  return RangeRequest{*hash, OffsetRanges::from_entries(std::move(*entries))};
}

// Reads until the end of the stream or `limit` bytes, into a buffer grown with what arrives.
Task<std::expected<std::vector<std::uint8_t>, IoError>> read_up_to(peer::RecvStream& stream,
                                                                   std::size_t limit) {
  std::vector<std::uint8_t> buf;
  std::size_t filled = 0;
  while (filled < limit) {
    // Grows only when full, so the read below gets a span that is not empty. The sizes run 512,
    // 1024, 2048 and so on, cut to `limit`; a limit of 0 skips the loop and gives an empty body.
    if (filled == buf.size())
      buf.resize(std::min(limit, std::max<std::size_t>(512, buf.size() * 2)));
    auto r = co_await stream.read(std::span(buf).subspan(filled));
    if (!r) co_return std::unexpected(io_error_of(r.error()));
    if (!*r) break;
    filled += **r;
  }
  // Cuts off the part of the buffer that was never filled, which a decoder would otherwise take
  // for zero bytes sent by the peer.
  buf.resize(filled);
  co_return buf;
}

// Drops the first `n` bytes of the pieces.
void skip_bytes(std::vector<std::span<const std::uint8_t>>& pieces, std::size_t n) {
  // Counts the pieces that are wholly covered, then trims the next one. With pieces of 8, 100 and
  // 50 bytes and n = 20, the first is dropped, n falls to 12, and the second keeps its last 88
  // bytes. Empty pieces are dropped on the way, even for n = 0.
  std::size_t whole = 0;
  while (whole < pieces.size() && n >= pieces[whole].size()) n -= pieces[whole++].size();
  pieces.erase(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(whole));
  if (!pieces.empty()) pieces.front() = pieces.front().subspan(n);
}

void reset_stream(peer::SendStream& send, std::uint64_t code) {
  (void)send.reset(code);  // already closed: nothing to tell
}

// Resets the send side with code 3 when the task ends (or is dropped) without having settled it.
struct SettleGuard {
  // Not owned: the stream must outlive the guard, so serve_connection declares its stream before
  // the guard.
  peer::SendStream* send;
  bool settled = false;
  void reset(std::uint64_t code) {
    // The first outcome wins. A failure deep in answer_get picks its code here, and the finish at
    // the end of serve_connection then changes nothing.
    if (settled) return;
    settled = true;
    reset_stream(*send, code);
  }
  void finish() {
    if (settled) return;
    settled = true;
    (void)send->finish();
  }
  ~SettleGuard() {
    if (!settled) reset_stream(*send, kOwnerFailed);
  }
};

class ServeEverything final : public AccessHooks {
 public:
  explicit ServeEverything(api::Store store) : store_(std::move(store)) {}
  GetDecision decide_get(const Hash&, bool) override {
    // No probe and no mark: the get goes straight to sending, and nobody is told when the store is
    // free again.
    return Serve{store_, std::nullopt, nullptr};
  }
  void put_demand(DemandNote) override {}
  void touch_activity(std::uint64_t) override {}
  void activity_start_transfer(std::uint64_t) override {}
  void activity_end_transfer(std::uint64_t) override {}

 private:
  api::Store store_;
};

std::string error_text(const ChainError& e) { return display_alternate(e); }

// Answers a get that was decided Serve: announce, then send the blobs of the request. A failure
// has reset the stream by the time it is returned.
Task<std::expected<void, ErrorPtr>> answer_get(peer::SendStream& send, SettleGuard& guard,
                                               const RangeRequest& request, api::Store store,
                                               std::uint64_t connection_id,
                                               events::EventSender& events,
                                               const ServeOptions& options) {
  // Taken before the announcement, so the time in the tally includes the wait for the event
  // listener's answer.
  auto started = std::chrono::steady_clock::now();
  // Drops the two lowest bits of the stream id: ids 0, 4 and 8 give the requests 0, 1 and 2.
  std::uint64_t request_id = send.id() >> 2;
  events::AnyRequest copy(request);
  auto tracker = co_await events.announce_request(events::RequestKind::Get, std::move(copy),
                                                  connection_id, request_id);
  if (!tracker) {
    guard.reset(events::progress_error_code(tracker.error()));
    co_return std::unexpected(share_error(tracker.error()));
  }
  TransferWriter writer{&send, TransferContext{std::move(*tracker), started, 0, 0, 0}, options.stall_timeout,
                        options.holder};
  if (log::enabled(log::Level::Debug, kTarget))
    log::debug(kTarget, "get received request", {log::field("hash", request.hash.to_hex())});

  // The root blob read as a list of hashes. It is loaded at the first offset above 0 and kept for
  // the rest of the walk, so a get for the root alone never exports it for parsing.
  std::optional<std::vector<Hash>> children;
  auto walk = request.ranges.walk();
  while (auto next = walk.next()) {
    std::uint64_t offset = next->first;
    Hash hash = request.hash;
    if (offset > 0) {
      if (!children) {
        auto root = co_await api::export_bao_stream(store, request.hash);
        if (!root) {
          api::HandleGetError e(api::HandleGetError::Kind::ExportBao, share_error(root.error()));
          guard.reset(kOwnerFailed);
          writer.context.tracker.abort_update(writer.context.tally());
          co_return std::unexpected(share_error(std::move(e)));
        }
        auto parsed = hash_seq_from_bytes(root->span());
        if (!parsed) {
          api::HandleGetError e(api::HandleGetError::Kind::InvalidHashSeq);
          guard.reset(kOwnerFailed);
          writer.context.tracker.abort_update(writer.context.tally());
          co_return std::unexpected(share_error(std::move(e)));
        }
        children = std::move(*parsed);
      }
      // Offset 0 is the root and offset n is child n - 1. With three children, offsets 1 to 3 map
      // to indexes 0 to 2, and offset 4 ends the walk. That is a normal end, not an error: a
      // request may name more offsets than the sequence has.
      if (offset - 1 >= children->size()) break;
      hash = (*children)[offset - 1];
    }
    auto sent = co_await send_blob(store, offset, hash, *next->second, writer);
    if (!sent) {
      // Blobs sent before this one stay in the tally, as the context is shared by the whole
      // request.
      guard.reset(export_error_code(sent.error()));
      writer.context.tracker.abort_update(writer.context.tally());
      co_return std::unexpected(share_error(sent.error()));
    }
  }
  writer.context.tracker.finish_update(writer.context.tally());
  co_return std::expected<void, ErrorPtr>{};
}

}  // namespace

// ---- Requests ----

std::expected<ProviderRequest, IoError> decode_request(std::uint8_t kind,
                                                       std::span<const std::uint8_t> body) {
  std::size_t pos = 0;
  switch (kind) {
    case 0: {
      bool single = false;
      auto r = read_range_request(body, pos, &single);
      if (!r) return std::unexpected(invalid(r.error()));
      return ProviderRequest(GetRequest{std::move(*r), single});
    }
    case 1: {
      auto hash = read_hash(body, pos);
      if (!hash) return std::unexpected(invalid(hash.error()));
      auto set = decode_range_spec(body, pos);
      if (!set) return std::unexpected(invalid(set.error()));
      return ProviderRequest(events::ObserveRequest{*hash, std::move(*set)});
    }
    case 8: {
      auto r = read_range_request(body, pos, nullptr);
      if (!r) return std::unexpected(invalid(r.error()));
      return ProviderRequest(PushRequest{std::move(*r)});
    }
    case 9: {
      auto count = get_varint(body, pos);
      if (!count) return std::unexpected(invalid(WireError{WireError::Kind::Truncated}));
      // Bounds the count before anything is stored: with 100 bytes left, at most 3 hashes pass. It
      // is also what allows the loop below to dereference read_hash without a check, since 32
      // bytes are there for each turn.
      if (*count > (body.size() - pos) / 32)
        return std::unexpected(invalid(WireError{WireError::Kind::Truncated}));
      events::GetManyRequest out;
      for (std::uint64_t i = 0; i < *count; ++i) out.hashes.push_back(*read_hash(body, pos));
      auto entries = decode_offset_entries(body, pos);
      if (!entries) return std::unexpected(invalid(entries.error()));
      out.ranges = OffsetRanges::from_entries(std::move(*entries));
      return ProviderRequest(std::move(out));
    }
    default:
      return std::unexpected(invalid("failed to deserialize request type"));
  }
}

std::expected<std::optional<std::uint64_t>, IoError> PushLength::feed(std::uint8_t byte) {
  // The tenth byte holds the 64th bit alone, so it ends the prefix.
  if (count_ == 9 && byte > 1) return std::unexpected(invalid("Varint is too large for u64"));
  // Seven bits per byte, lowest first: 0xAC 0x02 gives 44 + (2 << 7) = 300. The check above limits
  // the shift to 63. The state is not cleared at the end, so each prefix needs a new object.
  length_ |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * count_);
  ++count_;
  if (byte & 0x80) return std::nullopt;
  // Tested once the last byte is in, before the caller reads a body of this size.
  if (length_ > kMaxRequestBody) return std::unexpected(invalid("length prefix too large"));
  return length_;
}

Task<std::expected<ProviderRequest, IoError>> read_request(peer::RecvStream& stream) {
  std::uint8_t kind = 0;
  auto got = co_await recv_stream_read(stream, std::span(&kind, 1));
  if (!got) co_return std::unexpected(got.error());
  // These kinds carry no length: their body runs to the end of the stream. A push states its
  // length, and nothing behind its body is read here.
  if (kind == 0 || kind == 1 || kind == 9) {
    auto body = co_await read_up_to(stream, kMaxRequestBody);
    if (!body) co_return std::unexpected(body.error());
    // A shorter body means that read_up_to saw the end of the stream. A full one may have stopped
    // at the limit instead, so the end has to be confirmed before the body is decoded.
    if (body->size() == kMaxRequestBody) {
      auto end = co_await expect_stream_end(stream);
      if (!end) co_return std::unexpected(end.error());
    }
    co_return decode_request(kind, *body);
  }
  if (kind == 8) {
    PushLength prefix;
    std::optional<std::uint64_t> length;
    while (!length) {
      std::uint8_t b = 0;
      auto r = co_await recv_stream_read(stream, std::span(&b, 1));
      if (!r) co_return std::unexpected(r.error());
      auto fed = prefix.feed(b);
      if (!fed) co_return std::unexpected(fed.error());
      length = *fed;
    }
    auto body = co_await read_up_to(stream, static_cast<std::size_t>(*length));
    if (!body) co_return std::unexpected(body.error());
    co_return decode_request(kind, *body);
  }
  co_return std::unexpected(invalid("failed to deserialize request type"));
}

std::shared_ptr<AccessHooks> serve_everything(api::Store store) {
  return std::make_shared<ServeEverything>(std::move(store));
}

// ---- Sending ----

events::TransferTally TransferContext::tally() const {
  auto elapsed = std::chrono::steady_clock::now() - started;
  // A start that lies after now counts as no time at all, so the tally never holds a negative
  // duration.
  if (elapsed.count() < 0) elapsed = {};
  return {payload_bytes_written, other_bytes_written, bytes_read,
          std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)};
}

// export_error_code recognises a stall by this kind and message together. An export that wants the
// same answer has to build its error here; a copied text would stop matching once this one
// changes.
IoError stalled_error() { return IoError::custom(IoKind::TimedOut, "the reader took nothing for too long"); }

std::uint64_t export_error_code(const api::ExportBaoError& error) {
  // ExportBaoInner wraps an error the export sent as its last item; ClientError wraps a refused
  // progress update. Failures of the stream itself are ExportBaoIo and fall through to
  // kOwnerFailed.
  if (error.kind() == ExportBaoError::Kind::ExportBaoInner) {
    if (auto* io = dynamic_cast<const IoError*>(error.source()); io && io->kind() == IoKind::TimedOut &&
                                                                 io->message() == stalled_error().message())
      return kNotReady;
  }
  if (error.kind() == ExportBaoError::Kind::ClientError) {
    if (auto* p = dynamic_cast<const api::ProgressError*>(error.source())) {
      if (p->kind() == api::ProgressError::Kind::Limit) return kNotReady;
      if (p->kind() == api::ProgressError::Kind::Permission) return kRefused;
    }
  }
  return kOwnerFailed;
}

Task<std::expected<void, ExportBaoError>> send_blob(api::Store store, std::uint64_t index,
                                                    Hash hash, ChunkSet ranges,
                                                    TransferWriter& writer) {
  auto& ctx = writer.context;
  auto progress =
      api::export_bao(std::move(store), api::ExportBaoRequest{hash, std::move(ranges), writer.holder}, 32);
  auto started = co_await progress.start();
  if (!started) co_return std::unexpected(started.error());
  // What the export has ready goes out in one write of up to kGatherBytes: every stream write
  // hands the I/O thread its bytes, and two writes per 16 KiB group (parents, then the leaf)
  // woke it for each. The write is gathered from pieces: the size and parents copied together,
  // the leaves as the export's own bytes, so no leaf is copied before the stream takes it. Each
  // leaf's progress update follows the write that carried it; with a throttle, whose answer
  // must come before the next leaf goes out, every leaf is written on its own.
  constexpr std::size_t kGatherBytes = 256 << 10;
  const bool leaf_by_leaf = ctx.tracker.has_throttle();
  // Passed to try_next in the loop below; taken once, as it stays the same for the whole task.
  auto ex = co_await asio::this_coro::executor;
  struct Gathered {
    std::vector<std::uint8_t> small;  // sizes and parents
    struct Piece {
      // An offset and not a pointer, because `small` may move in memory as it grows. The spans are
      // therefore built only when a write starts.
      std::size_t small_end;  // the small bytes before the leaf end here
      Bytes leaf;
    };
    std::vector<Piece> pieces;
    std::size_t bytes = 0;
    std::vector<std::span<const std::uint8_t>> spans;
  } out;
  struct Sent {
    std::uint64_t length, end;
  };
  // Leaves gathered but not yet reported, in sending order. `end` is the leaf's offset in the blob
  // plus its length.
  std::vector<Sent> leaves;
  // Takes pointers rather than captures: a coroutine's frame keeps its parameters, but not the
  // captures of the lambda it came from. With nothing gathered it does nothing, so it can be
  // called at every turn.
  auto write_out = [](TransferWriter* w, Gathered* g,
                      std::vector<Sent>* sent) -> Task<std::expected<void, ExportBaoError>> {
    auto& c = w->context;
    // Kept for the count further down, since `small` is cleared as soon as the write is done.
    const std::size_t small = g->small.size();
    if (small != 0 || !g->pieces.empty()) {
      g->spans.clear();
      std::size_t at = 0;
      auto span_of_small = [&](std::size_t end) {
        if (end > at) g->spans.emplace_back(g->small.data() + at, end - at);
        at = end;
      };
      // Restores the order in which the export gave its items. For a size, a parent, leaf A, a
      // parent and leaf B, `small` holds 8 + 64 + 64 bytes and the pieces end at 72 and 136, so
      // the spans are small[0, 72), A, small[72, 136), B.
      for (const auto& p : g->pieces) {
        span_of_small(p.small_end);
        g->spans.push_back(p.leaf.span());
      }
      span_of_small(g->small.size());
      // What the stream takes at once needs no stall timer: a small blob mostly goes out so.
      skip_bytes(g->spans, w->stream->write_now(g->spans));
      // Two layers: an empty optional means the timeout passed, a held error means the write
      // failed. It starts as a success for the case where write_now took everything.
      std::optional<peer::Result<void>> waited(std::in_place);
      if (!g->spans.empty()) {
        auto writing = w->stream->write_all_pieces(g->spans);
        waited = co_await runtime::timeout(w->stall_timeout, std::move(writing));
      }
      // The code is sent here because the ExportBaoIo error returned below maps to kOwnerFailed in
      // export_error_code, which would not tell the reader to ask again.
      if (!waited) {
        // The reader took nothing for too long: its stream goes, and with it what it holds.
        reset_stream(*w->stream, kNotReady);
        co_return std::unexpected(ExportBaoError(ExportBaoError::Kind::ExportBaoIo, share_error(stalled_error())));
      }
      auto& written = *waited;
      if (!written)
        co_return std::unexpected(ExportBaoError(ExportBaoError::Kind::ExportBaoIo,
                                                 share_error(io_error_of(written.error()))));
      // Cleared only after the write has ended: the spans point into `small` and into the leaves
      // held by `pieces`. Clearing keeps the capacity of the vectors for the next round.
      g->small.clear();
      g->pieces.clear();
      g->spans.clear();
      g->bytes = 0;
    }
    c.other_bytes_written += small;
    // The total is raised leaf by leaf, so each update carries the count up to its own leaf and
    // not that of the whole write. A refused update ends the transfer even though its bytes are
    // already sent.
    for (const auto& l : *sent) {
      c.payload_bytes_written += l.length;
      auto p = co_await c.tracker.progress_update(l.length, l.end, c.payload_bytes_written);
      if (!p)
        co_return std::unexpected(
            ExportBaoError(ExportBaoError::Kind::ClientError, share_error(p.error())));
    }
    sent->clear();
    co_return std::expected<void, ExportBaoError>{};
  };
  for (;;) {
    // Takes only what is ready. As long as items are at hand the loop gathers; the first gap sends
    // what is there, so the reader does not wait on a slow store for bytes already produced.
    std::optional<api::EncodedItem> ready = progress.try_next(ex);
    if (!ready) {
      // Nothing more at hand: what was gathered goes out before waiting for the export.
      auto flushed = co_await write_out(&writer, &out, &leaves);
      if (!flushed) co_return std::unexpected(flushed.error());
      auto item = co_await progress.next();
      if (!item) co_return std::unexpected(item.error());
      // The export closed without a final item. Returning success here would let serve_connection
      // finish the stream normally, and the reader would take a part for the whole.
      if (!*item) {
        co_return std::unexpected(
            ExportBaoError(ExportBaoError::Kind::MpscRecv,
                           std::make_shared<const TextCause>("export ended before its end")));
      }
      ready = std::move(**item);
    }
    auto& it = *ready;
    if (auto* s = std::get_if<api::EncodedSize>(&it)) {
      // Must come before the first progress update of this blob, which holds because the size and
      // the leaves after it are handled in the order they arrive.
      ctx.tracker.start_update(index, hash, s->size);
      // Eight bytes, lowest first: a size of 1000 (0x3E8) becomes E8 03 and six zero bytes.
      for (int i = 0; i < 8; ++i) out.small.push_back(static_cast<std::uint8_t>(s->size >> (8 * i)));
      out.bytes += 8;
      continue;
    }
    if (auto* p = std::get_if<api::BaoParent>(&it)) {
      out.small.insert(out.small.end(), p->left.begin(), p->left.end());
      out.small.insert(out.small.end(), p->right.begin(), p->right.end());
      out.bytes += 64;
      continue;
    }
    if (auto* l = std::get_if<api::BaoLeaf>(&it)) {
      std::uint64_t length = l->data.size();
      out.bytes += length;
      out.pieces.push_back(Gathered::Piece{out.small.size(), std::move(l->data)});
      leaves.push_back(Sent{length, l->offset + length});
      // Tested only after a leaf, so a write can pass the limit by part of a leaf, and parents
      // stay with the leaf that follows them. With leaves of 16 KiB the sixteenth reaches it.
      if (leaf_by_leaf || out.bytes >= kGatherBytes) {
        auto flushed = co_await write_out(&writer, &out, &leaves);
        if (!flushed) co_return std::unexpected(flushed.error());
      }
      continue;
    }
    // The end, or the export's failure: what came before it goes out first.
    auto flushed = co_await write_out(&writer, &out, &leaves);
    if (!flushed) co_return std::unexpected(flushed.error());
    if (std::holds_alternative<api::EncodedDone>(it))
      co_return std::expected<void, ExportBaoError>{};
    const auto& e = std::get<IoError>(it);
    co_return std::unexpected(ExportBaoError(ExportBaoError::Kind::ExportBaoInner, share_error(e)));
  }
}

// ---- Serving ----

// One request read under a watch. The watch stops a late read's stream outside its lock (a read
// woken by the stop may resume on that very thread and take the lock), so it holds a share of
// the stream for that.
struct WatchedRead {
  std::chrono::steady_clock::time_point until;
  std::shared_ptr<peer::RecvStream> stream;
  // Compares the deadline and the stream pointer, so reads of two streams stay distinct even when
  // they fall due at the same instant.
  bool operator==(const WatchedRead&) const = default;
};

// A class and not an alias, because the header declares the name as a class to keep the watch's
// template out of it.
class RequestWatch : public runtime::DeadlineWatch<WatchedRead> {
 public:
  using DeadlineWatch::DeadlineWatch;
};

std::shared_ptr<RequestWatch> make_request_watch() {
  // A busy connection's reads come and go within their time: its task ends at the wake that
  // finds none, so it starts about once per request time-out.
  return std::make_shared<RequestWatch>(RequestWatch::Rules{
      .deadline = [](WatchedRead& read, auto) { return read.until; },
      .late = [](WatchedRead& read) { (void)read.stream->stop(0); },  // wakes the read, which then fails
      .end = runtime::WatchEnd::AtWake,
  });
}

void stop_request_watch(RequestWatch& watch) { watch.stop(); }

namespace {

// Puts a read under the watch for its time, taking it off again when it goes. Without a watch
// it makes one of its own, stopped with it.
class ReadDeadline {
 public:
  ReadDeadline(std::shared_ptr<RequestWatch> watch, std::shared_ptr<peer::RecvStream> stream,
               std::chrono::steady_clock::duration limit, const runtime::Executor& ex)
      : own_(!watch),
        watch_(own_ ? make_request_watch() : std::move(watch)),
        read_{std::chrono::steady_clock::now() + limit, std::move(stream)} {
    watch_->add(read_, ex);
  }
  ~ReadDeadline() {
    // Also runs when the task is dropped in the middle of a read, so no entry is left behind in a
    // watch shared with other reads.
    end();
    if (own_) stop_request_watch(*watch_);
  }
  ReadDeadline(const ReadDeadline&) = delete;
  ReadDeadline& operator=(const ReadDeadline&) = delete;
  // Takes the read off the watch; true when its deadline had passed first.
  bool end() {
    // An entry that is no longer there was taken by the watch as late. `ended_` lets this run
    // once: the destructor calls end() again, and a second remove would find nothing and report a
    // read that was in time as late.
    if (!ended_) fired_ = !watch_->remove(read_);
    ended_ = true;
    return fired_;
  }

 private:
  // Has to stay the first member: members are initialised in the order of declaration, and this
  // one tests `watch` before the next moves it away.
  bool own_;
  std::shared_ptr<RequestWatch> watch_;
  WatchedRead read_;
  bool ended_ = false;
  bool fired_ = false;
};

}  // namespace

Task<void> serve_connection(peer::BiStream stream, std::uint64_t connection_id,
                            events::EventSender events, std::shared_ptr<AccessHooks> hooks,
                            ServeOptions options) {
  peer::SendStream send = std::move(stream.send);
  auto recv = std::make_shared<peer::RecvStream>(std::move(stream.recv));
  SettleGuard guard{&send};

  // Stays empty when the deadline passed; otherwise it holds the request or the reason it could
  // not be read.
  std::optional<std::expected<ProviderRequest, IoError>> read;
  {
    // The executor is taken before: GCC 12 miscopies arguments beside a co_await.
    auto ex = co_await asio::this_coro::executor;
    ReadDeadline deadline(options.requests, recv, options.request_timeout, ex);
    read = co_await read_request(*recv);
    // The watch has the last word: a request that was read in full is still dropped if its
    // deadline fired first. end() is called by hand because the result is needed before the scope
    // closes.
    if (deadline.end()) read.reset();
  }
  std::expected<ProviderRequest, IoError> request =
      read ? std::move(*read)
           : std::unexpected(IoError::custom(IoKind::Other, "the request did not arrive in time"));
  if (!request) {
    log::debug(kHandler, "unreadable request", {log::field("error", error_text(request.error()))});
    guard.reset(kRefused);
    co_return;
  }
  // Points into `request`, which lives until the coroutine ends, so answer_get can take the
  // request by reference.
  auto* get = std::get_if<GetRequest>(&*request);
  if (!get) {
    log::debug(kHandler, "refused a request that is not a get");
    guard.reset(kRefused);
    co_return;
  }
  const Hash hash = get->request.hash;
  GetDecision decision = hooks->decide_get(hash, get->single_blob);
  if (std::holds_alternative<Refuse>(decision)) {
    log::debug(kHandler, "refused a request for a blob that is not served");
    guard.reset(kRefused);
    co_return;
  }
  // A held get is still noted as demand, so the owner learns which blob is wanted, and code 2
  // tells the reader to come back.
  if (std::holds_alternative<Hold>(decision)) {
    hooks->put_demand(DemandNote{false, connection_id, hash});
    hooks->touch_activity(connection_id);
    guard.reset(kNotReady);
    co_return;
  }
  auto& serve = std::get<Serve>(decision);
  if (serve.probe) {
    bool ready = false;
    // `ready` stays false when the probe has no pool or no check, and also when the call on the
    // pool fails: a probe without a clear yes holds the get.
    if (serve.probe->pool && serve.probe->check) {
      // The closure owns the check and a copy of the hash, as it runs on a thread of the pool and
      // not in this coroutine.
      auto probe_call = [check = std::move(serve.probe->check), hash] { return check(hash); };
      auto checked = co_await runtime::spawn_blocking(*serve.probe->pool, std::move(probe_call));
      ready = checked && *checked;
    }
    if (!ready) {
      // The note tells the final answer: a get the probe holds is a held get.
      serve.mark.reset();
      hooks->put_demand(DemandNote{false, connection_id, hash});
      hooks->touch_activity(connection_id);
      guard.reset(kNotReady);
      co_return;
    }
  }
  // Reached only once the blob is really going to be sent, so a get leaves one note: servable
  // here, or not servable on the held paths above.
  hooks->put_demand(DemandNote{true, connection_id, hash});
  hooks->activity_start_transfer(connection_id);
  auto answered =
      co_await answer_get(send, guard, get->request, serve.store, connection_id, events, options);
  if (!answered)
    log::debug(kHandler, "a transfer ended early",
               {log::field("error", error_text(*answered.error()))});
  // Done for a failed transfer as well, to pair with the start above; answer_get reports failure
  // as a value and the code runs on.
  hooks->activity_end_transfer(connection_id);
  serve.mark.reset();
  guard.finish();
}

Task<void> serve_peer_connection(peer::Connection connection, events::EventSender events,
                                 std::shared_ptr<AccessHooks> hooks, ServeOptions options) {
  std::uint64_t connection_id = connection.id();
  (void)co_await events.announce_connection(connection_id, connection.remote_node_id());
  auto executor = co_await asio::this_coro::executor;
  // Replaces any watch the caller put in the options. Each stream's task gets a copy of the
  // options and with it a share of this one watch.
  options.requests = make_request_watch();
  for (;;) {
    auto bi = co_await connection.accept_bi();
    if (!bi) break;
    // Everything is passed by value, because the task is detached: the loop goes on to the next
    // stream without waiting for it, and the task may outlast this function.
    auto task = serve_connection(std::move(*bi), connection_id, events, hooks, options);
    asio::co_spawn(executor, std::move(task), asio::detached);
  }
  stop_request_watch(*options.requests);
  (void)events.announce_closed(connection_id);
}

}  // namespace brennoak::blobs::provider
