// The webview shell: windows showing the embedded page, the page's command bridge (invoke,
// listen), events to pages, and the desktop facilities (clipboard, opener, choosers, native
// alert/confirm, single instance, exit requests, colour scheme).
//
// `App` is the interface the application talks to; GtkApp (gtk_shell.h) is the real one on
// GTK 3 + WebKitGTK, RecordingApp (recording.h) the one logic tests use. Every method of `App`
// may be called from any thread: GTK work is handed over to the main thread.
#pragma once

#include <nlohmann/json.hpp>

#include <any>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <utility>
#include <vector>

namespace brennoak::runtime {
class Runtime;
}

namespace brennoak::shell {

struct ShellError {
  std::string text;
  const std::string& message() const { return text; }
};

// Ends the process with status 101 after one line on standard error.
[[noreturn]] void fatal(std::string_view message);

struct WindowConfig {
  std::string label;
  std::string url = {};  // "index.html" or "index.html#..."
  std::string title = {};
  int width = 800;
  int height = 600;
  bool resizable = true;
  bool always_on_top = false;
  bool centered = false;
  bool focus = true;
};

// One answer to one page request; answered at most once, from any thread, at any time. An
// answer dropped unanswered reaches the page as an error.
class Responder {
 public:
  using Sink = std::function<void(std::expected<nlohmann::ordered_json, std::string>)>;
  explicit Responder(Sink sink);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void resolve(nlohmann::ordered_json value);
  void reject(std::string text);
  bool answered() const;

 private:
  void answer(std::expected<nlohmann::ordered_json, std::string> result);
  mutable std::mutex mu_;
  Sink sink_;
};

struct Invocation {
  std::string window;  // label of the asking window
  std::string name;
  nlohmann::ordered_json args;  // an object
  std::shared_ptr<Responder> responder;
};

class App;

// The page's commands; called on a runtime worker for every name not of the shell's own
// ("plugin:..."). Answer through the responder, now or later.
using CommandHandler = std::function<void(App&, Invocation)>;

struct ExitRequest {
  std::optional<int> code;  // none for a desktop request
  bool prevented = false;
  void prevent() { prevented = true; }
};
struct ExitEvent {
  int code = 0;
};
struct RunEvent {
  std::variant<ExitRequest, ExitEvent> value;
};
// Called on the main thread.
using RunEventHandler = std::function<void(App&, RunEvent&)>;

struct CloseRequested {
  bool prevented = false;
  void prevent() { prevented = true; }
};
// Called on the main thread for each window event.
using WindowEventListener = std::function<void(App&, const std::string& label, CloseRequested&)>;

// Managed state: one value per type, found by type. A type names itself through a static
// `kShellName`; a second registration or a lookup of a missing type is fatal and names it.
class StateMap {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = values_.emplace(std::type_index(typeid(T)), std::any(value));
    if (!inserted) fatal(std::string("state is already managed for the type ") + T::kShellName);
  }
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }
  template <class T>
  T& get() const {
    auto v = try_get<T>();
    if (!v) fatal(std::string("state is not managed for the type ") + T::kShellName);
    return *v;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::any> values_;
};

// An RGBA picture, 4 bytes a pixel, rows without padding.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;
};

struct ChooserRequest {
  bool folders = false;   // choose folders, else files
  bool multiple = false;
  std::string title;
};

class App {
 public:
  virtual ~App() = default;

  virtual runtime::Runtime& runtime() = 0;
  virtual StateMap& states() = 0;
  template <class T>
  T& state() {
    return states().get<T>();
  }
  template <class T>
  std::shared_ptr<T> try_state() {
    return states().try_get<T>();
  }

  // Windows. Labels are unique; building a window whose label exists is an error.
  virtual std::expected<void, ShellError> create_window(const WindowConfig& config) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  virtual bool has_window(const std::string& label) = 0;
  // Asks the window to close, as the user's close would (the listener may prevent it).
  virtual std::expected<void, ShellError> close_window(const std::string& label) = 0;
  virtual std::expected<void, ShellError> minimize_window(const std::string& label) = 0;
  // Sets the start-up id when given (an empty one too), then presents the window.
  virtual std::expected<void, ShellError> present_window(
      const std::string& label, const std::optional<std::string>& startup_id) = 0;
  // Whether the window has the input focus (is the desktop's active window).
  virtual std::expected<bool, ShellError> window_is_active(const std::string& label) = 0;
  // Runs f on the main thread (at once when called there).
  virtual std::expected<void, ShellError> run_on_main_thread(std::function<void()> f) = 0;

  // Events to pages: every window, or one label. Failures are ignored.
  virtual void emit(const std::string& event, const nlohmann::ordered_json& payload) = 0;
  virtual void emit_to(const std::string& label, const std::string& event,
                       const nlohmann::ordered_json& payload) = 0;

  // An exit request: the run-event handler may prevent it; otherwise the process ends with code.
  virtual void request_exit(int code) = 0;

  // Clipboard.
  virtual std::expected<void, ShellError> write_clipboard_text(const std::string& text) = 0;
  virtual std::expected<std::optional<std::string>, ShellError> read_clipboard_text() = 0;
  virtual std::expected<void, ShellError> write_clipboard_image(const RgbaImage& image) = 0;

  // Opener: the desktop's default handler for an address or a path.
  virtual std::expected<void, ShellError> open_url(const std::string& url) = 0;
  virtual std::expected<void, ShellError> open_path(const std::filesystem::path& path) = 0;

  // Native choosers; blocks the calling thread (never the main thread, never a runtime worker).
  // An empty list when cancelled.
  virtual std::vector<std::filesystem::path> choose(const ChooserRequest& request) = 0;

  // Whether the desktop prefers a dark colour scheme.
  virtual bool prefers_dark() = 0;
};

// The clipboard facility's refusals, as the user reads them.
namespace clipboard_words {
inline constexpr const char* kNotInFormat =
    "The clipboard contents were not available in the requested format or the clipboard is "
    "empty.";
inline constexpr const char* kNotSupported =
    "The selected clipboard is not supported with the current system configuration.";
inline constexpr const char* kHeldElsewhere =
    "The native clipboard is not accessible due to being held by another party.";
inline constexpr const char* kNotConverted =
    "The image or the text that was about the be transferred to/from the clipboard could not be "
    "converted to the appropriate format.";
// Followed by the system's description.
inline constexpr const char* kUnknownPrefix = "Unknown error while interacting with the clipboard: ";
}  // namespace clipboard_words

// The opener's schemes; anything else is refused by open_url.
bool opener_allows(std::string_view url);

// The answers of the shell's own commands: an unknown command, a missing argument.
std::string command_not_found(std::string_view name);
// The one form of a bad argument, naming the key and the command: a missing key, a value of
// the wrong JSON type, or state the command needs that was never registered.
std::string invalid_argument(std::string_view command, std::string_view key,
                             std::string_view reason);

}  // namespace brennoak::shell
