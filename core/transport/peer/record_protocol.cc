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
  // One byte more than the longest request a reader sends: a longer one is answered 01 like any
  // other wrong request.
  std::vector<std::uint8_t> request;
  bool whole = false;
  auto reading = [](net::RecvStream& recv, std::vector<std::uint8_t>& out, bool& whole) -> runtime::Task<net::Result<void>> {
    std::array<std::uint8_t, 64> buf{};
    for (;;) {
      auto n = co_await recv.read(buf);
      if (!n) co_return std::unexpected(n.error());
      if (!*n) {
        whole = true;
        co_return net::Result<void>{};
      }
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**n));
      if (out.size() > 32) co_return net::Result<void>{};  // too long: no need to read on
    }
  }(stream->recv, request, whole);
  auto read = co_await runtime::timeout(kRequestDeadline, std::move(reading));
  if (!read) {
    connection.close(0, "done");
    co_return net::Result<void>{};
  }
  if (!*read) co_return std::unexpected(read->error());
  (void)whole;
  auto answer = record_answer(request);
  auto written = co_await stream->send.write_all(answer);
  if (!written) co_return std::unexpected(written.error());
  auto finished = stream->send.finish();
  if (!finished) co_return std::unexpected(finished.error());
  co_await wait_peer_close(connection);
  co_return net::Result<void>{};
}

}  // namespace brennoak::core::transport::peer
