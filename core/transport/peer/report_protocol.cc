/*
 * Takes sealed reports from readers and hands them to a single consumer through a bounded queue.
 * accept reads and checks a request, then queues it; ReportReceiver::recv takes it out. The two
 * share a set of node ids, in which a node stays from the queueing of its report until recv has
 * removed it. That set is what holds each node to one waiting report.
 */
#include "core/transport/peer/report_protocol.h"

#include "platform/log/log.h"
#include "platform/runtime/select.h"

namespace brennoak::core::transport::peer {

namespace {
constexpr const char* kReportProtocolTarget = "brennoak_core::transport::peer::report_protocol";
}

// The node is released only after its report has left the queue, so from then on it may queue
// another.
runtime::Task<std::optional<QueuedReport>> ReportReceiver::recv() {
  auto item = co_await rx_.recv();
  if (item) {
    std::lock_guard lock(nodes_->mutex);
    nodes_->waiting.erase(item->from);
  }
  co_return item;
}

std::pair<std::shared_ptr<ReportServer>, ReportReceiver> make_report_server(
    VorleId vorle_id, std::shared_ptr<ConnectionLimit> limit) {
  auto [tx, rx] = runtime::channel<QueuedReport>(kReportQueueSize);
  std::shared_ptr<ReportServer> server(new ReportServer());
  server->vorle_id_ = vorle_id;
  server->limit_ = std::move(limit);
  server->nodes_ = std::make_shared<detail::ReportNodes>();
  server->reports_ = std::move(tx);
  return {server, ReportReceiver(std::move(rx), server->nodes_)};
}

// An accept that reaches the queue step after this finds no sender and resets its stream instead
// of queueing.
runtime::Task<void> ReportServer::shutdown() {
  std::lock_guard lock(mutex_);
  reports_.reset();
  co_return;
}

runtime::Task<net::Result<void>> ReportServer::accept(net::Connection connection) {
  auto place = limit_->enter_or_close(ConnectionKind::Exchange, connection);
  if (!place) co_return net::Result<void>{};
  auto first = co_await accept_first_stream(connection, limit_->caps().first_stream);
  if (!first) co_return net::Result<void>{};
  auto& stream = *first;
  if (!stream) co_return std::unexpected(stream.error());
  auto read = co_await runtime::timeout(kRequestDeadline, stream->recv.read_to_end(kMaxReportRequest));
  if (!read) {
    // A reader that does not send its whole request in time loses its connection.
    connection.close(0, "done");
    co_return net::Result<void>{};
  }
  // Starts as TooLong so that a failed read, whatever its cause, keeps this refusal and resets the
  // stream with 2.
  std::expected<std::span<const std::uint8_t>, ReportRefusal> report =
      std::unexpected(ReportRefusal{ReportRefusal::Kind::TooLong});
  if (*read) report = report_of_request(vorle_id_, **read);
  if (!report) {
    log::debug(kReportProtocolTarget, report.error().message());
    (void)stream->send.reset(report.error().code());
  } else {
    net::NodeId from = connection.remote_node_id();
    bool taken = false;
    {
      // Both locks are held over the check, the send and the insert. Otherwise recv could take the
      // report and erase the node before it was inserted, and the node would stay marked as
      // waiting with nothing queued.
      std::scoped_lock lock(mutex_, nodes_->mutex);
      // One waiting report per reader: a second one is not taken until the first is read.
      if (reports_ && !nodes_->waiting.contains(from)) {
        QueuedReport item{from, std::vector<std::uint8_t>(report->begin(), report->end())};
        // Does not wait for room: with 32 reports queued the next is turned away, so the locks are
        // never held across a suspension.
        if (reports_->try_send(std::move(item))) {
          nodes_->waiting.insert(from);
          taken = true;
        }
      }
    }
    if (!taken) {
      log::debug(kReportProtocolTarget, "a reader's report not taken: too many waiting");
      (void)stream->send.reset(1);
    } else {
      // Finishing with nothing written is the empty answer that tells the sender its report was
      // taken.
      auto finished = stream->send.finish();
      if (!finished) co_return std::unexpected(finished.error());
    }
  }
  co_await wait_peer_close(connection);
  co_return net::Result<void>{};
}

}  // namespace brennoak::core::transport::peer
