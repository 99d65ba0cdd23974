#include "core/transport/peer/connection_limit/connection_limit.h"

#include "platform/runtime/select.h"

namespace brennoak::core::transport::peer {

struct ConnectionLimit::State {
  explicit State(ConnectionCaps c) : caps(c) {}
  const ConnectionCaps caps;
  mutable std::mutex mutex;
  std::size_t blob = 0;      // guarded by mutex
  std::size_t exchange = 0;  // guarded by mutex
  std::map<net::NodeId, std::size_t> nodes;                // guarded by mutex
  std::map<asio::ip::address, std::size_t> addresses;      // guarded by mutex
  std::uint64_t decided = 0;                               // guarded by mutex

  std::size_t& count(ConnectionKind kind) { return kind == ConnectionKind::Blob ? blob : exchange; }
  std::size_t cap(ConnectionKind kind) const {
    return kind == ConnectionKind::Blob ? caps.blob : caps.exchange;
  }
};

namespace {

template <class Map, class Key>
void take_one(Map& map, const Key& key) {
  auto it = map.find(key);
  if (it == map.end()) return;
  if (--it->second == 0) map.erase(it);
}

}  // namespace

ConnectionLimit::Place::Place(std::shared_ptr<State> state, ConnectionKind kind, net::NodeId node,
                              std::optional<asio::ip::address> address)
    : state_(std::move(state)), kind_(kind), node_(node), address_(std::move(address)) {}

ConnectionLimit::Place::Place(Place&& other) noexcept
    : state_(std::move(other.state_)), kind_(other.kind_), node_(other.node_),
      address_(std::move(other.address_)) {}

ConnectionLimit::Place::~Place() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  --state_->count(kind_);
  take_one(state_->nodes, node_);
  if (address_) take_one(state_->addresses, *address_);
}

ConnectionLimit::ConnectionLimit(ConnectionCaps caps)
    : caps_(caps), state_(std::make_shared<State>(caps)) {}

std::optional<ConnectionLimit::Place> ConnectionLimit::try_enter(
    ConnectionKind kind, const net::NodeId& node, std::optional<asio::ip::address> address) {
  std::lock_guard lock(state_->mutex);
  ++state_->decided;
  auto& count = state_->count(kind);
  if (count >= state_->cap(kind)) return std::nullopt;
  auto n = state_->nodes.find(node);
  if (n != state_->nodes.end() && n->second >= caps_.per_node) return std::nullopt;
  if (address) {
    auto a = state_->addresses.find(*address);
    if (a != state_->addresses.end() && a->second >= caps_.per_address) return std::nullopt;
    ++state_->addresses[*address];
  }
  ++count;
  ++state_->nodes[node];
  return Place(state_, kind, node, std::move(address));
}

std::optional<ConnectionLimit::Place> ConnectionLimit::enter_or_close(ConnectionKind kind,
                                                                      net::Connection& connection) {
  auto place = try_enter(kind, connection.remote_node_id(), remote_address(connection));
  if (!place) connection.close(0, "busy");
  return place;
}

std::size_t ConnectionLimit::open(ConnectionKind kind) const {
  std::lock_guard lock(state_->mutex);
  return state_->count(kind);
}

std::uint64_t ConnectionLimit::decided() const {
  std::lock_guard lock(state_->mutex);
  return state_->decided;
}

std::optional<asio::ip::address> remote_address(const net::Connection& connection) {
  auto view = connection.paths();
  const net::PathInfo* path = view.selected_path();
  if (!path || path->kind != net::PathKind::Direct) {
    path = nullptr;
    for (const auto& p : view.paths) {
      if (p.kind == net::PathKind::Direct) {
        path = &p;
        break;
      }
    }
  }
  if (!path) return std::nullopt;
  auto address = path->remote.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()));
  return address;
}

runtime::Task<std::optional<net::Result<net::BiStream>>> accept_first_stream(
    net::Connection& connection, std::chrono::steady_clock::duration within) {
  auto stream = co_await runtime::timeout(within, connection.accept_bi());
  if (!stream) connection.close(0, "done");
  co_return stream;
}

}  // namespace brennoak::core::transport::peer
