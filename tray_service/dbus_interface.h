// The two served objects, org.kde.StatusNotifierItem at /StatusNotifierItem and
// com.canonical.dbusmenu at /MenuBar, each holding a counted reference to the service state,
// and the StatusNotifierWatcher client. Handlers run as tasks of the object layer on any worker.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/dbus/connection.h"
#include "tray_service/service.h"

namespace brennoak::tray_service {

// How the served objects reach the connection for their update step. Set once the connection
// exists; the objects are made before it.
struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<SignalSink> sink;
  std::shared_ptr<SignalSink> get() {
    std::lock_guard l(mutex);
    return sink;
  }
};

class ItemInterface final : public dbus::ServedObject {
 public:
  ItemInterface(StateHandle state, std::shared_ptr<SinkSlot> sink)
      : state_(std::move(state)), sink_(std::move(sink)) {}
  const dbus::InterfaceInfo& info() const override;
  runtime::Task<dbus::MethodAnswer> call(std::string member, Variant body) override;
  runtime::Task<std::expected<Variant, DbusError>> get(std::string name) override;
  runtime::Task<std::vector<std::pair<std::string, Variant>>> get_all() override;
  DbusError set(std::string name) override;

 private:
  StateHandle state_;
  std::shared_ptr<SinkSlot> sink_;
};

class MenuInterface final : public dbus::ServedObject {
 public:
  MenuInterface(StateHandle state, std::shared_ptr<SinkSlot> sink)
      : state_(std::move(state)), sink_(std::move(sink)) {}
  const dbus::InterfaceInfo& info() const override;
  runtime::Task<dbus::MethodAnswer> call(std::string member, Variant body) override;
  runtime::Task<std::expected<Variant, DbusError>> get(std::string name) override;
  runtime::Task<std::vector<std::pair<std::string, Variant>>> get_all() override;
  DbusError set(std::string name) override;

 private:
  StateHandle state_;
  std::shared_ptr<SinkSlot> sink_;
};

// GetLayout's walk on the locked state: the revision and the (ia{sv}av) layout, or
// "parentId not found". Iterative, so the menu's depth costs no call stack.
std::expected<Variant, DbusError> get_layout(TrayServiceState& state, std::int32_t parent_id,
                                             std::int32_t recursion_depth,
                                             const std::vector<std::string>& property_names);

inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
inline constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

class WatcherClient {
 public:
  WatcherClient(std::shared_ptr<dbus::DbusConnection> c, std::chrono::milliseconds timeout)
      : conn_(std::move(c)), timeout_(timeout) {}
  runtime::Task<std::expected<void, DbusError>> register_with_watcher(std::string service_name);
  runtime::Task<std::expected<bool, DbusError>> host_registered_query();

 private:
  std::shared_ptr<dbus::DbusConnection> conn_;
  std::chrono::milliseconds timeout_;
};

}  // namespace brennoak::tray_service
