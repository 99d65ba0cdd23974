// Provider events: what the blob provider tells an event handler about the connections and
// requests it serves, and the handler's answers. An EventMask picks, per kind of event, nothing,
// a notice, or a question whose answer is obeyed. Events travel on one bounded in-process
// channel; each announced request gets its own bounded update channel for its transfer updates.
//
// A slow or absent handler never holds serving up: notices, transfer updates and the closing
// notice are offered without waiting and dropped when there is no room. Only questions (the
// Intercept modes and throttle asks) wait, for their answer. EventSender and its copies may be
// used from any task; a TransferTracker belongs to the request's task.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "blobs/api/errors.h"
#include "blobs/hash/hash.h"
#include "blobs/util/chunk_set.h"
#include "blobs/util/item_channel.h"
#include "blobs/util/range_request.h"
#include "platform/peer/peer.h"
#include "platform/runtime/channel.h"

namespace brennoak::blobs::provider::events {

enum class ConnectionMode : std::uint8_t { None = 0, Notify = 1, Intercept = 2 };
enum class RequestMode : std::uint8_t {
  None = 0,
  Notify = 1,
  Intercept = 2,
  NotifyLog = 3,
  InterceptLog = 4,
  Disabled = 5,
};
enum class ThrottleMode : std::uint8_t { None = 0, Intercept = 1 };

struct EventMask {
  ConnectionMode connected = ConnectionMode::None;
  RequestMode get = RequestMode::None;
  RequestMode get_many = RequestMode::None;
  RequestMode push = RequestMode::None;
  ConnectionMode observe = ConnectionMode::None;
  ThrottleMode throttle = ThrottleMode::None;
  bool operator==(const EventMask&) const = default;
  std::string debug_string() const;
};

enum class RefusalReason : std::uint8_t { Limit = 0, Permission = 1 };
// The answer to a question: allowed, or refused for a reason.
using EventAnswer = std::expected<void, RefusalReason>;

struct TransferTally {
  std::uint64_t payload_bytes_written = 0;
  std::uint64_t other_bytes_written = 0;
  std::uint64_t bytes_read = 0;
  std::chrono::nanoseconds elapsed{0};
  bool operator==(const TransferTally&) const = default;
};

struct TransferStarted {
  std::uint64_t index = 0;
  Hash hash;
  std::uint64_t size = 0;
};
struct TransferProgress {
  std::uint64_t end_offset = 0;
  // Leaf bytes written by this request so far. Counting by differences of this value stays
  // right for ranged and resumed requests and when an update was dropped.
  std::uint64_t payload_bytes_written = 0;
};
struct TransferCompleted {
  TransferTally tally;
};
struct TransferAborted {
  TransferTally tally;
};
using TransferUpdate =
    std::variant<TransferStarted, TransferProgress, TransferCompleted, TransferAborted>;

// The request copies carried in request events.
struct GetManyRequest {
  std::vector<Hash> hashes;
  OffsetRanges ranges;
};
struct ObserveRequest {
  Hash hash;
  ChunkSet ranges;
};

template <int Kind, class R>
struct RequestAsk {
  std::uint64_t connection_id = 0;
  std::uint64_t request_id = 0;
  R request;
  runtime::OneshotSender<EventAnswer> answer;
  ItemReceiver<TransferUpdate> updates;
};
template <int Kind, class R>
struct RequestNotice {
  std::uint64_t connection_id = 0;
  std::uint64_t request_id = 0;
  R request;
  ItemReceiver<TransferUpdate> updates;
};

struct Connected {
  std::uint64_t connection_id = 0;
  std::optional<peer::NodeId> node_id;
  runtime::OneshotSender<EventAnswer> answer;
};
struct ConnectedNotice {
  std::uint64_t connection_id = 0;
  std::optional<peer::NodeId> node_id;
};
struct Closed {
  std::uint64_t connection_id = 0;
};
using Get = RequestAsk<3, RangeRequest>;
using GetNotice = RequestNotice<4, RangeRequest>;
using GetMany = RequestAsk<5, GetManyRequest>;
using GetManyNotice = RequestNotice<6, GetManyRequest>;
using Push = RequestAsk<7, RangeRequest>;
using PushNotice = RequestNotice<8, RangeRequest>;
using Observe = RequestAsk<9, ObserveRequest>;
using ObserveNotice = RequestNotice<10, ObserveRequest>;
struct ThrottleAsk {
  std::uint64_t connection_id = 0;
  std::uint64_t request_id = 0;
  std::uint64_t size = 0;
  runtime::OneshotSender<EventAnswer> answer;
};

// The messages of the event channel, in their fixed kind order (0 to 11).
using ProviderEvent =
    std::variant<Connected, ConnectedNotice, Closed, Get, GetNotice, GetMany, GetManyNotice, Push,
                 PushNotice, Observe, ObserveNotice, ThrottleAsk>;

// The capacity of a request's update channel.
inline constexpr std::size_t kUpdateChannelSize = 32;
// Room kept free on an update channel for the start of a further blob and the final update, so
// that dropping progress is the only loss a slow handler causes.
inline constexpr std::size_t kUpdateReserve = 2;

enum class RequestKind : std::uint8_t { Get, GetMany, Push, Observe };
using AnyRequest = std::variant<RangeRequest, GetManyRequest, ObserveRequest>;

class TransferTracker {
 public:
  enum class Updates : std::uint8_t { None, Sent, Held };

  TransferTracker() = default;
  TransferTracker(Updates mode, std::optional<ItemSender<TransferUpdate>> tx,
                  std::optional<runtime::Sender<ProviderEvent>> throttle,
                  std::uint64_t connection_id, std::uint64_t request_id)
      : mode_(mode),
        tx_(std::move(tx)),
        throttle_(std::move(throttle)),
        connection_id_(connection_id),
        request_id_(request_id) {}

  Updates updates() const { return mode_; }
  bool has_throttle() const { return throttle_.has_value(); }

  // Offers Start; dropped when there is no room.
  void start_update(std::uint64_t index, const Hash& hash, std::uint64_t size);
  // After a leaf of `length` bytes ending at `end_offset` was written: offers Advance (dropped
  // when the channel is nearly full; Internal when it is closed), then asks the throttle when
  // one is set.
  runtime::Task<std::expected<void, api::ProgressError>> progress_update(
      std::uint64_t length, std::uint64_t end_offset, std::uint64_t payload_total);
  void finish_update(const TransferTally& tally);
  void abort_update(const TransferTally& tally);

 private:
  Updates mode_ = Updates::None;
  std::optional<ItemSender<TransferUpdate>> tx_;
  std::optional<runtime::Sender<ProviderEvent>> throttle_;
  std::uint64_t connection_id_ = 0;
  std::uint64_t request_id_ = 0;
};

class EventSender {
 public:
  // Sends nothing; refuses only Disabled requests.
  explicit EventSender(EventMask mask = {}) : mask_(mask) {}
  EventSender(runtime::Sender<ProviderEvent> inner, EventMask mask)
      : inner_(std::move(inner)), mask_(mask) {}

  const EventMask& mask() const { return mask_; }
  bool has_client() const { return inner_.has_value(); }

  runtime::Task<std::expected<void, api::ProgressError>> announce_connection(
      std::uint64_t connection_id, std::optional<peer::NodeId> node_id);
  // Offered whatever the mask says, when there is a client.
  std::expected<void, api::ProgressError> announce_closed(std::uint64_t connection_id);
  runtime::Task<std::expected<TransferTracker, api::ProgressError>> announce_request(
      RequestKind kind, AnyRequest request, std::uint64_t connection_id, std::uint64_t request_id);
  // "EventSender { mask: EventMask { … }, inner: Some(blobs::provider::events::ProviderProto) }"
  std::string debug_string() const;

 private:
  std::optional<runtime::Sender<ProviderEvent>> inner_;
  EventMask mask_;
};

// The reset code of a ProgressError: Limit 2, Permission 1, Internal 3.
std::uint64_t progress_error_code(const api::ProgressError& error);

}  // namespace brennoak::blobs::provider::events
