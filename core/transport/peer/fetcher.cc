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

// A get's silence: what any get of the connection hears counts, as the owner answers a
// connection's gets a few at a time, and one it has not taken up yet hears nothing of its own
// while the others are sent.
struct Silence {
  std::chrono::steady_clock::duration limit;
  std::atomic<std::int64_t> last_ns{0};
  std::shared_ptr<std::atomic<std::int64_t>> connection_ns;
  std::atomic<bool> paused{false};
  std::atomic<bool> fired{false};
  // The get's task runs here; its waits end when the signal is emitted, which is done here too.
  runtime::Executor strand;
  asio::cancellation_signal signal;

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
  // Ends the get's waits, from any thread. Once the get is over its slots hold nothing, and
  // an emit then does nothing.
  static void stop(const std::shared_ptr<Silence>& s) {
    asio::post(s->strand, [s] { s->signal.emit(asio::cancellation_type::all); });
  }
};

// A pause the caller asked for: the get reads nothing meanwhile, and its silence does not count.
Task<void> pause_get(std::shared_ptr<Silence> silence, std::chrono::milliseconds pause) {
  silence->paused.store(true);
  (void)co_await runtime::sleep_for(pause);
  silence->restart();
  silence->paused.store(false);
}

// The get of one blob, watched for silence from its start to its end: the whole blob in the
// store, or why not.
Task<std::expected<get::FetchDone, get::GetError>> run_get(blobs::api::Store store, net::Connection connection,
                                                          blobs::HashAndFormat content,
                                                          std::optional<get::LocalPresence> known,
                                                          SizeCheck size_ok, get::OnItem on_item,
                                                          std::shared_ptr<Silence> silence,
                                                          std::shared_ptr<GetWatch> watch);

}  // namespace

// The gets of one connection under one timer: a small blob's get ends long before any limit, so
// it costs an entry in this list, not a task and a timer of its own. The watch's task runs while
// the list holds a get and ends with the last one.
struct GetWatch : runtime::DeadlineWatch<std::shared_ptr<Silence>> {
  using DeadlineWatch::DeadlineWatch;
};

// A get silent for its limit (outside its caller's pauses) is stopped. A paused get's clock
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
            Silence::stop(s);
          },
      .end = runtime::WatchEnd::WithLastEntry,
  });
}

namespace {

Task<std::expected<get::FetchDone, get::GetError>> run_get(blobs::api::Store store, net::Connection connection,
                                                          blobs::HashAndFormat content,
                                                          std::optional<get::LocalPresence> known,
                                                          SizeCheck size_ok, get::OnItem on_item,
                                                          std::shared_ptr<Silence> silence,
                                                          std::shared_ptr<GetWatch> watch) {
  // Listed from here, on the strand its stop is posted to: no stop can come before the get has
  // begun, and none is needed after it has ended.
  silence->restart();
  watch->add(silence, silence->strand);
  struct Unlist {
    std::shared_ptr<Silence> s;
    std::shared_ptr<GetWatch> w;
    ~Unlist() { w->remove(s); }
  } unlist{silence, watch};
  // What the caller just saw of this store needs no second look.
  std::optional<std::expected<get::LocalPresence, blobs::api::RequestError>> looked;
  if (known) {
    looked.emplace(std::move(*known));
  } else {
    auto seen = co_await local_presence(store, content);
    looked.emplace(std::move(seen));
  }
  auto& presence = *looked;
  if (!presence)
    co_return std::unexpected(get::GetError(get::GetError::Kind::LocalFailure, blobs::share_error(presence.error())));
  if (get::local_info_is_complete(*presence)) co_return get::FetchDone{get::Stats{}};
  // Built before the co_await: GCC 12 miscompiles aggregate temporaries inside one.
  blobs::RangeRequest missing = get::local_info_missing(*presence);
  std::optional<blobs::Bytes> whole;
  bool held = false;
  auto got = co_await get::get_into_store(connection, std::move(missing), store, std::move(on_item), &whole,
                                          std::move(size_ok), &held);
  if (!got) co_return std::unexpected(std::move(got.error()));
  // Done only when the store holds the blob: its import's answer says so, or the store is asked
  // (the answer tells of a sequence's root alone, never of its children).
  std::optional<std::expected<get::LocalPresence, blobs::api::RequestError>> after;
  if (!held || content.format != blobs::BlobFormat::Raw) {
    auto seen = co_await local_presence(store, content);
    after.emplace(std::move(seen));
  }
  if (after && (!*after || !get::local_info_is_complete(**after)))
    co_return std::unexpected(get::GetError::local_failure("the peer's data left the blob incomplete"));
  co_return get::FetchDone{*got, std::move(whole)};
}

}  // namespace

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

  // The get runs on this task's strand, as a task of its own only so that the silence watch can
  // end its waits: its items come to the callback below straight from it, nothing is handed from
  // task to task.
  auto ex = co_await asio::this_coro::executor;
  auto silence = std::make_shared<Silence>();
  silence->limit = connection.timeouts.get_silence;
  silence->connection_ns = connection.heard;
  silence->strand = runtime::serial_executor(ex);
  bool stopped = false;
  // The callbacks below hold one reference each, so that they fit in their std::function without
  // a block of their own; the get ends before this frame does.
  struct ItemWatch {
    std::shared_ptr<Silence>& silence;
    OnProgress& on_progress;
    SizeCheck& size_ok;
    bool& stopped;
  } item_watch{silence, on_progress, size_ok, stopped};
  get::OnItem on_item = [&w = item_watch](const get::FetchProgressEvent& p)
      -> std::expected<std::optional<Task<void>>, get::GetError> {
    w.silence->heard();
    std::optional<std::chrono::milliseconds> pause;
    if (!w.size_ok || w.size_ok(p.announced_size)) pause = w.on_progress(p.payload_bytes_read);
    if (!pause) {
      w.stopped = true;
      return std::unexpected(get::GetError::local_failure("the transfer was cancelled"));
    }
    if (pause->count() > 0) return std::optional<Task<void>>(pause_get(w.silence, *pause));
    return std::optional<Task<void>>();
  };
  SizeCheck get_size_ok;
  if (size_ok) get_size_ok = [&size_ok](std::uint64_t announced) { return size_ok(announced); };
  // This task being stopped stops the get too (on the get's strand, where its waits are).
  auto outer = co_await asio::this_coro::cancellation_state;
  if (outer.slot().is_connected()) {
    outer.slot().assign([silence](asio::cancellation_type type) {
      if (type != asio::cancellation_type::none) Silence::stop(silence);
    });
  }
  std::optional<std::expected<get::FetchDone, get::GetError>> got;
  bool lost = false;
  try {
    // Completing clears this task's slot, and the forwarding above with it.
    got.emplace(co_await asio::co_spawn(
        silence->strand,
        run_get(store, connection.connection, content, std::move(known), std::move(get_size_ok), std::move(on_item),
                silence, connection.get_watch),
        asio::bind_cancellation_slot(silence->signal.slot(), asio::use_awaitable)));
  } catch (...) {
    // Stopped by this task's own stop: that goes on up.
    if (!silence->fired.load() && outer.cancelled() != asio::cancellation_type::none) throw;
    lost = true;
  }
  // Already cleared when the get's end resumed this task; not when a stop came first.
  outer.slot().clear();
  if (lost) {
    if (silence->fired.load()) co_return std::unexpected(TransportError(transport_error::Interrupted{kNoAnswerInTime}));
    co_return std::unexpected(TransportError(transport_error::Interrupted{"the transfer ended early"}));
  }
  if (stopped) {
    net::Connection blob_connection = connection.connection;
    blob_connection.close(0, "cancelled");
    co_return std::unexpected(TransportError(transport_error::Cancelled{}));
  }
  if (!*got) co_return std::unexpected(transport_error_of_get(got->error()));
  out.received = (*got)->stats.counters.payload_bytes_read;
  out.blob = std::move((*got)->blob);
  co_return out;
}

Task<std::expected<SignedManifestRecord, TransportError>> fetch_record(const FetchConnection& connection,
                                                                      const VorleId& vorle_id) {
  co_return co_await fetch_record_from(connection.endpoint, connection.owner, vorle_id,
                                       connection.timeouts.exchange);
}

}  // namespace brennoak::core::transport::peer
