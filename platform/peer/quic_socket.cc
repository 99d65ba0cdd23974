// UDP sockets of the QUIC endpoint: binding, batched reads with GRO, sends as GSO trains,
// datagrams held while a socket buffer is full.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/v6_only.hpp>
#include <cerrno>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

#include "platform/peer/quic_endpoint.h"

namespace brennoak::peer::quic {

Result<void> QuicEndpoint::open_socket(const SocketAddr& at, bool v6) {
  auto s = std::make_unique<Socket>(io);
  std::error_code ec;
  // Made here, close-on-exec from the start: asio's open leaves the descriptor to every program
  // started later (a web process that kept the port would swallow the readers' packets).
  const auto protocol = v6 ? asio::ip::udp::v6() : asio::ip::udp::v4();
  int raw = ::socket(protocol.family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (raw < 0) {
    ec = std::error_code(errno, std::system_category());
  } else {
    s->sock.assign(protocol, raw, ec);
    if (ec) ::close(raw);
  }
  if (!ec && v6) s->sock.set_option(asio::ip::v6_only(true), ec);
  if (!ec) s->sock.non_blocking(true, ec);
  if (!ec) s->sock.bind(at, ec);
  if (ec) {
    return std::unexpected(PeerError::make(
        Kind::Bind, "cannot bind a UDP socket to " + at.address().to_string() + " port " +
                        std::to_string(at.port()) + ": " + ec.message()));
  }
  int fd = s->sock.native_handle();
  int rcv = opts.transport.socket_receive_buffer;
  int snd = opts.transport.socket_send_buffer;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
  int one = 1;
  s->gro = ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one) == 0;
  int seg = 1200;
  s->gso = ::setsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &seg, sizeof seg) == 0;
  if (s->gso) {
    int zero = 0;
    ::setsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &zero, sizeof zero);
  }
  s->local = s->sock.local_endpoint(ec);
  std::memcpy(&s->local_sa, s->local.data(), s->local.size());
  s->local_len = static_cast<socklen_t>(s->local.size());
  s->rxbuf.resize(kRecvBatch * kRecvBufSize);
  sockets.push_back(std::move(s));
  return {};
}

Socket* QuicEndpoint::socket_for(const SocketAddr& remote) {
  bool v6 = remote.address().is_v6();
  for (auto& s : sockets) {
    if (s->local.address().is_v6() == v6) return s.get();
  }
  return nullptr;
}

void QuicEndpoint::arm_read(Socket* s) {
  if (closed || s->reading) return;
  s->reading = true;
  ++outstanding;
  s->sock.async_wait(
      asio::ip::udp::socket::wait_read,
      [self = shared_from_this(), s](const std::error_code& ec) { self->on_readable(s, ec); });
}

void QuicEndpoint::on_readable(Socket* s, const std::error_code& ec) {
  {
    detail::WakeBatch batch;
    detail::Locked lock(mu);
    s->reading = false;
    if (closed || ec) {
      --outstanding;
      check_quiet();
      return;
    }
  }
  // The wait stays counted while the socket is drained, so the endpoint is not quiet meanwhile.
  drain(s);
  detail::WakeBatch batch;
  detail::Locked lock(mu);
  --outstanding;
  if (closed) {
    check_quiet();
    return;
  }
  arm_read(s);
}

// Datagrams are taken from the socket without the endpoint's lock (only this thread reads it,
// and its descriptor lives as long as the endpoint) and handled a few at a time under it: a
// reader or writer waiting on the lock gets in between, not only after the whole budget.
void QuicEndpoint::drain(Socket* s) {
  std::size_t taken = 0;
  // The connections a group of datagrams reached, in the order they were first reached; kept
  // across groups so its room is made once.
  std::vector<std::shared_ptr<QuicConn>> touched;
  while (taken < kRecvBudget) {
    std::array<mmsghdr, kRecvBatch> msgs{};
    std::array<iovec, kRecvBatch> iov{};
    std::array<sockaddr_storage, kRecvBatch> from{};
    std::array<std::array<std::uint8_t, CMSG_SPACE(sizeof(int))>, kRecvBatch> ctrl{};
    for (std::size_t i = 0; i < kRecvBatch; ++i) {
      iov[i].iov_base = s->rxbuf.data() + i * kRecvBufSize;
      iov[i].iov_len = kRecvBufSize;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = ctrl[i].data();
      msgs[i].msg_hdr.msg_controllen = ctrl[i].size();
    }
    int n = ::recvmmsg(s->sock.native_handle(), msgs.data(), kRecvBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) break;
    ngtcp2_tstamp ts = now_ts();
    // What the group wakes goes once the lock is let go, before the next group is read.
    detail::WakeBatch batch;
    detail::Locked lock(mu);
    if (closed) return;
    for (int i = 0; i < n; ++i) {
      std::size_t len = msgs[i].msg_len;
      std::size_t segment = len;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm;
           cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
        if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO) {
          int gso_size = 0;
          std::memcpy(&gso_size, CMSG_DATA(cm), sizeof gso_size);
          if (gso_size > 0) segment = static_cast<std::size_t>(gso_size);
        }
      }
      auto* base = s->rxbuf.data() + i * kRecvBufSize;
      for (std::size_t off = 0; off < len; off += segment) {
        std::size_t part = std::min(segment, len - off);
        on_datagram(s, reinterpret_cast<sockaddr*>(&from[i]), msgs[i].msg_hdr.msg_namelen,
                    base + off, part, ts, touched);
        ++taken;
      }
    }
    for (auto& c : touched) after_input(*c);
    touched.clear();  // under the lock: a connection removed meanwhile may go with it
    if (static_cast<std::size_t>(n) < kRecvBatch) break;
  }
}

void QuicEndpoint::on_datagram(Socket* s, sockaddr* from, socklen_t fromlen, std::uint8_t* data,
                               std::size_t len, ngtcp2_tstamp ts,
                               std::vector<std::shared_ptr<QuicConn>>& touched) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    send_version_negotiation(s, from, vc);
    return;
  }
  if (rv != 0) return;
  auto it = by_cid.find(cid_view(vc.dcid, vc.dcidlen));
  std::shared_ptr<QuicConn> c;
  if (it != by_cid.end()) {
    c = it->second;
  } else {
    c = admit(s, from, fromlen, data, len);
    if (!c) return;
  }
  if (touched.empty() || touched.back() != c) {
    if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
  }
  read_packet(*c, from, fromlen, data, len, ts);
}

void QuicEndpoint::send_version_negotiation(Socket* s, sockaddr* from,
                                            const ngtcp2_version_cid& vc) {
  std::array<std::uint8_t, 256> buf{};
  std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused = 0;
  random_bytes(&unused, 1);
  auto n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid, vc.scidlen,
                                                vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0) send_stateless(s, from, buf.data(), static_cast<std::size_t>(n));
}

void QuicEndpoint::send_stateless(Socket* s, const sockaddr* to, const std::uint8_t* data,
                                  std::size_t len) {
  if (s->blocked.empty()) (void)try_send(s, to_endpoint(to), data, len, 0);
}

void address_datagram(msghdr& msg, iovec& iov, SegmentControl& ctrl, const SocketAddr& to, std::size_t segment) {
  msg = {};
  msg.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!segment || segment >= iov.iov_len) return;
  ctrl = {};
  msg.msg_control = ctrl.bytes.data();
  msg.msg_controllen = ctrl.bytes.size();
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = IPPROTO_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  auto seg16 = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &seg16, sizeof seg16);
}

// Sends one datagram, or a train of equal segments with GSO when `segment` is set. A full
// socket buffer keeps the bytes for when it has room.
void QuicEndpoint::send_datagram(Socket* s, const SocketAddr& to, const std::uint8_t* data,
                                 std::size_t len, std::size_t segment) {
  if (!s->blocked.empty()) {
    s->blocked.push_back({to, std::vector<std::uint8_t>(data, data + len), segment});
    return;
  }
  if (!try_send(s, to, data, len, segment)) {
    s->blocked.push_back({to, std::vector<std::uint8_t>(data, data + len), segment});
    arm_write(s);
  }
}

// False when the socket has no room now.
bool QuicEndpoint::try_send(Socket* s, const SocketAddr& to, const std::uint8_t* data,
                            std::size_t len, std::size_t segment) {
  if (segment && segment < len && !s->gso) {
    for (std::size_t off = 0; off < len; off += segment) {
      std::size_t part = std::min(segment, len - off);
      if (!try_send(s, to, data + off, part, 0)) {
        // What went out stays out; keep the rest.
        s->blocked.push_front({to, std::vector<std::uint8_t>(data + off, data + len), segment});
        arm_write(s);
        return true;
      }
    }
    return true;
  }
  iovec iov{const_cast<std::uint8_t*>(data), len};
  msghdr msg{};
  SegmentControl ctrl;
  address_datagram(msg, iov, ctrl, to, segment);
  for (;;) {
    ssize_t n = ::sendmsg(s->sock.native_handle(), &msg, MSG_DONTWAIT);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return false;
    if ((errno == EIO || errno == EINVAL) && segment) {
      // The device refused segmentation offload (or segments this large): fall back to single
      // datagrams.
      s->gso = false;
      return try_send(s, to, data, len, segment);
    }
    // Unreachable destinations and the like: the datagram is lost, as on the wire.
    return true;
  }
}

void QuicEndpoint::arm_write(Socket* s) {
  if (closed || s->write_waiting) return;
  s->write_waiting = true;
  ++outstanding;
  s->sock.async_wait(
      asio::ip::udp::socket::wait_write,
      [self = shared_from_this(), s](const std::error_code& ec) { self->on_writable(s, ec); });
}

void QuicEndpoint::on_writable(Socket* s, const std::error_code& ec) {
  detail::WakeBatch batch;
  detail::Locked lock(mu);
  s->write_waiting = false;
  --outstanding;
  if (closed || ec) {
    check_quiet();
    return;
  }
  while (!s->blocked.empty()) {
    auto p = std::move(s->blocked.front());
    s->blocked.pop_front();
    if (!try_send(s, p.to, p.bytes.data(), p.bytes.size(), p.segment)) {
      s->blocked.push_front(std::move(p));
      arm_write(s);
      return;
    }
  }
  std::vector<std::shared_ptr<QuicConn>> all(conns.begin(), conns.end());
  for (auto& c : all) {
    if (c->sock == s) flush(*c);
  }
}

}  // namespace brennoak::peer::quic
