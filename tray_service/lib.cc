/*
 * Brings the tray service up on the session bus and keeps it going. A start builds the shared
 * state, connects with both objects in place, claims a name, registers it with the watcher, asks
 * for a host, subscribes to owner changes and then starts service_loop. The loop waits on two
 * channels: requests sent by TrayHandle, answered by announcing changes under the state lock, and
 * owner changes, which start a new registration in a separate task. A start that fails after
 * connecting closes the connection.
 */
#include "tray_service/lib.h"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <atomic>

#include "platform/runtime/select.h"
#include "tray_service/dbus_interface.h"

namespace brennoak::tray_service {

using runtime::Task;

namespace {
// Shared by the whole process, so two services started in one process get different names. A
// number taken by a start that then fails is not given back.
std::atomic<std::uint64_t> service_number{1};

// The served objects' way to the connection. It does not own it: the objects are held by the
// connection, and the loop owns the connection.
class WeakSink final : public SignalSink {
 public:
  explicit WeakSink(std::weak_ptr<dbus::DbusConnection> c) : conn_(std::move(c)) {}
  std::expected<void, DbusError> served(std::string_view path) const override {
    auto c = conn_.lock();
    if (!c) return std::unexpected(DbusError::failure("the connection is closed"));
    return ConnectionSink(c).served(path);
  }
  std::expected<void, DbusError> emit(const std::string& path, const std::string& interface,
                                      const std::string& member, Variant body) override {
    auto c = conn_.lock();
    if (!c) return std::unexpected(DbusError::failure("the connection is closed"));
    return ConnectionSink(c).emit(path, interface, member, std::move(body));
  }

 private:
  // A shared_ptr here would close a ring of owners: connection, served objects, slot, sink and
  // connection again.
  std::weak_ptr<dbus::DbusConnection> conn_;
};

TrayServiceError connection_error(std::string text) {
  return {TrayServiceError::Kind::Connection, std::move(text)};
}

struct Running {
  StateHandle state;
  runtime::Receiver<UpdateRequest> commands;
  std::string name;
  std::shared_ptr<WatcherClient> watcher;
  std::shared_ptr<dbus::DbusConnection> conn;
  std::shared_ptr<SignalSink> sink;
  runtime::Receiver<Variant> owner_changes;
};

// Runs detached and may outlast the loop turn that began it, so it takes its own share of the
// watcher and its own copy of the name.
Task<void> register_again(std::shared_ptr<WatcherClient> watcher, std::string name) {
  auto task = watcher->register_with_watcher(std::move(name));
  (void)co_await std::move(task);
}

// An empty optional from a channel means it has closed. The loop then waits on the other one alone
// and ends when both have closed, so losing the handle's side does not stop new registrations.
Task<void> service_loop(std::shared_ptr<Running> run) {
  bool commands_open = true, signals_open = true;
  while (commands_open || signals_open) {
    std::optional<UpdateRequest> request;
    std::optional<Variant> change;
    if (commands_open && signals_open) {
      auto picked = co_await runtime::select(runtime::select_recv(run->commands),
                                             runtime::select_recv(run->owner_changes));
      if (picked.index() == 0) {
        request = std::move(std::get<0>(picked));
        if (!request) commands_open = false;
      } else {
        change = std::move(std::get<1>(picked));
        if (!change) signals_open = false;
      }
    } else if (commands_open) {
      request = co_await run->commands.recv();
      if (!request) commands_open = false;
    } else {
      change = co_await run->owner_changes.recv();
      if (!change) signals_open = false;
    }
    if (request) {
      // update() let go of this lock before it sent the request, so further changes may have been
      // made since; one announcement then covers them together. The ack follows whatever the
      // result, so it says that the attempt is over, not that it succeeded.
      auto guard = co_await run->state->lock.lock();
      (void)announce_changes(run->state->locked(guard), *run->sink);  // dropped, as a failed update
      (void)std::move(request->ack).send(std::monostate{});
      guard.unlock();
    } else if (change) {
      // Only the bus sends these, but a body of another shape is ignored rather than trusted.
      auto args = name_owner_changed_args(*change);
      // The third string is the new owner, empty when the name has just been given up. So
      // (watcher, ":1.5", "") is skipped, and (watcher, "", ":1.9") leads to a new registration.
      if (!args || std::get<2>(*args).empty()) continue;
      // A task of its own without the state lock: a hung watcher must hold up neither reads
      // and clicks nor this loop's updates. Its failure is dropped.
      auto again = register_again(run->watcher, run->name);
      runtime::Executor ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, std::move(again), asio::detached);
    }
  }
}

}  // namespace

std::string TrayServiceError::message() const {
  switch (kind) {
    case Kind::Connection: return "D-Bus connection error: " + detail;
    case Kind::Watcher: return "failed to register to the StatusNotifierWatcher: " + detail;
    case Kind::NoHost: return "no StatusNotifierHost exists";
  }
  return detail;
}

std::uint64_t next_service_number() { return service_number.load(); }

std::optional<std::tuple<std::string, std::string, std::string>> name_owner_changed_args(
    const Variant& body) {
  // The type is checked first because g_variant_get needs a format that matches the value. With &s
  // the pointers lead into the body's own memory, so the strings are copied before returning.
  if (!body || !g_variant_is_of_type(body.get(), G_VARIANT_TYPE("(sss)"))) return std::nullopt;
  const gchar *a, *b, *c;
  g_variant_get(body.get(), "(&s&s&s)", &a, &b, &c);
  return std::tuple{std::string(a), std::string(b), std::string(c)};
}

Task<void> TrayHandle::request_announcement() {
  auto [ack, done] = runtime::oneshot<std::monostate>();
  UpdateRequest request{std::move(ack)};
  if (!commands_.try_send(std::move(request))) co_return;  // the loop has ended
  (void)co_await done.recv();
}

Task<std::expected<TrayHandle, TrayServiceError>> spawn_tray_service(runtime::Runtime& rt,
                                                                     std::unique_ptr<TrayObject> tray,
                                                                     TrayServiceOptions options) {
  auto state = new_service_state(std::move(tray));
  auto [tx, rx] = runtime::unbounded_channel<UpdateRequest>();
  auto slot = std::make_shared<SinkSlot>();
  std::vector<dbus::ServedPath> objects;
  objects.push_back({kItemPath, std::make_shared<ItemInterface>(state, slot)});
  objects.push_back({kMenuPath, std::make_shared<MenuInterface>(state, slot)});
  auto connecting = dbus::DbusConnection::connect_session(rt.blocking_pool(), std::move(objects));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(connection_error(connected.error().text));
  std::shared_ptr<dbus::DbusConnection> conn = std::move(*connected);
  auto sink = std::make_shared<WeakSink>(conn);
  {
    // The objects are already attached to a live connection, so a handler on another worker may be
    // reading the slot now.
    std::lock_guard l(slot->mutex);
    slot->sink = sink;
  }
  // From here on a failed start closes the connection: the name and objects leave the bus.
  auto failed = [&](TrayServiceError e) {
    conn->close();
    return std::unexpected(std::move(e));
  };

  // The number is taken here, so a failed connect uses none up. With pid 4242 and the counter at 3
  // the name ends in -4242-3 and the next start gets 4.
  std::string name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                     std::to_string(service_number.fetch_add(1));
  auto request_args = Variant::take(g_variant_new("(su)", name.c_str(), 7u));
  auto requesting = conn->call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "RequestName", std::move(request_args),
                               "(u)", options.call_timeout);
  auto requested = co_await std::move(requesting);
  if (!requested) co_return failed(connection_error(requested.error().text));
  guint32 reply = 0;
  g_variant_get(requested->get(), "(u)", &reply);
  if (reply != 1 && reply != 4) {
    // Another connection holds a name that only this process makes.
    co_return failed(connection_error("generated name should be unique"));
  }

  auto watcher = std::make_shared<WatcherClient>(conn, options.call_timeout);
  auto registering = watcher->register_with_watcher(name);
  auto registered = co_await std::move(registering);
  if (!registered) {
    const auto& e = registered.error();
    // Only an error reply with a standard D-Bus error name counts as the watcher's failure. A
    // reply with some other error name, or an error that is no reply at all, is reported as a
    // connection error.
    if (e.kind == DbusError::Kind::Reply && dbus::is_standard_error_name(e.name)) {
      co_return failed({TrayServiceError::Kind::Watcher, e.text});
    }
    co_return failed(connection_error(e.text));
  }
  auto asking = watcher->host_registered_query();
  auto host = co_await std::move(asking);
  if (!host) co_return failed(connection_error(host.error().text));
  if (!*host) co_return failed({TrayServiceError::Kind::NoHost, {}});

  auto subscribing = conn->subscribe("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "NameOwnerChanged", kWatcherName,
                                     options.call_timeout);
  auto subscribed = co_await std::move(subscribing);
  if (!subscribed) co_return failed(connection_error(subscribed.error().text));

  // The loop starts after the last step that can fail, and takes the receiving ends of both
  // channels with it.
  auto run = std::make_shared<Running>(Running{state, std::move(rx), name, watcher, conn, sink,
                                               std::move(subscribed->bodies)});
  auto loop = service_loop(run);
  rt.spawn(std::move(loop));
  co_return TrayHandle(state, std::move(tx));
}

}  // namespace brennoak::tray_service
