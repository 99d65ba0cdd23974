// The anchor of the shell benchmark: a bare GTK + WebKitGTK window of the same page (the same
// resource, scheme, policy and bridge script), with none of the program's start-up behind it.
//
//   shell_bare_window start     answers every request at once ("app_state" as a first start
//                               would) and prints "answered app_state" on standard error when
//                               the first one is answered; runs until killed
//   shell_bare_window eval N    once the page has loaded, N evaluate_javascript round trips one
//                               after another; prints each in microseconds, one a line, and exits
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "app/main/startup.h"

namespace brennoak::shell {
const char* bridge_script();
}

namespace {

constexpr const char* kPrefix = "/net/brennoak/page";
using Clock = std::chrono::steady_clock;

struct Bare {
  WebKitWebView* view = nullptr;
  bool told = false;
  int rounds = 0, done = 0;
  Clock::time_point started;
};

const char* content_type(const std::string& path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  return "application/octet-stream";
}

void on_scheme(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  GBytes* bytes = g_resources_lookup_data((kPrefix + path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) {
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not a page file");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
  webkit_uri_scheme_response_set_content_type(response, content_type(path));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", brennoak::app::kContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Type", content_type(path));
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Answers as the program does: a script on the page with the request's id (no JavaScriptCore
// value made here).
void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  auto message = nlohmann::json::parse(text ? text : "", nullptr, false);
  g_free(text);
  if (!message.is_object() || !message.contains("id")) return;
  const bool app_state = message.value("name", "") == "app_state";
  const char* answer = app_state
                           ? R"({"ok":{"platform":"linux","first_launch":true,"version":"0.1.0"}})"
                           : R"({"ok":null})";
  std::string script = "window.__BRENNOAK_ANSWER__(" + message["id"].dump() + "," +
                       nlohmann::json(answer).dump() + ")";
  webkit_web_view_evaluate_javascript(bare->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  if (app_state && !bare->told) {
    bare->told = true;
    std::fprintf(stderr, "answered app_state\n");
    std::fflush(stderr);
  }
}

void next_round(Bare* bare);

void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  const auto us = std::chrono::duration<double, std::micro>(Clock::now() - bare->started).count();
  if (v) g_object_unref(v);
  std::printf("%.1f\n", us);
  if (++bare->done == bare->rounds) {
    std::fflush(stdout);
    std::exit(0);
  }
  next_round(bare);
}

void next_round(Bare* bare) {
  bare->started = Clock::now();
  webkit_web_view_evaluate_javascript(bare->view, "1", -1, nullptr, nullptr, nullptr, on_evaluated, bare);
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  if (event == WEBKIT_LOAD_FINISHED && bare->rounds > 0 && bare->done == 0) next_round(bare);
}

}  // namespace

int main(int argc, char** argv) {
  Bare bare;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "eval" && argc > 2) {
    bare.rounds = std::atoi(argv[2]);
  } else if (mode != "start") {
    std::fprintf(stderr, "usage: shell_bare_window start | eval N\n");
    return 2;
  }
  // The engine set up as the program sets it up (no compositing), so only the start-up differs.
  if (!std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE")) ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  gtk_init(&argc, &argv);
  WebKitWebContext* web = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(web, "brennoak", on_scheme, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web),
                                                        "brennoak");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(brennoak::shell::bridge_script(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler(content, "brennoak");
  g_signal_connect(content, "script-message-received::brennoak", G_CALLBACK(on_message), &bare);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Brennoak");
  gtk_window_set_default_size(GTK_WINDOW(window), 700, 600);
  bare.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
  g_signal_connect(bare.view, "load-changed", G_CALLBACK(on_load), &bare);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(bare.view));
  webkit_web_view_load_uri(bare.view, "brennoak://localhost/index.html");
  gtk_widget_show_all(window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  return 0;
}
