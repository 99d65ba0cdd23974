// The owner's handler of the blob protocol "/peer-bytes/4" for one served vorle: each reader
// connection gets its path watcher and local-network watch, and every stream it opens is served
// by the blob provider under the served set's decisions, counted in the reader activity. The
// provider's events are turned into bytes sent by the handler's event task. The router runs
// each connection's accept in a task of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "blobs/provider/events/events.h"
#include "blobs/provider/provider.h"
#include "core/transport/peer/activity.h"
#include "core/transport/peer/local_network.h"
#include "core/transport/peer/mod.h"
#include "core/transport/peer/record_protocol.h"
#include "core/transport/peer/serving.h"
#include "platform/peer/router.h"
#include "platform/runtime/task_handle.h"

namespace brennoak::core::transport::peer {

inline constexpr std::chrono::seconds kRelayOnlyAfter{30};
inline constexpr std::size_t kEventChannelSize = 32;
// Streams of one connection answered at once; the others wait for a place.
inline constexpr std::size_t kStreamsPerConnection = 8;

// The provider's event mask of a serving: gets notified with their progress, get-many and push
// refused, nothing else.
blobs::provider::events::EventMask serving_event_mask();

class BlobsHandler final : public net::ProtocolHandler {
 public:
  struct Fields {
    Serving serving;
    Activity activity;
    blobs::provider::events::EventSender events;
    std::chrono::steady_clock::duration relay_only_after = kRelayOnlyAfter;
    DemandSender demand;
    net::Endpoint endpoint;
    std::shared_ptr<SharedProbe> probe;
    // How each stream is served (the request's deadline, how long a stalled reader may wait).
    blobs::provider::ServeOptions serve = {};
  };
  BlobsHandler(Fields fields, runtime::Runtime& runtime, std::shared_ptr<ConnectionLimit> limit,
               runtime::TaskHandle event_task);

  // blob_accept: ends when the connection does.
  runtime::Task<net::Result<void>> accept(net::Connection connection) override;
  // Stops the event task.
  runtime::Task<void> shutdown() override;
  // "BlobsHandler { serving: .., activity: .., events: EventSender { .. }, relay_only_after: 30s,
  //  demand: .., endpoint: <node id>, probe: SharedProbe }"; names no key.
  std::string debug_string() const;
  const Fields& fields() const { return fields_; }

 private:
  Fields fields_;
  runtime::Runtime* runtime_;
  std::shared_ptr<ConnectionLimit> limit_;
  std::shared_ptr<blobs::provider::AccessHooks> hooks_;
  runtime::TaskHandle event_task_;
};

// Makes the event channel, starts the event task on `runtime` and answers the handler; the
// runtime's blocking pool runs the local-network permission check.
std::shared_ptr<BlobsHandler> spawn_handler_tasks(Serving serving, Activity activity,
                                                  std::chrono::steady_clock::duration relay_only_after,
                                                  DemandSender demand, net::Endpoint endpoint,
                                                  std::shared_ptr<SharedProbe> probe,
                                                  runtime::Runtime& runtime,
                                                  std::shared_ptr<ConnectionLimit> limit,
                                                  blobs::provider::ServeOptions serve = {});

// Sets `direct` once the connection's selected path is direct, and `relay_only` when it is still
// relayed when relay_only_after has passed; ends when direct is seen or the paths end.
runtime::Task<void> record_reader_paths(net::Connection connection,
                                        std::chrono::steady_clock::duration relay_only_after,
                                        Activity activity);

// Adds the bytes of every progress update to `sent`, counted by the cumulative payload bytes.
runtime::Task<void> get_progress_task(
    blobs::ItemReceiver<blobs::provider::events::TransferUpdate> updates, Activity activity);
runtime::Task<void> handler_event_task(
    runtime::Receiver<blobs::provider::events::ProviderEvent> events, Activity activity);

}  // namespace brennoak::core::transport::peer
