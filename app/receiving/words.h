// Words for receiving: the progress sink that keeps a received vorle's status, saved lines and
// listing in Receivers and tells the window ("received-changed", mere progress at most every
// 250 ms, the last held-back one 250 ms later); the waiting words and size words; the words for a
// download that stopped, for any failure of a receiving step, and for a download lock that could
// not be taken; and the window's summary of files saved under another name.
// The word functions are pure and may run on any thread; the sink is called from its runner's
// download and guards its own context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "app/errors/app_error.h"
#include "app/receiving/holder.h"
#include "core/download/waits/waits.h"
#include "core/errors/receive_errors.h"
#include "core/keys/keys.h"
#include "core/locks/locks.h"
#include "core/received/received.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/shell.h"

namespace brennoak::app::receiving {

// "1 KB", "1000 MB", "1.5 GB": decimal units.
std::string size_words(std::uint64_t n);
// The sentence under a waiting vorle.
std::string waiting_words(const core::download::WaitReason& reason);
// The sentence for a download that stopped for good.
std::string problem_words(const core::DownloadError& error);

// A failure of making or marking a folder (its message names the path).
struct FolderFailure {
  std::string text;
};
// A failure in this module's own words ("this vorle is not received here any more").
struct TextFailure {
  std::string text;
};

// Any error a receiving step meets, asked for its kind by the words.
class ReceivingError {
 public:
  using Value = std::variant<AppError, core::KeyError, core::DownloadError, core::LockError,
                             core::received::JoinError, FolderFailure, std::error_code,
                             core::store::StoreError, core::SecretStoreError,
                             runtime::BlockingError, TextFailure>;
  template <class T>
    requires std::is_constructible_v<Value, T>
  ReceivingError(T v) : value_(std::move(v)) {}  // NOLINT: errors convert implicitly
  const Value& value() const { return value_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value_);
  }
  // The error's own message, and with its causes.
  std::string message() const;
  std::string chain_text() const;

 private:
  Value value_;
};

// Capital first letter (full Unicode mapping) and a stop unless it ends with . ! or ?.
std::string as_sentence(const std::string& text);
std::string receiving_error_words(const ReceivingError& error);
// A download lock not taken: DownloadInUse (held by another program) or any other failure.
std::string lock_error_words(const core::LockError& error);

struct SavedLines {
  std::vector<SavedLine> lines;  // at most 200, made safe to show
  std::uint64_t more = 0;
  std::uint64_t files = 0;
};
inline constexpr std::size_t kShownSavedLines = 200;
SavedLines saved_lines_summary(const std::vector<SavedLine>& lines);

// ---- the progress sink ----

inline constexpr std::chrono::milliseconds kProgressGap{250};

// The clocks and the timer of a sink; tests give their own.
struct SinkClocks {
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<std::uint64_t()> wall_ms;
  // Runs `f` once after `delay` (the trailing update).
  std::function<void(std::chrono::steady_clock::duration delay, std::function<void()> f)> later;
};
SinkClocks system_sink_clocks(runtime::Runtime& rt);
// Milliseconds since the epoch: 0 before it, the largest value past the range.
std::uint64_t wall_ms_of(std::chrono::system_clock::time_point t);

struct SinkContext {
  shell::App* app = nullptr;
  Receivers* receivers = nullptr;
  core::VorleId id;
  SinkClocks clocks;
  // The runner's receiving-now flag; sent after every event.
  std::function<void(bool)> receiving_now;
  std::shared_ptr<core::download::ReportCell> cell;  // none: no reports to the owner

  std::mutex mu;  // the sink may be called from several contexts of one download
  std::optional<std::chrono::steady_clock::time_point> last_emit;
  bool trailing = false;  // a held-back update waits for its trailing emit
  std::uint64_t a = 0, b = 0, c = 0, d = 0;
};

// The progress sink: never fails.
void status_words(const std::shared_ptr<SinkContext>& context,
                  const core::download::ReceiveEvent& event);

}  // namespace brennoak::app::receiving
