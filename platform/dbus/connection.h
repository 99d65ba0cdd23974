// A session-bus connection of its own with a small object layer on top of GDBus.
//
// The layer answers every method call on its served paths itself: a filter on the connection,
// installed before message processing starts, takes those calls on GDBus's worker thread and
// hands each to a task of its own on the runtime. The task checks the body against the member's
// signature, runs the object's handler and replies with the method return or error that the
// handler chose, in exactly its words. org.freedesktop.DBus.Properties and
// org.freedesktop.DBus.Introspectable on those paths are the layer's; Peer stays GDBus's.
// A call marked no-reply-expected runs and sends nothing.
//
// Client calls are plain GDBus calls, each with a time limit, run on the blocking pool.
// Signals go out with g_dbus_connection_emit_signal. Signal subscriptions are matched in the
// same filter, on sender, path, interface, member and first argument.
//
// Any thread may use a connection; handlers run on the runtime's workers.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dbus/introspection.h"
#include "platform/dbus/variant.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"

namespace brennoak::dbus {

inline constexpr const char* kErrorUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr const char* kErrorUnknownProperty = "org.freedesktop.DBus.Error.UnknownProperty";
inline constexpr const char* kErrorUnknownInterface = "org.freedesktop.DBus.Error.UnknownInterface";
inline constexpr const char* kErrorInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char* kErrorFailed = "org.freedesktop.DBus.Error.Failed";

// A failed call or send: an error reply under its D-Bus name, or a failure of the connection
// or of the call itself (no reply, a time-out, an unreadable reply), which has no name.
struct DbusError {
  enum class Kind { Reply, Failure };
  Kind kind = Kind::Failure;
  std::string name;  // the error reply's name; empty for a failure
  std::string text;
  const std::string& message() const { return text; }
  static DbusError reply(std::string name, std::string text) {
    return {Kind::Reply, std::move(name), std::move(text)};
  }
  static DbusError failure(std::string text) { return {Kind::Failure, {}, std::move(text)}; }
  // From a GError of GDBus (consumed).
  static DbusError from_gerror(GError* error);
};

// True for the error names of the reference bus implementation (org.freedesktop.DBus.Error.*).
bool is_standard_error_name(std::string_view name);

// What a method handler answers: the reply body (a tuple, or empty for no values) or an error.
using MethodAnswer = std::expected<Variant, DbusError>;

// One object on a served path, with one interface of its own.
class ServedObject {
 public:
  virtual ~ServedObject() = default;
  virtual const InterfaceInfo& info() const = 0;
  // Called only for a method of info() whose body matched its input signature.
  virtual runtime::Task<MethodAnswer> call(std::string member, Variant body) = 0;
  // A property's value (not wrapped in a variant), or the refusal.
  virtual runtime::Task<std::expected<Variant, DbusError>> get(std::string name) = 0;
  virtual runtime::Task<std::vector<std::pair<std::string, Variant>>> get_all() = 0;
  virtual DbusError set(std::string name) = 0;
};

struct ServedPath {
  std::string path;
  std::shared_ptr<ServedObject> object;
};

// A subscription's queue of signal bodies; it ends when the connection closes.
struct SignalSubscription {
  std::uint64_t id = 0;
  runtime::Receiver<Variant> bodies;
};

class DbusConnection {
 public:
  // Connects to the session bus of DBUS_SESSION_BUS_ADDRESS with a connection of its own,
  // serving `objects` from the first message on.
  static runtime::Task<std::expected<std::shared_ptr<DbusConnection>, DbusError>> connect_session(
      runtime::BlockingPool& pool, std::vector<ServedPath> objects);
  ~DbusConnection();  // close()
  DbusConnection(const DbusConnection&) = delete;
  DbusConnection& operator=(const DbusConnection&) = delete;

  // The object served at `path`, or an error naming the path.
  std::expected<std::shared_ptr<ServedObject>, DbusError> served(std::string_view path) const;

  // Sends a signal; fails once the connection is closed.
  std::expected<void, DbusError> emit_signal(const std::string& path, const std::string& interface,
                                             const std::string& member, Variant body);

  // A method call and its reply, checked against `reply_type` (such as "()" or "(v)").
  runtime::Task<std::expected<Variant, DbusError>> call(std::string destination, std::string path,
                                                        std::string interface, std::string member,
                                                        Variant args, std::string reply_type,
                                                        std::chrono::milliseconds timeout);

  // Subscribes to a signal: the bus is asked to route it (AddMatch) and the layer passes on only
  // signals from exactly `sender` whose first argument is the string `arg0`.
  runtime::Task<std::expected<SignalSubscription, DbusError>> subscribe(
      std::string sender, std::string path, std::string interface, std::string member,
      std::string arg0, std::chrono::milliseconds timeout);

  std::string unique_name() const;
  // Closes the connection: names and objects leave the bus, subscriptions end.
  void close();
  bool is_closed() const;

  struct Core;

 private:
  DbusConnection() = default;
  runtime::BlockingPool* pool_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  guint filter_id_ = 0;
  std::string unique_name_;
  std::shared_ptr<Core> core_;
  mutable std::mutex mutex_;
  bool closed_ = false;
};

}  // namespace brennoak::dbus
