#include "tests/support/blobs/peer_pair.h"

#include <gtest/gtest.h>

#include "blobs/api/blobs.h"
#include "platform/blake3/blake3.h"

namespace brennoak::testing {
namespace {

using runtime::Task;

class PeerPairTest : public ::testing::TestWithParam<PeerNetwork> {};

// The receiver reaches the owner, a stream carries bytes both ways, and the two stores are
// separate stores.
TEST_P(PeerPairTest, TheReceiverReachesTheOwnerAndEachHasItsOwnStore) {
  auto rt = runtime::Runtime::build({.workers = 2, .thread_name = "pair-test", .blocking_threads = 1});
  ASSERT_TRUE(rt);
  {
    auto pair = PeerPair::start(**rt, GetParam(), {"test/echo/1"});
    if (!pair && GetParam() == PeerNetwork::LoopbackQuic) GTEST_SKIP() << pair.error();
    ASSERT_TRUE(pair) << pair.error();
    PeerPair& p = **pair;
    EXPECT_EQ(p.memory_network() != nullptr, GetParam() == PeerNetwork::Memory);
    EXPECT_NE(p.owner().root, p.receiver().root);

    auto echoed = (*rt)->block_on([](PeerPair* p) -> Task<std::string> {
      auto dialled = co_await p->dial_owner("test/echo/1");
      if (!dialled) co_return "dial: " + dialled.error().message();
      auto bi = co_await dialled->open_bi();
      if (!bi) co_return "open: " + bi.error().message();
      std::vector<std::uint8_t> hello(2, 'h');
      hello[1] = 'i';
      if (!co_await bi->send.write_all(hello) || !bi->send.finish()) co_return "write failed";
      auto incoming = co_await p->owner().endpoint.accept();
      if (!incoming) co_return "accept: " + incoming.error().message();
      auto theirs = co_await incoming->accept_bi();
      if (!theirs) co_return "accept_bi: " + theirs.error().message();
      auto got = co_await theirs->recv.read_to_end(64);
      if (!got) co_return "read: " + got.error().message();
      if (!co_await theirs->send.write_all(*got) || !theirs->send.finish()) co_return "echo failed";
      auto back = co_await bi->recv.read_to_end(64);
      if (!back) co_return "read back: " + back.error().message();
      dialled->close(0, "done");
      co_return std::string(back->begin(), back->end());
    }(&p));
    EXPECT_EQ(echoed, "hi");

    const std::vector<std::uint8_t> data(5000, 7);
    const blobs::Hash hash{blake3::hash(data)};
    // (A braced list inside a coroutine trips GCC 12, so the options are made out here.)
    blobs::api::AddBytesOptions options{blobs::Bytes(data)};
    auto statuses = (*rt)->block_on(
        [](blobs::api::Store owner, blobs::api::Store receiver, blobs::api::AddBytesOptions options,
           blobs::Hash hash) -> Task<std::pair<bool, bool>> {
          auto tag = co_await blobs::api::add_bytes(owner, std::move(options)).temp_tag();
          auto mine = co_await blobs::api::blob_status(owner, hash);
          auto theirs = co_await blobs::api::blob_status(receiver, hash);
          co_return std::make_pair(
              tag && mine && std::holds_alternative<blobs::api::BlobComplete>(*mine),
              theirs && std::holds_alternative<blobs::api::BlobNotFound>(*theirs));
        }(p.owner().store(), p.receiver().store(), std::move(options), hash));
    EXPECT_TRUE(statuses.first);
    EXPECT_TRUE(statuses.second);
  }
  (*rt)->shutdown();
}

INSTANTIATE_TEST_SUITE_P(Networks, PeerPairTest,
                         ::testing::Values(PeerNetwork::LoopbackQuic, PeerNetwork::Memory),
                         [](const auto& info) { return to_string(info.param); });

}  // namespace
}  // namespace brennoak::testing
