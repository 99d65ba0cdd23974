// The receiver's client of one vorle's owner. A Fetcher owns a peer endpoint that only dials
// and the batch stores of its download (batches.h); start_fetcher connects it to the owner on
// the blob get protocol, giving a FetchConnection whose small tasks follow the connection's
// network paths. Blobs are fetched on that connection into the open batch; records and reports
// dial the owner anew for each exchange (record_fetch.h, report_send.h).
//
// Calling order: make the fetcher once; then any number of start_fetcher, fetches, batch
// operations and close_fetch_connection; close_fetcher at the end. All of them run on tasks of
// the runtime the fetcher was made with, which must outlive it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "blobs/get/get_error.h"
#include "blobs/hash/hash.h"
#include "blobs/util/bytes.h"
#include "core/errors/receive_errors.h"
#include "core/transport/peer/mod.h"
#include "core/ids/ids.h"
#include "core/manifest/record.h"
#include "core/ticket/ticket.h"
#include "core/transport/peer/batches.h"
#include "core/transport/peer/record_fetch.h"
#include "platform/peer/peer.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task_handle.h"
#include "platform/runtime/watch.h"

namespace brennoak::core::transport::peer {

// A get gives up when nothing comes from the owner on its connection for this long (outside the
// caller's own pauses): a get the owner has not taken up yet, while it sends the others, waits.
inline constexpr std::chrono::milliseconds kGetSilenceLimit{60'000};

struct FetchTimeouts {
  std::chrono::milliseconds exchange = kExchangeTimeLimit;
  std::chrono::milliseconds get_silence = kGetSilenceLimit;
};

enum class SelectedRoute : std::uint8_t { Direct = 0, Relayed = 1, Unknown = 2 };
enum class RouteKind : std::uint8_t { Relay = 0, Direct = 1, Other = 2 };

// One network path the connection has opened, under its debug key "PathId(n)".
struct PathEntry {
  RouteKind kind = RouteKind::Direct;
  std::uint64_t detail = 0;  // as the path-opened event carries it
  std::uint64_t bytes = 0;   // the highest figure of bytes received seen on it
};

using PathMap = std::map<std::string, PathEntry>;

struct SharedPaths {
  std::mutex mutex;
  PathMap paths;
};

struct PathTotals {
  std::uint64_t total_direct = 0;  // direct and other paths
  std::uint64_t total_relay = 0;
  std::uint64_t total_other = 0;   // a part of total_direct
  bool operator==(const PathTotals&) const = default;
};

struct Fetcher {
  Batches batches;
  std::string relay_text;
  net::Endpoint endpoint;  // accepts no protocol: it only dials
  std::shared_ptr<SharedProbe> local_network;
  runtime::Runtime* rt = nullptr;
  FetchTimeouts timeouts;
};

// The silence watch of one connection's gets (fetcher.cc).
struct GetWatch;
std::shared_ptr<GetWatch> make_get_watch();

struct FetchConnection {
  Batches batches;  // the fetcher's slot, shared
  net::Connection connection;
  net::Endpoint endpoint;
  // Written only by the connection task.
  runtime::WatchReceiver<SelectedRoute> selected_route;
  runtime::TaskHandle connection_task;
  std::shared_ptr<SharedPaths> paths;
  // 1 while the system declines this program's access to the local network for the connection;
  // kept by the local-network watch.
  runtime::WatchReceiver<std::uint8_t> local_network_state;
  runtime::TaskHandle local_network_task;
  net::EndpointAddr owner;
  FetchTimeouts timeouts;
  // When the connection's gets last heard from the owner (steady clock, nanoseconds).
  std::shared_ptr<std::atomic<std::int64_t>> heard = std::make_shared<std::atomic<std::int64_t>>(0);
  // One task watches all the connection's gets for silence while any runs.
  std::shared_ptr<GetWatch> get_watch = make_get_watch();
};

// Binds the fetcher's endpoint; a failure is the caller's TransportError (Bind).
using BindEndpoint = std::function<runtime::Task<std::expected<net::Endpoint, TransportError>>()>;

// Makes the folder absolute (without resolving links), opens its batches ("manifest" open) and
// binds an endpoint that accepts no protocol. When the bind fails the manifest store is shut
// down and its threads have ended; the folder stays. `rt` is the runtime whose tasks use the
// fetcher and whose blocking pool does its folder work.
runtime::Task<std::expected<Fetcher, TransportError>> new_fetcher(runtime::Runtime& rt,
                                                                 EndpointOptions options,
                                                                 std::filesystem::path folder);
// The same with the endpoint bound by `bind` (tests, the in-memory twin).
runtime::Task<std::expected<Fetcher, TransportError>> new_fetcher_with(
    runtime::Runtime& rt, std::filesystem::path folder, BindEndpoint bind, std::string relay_text,
    std::shared_ptr<SharedProbe> probe = nullptr);

// Dials the owner the ticket names on "/peer-bytes/4" and starts the connection's tasks.
runtime::Task<std::expected<FetchConnection, TransportError>> start_fetcher(const Fetcher& fetcher,
                                                                           const Ticket& ticket);

// Stops the connection's tasks and closes it with 0 "bye". Never fails.
void close_fetch_connection(FetchConnection connection);

// Closes the endpoint (every connection on it ends), shuts the open batch store down and removes
// the folder unless `keep_folder`.
runtime::Task<std::expected<void, TransportError>> close_fetcher(Fetcher fetcher, bool keep_folder);

// The selected route as the connection's paths show it now.
SelectedRoute selected_route_of(const net::PathsView& view);
// "PathId(n)".
std::string path_key(std::uint64_t id);

// Reads the connection's path statistics into its path record (each path's highest figure kept,
// closed paths included) and sums them: relay into total_relay, direct and other into
// total_direct, other also into total_other. The totals never fall.
PathTotals path_byte_totals(const FetchConnection& connection);
// The download's name for the same reading.
inline PathTotals take_path_counts(const FetchConnection& connection) {
  return path_byte_totals(connection);
}

// Whether the system declines local-network access for this connection now.
inline bool local_network_declined(const FetchConnection& connection) {
  return connection.local_network_state.borrow() != 0;
}

// Called with the running count of payload bytes; answers how long to wait before reading on
// (zero: at once), or none to stop the transfer.
using OnProgress = std::function<std::optional<std::chrono::milliseconds>(std::uint64_t)>;

struct FetchedBlob {
  std::uint64_t already_local = 0;  // bytes the open batch held before the call
  std::uint64_t received = 0;       // payload bytes received during the call
  // A small blob that came whole in this call, verified and, once answered, in the batch store
  // for good: its bytes, so that they need not be read back.
  std::optional<blobs::Bytes> blob;
  bool operator==(const FetchedBlob&) const = default;
};

// Called with the size the owner announced for the blob, at its size header (false: refused
// before any of it is stored) and at each progress report; false stops the transfer as a stop
// answer does.
using SizeCheck = std::function<bool(std::uint64_t)>;

// Brings the blob into the open batch store, asking the owner only for what the store lacks (a
// complete blob costs no request). Stopping closes the blob connection with 0 "cancelled".
runtime::Task<std::expected<FetchedBlob, TransportError>> fetch_blob(const FetchConnection& connection,
                                                                    const blobs::Hash& hash,
                                                                    OnProgress on_progress,
                                                                    SizeCheck size_ok = {});

// The owner's latest record over a new record connection, returned unverified.
runtime::Task<std::expected<SignedManifestRecord, TransportError>> fetch_record(
    const FetchConnection& connection, const VorleId& vorle_id);

// Corrupt for a parent or leaf hash mismatch; else the owner's code: 1 Refused, 2 NotReady,
// 3 OwnerFailed; anything else Interrupted with the get error's text.
TransportError transport_error_of_get(const blobs::get::GetError& error);

}  // namespace brennoak::core::transport::peer
