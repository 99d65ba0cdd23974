/*
 * Serves blob readers: each accepted connection runs two watcher tasks beside a loop that hands
 * its streams to the blob provider. The provider asks the shared hooks what it may serve, and its
 * events travel through a channel to one task, which starts a byte counter for each get. Hooks,
 * watchers and counters meet in the shared activity, while demand notes go out through the demand
 * sender. The end of a connection has a fixed order: watchers stop before the connection is
 * forgotten, and its closing is announced last.
 */
#include "core/transport/peer/handler.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/transport/peer/made_store.h"
#include "platform/runtime/select.h"

namespace brennoak::core::transport::peer {

namespace events = blobs::provider::events;

namespace {

// The provider's hooks of one serving: decisions from the served set, counts into the activity.
class OwnerHooks final : public blobs::provider::AccessHooks {
 public:
  OwnerHooks(Serving serving, Activity activity, DemandSender demand)
      : serving_(std::move(serving)), activity_(std::move(activity)), demand_(std::move(demand)) {}
  blobs::provider::GetDecision decide_get(const Hash& hash, bool single_blob) override {
    // The namespace is spelled out because this method's own name hides the free function; the
    // same holds for the activity calls below.
    return transport::decide_get(serving_, hash, single_blob);
  }
  void put_demand(blobs::provider::DemandNote note) override {
    demand_.put(demand::Asked{note.servable, note.connection_id, note.hash});
  }
  void touch_activity(std::uint64_t c) override { transport::touch_activity(activity_, c); }
  void activity_start_transfer(std::uint64_t c) override {
    transport::activity_start_transfer(activity_, c);
  }
  void activity_end_transfer(std::uint64_t c) override {
    transport::activity_end_transfer(activity_, c);
  }

 private:
  Serving serving_;
  Activity activity_;
  DemandSender demand_;
};

// One stream of a connection served in one of the connection's places.
runtime::Task<void> serve_in_place(net::BiStream stream, std::uint64_t connection_id,
                                   events::EventSender events,
                                   std::shared_ptr<blobs::provider::AccessHooks> hooks,
                                   std::shared_ptr<WorkLimit> places,
                                   blobs::provider::ServeOptions options) {
  // Gives back the place that the accept loop took for this stream. As a destructor it also runs
  // when serving throws or the coroutine is destroyed, so a place cannot leak and starve the
  // connection's later streams. Its own share of the limit keeps that alive after accept has
  // returned.
  struct Release {
    std::shared_ptr<WorkLimit> places;
    ~Release() { places->release(); }
  } release{std::move(places)};
  co_await blobs::provider::serve_connection(std::move(stream), connection_id, std::move(events),
                                             std::move(hooks), options);
}

// False while no path is selected, so such a connection counts neither as direct nor as relayed.
bool selected_is(const net::Connection& c, net::PathKind kind) {
  auto view = c.paths();
  const auto* selected = view.selected_path();
  return selected && selected->kind == kind;
}

}  // namespace

events::EventMask serving_event_mask() {
  events::EventMask mask;
  mask.connected = events::ConnectionMode::None;
  // The bytes-sent count depends on this mode: it is fed by the updates that arrive with each get
  // notice.
  mask.get = events::RequestMode::NotifyLog;
  mask.get_many = events::RequestMode::Disabled;
  mask.push = events::RequestMode::Disabled;
  mask.observe = events::ConnectionMode::None;
  mask.throttle = events::ThrottleMode::None;
  return mask;
}

// The hooks are built from fields_, since the parameter has been moved from by then; this relies
// on fields_ being declared before hooks_.
BlobsHandler::BlobsHandler(Fields fields, runtime::Runtime& runtime,
                           std::shared_ptr<ConnectionLimit> limit, runtime::TaskHandle event_task)
    : fields_(std::move(fields)),
      runtime_(&runtime),
      limit_(std::move(limit)),
      hooks_(std::make_shared<OwnerHooks>(fields_.serving, fields_.activity, fields_.demand)),
      event_task_(std::move(event_task)) {}

runtime::Task<net::Result<void>> BlobsHandler::accept(net::Connection connection) {
  // Held as a local until accept ends, so the connection counts against the limit for its whole
  // life. Without a place accept ends as a success, before any task is started.
  auto place = limit_->enter_or_close(ConnectionKind::Blob, connection);
  if (!place) co_return net::Result<void>{};
  const ConnectionKey id = connection.id();
  auto ex = co_await asio::this_coro::executor;
  auto activity = fields_.activity;
  auto paths = runtime::spawn_task(ex, record_reader_paths(connection, fields_.relay_only_after, activity));
  // Captures copies, as the watch calls it from a task of its own.
  auto report = [activity, id](bool declined) { activity_set_declined(activity, id, declined); };
  auto local = runtime::spawn_task(
      ex, watch_local_network(connection, fields_.endpoint, fields_.probe, runtime_->blocking_pool(),
                              std::move(report)));
  (void)co_await fields_.events.announce_connection(id, connection.remote_node_id());
  // A connection that opens no stream in time leaves; one answers at most a few streams at once,
  // so what its exports keep in buffers is bounded. The others wait, unread, for a place.
  auto places = std::make_shared<WorkLimit>(kStreamsPerConnection);
  // A copy for this connection: holder and request watch are set on it, and the handler's shared
  // options stay as they were.
  auto serve = fields_.serve;
  serve.holder = holder_key(connection);
  serve.requests = blobs::provider::make_request_watch();
  for (bool first = true;; first = false) {
    // Taken before the stream is accepted, which is what holds a reader back: with 8 streams being
    // answered, the ninth pass waits here until one of them ends.
    co_await places->acquire();
    std::optional<net::Result<net::BiStream>> stream;
    // The time limit applies to the first stream alone; later passes wait as long as the
    // connection lasts.
    if (first) {
      stream = co_await accept_first_stream(connection, limit_->caps().first_stream);
    } else {
      stream = co_await connection.accept_bi();
    }
    // Either no stream came in time or the accept failed. The place taken in this pass has no
    // stream task to release it, so it is returned here.
    if (!stream || !*stream) {
      places->release();
      break;
    }
    // Off the accept's strand: each stream's task is a sequence of its own, and what it shares
    // with the others (hooks, places, events, the watch) is locked where it is kept.
    asio::co_spawn(runtime_->executor(), serve_in_place(std::move(**stream), id, fields_.events, hooks_, places, serve),
                   asio::detached);
  }
  // Stream tasks are detached and may still be running here; they keep their own shares of the
  // hooks, the places and the watch.
  blobs::provider::stop_request_watch(*serve.requests);
  paths.abort();
  // Joined, not just aborted: a report arriving after activity_forget_connection would set the
  // declined mark for a connection already forgotten. The path watcher needs no join for this, as
  // its marks carry no connection id.
  local.abort();
  (void)co_await local.join();
  activity_forget_connection(activity, id);
  fields_.demand.put(demand::Closed{id});
  (void)fields_.events.announce_closed(id);
  co_return net::Result<void>{};
}

// Connections being served are not touched here; their accept tasks run on.
runtime::Task<void> BlobsHandler::shutdown() {
  event_task_.abort();
  co_return;
}

std::string BlobsHandler::debug_string() const {
  // Whole seconds print as seconds, the rest as milliseconds: 30000 gives "30s", 1500 gives
  // "1500ms".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(fields_.relay_only_after).count();
  std::string after = ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
  return "BlobsHandler { serving: Serving { .. }, activity: Activity { .. }, events: " +
         fields_.events.debug_string() + ", relay_only_after: " + after +
         ", demand: DemandSender, endpoint: Endpoint { node_id: " +
         (fields_.endpoint ? fields_.endpoint.node_id().short_hex() : std::string("none")) +
         " }, probe: SharedProbe }";
}

std::shared_ptr<BlobsHandler> spawn_handler_tasks(Serving serving, Activity activity,
                                                  std::chrono::steady_clock::duration relay_only_after,
                                                  DemandSender demand, net::Endpoint endpoint,
                                                  std::shared_ptr<SharedProbe> probe,
                                                  runtime::Runtime& runtime,
                                                  std::shared_ptr<ConnectionLimit> limit,
                                                  blobs::provider::ServeOptions serve) {
  auto [tx, rx] = runtime::channel<events::ProviderEvent>(kEventChannelSize);
  // The task takes its copy of the activity here, before the next statement moves the original
  // into the fields.
  auto task = runtime::spawn_task(runtime.executor(), handler_event_task(std::move(rx), activity));
  BlobsHandler::Fields fields{std::move(serving), std::move(activity),
                              events::EventSender(std::move(tx), serving_event_mask()),
                              relay_only_after, std::move(demand), std::move(endpoint),
                              std::move(probe), serve};
  return std::make_shared<BlobsHandler>(std::move(fields), runtime, std::move(limit), std::move(task));
}

runtime::Task<void> record_reader_paths(net::Connection connection,
                                        std::chrono::steady_clock::duration relay_only_after,
                                        Activity activity) {
  // Taken before the first look at the path; in the other order, a switch to direct between the
  // two steps could go unseen.
  auto watcher = connection.watch_paths();
  if (selected_is(connection, net::PathKind::Direct)) {
    set_direct(activity);
    co_return;
  }
  // The mark runs beside the watch: a path watcher's wait is not one to race in a select.
  auto mark = [](net::Connection c, std::chrono::steady_clock::duration after,
                 Activity a) -> runtime::Task<void> {
    co_await runtime::sleep_for(after);
    // An abort can end the sleep early, and a stopped task must not go on to set the mark.
    if (co_await runtime::detail::cancelled()) co_return;
    // Judged by the path selected at this moment, not by the time spent relayed. The watch goes on
    // afterwards, so a connection marked here can still be recorded as direct later.
    if (selected_is(c, net::PathKind::Relay)) set_relay_only(a);
  };
  auto ex = co_await asio::this_coro::executor;
  auto marking = runtime::spawn_task(ex, mark(connection, relay_only_after, activity));
  // Aborts the pending mark on every way out, so a connection that turns direct or ends within the
  // delay is not marked later.
  struct Stop {
    runtime::TaskHandle* task;
    ~Stop() { task->abort(); }
  } stop{&marking};
  for (;;) {
    // The event serves as a wake-up; its content is ignored and the selected path is read afresh.
    auto event = co_await watcher.next();
    if (!event) co_return;
    if (selected_is(connection, net::PathKind::Direct)) {
      set_direct(activity);
      co_return;
    }
  }
}

runtime::Task<void> get_progress_task(blobs::ItemReceiver<events::TransferUpdate> updates,
                                      Activity activity) {
  // Counted from the cumulative payload bytes, so ranged and resumed gets count what was sent
  // and a dropped update loses nothing.
  std::uint64_t base = 0;
  for (;;) {
    auto update = co_await updates.recv();
    if (!update) co_return;
    if (auto* p = std::get_if<events::TransferProgress>(&*update)) {
      std::uint64_t total = p->payload_bytes_written;
      // With totals 100, 250 and 400 where 250 was dropped, this adds 100 and then 300, still 400
      // in sum. The comparison keeps the unsigned difference from wrapping when a total does not
      // grow.
      if (total > base) activity_add_sent(activity, total - base);
      base = total;
    }
  }
}

runtime::Task<void> handler_event_task(runtime::Receiver<events::ProviderEvent> rx, Activity activity) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto event = co_await rx.recv();
    if (!event) co_return;
    if (auto* notice = std::get_if<events::GetNotice>(&*event)) {
      // Each get is drained by its own task, so a long transfer does not hold up this loop and
      // fill the bounded channel. These tasks are detached: aborting the event task leaves them
      // counting until their updates end.
      asio::co_spawn(ex, get_progress_task(std::move(notice->updates), activity), asio::detached);
    }
  }
}

}  // namespace brennoak::core::transport::peer
