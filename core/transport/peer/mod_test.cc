/*
 * Checks how endpoints are set up and how an owner's codes are worded: relay lists, a bind with
 * and without local_only, and debug texts that must not show a key. Tests that need an endpoint
 * build a runtime with one worker and use a loopback socket or an in-memory network, closing what
 * they opened while that runtime still runs. The last test works on a process-wide flag and puts
 * it back as it was.
 */
#include "core/transport/peer/mod.h"

#include <gtest/gtest.h>

#include "core/local_network/declined.h"
#include "core/transport/peer/handler.h"
#include "core/transport/peer/record_protocol.h"
#include "platform/encoding/hex.h"
#include "platform/peer/memory.h"

namespace brennoak::core::transport::peer {
namespace {

TEST(RelaySet, ListedUrlsAreParsedInOrderAndKeptOnce) {
  // The first two differ only in the trailing slash and parse to the same text, so three listed
  // URLs leave two.
  auto set = relay_set({"https://relay.example.org/", "https://relay.example.org", "http://b.example/x"});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), 2u);
  auto empty = relay_set({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());  // the platform has no public relays of its own
  // One bad text fails the whole list, even after a good one, and the error quotes the text that
  // failed.
  auto bad = relay_set({"https://ok.example/", "not a url"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "could not start networking: invalid relay URL: not a url");
}

TEST(BindEndpoint, LocalOnlyIgnoresTheRelayListAndABadListBindsNothing) {
  auto rt = *runtime::Runtime::build({.workers = 1, .thread_name = "bind", .blocking_threads = 1});
  EndpointOptions options(net::SecretKey::generate());
  // This text does not parse as a relay URL, so the first bind can succeed only if local_only
  // keeps the list unread. The same options with the flag off must then fail.
  options.relays = std::vector<std::string>{"::"};
  options.local_only = true;
  // Port 0 lets the system pick a free port, so the test does not collide with others on the
  // machine.
  options.bind_addr = net::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
  auto bound = rt->block_on([&]() -> runtime::Task<std::expected<net::Endpoint, TransportError>> {
    std::vector<std::string> alpns;
    co_return co_await bind_endpoint(std::move(alpns), options);
  }());
  ASSERT_TRUE(bound);
  EXPECT_TRUE(bound->addr().relay_urls.empty());
  EXPECT_TRUE(bound->alpns().empty());
  rt->block_on(bound->close());
  options.local_only = false;
  auto refused = rt->block_on([&]() -> runtime::Task<std::expected<net::Endpoint, TransportError>> {
    std::vector<std::string> alpns;
    co_return co_await bind_endpoint(std::move(alpns), options);
  }());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "could not start networking: invalid relay URL: ::");
}

TEST(DebugForms, NameNoKey) {
  std::array<std::uint8_t, 32> seed{};
  // A fixed seed has a known hex form, which can then be searched for in both debug texts.
  seed.fill(0x5a);
  net::SecretKey key(seed);
  EndpointOptions options(key);
  const std::string hex = encoding::to_hex(seed);
  EXPECT_EQ(options.debug_string().find(hex), std::string::npos);
  EXPECT_EQ(options.debug_string(),
            "EndpointOptions { relays: None, probe: SharedProbe, secret_key: <hidden>, local_only: false }");
  auto rt = *runtime::Runtime::build({.workers = 1, .thread_name = "dbg", .blocking_threads = 1});
  net::MemNetwork network(rt->executor());
  auto ep = *network.bind(net::BindOptions(key));
  // Nothing is served or asked for here; the handler is made only to read its text, then shut down
  // before its endpoint is closed.
  auto handler = spawn_handler_tasks(Serving{}, new_activity_state(), kRelayOnlyAfter, DemandSender{}, ep,
                                     init_shared_probe(), *rt, std::make_shared<ConnectionLimit>());
  auto text = handler->debug_string();
  EXPECT_EQ(text.find(hex), std::string::npos);
  EXPECT_NE(text.find("relay_only_after: 30s"), std::string::npos);
  EXPECT_NE(text.find("BlobsHandler {"), std::string::npos);
  rt->block_on(handler->shutdown());
  rt->block_on(ep.close());
}

TEST(ErrorOfCode, OwnerCodesBecomeTheirErrors) {
  // The text "x" gives way to fixed words for a known code; only a missing or unknown code, such
  // as 9 below, carries its text into the message.
  EXPECT_EQ(transport_error_of_code(1, "x").message(), "the owner refused to send this data");
  EXPECT_EQ(transport_error_of_code(2, "x").message(),
            "the owner is still preparing this data; asking again shortly");
  EXPECT_TRUE(transport_error_of_code(3, "x").is<transport_error::OwnerFailed>());
  EXPECT_EQ(transport_error_of_code(std::nullopt, "lost").message(), "the transfer was interrupted: lost");
  EXPECT_EQ(transport_error_of_code(9, "odd").message(), "the transfer was interrupted: odd");
}

TEST(LocalNetworkDeclined, WatchersAreWokenOnlyOnChange) {
  auto rx = core::local_network_declined();
  // The flag belongs to the process, so its present value is read instead of assumed. Reading it
  // also marks it seen, so has_changed speaks only of the notes that follow.
  bool before = rx.borrow_and_update();
  note_local_network_declined(before);
  EXPECT_FALSE(rx.has_changed());
  note_local_network_declined(!before);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), !before);
  note_local_network_declined(before);
}

}  // namespace
}  // namespace brennoak::core::transport::peer
