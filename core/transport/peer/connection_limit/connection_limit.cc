#include "core/transport/peer/connection_limit/connection_limit.h"

#include <string>
#include <tuple>

#include "platform/runtime/select.h"

namespace brennoak::core::transport::peer {

using Clock = std::chrono::steady_clock;

struct ConnectionLimit::State {
  explicit State(ConnectionCaps c) : caps(c) {}
  const ConnectionCaps caps;
  struct Entry {
    ConnectionKind kind;
    net::NodeId node;
    std::optional<asio::ip::address> address;
    Holder holder;
  };
  using Addresses = std::map<asio::ip::address, std::size_t>;
  mutable std::mutex mutex;
  std::size_t blob = 0;      // guarded by mutex
  std::size_t exchange = 0;  // guarded by mutex
  std::map<std::uint64_t, Entry> entries;             // guarded by mutex
  std::map<net::NodeId, std::size_t> nodes;           // guarded by mutex
  Addresses blob_addresses, exchange_addresses;       // guarded by mutex
  // Addresses made to give way, until their newcomers may take another's place again.
  std::map<asio::ip::address, Clock::time_point> behind;  // guarded by mutex
  // What the endpoint's door reads (turns_away), under a lock of its own that is taken last
  // and never held while taking another: the endpoint asks with its own state locked, and the
  // limit's lock is held while a connection's calls take the endpoint's.
  struct Door {
    mutable std::mutex mutex;
    std::size_t blob = 0;  // blob places held
    struct Away {
      Clock::time_point until;
      std::size_t held;  // blob places of the address
      // Newcomers let through to try for a place, until each is decided or this passes.
      std::size_t trying = 0;
      Clock::time_point trying_until{};
    };
    std::map<asio::ip::address, Away> away;
  };
  Door door;
  std::uint64_t next_id = 0;                               // guarded by mutex
  std::uint64_t decided = 0;                               // guarded by mutex
  std::uint64_t given_way = 0;                             // guarded by mutex

  std::size_t& count(ConnectionKind kind) { return kind == ConnectionKind::Blob ? blob : exchange; }
  std::size_t cap(ConnectionKind kind) const {
    return kind == ConnectionKind::Blob ? caps.blob : caps.exchange;
  }
  Addresses& addresses(ConnectionKind kind) {
    return kind == ConnectionKind::Blob ? blob_addresses : exchange_addresses;
  }
  std::size_t address_cap(ConnectionKind kind) const {
    return kind == ConnectionKind::Blob ? caps.per_address : caps.exchange_per_address;
  }
  std::size_t held_by(ConnectionKind kind, const std::optional<asio::ip::address>& address) {
    if (!address) return 0;
    auto& map = addresses(kind);
    auto it = map.find(*address);
    return it == map.end() ? 0 : it->second;
  }

  // Takes the entry's places out of every count; the caller drops the entry.
  void uncount(const Entry& e);
  // Tells the door what the blob places of `address` and of the house are now; a newcomer of
  // `address` let through to try was decided. `entered`: one of its newcomers got a place while
  // it was not behind the others, and its wait is over.
  void show_door(const std::optional<asio::ip::address>& address, bool entered = false);
  // Turns `address` away at the door for a while (refused or made to give way a blob place).
  void close_door(const std::optional<asio::ip::address>& address, Clock::time_point now);
  // ConnectionLimit::turns_away; takes only the door's lock.
  bool turns_away(const asio::ip::address& address);
  // Puts `address` behind the others for a while, unless it already is.
  void put_behind(const std::optional<asio::ip::address>& address, Clock::time_point now);
  bool is_behind(const std::optional<asio::ip::address>& address, Clock::time_point now) const {
    if (!address) return false;
    auto it = behind.find(*address);
    return it != behind.end() && it->second > now;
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

void ConnectionLimit::State::uncount(const Entry& e) {
  --count(e.kind);
  take_one(nodes, e.node);
  if (e.address) take_one(addresses(e.kind), *e.address);
}

void ConnectionLimit::State::put_behind(const std::optional<asio::ip::address>& address,
                                        Clock::time_point now) {
  if (!address || is_behind(address, now)) return;
  // What has served its time goes, so a flood from many addresses keeps only its last moments.
  if (behind.size() >= cap(ConnectionKind::Blob)) std::erase_if(behind, [&](const auto& b) { return b.second <= now; });
  behind[*address] = now + caps.come_back_after;
}

// Addresses the door remembers at most: a crowd from many addresses keeps only its last
// moments, and past this many its newcomers are refused after their handshake as before.
constexpr std::size_t kDoorAddresses = 4096;

void ConnectionLimit::State::show_door(const std::optional<asio::ip::address>& address, bool entered) {
  std::lock_guard lock(door.mutex);
  door.blob = blob;
  if (!address) return;
  auto it = door.away.find(*address);
  if (it == door.away.end()) return;
  auto& away = it->second;
  away.held = held_by(ConnectionKind::Blob, address);
  if (entered) {
    // Wide open only while a newcomer could still find a free place: at a house it just filled,
    // the diallers behind it would each make a handshake to be refused. Its wait is over, so
    // they try one at a time.
    if (door.blob < caps.blob && away.held < caps.per_address) {
      door.away.erase(it);
      return;
    }
    away.until = std::min(away.until, Clock::now());
    away.trying = 0;
    return;
  }
  if (away.trying > 0) --away.trying;
}

void ConnectionLimit::State::close_door(const std::optional<asio::ip::address>& address, Clock::time_point now) {
  if (!address) return;
  std::lock_guard lock(door.mutex);
  if (door.away.size() >= kDoorAddresses && !door.away.contains(*address)) {
    std::erase_if(door.away, [&](const auto& a) { return a.second.until <= now; });
    if (door.away.size() >= kDoorAddresses) return;
  }
  door.away[*address] = {now + caps.come_back_after, held_by(ConnectionKind::Blob, address)};
}

bool ConnectionLimit::State::turns_away(const asio::ip::address& address) {
  std::lock_guard lock(door.mutex);
  auto it = door.away.find(address);
  if (it == door.away.end()) return false;
  auto& away = it->second;
  const auto now = Clock::now();
  const bool kept_out = away.held >= caps.per_address || door.blob >= caps.blob;
  if (away.until <= now && !kept_out) {
    door.away.erase(it);
    return false;
  }
  if (away.until > now && kept_out) return true;
  // A place might take it: as many newcomers try as places could take them (one at least, to
  // take the place of one that took nothing), not every dialler behind the address.
  if (away.trying_until <= now) away.trying = 0;
  const std::size_t free = door.blob < caps.blob ? caps.blob - door.blob : 0;
  const std::size_t share_left = away.held < caps.per_address ? caps.per_address - away.held : 0;
  if (away.trying >= std::max<std::size_t>(1, std::min(free, share_left))) return true;
  ++away.trying;
  away.trying_until = now + caps.door_try;
  return false;
}

ConnectionLimit::Place::Place(std::shared_ptr<State> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

ConnectionLimit::Place::Place(Place&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {}

ConnectionLimit::Place::~Place() {
  if (!state_) return;
  Holder holder;  // let go outside the lock
  std::lock_guard lock(state_->mutex);
  auto it = state_->entries.find(id_);
  if (it == state_->entries.end()) return;  // it gave way: already uncounted
  state_->uncount(it->second);
  if (it->second.kind == ConnectionKind::Blob) state_->show_door(it->second.address);
  holder = std::move(it->second.holder);
  state_->entries.erase(it);
}

ConnectionLimit::ConnectionLimit(ConnectionCaps caps)
    : caps_(caps), state_(std::make_shared<State>(caps)) {}

std::optional<ConnectionLimit::Place> ConnectionLimit::try_enter(
    ConnectionKind kind, const net::NodeId& node, std::optional<asio::ip::address> address,
    Holder holder) {
  std::optional<State::Entry> gone;  // closed and let go outside the lock
  std::optional<Place> place;
  {
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    ++s.decided;
    auto n = s.nodes.find(node);
    const bool node_full = n != s.nodes.end() && n->second >= caps_.per_node;
    const bool address_full = s.held_by(kind, address) >= s.address_cap(kind);
    const bool house_full = s.count(kind) >= s.cap(kind);
    const auto now = Clock::now();
    // A blob place refused: the address waits at the door for a while.
    const auto refuse = [&]() -> std::optional<Place> {
      if (kind == ConnectionKind::Blob) s.close_door(address, now);
      return std::nullopt;
    };
    if (node_full || address_full || house_full) {
      if (s.is_behind(address, now)) return refuse();
      // The one to give way: of this kind, clearing every cap reached; one that stopped taking
      // before one held by this side, then of the address holding most places, then the one
      // that took nothing for longest.
      auto victim = s.entries.end();
      bool victim_awaits = false;
      std::size_t victim_held = 0;
      Clock::time_point victim_taken{};
      const std::size_t newcomer_held = s.held_by(kind, address);
      const auto rank = [](bool awaits, std::size_t held, Clock::time_point taken) {
        return std::tuple(!awaits, held, -taken.time_since_epoch().count());
      };
      for (auto it = s.entries.begin(); it != s.entries.end(); ++it) {
        const auto& e = it->second;
        if (e.kind != kind || (node_full && e.node != node) || (address_full && e.address != address)) continue;
        const std::size_t held = s.held_by(kind, e.address);
        const auto taken = e.holder.taken_at ? e.holder.taken_at() : now;
        if (now - taken < caps_.give_way_after) continue;
        const bool awaits = e.holder.awaits_answer && e.holder.awaits_answer();
        if (awaits && held <= newcomer_held) continue;
        if (victim == s.entries.end() || rank(awaits, held, taken) > rank(victim_awaits, victim_held, victim_taken)) {
          victim = it;
          victim_awaits = awaits;
          victim_held = held;
          victim_taken = taken;
        }
      }
      // A refused address is not put behind: one refusal would shut out every reader behind
      // its NAT for a while.
      if (victim == s.entries.end()) return refuse();
      s.uncount(victim->second);
      s.put_behind(victim->second.address, now);
      if (kind == ConnectionKind::Blob) s.close_door(victim->second.address, now);
      gone = std::move(victim->second);
      s.entries.erase(victim);
      ++s.given_way;
    }
    if (address) ++s.addresses(kind)[*address];
    ++s.count(kind);
    ++s.nodes[node];
    const auto id = s.next_id++;
    s.entries.emplace(id, State::Entry{kind, node, address, std::move(holder)});
    if (kind == ConnectionKind::Blob) {
      s.show_door(address, !s.is_behind(address, now));
      if (gone) s.show_door(gone->address);
    }
    place.emplace(Place(state_, id));
  }
  if (gone && gone->holder.close) gone->holder.close();
  return place;
}

std::optional<ConnectionLimit::Place> ConnectionLimit::enter_or_close(ConnectionKind kind,
                                                                      net::Connection& connection) {
  Holder holder{[c = connection] { return c.taken_at(); },
                [c = connection]() mutable { c.close(0, "busy"); },
                [c = connection] { return c.awaits_answer(); }};
  auto place = try_enter(kind, connection.remote_node_id(), remote_address(connection), std::move(holder));
  if (!place) connection.close(0, "busy");
  return place;
}

bool ConnectionLimit::turns_away(const asio::ip::address& address) const { return state_->turns_away(address); }

net::TurnAway ConnectionLimit::door() const {
  return [state = std::weak_ptr<State>(state_)](const asio::ip::address& address) {
    auto s = state.lock();
    return s && s->turns_away(address);
  };
}

std::size_t ConnectionLimit::open(ConnectionKind kind) const {
  std::lock_guard lock(state_->mutex);
  return state_->count(kind);
}

std::uint64_t ConnectionLimit::decided() const {
  std::lock_guard lock(state_->mutex);
  return state_->decided;
}

std::uint64_t ConnectionLimit::given_way() const {
  std::lock_guard lock(state_->mutex);
  return state_->given_way;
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

std::uint64_t holder_key(const net::Connection& connection) {
  auto address = remote_address(connection);
  // The top bit apart keeps an address from meeting a connection id.
  if (!address) return connection.id() & ~(std::uint64_t{1} << 63);
  return std::hash<std::string>{}(address->to_string()) | (std::uint64_t{1} << 63);
}

runtime::Task<std::optional<net::Result<net::BiStream>>> accept_first_stream(
    net::Connection& connection, std::chrono::steady_clock::duration within) {
  auto stream = co_await runtime::timeout(within, connection.accept_bi());
  if (!stream) connection.close(0, "done");
  co_return stream;
}

}  // namespace brennoak::core::transport::peer
