// Reading and writing the halves of a peer stream for the blob get protocol. A short read, the end
// of a stream and a stream failure always come back as an io error of a definite kind; a peer's
// failure (reset, stop, close, with its code) rides inside that io error as a PeerFailure.
// Each call borrows its stream half for its own length; one task per half at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "blobs/util/bytes.h"
#include "blobs/util/error.h"
#include "blobs/util/io_error.h"
#include "platform/peer/peer.h"
#include "platform/runtime/runtime.h"

namespace brennoak::blobs {

// A peer stream's or connection's failure, as carried inside an io error.
class PeerFailure final : public ChainError {
 public:
  explicit PeerFailure(peer::PeerError error) : error_(std::move(error)) {}
  const peer::PeerError& error() const { return error_; }
  std::string own_text() const override { return error_.message(); }
  std::string variant_name() const override { return "PeerError"; }

 private:
  peer::PeerError error_;
};

// The io error of a peer failure: ConnectionReset for a reset, a stop or rejected early data,
// NotConnected for a lost or closed connection or an already closed stream.
IoError io_error_of(const peer::PeerError& error);
// The peer failure inside an io error, if any.
const peer::PeerError* peer_error_of(const IoError& error);

// Fills `out` completely. The end of the stream before the first byte is UnexpectedEof, after
// some bytes InvalidData (both with an empty message).
runtime::Task<std::expected<void, IoError>> recv_stream_read(peer::RecvStream& stream,
                                                            std::span<std::uint8_t> out);
// At most `n` bytes, fewer only at the end of the stream (an ended stream gives none).
runtime::Task<std::expected<Bytes, IoError>> recv_stream_read_buf(peer::RecvStream& stream, std::size_t n);
// Writes all of `bytes`.
runtime::Task<std::expected<void, IoError>> send_stream_write_all(peer::SendStream& stream, Bytes bytes);
// Success when the stream has ended; a byte there is the InvalidData error "unexpected data".
runtime::Task<std::expected<void, IoError>> expect_stream_end(peer::RecvStream& stream);

}  // namespace brennoak::blobs
