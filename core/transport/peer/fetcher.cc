#include "core/transport/peer/fetcher.h"

#include <algorithm>
#include <atomic>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <variant>

#include "blobs/get/fetch.h"
#include "blobs/get/remote.h"
#include "core/transport/peer/local_network.h"
#include "core/transport/peer/owner_address.h"
#include "platform/log/log.h"
#include "platform/runtime/deadline_watch.h"
#include "platform/runtime/select.h"

namespace brennoak::core::transport::peer {

namespace {

using runtime::Task;
namespace fs = std::filesystem;
namespace get = blobs::get;

constexpr const char* kFetcherTarget = "brennoak_core::transport::peer";

RouteKind route_kind(net::PathKind kind) {
  return kind == net::PathKind::Relay ? RouteKind::Relay : RouteKind::Direct;
}

// Follows the connection's path events until the connection is gone (or the task is aborted);
// the route's readers see the writer gone then.
Task<void> connection_task(net::Connection conn, runtime::WatchSender<SelectedRoute> route,
                           std::shared_ptr<SharedPaths> paths) {
  auto watcher = conn.watch_paths();
  for (;;) {
    auto event = co_await watcher.next();
    if (!event) break;
    if (event->kind == net::PathEvent::Kind::Opened) {
      std::lock_guard guard(paths->mutex);
      PathEntry& entry = paths->paths[path_key(event->path_id)];
      entry.kind = route_kind(event->path_kind);
      entry.detail = event->detail;
    } else if (event->kind != net::PathEvent::Kind::Selected) {
      continue;
    }
    SelectedRoute now = selected_route_of(conn.paths());
    route.send_if_modified([now](SelectedRoute& v) {
      if (v == now) return false;
      v = now;
      return true;
    });
  }
}

std::expected<fs::path, TransportError> absolute_folder(const fs::path& folder) {
  if (folder.empty()) {
    return std::unexpected(TransportError(
        transport_error::Io{IoError::custom(IoKind::Other, "cannot make an empty path absolute")}));
  }
  std::error_code ec;
  auto out = fs::absolute(folder, ec);
  if (ec) return std::unexpected(TransportError(transport_error::Io{IoError::from_code(ec)}));
  return out;
}

}  // namespace

std::string path_key(std::uint64_t id) { return "PathId(" + std::to_string(id) + ")"; }

SelectedRoute selected_route_of(const net::PathsView& view) {
  const net::PathInfo* selected = view.selected_path();
  if (!selected) return SelectedRoute::Unknown;
  return selected->kind == net::PathKind::Relay ? SelectedRoute::Relayed : SelectedRoute::Direct;
}

Task<std::expected<Fetcher, TransportError>> new_fetcher(runtime::Runtime& rt, EndpointOptions options,
                                                        fs::path folder) {
  std::string relay_text = relay_choice_text(options);
  auto probe = options.probe ? options.probe : init_shared_probe();
  auto shared = std::make_shared<EndpointOptions>(std::move(options));
  BindEndpoint bind = [shared]() { return bind_endpoint({}, *shared); };
  co_return co_await new_fetcher_with(rt, std::move(folder), std::move(bind), std::move(relay_text),
                                      std::move(probe));
}

Task<std::expected<Fetcher, TransportError>> new_fetcher_with(runtime::Runtime& rt, fs::path folder,
                                                             BindEndpoint bind, std::string relay_text,
                                                             std::shared_ptr<SharedProbe> probe) {
  auto absolute = absolute_folder(folder);
  if (!absolute) co_return std::unexpected(absolute.error());
  auto batches = co_await new_batches(rt, std::move(*absolute));
  if (!batches) co_return std::unexpected(batches.error());
  auto endpoint = co_await bind();
  if (!endpoint) {
    // Nothing of the store may stay behind: no store thread, no open database.
    auto guard = co_await lock_batches(*batches);
    if (auto shut = co_await shut_store_down(rt, *guard.batch().store, true); !shut) {  // set: just made
      log::warn(kFetcherTarget, "the manifest store did not shut down", {log::field("error", shut.error().message())});
    }
    co_return std::unexpected(endpoint.error());
  }
  log::debug(kFetcherTarget, "fetcher endpoint bound", {log::field("relay", relay_text)});
  Fetcher out;
  out.batches = std::move(*batches);
  out.relay_text = std::move(relay_text);
  out.endpoint = std::move(*endpoint);
  out.local_network = probe ? std::move(probe) : init_shared_probe();
  out.rt = &rt;
  co_return out;
}

Task<std::expected<FetchConnection, TransportError>> start_fetcher(const Fetcher& fetcher,
                                                                  const Ticket& ticket) {
  auto owner = owner_address(ticket);
  if (!owner) co_return std::unexpected(owner.error());
  net::Endpoint endpoint = fetcher.endpoint;
  auto conn = co_await endpoint.connect(*owner, get::kGetAlpn);
  if (!conn) co_return std::unexpected(dial_error(conn.error()));
  auto [route_tx, route_rx] = runtime::watch(selected_route_of(conn->paths()));
  auto paths = std::make_shared<SharedPaths>();
  auto ex = fetcher.rt->executor();
  auto connection_handle = runtime::spawn_task(ex, connection_task(*conn, std::move(route_tx), paths));
  auto [local_tx, local_rx] = runtime::watch<std::uint8_t>(0);
  auto local_writer = std::make_shared<runtime::WatchSender<std::uint8_t>>(std::move(local_tx));
  auto report = [local_writer](bool declined) { local_writer->send(declined ? 1 : 0); };
  auto probe = fetcher.local_network ? fetcher.local_network : init_shared_probe();
  auto local_handle = runtime::spawn_task(
      ex, watch_local_network(*conn, fetcher.endpoint, std::move(probe), fetcher.rt->blocking_pool(),
                              std::move(report)));
  co_return FetchConnection{.batches = fetcher.batches,
                            .connection = *conn,
                            .endpoint = fetcher.endpoint,
                            .selected_route = std::move(route_rx),
                            .connection_task = std::move(connection_handle),
                            .paths = std::move(paths),
                            .local_network_state = std::move(local_rx),
                            .local_network_task = std::move(local_handle),
                            .owner = std::move(*owner),
                            .timeouts = fetcher.timeouts};
}

void close_fetch_connection(FetchConnection connection) {
  connection.connection_task.abort();
  connection.local_network_task.abort();
  connection.connection.close(0, "bye");
}

Task<std::expected<void, TransportError>> close_fetcher(Fetcher fetcher, bool keep_folder) {
  co_await fetcher.endpoint.close();
  fetcher.endpoint = net::Endpoint();
  co_return co_await close_batches(std::move(fetcher.batches), keep_folder);
}

PathTotals path_byte_totals(const FetchConnection& connection) {
  std::lock_guard guard(connection.paths->mutex);
  for (const auto& p : connection.connection.paths().paths) {
    PathEntry& entry = connection.paths->paths[path_key(p.id)];
    entry.kind = route_kind(p.kind);
    // A figure that reads lower than one seen before never lowers the totals.
    entry.bytes = std::max(entry.bytes, p.bytes_received);
  }
  PathTotals totals;
  for (const auto& [key, entry] : connection.paths->paths) {
    if (entry.kind == RouteKind::Relay) {
      totals.total_relay += entry.bytes;
    } else {
      totals.total_direct += entry.bytes;
      if (entry.kind == RouteKind::Other) totals.total_other += entry.bytes;
    }
  }
  return totals;
}

TransportError transport_error_of_get(const get::GetError& error) {
  if (error.kind() == get::GetError::Kind::Decode) {
    if (const auto* d = dynamic_cast<const get::DecodeError*>(error.source())) {
      if (d->kind() == get::DecodeError::Kind::ParentHashMismatch ||
          d->kind() == get::DecodeError::Kind::LeafHashMismatch) {
        return TransportError(transport_error::Corrupt{});
      }
    }
  }
  return transport_error_of_code(get::stream_error_code(error), error.message());
}

namespace {

get::LocalPresence presence_of(const blobs::HashAndFormat& content, blobs::Bitfield known) {
  auto whole = std::make_shared<const blobs::RangeRequest>(
      blobs::RangeRequest{content.hash, blobs::OffsetRanges::whole(content.format)});
  return get::LocalPresence{std::move(whole), std::move(known), std::nullopt};
}

// What the store holds of a raw blob. Its committed status answers an absent or a complete blob
// without starting the blob's entity, as an observe would; a partial one is observed for the
// chunks it has.
Task<std::expected<get::LocalPresence, blobs::api::RequestError>> local_presence(blobs::api::Store store,
                                                                                 blobs::HashAndFormat content) {
  auto status = co_await blobs::api::blob_status(store, content.hash);
  if (status) {
    if (std::holds_alternative<blobs::api::BlobNotFound>(*status))
      co_return presence_of(content, blobs::Bitfield::empty());
    if (const auto* complete = std::get_if<blobs::api::BlobComplete>(&*status))
      co_return presence_of(content, blobs::Bitfield::complete_of(complete->size));
  }
  co_return co_await get::local_info(store, content);
}

// The get of one blob on its own strand, its events on `tx`: progress, then one Done or Failed.
Task<void> run_get(blobs::api::Store store, net::Connection connection, blobs::HashAndFormat content,
                   runtime::Sender<get::FetchEvent> tx, std::optional<get::LocalPresence> known,
                   SizeCheck size_ok) {
  auto final_event = [](runtime::Sender<get::FetchEvent>& tx, get::FetchEvent e) -> Task<void> {
    co_await tx.send(std::move(e));
  };
  // What the caller just saw of this store needs no second look.
  std::optional<std::expected<get::LocalPresence, blobs::api::RequestError>> looked;
  if (known) {
    looked.emplace(std::move(*known));
  } else {
    auto seen = co_await local_presence(store, content);
    looked.emplace(std::move(seen));
  }
  auto& presence = *looked;
  if (!presence) {
    get::FetchEvent e(get::FetchFailed{
        get::GetError(get::GetError::Kind::LocalFailure, blobs::share_error(presence.error()))});
    co_await final_event(tx, std::move(e));
    co_return;
  }
  if (get::local_info_is_complete(*presence)) {
    get::FetchEvent e(get::FetchDone{get::Stats{}});
    co_await final_event(tx, std::move(e));
    co_return;
  }
  // Built before the co_await: GCC 12 miscompiles aggregate temporaries inside one.
  blobs::RangeRequest missing = get::local_info_missing(*presence);
  std::optional<runtime::Sender<get::FetchEvent>> events(tx);
  std::optional<blobs::Bytes> whole;
  bool held = false;
  auto got = co_await get::get_into_store(connection, std::move(missing), store, std::move(events), &whole,
                                          std::move(size_ok), &held);
  if (!got) {
    get::FetchEvent e(get::FetchFailed{got.error()});
    co_await final_event(tx, std::move(e));
    co_return;
  }
  // Done only when the store holds the blob: its import's answer says so, or the store is asked
  // (the answer tells of a sequence's root alone, never of its children).
  std::optional<std::expected<get::LocalPresence, blobs::api::RequestError>> after;
  if (!held || content.format != blobs::BlobFormat::Raw) {
    auto seen = co_await local_presence(store, content);
    after.emplace(std::move(seen));
  }
  if (after && (!*after || !get::local_info_is_complete(**after))) {
    get::FetchEvent e(get::FetchFailed{get::GetError::local_failure("the peer's data left the blob incomplete")});
    co_await final_event(tx, std::move(e));
    co_return;
  }
  get::FetchEvent e(get::FetchDone{*got, std::move(whole)});
  co_await final_event(tx, std::move(e));
}

// A get's silence: what any get of the connection hears counts, as the owner answers a
// connection's gets a few at a time, and one it has not taken up yet hears nothing of its own
// while the others are sent.
struct Silence {
  std::chrono::steady_clock::duration limit;
  std::atomic<std::int64_t> last_ns{0};
  std::shared_ptr<std::atomic<std::int64_t>> connection_ns;
  std::atomic<bool> paused{false};
  std::atomic<bool> fired{false};
  runtime::TaskHandle get_task;

  static std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // The get's own clock starts again (its start, the end of a pause): nothing came.
  void restart() { last_ns.store(now_ns(), std::memory_order_relaxed); }
  // Something came from the owner.
  void heard() {
    auto now = now_ns();
    last_ns.store(now, std::memory_order_relaxed);
    if (connection_ns) connection_ns->store(now, std::memory_order_relaxed);
  }
  std::chrono::steady_clock::time_point last() const {
    auto at = last_ns.load(std::memory_order_relaxed);
    if (connection_ns) at = std::max(at, connection_ns->load(std::memory_order_relaxed));
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at));
  }
};

}  // namespace

// The gets of one connection under one timer: a small blob's get ends long before any limit, so
// it costs an entry in this list, not a task and a timer of its own. The watch's task runs while
// the list holds a get and ends with the last one.
struct GetWatch : runtime::DeadlineWatch<std::shared_ptr<Silence>> {
  using DeadlineWatch::DeadlineWatch;
};

// A get silent for its limit (outside its caller's pauses) is aborted. A paused get's clock
// starts again at each look.
std::shared_ptr<GetWatch> make_get_watch() {
  return std::make_shared<GetWatch>(GetWatch::Rules{
      .deadline =
          [](std::shared_ptr<Silence>& s, auto) {
            if (s->paused.load()) s->restart();
            return s->last() + s->limit;
          },
      .late =
          [](std::shared_ptr<Silence>& s) {
            s->fired.store(true);
            s->get_task.abort();
          },
      .end = runtime::WatchEnd::WithLastEntry,
  });
}

Task<std::expected<FetchedBlob, TransportError>> fetch_blob(const FetchConnection& connection,
                                                           const blobs::Hash& hash,
                                                           OnProgress on_progress, SizeCheck size_ok) {
  blobs::HashAndFormat content{hash, blobs::BlobFormat::Raw};
  auto first = co_await numbered_batch_store(connection.batches);
  if (!first) co_return std::unexpected(first.error());
  // A fresh batch holds nothing of a blob no fetch has begun: the store need not be asked.
  std::expected<get::LocalPresence, blobs::api::RequestError> info = presence_of(content, blobs::Bitfield::empty());
  const bool asked = !first->fresh || !first->fresh->first(hash);
  if (asked) info = co_await local_presence(first->store, content);
  if (!info) co_return std::unexpected(TransportError(transport_error::Storage{info.error().message()}));
  FetchedBlob out;
  out.already_local = get::local_info_bytes(*info);
  if (get::local_info_is_complete(*info)) co_return out;
  // A switch meanwhile makes the newly opened batch the one written, and the get looks at it
  // afresh; otherwise it starts from what was just seen. Unless the store was asked, nothing
  // was awaited since the first look: a switch now comes after it either way.
  std::optional<get::LocalPresence> known;
  std::optional<blobs::api::Store> written;
  if (asked) {
    auto now = co_await numbered_batch_store(connection.batches);
    if (!now) co_return std::unexpected(now.error());
    if (now->opened == first->opened) known = std::move(*info);
    written.emplace(std::move(now->store));
  } else {
    known = std::move(*info);
    written.emplace(std::move(first->store));
  }
  blobs::api::Store store = std::move(*written);

  auto ex = co_await asio::this_coro::executor;
  auto silence = std::make_shared<Silence>();
  silence->limit = connection.timeouts.get_silence;
  silence->connection_ns = connection.heard;
  silence->restart();
  auto [tx, rx] = runtime::channel<get::FetchEvent>(get::kEventQueueSize);
  silence->get_task =
      runtime::spawn_task(ex, run_get(store, connection.connection, content, std::move(tx), std::move(known), size_ok));
  connection.get_watch->add(silence, ex);
  // Whatever ends this call ends the get and takes it off the watch.
  struct Stop {
    std::shared_ptr<Silence> s;
    std::shared_ptr<GetWatch> w;
    ~Stop() {
      s->get_task.abort();
      w->remove(s);
    }
  } stop{silence, connection.get_watch};

  for (;;) {
    auto next = co_await rx.recv();
    if (!next) {
      if (silence->fired.load()) co_return std::unexpected(TransportError(transport_error::Interrupted{kNoAnswerInTime}));
      co_return std::unexpected(TransportError(transport_error::Interrupted{"the transfer ended early"}));
    }
    silence->heard();
    auto& event = *next;
    if (auto* p = std::get_if<get::FetchProgressEvent>(&event)) {
      std::optional<std::chrono::milliseconds> pause;
      if (!size_ok || size_ok(p->announced_size)) pause = on_progress(p->payload_bytes_read);
      if (!pause) {
        net::Connection blob_connection = connection.connection;
        blob_connection.close(0, "cancelled");
        co_return std::unexpected(TransportError(transport_error::Cancelled{}));
      }
      if (pause->count() > 0) {
        silence->paused.store(true);
        co_await runtime::sleep_for(*pause);
        silence->restart();
        silence->paused.store(false);
      }
      continue;
    }
    if (auto* done = std::get_if<get::FetchDone>(&event)) {
      out.received = done->stats.counters.payload_bytes_read;
      out.blob = std::move(done->blob);
      co_return out;
    }
    co_return std::unexpected(transport_error_of_get(std::get<get::FetchFailed>(event).error));
  }
}

Task<std::expected<SignedManifestRecord, TransportError>> fetch_record(const FetchConnection& connection,
                                                                      const VorleId& vorle_id) {
  co_return co_await fetch_record_from(connection.endpoint, connection.owner, vorle_id,
                                       connection.timeouts.exchange);
}

}  // namespace brennoak::core::transport::peer
