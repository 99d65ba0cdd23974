// The report protocol's owner side: a reader sends the vorle's id and its sealed report (at most
// 512 bytes in all); the report, unopened, goes on a queue of 32 that the application's readers
// task takes from, at most one waiting per remote node. The owner finishes its side when the
// report was taken, or resets it with 1 (not this vorle, not taken) or 2 (too long, unreadable).
// The queue closes when the router shuts down.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/ids/ids.h"
#include "core/transport/peer/record_protocol.h"
#include "core/transport/peer/requests/requests.h"
#include "platform/runtime/channel.h"

namespace brennoak::core::transport::peer {

inline constexpr std::size_t kReportQueueSize = 32;

struct QueuedReport {
  net::NodeId from;
  std::vector<std::uint8_t> report;  // the request less its first 32 bytes
};

namespace detail {
struct ReportNodes {
  std::mutex mutex;
  std::set<net::NodeId> waiting;  // guarded by mutex
};
}  // namespace detail

class ReportReceiver {
 public:
  // The next report; none once the queue is closed and empty.
  runtime::Task<std::optional<QueuedReport>> recv();

 private:
  friend class ReportServer;
  friend std::pair<std::shared_ptr<class ReportServer>, ReportReceiver> make_report_server(
      VorleId, std::shared_ptr<ConnectionLimit>);
  ReportReceiver(runtime::Receiver<QueuedReport> rx, std::shared_ptr<detail::ReportNodes> nodes)
      : rx_(std::move(rx)), nodes_(std::move(nodes)) {}
  runtime::Receiver<QueuedReport> rx_;
  std::shared_ptr<detail::ReportNodes> nodes_;
};

class ReportServer final : public net::ProtocolHandler {
 public:
  runtime::Task<net::Result<void>> accept(net::Connection connection) override;
  // Closes the queue.
  runtime::Task<void> shutdown() override;

 private:
  friend std::pair<std::shared_ptr<ReportServer>, ReportReceiver> make_report_server(
      VorleId, std::shared_ptr<ConnectionLimit>);
  ReportServer() = default;
  VorleId vorle_id_;
  std::shared_ptr<ConnectionLimit> limit_;
  std::shared_ptr<detail::ReportNodes> nodes_;
  std::mutex mutex_;
  std::optional<runtime::Sender<QueuedReport>> reports_;  // guarded by mutex_; none once closed
};

std::pair<std::shared_ptr<ReportServer>, ReportReceiver> make_report_server(
    VorleId vorle_id, std::shared_ptr<ConnectionLimit> limit);

}  // namespace brennoak::core::transport::peer
