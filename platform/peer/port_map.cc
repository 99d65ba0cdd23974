// Port mapping over NAT-PMP and UPnP IGD (port_map.h). One worker thread per mapper seeks a
// mapping, renews it at half its lease, seeks anew on another network and deletes it at the
// end; UPnP's blocking discovery runs beside NAT-PMP on a thread of its own, and whichever maps
// first wins (adds are taken in turn, so only one of them ever maps).
#include "platform/peer/port_map.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <natpmp.h>
#include <net/if.h>
#include <net/route.h>
#include <poll.h>
#include <pthread.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/log/log.h"

namespace brennoak::peer::detail {

namespace {

// PortMapper::start hands a shared State to a detached worker, which loops in run: it reads the
// default route, seeks a mapping, holds it with renewals and publishes each outcome through
// State::answered. A seek pits natpmp_map on the worker against upnp_map on a second thread; both
// go through a Race, where claim must come before an add and settle after it. State::mu guards the
// flags and the external address that callers read, while port, bound and times are set before the
// worker starts and are read without it. Stopping only raises a flag and signals; the worker
// itself deletes the mapping and then marks the end.
constexpr const char* kTarget = "brennoak_platform::peer::port_map";
constexpr const char* kDescription = "Brennoak";
using Clock = std::chrono::steady_clock;
using asio::ip::address_v4;

bool in_net(const address_v4& a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a.to_uint() & mask) == net;
}

std::optional<address_v4> local_address_of(const std::string& iface) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<address_v4> out;
  // The loop ends at the first IPv4 address of an interface that is up, so further addresses on it
  // are not considered.
  for (ifaddrs* i = list; i && !out; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    if (iface != i->ifa_name) continue;
    out = address_v4(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<std::uint32_t> hex32(const std::string& text) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  // The whole text must be one hex number that fits 32 bits: an empty field, "zz" or trailing
  // characters give nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The host of an http URL is the gateway: a router's description could otherwise send our
// requests to any host.
bool url_on(const char* url, const address_v4& host) {
  if (!url) return false;
  std::string_view u(url);
  constexpr std::string_view scheme = "http://";
  if (!u.starts_with(scheme)) return false;
  u.remove_prefix(scheme.size());
  const std::string h = host.to_string();
  return u.starts_with(h) && (u.size() == h.size() || u[h.size()] == ':' || u[h.size()] == '/');
}

// What a later renewal or delete needs to reach the same router again. control_url and
// service_type are filled for UPnP only; they are copies, since the library's own strings are
// freed once the device has been looked at.
struct Mapping {
  enum class Via { NatPmp, Upnp };
  Via via = Via::NatPmp;
  LanRoute route;
  address_v4 external;
  std::uint16_t external_port = 0;
  std::chrono::seconds lease{0};
  std::string control_url;
  std::string service_type;
};

// NAT-PMP and UPnP seeking one mapping together: an add waits while the other's is under way,
// and none starts once one mapped or the seek is over.
struct Race {
  // Guards every field below; both seekers and the worker waiting in seek use them.
  std::mutex mu;
  std::condition_variable cv;
  bool adding = false;
  bool over = false;
  std::optional<Mapping> winner;
  // Seekers that have not yet called finished. At zero without a winner, seek stops waiting.
  int running = 2;
  std::vector<std::string> why;
};

// Takes the turn to add. After true the caller must call settle, whether or not the add worked,
// because the other seeker stays blocked here while `adding` is set.
bool claim(Race& r) {
  std::unique_lock lock(r.mu);
  r.cv.wait(lock, [&] { return !r.adding || r.over; });
  // Looked at after the wait, since the wait also ends when the race is over, and then no add may
  // start.
  if (r.over) return false;
  r.adding = true;
  return true;
}

// False when `m` came too late and is the caller's to delete.
bool settle(Race& r, const std::optional<Mapping>& m) {
  std::lock_guard lock(r.mu);
  // The turn is given back even after a failed add, so the other protocol gets its try.
  r.adding = false;
  r.cv.notify_all();
  if (!m) return true;
  if (r.over) return false;
  r.winner = m;
  r.over = true;
  return true;
}

// Each seeker's last step. An empty reason is dropped, so a network without any UPnP answer adds
// nothing to the log text.
void finished(Race& r, std::string why) {
  std::lock_guard lock(r.mu);
  --r.running;
  if (!why.empty()) r.why.push_back(std::move(why));
  r.cv.notify_all();
}

}  // namespace

// Held by shared_ptr by the PortMapper and by the threads, so it lives until the last of them lets
// go, even when the mapper object is already gone.
struct PortMapper::State {
  std::uint16_t port = 0;
  address_v4 bound;
  PortMapTimes times;
  // external() counts its longest wait from here, not from the moment it is called.
  Clock::time_point started = Clock::now();
  std::mutex mu;
  std::condition_variable cv;
  // Once set it stays set, also when a mapping is lost later, so external() blocks only around the
  // start.
  bool first_done = false;
  std::optional<SocketAddr> external;
  bool stopping = false;
  // Set by the worker as its last act, after any delete; stop() waits for it.
  bool ended = false;
  // Seeking or holding a mapping on a home network: a stop then has a router to tell.
  bool asking = false;

  bool stopped() {
    std::lock_guard lock(mu);
    return stopping;
  }
  // Sleeps until `until`; false when the mapper is told to stop.
  bool nap(Clock::time_point until) {
    std::unique_lock lock(mu);
    // wait_until returns the predicate's value, so a stop wakes the sleeper early and gives false,
    // while a plain timeout gives true.
    return !cv.wait_until(lock, until, [&] { return stopping; });
  }
  // Publishes a result, good or bad: an empty `at` withdraws the address and still releases those
  // waiting for the first answer.
  void answered(std::optional<SocketAddr> at) {
    std::lock_guard lock(mu);
    first_done = true;
    external = at;
    cv.notify_all();
  }
};

namespace {

using State = PortMapper::State;

// One NAT-PMP request and its answer, before `deadline`. libnatpmp sends it again on its own
// schedule; an answer from another host than the gateway, or one it cannot read, ends it.
// `stoppable`: the mapper's stop ends the wait too (not so for the delete sent at the stop).
std::optional<natpmpresp_t> natpmp_ask(State& st, const address_v4& gateway, const std::function<int(natpmp_t*)>& send,
                                       Clock::time_point deadline, std::string& why, bool stoppable = true) {
  natpmp_t n{};
  // The 1 makes libnatpmp use the given gateway instead of looking one up itself; it expects the
  // address in network order.
  if (::initnatpmp(&n, 1, htonl(gateway.to_uint())) != 0) {
    why = "NAT-PMP: no socket";
    return std::nullopt;
  }
  // libnatpmp opens its socket without close-on-exec; no program we start may inherit it.
  ::fcntl(n.s, F_SETFD, FD_CLOEXEC);
  std::optional<natpmpresp_t> out;
  if (send(&n) < 0) {
    why = "NAT-PMP: the request could not be sent";
  } else {
    for (;;) {
      natpmpresp_t r{};
      const int rv = ::readnatpmpresponseorretry(&n, &r);
      if (rv == 0) {
        out = r;
        break;
      }
      if (rv != NATPMP_TRYAGAIN) {
        why = "NAT-PMP: error " + std::to_string(rv);
        break;
      }
      // Deadline and stop are looked at only after a read that found nothing, so an answer that
      // has already arrived is still taken.
      const auto now = Clock::now();
      if (now >= deadline || (stoppable && st.stopped())) {
        why = "NAT-PMP: no answer";
        break;
      }
      timeval tv{};
      // Slices of at most 100 ms let a stop be noticed soon. They are cut shorter when libnatpmp
      // is due to send again or the deadline is nearer.
      auto wait = std::chrono::milliseconds(100);
      if (::getnatpmprequesttimeout(&n, &tv) == 0)
        wait = std::min(wait, std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000));
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
      // The wait is at least 1 ms: zero would make the loop spin, and a negative timeout would
      // make poll block without end.
      pollfd p{n.s, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 1)));
    }
  }
  ::closenatpmp(&n);
  return out;
}

// `external_port` is only a wish; the port the router really gave comes back in `mapped`. A lease
// of 0 turns the same request into a delete, and an answer with lifetime 0 then counts as no
// mapping.
std::optional<std::chrono::seconds> natpmp_add(State& st, const LanRoute& route, std::uint16_t external_port,
                                               std::chrono::seconds lease, std::uint16_t& mapped, std::string& why) {
  const std::uint16_t port = st.port;
  auto r = natpmp_ask(st, route.gateway,
                      [&](natpmp_t* n) {
                        return ::sendnewportmappingrequest(n, NATPMP_PROTOCOL_UDP, port, external_port,
                                                           static_cast<std::uint32_t>(lease.count()));
                      },
                      Clock::now() + std::chrono::seconds(2), why);
  if (!r) return std::nullopt;
  // The answer must be for our UDP port and carry a real port and lifetime, or a stray reply would
  // be published as a mapping.
  if (r->type != NATPMP_RESPTYPE_UDPPORTMAPPING || r->pnu.newportmapping.privateport != port ||
      r->pnu.newportmapping.mappedpublicport == 0 || r->pnu.newportmapping.lifetime == 0) {
    why = "NAT-PMP: an answer that does not fit the request";
    return std::nullopt;
  }
  mapped = r->pnu.newportmapping.mappedpublicport;
  // A router may grant more than was asked, but the lease is capped: 86400 granted for 7200 asked
  // counts as 7200, so renewal never becomes rarer than configured.
  return std::chrono::seconds(std::min<std::uint32_t>(r->pnu.newportmapping.lifetime, lease.count()));
}

// Asks for the external address before claiming a turn, so a router behind a second NAT is ruled
// out without a port being opened on it or UPnP being held up.
void natpmp_map(State& st, Race& race, const LanRoute& route, std::string& why) {
  auto pub = natpmp_ask(st, route.gateway, [](natpmp_t* n) { return ::sendpublicaddressrequest(n); },
                        Clock::now() + std::chrono::seconds(2), why);
  if (!pub) return;
  if (pub->type != NATPMP_RESPTYPE_PUBLICADDRESS) {
    why = "NAT-PMP: an answer that does not fit the request";
    return;
  }
  const address_v4 external(ntohl(pub->pnu.publicaddress.addr.s_addr));
  if (!usable_external(external)) {
    why = "NAT-PMP: the router's external address " + external.to_string() + " is not public";
    return;
  }
  // False means UPnP has already mapped, so nothing is asked and no reason is left.
  if (!claim(race)) return;
  std::optional<Mapping> m;
  std::uint16_t mapped = 0;
  if (auto lease = natpmp_add(st, route, st.port, st.times.lease, mapped, why)) {
    m = Mapping{Mapping::Via::NatPmp, route, external, mapped, *lease, {}, {}};
  }
  if (!settle(race, m)) {
    std::string ignored;
    natpmp_add(st, route, 0, std::chrono::seconds(0), mapped, ignored);
  }
}

// Adds or renews: both are the same AddPortMapping call for the same external port. Returns the
// lease to plan renewals by, which may be shorter than the one asked for.
std::optional<std::chrono::seconds> upnp_add(const State& st, const Mapping& m, std::string& why) {
  const std::string ext = std::to_string(m.external_port), in = std::to_string(st.port);
  const std::string client = m.route.local.to_string();
  std::string lease = std::to_string(st.times.lease.count());
  int rv = ::UPNP_AddPortMapping(m.control_url.c_str(), m.service_type.c_str(), ext.c_str(), in.c_str(),
                                 client.c_str(), kDescription, "UDP", nullptr, lease.c_str());
  if (rv == 725) {  // OnlyPermanentLeasesSupported: renewed all the same, and deleted at the end
    lease = "0";
    rv = ::UPNP_AddPortMapping(m.control_url.c_str(), m.service_type.c_str(), ext.c_str(), in.c_str(),
                               client.c_str(), kDescription, "UDP", nullptr, lease.c_str());
  }
  if (rv != UPNPCOMMAND_SUCCESS) {
    why = std::string("UPnP: AddPortMapping failed: ") + ::strupnperror(rv);
    return std::nullopt;
  }
  // Success does not say which lease was granted, so the entry is read back. That can only shorten
  // the value: 3600 reported for 7200 asked gives 3600, while a failed read, unreadable text or 0
  // (a permanent entry) leaves 7200 as the renewal rhythm.
  auto granted = st.times.lease;
  char got_client[16] = {}, got_port[6] = {}, desc[80] = {}, enabled[4] = {}, duration[16] = {};
  if (::UPNP_GetSpecificPortMappingEntry(m.control_url.c_str(), m.service_type.c_str(), ext.c_str(), "UDP",
                                         nullptr, got_client, got_port, desc, enabled,
                                         duration) == UPNPCOMMAND_SUCCESS) {
    unsigned seconds = 0;
    std::string_view d(duration, ::strnlen(duration, sizeof duration));
    auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), seconds);
    if (ec == std::errc() && end == d.data() + d.size() && seconds > 0 && seconds < granted.count())
      granted = std::chrono::seconds(seconds);
  }
  return granted;
}

void upnp_delete(const Mapping& m) {
  const std::string ext = std::to_string(m.external_port);
  ::UPNP_DeletePortMapping(m.control_url.c_str(), m.service_type.c_str(), ext.c_str(), "UDP", nullptr);
}

// Runs on the detached thread with blocking library calls, so it can outlast the seek that started
// it. It makes at most one add: after claim it returns whatever the outcome, without trying
// further devices.
void upnp_map(State& st, Race& race, const LanRoute& route, std::string& why) {
  int error = 0;
  const std::string multicast_if = route.local.to_string();
  // Blocks for the discovery time. The local address keeps the multicast search on the interface
  // of the home network.
  UPNPDev* found = ::upnpDiscover(static_cast<int>(st.times.discovery.count()), multicast_if.c_str(), nullptr,
                                  UPNP_LOCAL_PORT_ANY, 0, 2, &error);
  std::unique_ptr<UPNPDev, void (*)(UPNPDev*)> devices(found, ::freeUPNPDevlist);
  if (!found) return;  // no router answered: nothing to tell
  for (UPNPDev* dev = found; dev && !st.stopped(); dev = dev->pNext) {
    // Checked before the description is fetched, since anything on the network can answer the
    // search with a URL of its choice.
    if (!url_on(dev->descURL, route.gateway)) {
      why = "UPnP: a device that is not the gateway answered";
      continue;
    }
    UPNPUrls urls{};
    IGDdatas data{};
    char lan[64] = {};
    const int igd = ::UPNP_GetIGDFromUrl(dev->descURL, &urls, &data, lan, sizeof lan);
    // Frees the strings on each way out of this pass, `continue` included; the zeroed struct makes
    // that valid when nothing was filled in.
    std::unique_ptr<UPNPUrls, void (*)(UPNPUrls*)> keep(&urls, ::FreeUPNPUrls);
    // The control URL comes from the fetched description and may name another host than the
    // description's own, so it is checked again.
    if (igd != 1 || !url_on(urls.controlURL, route.gateway) || data.first.servicetype[0] == '\0') {
      why = "UPnP: a device description without a usable WAN connection";
      continue;
    }
    // The external port asked for equals the local one. The external address and the lease are
    // filled in further down.
    Mapping m{Mapping::Via::Upnp, route, {}, st.port, {}, urls.controlURL, data.first.servicetype};
    char ext[40] = {};
    if (::UPNP_GetExternalIPAddress(urls.controlURL, data.first.servicetype, ext) != UPNPCOMMAND_SUCCESS) {
      why = "UPnP: GetExternalIPAddress failed";
      continue;
    }
    std::error_code ec;
    m.external = asio::ip::make_address_v4(std::string(ext, ::strnlen(ext, sizeof ext)), ec);
    // Text that is no IPv4 address, an empty answer included, fails the parse and is treated like
    // an unusable address.
    if (ec || !usable_external(m.external)) {
      why = "UPnP: the router's external address is not a public address";
      continue;
    }
    if (!claim(race)) return;
    std::optional<Mapping> mapped;
    if (auto lease = upnp_add(st, m, why)) {
      m.lease = *lease;
      mapped = m;
    }
    // A stop can end the seek while this add is under way. The mapping then belongs to nobody, so
    // it is taken off the router here.
    if (!settle(race, mapped)) upnp_delete(m);
    return;
  }
}

// Both protocols at once; the first that maps wins.
std::optional<Mapping> seek(const std::shared_ptr<State>& st, const LanRoute& route) {
  // Shared rather than on the stack, because a stop lets this function return while the UPnP
  // thread still uses the race.
  auto race = std::make_shared<Race>();
  std::thread([st, race, route] {
    std::string why;
    upnp_map(*st, *race, route, why);
    finished(*race, std::move(why));
  }).detach();
  std::string why;
  natpmp_map(*st, *race, route, why);
  finished(*race, std::move(why));
  std::unique_lock lock(race->mu);
  // Ends with a winner, or when both seekers have given up. The timed wait is needed because a
  // stop signals State::cv and not this one.
  while (!race->over && race->running > 0) {
    race->cv.wait_for(lock, std::chrono::milliseconds(100));
    if (st->stopped()) break;
  }
  // Closes the race before the lock is let go: a later claim gets false, and a mapping that
  // arrives late is refused by settle.
  race->over = true;
  race->cv.notify_all();
  if (!race->winner && !race->why.empty()) {
    std::string text;
    for (const auto& w : race->why) text += (text.empty() ? "" : "; ") + w;
    log::debug(kTarget, "the router mapped no port", {log::field("why", text)});
  }
  return race->winner;
}

// On failure `m` is unchanged and may still be tried again until its lease lapses. The new lease
// is returned and not stored in `m`.
std::optional<std::chrono::seconds> renew(State& st, Mapping& m) {
  std::string why;
  if (m.via == Mapping::Via::Upnp) return upnp_add(st, m, why);
  std::uint16_t mapped = 0;
  auto lease = natpmp_add(st, m.route, m.external_port, st.times.lease, mapped, why);
  // The router may hand out another port on renewal; links carry what it says now.
  if (lease) m.external_port = mapped;
  return lease;
}

void remove(State& st, const Mapping& m) {
  if (m.via == Mapping::Via::Upnp) {
    upnp_delete(m);
    return;
  }
  std::string why;
  const std::uint16_t port = st.port;
  // The final false matters because this mostly runs once the stop flag is set: the wait would
  // otherwise end at the first look, leaving libnatpmp no time to send a lost request again.
  natpmp_ask(st, m.route.gateway,
             [&](natpmp_t* n) { return ::sendnewportmappingrequest(n, NATPMP_PROTOCOL_UDP, port, 0, 0); },
             Clock::now() + std::chrono::seconds(1), why, false);
}

// The route the mapping is asked on: a home network whose address the socket is bound to.
std::optional<LanRoute> route_for(const State& st) {
  auto route = lan_default_route();
  // A socket bound to one address gets no packets forwarded to another, so a mapping there would
  // lead nowhere. The unspecified address accepts them on any interface.
  if (route && !st.bound.is_unspecified() && st.bound != route->local) return std::nullopt;
  return route;
}

void run(std::shared_ptr<State> st) {
  const auto& t = st->times;
  while (!st->stopped()) {
    const auto route = route_for(*st);
    {
      std::lock_guard lock(st->mu);
      // Refreshed on each pass, so asking() turns false when the machine leaves the home network.
      st->asking = route.has_value();
    }
    if (!route) {
      st->answered(std::nullopt);
      if (!st->nap(Clock::now() + t.route_check)) break;
      continue;
    }
    auto held = seek(st, *route);
    if (!held) {
      st->answered(std::nullopt);
      // Asked again later, or at once on another network.
      const auto until = Clock::now() + t.seek_again;
      // Sleeps in steps of route_check and reads the route after each: with 120 s and 5 s that is
      // about 24 looks. A stop, a changed route or the end of the time leaves the loop, and the
      // outer loop decides what follows.
      while (Clock::now() < until && st->nap(std::min(until, Clock::now() + t.route_check)) &&
             route_for(*st) == route) {
      }
      continue;
    }
    st->answered(SocketAddr(held->external, held->external_port));
    // A lease of 7200 s is renewed after 3600 s and lapses after 7200 s, which leaves the second
    // half for retries.
    auto renew_at = Clock::now() + held->lease / 2;
    auto lapse_at = Clock::now() + held->lease;
    auto retry = t.retry;
    while (held) {
      // Leaves with `held` still set, which is how the code after the loop tells a stop from a
      // lost mapping.
      if (!st->nap(std::min(renew_at, Clock::now() + t.route_check))) break;
      // The delete goes to the old gateway stored in the mapping. Clearing `held` makes the outer
      // loop seek on the new route at once.
      if (route_for(*st) != route) {
        remove(*st, *held);
        held.reset();
        break;
      }
      const auto now = Clock::now();
      // Most wake-ups are only for the route check.
      if (now < renew_at) continue;
      if (auto lease = renew(*st, *held)) {
        st->answered(SocketAddr(held->external, held->external_port));
        // Counted from before the request was sent, so the time the answer took cannot push a
        // renewal past the real lease.
        renew_at = now + *lease / 2;
        lapse_at = now + *lease;
        retry = t.retry;
      } else if (now >= lapse_at) {
        // The lease has run out, so nothing is deleted and the outer loop seeks a new mapping.
        held.reset();
      } else {
        // With the defaults, renewals failing from second 3600 on are tried again at 3605, 3615,
        // 3635, 3675 and then every 60 s. The cap at lapse_at puts a last try at the moment of
        // lapse.
        renew_at = std::min(now + retry, lapse_at);
        retry = std::min(retry * 2, t.retry_max);
      }
    }
    // Withdrawn before the delete or the next seek, so external() stops handing out an address
    // that is about to go dead.
    st->answered(std::nullopt);
    if (held) {
      remove(*st, *held);
      break;
    }
  }
  // Comes after the delete, so a stop() that sees `ended` knows it was attempted. first_done is
  // set too, to release a caller still waiting for the first answer.
  std::lock_guard lock(st->mu);
  st->ended = true;
  st->first_done = true;
  st->external.reset();
  st->cv.notify_all();
}

}  // namespace

bool is_private_lan(const address_v4& a) {
  return in_net(a, 0x0A000000, 8) || in_net(a, 0xAC100000, 12) || in_net(a, 0xC0A80000, 16) ||
         in_net(a, 0x64400000, 10);
}

bool usable_external(const address_v4& a) {
  return !(is_private_lan(a) || in_net(a, 0x7F000000, 8) || in_net(a, 0xA9FE0000, 16) ||
           in_net(a, 0x00000000, 8) || in_net(a, 0xE0000000, 4) || in_net(a, 0xF0000000, 4));
}

std::optional<LanRoute> lan_default_route_in(
    const std::string& route_text,
    const std::function<std::optional<address_v4>(const std::string&)>& local_of) {
  std::istringstream in(route_text);
  std::string line;
  // Dropped unread, so the text must begin with a header or its first route is lost.
  std::getline(in, line);  // the header
  std::optional<LanRoute> best;
  unsigned best_metric = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    // Lines with fewer than eight fields are skipped; the columns after the mask are not read.
    if (!(f >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    // On a little-endian machine 0101A8C0 reads as 0x0101A8C0, which ntohl below turns into
    // 0xC0A80101, that is 192.168.1.1.
    auto d = hex32(dest), g = hex32(gw), fl = hex32(flags), m = hex32(mask);
    unsigned met = 0;
    std::from_chars(metric.data(), metric.data() + metric.size(), met);
    // Destination and mask must both be zero: that is what makes a route the default one.
    if (!d || !g || !fl || !m || *d != 0 || *m != 0) continue;
    if ((*fl & RTF_UP) == 0 || (*fl & RTF_GATEWAY) == 0) continue;
    // Only a strictly lower metric replaces the best so far, so the earlier line wins a tie.
    if (best && met >= best_metric) continue;
    // The table shows each address as the bytes of its network-order value.
    const address_v4 gateway(ntohl(*g));
    auto local = local_of(iface);
    // Routes refused here do not touch best_metric, so they cannot shut out a later private one.
    if (!local || !is_private_lan(gateway) || !is_private_lan(*local)) continue;
    best = LanRoute{gateway, *local};
    best_metric = met;
  }
  return best;
}

std::optional<LanRoute> lan_default_route() {
  // Read anew on each call, which is how the worker notices another network.
  std::ifstream f("/proc/net/route");
  if (!f) return std::nullopt;
  std::stringstream text;
  text << f.rdbuf();
  return lan_default_route_in(text.str(), local_address_of);
}

std::shared_ptr<PortMapper> PortMapper::start(std::uint16_t port, address_v4 bound, PortMapTimes times) {
  auto st = std::make_shared<State>();
  st->port = port;
  st->bound = bound;
  // These and the flags below are written without the lock, which is fine only because the thread
  // does not exist yet.
  st->times = times;
  // Without a home network nothing is asked, so addr() has nothing to wait for.
  if (!route_for(*st)) {
    st->first_done = true;
  } else {
    // Set here already, so asking() is right before the worker's first pass.
    st->asking = true;
  }
  // Detached and owning its own reference to the state: nobody joins it, and it can finish the
  // delete after the PortMapper is destroyed.
  std::thread([st] {
    ::pthread_setname_np(::pthread_self(), "brennoak-pmap");
    run(st);
  }).detach();
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<PortMapper>(new PortMapper(std::move(st)));
}

// Signals the stop without waiting; the worker cleans up on its own.
PortMapper::~PortMapper() { stop(std::chrono::milliseconds(0)); }

std::optional<SocketAddr> PortMapper::external() {
  std::unique_lock lock(state_->mu);
  // With 2000 ms, a call made 1500 ms after the start waits at most 500 ms, and later calls return
  // at once with whatever is known.
  state_->cv.wait_until(lock, state_->started + state_->times.first_answer,
                        [&] { return state_->first_done; });
  return state_->external;
}

void PortMapper::stop(std::chrono::milliseconds bound) {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->cv.notify_all();
  // When `bound` runs out first, the worker still carries on to its end. Calling stop again is
  // harmless and merely waits once more.
  state_->cv.wait_for(lock, bound, [&] { return state_->ended; });
}

bool PortMapper::ended() {
  std::lock_guard lock(state_->mu);
  return state_->ended;
}

bool PortMapper::asking() {
  std::lock_guard lock(state_->mu);
  return state_->asking && !state_->ended;
}

}  // namespace brennoak::peer::detail
