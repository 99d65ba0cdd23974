// A scripted stand-in for a vorle's owner, for tests and the probe's peer-answer: an endpoint
// that accepts one protocol (and any more given) and answers the first stream of its Nth
// connection of a protocol with that protocol's Nth scripted answer (the last one repeats), plus
// "/peer-bytes/4" connections, when not scripted, that it accepts and never answers. It tells what it saw as text lines: "request HEX" ("request -" when empty) and
// "closed ALPN CODE REASON" for every connection that ends. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/peer/peer.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core::fake_owner {

struct FakeAnswer {
  enum class Kind { Bytes, Reset, Close, Hold };
  Kind kind = Kind::Bytes;
  std::vector<std::uint8_t> bytes;  // Bytes: written, then the stream finished
  std::uint64_t code = 0;           // Reset, Close
  std::string reason;               // Close
};

// "HEX" (bytes and a finish), "-" (nothing and a finish), "reset:CODE", "close:CODE:REASON", or
// "hold" (never answered: a stalled owner).
std::optional<FakeAnswer> parse_fake_answer(std::string_view text);

struct FakeProtocol {
  std::string alpn;
  std::vector<FakeAnswer> answers;  // at least one
  // Every stream of a connection takes the next answer, not only its first (blob fetches share
  // one connection).
  bool every_stream = false;
};

struct FakeOwnerOptions {
  std::string alpn;
  std::vector<FakeAnswer> answers;  // at least one
  // Further protocols with answers of their own (a whole owner: records and blobs).
  std::vector<FakeProtocol> more;
  std::optional<peer::SecretKey> secret;
  peer::SocketAddr bind{asio::ip::make_address("127.0.0.1"), 0};
  // Called for every line, from the endpoint's threads.
  std::function<void(const std::string&)> on_line;
};

class FakeOwner {
 public:
  static std::expected<FakeOwner, std::string> start(runtime::Runtime& rt, FakeOwnerOptions options);

  peer::NodeId node_id() const { return endpoint_.node_id(); }
  peer::SocketAddr address() const { return address_; }
  peer::EndpointAddr endpoint_addr() const;
  runtime::Task<void> close();

 private:
  peer::Endpoint endpoint_;
  peer::SocketAddr address_;
};

// "127.0.0.1:4433" or "[::1]:4433".
std::optional<peer::SocketAddr> parse_socket_addr(std::string_view text);
std::string socket_addr_text(const peer::SocketAddr& address);

}  // namespace brennoak::core::fake_owner
