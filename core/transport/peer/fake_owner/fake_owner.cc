/*
 * Runs a peer endpoint that gives scripted answers in place of real ones. Answers are parsed from
 * short texts, sorted by protocol and fixed before the accept loop starts; the loop then spawns,
 * for each connection, one task that reports its close and one that answers its streams or just
 * holds it. These tasks share one script through a shared pointer, and the count of answers served
 * is the only part of it that changes while they run.
 */
#include "core/transport/peer/fake_owner/fake_owner.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <map>

#include "platform/encoding/hex.h"

namespace brennoak::core::fake_owner {

namespace {

using runtime::Task;

constexpr const char* kBlobAlpn = "/peer-bytes/4";
constexpr std::size_t kRequestLimit = 1 << 20;

struct Answers {
  std::vector<FakeAnswer> answers;
  bool every_stream = false;
  // Counted per protocol, not per connection: a reader that reconnects gets the next answer, not
  // the first again.
  std::atomic<std::size_t> served{0};
};

struct Script {
  FakeOwnerOptions options;
  // By protocol; built before the accept loop starts and never changed.
  std::map<std::string, std::unique_ptr<Answers>> by_alpn;
  void line(const std::string& text) const {
    if (options.on_line) options.on_line(text);
  }
  // Once the list runs out its last answer repeats: with two answers, calls get index 0, 1, 1, 1.
  // The list must not be empty, or size() - 1 would wrap; `start` refuses empty lists. The
  // protocol must have a script, as `at` throws otherwise.
  const FakeAnswer& next_answer(const std::string& alpn) {
    auto& a = *by_alpn.at(alpn);
    std::size_t n = a.served.fetch_add(1);
    return a.answers[std::min(n, a.answers.size() - 1)];
  }
};

Task<void> report_close(std::shared_ptr<Script> script, peer::Connection conn) {
  auto why = co_await conn.closed();
  // An empty reason is written as "-", so the line keeps its fourth field.
  std::string reason = why.reason.empty() ? "-" : why.reason;
  script->line("closed " + conn.alpn() + " " + std::to_string(why.code) + " " + reason);
}

Task<void> answer_stream(std::shared_ptr<Script> script, peer::Connection conn, peer::BiStream stream) {
  auto request = co_await stream.recv.read_to_end(kRequestLimit);
  if (!request) {
    script->line("request error " + request.error().message());
    co_return;
  }
  script->line("request " + (request->empty() ? std::string("-") : encoding::to_hex(*request)));
  // Taken only after the whole request was read, so a request that fails to read uses up no
  // answer, and streams open together are answered in the order their requests end.
  const FakeAnswer& a = script->next_answer(conn.alpn());
  switch (a.kind) {
    case FakeAnswer::Kind::Bytes:
      // With no bytes the stream is only finished, so the reader gets an empty answer.
      if (!a.bytes.empty()) (void)co_await stream.send.write_all(a.bytes);
      (void)stream.send.finish();
      // The reader closes the connection; keep the stream until then.
      (void)co_await conn.closed();
      break;
    case FakeAnswer::Kind::Reset:
      (void)stream.send.reset(a.code);
      (void)co_await conn.closed();
      break;
    case FakeAnswer::Kind::Close:
      conn.close(a.code, a.reason);
      break;
    case FakeAnswer::Kind::Hold:
      (void)co_await conn.closed();
      break;
  }
}

Task<void> answer(std::shared_ptr<Script> script, peer::Connection conn) {
  // Without `every_stream` only the connection's first stream is accepted.
  if (!script->by_alpn.at(conn.alpn())->every_stream) {
    auto stream = co_await conn.accept_bi();
    if (!stream) co_return;
    auto answering = answer_stream(script, conn, std::move(*stream));
    co_await std::move(answering);
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await conn.accept_bi();
    if (!stream) co_return;
    // Spawned rather than awaited: an answer lasts until the connection closes, so awaiting it
    // would keep the next stream from being accepted.
    asio::co_spawn(ex, answer_stream(script, conn, std::move(*stream)), asio::detached);
  }
}

Task<void> accept_loop(std::shared_ptr<Script> script, peer::Endpoint endpoint) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto conn = co_await endpoint.accept();
    if (!conn) co_return;
    asio::co_spawn(ex, report_close(script, *conn), asio::detached);
    if (script->by_alpn.contains(conn->alpn())) {
      asio::co_spawn(ex, answer(script, *conn), asio::detached);
    } else {
      // Held open and never answered: its streams wait for the reader to give up.
      asio::co_spawn(ex, [](peer::Connection c) -> Task<void> { (void)co_await c.closed(); }(*conn),
                     asio::detached);
    }
  }
}

}  // namespace

// Reads "-" (a default answer), "hold", "reset:7", "close:0:busy" or hex bytes; none for anything
// else.
std::optional<FakeAnswer> parse_fake_answer(std::string_view text) {
  FakeAnswer a;
  auto number = [](std::string_view t) -> std::optional<std::uint64_t> {
    // Nineteen digits always fit in 64 bits, so the sum below cannot overflow; twenty might not.
    if (t.empty() || t.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  };
  if (text == "-") return a;
  if (text == "hold") {
    a.kind = FakeAnswer::Kind::Hold;
    return a;
  }
  if (text.starts_with("reset:")) {
    auto code = number(text.substr(6));
    if (!code) return std::nullopt;
    a.kind = FakeAnswer::Kind::Reset;
    a.code = *code;
    return a;
  }
  if (text.starts_with("close:")) {
    auto rest = text.substr(6);
    // Only the first colon splits, so the reason may hold colons itself or be empty; the colon is
    // required.
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto code = number(rest.substr(0, colon));
    if (!code) return std::nullopt;
    a.kind = FakeAnswer::Kind::Close;
    a.code = *code;
    a.reason = std::string(rest.substr(colon + 1));
    return a;
  }
  auto bytes = encoding::from_hex(text);
  if (!bytes || bytes->empty()) return std::nullopt;
  a.bytes = std::move(*bytes);
  return a;
}

std::expected<FakeOwner, std::string> FakeOwner::start(runtime::Runtime& rt, FakeOwnerOptions options) {
  if (options.answers.empty()) return std::unexpected(std::string("no answer given"));
  for (const auto& p : options.more) {
    if (p.answers.empty()) return std::unexpected(std::string("no answer given for ") + p.alpn);
  }
  peer::BindOptions bind(options.secret ? *options.secret : peer::SecretKey::generate());
  // The key goes to the endpoint only; cleared here, it is not kept in the script with the other
  // options.
  options.secret.reset();
  auto script = std::make_shared<Script>();
  bind.alpns.clear();
  auto add = [&](const std::string& alpn, std::vector<FakeAnswer> answers, bool every_stream) {
    auto a = std::make_unique<Answers>();
    a->answers = std::move(answers);
    a->every_stream = every_stream;
    // For a protocol given twice the first script wins, and the protocol is offered once.
    if (script->by_alpn.emplace(alpn, std::move(a)).second) bind.alpns.push_back(alpn);
  };
  add(options.alpn, options.answers, false);
  for (auto& p : options.more) add(p.alpn, std::move(p.answers), p.every_stream);
  options.more.clear();
  // Offered even with no script; `accept_loop` then holds such connections open unanswered.
  if (!script->by_alpn.contains(kBlobAlpn)) bind.alpns.push_back(kBlobAlpn);
  bind.local_only = true;
  if (options.bind.address().is_v6()) {
    bind.bind_v6 = options.bind;
    bind.bind_v4.reset();
  } else {
    bind.bind_v4 = options.bind;
    bind.bind_v6.reset();
  }
  auto endpoint = peer::Endpoint::bind_now(rt.executor(), std::move(bind));
  if (!endpoint) return std::unexpected(endpoint.error().message());
  auto bound = endpoint->bound_addresses();
  if (bound.empty()) return std::unexpected(std::string("the endpoint has no address"));
  // Moved in before the accept loop is spawned, since its tasks read `on_line` from here.
  script->options = std::move(options);
  rt.spawn(accept_loop(script, *endpoint));
  FakeOwner out;
  out.endpoint_ = *endpoint;
  out.address_ = bound.front();
  return out;
}

peer::EndpointAddr FakeOwner::endpoint_addr() const {
  peer::EndpointAddr a;
  a.node_id = endpoint_.node_id();
  a.direct_addresses = {address_};
  return a;
}

Task<void> FakeOwner::close() {
  // The wait runs on this copy, so it does not use the FakeOwner once begun.
  peer::Endpoint e = endpoint_;
  co_await e.close();
}

std::optional<peer::SocketAddr> parse_socket_addr(std::string_view text) {
  // The last colon splits, so "[::1]:80" gives host "[::1]" and port 80.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  asio::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  std::uint64_t port = 0;
  for (char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked at each digit, so a long run of digits is refused before it can overflow.
    if (port > 65535) return std::nullopt;
  }
  return peer::SocketAddr(address, static_cast<unsigned short>(port));
}

// IPv6 is put in brackets, the form `parse_socket_addr` strips again.
std::string socket_addr_text(const peer::SocketAddr& a) {
  if (a.address().is_v6()) return "[" + a.address().to_string() + "]:" + std::to_string(a.port());
  return a.address().to_string() + ":" + std::to_string(a.port());
}

}  // namespace brennoak::core::fake_owner
