/*
 * Plays the desktop shell in memory: calls from the application change lists and values guarded by
 * mu_, and the read-back methods return copies, so a test can inspect them while other threads go
 * on recording. Failure switches, queued chooser answers and handlers are set beforehand to steer
 * the outcome. A change and its observer line share one lock, so both keep the same order. The
 * window listener and command handler are instead copied out and called unlocked, because mu_ is
 * not recursive and both may call back into the app.
 */
#include "platform/shell/recording.h"

#include <algorithm>

#include "platform/runtime/runtime.h"

namespace brennoak::shell {

// Only a reference is kept, so the runtime must outlive the app's use of it.
RecordingApp::RecordingApp(runtime::Runtime& rt) : rt_(rt) {}

std::vector<RecordingApp::Window> RecordingApp::windows() const {
  std::lock_guard lock(mu_);
  return windows_;
}
// Takes the lock itself, so it must not be called with mu_ held; has_window and window_is_active
// rely on it. The result is a snapshot that later changes do not reach.
std::optional<RecordingApp::Window> RecordingApp::window(const std::string& label) const {
  std::lock_guard lock(mu_);
  for (auto& w : windows_) {
    if (w.config.label == label) return w;
  }
  return std::nullopt;
}
std::vector<std::string> RecordingApp::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}
std::vector<RecordedEvent> RecordingApp::events() const {
  std::lock_guard lock(mu_);
  return events_;
}
std::vector<std::string> RecordingApp::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}
std::optional<std::string> RecordingApp::clipboard_text() const {
  std::lock_guard lock(mu_);
  return clipboard_text_;
}
std::optional<RgbaImage> RecordingApp::clipboard_image() const {
  std::lock_guard lock(mu_);
  return clipboard_image_;
}
std::vector<int> RecordingApp::exit_requests() const {
  std::lock_guard lock(mu_);
  return exits_;
}
void RecordingApp::clear_events() {
  std::lock_guard lock(mu_);
  events_.clear();
}
void RecordingApp::set_window_listener(WindowEventListener listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}
void RecordingApp::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}
// Answers are used up in the order pushed, one per choose call; pushing an empty list scripts a
// cancelled chooser.
void RecordingApp::push_chooser_answer(std::vector<std::filesystem::path> answer) {
  std::lock_guard lock(mu_);
  chooser_answers_.push_back(std::move(answer));
}
void RecordingApp::fail_window_creation(bool fail) {
  std::lock_guard lock(mu_);
  fail_windows_ = fail;
}
void RecordingApp::fail_opener(bool fail) {
  std::lock_guard lock(mu_);
  fail_opener_ = fail;
}
void RecordingApp::set_observer(Observer observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}
// Takes no lock but reads observer_, so the caller must already hold mu_.
void RecordingApp::observe(nlohmann::ordered_json line) {
  if (observer_) observer_(line);
}

// Sets what read_clipboard_text will return without an observer line, unlike write_clipboard_text;
// nullopt empties the text.
void RecordingApp::set_clipboard_text(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  clipboard_text_ = std::move(text);
}

// Blocks until the request is answered. Calling it from a runtime worker ties that worker up, and
// if all workers wait this way the posted handler cannot run.
std::expected<nlohmann::ordered_json, std::string> RecordingApp::invoke(const std::string& window,
                                                                const std::string& name,
                                                                nlohmann::ordered_json args) {
  CommandHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = handler_;
  }
  // The promise is shared because std::function needs a copyable callable and std::promise can
  // only be moved. The responder answers at most once, which matters since a second set_value
  // would throw.
  auto promise = std::make_shared<std::promise<std::expected<nlohmann::ordered_json, std::string>>>();
  auto future = promise->get_future();
  auto responder = std::make_shared<Responder>(
      [promise](std::expected<nlohmann::ordered_json, std::string> r) { promise->set_value(std::move(r)); });
  if (!handler) {
    responder->reject(command_not_found(name));
  } else {
    // The responder is moved, not copied, so no reference stays in this frame. If the handler
    // drops the last one unanswered, the responder reports an error and the wait below ends.
    Invocation inv{window, name, std::move(args), std::move(responder)};
    asio::post(rt_.executor(), [this, handler, inv = std::move(inv)]() mutable {
      handler(*this, std::move(inv));
    });
  }
  return future.get();
}

// A refused window leaves no record and no observer line. A new one starts with presented at 0, so
// it is not active until present_window is called.
std::expected<void, ShellError> RecordingApp::create_window(const WindowConfig& config) {
  std::lock_guard lock(mu_);
  if (fail_windows_) return std::unexpected(ShellError{"the window could not be built"});
  for (auto& w : windows_) {
    if (w.config.label == config.label) {
      return std::unexpected(ShellError{"a window labelled " + config.label + " already exists"});
    }
  }
  windows_.push_back(Window{config});
  // The JSON library turns a list of pairs that each begin with a string into an object, and
  // ordered_json keeps the keys as written here.
  observe({{"shell", "window_build"}, {"label", config.label}, {"url", config.url},
           {"title", config.title}, {"width", config.width}, {"height", config.height}});
  return {};
}

std::vector<std::string> RecordingApp::window_labels() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto& w : windows_) out.push_back(w.config.label);
  return out;
}

bool RecordingApp::has_window(const std::string& label) { return window(label).has_value(); }

std::expected<void, ShellError> RecordingApp::close_window(const std::string& label) {
  WindowEventListener listener;
  {
    std::lock_guard lock(mu_);
    listener = listener_;
  }
  // has_window locks mu_ itself, so this check has to stay outside the locked blocks.
  if (!has_window(label)) return std::unexpected(ShellError{"no window labelled " + label});
  CloseRequested close;
  if (listener) listener(*this, label, close);
  // A prevented close still counts as success: the window stays and closed_ gains no entry.
  if (close.prevented) return {};
  std::lock_guard lock(mu_);
  std::erase_if(windows_, [&](const Window& w) { return w.config.label == label; });
  closed_.push_back(label);
  observe({{"shell", "window_close"}, {"label", label}});
  return {};
}

// Leaves the presented count alone, so the window stops being active until it is presented again.
std::expected<void, ShellError> RecordingApp::minimize_window(const std::string& label) {
  std::lock_guard lock(mu_);
  for (auto& w : windows_) {
    if (w.config.label == label) {
      w.minimized = true;
      return {};
    }
  }
  return std::unexpected(ShellError{"no window labelled " + label});
}

std::expected<void, ShellError> RecordingApp::present_window(
    const std::string& label, const std::optional<std::string>& startup_id) {
  std::lock_guard lock(mu_);
  for (auto& w : windows_) {
    if (w.config.label == label) {
      w.presented++;
      w.minimized = false;
      // Holds the id of the latest call only; presenting without an id clears an earlier one.
      w.startup_id = startup_id;
      return {};
    }
  }
  return std::unexpected(ShellError{"no window labelled " + label});
}

std::expected<bool, ShellError> RecordingApp::window_is_active(const std::string& label) {
  auto w = window(label);
  if (!w) return std::unexpected(ShellError{"no window labelled " + label});
  // After creation presented is 0, so the answer is false; one present_window makes it 1 and true;
  // minimising gives false again. Windows are judged separately, so several can be active at once.
  return w->presented > 0 && !w->minimized;
}

std::expected<void, ShellError> RecordingApp::run_on_main_thread(std::function<void()> f) {
  // Called without the lock, so f may use the app freely.
  f();
  return {};
}

void RecordingApp::emit(const std::string& event, const nlohmann::ordered_json& payload) {
  std::lock_guard lock(mu_);
  events_.push_back(RecordedEvent{std::nullopt, event, payload});
  observe({{"event", event}, {"payload", payload}});
}

void RecordingApp::emit_to(const std::string& label, const std::string& event,
                           const nlohmann::ordered_json& payload) {
  std::lock_guard lock(mu_);
  // The label is not checked against windows_, so an event to an unknown window is recorded too.
  events_.push_back(RecordedEvent{label, event, payload});
  observe({{"event", event}, {"payload", payload}, {"to", label}});
}

// Only notes the code; the process goes on, and repeated requests add up in order.
void RecordingApp::request_exit(int code) {
  std::lock_guard lock(mu_);
  exits_.push_back(code);
}

std::expected<void, ShellError> RecordingApp::write_clipboard_text(const std::string& text) {
  std::lock_guard lock(mu_);
  // Text and image are separate slots, so writing one does not clear the other.
  clipboard_text_ = text;
  observe({{"shell", "clipboard_text"}, {"text", text}});
  return {};
}

std::expected<std::optional<std::string>, ShellError> RecordingApp::read_clipboard_text() {
  std::lock_guard lock(mu_);
  return clipboard_text_;
}

std::expected<void, ShellError> RecordingApp::write_clipboard_image(const RgbaImage& image) {
  std::lock_guard lock(mu_);
  clipboard_image_ = image;
  // The observer gets the size only; the pixels are read back through clipboard_image.
  observe({{"shell", "clipboard_image"}, {"width", image.width}, {"height", image.height}});
  return {};
}

std::expected<void, ShellError> RecordingApp::open_url(const std::string& url) {
  // Checked before the failure switch, so a refused scheme gives this error whatever fail_opener
  // was set to, and nothing is recorded.
  if (!opener_allows(url)) return std::unexpected(ShellError{"this address is not opened: " + url});
  std::lock_guard lock(mu_);
  if (fail_opener_) return std::unexpected(ShellError{"no application handles it"});
  opened_.push_back(url);
  observe({{"shell", "open"}, {"address", url}});
  return {};
}

// Has no scheme check, but shares the failure switch and the opened_ list with open_url.
std::expected<void, ShellError> RecordingApp::open_path(const std::filesystem::path& path) {
  std::lock_guard lock(mu_);
  if (fail_opener_) return std::unexpected(ShellError{"no application handles it"});
  opened_.push_back(path.string());
  observe({{"shell", "open"}, {"address", path.string()}});
  return {};
}

// The request is ignored; with no answer queued the result is empty, as for a cancelled chooser.
std::vector<std::filesystem::path> RecordingApp::choose(const ChooserRequest&) {
  std::lock_guard lock(mu_);
  if (chooser_answers_.empty()) return {};
  auto answer = std::move(chooser_answers_.front());
  chooser_answers_.pop_front();
  return answer;
}

}  // namespace brennoak::shell
