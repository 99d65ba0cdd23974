// Whether a reader that reaches us through a relay sits on our local network while the
// platform's local-network permission is declined: one watch task per blob connection, the
// local-network test and the cached permission check. Tasks on the async runtime; the check
// itself runs on the blocking pool.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "core/transport/peer/mod.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core::transport::peer {

inline constexpr std::chrono::seconds kLocalNetworkTick{10};
inline constexpr std::chrono::seconds kLocalNetworkHold{10};
inline constexpr std::chrono::seconds kPermissionReuse{5};

// The watch's rule between ticks: the condition must hold for 10 s (between tick times) before
// it is reported; it is withdrawn at the first tick it no longer holds.
class DeclinedRule {
 public:
  using Moment = std::chrono::steady_clock::time_point;
  // The value of this tick, and whether it differs from the last one reported.
  std::optional<bool> tick(Moment t, bool condition);

 private:
  std::optional<Moment> since_;
  bool reported_ = false;
};

// Whether the remote node is on our local network, by the endpoint's addresses and what the
// endpoint knows of the remote's.
bool on_local_network(const net::Endpoint& endpoint, const net::NodeId& remote);
// The permission answer, reused for 5 s; otherwise the check runs on the blocking pool.
runtime::Task<std::optional<bool>> local_network_permission(std::shared_ptr<SharedProbe> probe,
                                                            runtime::BlockingPool& pool);

// Watches one connection until it closes (or the task is aborted), reporting each change.
runtime::Task<void> watch_local_network(net::Connection connection, net::Endpoint endpoint,
                                        std::shared_ptr<SharedProbe> probe,
                                        runtime::BlockingPool& pool,
                                        std::function<void(bool)> report,
                                        std::chrono::steady_clock::duration period = kLocalNetworkTick);

}  // namespace brennoak::core::transport::peer
