// The blob provider of the get protocol "/peer-bytes/4": one task per request stream reads one
// request, lets the owner's access hooks decide about it, and answers with the verified stream of
// the blob or resets the stream with an application code (1 refused, 2 not ready, ask again
// later, 3 the owner failed).
//
// Everything a peer sends is bounded: the request is read into a buffer grown with what arrives,
// never beyond 1 MiB, under a deadline; decoded offsets and boundaries are checked for overflow.
// A task that is dropped part-way resets its stream, so a reader never takes a cut-off stream
// for a whole one. Tasks run on the async runtime; hooks must be callable from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "blobs/api/errors.h"
#include "blobs/api/proto.h"
#include "blobs/provider/events/events.h"
#include "blobs/util/io_error.h"
#include "blobs/util/range_request.h"
#include "platform/peer/peer.h"
#include "platform/runtime/runtime.h"

namespace brennoak::blobs::provider {

inline constexpr const char* kAlpn = "/peer-bytes/4";
inline constexpr std::size_t kMaxRequestBody = 1024 * 1024;

// Stream reset codes.
inline constexpr std::uint64_t kRefused = 1;
inline constexpr std::uint64_t kNotReady = 2;
inline constexpr std::uint64_t kOwnerFailed = 3;

// ---- Requests ----

struct GetRequest {
  RangeRequest request;
  // Exactly two entries on the wire, (0, ranges) and (1, nothing): the root blob alone.
  bool single_blob = false;
};
struct PushRequest {
  RangeRequest request;
};
using ProviderRequest =
    std::variant<GetRequest, events::ObserveRequest, PushRequest, events::GetManyRequest>;

// Decodes a request body after its kind byte (0 get, 1 observe, 8 push, 9 get-many); the
// InvalidData error names what is wrong.
std::expected<ProviderRequest, IoError> decode_request(std::uint8_t kind,
                                                       std::span<const std::uint8_t> body);

// The length prefix of a push request (a varint of at most 10 bytes), fed one byte at a time:
// the length once its last byte came, none while more are needed, InvalidData when it does not
// fit 64 bits or is above kMaxRequestBody.
class PushLength {
 public:
  std::expected<std::optional<std::uint64_t>, IoError> feed(std::uint8_t byte);

 private:
  std::uint64_t length_ = 0;
  int count_ = 0;
};

// Reads one request from the stream (without a deadline; serve_connection adds one).
runtime::Task<std::expected<ProviderRequest, IoError>> read_request(peer::RecvStream& stream);

// ---- The owner's access hooks ----

// Held while a served request runs; giving it back (destroying it) tells the owner the store is
// no longer busy with it.
class InFlightMark {
 public:
  virtual ~InFlightMark() = default;
};

// The last readiness check before sending: may block, so it runs on `pool`.
struct ReadinessProbe {
  std::function<bool(const Hash&)> check;
  runtime::BlockingPool* pool = nullptr;
};

struct Serve {
  api::Store store;
  std::optional<ReadinessProbe> probe;
  std::unique_ptr<InFlightMark> mark;
};
struct Hold {};
struct Refuse {};
using GetDecision = std::variant<Serve, Hold, Refuse>;

struct DemandNote {
  bool servable = false;
  std::uint64_t connection_id = 0;
  Hash hash;
};

// What the owner decides and counts. Calls must not wait: they are made between stream reads.
class AccessHooks {
 public:
  virtual ~AccessHooks() = default;
  virtual GetDecision decide_get(const Hash& hash, bool single_blob) = 0;
  // Never waits; dropped when nobody listens.
  virtual void put_demand(DemandNote note) = 0;
  virtual void touch_activity(std::uint64_t connection_id) = 0;
  virtual void activity_start_transfer(std::uint64_t connection_id) = 0;
  virtual void activity_end_transfer(std::uint64_t connection_id) = 0;
};

// The hooks of a plain server: every get is served from `store`, nothing is counted.
std::shared_ptr<AccessHooks> serve_everything(api::Store store);

// ---- Sending ----

struct TransferContext {
  events::TransferTracker tracker;
  std::chrono::steady_clock::time_point started;
  std::uint64_t bytes_read = 0;
  std::uint64_t payload_bytes_written = 0;
  std::uint64_t other_bytes_written = 0;
  events::TransferTally tally() const;
};

// A write the reader takes none of for this long ends the transfer: its stream is reset with
// code 2 (ask again later) and what it buffered is let go.
inline constexpr std::chrono::seconds kStallTimeout{30};
// How a stall ends an export: TimedOut "the reader took nothing for too long". A store whose
// export gives up on its reader sends it as its last item, and is answered the same way.
IoError stalled_error();

struct TransferWriter {
  peer::SendStream* stream = nullptr;
  TransferContext context;
  std::chrono::steady_clock::duration stall_timeout = kStallTimeout;
  // Who asked, passed to the store's exports (api::ExportBaoRequest::holder).
  std::uint64_t holder = 0;
};

// Writes the verified stream of `ranges` of the blob onto the writer's stream, exactly as the
// store's export produces it, counting what was written. An export that ends without its done
// item is a failure (MpscRecv): a stream cut short is never passed off as complete.
runtime::Task<std::expected<void, api::ExportBaoError>> send_blob(api::Store store,
                                                                  std::uint64_t index, Hash hash,
                                                                  ChunkSet ranges,
                                                                  TransferWriter& writer);

// The reset code for a failed send: 2 or 1 for a provider-event Limit or Permission, 2 for a
// store's stalled_error, else 3.
std::uint64_t export_error_code(const api::ExportBaoError& error);

// ---- Serving ----

// The request reads of one connection under one timer: a request that is read in time costs an
// entry in a list, not a timer and a race of its own. A read still going at its deadline has its
// stream stopped, which ends the read. The watch's task runs while reads come and ends when it
// finds none at its wake; stop_request_watch ends it at once.
class RequestWatch;
std::shared_ptr<RequestWatch> make_request_watch();
void stop_request_watch(RequestWatch& watch);

struct ServeOptions {
  // A reader that has not sent its whole request by then is reset with code 1.
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(10);
  // See TransferWriter.
  std::chrono::steady_clock::duration stall_timeout = kStallTimeout;
  std::uint64_t holder = 0;
  // The connection's watch of request deadlines; a request served without one watches its own.
  std::shared_ptr<RequestWatch> requests = nullptr;
};

// Serves one request stream to its end: no result, every failure is logged and, where it
// applies, the send side is reset with its code.
runtime::Task<void> serve_connection(peer::BiStream stream, std::uint64_t connection_id,
                                     events::EventSender events, std::shared_ptr<AccessHooks> hooks,
                                     ServeOptions options = {});

// Serves every request stream of one connection, each in a task of its own, until the
// connection ends; announces the connection and its end to the events.
runtime::Task<void> serve_peer_connection(peer::Connection connection, events::EventSender events,
                                          std::shared_ptr<AccessHooks> hooks,
                                          ServeOptions options = {});

}  // namespace brennoak::blobs::provider
