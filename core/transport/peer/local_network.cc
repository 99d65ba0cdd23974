/*
 * Finds out, for one connection, whether a relayed reader shares our network while the permission
 * for it is declined. Every tick tests the cheap conditions first and asks for the permission
 * last; the result passes through DeclinedRule, which lets only changes reach the report callback.
 * The permission answer sits in a probe that several watches may share, guarded by its mutex.
 */
#include "core/transport/peer/local_network.h"

#include "core/local_network/declined.h"
#include "core/local_network/local_network.h"
#include "platform/runtime/interval.h"
#include "platform/runtime/select.h"

namespace brennoak::core::transport::peer {

// With ticks at 0, 10, 20 and 30 s and the condition true until the last, the answers are nothing,
// true, nothing, false. A gap clears since_, so the hold starts again from zero.
std::optional<bool> DeclinedRule::tick(Moment t, bool condition) {
  bool value = false;
  if (condition) {
    if (!since_) since_ = t;
    value = t >= *since_ && t - *since_ >= kLocalNetworkHold;
  } else {
    since_.reset();
  }
  if (value == reported_) return std::nullopt;
  reported_ = value;
  return value;
}

namespace {
std::optional<AddressEntry> entry_of(const asio::ip::address& a) {
  if (a.is_v4()) return AddressEntry::ipv4(a.to_v4().to_bytes());
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return AddressEntry::ipv4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes());
    return AddressEntry::ipv6(v6.to_bytes());
  }
  return std::nullopt;
}

bool relayed(const net::Connection& connection) {
  auto view = connection.paths();
  const auto* selected = view.selected_path();
  return selected && selected->kind == net::PathKind::Relay;
}
}  // namespace

bool on_local_network(const net::Endpoint& endpoint, const net::NodeId& remote) {
  if (!endpoint || endpoint.is_closed()) return false;
  std::vector<AddressEntry> ours, theirs;
  for (const auto& a : endpoint.addr().direct_addresses)
    if (auto e = entry_of(a.address())) ours.push_back(*e);
  for (const auto& a : endpoint.remote_addresses(remote))
    if (auto e = entry_of(a)) theirs.push_back(*e);
  if (ours.empty()) return false;
  return same_local_network(ours, theirs);
}

runtime::Task<std::optional<bool>> local_network_permission(std::shared_ptr<SharedProbe> probe,
                                                            runtime::BlockingPool& pool) {
  auto now = SharedProbe::Clock::now();
  std::optional<std::pair<SharedProbe::Clock::time_point, std::optional<bool>>> last;
  {
    // The lock covers just the copy and is not held across the wait below, so two watches finding
    // a stale answer may both run the check.
    std::lock_guard lock(probe->mutex);
    last = probe->last;
  }
  // A stored time later than now means another watch answered after this one read the clock, so
  // that answer is fresh. An empty answer is reused too.
  if (last && (last->first > now || now - last->first < kPermissionReuse)) co_return last->second;
  // Without a check function the permission counts as granted.
  auto run_check = [check = probe->check] { return check ? check() : std::optional<bool>(true); };
  auto answer = co_await runtime::spawn_blocking(pool, std::move(run_check));
  if (!answer) throw std::runtime_error(answer.error().message());
  {
    std::lock_guard lock(probe->mutex);
    probe->last = std::make_pair(SharedProbe::Clock::now(), *answer);
  }
  if (answer->has_value()) note_local_network_declined(!**answer);
  co_return *answer;
}

runtime::Task<void> watch_local_network(net::Connection connection, net::Endpoint endpoint,
                                        std::shared_ptr<SharedProbe> probe,
                                        runtime::BlockingPool& pool,
                                        std::function<void(bool)> report,
                                        std::chrono::steady_clock::duration period) {
  runtime::Interval ticker(period);
  DeclinedRule rule;
  for (;;) {
    auto won = co_await runtime::select(ticker.tick(), connection.closed());
    if (won.index() == 1) co_return;
    auto t = std::get<0>(won);
    bool condition = false;
    if (relayed(connection) && on_local_network(endpoint, connection.remote_node_id())) {
      auto allowed = co_await local_network_permission(probe, pool);
      // An unknown answer does not count as declined.
      condition = allowed.has_value() && !*allowed;
    }
    if (auto changed = rule.tick(t, condition)) report(*changed);
  }
}

}  // namespace brennoak::core::transport::peer
