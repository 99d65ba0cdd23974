// The tray service: puts one StatusNotifierItem with its dbusmenu on the session bus under
// "org.kde.StatusNotifierItem-<pid>-<n>", registers it with the StatusNotifierWatcher (again
// whenever a watcher takes that name) and publishes each update asked for through its handle.
// spawn_tray_service is awaited in a task of the runtime; TrayHandle may be used from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"
#include "tray_service/service.h"
#include "tray_service/tray.h"

namespace brennoak::tray_service {

// The time limit of every call the service makes to the bus or the watcher.
inline constexpr std::chrono::milliseconds kCallTimeout{25'000};

struct TrayServiceOptions {
  std::chrono::milliseconds call_timeout = kCallTimeout;
};

struct TrayServiceError {
  enum class Kind { Connection, Watcher, NoHost };
  Kind kind;
  std::string detail;  // the bus error's own text
  // "D-Bus connection error: …", "failed to register to the StatusNotifierWatcher: …",
  // "no StatusNotifierHost exists"
  std::string message() const;
};

struct UpdateRequest {
  runtime::OneshotSender<std::monostate> ack;
};

class TrayHandle {
 public:
  TrayHandle(std::weak_ptr<SharedServiceState> state, runtime::Sender<UpdateRequest> commands)
      : state_(std::move(state)), commands_(std::move(commands)) {}

  // Runs `change` on the tray object under the lock, then has the service compare and announce;
  // answers the change's result once the signals have gone out (or failed). Nothing, and the
  // change not run, when the service's state is gone.
  template <class F>
  runtime::Task<std::optional<std::invoke_result_t<F&, TrayObject&>>> update(F change) {
    using R = std::invoke_result_t<F&, TrayObject&>;
    auto state = state_.lock();
    if (!state) co_return std::nullopt;
    std::optional<R> result;
    {
      auto guard = co_await state->lock.lock();
      result.emplace(change(*state->locked(guard).tray));
    }
    co_await request_announcement();
    co_return result;
  }

 private:
  runtime::Task<void> request_announcement();
  std::weak_ptr<SharedServiceState> state_;
  runtime::Sender<UpdateRequest> commands_;
};

runtime::Task<std::expected<TrayHandle, TrayServiceError>> spawn_tray_service(
    runtime::Runtime& rt, std::unique_ptr<TrayObject> tray, TrayServiceOptions options = {});

// The number the next start that names itself will take (for tests).
std::uint64_t next_service_number();

// The three strings of a NameOwnerChanged body; nothing when it is not (sss).
std::optional<std::tuple<std::string, std::string, std::string>> name_owner_changed_args(
    const Variant& body);

}  // namespace brennoak::tray_service
