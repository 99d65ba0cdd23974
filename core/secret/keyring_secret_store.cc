// The Secret Service store through libsecret. Each entry is one item with the attributes
// service = "brennoak" and username = the entry name, the label "keyring:<name>@brennoak" and
// the content type "application/octet-stream": the companion program finds the same items.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <algorithm>
#include <cstring>

#include "core/secret/secret.h"

namespace brennoak::core {
namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kLabel = "Secret Service";
// Part of both the search attributes and the label; with another value, existing items would no
// longer be found.
constexpr const char* kService = "brennoak";

// What the client reports, before it becomes a SecretStoreError.
struct ClientFailure {
  // NoStorageAccess covers a locked keyring and a dismissed prompt; Ambiguous means that the
  // search matched more than one item.
  enum class Kind { Platform, NoStorageAccess, NoEntry, Ambiguous };
  Kind kind;
  std::string text;
};

// Strips the D-Bus error name from the front of the message in place, so anything that needs that
// name must read it first. The error still belongs to the caller.
std::string error_text(GError* error) {
  if (error == nullptr) return "unknown failure";
  if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
  return error->message;
}

// Takes over the error and frees it, so the caller must not touch it afterwards. Null is accepted
// and becomes a Platform failure with the text "unknown failure".
ClientFailure from_gerror(GError* error) {
  ClientFailure f{ClientFailure::Kind::Platform, {}};
  if (error != nullptr && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
    f.kind = ClientFailure::Kind::NoStorageAccess;
  }
  // A lock can be reported in two forms: as libsecret's own error code, tested above, or as a
  // remote D-Bus error known only by its name.
  if (error != nullptr && g_dbus_error_is_remote_error(error)) {
    gchar* remote = g_dbus_error_get_remote_error(error);
    if (remote != nullptr && std::strcmp(remote, "org.freedesktop.Secret.Error.IsLocked") == 0) {
      f.kind = ClientFailure::Kind::NoStorageAccess;
    }
    g_free(remote);
  }
  // Must come after the name test, since error_text strips the name, and before the free, since it
  // reads the message.
  f.text = error_text(error);
  if (error != nullptr) g_error_free(error);
  return f;
}

SecretStoreError map_failure(const ClientFailure& f) {
  switch (f.kind) {
    case ClientFailure::Kind::Platform:
      // The comma belongs to the pattern: without it, a search for "code: -128" would also match a
      // longer number such as -1280.
      if (f.text.find("code: -25308,") != std::string::npos) {
        return SecretStoreError::access_denied(kLabel, "the keychain is locked until you log in");
      }
      if (f.text.find("code: -128,") != std::string::npos) return SecretStoreError::user_denied(kLabel);
      return SecretStoreError::backend(kLabel, "platform failure: " + f.text);
    case ClientFailure::Kind::NoStorageAccess:
      return SecretStoreError::access_denied(kLabel, f.text);
    case ClientFailure::Kind::NoEntry:
      return SecretStoreError::backend(kLabel, "entry not found");
    case ClientFailure::Kind::Ambiguous:
      return SecretStoreError::backend(kLabel, "more than one matching entry");
  }
  // Reached only if kind holds no listed value; it gives the function a result on that path too.
  return SecretStoreError::backend(kLabel, "unknown error");
}

// Owns a null-terminated string array that a GLib call fills in through v. Left null, it counts as
// empty, and g_strfreev accepts it.
struct Strv {
  gchar** v = nullptr;
  ~Strv() { g_strfreev(v); }
  std::size_t size() const { return v ? g_strv_length(v) : 0; }
};

// The public methods first look the entry up with find, then unlock what they are about to use,
// and only then act on it. The private helpers report a ClientFailure, which the public methods
// turn into a SecretStoreError through map_failure. All calls are synchronous, and one that needs
// a prompt blocks until the user has answered.
class KeyringSecretStore : public SecretStore {
 public:
  // Takes over the caller's reference to service. The connection is only borrowed from the proxy
  // and lives as long as service_ is held. It is read from the parameter because connection_ is
  // declared, and so initialised, before service_.
  explicit KeyringSecretStore(SecretService* service)
      : connection_(g_dbus_proxy_get_connection(G_DBUS_PROXY(service))), service_(service) {}
  ~KeyringSecretStore() override { g_object_unref(service_); }

  std::string label() const override { return kLabel; }
  // The Secret Service keeps secrets until they are deleted.
  bool check() const override { return false; }

  std::expected<void, SecretStoreError> set(const SecretName& name,
                                            std::span<const std::uint8_t> value) override {
    // The path found is not used; the search is here so that an ambiguous entry fails before
    // anything is written.
    auto found = find(name);
    if (!found) return std::unexpected(map_failure(found.error()));
    auto collection = default_collection();
    if (!collection) return std::unexpected(map_failure(collection.error()));
    // A new item can be created only in an unlocked collection.
    if (auto r = unlock(*collection, "Collection"); !r) return std::unexpected(map_failure(r.error()));

    const std::string text = name.text();
    const std::string item_label = "keyring:" + text + "@" + kService;
    // The keys are string literals and need no freeing; the values are variants that the table
    // unrefs when it goes.
    GHashTable* properties = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                                   reinterpret_cast<GDestroyNotify>(g_variant_unref));
    // A new variant has a floating reference; sinking it gives the table a real one to release.
    g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                        g_variant_ref_sink(g_variant_new_string(item_label.c_str())));
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    // These two attributes must match the ones find searches for, or the stored item could not be
    // read back or deleted.
    g_variant_builder_add(&attributes, "{ss}", "service", kService);
    g_variant_builder_add(&attributes, "{ss}", "username", text.c_str());
    g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                        g_variant_ref_sink(g_variant_builder_end(&attributes)));
    // The length is passed explicitly, so zero bytes inside the value do not cut it short.
    SecretValue* secret = secret_value_new(reinterpret_cast<const gchar*>(value.data()),
                                           static_cast<gssize>(value.size()),
                                           "application/octet-stream");
    GError* error = nullptr;
    // REPLACE makes an item with the same attributes take the new value, so a second set does not
    // leave two items that find would then call ambiguous.
    gchar* item = secret_service_create_item_dbus_path_sync(
        service_, collection->c_str(), properties, secret, SECRET_ITEM_CREATE_REPLACE, nullptr,
        &error);
    // Released before the result is looked at, so that the failure paths free them too.
    secret_value_unref(secret);
    g_hash_table_unref(properties);
    if (item == nullptr) {
      // No path and no error together mean that the user dismissed a prompt.
      if (error == nullptr) return std::unexpected(map_failure(dismissed()));
      return std::unexpected(map_failure(from_gerror(error)));
    }
    g_free(item);
    return {};
  }

  std::expected<std::optional<SecretBytes>, SecretStoreError> get(const SecretName& name) override {
    auto found = find(name);
    if (!found) return std::unexpected(map_failure(found.error()));
    // A missing entry is a success with an empty optional, so callers can tell it from a store
    // that failed.
    if (found->empty()) return std::optional<SecretBytes>{};
    const std::string& path = found->front();
    // Only the item itself is unlocked here, while set unlocks the collection; the second argument
    // names the interface whose Locked property is asked for.
    if (auto r = unlock(path, "Item"); !r) return std::unexpected(map_failure(r.error()));
    GError* error = nullptr;
    SecretValue* secret =
        secret_service_get_secret_for_dbus_path_sync(service_, path.c_str(), nullptr, &error);
    if (secret == nullptr) {
      if (error == nullptr) {
        return std::unexpected(map_failure({ClientFailure::Kind::NoStorageAccess,
                                            "the Secret Service gave no secret for the item"}));
      }
      return std::unexpected(map_failure(from_gerror(error)));
    }
    gsize length = 0;
    const gchar* data = secret_value_get(secret, &length);
    // The data belongs to the SecretValue, so it is copied out before the unref below.
    SecretBytes out(reinterpret_cast<const std::uint8_t*>(data),
                    reinterpret_cast<const std::uint8_t*>(data) + length);
    secret_value_unref(secret);
    return std::optional<SecretBytes>{std::move(out)};
  }

  std::expected<void, SecretStoreError> delete_entry(const SecretName& name) override {
    auto found = find(name);
    if (!found) return std::unexpected(map_failure(found.error()));
    // Deleting what does not exist counts as success, so a repeated delete does no harm.
    if (found->empty()) return {};
    const std::string& path = found->front();
    if (auto r = unlock(path, "Item"); !r) return std::unexpected(map_failure(r.error()));
    GError* error = nullptr;
    if (!secret_service_delete_item_dbus_path_sync(service_, path.c_str(), nullptr, &error)) {
      if (error == nullptr) return std::unexpected(map_failure(dismissed()));
      return std::unexpected(map_failure(from_gerror(error)));
    }
    return {};
  }

 private:
  static ClientFailure dismissed() {
    return {ClientFailure::Kind::NoStorageAccess, "the unlock prompt was dismissed"};
  }

  // The entry's item: none, or exactly one path; more than one matching item is a failure.
  std::expected<std::vector<std::string>, ClientFailure> find(const SecretName& name) {
    const std::string text = name.text();
    // The table has no free functions: it only points at literals and at the buffer of text, which
    // must outlive it.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(kService));
    g_hash_table_insert(attributes, const_cast<char*>("username"), const_cast<char*>(text.c_str()));
    Strv unlocked, locked;
    GError* error = nullptr;
    // The null after the service is the schema, so items are matched by the attributes alone.
    gboolean ok = secret_service_search_for_dbus_paths_sync(service_, nullptr, attributes, nullptr,
                                                            &unlocked.v, &locked.v, &error);
    g_hash_table_unref(attributes);
    if (!ok) return std::unexpected(from_gerror(error));
    std::vector<std::string> paths;
    // Locked matches count as well; without them get would report a locked entry as missing. One
    // unlocked and one locked match make two and fail as ambiguous, since nothing says which is
    // right. Callers may therefore use front() once they have ruled out an empty list.
    for (std::size_t i = 0; i < unlocked.size(); ++i) paths.emplace_back(unlocked.v[i]);
    for (std::size_t i = 0; i < locked.size(); ++i) paths.emplace_back(locked.v[i]);
    if (paths.size() > 1) return std::unexpected(ClientFailure{ClientFailure::Kind::Ambiguous, {}});
    return paths;
  }

  // The collection that new items go to: the "default" alias, made when there is none.
  std::expected<std::string, ClientFailure> default_collection() {
    GError* error = nullptr;
    gchar* path = secret_service_read_alias_dbus_path_sync(service_, "default", nullptr, &error);
    // A null path without an error means that the alias is not set, which is the case handled
    // next.
    if (path == nullptr && error != nullptr) return std::unexpected(from_gerror(error));
    if (path == nullptr) {
      GHashTable* properties = g_hash_table_new_full(
          g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify>(g_variant_unref));
      g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Collection.Label"),
                          g_variant_ref_sink(g_variant_new_string("Default keyring")));
      // Passing "default" gives the new collection that alias, so the next call finds it instead
      // of making another. Creating it may prompt the user, and a null path without an error means
      // the prompt was dismissed.
      path = secret_service_create_collection_dbus_path_sync(
          service_, properties, "default", SECRET_COLLECTION_CREATE_NONE, nullptr, &error);
      g_hash_table_unref(properties);
      if (path == nullptr) {
        if (error == nullptr) return std::unexpected(dismissed());
        return std::unexpected(from_gerror(error));
      }
    }
    std::string out = path;
    g_free(path);
    return out;
  }

  // Asks the service over the bus each time, so the answer is current even right after a prompt.
  // The interface argument is the last part of the name: "Item" becomes
  // org.freedesktop.Secret.Item.
  std::expected<bool, ClientFailure> is_locked(const std::string& path, const char* interface) {
    GError* error = nullptr;
    const std::string iface = std::string("org.freedesktop.Secret.") + interface;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, kBusName, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", iface.c_str(), "Locked"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) return std::unexpected(from_gerror(error));
    GVariant* inner = nullptr;
    // The property comes wrapped in a variant; unpacking it yields a reference of its own, which
    // has to be released besides the reply.
    g_variant_get(reply, "(v)", &inner);
    bool locked = g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
    g_variant_unref(inner);
    g_variant_unref(reply);
    return locked;
  }

  // Unlocks an item or collection, answering the prompt the service may ask for.
  std::expected<void, ClientFailure> unlock(const std::string& path, const char* interface) {
    auto locked = is_locked(path, interface);
    if (!locked) return std::unexpected(locked.error());
    // Already unlocked: no Unlock call, and so no prompt.
    if (!*locked) return {};
    // The "^ao" format reads the array up to its null end.
    const gchar* objects[] = {path.c_str(), nullptr};
    GError* error = nullptr;
    GVariant* reply = g_dbus_proxy_call_sync(
        G_DBUS_PROXY(service_), "Unlock", g_variant_new("(^ao)", objects),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) return std::unexpected(from_gerror(error));
    Strv unlocked;
    gchar* prompt = nullptr;
    // Both results are copies, so the reply can go at once; Strv frees the array and g_free the
    // prompt path.
    g_variant_get(reply, "(^aoo)", &unlocked.v, &prompt);
    g_variant_unref(reply);
    bool done = false;
    // The service lists the objects it could unlock without asking. If ours is among them, the
    // prompt is not needed.
    for (std::size_t i = 0; i < unlocked.size(); ++i) done = done || path == unlocked.v[i];
    std::string prompt_path = prompt ? prompt : "/";
    g_free(prompt);
    if (done) return {};
    // The path "/" is how the service says that there is no prompt; with the object still locked,
    // there is nothing more to try.
    if (prompt_path == "/") {
      return std::unexpected(ClientFailure{ClientFailure::Kind::NoStorageAccess, "the keyring is locked"});
    }
    if (auto r = run_prompt(prompt_path); !r) return std::unexpected(r.error());
    // The end of a prompt does not prove that this object was unlocked, so the property is read
    // again and decides.
    auto still = is_locked(path, interface);
    if (!still) return std::unexpected(still.error());
    if (*still) {
      return std::unexpected(ClientFailure{ClientFailure::Kind::NoStorageAccess, "the keyring is locked"});
    }
    return {};
  }

  // Shows a prompt of the service and waits until the user answers it (or the service leaves
  // the bus). A dismissed prompt is a failure of its own.
  std::expected<void, ClientFailure> run_prompt(const std::string& prompt_path) {
    // Written by the two signal handlers and read by the loop below. The handlers run inside that
    // loop, on this thread, so no lock is needed.
    struct Wait {
      bool done = false;
      bool dismissed = false;
      bool vanished = false;
    } wait;
    // GDBus delivers a signal to the context that was the thread's default at subscription. A
    // private one lets the loop below run these handlers without running unrelated events of the
    // application.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    // Subscribed before Prompt is called, so that an answer that comes at once is not missed.
    guint completed = g_dbus_connection_signal_subscribe(
        connection_, kBusName, "org.freedesktop.Secret.Prompt", "Completed", prompt_path.c_str(),
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          // Starts as dismissed, so a signal with unexpected contents is not taken for consent.
          gboolean dismissed = TRUE;
          if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) {
            g_variant_get_child(parameters, 0, "b", &dismissed);
          }
          w->dismissed = dismissed;
          w->done = true;
        },
        &wait, nullptr);
    // The bus daemon sends this when a name changes hands; the filter limits it to the Secret
    // Service's name. Without it, a service that dies during the prompt would leave the loop
    // waiting forever.
    guint owner = g_dbus_connection_signal_subscribe(
        connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kBusName, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
          // The third argument is the new owner, and it is empty when the name has none left.
          const gchar* new_owner = nullptr;
          g_variant_get_child(parameters, 2, "&s", &new_owner);
          if (new_owner == nullptr || *new_owner == '\0') {
            static_cast<Wait*>(data)->vanished = true;
          }
        },
        &wait, nullptr);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, kBusName, prompt_path.c_str(), "org.freedesktop.Secret.Prompt", "Prompt",
        g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    // If the call failed, no Completed signal can be expected, so the wait is skipped.
    if (reply != nullptr) {
      g_variant_unref(reply);
      while (!wait.done && !wait.vanished) g_main_context_iteration(context, TRUE);
    }
    // Both handlers hold a pointer to wait, so they must be gone before this function returns.
    g_dbus_connection_signal_unsubscribe(connection_, completed);
    g_dbus_connection_signal_unsubscribe(connection_, owner);
    // Runs what is still queued, without blocking, before the context is dropped.
    while (g_main_context_iteration(context, FALSE)) {
    }
    // Must pair with the push above on the same thread, or later GLib calls here would keep using
    // this context.
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    // The reply was already released; the pointer is only compared with null here. The error is
    // handled this late so that the cleanup above runs on each path.
    if (reply == nullptr) return std::unexpected(from_gerror(error));
    // Tests done, not vanished: if the answer arrived and the service then left, the answer still
    // counts.
    if (!wait.done) {
      return std::unexpected(ClientFailure{ClientFailure::Kind::Platform,
                                           "the Secret Service left the bus during a prompt"});
    }
    if (wait.dismissed) return std::unexpected(dismissed());
    return {};
  }

  GDBusConnection* connection_;  // the service's own
  SecretService* service_;
};

// Opening the session right away brings a missing or unreachable service to light here, not at the
// first read. The new store takes over the service reference.
std::expected<std::shared_ptr<SecretStore>, std::string> open_keyring() {
  GError* error = nullptr;
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, kBusName,
                                                    SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr) return std::unexpected(from_gerror(error).text);
  return std::make_shared<KeyringSecretStore>(service);
}

}  // namespace

// Serves the Secret Service backend alone; any other kind is reported as unavailable under its own
// label.
std::expected<std::shared_ptr<SecretStore>, SecretStoreError> open_secret_store(
    const SecretBackend& backend) {
  if (backend.kind != SecretBackend::Kind::SecretService) {
    return std::unexpected(SecretStoreError::unavailable(
        secret_backend_label(backend), "this system does not have it, or it needs a passphrase"));
  }
  auto store = open_keyring();
  // The cause from the client comes first in the text and the advice to the user is added after
  // it.
  if (!store) {
    return std::unexpected(SecretStoreError::unavailable(
        kLabel, store.error() +
                    ". Start and unlock a keyring (GNOME Keyring or KWallet), or use a key file "
                    "instead"));
  }
  return *store;
}

}  // namespace brennoak::core
