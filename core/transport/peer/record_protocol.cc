#include "core/transport/peer/record_protocol.h"

#include "core/transport/peer/requests/requests.h"
#include "platform/runtime/select.h"

namespace brennoak::core::transport::peer {

runtime::Task<void> wait_peer_close(const net::Connection& connection,
                                    std::chrono::steady_clock::duration wait) {
  net::Connection c = connection;
  auto closed = co_await runtime::timeout(wait, c.closed());
  if (!closed) c.close(0, "done");
}

std::vector<std::uint8_t> RecordServer::record_answer(std::span<const std::uint8_t> request) const {
  std::optional<SignedManifestRecord> record;
  {
    std::shared_lock lock(record_->mutex);
    record = record_->record;
  }
  return peer::record_answer(vorle_id_, record, request);
}

runtime::Task<net::Result<void>> RecordServer::accept(net::Connection connection) {
  auto place = limit_->enter_or_close(ConnectionKind::Exchange, connection);
  if (!place) co_return net::Result<void>{};
  auto first = co_await accept_first_stream(connection, limit_->caps().first_stream);
  if (!first) co_return net::Result<void>{};
  auto& stream = *first;
  if (!stream) co_return std::unexpected(stream.error());
  // A request longer than a vorle id, or one that cannot be read, gets no answer: the handling
  // ends with the read's error and the connection closed.
  auto read = co_await runtime::timeout(kRequestDeadline, stream->recv.read_to_end(kRecordRequestLimit));
  if (!read) {
    connection.close(0, "done");
    co_return net::Result<void>{};
  }
  if (!*read) {
    // Closed here, before the stream is dropped: a dropped stream finishes, and a reader that
    // saw that end before the close would take it for an empty answer.
    connection.close(0, "error");
    co_return std::unexpected(read->error());
  }
  const std::vector<std::uint8_t>& request = **read;
  auto answer = record_answer(request);
  auto written = co_await stream->send.write_all(answer);
  if (!written) co_return std::unexpected(written.error());
  auto finished = stream->send.finish();
  if (!finished) co_return std::unexpected(finished.error());
  co_await wait_peer_close(connection);
  co_return net::Result<void>{};
}

}  // namespace brennoak::core::transport::peer
