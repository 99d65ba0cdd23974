/*
 * Turns connections, requests and transfer steps into events for a handler, as the mask directs,
 * and turns the handler's answers into success or a ProgressError. Notices are offered with
 * try_send, while questions carry a oneshot sender and suspend the caller until it is answered.
 * announce_request comes first for a request: it creates the update channel, puts the receiving
 * end in the event and returns a tracker holding the sending end. The tracker then reports the
 * transfer on that channel and sends throttle asks over the shared event channel.
 */
#include "blobs/provider/events/events.h"

#include "platform/log/log.h"

namespace brennoak::blobs::provider::events {

namespace {

using api::ProgressError;
using runtime::Task;
constexpr std::string_view kTarget = "blobs::provider::events";

ProgressError internal(std::string why) {
  return ProgressError(ProgressError::Kind::Internal,
                       std::make_shared<const TextCause>(std::move(why)));
}

ProgressError refusal(RefusalReason reason) {
  return ProgressError(reason == RefusalReason::Limit ? ProgressError::Kind::Limit
                                                      : ProgressError::Kind::Permission);
}

// A question ends in one of three ways: allowed, refused with a reason, or Internal when no answer
// can arrive any more. An unanswered question therefore never counts as consent. The receiver is
// taken by reference, so it must outlive this task; callers keep it in their own frame while they
// await.
Task<std::expected<void, ProgressError>> await_answer(runtime::OneshotReceiver<EventAnswer>& rx) {
  auto answer = co_await rx.recv();
  if (!answer) co_return std::unexpected(internal("Sender closed"));
  if (!*answer) co_return std::unexpected(refusal(answer->error()));
  co_return std::expected<void, ProgressError>{};
}

// Sends an event, waiting for room (used only by questions, whose answer is awaited anyway).
Task<std::expected<void, ProgressError>> send_event(runtime::Sender<ProviderEvent>& tx,
                                                    ProviderEvent event) {
  auto sent = co_await tx.send(std::move(event));
  if (!sent) co_return std::unexpected(internal("Receiver closed"));
  co_return std::expected<void, ProgressError>{};
}

const char* mode_name(ConnectionMode m) {
  switch (m) {
    case ConnectionMode::None:
      return "None";
    case ConnectionMode::Notify:
      return "Notify";
    case ConnectionMode::Intercept:
      return "Intercept";
  }
  return "?";
}
const char* mode_name(RequestMode m) {
  switch (m) {
    case RequestMode::None:
      return "None";
    case RequestMode::Notify:
      return "Notify";
    case RequestMode::Intercept:
      return "Intercept";
    case RequestMode::NotifyLog:
      return "NotifyLog";
    case RequestMode::InterceptLog:
      return "InterceptLog";
    case RequestMode::Disabled:
      return "Disabled";
  }
  return "?";
}

// K cannot be deduced and must be given at the call. It keeps the event types apart: Get and Push
// both carry a RangeRequest, and without K they would be one type, which the variant could not
// tell apart.
template <int K, class R>
ProviderEvent make_ask(std::uint64_t cid, std::uint64_t rid, R request,
                       runtime::OneshotSender<EventAnswer> answer,
                       ItemReceiver<TransferUpdate> updates) {
  RequestAsk<K, R> ask{cid, rid, std::move(request), std::move(answer), std::move(updates)};
  return ProviderEvent(std::move(ask));
}
template <int K, class R>
ProviderEvent make_notice(std::uint64_t cid, std::uint64_t rid, R request,
                          ItemReceiver<TransferUpdate> updates) {
  RequestNotice<K, R> notice{cid, rid, std::move(request), std::move(updates)};
  return ProviderEvent(std::move(notice));
}

// The request must hold the alternative that belongs to the kind, or std::get throws. The numbers
// must agree with the aliases of the event types: make_ask<7> in the Get case would still compile,
// but the handler would see a Push.
ProviderEvent ask_event(RequestKind kind, AnyRequest request, std::uint64_t cid, std::uint64_t rid,
                        runtime::OneshotSender<EventAnswer> answer,
                        ItemReceiver<TransferUpdate> updates) {
  switch (kind) {
    case RequestKind::Get:
      return make_ask<3>(cid, rid, std::get<RangeRequest>(std::move(request)), std::move(answer),
                         std::move(updates));
    case RequestKind::GetMany:
      return make_ask<5>(cid, rid, std::get<GetManyRequest>(std::move(request)), std::move(answer),
                         std::move(updates));
    case RequestKind::Push:
      return make_ask<7>(cid, rid, std::get<RangeRequest>(std::move(request)), std::move(answer),
                         std::move(updates));
    case RequestKind::Observe:
      return make_ask<9>(cid, rid, std::get<ObserveRequest>(std::move(request)), std::move(answer),
                         std::move(updates));
  }
  // Each enumerator returns above, so only a value outside the enum gets here.
  std::abort();
}

// The counterpart of ask_event for requests that need no answer. Its numbers are the even ones,
// each one above the matching question.
ProviderEvent notice_event(RequestKind kind, AnyRequest request, std::uint64_t cid,
                           std::uint64_t rid, ItemReceiver<TransferUpdate> updates) {
  switch (kind) {
    case RequestKind::Get:
      return make_notice<4>(cid, rid, std::get<RangeRequest>(std::move(request)),
                            std::move(updates));
    case RequestKind::GetMany:
      return make_notice<6>(cid, rid, std::get<GetManyRequest>(std::move(request)),
                            std::move(updates));
    case RequestKind::Push:
      return make_notice<8>(cid, rid, std::get<RangeRequest>(std::move(request)),
                            std::move(updates));
    case RequestKind::Observe:
      return make_notice<10>(cid, rid, std::get<ObserveRequest>(std::move(request)),
                             std::move(updates));
  }
  std::abort();
}

}  // namespace

std::string EventMask::debug_string() const {
  return std::string("EventMask { connected: ") + mode_name(connected) +
         ", get: " + mode_name(get) + ", get_many: " + mode_name(get_many) +
         ", push: " + mode_name(push) + ", observe: " + mode_name(observe) +
         ", throttle: " + (throttle == ThrottleMode::Intercept ? "Intercept" : "None") + " }";
}

// Prints only whether a client is set; the inner text is fixed and tells nothing about the
// channel's state.
std::string EventSender::debug_string() const {
  return "EventSender { mask: " + mask_.debug_string() +
         ", inner: " + (inner_ ? "Some(blobs::provider::events::ProviderProto)" : "None") + " }";
}

std::uint64_t progress_error_code(const api::ProgressError& error) {
  switch (error.kind()) {
    case ProgressError::Kind::Limit:
      return 2;
    case ProgressError::Kind::Permission:
      return 1;
    case ProgressError::Kind::Internal:
      return 3;
  }
  // A kind outside the enum is reported with the same code as Internal.
  return 3;
}

Task<std::expected<void, ProgressError>> EventSender::announce_connection(
    std::uint64_t connection_id, std::optional<peer::NodeId> node_id) {
  if (!inner_ || mask_.connected == ConnectionMode::None)
    co_return std::expected<void, ProgressError>{};
  if (mask_.connected == ConnectionMode::Notify) {
    ConnectedNotice notice{connection_id, node_id};
    auto r = inner_->try_send(ProviderEvent(std::move(notice)));
    // A full channel is not an error: the notice is lost and the connection goes ahead. Only a
    // closed channel is reported.
    if (!r && r.error().kind == runtime::TrySendFailure::Closed)
      co_return std::unexpected(internal("Receiver closed"));
    co_return std::expected<void, ProgressError>{};
  }
  // The sending half travels inside the event and the receiving half stays in this frame, so the
  // answer reaches this call alone.
  auto [tx, rx] = runtime::oneshot<EventAnswer>();
  ProviderEvent ask(Connected{connection_id, node_id, std::move(tx)});
  auto sent = co_await send_event(*inner_, std::move(ask));
  if (!sent) co_return std::unexpected(sent.error());
  co_return co_await await_answer(rx);
}

// Does not suspend. With no client, or with a full channel, it still returns success.
std::expected<void, ProgressError> EventSender::announce_closed(std::uint64_t connection_id) {
  if (!inner_) return {};
  auto r = inner_->try_send(ProviderEvent(Closed{connection_id}));
  if (!r && r.error().kind == runtime::TrySendFailure::Closed)
    return std::unexpected(internal("Receiver closed"));
  return {};
}

Task<std::expected<TransferTracker, ProgressError>> EventSender::announce_request(
    RequestKind kind, AnyRequest request, std::uint64_t connection_id, std::uint64_t request_id) {
  RequestMode mode = mask_.get;
  if (kind == RequestKind::GetMany) mode = mask_.get_many;
  if (kind == RequestKind::Push) mode = mask_.push;
  // The cast relies on None, Notify and Intercept being 0, 1 and 2 in both enums; renumbering
  // either one would silently select another mode.
  if (kind == RequestKind::Observe) {
    // Observing has a connection-like mode: Notify and Intercept without transfer updates.
    mode = static_cast<RequestMode>(mask_.observe);
  }
  // This must come before the client check, so that a sender with no client still refuses disabled
  // requests.
  if (mode == RequestMode::Disabled)
    co_return std::unexpected(ProgressError(ProgressError::Kind::Permission));
  // The default tracker has neither updates nor a throttle, so a request in mode None is not
  // throttled even when the mask sets throttle to Intercept.
  if (!inner_ || mode == RequestMode::None) co_return TransferTracker();

  // Throttle asks use a copy of the event sender, so they share the channel and its capacity with
  // all other events.
  std::optional<runtime::Sender<ProviderEvent>> throttle;
  if (mask_.throttle == ThrottleMode::Intercept) throttle = *inner_;
  auto [utx, urx] = item_channel<TransferUpdate>(kUpdateChannelSize);
  // In the modes without Log the tracker is Held: it keeps the sending half for as long as it
  // lives but sends nothing through it.
  bool log_updates = mode == RequestMode::NotifyLog || mode == RequestMode::InterceptLog;
  auto updates = log_updates ? TransferTracker::Updates::Sent : TransferTracker::Updates::Held;

  if (mode == RequestMode::Notify || mode == RequestMode::NotifyLog) {
    auto event = notice_event(kind, std::move(request), connection_id, request_id, std::move(urx));
    auto r = inner_->try_send(std::move(event));
    if (!r) {
      if (r.error().kind == runtime::TrySendFailure::Closed)
        co_return std::unexpected(internal("Receiver closed"));
      // A handler that does not keep up misses this request; the request is served anyway.
      log::debug(
          kTarget, "event channel full, request not announced",
          {log::field("connection_id", connection_id), log::field("request_id", request_id)});
      // The handler did not get the update receiver, so the tracker has no sender. It keeps the
      // throttle, which works without updates.
      co_return TransferTracker(TransferTracker::Updates::None, std::nullopt, std::move(throttle),
                                connection_id, request_id);
    }
    co_return TransferTracker(updates, std::move(utx), std::move(throttle), connection_id,
                              request_id);
  }
  // The tracker is built only after the handler allows the request. On a refusal, or if the event
  // channel is closed, the caller gets the error and the sending half goes away with this frame.
  auto [atx, arx] = runtime::oneshot<EventAnswer>();
  auto event = ask_event(kind, std::move(request), connection_id, request_id, std::move(atx),
                         std::move(urx));
  auto sent = co_await send_event(*inner_, std::move(event));
  if (!sent) co_return std::unexpected(sent.error());
  auto answer = co_await await_answer(arx);
  if (!answer) co_return std::unexpected(answer.error());
  co_return TransferTracker(updates, std::move(utx), std::move(throttle), connection_id,
                            request_id);
}

// The send result is ignored, so a closed channel goes unnoticed here and is first reported by the
// next progress_update.
void TransferTracker::start_update(std::uint64_t index, const Hash& hash, std::uint64_t size) {
  if (mode_ != Updates::Sent || !tx_) return;
  (void)tx_->try_send(TransferUpdate(TransferStarted{index, hash, size}));
}

Task<std::expected<void, ProgressError>> TransferTracker::progress_update(
    std::uint64_t length, std::uint64_t end_offset, std::uint64_t payload_total) {
  if (mode_ == Updates::Sent && tx_) {
    // Checked apart from the send, because a nearly full channel skips the send and its closing
    // would then go unseen.
    if (tx_->is_closed()) co_return std::unexpected(internal("Receiver closed"));
    // Sending needs at least three free slots, so two remain afterwards. On a 32-slot channel that
    // nobody reads, progress stops once 30 slots are taken.
    if (tx_->available() > kUpdateReserve) {
      auto r = tx_->try_send(TransferUpdate(TransferProgress{end_offset, payload_total}));
      // The channel can still close between the check above and the send. A full channel is
      // ignored, as later updates carry newer totals.
      if (!r && r.error().kind == runtime::TrySendFailure::Closed) {
        co_return std::unexpected(internal("Receiver closed"));
      }
    }
  }
  // Runs whatever the update mode is. The ask carries the size of this leaf, not the running
  // total, and the caller waits until it is answered, so a slow answer slows the transfer.
  if (throttle_) {
    auto [atx, arx] = runtime::oneshot<EventAnswer>();
    ProviderEvent ask(ThrottleAsk{connection_id_, request_id_, length, std::move(atx)});
    auto sent = co_await send_event(*throttle_, std::move(ask));
    if (!sent) co_return std::unexpected(sent.error());
    co_return co_await await_answer(arx);
  }
  co_return std::expected<void, ProgressError>{};
}

// The slots that progress_update leaves free make room for this last update. It is still only
// offered, and a full or closed channel drops it silently.
void TransferTracker::finish_update(const TransferTally& tally) {
  if (mode_ != Updates::Sent || !tx_) return;
  (void)tx_->try_send(TransferUpdate(TransferCompleted{tally}));
}

// Takes the same path as finish_update, so the handler tells the two endings apart by the type of
// the update.
void TransferTracker::abort_update(const TransferTally& tally) {
  if (mode_ != Updates::Sent || !tx_) return;
  (void)tx_->try_send(TransferUpdate(TransferAborted{tally}));
}

}  // namespace brennoak::blobs::provider::events
