/*
 * Turns the public handles into calls on shared backend objects, and does the work that needs no
 * network: deriving and checking keys, normalising relay URLs, and wording and sorting errors. A
 * handle's call goes straight to the backend it was made with, so the handle itself holds no other
 * state. On top of the backend's single reads and writes sit the loops that send a whole buffer or
 * read a stream to its end. A default-made or moved-from handle has no backend, and the forwarding
 * calls need one, so callers test the handle first.
 */
#include "platform/peer/peer.h"

#include <sodium.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>

#include "platform/encoding/hex.h"

namespace brennoak::peer {

namespace {

// The function-local static makes sodium_init run once, even when several threads arrive together.
// Functions here that call libsodium's key, point or random routines call this first.
void sodium_ready() {
  static const int ok = sodium_init();
  (void)ok;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Keys

std::string NodeId::to_hex() const { return encoding::to_hex(bytes); }

std::string NodeId::short_hex() const { return to_hex().substr(0, 10); }

// A node id is any encoding of a point of the curve, small-order points included, as
// everywhere else in the system. libsodium's point check is stricter (it refuses small and
// mixed order), so its addition serves as the decoder, and the two encodings it lets through
// that are not canonical are refused here: y at or above p, and x = 0 (y = +-1) with the sign
// bit set.
bool NodeId::is_valid_key() const {
  sodium_ready();
  const auto& b = bytes;
  const bool sign = (b[31] & 0x80) != 0;
  // The encoding is little-endian with the sign of x in the top bit of byte 31, so that bit is
  // masked off here. Likewise zeros accepts 0x80 as well as 0, which leaves both flags describing
  // y alone.
  bool high_ones = (b[31] & 0x7f) == 0x7f;
  bool zeros = b[31] == 0 || b[31] == 0x80;
  for (std::size_t i = 1; i < 31; ++i) {
    high_ones = high_ones && b[i] == 0xff;
    zeros = zeros && b[i] == 0;
  }
  // p is 2^255 - 19, stored as ed ff .. ff 7f. With the upper bytes all ones, a first byte of 0xed
  // to 0xff therefore means y is p or more, while 0xec is p - 1, the y = -1 tested below.
  if (high_ones && b[0] >= 0xed) return false;  // y >= p
  const bool y_is_one = zeros && b[0] == 1;
  const bool y_is_minus_one = high_ones && b[0] == 0xec;
  if (sign && (y_is_one || y_is_minus_one)) return false;
  std::array<std::uint8_t, 32> sum{};
  // The key is added to itself only to have it decoded: the call fails when the bytes are no point
  // of the curve, and the sum is thrown away.
  return crypto_core_ed25519_add(sum.data(), b.data(), b.data()) == 0;
}

SecretKey::SecretKey(std::span<const std::uint8_t, 32> seed) {
  sodium_ready();
  std::memcpy(seed_.data(), seed.data(), 32);
  std::array<std::uint8_t, 64> sk{};
  crypto_sign_seed_keypair(public_.bytes.data(), sk.data(), seed_.data());
  // libsodium's 64-byte key begins with the seed, so this temporary is as secret as seed_ and is
  // wiped with a call that the optimiser may not remove.
  sodium_memzero(sk.data(), sk.size());
}

SecretKey SecretKey::generate() {
  sodium_ready();
  std::array<std::uint8_t, 32> seed{};
  randombytes_buf(seed.data(), seed.size());
  SecretKey key(seed);
  // The key has its own copy of the seed by now; the local one would otherwise stay behind on the
  // stack.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

// Declaring the copy operations suppresses the implicit moves, so std::move on a SecretKey copies
// it. The source keeps its seed until its own destructor wipes it.
SecretKey::SecretKey(const SecretKey&) = default;
SecretKey& SecretKey::operator=(const SecretKey&) = default;

SecretKey::~SecretKey() { sodium_memzero(seed_.data(), seed_.size()); }

// Rebuilds the long form from the two stored halves instead of keeping it. The returned array is
// the caller's copy, which this class's destructor does not reach.
std::array<std::uint8_t, 64> SecretKey::signing_key() const {
  std::array<std::uint8_t, 64> sk{};
  std::memcpy(sk.data(), seed_.data(), 32);
  std::memcpy(sk.data() + 32, public_.bytes.data(), 32);
  return sk;
}

// ---------------------------------------------------------------------------------------------
// Relay URLs

std::optional<RelayUrl> RelayUrl::parse(std::string_view text) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    // The cast matters: the cctype functions are undefined for negative values, which a plain char
    // above 0x7f can have.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  auto colon = text.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme = lower(text.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(colon + 3);
  std::size_t host_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, host_end);
  std::string_view tail = host_end == std::string_view::npos ? "" : rest.substr(host_end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host = authority;
  std::string_view port;
  // A bracketed host holds colons of its own, so the port is looked for only after the closing
  // bracket. "[]" is refused, as is anything but a colon and port after the bracket.
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
    // Only the characters are checked, not that they form an address. A zone such as "%eth0" is
    // refused by its percent sign.
    for (char c : host.substr(1, host.size() - 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
    }
  } else {
    // Splitting at the last colon leaves earlier ones in the host, where the character check
    // refuses them: an unbracketed "::1" becomes host ":" and port "1" and fails.
    auto pc = authority.rfind(':');
    if (pc != std::string_view::npos) {
      host = authority.substr(0, pc);
      port = authority.substr(pc + 1);
      if (port.empty()) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') {
        return std::nullopt;
      }
    }
  }
  // An empty port here means none was given, since a colon with nothing after it was refused
  // above.
  if (!port.empty()) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The ptr test refuses trailing characters, as in "80x", which from_chars would otherwise
    // accept as 80; a number too big for unsigned shows in ec.
    if (ec != std::errc() || ptr != port.data() + port.size() || value == 0 || value > 65535) {
      return std::nullopt;
    }
  }
  // Spaces, control characters and DEL are refused. Bytes above 0x7f pass, and the tail keeps its
  // letter case.
  for (char c : tail) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return std::nullopt;
  }
  RelayUrl url;
  url.text = scheme + "://" + lower(host);
  if (!port.empty()) url.text += ":" + std::string(port);
  // A tail that is empty or starts with "?" or "#" gets a "/" in front, so the path is never
  // empty.
  url.text += tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  return url;
}

// ---------------------------------------------------------------------------------------------
// Errors

std::string PeerError::message() const {
  using K = Kind;
  // The switch names each Kind and has no default, so a compiler that warns about unhandled
  // enumerators can point here when one is added. The return after it serves values outside the
  // enumeration.
  switch (kind) {
    case K::Bind:
      return reason;
    case K::InvalidArgument:
      return reason;
    case K::Unreachable:
      return reason.empty() ? "no address of the peer answered" : reason;
    case K::WrongNode:
      return reason.empty() ? "the peer is not the node that was dialled" : reason;
    case K::HandshakeFailed:
      return reason.empty() ? "the handshake failed" : "the handshake failed: " + reason;
    case K::TimedOut:
      return "timed out";
    case K::ApplicationClosed:
      return "closed by peer: " + (reason.empty() ? std::string("no reason") : reason) +
             " (code " + std::to_string(code) + ")";
    case K::LocallyClosed:
      return "closed";
    case K::ConnectionLost:
      return reason.empty() ? "connection lost" : "connection lost: " + reason;
    case K::EndpointClosed:
      return "endpoint closed";
    case K::Reset:
      return "stream reset by peer: error " + std::to_string(code);
    case K::Stopped:
      return "sending stopped by peer: error " + std::to_string(code);
    case K::ClosedStream:
      return "closed stream";
    case K::TooLong:
      return "stream too long";
  }
  return "peer error";
}

PeerError::IoKind PeerError::io_kind() const {
  switch (kind) {
    case Kind::Reset:
    // Both kinds concern one stream; the connection may well live on although the io kind speaks
    // of a reset connection.
    case Kind::Stopped:
      return IoKind::ConnectionReset;
    case Kind::TooLong:
      return IoKind::InvalidData;
    case Kind::ApplicationClosed:
    case Kind::LocallyClosed:
    case Kind::ConnectionLost:
    case Kind::TimedOut:
    case Kind::EndpointClosed:
    case Kind::ClosedStream:
      return IoKind::NotConnected;
    default:
      return IoKind::Other;
  }
}

// LocallyClosed also carries a code, but it is this side's own, so it yields none.
std::optional<std::uint64_t> PeerError::application_code() const {
  switch (kind) {
    case Kind::Reset:
    case Kind::Stopped:
    case Kind::ApplicationClosed:
      return code;
    default:
      return std::nullopt;
  }
}

// ---------------------------------------------------------------------------------------------
// Handles

const PathInfo* PathsView::selected_path() const {
  if (!selected) return nullptr;
  for (const auto& p : paths) {
    if (p.id == *selected) return &p;
  }
  return nullptr;
}

PathWatcher::PathWatcher(std::shared_ptr<detail::PathWatchBackend> backend)
    : backend_(std::move(backend)) {}

Task<std::optional<PathEvent>> PathWatcher::next() { return backend_->next(); }

SendStream::SendStream(std::shared_ptr<detail::SendBackend> backend)
    : backend_(std::move(backend)) {}

// The stream held so far must be told it is dropped before its pointer is replaced, as the
// destructor would do. The move leaves the other handle empty, so its destructor drops nothing;
// the self test keeps a stream from dropping itself.
SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    if (backend_) backend_->drop();
    backend_ = std::move(other.backend_);
  }
  return *this;
}

SendStream::~SendStream() {
  if (backend_) backend_->drop();
}

std::uint64_t SendStream::id() const { return backend_->id(); }

Task<Result<std::size_t>> SendStream::write(std::span<const std::uint8_t> data) {
  return backend_->write(data);
}

// Repeats write on whatever is left: of 100 bytes, a write that takes 60 is followed by one
// offering 40. Empty data succeeds without touching the backend. After an error the bytes already
// taken stay written and their number is not told. The data and this handle must stay in place
// until the task ends, since both are used again after each wait.
Task<Result<void>> SendStream::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = co_await backend_->write(data);
    if (!n) co_return std::unexpected(n.error());
    data = data.subspan(*n);
  }
  co_return Result<void>{};
}

Task<Result<void>> SendStream::write_all_pieces(std::span<const std::span<const std::uint8_t>> pieces) {
  return backend_->write_pieces(pieces);
}

std::size_t SendStream::write_now(std::span<const std::span<const std::uint8_t>> pieces) {
  return backend_->write_now(pieces);
}

Result<void> SendStream::finish() { return backend_->finish(); }

Result<void> SendStream::reset(std::uint64_t code) { return backend_->reset(code); }

Task<Result<std::optional<std::uint64_t>>> SendStream::stopped() { return backend_->stopped(); }

RecvStream::RecvStream(std::shared_ptr<detail::RecvBackend> backend)
    : backend_(std::move(backend)) {}

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    if (backend_) backend_->drop();
    backend_ = std::move(other.backend_);
  }
  return *this;
}

RecvStream::~RecvStream() {
  if (backend_) backend_->drop();
}

std::uint64_t RecvStream::id() const { return backend_->id(); }

Task<Result<std::optional<std::size_t>>> RecvStream::read(std::span<std::uint8_t> into) {
  return backend_->read(into);
}

Task<Result<std::optional<RecvChunk>>> RecvStream::read_chunk(std::size_t max) {
  return backend_->read_chunk(max);
}

// Grows the buffer by at most 64 KiB per read and trims it to what arrived. With a limit of 10 the
// first read offers 11 bytes; if 10 arrive, the next offers 1, which either meets the end and
// returns the 10 or takes an eleventh byte and fails with TooLong. On failure the bytes read so
// far are discarded.
Task<Result<std::vector<std::uint8_t>>> RecvStream::read_to_end(std::size_t limit) {
  std::vector<std::uint8_t> out;
  std::size_t chunk = std::min<std::size_t>(limit + 1, 64 * 1024);
  for (;;) {
    std::size_t used = out.size();
    // One byte past the limit tells a stream that is too long from one that is exactly full.
    std::size_t room = std::min(chunk, limit + 1 - used);
    out.resize(used + room);
    // The span is made afresh each round because resize may have moved the vector's storage.
    auto n = co_await backend_->read(std::span(out).subspan(used, room));
    if (!n) co_return std::unexpected(n.error());
    if (!*n) {
      out.resize(used);
      co_return out;
    }
    out.resize(used + **n);
    if (out.size() > limit) co_return std::unexpected(PeerError::make(PeerError::Kind::TooLong));
  }
}

Result<void> RecvStream::stop(std::uint64_t code) { return backend_->stop(code); }

Connection::Connection(std::shared_ptr<detail::ConnectionBackend> backend)
    : backend_(std::move(backend)) {}

NodeId Connection::remote_node_id() const { return backend_->remote_node_id(); }
std::uint64_t Connection::id() const { return backend_->id(); }
std::string Connection::alpn() const { return backend_->alpn(); }
Task<Result<BiStream>> Connection::open_bi() { return backend_->open_bi(); }
Task<Result<BiStream>> Connection::accept_bi() { return backend_->accept_bi(); }
void Connection::close(std::uint64_t code, std::string_view reason) {
  backend_->close(code, reason);
}
Task<PeerError> Connection::closed() { return backend_->closed(); }
std::optional<PeerError> Connection::close_reason() const { return backend_->close_reason(); }
PathsView Connection::paths() const { return backend_->paths(); }
PathWatcher Connection::watch_paths() const { return PathWatcher(backend_->watch_paths()); }
std::chrono::microseconds Connection::rtt() const { return backend_->rtt(); }
std::chrono::steady_clock::time_point Connection::taken_at() const { return backend_->taken_at(); }
bool Connection::awaits_answer() const { return backend_->awaits_answer(); }

Endpoint::Endpoint(std::shared_ptr<detail::EndpointBackend> backend)
    : backend_(std::move(backend)) {}

// Runs bind_now inside a coroutine, so the work starts when the task is awaited, not when bind is
// called, and is done without suspending in between.
Task<Result<Endpoint>> Endpoint::bind(Executor executor, BindOptions options) {
  co_return bind_now(std::move(executor), std::move(options));
}

NodeId Endpoint::node_id() const { return backend_->node_id(); }
EndpointAddr Endpoint::addr() const { return backend_->addr(); }
std::vector<SocketAddr> Endpoint::bound_addresses() const { return backend_->bound_addresses(); }
void Endpoint::add_alpn(std::string alpn) { backend_->add_alpn(std::move(alpn)); }
std::vector<std::string> Endpoint::alpns() const { return backend_->alpns(); }
void Endpoint::set_turn_away(TurnAway turn_away) { backend_->set_turn_away(std::move(turn_away)); }
std::size_t Endpoint::connection_count() const { return backend_->connection_count(); }
Task<Result<Connection>> Endpoint::connect(EndpointAddr addr, std::string alpn) {
  return backend_->connect(std::move(addr), std::move(alpn));
}
Task<Result<Connection>> Endpoint::accept() { return backend_->accept(); }
std::vector<asio::ip::address> Endpoint::remote_addresses(const NodeId& node) const {
  return backend_->remote_addresses(node);
}
Task<void> Endpoint::close() { return backend_->close(); }
bool Endpoint::is_closed() const { return backend_->is_closed(); }
Executor Endpoint::executor() const { return backend_->executor(); }

namespace detail {
// Sends the pieces in order through write, skipping empty ones. Should write take 65536 bytes of a
// 70000-byte piece, the remaining 4464 go out before the next piece starts. An error leaves
// everything before it written. The list and the bytes it points to must last until the task ends.
Task<Result<void>> SendBackend::write_pieces(std::span<const std::span<const std::uint8_t>> pieces) {
  for (auto data : pieces) {
    while (!data.empty()) {
      auto n = co_await write(data);
      if (!n) co_return std::unexpected(n.error());
      data = data.subspan(*n);
    }
  }
  co_return Result<void>{};
}

// Makes a chunk out of an ordinary read into a fresh buffer of at most 64 KiB, so a larger max
// still yields no more than that at a time.
Task<Result<std::optional<RecvChunk>>> RecvBackend::read_chunk(std::size_t max) {
  const std::size_t size = std::min<std::size_t>(max, 64 * 1024);
  // The buffer is left uninitialised, which is sound because the chunk's span covers only the
  // bytes that read reported. Holding the chunk keeps the whole buffer allocated, however few
  // bytes came.
  std::shared_ptr<std::uint8_t[]> buf = std::make_shared_for_overwrite<std::uint8_t[]>(size);
  auto n = co_await read(std::span(buf.get(), size));
  if (!n) co_return std::unexpected(n.error());
  if (!*n) co_return std::optional<RecvChunk>();
  // Taken before buf is moved into the chunk, as the pointer is no longer to be had from buf
  // afterwards.
  std::span<const std::uint8_t> bytes(buf.get(), **n);
  co_return RecvChunk{std::move(buf), bytes};
}

// One counter serves the whole process and starts at 1. Relaxed order is enough: the ids need only
// differ, and they order no other memory.
std::uint64_t next_connection_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace detail

}  // namespace brennoak::peer
