/*
 * Runs the desktop shell on GTK and WebKit: Builder::build opens the windows on an embedded page,
 * and GtkApp::run drives the GLib main loop until the process exits. A page's request arrives as a
 * script message on the main thread and is either served there or posted to the runtime; answers
 * and events travel back as scripts evaluated in the window's view. The window map belongs to the
 * main thread, so other threads read a locked copy of the labels, queue work with post_main, or
 * block in on_main_wait. The builder needs its runtime before build.
 */
#include "platform/shell/gtk_shell.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <asio/post.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <type_traits>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>
#include <unistd.h>

#include "platform/log/log.h"
#include "platform/shell/gtk_dialogs.h"
#include "platform/runtime/runtime.h"

namespace brennoak::shell {

namespace {
constexpr const char* kScheme = "brennoak";
constexpr const char* kOrigin = "brennoak://localhost/";
constexpr const char* kTarget = "brennoak_platform::shell";

// Heap box that carries a std::function through GLib's untyped data pointer. post_main and
// on_main_wait allocate it; run_main_call frees it.
struct MainCall {
  std::function<void()> f;
};

// Takes ownership of the box, so it is freed even if the call throws. G_SOURCE_REMOVE is required:
// a second run of the source would use the freed box.
gboolean run_main_call(gpointer data) {
  std::unique_ptr<MainCall> call(static_cast<MainCall*>(data));
  call->f();
  return G_SOURCE_REMOVE;
}

// Consumes the error: it is freed here and the caller must not touch it again. A null error gives
// "unknown error".
std::string error_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Picks the type by a case-sensitive suffix: "/app.js" ends in ".js" and gives text/javascript,
// while an unlisted ending falls through to the generic binary type.
const char* content_type_for(const std::string& path) {
  auto ends = [&](const char* suffix) {
    std::string s(suffix);
    return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}
}  // namespace

// ---- single instance ----

struct SingleInstanceAccess {
  // Runs in the process that owns the application id. GApplication forwards a later start's
  // arguments and working directory here; the process's own command line is not remote and is
  // passed over.
  static int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
    auto* self = static_cast<SingleInstance*>(data);
    if (!g_application_command_line_get_is_remote(cmdline)) return 0;
    std::vector<std::string> args;
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(cmdline);
    if (self->callback_) self->callback_(std::move(args), cwd ? cwd : "");
    return 0;
  }
};

// Registers the id and records whether another process already owns it. The signal handler keeps
// the object's raw address, which stays the same when the returned unique_ptr is moved. If
// registration fails, the object is still returned, with remote_ left as it was constructed.
std::unique_ptr<SingleInstance> SingleInstance::claim(const std::string& app_id) {
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->app_ = g_application_new(app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(self->app_, "command-line", G_CALLBACK(SingleInstanceAccess::on_command_line),
                   self.get());
  GError* error = nullptr;
  // Without a session bus GLib registers a plain, non-unique instance.
  if (!g_application_register(self->app_, nullptr, &error)) {
    log::warn(kTarget, "the single instance could not be registered",
              {log::field("error", error_text(error))});
    return self;
  }
  self->remote_ = g_application_get_is_remote(self->app_);
  return self;
}

SingleInstance::~SingleInstance() {
  if (app_) g_object_unref(app_);
}

// On a remote instance g_application_run sends the command line to the owning process and returns
// the exit status that process gives, 0 from on_command_line.
int SingleInstance::hand_over(int argc, char** argv) {
  return g_application_run(app_, argc, argv);
}

// Until a callback is set, a second start is still answered with status 0 but has no effect here.
void SingleInstance::on_second_start(
    std::function<void(std::vector<std::string>, std::string)> f) {
  callback_ = std::move(f);
}

// ---- the application ----

namespace {
// What a call that needs the main thread answers once the exit has begun.
ShellError quitting() { return ShellError{"the application is quitting"}; }
}  // namespace

// One open window. Its address is the data of its signal handlers, so it lives behind a unique_ptr
// in the map and must not be freed before on_destroy has disconnected them.
struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // An owned reference, dropped in on_destroy; the view holds its own.
  WebKitUserContentManager* content = nullptr;
  GtkApp::Impl* impl = nullptr;
};

// The application's state. Its address is handed to WebKit callbacks, signal sources and queued
// calls, so it has to stay alive and in place while the main loop can still deliver them.
struct GtkApp::Impl {
  GtkApp* self = nullptr;
  runtime::Runtime* rt = nullptr;
  std::shared_ptr<StateMap> states;
  CommandHandler handler;
  WindowEventListener window_listener;
  RunEventHandler run_handler;
  Context context;
  WebKitWebContext* web = nullptr;
  std::map<std::string, std::unique_ptr<Window>> windows;  // main thread only
  std::mutex labels_mu;
  std::vector<std::string> labels;  // a copy for other threads
  std::thread::id main_thread;
  // Null until run creates it.
  GMainLoop* loop = nullptr;
  int exit_code = 0;
  // Set on the main thread once an exit request was not prevented; further requests then return at
  // once.
  bool exiting = false;
  // The desktop's colour preference as build read it; later changes on the desktop do not reach
  // it.
  bool dark = false;
  // While dialogs or opener is off, the page commands that depend on it are answered as if they
  // did not exist.
  bool dialogs = false, opener = false, clipboard = false;

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  // Rebuilds the whole copy from the map, so it has to follow each insertion or removal. Without
  // it, has_window on another thread would answer from a stale list.
  void sync_labels() {
    std::lock_guard lock(labels_mu);
    labels.clear();
    for (auto& [label, w] : windows) labels.push_back(label);
  }

  // Calls waiting for the main thread. Once the exit begins, the main thread blocks on the
  // runtime until the servings and receivers are stopped; a runtime worker waiting for the main
  // thread then would never be answered (with one CPU, the runtime's only worker), so from then
  // on every such call is answered `refused` at once, those already waiting included.
  struct MainWaits {
    std::mutex mu;
    std::condition_variable answered;
    bool closing = false;
  };
  // Shared rather than embedded because a queued call keeps its own reference: it can lock and
  // notify even after the waiter that queued it was refused and has returned.
  std::shared_ptr<MainWaits> main_waits = std::make_shared<MainWaits>();

  void close_main_waits() {
    {
      // The flag changes under the mutex so that a waiter cannot test its condition, miss the
      // change and then sleep through the notification.
      std::lock_guard lock(main_waits->mu);
      main_waits->closing = true;
    }
    main_waits->answered.notify_all();
  }

  // Runs f on the main thread and waits for its value; `refused` once the exit has begun.
  template <class F, class R = decltype(std::declval<F&>()())>
  R on_main_wait(F f, std::type_identity_t<R> refused) {
    // Waiting here would block the very loop that has to run f, so the main thread calls it
    // directly.
    if (on_main()) return f();
    auto waits = main_waits;
    // Empty until f has finished. Both sides share it, since the waiter may leave before the
    // queued call runs.
    auto value = std::make_shared<std::optional<R>>();
    {
      std::lock_guard lock(waits->mu);
      if (waits->closing) return refused;
    }
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_main_call,
                               new MainCall{[waits, value, f = std::move(f)]() mutable {
                                 // f runs without the lock: it may take long or spin a nested main
                                 // loop, as the file chooser does, and other callers and
                                 // close_main_waits need the mutex meanwhile.
                                 R r = f();
                                 {
                                   std::lock_guard lock(waits->mu);
                                   *value = std::move(r);
                                 }
                                 waits->answered.notify_all();
                               }},
                               nullptr);
    std::unique_lock lock(waits->mu);
    waits->answered.wait(lock, [&] { return value->has_value() || waits->closing; });
    // A finished value wins over a closing that arrived at the same time. A refused call stays
    // queued, so its f may still run with its result unused; for that reason f must own what it
    // captures.
    if (value->has_value()) return std::move(**value);
    return refused;
  }

  // Queues f without waiting for it. Called from inside the running main loop, GLib runs f before
  // this returns, so a caller on the main thread must be ready for windows to have changed
  // afterwards.
  void post_main(std::function<void()> f) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_main_call,
                               new MainCall{std::move(f)}, nullptr);
  }

  std::expected<void, ShellError> open_window(const WindowConfig& config);
  void handle_request(const std::string& label, const std::string& text);
  void answer(const std::string& label, const nlohmann::ordered_json& id,
              std::expected<nlohmann::ordered_json, std::string> result, const std::string& traced);
  void shell_command(Invocation inv);
  void do_exit_request(std::optional<int> code);
  void run_dispatch(Window* w, const std::string& script);
};

namespace {

// Serves the embedded page. The path must equal an entry of page_files before the resource is
// looked up, so a resource that is compiled in but not listed is answered as not found. An empty
// path or "/" stands for "/index.html".
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkApp::Impl*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  bool listed = false;
  for (auto& f : impl->context.page_files) listed = listed || f == path;
  GBytes* bytes = nullptr;
  if (listed) {
    bytes = g_resources_lookup_data((impl->context.resource_prefix + path).c_str(),
                                    G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  }
  // Null covers both cases: a path that is not listed and a listed one whose resource is absent.
  if (!bytes) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not a page file",
                                path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(response, content_type_for(path));
  // The response takes ownership of these headers, so they are not freed here, unlike the stream,
  // bytes and response released below.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              impl->context.content_security_policy.c_str());
  soup_message_headers_append(headers, "Content-Type", content_type_for(path));
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Decides navigations and requests for a new window, both of which carry a navigation decision, so
// the cast below holds. Response decisions have another type and are left to WebKit by returning
// FALSE.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  // Only the embedded page: a dropped file, a link or a typed address never loads here.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
      g_str_has_prefix(uri, kOrigin)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  // TRUE tells WebKit the decision was made here; FALSE would let its default handling run as
  // well.
  return TRUE;
}

// A null view refuses window.open: WebKit then creates no second view.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // WebKit's own value, read here and nowhere else; the answer goes back as a script.
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  w->impl->handle_request(w->label, text ? text : "");
  // w may already be freed here, since a close command can destroy the window before
  // handle_request returns. The text is a separate allocation and can still be released.
  g_free(text);
}

// Handles the user closing the window. TRUE stops GTK's default, which is to destroy the widget;
// FALSE lets it go on and leads to on_destroy. A missing listener means the window closes.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  GtkApp::Impl* impl = w->impl;
  const std::string label = w->label;  // the listener may close the window
  CloseRequested close;
  if (impl->window_listener) impl->window_listener(*impl->self, label, close);
  return close.prevented ? TRUE : FALSE;
}

// The last step for a window however it was closed: disconnects its handlers, removes it from the
// map and the label copy, then frees the Window record.
void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  GtkApp::Impl* impl = w->impl;
  // The content manager outlives the window (the view holds it too) and may still deliver a
  // message; no handler may be left with the freed window as its data.
  if (w->content) g_signal_handlers_disconnect_by_data(w->content, w);
  if (w->view) g_signal_handlers_disconnect_by_data(w->view, w);
  g_signal_handlers_disconnect_by_data(w->window, w);
  auto it = impl->windows.find(w->label);
  // The pointer is compared as well as the label, so an entry that holds a different window under
  // the same label stays untouched.
  if (it != impl->windows.end() && it->second.get() == w) {
    // Moved out of the map first so the record, and the content pointer in it, survive the erase
    // until the end of this block.
    auto owned = std::move(it->second);
    impl->windows.erase(it);
    impl->sync_labels();
    if (owned->content) g_object_unref(owned->content);
  }
}

// Sends a drag event to this window alone, in the envelope the bridge's onDragDrop handler
// unpacks: a type, a list of paths and a position.
void emit_drag(Window* w, const char* type, nlohmann::ordered_json paths, int x, int y) {
  nlohmann::ordered_json payload = {{"type", type}, {"paths", std::move(paths)},
                            {"position", {{"x", x}, {"y", y}}}};
  // The && test makes the script do nothing in a document where the bridge has not defined the
  // function. The name is dumped as JSON to become a quoted, escaped literal.
  std::string script = "window.__BRENNOAK_DISPATCH__&&window.__BRENNOAK_DISPATCH__(" +
                       nlohmann::ordered_json("plugin:drag-drop").dump() + "," + payload.dump() + ")";
  w->impl->run_dispatch(w, script);
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
  emit_drag(static_cast<Window*>(data), "over", nlohmann::ordered_json::array(), x, y);
  // FALSE passes the motion on to the view's own drag handling.
  return FALSE;
}
// GTK gives no coordinates on leave, so 0, 0 is sent. GTK also emits this signal before a drop, so
// a page can see "leave" and then "drop".
void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  emit_drag(static_cast<Window*>(data), "leave", nlohmann::ordered_json::array(), 0, 0);
}
void on_drag_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* sel, guint,
                  guint, gpointer data) {
  nlohmann::ordered_json paths = nlohmann::ordered_json::array();
  gchar** uris = gtk_selection_data_get_uris(sel);
  // The array is null when the drag carried no URIs, which yields an empty list. A URI that names
  // no local file is skipped: one file: and one https: entry give one path.
  for (gchar** u = uris; u && *u; ++u) {
    gchar* file = g_filename_from_uri(*u, nullptr, nullptr);
    if (file) paths.push_back(file);
    g_free(file);
  }
  g_strfreev(uris);
  emit_drag(static_cast<Window*>(data), "drop", std::move(paths), x, y);
}

// Gives the automation session the existing view of the window labelled "main", or null when that
// window is closed.
GtkWidget* on_automation_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<GtkApp::Impl*>(data);
  auto it = impl->windows.find("main");
  return it == impl->windows.end() ? nullptr : GTK_WIDGET(it->second->view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<GtkApp::Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->context.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), impl);
}

// GLib delivers the signal through the main loop rather than in signal context, so the exit
// handlers may allocate and lock. The source is kept because the application may prevent this exit
// and a later signal must ask again.
gboolean on_exit_signal(gpointer data) {
  static_cast<GtkApp::Impl*>(data)->do_exit_request(std::nullopt);
  return G_SOURCE_CONTINUE;
}

// Asks the desktop portal synchronously, blocking the caller for up to 1000 ms on the call. No
// session bus, no portal or an unexpected type all give false, the light theme.
bool read_portal_dark() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* result = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Settings", "Read",
      g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
  g_object_unref(bus);
  if (!result) return false;
  bool dark = false;
  GVariant* outer = nullptr;
  g_variant_get(result, "(v)", &outer);
  GVariant* v = outer;
  // The value can arrive wrapped in more than one variant. Each turn takes a reference to the
  // inner one before dropping the outer, so v holds exactly one reference when the loop ends.
  while (v && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  // Of the values the portal may return, 1 counts as dark; 0 and 2 leave the result false.
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) dark = g_variant_get_uint32(v) == 1;
  if (v) g_variant_unref(v);
  g_variant_unref(result);
  return dark;
}

}  // namespace

// Main thread only. No callback is passed, so the evaluation is not waited for and an error thrown
// by the script is not reported here.
void GtkApp::Impl::run_dispatch(Window* w, const std::string& script) {
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Builds, connects, loads and shows one window, on the main thread. Labels must be unique because
// answers, events and window calls find their window by label.
std::expected<void, ShellError> GtkApp::Impl::open_window(const WindowConfig& config) {
  if (windows.contains(config.label)) {
    return std::unexpected(ShellError{"a window labelled " + config.label + " already exists"});
  }
  auto w = std::make_unique<Window>();
  w->label = config.label;
  w->impl = this;
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, config.title.c_str());
  gtk_window_set_default_size(win, config.width, config.height);
  // GTK shrinks a fixed-size window to what its content asks for, so the configured size is also
  // set as the minimum request.
  if (!config.resizable) {
    gtk_widget_set_size_request(w->window, config.width, config.height);
    gtk_window_set_resizable(win, FALSE);
  }
  gtk_window_set_keep_above(win, config.always_on_top);
  if (config.centered) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_focus_on_map(win, config.focus);
  GList* icons = nullptr;
  for (auto& r : context.icon_resources) {
    // A resource that cannot be loaded gives null and is left out of the list.
    GdkPixbuf* icon = gdk_pixbuf_new_from_resource(r.c_str(), nullptr);
    if (icon) icons = g_list_append(icons, icon);
  }
  if (icons) {
    gtk_window_set_icon_list(win, icons);
    // The window keeps its own references, so both the list and the ones taken here are released.
    g_list_free_full(icons, g_object_unref);
  }

  w->content = webkit_user_content_manager_new();
  // Injected at document start so the bridge exists before the page's own scripts run, in
  // sub-frames too.
  WebKitUserScript* script = webkit_user_script_new(
      bridge_script(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, script);
  webkit_user_script_unref(script);
  // This name creates messageHandlers.brennoak in the page and must match both the bridge script
  // and the detail of the signal connected next.
  webkit_user_content_manager_register_script_message_handler(w->content, "brennoak");
  g_signal_connect(w->content, "script-message-received::brennoak", G_CALLBACK(on_script_message),
                   w.get());
  // Under automation every window's view is the session's, so a test can switch to a dialog.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                         "user-content-manager", w->content,
                                         "is-controlled-by-automation",
                                         context.automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w.get());
  g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), w.get());
  g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave), w.get());
  g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data), w.get());
  // The container takes over the view's floating reference; from here the view lives and dies with
  // the window.
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());
  // kOrigin already ends in a slash, so a url of "index.html" requests the path "/index.html" and
  // an empty one requests "/", which on_scheme_request maps to the same file.
  webkit_web_view_load_uri(w->view, (std::string(kOrigin) + config.url).c_str());
  gtk_widget_show_all(w->window);
  // Moving the unique_ptr leaves the Window at the same address, so the handlers connected above
  // stay valid. The load is asynchronous, so the page's first message finds the window in the map.
  windows.emplace(config.label, std::move(w));
  sync_labels();
  return {};
}

// Main thread. Turns a page message into an Invocation and routes it: "plugin:" names to
// shell_command, others to the application's handler on the runtime.
void GtkApp::Impl::handle_request(const std::string& label, const std::string& text) {
  // Parsing without exceptions: malformed text gives a discarded value, which is not an object and
  // is dropped below. Without an id there is no promise in the page to answer.
  auto message = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("id")) {
    log::warn(kTarget, "a request without an id was dropped");
    return;
  }
  // Kept as received and sent back unchanged, since the bridge matches it against its pending map.
  nlohmann::ordered_json id = message["id"];
  // The command's name, only for the trace record of its answer (read by the start-up bench).
  std::string traced;
  if (log::enabled(log::Level::Trace, kTarget) && message.contains("name") &&
      message["name"].is_string()) {
    traced = message["name"].get<std::string>();
  }
  Invocation inv;
  inv.window = label;
  // Made before the remaining checks so each refusal below can reach the page. It captures the
  // label rather than the Window, which may be gone by the time the answer is given.
  inv.responder = std::make_shared<Responder>(
      [this, label, id, traced](std::expected<nlohmann::ordered_json, std::string> result) {
        answer(label, id, std::move(result), traced);
      });
  if (!message.contains("name") || !message["name"].is_string()) {
    inv.responder->reject("the request could not be read");
    return;
  }
  inv.name = message["name"].get<std::string>();
  // Absent and null arguments both become an empty object, so a handler can look up keys without
  // testing for them.
  inv.args = message.contains("args") ? message["args"] : nlohmann::ordered_json::object();
  if (inv.args.is_null()) inv.args = nlohmann::ordered_json::object();
  // Served here on the main thread, because these commands touch windows and dialogs.
  if (inv.name.starts_with("plugin:")) {
    shell_command(std::move(inv));
    return;
  }
  if (!handler) {
    inv.responder->reject(command_not_found(inv.name));
    return;
  }
  // The handler runs on a runtime thread so a slow command does not hold up the user interface.
  asio::post(rt->executor(), [this, inv = std::move(inv)]() mutable {
    try {
      handler(*self, std::move(inv));
    } catch (const std::exception& e) {
      // The page still gets an error if nothing was answered: the Responder sends one when its
      // last reference goes.
      log::error(kTarget, "a command failed", {log::field("error", e.what())});
    }
  });
}

// Any thread. The answer reaches the asking window, looked up by its label when it is given, as a
// script: WebKit makes whatever values it needs in its own context at that moment, however late
// the answer comes. A window closed meanwhile gets nothing.
void GtkApp::Impl::answer(const std::string& label, const nlohmann::ordered_json& id,
                          std::expected<nlohmann::ordered_json, std::string> result,
                          const std::string& traced) {
  nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
  if (result) {
    envelope["ok"] = std::move(*result);
  } else {
    envelope["err"] = std::move(result.error());
  }
  // Invalid UTF-8 in a result is replaced instead of making dump throw, so the page's promise is
  // still settled.
  std::string text =
      envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // The envelope is encoded twice: a result of 5 becomes {"ok":5}, then a quoted JavaScript string
  // literal, which the bridge turns back with JSON.parse.
  std::string script = "window.__BRENNOAK_ANSWER__&&window.__BRENNOAK_ANSWER__(" +
                       id.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
                       "," + nlohmann::ordered_json(std::move(text)).dump() + ")";
  post_main([this, label, script = std::move(script), traced] {
    auto it = windows.find(label);
    if (it == windows.end()) return;
    run_dispatch(it->second.get(), script);
    if (!traced.empty()) log::trace(kTarget, "answered", {log::field("command", traced)});
  });
}

// Serves the bridge's built-in commands. Runs on the main thread, so open_url's wait runs its call
// directly and the window map can be read.
void GtkApp::Impl::shell_command(Invocation inv) {
  // A missing or non-string argument reads as an empty string, so open_url then refuses it and a
  // dialog shows no text.
  auto text_arg = [&](const char* key) -> std::string {
    auto it = inv.args.find(key);
    return it != inv.args.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Answered before closing, because the answer travels through the view that the close may
  // destroy; afterwards the lookup by label would find nothing.
  if (inv.name == "plugin:window|close") {
    // The page closing its window is a close request like the user's.
    inv.responder->resolve(nullptr);
    (void)self->close_window(inv.window);
  } else if (inv.name == "plugin:opener|open_url" && opener) {
    auto r = self->open_url(text_arg("url"));
    if (r) {
      inv.responder->resolve(nullptr);
    } else {
      inv.responder->reject(r.error().text);
    }
  } else if ((inv.name == "plugin:dialog|message" || inv.name == "plugin:dialog|ask") && dialogs) {
    auto it = windows.find(inv.window);
    // Null when the asking window is gone; the dialog then stands on its own.
    GtkWindow* parent = it == windows.end() ? nullptr : GTK_WINDOW(it->second->window);
    // Returns at once. The responder is passed on and the page's promise stays pending until the
    // dialog ends.
    show_message_dialog(parent, context.product_name, text_arg("message"),
                        inv.name == "plugin:dialog|ask", inv.responder);
  } else {
    inv.responder->reject(command_not_found(inv.name));
  }
}

GtkWidget* show_message_dialog(GtkWindow* parent, const std::string& title,
                               const std::string& message, bool ask,
                               std::shared_ptr<Responder> responder) {
  // The message goes through "%s" so that a percent sign in page text is shown and not read as a
  // format.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, GTK_DIALOG_DESTROY_WITH_PARENT, ask ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
      ask ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // Held until the dialog is gone, however it goes: a dialog its closed parent takes with it
  // has no response, and is answered as dismissed.
  auto* held = new std::shared_ptr<Responder>(std::move(responder));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                     auto* r = static_cast<std::shared_ptr<Responder>*>(p);
                     (*r)->resolve(response == GTK_RESPONSE_OK);
                     // Runs the destroy handler below before returning, which frees the held
                     // responder, so r must not be used after this line.
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   held);
  // Frees the held responder on each way out: after a button, or when the parent window takes the
  // dialog with it.
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* r = static_cast<std::shared_ptr<Responder>*>(p);
                     (*r)->resolve(false);  // nothing when the response answered it
                     delete r;
                   }),
                   held);
  gtk_widget_show(dialog);
  return dialog;
}

// Main thread. First asks the run handler, which may prevent the exit, then announces it and stops
// the loop. A request without a code, as from a signal, exits with 0.
void GtkApp::Impl::do_exit_request(std::optional<int> code) {
  if (exiting) return;
  RunEvent request{ExitRequest{code}};
  if (run_handler) run_handler(*self, request);
  if (std::get<ExitRequest>(request.value).prevented) return;
  exiting = true;
  exit_code = code.value_or(0);
  // Comes before the exit event: its handler may block this thread on the runtime, and a worker
  // still waiting for the main thread would then hold up both.
  close_main_waits();
  RunEvent exit{ExitEvent{exit_code}};
  if (run_handler) run_handler(*self, exit);
  if (loop) g_main_loop_quit(loop);
}

// ---- builder ----

Builder::Builder() : states_(std::make_shared<StateMap>()) {}
Builder::~Builder() = default;

// Required, and accepted once. The pointer is borrowed, so the runtime has to outlive the
// application.
Builder& Builder::runtime(runtime::Runtime& rt) {
  if (runtime_) fatal("the shell already has a runtime");
  runtime_ = &rt;
  return *this;
}
// The instance is borrowed, not owned. build hooks the callback up to it, so the instance has to
// stay alive to report a second start.
Builder& Builder::single_instance(SingleInstance* instance, std::function<void(App&)> on_second) {
  instance_ = instance;
  on_second_ = std::move(on_second);
  return *this;
}
Builder& Builder::clipboard() {
  clipboard_ = true;
  return *this;
}
// Enables the page's open_url command. GtkApp::open_url does not depend on this switch.
Builder& Builder::opener() {
  opener_ = true;
  return *this;
}
Builder& Builder::dialogs() {
  dialogs_ = true;
  return *this;
}
// The listener is called on the main thread and can set prevented to keep a window open.
Builder& Builder::on_window_event(WindowEventListener listener) {
  window_listener_ = std::move(listener);
  return *this;
}
// The hook runs at the end of build, when the configured windows exist but the loop has not
// started.
Builder& Builder::setup(std::function<void(App&)> hook) {
  setup_ = std::move(hook);
  return *this;
}
// The handler is called on the runtime's executor, possibly for several commands at once, so it
// must not touch GTK directly.
Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

// Call it on the thread that will later call run, since that thread is recorded as the main one.
// The handler and the window listener are moved out of the builder, so one builder serves one
// build.
std::expected<std::unique_ptr<GtkApp>, ShellError> Builder::build(const Context& context) {
  if (!runtime_) fatal("the shell has no runtime");
  // Reports a missing display as a result; plain gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(ShellError{"cannot open the display"});
  }
  std::unique_ptr<GtkApp> app(new GtkApp());
  GtkApp::Impl& impl = *app->impl_;
  impl.self = app.get();
  impl.rt = runtime_;
  impl.states = states_;
  impl.handler = std::move(handler_);
  impl.window_listener = std::move(window_listener_);
  impl.context = context;
  impl.main_thread = std::this_thread::get_id();
  impl.dialogs = dialogs_;
  impl.opener = opener_;
  impl.clipboard = clipboard_;
  impl.dark = read_portal_dark();
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
               impl.dark ? TRUE : FALSE, nullptr);

  // An ephemeral context keeps cookies and other site data in memory, not on disk. The scheme is
  // registered on it before the first window loads its page.
  impl.web = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(impl.web, kScheme, on_scheme_request, &impl, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  if (context.automation) {
    webkit_web_context_set_automation_allowed(impl.web, TRUE);
    g_signal_connect(impl.web, "automation-started", G_CALLBACK(on_automation_started), &impl);
  }
  if (instance_) {
    GtkApp* raw = app.get();
    // Copied because the callback outlives the builder. The raw pointer stays valid when the
    // caller moves the returned unique_ptr.
    auto on_second = on_second_;
    instance_->on_second_start([raw, on_second](std::vector<std::string>, std::string) {
      if (on_second) on_second(*raw);
    });
  }
  for (auto& w : context.windows) {
    auto r = impl.open_window(w);
    if (!r) return std::unexpected(r.error());
  }
  if (setup_) setup_(*app);
  return app;
}

// ---- GtkApp ----

GtkApp::GtkApp() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
GtkApp::~GtkApp() = default;

// Blocks in the main loop and then ends the process, so it does not return to its caller and
// destructors up the stack do not run.
void GtkApp::run(RunEventHandler handler) {
  impl_->run_handler = std::move(handler);
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, on_exit_signal, impl_.get());
  g_unix_signal_add(SIGINT, on_exit_signal, impl_.get());
  g_unix_signal_add(SIGHUP, on_exit_signal, impl_.get());
  g_main_loop_run(impl_->loop);
  // _Exit does not flush stdio buffers, so output still held there would be lost without these
  // calls.
  std::fflush(stdout);
  std::fflush(stderr);
  // Tasks still on the runtime (tray, refresh loop) are not awaited.
  std::_Exit(impl_->exit_code);
}

runtime::Runtime& GtkApp::runtime() { return *impl_->rt; }
StateMap& GtkApp::states() { return *impl_->states; }

std::expected<void, ShellError> GtkApp::create_window(const WindowConfig& config) {
  // The config is captured by copy because a refused caller may return while this call is still
  // queued.
  return impl_->on_main_wait([this, config] { return impl_->open_window(config); },
                             std::unexpected(quitting()));
}

// A snapshot: a window may open or close as soon as the lock is released.
std::vector<std::string> GtkApp::window_labels() {
  std::lock_guard lock(impl_->labels_mu);
  return impl_->labels;
}

bool GtkApp::has_window(const std::string& label) {
  std::lock_guard lock(impl_->labels_mu);
  for (auto& l : impl_->labels) {
    if (l == label) return true;
  }
  return false;
}

// Callable from another thread; success means the close was asked for, not that the window went.
// The listener can still prevent it, and a window that disappears first is ignored.
std::expected<void, ShellError> GtkApp::close_window(const std::string& label) {
  if (!has_window(label)) return std::unexpected(ShellError{"no window labelled " + label});
  impl_->post_main([impl = impl_.get(), label] {
    if (!impl->windows.contains(label)) return;
    CloseRequested close;
    // gtk_widget_destroy skips the delete-event, so the listener that on_delete would call is
    // asked here.
    if (impl->window_listener) impl->window_listener(*impl->self, label, close);
    if (close.prevented) return;
    // Looked up again: the listener may have closed or opened windows.
    auto it = impl->windows.find(label);
    if (it != impl->windows.end()) gtk_widget_destroy(it->second->window);
  });
  return {};
}

std::expected<void, ShellError> GtkApp::minimize_window(const std::string& label) {
  if (!has_window(label)) return std::unexpected(ShellError{"no window labelled " + label});
  impl_->post_main([impl = impl_.get(), label] {
    auto it = impl->windows.find(label);
    if (it != impl->windows.end()) gtk_window_iconify(GTK_WINDOW(it->second->window));
  });
  return {};
}

// Waits for the main thread, unlike minimize_window, so a window that is missing when the call
// runs is reported to the caller.
std::expected<void, ShellError> GtkApp::present_window(
    const std::string& label, const std::optional<std::string>& startup_id) {
  return impl_->on_main_wait([impl = impl_.get(), label,
                              startup_id]() -> std::expected<void, ShellError> {
    auto it = impl->windows.find(label);
    if (it == impl->windows.end()) return std::unexpected(ShellError{"no window labelled " + label});
    GtkWindow* win = GTK_WINDOW(it->second->window);
    // GTK expects the startup id before the window is presented, when focus is handed over from
    // another process.
    if (startup_id) gtk_window_set_startup_id(win, startup_id->c_str());
    gtk_window_deiconify(win);
    gtk_window_present(win);
    return {};
  }, std::unexpected(quitting()));
}

std::expected<bool, ShellError> GtkApp::window_is_active(const std::string& label) {
  return impl_->on_main_wait([impl = impl_.get(), label]() -> std::expected<bool, ShellError> {
    auto it = impl->windows.find(label);
    if (it == impl->windows.end()) return std::unexpected(ShellError{"no window labelled " + label});
    return gtk_window_is_active(GTK_WINDOW(it->second->window)) == TRUE;
  }, std::unexpected(quitting()));
}

// Runs f at once on the main thread; elsewhere it queues f and returns before f has run. Success
// therefore says nothing about what f did.
std::expected<void, ShellError> GtkApp::run_on_main_thread(std::function<void()> f) {
  if (impl_->on_main()) {
    f();
  } else {
    impl_->post_main(std::move(f));
  }
  return {};
}

// The script is built once on the calling thread, so the payload is not needed after return. The
// same text then goes to each window open when the queued call runs.
void GtkApp::emit(const std::string& event, const nlohmann::ordered_json& payload) {
  std::string script = "window.__BRENNOAK_DISPATCH__&&window.__BRENNOAK_DISPATCH__(" +
                       nlohmann::ordered_json(event).dump() + "," +
                       payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + ")";
  impl_->post_main([impl = impl_.get(), script] {
    // Evaluation is asynchronous, so page code cannot close a window and change the map during
    // this loop.
    for (auto& [label, w] : impl->windows) impl->run_dispatch(w.get(), script);
  });
}

// A label with no window at the time the call runs is ignored without an error.
void GtkApp::emit_to(const std::string& label, const std::string& event,
                     const nlohmann::ordered_json& payload) {
  std::string script = "window.__BRENNOAK_DISPATCH__&&window.__BRENNOAK_DISPATCH__(" +
                       nlohmann::ordered_json(event).dump() + "," +
                       payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + ")";
  impl_->post_main([impl = impl_.get(), label, script] {
    auto it = impl->windows.find(label);
    if (it != impl->windows.end()) impl->run_dispatch(it->second.get(), script);
  });
}

// Only a request: the run handler may prevent it, and code is then forgotten.
void GtkApp::request_exit(int code) {
  impl_->post_main([impl = impl_.get(), code] { impl->do_exit_request(code); });
}

// An exit already under way gives false as well, so it is reported with the same words as a
// missing clipboard.
std::expected<void, ShellError> GtkApp::write_clipboard_text(const std::string& text) {
  bool ok = impl_->on_main_wait([text] {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!cb) return false;
    gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
    // Asks the desktop's clipboard manager to keep the text after this process ends.
    gtk_clipboard_store(cb);
    return true;
  }, false);
  if (!ok) return std::unexpected(ShellError{clipboard_words::kNotSupported});
  return {};
}

std::expected<std::optional<std::string>, ShellError> GtkApp::read_clipboard_text() {
  return impl_->on_main_wait([]() -> std::expected<std::optional<std::string>, ShellError> {
    // Spins a nested main loop while waiting for the owner of the clipboard, so other events,
    // window closes included, may be handled meanwhile. Null means no text and becomes an empty
    // optional, not an error.
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (!text) return std::optional<std::string>();
    std::string out = text;
    g_free(text);
    return std::optional<std::string>(std::move(out));
  }, std::unexpected(quitting()));
}

std::expected<void, ShellError> GtkApp::write_clipboard_image(const RgbaImage& image) {
  // Four bytes per pixel: a 2 by 3 image must hold 24. The cast comes first so the product is
  // computed in size_t and not in int.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return std::unexpected(ShellError{clipboard_words::kNotConverted});
  }
  // The code names the outcome: 0 stored, 1 no pixbuf could be made, 2 no clipboard or the exit
  // has begun.
  int result = impl_->on_main_wait([image] {
    GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
    // Rows are tightly packed, hence the stride of width * 4. The pixbuf holds its own reference
    // to the bytes, which are a copy of the pixels, so both outlive the captured image.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                  image.height, image.width * 4);
    g_bytes_unref(bytes);
    if (!pixbuf) return 1;
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!cb) {
      g_object_unref(pixbuf);
      return 2;
    }
    gtk_clipboard_set_image(cb, pixbuf);
    gtk_clipboard_store(cb);
    g_object_unref(pixbuf);
    return 0;
  }, 2);
  if (result == 1) return std::unexpected(ShellError{clipboard_words::kNotConverted});
  if (result == 2) return std::unexpected(ShellError{clipboard_words::kNotSupported});
  return {};
}

// The scheme is checked on the calling thread, before waiting for the main one. This applies to
// the application's own calls and to the page's alike.
std::expected<void, ShellError> GtkApp::open_url(const std::string& url) {
  if (!opener_allows(url)) return std::unexpected(ShellError{"this address is not opened: " + url});
  return impl_->on_main_wait([url]() -> std::expected<void, ShellError> {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      return std::unexpected(ShellError{error_text(error)});
    }
    return {};
  }, std::unexpected(quitting()));
}

// A relative path fails in the conversion to a URI and returns GLib's error. The scheme check of
// open_url is not applied, as the resulting file: address would not pass it.
std::expected<void, ShellError> GtkApp::open_path(const std::filesystem::path& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) return std::unexpected(ShellError{error_text(error)});
  std::string text = uri;
  g_free(uri);
  return impl_->on_main_wait([text]() -> std::expected<void, ShellError> {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
      return std::unexpected(ShellError{error_text(error)});
    }
    return {};
  }, std::unexpected(quitting()));
}

// Blocks the caller until the user is done. Cancelling, and calling after the exit has begun, both
// give an empty list.
std::vector<std::filesystem::path> GtkApp::choose(const ChooserRequest& request) {
  return impl_->on_main_wait([impl = impl_.get(), request] {
    std::vector<std::filesystem::path> out;
    // Held across the chooser's own main loop, in which the window may be closed.
    GtkWindow* parent = nullptr;
    auto it = impl->windows.find("main");
    if (it != impl->windows.end()) parent = GTK_WINDOW(g_object_ref(it->second->window));
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        request.title.c_str(), parent,
        request.folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), request.multiple);
    // Runs a nested main loop, so queued calls and window events are handled while the chooser is
    // open; the map iterator must not be used after this point.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
      // The names and the list are separate allocations: each name is copied and freed here, the
      // list cells after the loop.
      for (GSList* f = files; f; f = f->next) {
        out.emplace_back(static_cast<char*>(f->data));
        g_free(f->data);
      }
      g_slist_free(files);
    }
    g_object_unref(chooser);
    if (parent) g_object_unref(parent);
    return out;
  }, std::vector<std::filesystem::path>{});
}

bool GtkApp::prefers_dark() { return impl_->dark; }

}  // namespace brennoak::shell
