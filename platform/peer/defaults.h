// Every transport setting of the peer endpoint, with its default, in one place. The values
// are what an endpoint binds with unless the caller's BindOptions say otherwise; tests shorten
// the time-outs. Plain values; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace brennoak::peer {

struct TransportConfig {
  // A dial that has not finished its handshake by then gives up with TimedOut.
  std::chrono::milliseconds handshake_timeout{10'000};
  // A dial tries a peer's addresses one after another this far apart, unless an earlier one
  // answers first; all that were started race on.
  std::chrono::milliseconds dial_stagger{250};
  // A connection that hears nothing from its peer for this long ends with TimedOut; both sides
  // announce it and the smaller value applies.
  std::chrono::milliseconds idle_timeout{30'000};
  // Keep-alive probes while a connection is quiet, well inside the idle time-out, so a live
  // but idle connection stays up and a vanished peer is noticed.
  std::chrono::milliseconds keep_alive{5'000};

  // Every connection still in its handshake holds its TLS state, whoever sent its first packet,
  // so an acceptor bounds them, in all and from one IP address. Past the first pair of figures
  // a new peer is answered with a Retry, which costs nothing to keep: only a peer that shows it
  // receives at its address gets state. Past the second pair even such a peer's first packet
  // is dropped (it sends it again).
  std::size_t handshakes_before_retry = 64;
  std::size_t handshakes_before_retry_per_address = 8;
  std::size_t max_handshakes = 256;
  std::size_t max_handshakes_per_address = 32;
  // How long the token of a Retry may come back.
  std::chrono::milliseconds retry_token_lifetime{10'000};

  // Bidirectional streams the peer may have open at once; one more is granted as each ends.
  std::uint64_t max_concurrent_bidi_streams = 128;

  // Flow-control windows. They start at the initial values and grow with use up to the
  // maximum, so one stream can keep a fast link full (bandwidth x delay) while idle streams
  // hold little memory. The connection window bounds what all streams buffer together.
  std::uint64_t stream_window_initial = 1 << 20;    // 1 MiB
  std::uint64_t stream_window_max = 16 << 20;       // 16 MiB
  std::uint64_t connection_window_initial = 4 << 20; // 4 MiB
  std::uint64_t connection_window_max = 64 << 20;   // 64 MiB

  // Bytes a send side keeps written but unacknowledged before write() waits: at least the
  // stream window, so flow control (not this buffer) is what limits a sender.
  std::size_t send_buffer = 16 << 20;
  // Bytes all send sides of one connection keep written but unacknowledged together; each side may still keep
  // stream_send_floor (one block), so one stalled stream never holds the others up. An owner serves many readers at once and
  // this is most of what each costs it; 4 MiB in flight still fills 80 MB/s at a 50 ms round trip.
  std::size_t connection_send_buffer = 4 << 20;
  // Bytes all connections of the endpoint keep written but unacknowledged together: they leave
  // by one uplink, and 16 MiB in flight still fills 2.5 Gbit/s at a 50 ms round trip, however
  // many readers share it. Each stream may still keep its floor.
  std::size_t endpoint_send_buffer = 16 << 20;
  std::size_t stream_send_floor = 64 << 10;

  // UDP payload: what we send at most (path MTU discovery starts at 1200 and climbs to this)
  // and what we tell peers we take.
  std::size_t max_udp_payload = 1452;
  std::size_t max_recv_udp_payload = 1500;
  // Between two ends on this computer (both on a loopback address) packets are this large, for
  // what is sent and what is taken: the loopback device carries 64 KiB frames, and each packet
  // costs its sealing, its header and its acknowledgement once, whatever its size. 0: as above.
  std::size_t loopback_udp_payload = 65000;

  // The lease asked of a home router for the mapping of an accepting endpoint's port; the
  // mapping is renewed at half of what the router grants.
  std::chrono::seconds port_map_lease{7200};

  // Socket buffers asked of the kernel (it caps them at net.core.[rw]mem_max).
  int socket_receive_buffer = 4 << 20;
  int socket_send_buffer = 4 << 20;
};

}  // namespace brennoak::peer
