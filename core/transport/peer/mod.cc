/*
 * Turns an endpoint's options into a bound platform endpoint, and an owner's close codes and
 * failed dials into the transport's own errors. bind_endpoint passes a relay list through
 * relay_set before it binds, so a text that does not parse ends the call with no socket opened.
 * The shared probe is handed out by pointer, and its check is kept in it to be called later, not
 * run here.
 */
#include "core/transport/peer/mod.h"

#include <map>

namespace brennoak::core::transport::peer {

namespace {
// The platform's local-network permission: Linux asks nothing of the user, so it is allowed.
std::optional<bool> platform_local_network_allowed() { return true; }
}  // namespace

std::shared_ptr<SharedProbe> init_shared_probe() {
  // A function-local static is built once even when threads race to the first call, so they all
  // get the same probe.
  static const std::shared_ptr<SharedProbe> probe = make_probe(platform_local_network_allowed);
  return probe;
}

std::shared_ptr<SharedProbe> make_probe(SharedProbe::Check check) {
  auto probe = std::make_shared<SharedProbe>();
  probe->check = std::move(check);
  return probe;
}

// The key is printed as a fixed word, so none of its bytes can reach a log through this text. A
// present but empty list gives Some([]), which stays distinct from None.
std::string EndpointOptions::debug_string() const {
  std::string relays_text = "None";
  if (relays) {
    relays_text = "Some([";
    for (std::size_t i = 0; i < relays->size(); ++i) {
      if (i) relays_text += ", ";
      relays_text += "\"" + (*relays)[i] + "\"";
    }
    relays_text += "])";
  }
  return "EndpointOptions { relays: " + relays_text + ", probe: SharedProbe, secret_key: <hidden>, " +
         "local_only: " + (local_only ? "true" : "false") + " }";
}

std::expected<std::vector<net::RelayUrl>, TransportError> relay_set(
    const std::vector<std::string>& listed) {
  // The platform speaks to no relay of its own, so the defaults are none.
  std::map<std::string, net::RelayUrl> set;
  for (const auto& text : listed) {
    auto url = net::RelayUrl::parse(text);
    if (!url) return std::unexpected(TransportError(transport_error::Bind{"invalid relay URL: " + text}));
    // The map is keyed by the parsed URL's text and emplace keeps the first entry, so two
    // spellings that parse alike count once. The result comes out sorted by that text, not in the
    // order listed.
    set.emplace(url->text, *url);
  }
  std::vector<net::RelayUrl> out;
  for (auto& [key, url] : set) out.push_back(url);
  return out;
}

runtime::Task<std::expected<net::Endpoint, TransportError>> bind_endpoint(
    std::vector<std::string> alpns, const EndpointOptions& options) {
  net::BindOptions bind(options.secret_key);
  bind.local_only = options.local_only;
  // With local_only the list is not even parsed, so a bad text in it cannot fail the bind.
  if (!options.local_only && options.relays) {
    auto set = relay_set(*options.relays);
    if (!set) co_return std::unexpected(set.error());
    bind.relay_urls = std::move(*set);
  }
  bind.alpns = std::move(alpns);
  if (options.bind_addr) {
    if (options.bind_addr->address().is_v4()) {
      bind.bind_v4 = *options.bind_addr;
      bind.bind_v6.reset();
    } else {
      bind.bind_v6 = *options.bind_addr;
      bind.bind_v4.reset();
    }
  }
  // Written after the address, so it replaces the address's own port: an address with port 0 and a
  // port of 4000 ask for 4000.
  if (options.port) {
    // IPv6 takes the same port as IPv4 where it was left to the platform.
    if (bind.bind_v4) {
      bind.bind_v4->port(*options.port);
    } else if (bind.bind_v6) {
      bind.bind_v6->port(*options.port);
    }
  }
  auto ex = co_await asio::this_coro::executor;
  auto bound = co_await net::Endpoint::bind(ex, std::move(bind));
  if (!bound) co_return std::unexpected(TransportError(transport_error::Bind{bound.error().message()}));
  co_return std::move(*bound);
}

TransportError transport_error_of_code(std::optional<std::uint64_t> code, std::string text) {
  // An empty optional equals no number, so a missing code falls through to Interrupted like an
  // unknown one.
  if (code == 1u) return transport_error::Refused{};
  if (code == 2u) return transport_error::NotReady{};
  if (code == 3u) return transport_error::OwnerFailed{};
  return transport_error::Interrupted{std::move(text)};
}

TransportError dial_error(const net::PeerError& error) {
  if (error.kind == net::PeerError::Kind::ApplicationClosed) return transport_error_of_code(std::nullopt, error.message());
  return transport_error::Unreachable{error.message()};
}

}  // namespace brennoak::core::transport::peer
