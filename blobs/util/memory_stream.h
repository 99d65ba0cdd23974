// An in-memory twin of a peer connection for tests and the probe: two connected ends whose
// bidirectional streams carry bytes through bounded buffers and can be finished, reset and
// stopped with codes, and whose connection can be closed with a code. The handles are the peer
// endpoint's own (peer::Connection and its stream halves), so code under test cannot tell.
#pragma once

#include <utility>

#include "platform/peer/peer.h"

namespace brennoak::blobs {

// A dialler's end and an acceptor's end of one connection; `buffer` bounds each direction.
std::pair<peer::Connection, peer::Connection> memory_connection_pair(peer::Executor executor,
                                                                     std::size_t buffer = 65536);

}  // namespace brennoak::blobs
