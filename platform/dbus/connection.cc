/*
 * Joins three kinds of thread around one shared Core: GDBus's worker, the blocking pool and the
 * runtime's tasks. Incoming messages enter at filter, which looks up method calls in Core's object
 * table and starts handle_call for them, and copies signals into the channels of matching
 * subscribers. Answers leave through send_reply. In the other direction, call blocks a pool thread
 * while its coroutine waits, and subscribe builds on call. Setup in connect_session must run in
 * order: open, add the filter, start processing, greet the bus.
 */
#include "platform/dbus/connection.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <array>
#include <cstring>

namespace brennoak::dbus {

using runtime::Task;

// Frees the error on the way out, so a caller must not touch it afterwards. A null error still
// yields a Failure with a fixed text.
DbusError DbusError::from_gerror(GError* error) {
  DbusError out;
  if (!error) return DbusError::failure("unknown D-Bus failure");
  if (g_dbus_error_is_remote_error(error)) {
    // The name has to be fetched before the strip: for error names GDBus has no mapping for, it is
    // encoded in the message as "GDBus.Error:name: text". After the strip, message holds just the
    // peer's text.
    gchar* name = g_dbus_error_get_remote_error(error);
    g_dbus_error_strip_remote_error(error);
    out = DbusError::reply(name ? name : "", error->message ? error->message : "");
    g_free(name);
  } else {
    out = DbusError::failure(error->message ? error->message : "");
  }
  g_error_free(error);
  return out;
}

bool is_standard_error_name(std::string_view name) {
  // The names that dbus-daemon's reference implementation defines.
  static constexpr std::array<std::string_view, 49> names = {
      "Failed", "NoMemory", "ServiceUnknown", "NameHasNoOwner", "NoReply", "IOError",
      "BadAddress", "NotSupported", "LimitsExceeded", "AccessDenied", "AuthFailed", "NoServer",
      "Timeout", "NoNetwork", "AddressInUse", "Disconnected", "InvalidArgs", "FileNotFound",
      "FileExists", "UnknownMethod", "UnknownObject", "UnknownInterface", "UnknownProperty",
      "PropertyReadOnly", "TimedOut", "MatchRuleNotFound", "MatchRuleInvalid",
      "Spawn.ExecFailed", "Spawn.ForkFailed", "Spawn.ChildExited", "Spawn.ChildSignaled",
      "Spawn.Failed", "Spawn.Setup.Failed", "Spawn.Config.Invalid", "Spawn.ServiceNotValid",
      "Spawn.ServiceNotFound", "Spawn.PermissionsInvalid", "Spawn.FileInvalid",
      "Spawn.NoMemory", "UnixProcessIdUnknown", "InvalidSignature", "InvalidFileContent",
      "SELinuxSecurityContextUnknown", "AdtAuditDataUnknown", "ObjectPathInUse",
      "InconsistentMessage", "InteractiveAuthorizationRequired", "NotContainer",
      "Spawn.FailedToSetup"};
  constexpr std::string_view prefix = "org.freedesktop.DBus.Error.";
  // The rest after the prefix must match a whole entry, case included:
  // "org.freedesktop.DBus.Error.Spawn.ExecFailed" is looked up as "Spawn.ExecFailed" and found,
  // while "org.example.Refused" fails at the prefix.
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

namespace {

// Owns one GObject reference. The pointer constructor takes over a reference the caller already
// holds and adds none, so a borrowed pointer needs g_object_ref first, as in call(). Copies add a
// reference and moves leave the source null.
template <class T>
struct GRef {
  T* p = nullptr;
  GRef() = default;
  explicit GRef(T* adopt) : p(adopt) {}
  GRef(const GRef& o) : p(o.p ? static_cast<T*>(g_object_ref(o.p)) : nullptr) {}
  GRef(GRef&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  // Taking o by value lets one operator serve copy and move: the swap puts the old pointer in o,
  // whose destructor releases it. Self-assignment is harmless for the same reason.
  GRef& operator=(GRef o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~GRef() {
    if (p) g_object_unref(p);
  }
};

struct Subscriber {
  std::uint64_t id;
  std::string sender, path, interface, member, arg0;
  runtime::Sender<Variant> tx;
};

}  // namespace

// Held jointly by the connection and by the filter's user data, so the worker thread can use it
// whatever happens to the DbusConnection. The objects map is filled before the filter is added and
// not changed later, which is why it is read without the mutex.
struct DbusConnection::Core {
  runtime::Executor executor;
  std::map<std::string, std::shared_ptr<ServedObject>, std::less<>> objects;
  std::mutex mutex;
  std::vector<Subscriber> subscribers;  // guarded by mutex
  std::uint64_t next_subscription = 1;  // guarded by mutex
};

namespace {

std::string nz(const char* s) { return s ? s : ""; }

void send_reply(GDBusConnection* conn, GDBusMessage* call, const MethodAnswer& answer) {
  if (g_dbus_message_get_flags(call) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) return;
  GDBusMessage* reply;
  if (answer) {
    reply = g_dbus_message_new_method_reply(call);
    // An empty Variant means the method returns no values, so the reply goes out without a body.
    if (*answer) g_dbus_message_set_body(reply, answer->get());
  } else {
    reply = g_dbus_message_new_method_error_literal(call, answer.error().name.c_str(),
                                                    answer.error().text.c_str());
  }
  // A closed connection drops the reply; the caller sees the bus's own answer.
  g_dbus_connection_send_message(conn, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  // Sending does not take over the caller's reference, so the one made above is released here on
  // both branches.
  g_object_unref(reply);
}

MethodAnswer refusal(const char* name, std::string text) {
  return std::unexpected(DbusError::reply(name, std::move(text)));
}

// A message without arguments has no body at all; reporting it as "()" lets it compare equal to
// the signature of a method that takes nothing.
std::string body_type(GDBusMessage* msg) {
  GVariant* body = g_dbus_message_get_body(msg);
  return body ? g_variant_get_type_string(body) : "()";
}

// Gives nullopt when the types agree, otherwise a ready InvalidArgs answer. The comparison is on
// the full tuple string, so a body of "(ss)" sent to a method expecting "(s)" is refused.
std::optional<MethodAnswer> signature_refusal(GDBusMessage* msg, const std::string& expected) {
  std::string got = body_type(msg);
  if (got == expected) return std::nullopt;
  return refusal(kErrorInvalidArgs, "Type of message, '" + got + "', does not match expected type '" +
                                        expected + "'");
}

Variant body_of(GDBusMessage* msg) {
  GVariant* body = g_dbus_message_get_body(msg);
  // Handlers get a tuple in either case, so they can unpack an argument-free call without testing
  // for a missing body.
  if (!body) return Variant::take(g_variant_new_tuple(nullptr, 0));
  return Variant::ref(body);
}

// msg is borrowed: handle_call keeps its own reference while it awaits this task. Holding object
// by value likewise keeps info() valid across the awaits.
Task<MethodAnswer> properties_call(std::shared_ptr<ServedObject> object, std::string member,
                                   GDBusMessage* msg) {
  const std::string& own = object->info().name;
  auto in = properties_interface().input_signature(member);
  if (!in) co_return refusal(kErrorUnknownMethod, "Unknown method '" + member + "'");
  // This check has to come before the unpacking below, because g_variant_get demands a format
  // string that fits the value's type.
  if (auto r = signature_refusal(msg, *in)) co_return std::move(*r);
  GVariant* body = g_dbus_message_get_body(msg);
  const gchar* iface = nullptr;
  const gchar* name = nullptr;
  if (member == "GetAll") {
    // With "&s" the strings point into the body instead of being copied. They are turned into
    // std::string further down, before the first await.
    g_variant_get(body, "(&s)", &iface);
  } else if (member == "Get") {
    g_variant_get(body, "(&s&s)", &iface, &name);
  } else {
    GVariant* value = nullptr;
    g_variant_get(body, "(&s&sv)", &iface, &name, &value);
    // Unlike "&s", the "v" format hands out a new reference, which must be dropped. The value
    // itself goes unused, since set() takes just the property name.
    g_variant_unref(value);
  }
  std::string interface = nz(iface);
  std::string property = nz(name);
  if (interface != own) {
    co_return refusal(kErrorUnknownInterface, "Unknown interface '" + interface + "'");
  }
  // ServedObject::set can return nothing but a DbusError, so every Set that gets this far is
  // answered with an error reply.
  if (member == "Set") co_return std::unexpected(object->set(property));
  if (member == "Get") {
    auto task = object->get(property);
    auto value = co_await std::move(task);
    if (!value) co_return std::unexpected(value.error());
    co_return Variant::take(g_variant_new("(v)", value->get()));
  }
  auto task = object->get_all();
  auto all = co_await std::move(task);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [key, value] : all) {
    g_variant_builder_add(&builder, "{sv}", key.c_str(), value.get());
  }
  // The "a{sv}" slot ends the builder and frees what it held, so no separate clear is needed. An
  // object with no properties yields an empty dictionary.
  co_return Variant::take(g_variant_new("(a{sv})", &builder));
}

Task<void> handle_call(std::shared_ptr<ServedObject> object, GRef<GDBusConnection> conn,
                       GRef<GDBusMessage> msg) {
  std::string interface = nz(g_dbus_message_get_interface(msg.p));
  std::string member = nz(g_dbus_message_get_member(msg.p));
  const InterfaceInfo& info = object->info();
  MethodAnswer answer;
  // D-Bus lets a call omit its interface. Such a call goes to the object's own interface if that
  // has the member, then to Properties, then to Introspect; an own method called "Get" would
  // therefore win over the Properties one.
  bool ours = interface == info.name || (interface.empty() && info.input_signature(member));
  if (ours) {
    auto in = info.input_signature(member);
    if (!in) {
      answer = refusal(kErrorUnknownMethod, "Unknown method '" + member + "'");
    } else if (auto r = signature_refusal(msg.p, *in)) {
      answer = std::move(*r);
    } else {
      auto task = object->call(member, body_of(msg.p));
      answer = co_await std::move(task);
    }
  } else if (interface == properties_interface().name ||
             (interface.empty() && properties_interface().input_signature(member))) {
    auto task = properties_call(object, member, msg.p);
    answer = co_await std::move(task);
  } else if ((interface == introspectable_interface().name || interface.empty()) &&
             member == "Introspect") {
    if (auto r = signature_refusal(msg.p, "()")) {
      answer = std::move(*r);
    } else {
      answer = Variant::take(g_variant_new("(s)", node_xml(info).c_str()));
    }
  } else {
    answer = refusal(kErrorUnknownMethod, "Unknown method '" + member + "'");
  }
  // The branches above all just fill answer, leaving this as the single place that replies. A new
  // branch must not send by itself, or the caller would get two replies.
  send_reply(conn.p, msg.p, answer);
}

// On GDBus's worker thread: hand over and return.
GDBusMessage* filter(GDBusConnection* conn, GDBusMessage* msg, gboolean incoming, gpointer data) {
  // Returning msg lets GDBus carry on with it, while returning null swallows it. Outgoing
  // messages, including this layer's own replies, pass straight through.
  if (!incoming) return msg;
  auto& core = **static_cast<std::shared_ptr<DbusConnection::Core>*>(data);
  auto type = g_dbus_message_get_message_type(msg);
  if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    const char* path = g_dbus_message_get_path(msg);
    auto it = path ? core.objects.find(std::string_view(path)) : core.objects.end();
    // Calls to paths not in the table stay with GDBus, which answers them itself.
    if (it == core.objects.end()) return msg;
    if (nz(g_dbus_message_get_interface(msg)) == peer_interface().name) return msg;
    GRef<GDBusConnection> c(static_cast<GDBusConnection*>(g_object_ref(conn)));
    // Because the reference moves into the task, this branch must return null; handing msg back as
    // well would give the same reference away twice.
    GRef<GDBusMessage> m(msg);  // the filter owns the message; consumed here
    auto task = handle_call(it->second, std::move(c), std::move(m));
    asio::co_spawn(core.executor, std::move(task), asio::detached);
    return nullptr;
  }
  if (type == G_DBUS_MESSAGE_TYPE_SIGNAL) {
    // The list is shared with subscribe and close on other threads. The lock is held through the
    // sends, so the loop must not call anything that takes core.mutex again.
    std::lock_guard lock(core.mutex);
    if (core.subscribers.empty()) return msg;
    std::string sender = nz(g_dbus_message_get_sender(msg));
    std::string path = nz(g_dbus_message_get_path(msg));
    std::string interface = nz(g_dbus_message_get_interface(msg));
    std::string member = nz(g_dbus_message_get_member(msg));
    GVariant* body = g_dbus_message_get_body(msg);
    // Optional, so that "no string first argument" differs from an empty string: a signal with
    // body "(i)" leaves it unset and matches no subscriber, not even one whose arg0 is "".
    std::optional<std::string> arg0;
    if (body && g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE) && g_variant_n_children(body) > 0) {
      GVariant* first = g_variant_get_child_value(body, 0);
      if (g_variant_is_of_type(first, G_VARIANT_TYPE_STRING)) arg0 = g_variant_get_string(first, nullptr);
      g_variant_unref(first);
    }
    for (auto& s : core.subscribers) {
      // Plain string comparison, with no lookup of name owners. The bus stamps signals with the
      // sender's unique name, such as ":1.42", so a subscriber must give that form, except for the
      // bus's own org.freedesktop.DBus.
      if (s.sender == sender && s.path == path && s.interface == interface && s.member == member &&
          arg0 == s.arg0) {
        (void)s.tx.try_send(body ? Variant::ref(body) : Variant());
      }
    }
  }
  return msg;
}

// Deletes the heap copy of the shared_ptr, giving up the filter's share in Core but not
// necessarily Core itself.
void free_core(gpointer data) { delete static_cast<std::shared_ptr<DbusConnection::Core>*>(data); }

}  // namespace

Task<std::expected<std::shared_ptr<DbusConnection>, DbusError>> DbusConnection::connect_session(
    runtime::BlockingPool& pool, std::vector<ServedPath> objects) {
  auto core = std::make_shared<Core>();
  core->executor = co_await asio::this_coro::executor;
  // emplace keeps the first entry, so if a path is listed twice the later object is ignored.
  for (auto& o : objects) core->objects.emplace(std::move(o.path), std::move(o.object));
  auto open = []() -> std::expected<GDBusConnection*, DbusError> {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return std::unexpected(DbusError::from_gerror(error));
    // Delayed processing closes the gap between opening and adding the filter, in which GDBus
    // would otherwise answer calls to served paths itself.
    auto flags = static_cast<GDBusConnectionFlags>(
        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
        G_DBUS_CONNECTION_FLAGS_DELAY_MESSAGE_PROCESSING);
    GDBusConnection* conn =
        g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &error);
    g_free(address);
    if (!conn) return std::unexpected(DbusError::from_gerror(error));
    // Losing the bus then closes the connection without ending the whole process.
    g_dbus_connection_set_exit_on_close(conn, FALSE);
    return conn;
  };
  auto job = runtime::spawn_blocking(pool, std::move(open));
  auto opened = co_await std::move(job);
  // There are two layers of failure: the outer one means the pool job gave no result, the inner
  // one that GDBus could not find or open the bus.
  if (!opened) co_return std::unexpected(DbusError::failure(opened.error().message()));
  if (!*opened) co_return std::unexpected(opened->error());
  // The constructor is private, which rules out make_shared. From the next lines on, out owns the
  // connection, and an early return closes it through the destructor.
  std::shared_ptr<DbusConnection> out(new DbusConnection());
  out->pool_ = &pool;
  out->conn_ = **opened;
  out->core_ = core;
  // GDBus carries a bare pointer, so a shared_ptr is put on the heap for it, and free_core is
  // registered to delete it once the filter is gone.
  out->filter_id_ = g_dbus_connection_add_filter(out->conn_, filter,
                                                 new std::shared_ptr<Core>(core), free_core);
  g_dbus_connection_start_message_processing(out->conn_);
  // GDBus says Hello itself only when it also processes messages at once; here the filter
  // comes first, so the layer greets the bus.
  auto hello = out->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "Hello", Variant(), "(s)", std::chrono::milliseconds(25000));
  auto greeted = co_await std::move(hello);
  if (!greeted) co_return std::unexpected(greeted.error());
  const gchar* name = nullptr;
  g_variant_get(greeted->get(), "(&s)", &name);
  out->unique_name_ = nz(name);
  co_return out;
}

DbusConnection::~DbusConnection() {
  close();
  // Drops just this object's reference. Handlers and pool jobs still running hold their own
  // through GRef, so the GDBusConnection lives until they finish.
  if (conn_) g_object_unref(conn_);
}

void DbusConnection::close() {
  // Declared ahead of the lock on core_->mutex so that it is destroyed after that lock is
  // released: the channels then end without the mutex held.
  std::vector<Subscriber> ended;
  {
    std::lock_guard lock(mutex_);
    // The flag is set under mutex_, so just one caller does the teardown. A second caller returns
    // at once, possibly before the first has finished.
    if (closed_ || !conn_) return;
    closed_ = true;
  }
  g_dbus_connection_remove_filter(conn_, filter_id_);
  g_dbus_connection_close_sync(conn_, nullptr, nullptr);
  std::lock_guard lock(core_->mutex);
  ended.swap(core_->subscribers);  // their channels end
}

bool DbusConnection::is_closed() const {
  std::lock_guard lock(mutex_);
  // closed_ covers a local close(); GDBus's own flag covers a connection lost from the bus side.
  return closed_ || g_dbus_connection_is_closed(conn_);
}

std::string DbusConnection::unique_name() const { return unique_name_; }

std::expected<std::shared_ptr<ServedObject>, DbusError> DbusConnection::served(
    std::string_view path) const {
  auto it = core_->objects.find(path);
  // A closed connection counts as serving nothing, and gives the same error text as an unknown
  // path.
  if (it == core_->objects.end() || is_closed()) {
    return std::unexpected(DbusError::failure("no object is served at " + std::string(path)));
  }
  return it->second;
}

std::expected<void, DbusError> DbusConnection::emit_signal(const std::string& path,
                                                           const std::string& interface,
                                                           const std::string& member,
                                                           Variant body) {
  // GDBus marks a connection closed from its worker thread, a moment after close() has
  // returned: the connection's own flag answers at once, in the words GDBus uses.
  if (is_closed()) return std::unexpected(DbusError::failure("The connection is closed"));
  GError* error = nullptr;
  // The null destination makes it a broadcast, delivered to whoever has a matching rule on the
  // bus.
  if (!g_dbus_connection_emit_signal(conn_, nullptr, path.c_str(), interface.c_str(),
                                     member.c_str(), body.get(), &error)) {
    return std::unexpected(DbusError::from_gerror(error));
  }
  return {};
}

Task<std::expected<Variant, DbusError>> DbusConnection::call(std::string destination,
                                                             std::string path,
                                                             std::string interface,
                                                             std::string member, Variant args,
                                                             std::string reply_type,
                                                             std::chrono::milliseconds timeout) {
  // The job gets a reference of its own, so the connection object stays valid for a call still
  // blocked on the pool when the DbusConnection goes away.
  GRef<GDBusConnection> conn(static_cast<GDBusConnection*>(g_object_ref(conn_)));
  auto run = [conn, destination = std::move(destination), path = std::move(path),
              interface = std::move(interface), member = std::move(member),
              args = std::move(args), reply_type = std::move(reply_type),
              timeout]() -> std::expected<Variant, DbusError> {
    GError* error = nullptr;
    // Blocks its pool thread until the reply or the time-out. A reply of another type than
    // reply_type comes back as an error, so callers may unpack the result unchecked. GDBus reads a
    // timeout of -1 as its default.
    GVariant* reply = g_dbus_connection_call_sync(
        conn.p, destination.c_str(), path.c_str(), interface.c_str(), member.c_str(), args.get(),
        G_VARIANT_TYPE(reply_type.c_str()), G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(timeout.count()), nullptr, &error);
    if (!reply) return std::unexpected(DbusError::from_gerror(error));
    return Variant::take(reply);
  };
  auto job = runtime::spawn_blocking(*pool_, std::move(run));
  auto r = co_await std::move(job);
  if (!r) co_return std::unexpected(DbusError::failure(r.error().message()));
  co_return std::move(*r);
}

Task<std::expected<SignalSubscription, DbusError>> DbusConnection::subscribe(
    std::string sender, std::string path, std::string interface, std::string member,
    std::string arg0, std::chrono::milliseconds timeout) {
  auto [tx, rx] = runtime::unbounded_channel<Variant>();
  std::uint64_t id;
  {
    std::lock_guard lock(core_->mutex);
    id = core_->next_subscription++;
    // Registered before AddMatch is sent, so a signal arriving right behind the bus's answer
    // already finds its subscriber. The strings are copied because the rule below needs them
    // again.
    core_->subscribers.push_back(Subscriber{id, sender, path, interface, member, arg0, tx});
  }
  std::string rule = "type='signal',sender='" + sender + "',path='" + path + "',interface='" +
                     interface + "',member='" + member + "',arg0='" + arg0 + "'";
  auto args = Variant::take(g_variant_new("(s)", rule.c_str()));
  auto task = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                   "AddMatch", std::move(args), "()", timeout);
  auto added = co_await std::move(task);
  if (!added) {
    // Without a match rule the entry would linger, so it is taken out by id; positions may have
    // shifted during the await. This uses core_ after the await, so the connection must outlive
    // the task.
    std::lock_guard lock(core_->mutex);
    std::erase_if(core_->subscribers, [id](const Subscriber& s) { return s.id == id; });
    co_return std::unexpected(added.error());
  }
  co_return SignalSubscription{id, std::move(rx)};
}

}  // namespace brennoak::dbus
