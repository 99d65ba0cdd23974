// The recording shell for logic tests and the probe: windows, clipboard, opener, choosers and
// events are kept in memory and can be read back; choosers answer from a script. "Main thread"
// work runs at once on the calling thread. Any thread.
#pragma once

#include <deque>
#include <future>
#include <mutex>

#include "platform/shell/shell.h"

namespace brennoak::shell {

struct RecordedEvent {
  std::optional<std::string> label;  // none: every window
  std::string event;
  nlohmann::ordered_json payload;
};

class RecordingApp final : public App {
 public:
  explicit RecordingApp(runtime::Runtime& rt);

  // What the application did.
  struct Window {
    WindowConfig config;
    bool minimized = false;
    int presented = 0;
    std::optional<std::string> startup_id = std::nullopt;
  };
  std::vector<Window> windows() const;
  std::optional<Window> window(const std::string& label) const;
  std::vector<std::string> closed() const;  // labels closed, in order
  std::vector<RecordedEvent> events() const;
  std::vector<std::string> opened() const;  // addresses and paths given to the opener
  std::optional<std::string> clipboard_text() const;
  std::optional<RgbaImage> clipboard_image() const;
  std::vector<int> exit_requests() const;
  void clear_events();

  // Test controls. The observer sees one line per event and per shell call, in order, as
  // {"event":...} or {"shell":...}; it is called with the recording lock held, so it must not
  // call back into the app.
  using Observer = std::function<void(const nlohmann::ordered_json& line)>;
  void set_observer(Observer observer);
  void set_window_listener(WindowEventListener listener);
  void set_command_handler(CommandHandler handler);
  void push_chooser_answer(std::vector<std::filesystem::path> answer);
  void fail_window_creation(bool fail);
  void fail_opener(bool fail);
  void set_clipboard_text(std::optional<std::string> text);
  // Runs the command handler as a page would and waits for the answer.
  std::expected<nlohmann::ordered_json, std::string> invoke(const std::string& window,
                                                    const std::string& name,
                                                    nlohmann::ordered_json args);

  runtime::Runtime& runtime() override { return rt_; }
  StateMap& states() override { return states_; }
  std::expected<void, ShellError> create_window(const WindowConfig& config) override;
  std::vector<std::string> window_labels() override;
  bool has_window(const std::string& label) override;
  std::expected<void, ShellError> close_window(const std::string& label) override;
  std::expected<void, ShellError> minimize_window(const std::string& label) override;
  std::expected<void, ShellError> present_window(
      const std::string& label, const std::optional<std::string>& startup_id) override;
  // Active: presented and not minimised since.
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
  bool prefers_dark() override { return false; }

 private:
  runtime::Runtime& rt_;
  StateMap states_;
  mutable std::mutex mu_;
  std::vector<Window> windows_;
  std::vector<std::string> closed_;
  std::vector<RecordedEvent> events_;
  std::vector<std::string> opened_;
  std::optional<std::string> clipboard_text_;
  std::optional<RgbaImage> clipboard_image_;
  std::vector<int> exits_;
  std::deque<std::vector<std::filesystem::path>> chooser_answers_;
  bool fail_windows_ = false, fail_opener_ = false;
  WindowEventListener listener_;
  Observer observer_;
  void observe(nlohmann::ordered_json line);
  CommandHandler handler_;
};

}  // namespace brennoak::shell
