/*
 * Loops over a peer stream's partial reads until a buffer is full or the stream ends, and turns
 * peer failures into io errors that still carry the original. expect_stream_end() builds on
 * recv_stream_read() and tells the end by its error kind.
 */
#include "blobs/util/stream.h"

#include <vector>

namespace brennoak::blobs {

IoError io_error_of(const peer::PeerError& error) {
  return IoError::carrying(error.io_kind(), std::make_shared<const PeerFailure>(error));
}

// Null when the io error carries something else or nothing. The pointer leads into the carried
// PeerFailure, so do not keep it beyond the error.
const peer::PeerError* peer_error_of(const IoError& error) {
  auto* f = dynamic_cast<const PeerFailure*>(error.inner());
  return f ? &f->error() : nullptr;
}

runtime::Task<std::expected<void, IoError>> recv_stream_read(peer::RecvStream& stream,
                                                            std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    auto r = co_await stream.read(out.subspan(filled));
    if (!r) co_return std::unexpected(io_error_of(r.error()));
    if (!*r) {
      // If 4 bytes are wanted, an end after 3 is InvalidData.
      co_return std::unexpected(IoError::custom(filled == 0 ? IoKind::UnexpectedEof : IoKind::InvalidData, ""));
    }
    filled += **r;
  }
  co_return std::expected<void, IoError>{};
}

runtime::Task<std::expected<Bytes, IoError>> recv_stream_read_buf(peer::RecvStream& stream, std::size_t n) {
  std::vector<std::uint8_t> buf(n);
  std::size_t filled = 0;
  while (filled < n) {
    auto r = co_await stream.read(std::span(buf).subspan(filled));
    if (!r) co_return std::unexpected(io_error_of(r.error()));
    if (!*r) break;
    filled += **r;
  }
  Bytes out(std::move(buf));
  co_return out.slice(0, filled);
}

// `bytes` is taken by value so that the coroutine keeps the data alive while the write is
// suspended.
runtime::Task<std::expected<void, IoError>> send_stream_write_all(peer::SendStream& stream, Bytes bytes) {
  auto r = co_await stream.write_all(bytes.span());
  if (!r) co_return std::unexpected(io_error_of(r.error()));
  co_return std::expected<void, IoError>{};
}

runtime::Task<std::expected<void, IoError>> expect_stream_end(peer::RecvStream& stream) {
  std::uint8_t b[1];
  auto r = co_await recv_stream_read(stream, b);
  if (r) co_return std::unexpected(IoError::custom(IoKind::InvalidData, "unexpected data"));
  // With a one-byte buffer, an end can only come before the first byte.
  if (r.error().kind() == IoKind::UnexpectedEof) co_return std::expected<void, IoError>{};
  co_return std::unexpected(r.error());
}

}  // namespace brennoak::blobs
