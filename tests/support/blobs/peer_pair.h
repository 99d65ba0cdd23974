// An owner and a receiver in one process, for tests of what runs between two devices: each
// side has a file-system blob store in a folder of its own and a peer endpoint, either on QUIC
// over loopback or on an in-memory network. The pair only starts and ends them; the test adds
// routers, dials and serving. Made and ended on the test's thread, outside the runtime.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blobs/store/fs/store.h"
#include "platform/peer/memory.h"
#include "platform/peer/peer.h"
#include "platform/runtime/runtime.h"
#include "tests/support/temp_dir.h"

namespace brennoak::testing {

enum class PeerNetwork { LoopbackQuic, Memory };
// "LoopbackQuic" or "Memory", for the names of parameterised tests.
std::string to_string(PeerNetwork network);

class PeerSide {
 public:
  peer::Endpoint endpoint;
  // The store's folder (blobs.db, data, temp).
  std::filesystem::path root;
  blobs::api::Store store() const { return fs_->client(); }

 private:
  friend class PeerPair;
  std::optional<blobs::fs::FsStore> fs_;
};

class PeerPair {
 public:
  // Binds both endpoints, accepting `alpns`, and loads both stores, on `rt`. The error says
  // what failed (for QUIC, a machine without loopback UDP: a reason to skip).
  static std::expected<std::unique_ptr<PeerPair>, std::string> start(
      runtime::Runtime& rt, PeerNetwork network, std::vector<std::string> alpns);
  // Closes both endpoints and waits until both stores have stopped; every store handle the
  // test took must be gone by then.
  ~PeerPair();
  PeerPair(const PeerPair&) = delete;
  PeerPair& operator=(const PeerPair&) = delete;

  PeerSide& owner() { return owner_; }
  PeerSide& receiver() { return receiver_; }
  PeerNetwork network() const { return network_; }
  // The in-memory network, for scripted events; none on QUIC.
  peer::MemNetwork* memory_network() { return memory_ ? &*memory_ : nullptr; }

  // The receiver dials the owner at the owner's addresses of now.
  runtime::Task<peer::Result<peer::Connection>> dial_owner(std::string alpn);

 private:
  PeerPair(runtime::Runtime& rt, PeerNetwork network) : rt_(rt), network_(network) {}
  std::expected<void, std::string> start_side(PeerSide& side, const std::string& name,
                                              const std::vector<std::string>& alpns);

  runtime::Runtime& rt_;
  PeerNetwork network_;
  TempDir dir_;
  std::optional<peer::MemNetwork> memory_;
  PeerSide owner_;
  PeerSide receiver_;
};

}  // namespace brennoak::testing
