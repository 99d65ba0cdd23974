// The real shell on GTK 3 + WebKitGTK. Built once on the main thread:
//
//   SingleInstance (before anything is written) -> Builder (state, facilities, hooks)
//   -> build(context) opens the configured windows and runs the setup hook -> run(handler).
//
// Pages are served from a GResource under a custom scheme with a fixed content security
// policy; nothing else loads. The bridge script gives each page window.__BRENNOAK__.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/shell.h"

typedef struct _GApplication GApplication;

namespace brennoak::shell {

// The single-instance registration on the session bus. claim() registers; a second start
// hands its arguments and working folder to the first and gets true from is_second().
class SingleInstance {
 public:
  static std::unique_ptr<SingleInstance> claim(const std::string& app_id);
  ~SingleInstance();
  bool is_second() const { return remote_; }
  // In a second start: hands over and returns the first instance's exit status.
  int hand_over(int argc, char** argv);
  // In the first: called on the main thread when a later start hands over.
  void on_second_start(std::function<void(std::vector<std::string> args, std::string cwd)> f);

 private:
  SingleInstance() = default;
  GApplication* app_ = nullptr;
  bool remote_ = false;
  std::function<void(std::vector<std::string>, std::string)> callback_;
  friend struct SingleInstanceAccess;
};

// What the program is built with (fixed at build time).
struct Context {
  std::string product_name = "Brennoak";
  std::string version;
  std::string resource_prefix;  // GResource folder holding the page files
  std::vector<std::string> page_files;  // "/index.html", ...
  std::string content_security_policy;
  std::vector<WindowConfig> windows;  // opened at build
  std::vector<std::string> icon_resources;  // GResource paths of window icons
  bool automation = false;  // let WebKit automation drive the windows' views
};

class GtkApp;

class Builder {
 public:
  Builder();
  ~Builder();

  // The runtime once; a second one is fatal.
  Builder& runtime(runtime::Runtime& rt);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    states_->manage<T>(std::move(value));
    return *this;
  }
  Builder& single_instance(SingleInstance* instance, std::function<void(App&)> on_second);
  Builder& clipboard();
  Builder& opener();
  Builder& dialogs();
  Builder& on_window_event(WindowEventListener listener);
  Builder& setup(std::function<void(App&)> hook);
  Builder& invoke_handler(CommandHandler handler);

  // Initialises GTK, opens the context's windows and runs the setup hook once "main" exists.
  std::expected<std::unique_ptr<GtkApp>, ShellError> build(const Context& context);

 private:
  friend class GtkApp;
  runtime::Runtime* runtime_ = nullptr;
  std::shared_ptr<StateMap> states_;
  SingleInstance* instance_ = nullptr;
  std::function<void(App&)> on_second_;
  bool clipboard_ = false, opener_ = false, dialogs_ = false;
  WindowEventListener window_listener_;
  std::function<void(App&)> setup_;
  CommandHandler handler_;
};

class GtkApp final : public App {
 public:
  ~GtkApp() override;
  // Runs the GTK main loop on this thread until an exit goes ahead; then ends the process
  // with the exit's code.
  [[noreturn]] void run(RunEventHandler handler);

  runtime::Runtime& runtime() override;
  StateMap& states() override;
  std::expected<void, ShellError> create_window(const WindowConfig& config) override;
  std::vector<std::string> window_labels() override;
  bool has_window(const std::string& label) override;
  std::expected<void, ShellError> close_window(const std::string& label) override;
  std::expected<void, ShellError> minimize_window(const std::string& label) override;
  std::expected<void, ShellError> present_window(
      const std::string& label, const std::optional<std::string>& startup_id) override;
  std::expected<bool, ShellError> window_is_active(const std::string& label) override;
  std::expected<void, ShellError> run_on_main_thread(std::function<void()> f) override;
  void emit(const std::string& event, const nlohmann::ordered_json& payload) override;
  void emit_to(const std::string& label, const std::string& event,
               const nlohmann::ordered_json& payload) override;
  void request_exit(int code) override;
  std::expected<void, ShellError> write_clipboard_text(const std::string& text) override;
  std::expected<std::optional<std::string>, ShellError> read_clipboard_text() override;
  std::expected<void, ShellError> write_clipboard_image(const RgbaImage& image) override;
  std::expected<void, ShellError> open_url(const std::string& url) override;
  std::expected<void, ShellError> open_path(const std::filesystem::path& path) override;
  std::vector<std::filesystem::path> choose(const ChooserRequest& request) override;
  bool prefers_dark() override;

  struct Impl;

 private:
  friend class Builder;
  GtkApp();
  std::unique_ptr<Impl> impl_;
};

// The script every page gets at document start.
const char* bridge_script();

}  // namespace brennoak::shell
