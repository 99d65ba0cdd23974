#include "tests/support/blobs/peer_pair.h"

#include <gtest/gtest.h>

#include <chrono>

namespace brennoak::testing {

std::string to_string(PeerNetwork network) {
  return network == PeerNetwork::LoopbackQuic ? "LoopbackQuic" : "Memory";
}

std::expected<std::unique_ptr<PeerPair>, std::string> PeerPair::start(
    runtime::Runtime& rt, PeerNetwork network, std::vector<std::string> alpns) {
  std::unique_ptr<PeerPair> pair(new PeerPair(rt, network));
  if (network == PeerNetwork::Memory) pair->memory_.emplace(rt.executor());
  if (auto ok = pair->start_side(pair->owner_, "owner", alpns); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = pair->start_side(pair->receiver_, "receiver", alpns); !ok) {
    return std::unexpected(ok.error());
  }
  return pair;
}

std::expected<void, std::string> PeerPair::start_side(PeerSide& side, const std::string& name,
                                                      const std::vector<std::string>& alpns) {
  peer::BindOptions options(peer::SecretKey::generate());
  options.alpns = alpns;
  options.local_only = true;
  options.bind_v4 = peer::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
  options.bind_v6.reset();
  auto bound = memory_ ? memory_->bind(std::move(options))
                       : peer::Endpoint::bind_now(rt_.executor(), std::move(options));
  if (!bound) return std::unexpected("the " + name + "'s endpoint: " + bound.error().message());
  side.endpoint = *bound;
  side.root = dir_.path() / name;
  // (What block_on answers must be default-constructible.)
  auto loaded = rt_.block_on(
      [](std::filesystem::path root)
          -> runtime::Task<std::optional<std::expected<blobs::fs::FsStore, blobs::IoError>>> {
        co_return co_await blobs::fs::fs_store_load_root(std::move(root));
      }(side.root));
  if (!*loaded) return std::unexpected("the " + name + "'s store: " + loaded->error().message());
  side.fs_.emplace(std::move(**loaded));
  return {};
}

runtime::Task<peer::Result<peer::Connection>> PeerPair::dial_owner(std::string alpn) {
  co_return co_await receiver_.endpoint.connect(owner_.endpoint.addr(), std::move(alpn));
}

PeerPair::~PeerPair() {
  for (PeerSide* side : {&receiver_, &owner_}) {
    if (side->endpoint) {
      auto endpoint = std::move(side->endpoint);
      rt_.block_on(endpoint.close());
    }
    if (side->fs_) {
      auto stopped = side->fs_->stopped();
      side->fs_.reset();
      EXPECT_TRUE(stopped->wait(std::chrono::seconds(30))) << "a store of the pair did not stop";
    }
  }
}

}  // namespace brennoak::testing
