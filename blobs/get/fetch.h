// Fetching a content from a peer into a store over the blob get protocol: work out what the
// store lacks, ask the peer for exactly that on one bidirectional stream, verify every parent
// and leaf as it arrives and hand them to the store's ImportBao. The caller reads a FetchProgress;
// reading drives the fetch, dropping it stops the fetch.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "blobs/api/proto.h"
#include "blobs/get/get_error.h"
#include "blobs/util/range_request.h"
#include "platform/peer/peer.h"
#include "platform/runtime/channel.h"

namespace brennoak::blobs::get {

inline constexpr const char* kGetAlpn = "/peer-bytes/4";
inline constexpr std::size_t kMaxRequestSize = 1024 * 1024;
inline constexpr std::size_t kEventQueueSize = 64;
// A blob up to this size that arrives whole in one get can be handed back beside the stats.
inline constexpr std::uint64_t kWholeBlobMax = 16 * 1024;

struct RequestCounters {
  std::uint64_t payload_bytes_written = 0;
  std::uint64_t other_bytes_written = 0;
  std::uint64_t payload_bytes_read = 0;
  std::uint64_t other_bytes_read = 0;
  bool operator==(const RequestCounters&) const = default;
  std::string debug_string() const;
};

struct Stats {
  RequestCounters counters;
  std::chrono::nanoseconds elapsed{0};
  std::string debug_string() const;
};

struct FetchProgressEvent {
  std::uint64_t payload_bytes_read = 0;
  // The size the peer announced for the blob being read; proven only once its last chunk has
  // verified, but a peer that lies about it fails verification before the end.
  std::uint64_t announced_size = 0;
};
struct FetchDone {
  Stats stats;
  // The blob itself, when the get was asked to keep it and it arrived whole (get_into_store).
  std::optional<Bytes> blob = std::nullopt;
};
struct FetchFailed {
  GetError error;
};
using FetchEvent = std::variant<FetchProgressEvent, FetchDone, FetchFailed>;

// The event stream of one fetch: progress events, then one Done or Failed. The fetch starts on
// the first next() and stops when the stream is dropped.
class FetchProgress {
 public:
  FetchProgress(api::Store store, peer::Connection connection, HashAndFormat content);
  FetchProgress(FetchProgress&&) noexcept;
  FetchProgress& operator=(FetchProgress&&) noexcept;
  ~FetchProgress();

  // The next event; none after the final one.
  runtime::Task<std::optional<FetchEvent>> next();
  // Reads to the end: the stats, or the error (LocalFailure "the transfer ended early" when the
  // stream ends without either).
  runtime::Task<std::expected<Stats, GetError>> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

FetchProgress fetch_content(api::Store store, peer::Connection connection, HashAndFormat content);

// Answers whether a blob of the announced size may be taken at all.
using SizeAllowed = std::function<bool(std::uint64_t announced)>;

// Runs one get request on the connection, writing what arrives into the store; `progress`
// (optional) gets the events. With `whole`, a requested blob of at most kWholeBlobMax bytes
// that arrived whole is also copied there, verified, so the caller need not read it back. With
// `size_allowed`, a blob announced at a size it refuses fails at its size header, before any of
// it reaches the store. With `held`, true when the store's import of the requested blob answered
// that it now holds it whole; false when it did not say so.
runtime::Task<std::expected<Stats, GetError>> get_into_store(
    peer::Connection connection, RangeRequest request, api::Store store,
    std::optional<runtime::Sender<FetchEvent>> progress, std::optional<Bytes>* whole = nullptr,
    SizeAllowed size_allowed = {}, bool* held = nullptr);

// Told of each verified item before it goes to the store, with what a progress event would
// carry. Answers to read on (none), a wait to finish first (the get reads nothing meanwhile), or
// an error that ends the get.
using OnItem = std::function<std::expected<std::optional<runtime::Task<void>>, GetError>(const FetchProgressEvent&)>;

// As above, with each item told to `on_item` on the get's own task in place of progress events:
// nothing is queued or handed to another task.
runtime::Task<std::expected<Stats, GetError>> get_into_store(peer::Connection connection, RangeRequest request,
                                                            api::Store store, OnItem on_item,
                                                            std::optional<Bytes>* whole = nullptr,
                                                            SizeAllowed size_allowed = {}, bool* held = nullptr);

}  // namespace brennoak::blobs::get
