// brennoak-probe provide / fetch: a test server that serves every complete blob of a file-system
// store on /peer-bytes/4, and a reader that fetches a blob (or chunk ranges of it) from one into
// a store, resuming from what that store already holds.
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <asio/detached.hpp>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>

#include "blobs/api/blobs.h"
#include "blobs/get/fetch.h"
#include "blobs/provider/provider.h"
#include "blobs/store/fs/store.h"
#include "platform/encoding/hex.h"
#include "platform/log/log.h"
#include "platform/peer/peer.h"
#include "tools/probe/fsstore_session.h"
#include "tools/probe/probe.h"
#include "tools/probe/stop_input.h"

namespace {

namespace b = brennoak::blobs;
namespace api = brennoak::blobs::api;
namespace peer = brennoak::peer;
using brennoak::runtime::Task;

constexpr const char* kProvideUsage = "provide ROOT [--secret HEX64] [--bind ADDR:PORT]";
constexpr const char* kFetchUsage = "fetch NODE_ID ADDR:PORT HASH ROOT [--ranges 0-16,32-48]";

// "127.0.0.1:4433" or "[::1]:4433".
std::optional<peer::SocketAddr> parse_socket_addr(const std::string& text) {
  // Splits at the last colon, because an IPv6 host has colons of its own. In "[::1]:4433" that
  // colon is at index 5, so the host is "[::1]", which loses its brackets, and the port text is
  // "4433". Text with no colon, or with nothing after it, is refused.
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  asio::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  std::size_t used = 0;
  unsigned long port = 0;
  // stoul throws when there is no number at all, and stops quietly at the first character that is
  // not a digit.
  try {
    port = std::stoul(text.substr(colon + 1), &used);
  } catch (...) {
    return std::nullopt;
  }
  // The whole port text must have been read: for "80x" stoul uses 2 of 3 characters, so the
  // address is refused.
  if (used != text.size() - colon - 1 || port > 65535) return std::nullopt;
  return peer::SocketAddr(address, static_cast<unsigned short>(port));
}

// Writes the form parse_socket_addr reads, with brackets around an IPv6 host, so the address
// printed by provide can be handed to fetch.
std::string socket_addr_text(const peer::SocketAddr& a) {
  if (a.address().is_v6()) return "[" + a.address().to_string() + "]:" + std::to_string(a.port());
  return a.address().to_string() + ":" + std::to_string(a.port());
}

// Sets the address of one family and clears the other, so the endpoint is bound only for the
// family of the address given. Both the server and the reader build their options here, which
// keeps their protocol name the same.
peer::BindOptions bind_options(peer::SecretKey key, const peer::SocketAddr& at) {
  peer::BindOptions o(std::move(key));
  o.alpns = {b::provider::kAlpn};
  o.local_only = true;
  if (at.address().is_v6()) {
    o.bind_v6 = at;
    o.bind_v4.reset();
  } else {
    o.bind_v4 = at;
    o.bind_v6.reset();
  }
  return o;
}

using Session = probe::FsSession;

// On failure the result is empty and status holds the exit status, which the caller returns as it
// is.
std::optional<Session> open_store(const std::string& root, int& status) {
  return probe::open_fs_store(root, 2, status);
}

// Once open_store has succeeded, both commands leave through this call on each path, errors
// included.
int close_store(Session& s, int status) { return probe::close_fs_store(s, status); }

// The hooks of the test server: every get for a blob that was complete in the store when the
// server started is served; anything else is refused (code 1). The server is the store's only
// user while it runs, so the set does not change under it.
class ServeComplete final : public b::provider::AccessHooks {
 public:
  ServeComplete(api::Store store, std::set<b::Hash> complete)
      : store_(std::move(store)), complete_(std::move(complete)) {}
  b::provider::GetDecision decide_get(const b::Hash& hash, bool single_blob) override {
    // A request that is not for a single blob is refused even when its hash is in the set.
    if (!single_blob || !complete_.contains(hash)) return b::provider::Refuse{};
    return b::provider::Serve{store_, std::nullopt, nullptr};
  }
  // The hooks from here on are empty because this server keeps no record of demand or activity.
  void put_demand(b::provider::DemandNote) override {}
  void touch_activity(std::uint64_t) override {}
  void activity_start_transfer(std::uint64_t) override {}
  void activity_end_transfer(std::uint64_t) override {}

 private:
  api::Store store_;
  const std::set<b::Hash> complete_;
};

// Lists the store and keeps the hashes whose status is complete; partial blobs are passed over.
// The first error ends the walk with its message, so the caller never works with a set cut short
// by a failure.
Task<std::expected<std::set<b::Hash>, std::string>> complete_blobs(api::Store store) {
  std::set<b::Hash> out;
  auto listing = api::list_blobs(store);
  for (;;) {
    // The result has three layers: the outer error is a failed listing, an empty optional is its
    // end, and the inner error belongs to a single entry. They have to be tested in this order
    // before the hash is read.
    auto next = co_await listing.next();
    if (!next) co_return std::unexpected(next.error().message());
    if (!*next) break;
    if (!**next) co_return std::unexpected((**next).error().message());
    auto status = co_await api::blob_status(store, ***next);
    if (!status) co_return std::unexpected(status.error().message());
    if (std::holds_alternative<api::BlobComplete>(*status)) out.insert(***next);
  }
  co_return out;
}

// Runs until accept gives no connection. Each connection gets a detached coroutine of its own, so
// a slow peer does not hold up the next accept. The endpoint and hooks are taken by value because
// the coroutine outlives the call that starts it.
Task<void> accept_all(peer::Endpoint ep, std::shared_ptr<b::provider::AccessHooks> hooks) {
  for (;;) {
    auto c = co_await ep.accept();
    if (!c) co_return;
    auto task = b::provider::serve_peer_connection(*c, b::provider::events::EventSender(), hooks);
    asio::co_spawn(co_await asio::this_coro::executor, std::move(task), asio::detached);
  }
}

// Returns when standard input ends (or fails) or a stop signal arrives.
void wait_for_stop(int signals) {
  char buf[256];
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
    // Without a signal descriptor only the first entry is polled, and the end of input is the one
    // way to stop.
    int n = ::poll(fds, signals >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (signals >= 0 && (fds[1].revents & POLLIN)) return;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      // What is typed is thrown away, but it has to be read, or poll would return at once again
      // and again. Zero is the end of input and a negative result an error; both stop the server.
      if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) return;
    }
  }
}

int provide_command(std::span<const std::string> args) {
  if (args.empty()) return probe::usage(kProvideUsage);
  std::optional<peer::SecretKey> key;
  // Unless --bind is given the server listens on loopback, and port 0 lets the system choose a
  // free port.
  peer::SocketAddr at(asio::ip::make_address("127.0.0.1"), 0);
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--secret" && i + 1 < args.size()) {
      // Never echoed: a bad value is only called bad.
      auto seed = brennoak::encoding::from_hex_array<32>(args[++i]);
      if (!seed) return probe::fail("the secret is not 64 hex digits");
      key.emplace(*seed);
      ::explicit_bzero(seed->data(), seed->size());
    } else if (args[i] == "--bind" && i + 1 < args.size()) {
      auto parsed = parse_socket_addr(args[++i]);
      if (!parsed) return probe::fail("not a socket address: " + args[i]);
      at = *parsed;
    } else {
      return probe::usage(kProvideUsage);
    }
  }
  int signals = probe::stop_signals();
  int status = 0;
  auto s = open_store(args[0], status);
  if (!s) return status;
  // The set is gathered before the endpoint is bound, so no peer can connect while it is still
  // being built.
  auto complete = s->rt->block_on(complete_blobs(s->store->client()));
  if (!complete) return close_store(*s, probe::fail(complete.error()));
  auto ep = peer::Endpoint::bind_now(
      s->rt->executor(), bind_options(key ? *key : peer::SecretKey::generate(), at));
  // bind_options was given a copy, so this one is dropped as soon as the bind is over, whether it
  // worked or not.
  key.reset();
  if (!ep) return close_store(*s, probe::fail(ep.error().message()));
  auto bound = ep->bound_addresses();
  if (bound.empty()) return close_store(*s, probe::fail("the endpoint has no address"));
  auto hooks = std::make_shared<ServeComplete>(s->store->client(), std::move(*complete));
  asio::co_spawn(s->rt->executor(), accept_all(*ep, std::move(hooks)), asio::detached);
  // Printed after the accept loop is spawned and flushed by endl, so a script can wait for this
  // line and then connect. It is also the way to learn a generated node id or a port chosen by the
  // system.
  std::cout << ep->node_id().to_hex() << " " << socket_addr_text(bound.front()) << std::endl;
  wait_for_stop(signals);
  // The endpoint is closed before the store, because the hooks serve from a client of that store.
  s->rt->block_on(ep->close());
  *ep = peer::Endpoint();
  return close_store(*s, 0);
}

// Without ranges the whole raw blob is fetched by fetch_content; with ranges the chunks already
// held are subtracted first and only the rest is requested. The last line printed is the count of
// payload bytes read in this run, and the return value is the exit status.
Task<int> fetch_task(peer::Endpoint ep, peer::EndpointAddr addr, b::Hash hash,
                     std::optional<b::ChunkSet> ranges, api::Store store) {
  auto conn = co_await ep.connect(addr, b::provider::kAlpn);
  if (!conn) co_return probe::fail(conn.error().message());
  // Starts as a success with fresh Stats, which is what gets reported when the store already holds
  // all the ranges asked for and no request is sent.
  std::expected<b::get::Stats, b::get::GetError> got = b::get::Stats{};
  if (!ranges) {
    got = co_await b::get::fetch_content(store, *conn, {hash, b::BlobFormat::Raw}).finish();
  } else {
    auto present = co_await api::observe(store, hash).first();
    if (!present) {
      conn->close(0, "bye");
      co_return probe::fail(present.error().message());
    }
    // With 0-16,32-48 asked for and 0-16 already in the store, only 32-48 is left to request.
    b::ChunkSet missing = *ranges - present->ranges;
    if (!missing.is_empty()) {
      b::RangeRequest request{hash,
                              b::OffsetRanges::from_entries({{0, missing}, {1, b::ChunkSet()}})};
      got = co_await b::get::get_into_store(*conn, std::move(request), store, std::nullopt);
    }
  }
  // Closed before the result is looked at, so a failed transfer closes the connection too.
  conn->close(0, "bye");
  if (!got) co_return probe::fail(got.error().message());
  std::cout << got->counters.payload_bytes_read << std::endl;
  co_return 0;
}

// Checks the node id, address, hash and ranges before the store is opened, so a bad argument can
// return directly without closing anything.
int fetch_command(std::span<const std::string> args) {
  if (args.size() != 4 && args.size() != 6) return probe::usage(kFetchUsage);
  auto node = brennoak::encoding::from_hex_array<32>(args[0]);
  peer::NodeId node_id;
  if (node) node_id.bytes = *node;
  // Having 64 hex digits is not enough: the bytes must also form a valid key.
  if (!node || !node_id.is_valid_key()) return probe::fail("not a node id: " + args[0]);
  auto at = parse_socket_addr(args[1]);
  if (!at) return probe::fail("not a socket address: " + args[1]);
  auto hash = b::Hash::from_hex(args[2]);
  if (!hash) return probe::fail("not a hash: " + args[2]);
  std::optional<b::ChunkSet> ranges;
  if (args.size() == 6) {
    if (args[4] != "--ranges") return probe::usage(kFetchUsage);
    ranges = probe::parse_chunk_ranges(args[5]);
    if (!ranges) return probe::fail("not chunk ranges: " + args[5]);
  }
  int status = 0;
  auto s = open_store(args[3], status);
  if (!s) return status;
  // The local address is the wildcard of the server's own family, since bind_options enables just
  // one family and a socket of the other could not reach the server. Port 0 takes a free port.
  peer::SocketAddr any(at->address().is_v6()
                           ? asio::ip::address(asio::ip::address_v6::any())
                           : asio::ip::address(asio::ip::address_v4::any()),
                       0);
  auto ep = peer::Endpoint::bind_now(s->rt->executor(),
                                     bind_options(peer::SecretKey::generate(), any));
  if (!ep) return close_store(*s, probe::fail(ep.error().message()));
  peer::EndpointAddr addr;
  addr.node_id = node_id;
  addr.direct_addresses = {*at};
  status = s->rt->block_on(fetch_task(*ep, addr, *hash, ranges, s->store->client()));
  s->rt->block_on(ep->close());
  *ep = peer::Endpoint();
  return close_store(*s, status);
}

probe::Registration provide_registration{"provide", kProvideUsage, provide_command};
probe::Registration fetch_registration{"fetch", kFetchUsage, fetch_command};

}  // namespace
