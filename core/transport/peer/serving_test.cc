/*
 * Drives the served set, the demand channel and the served-version watch directly, with no
 * network. Each ServingTest gets a fresh Serving and two in-memory stores; a test inserts stores,
 * marks hashes ready and sets the served hashes, then reads the answer off the variant decide_get
 * returns. A Serve also raises its store's in-flight count for as long as the answer lives, so
 * scopes in these tests matter. The channel and the watch are checked through what their reading
 * ends see.
 */
#include "core/transport/peer/serving.h"

#include <gtest/gtest.h>

#include "blobs/store/mem/mem_store.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core::transport {
namespace {

// Fills the whole hash with one byte, so tests can name distinct blobs by small numbers without
// hashing content.
Hash h(std::uint8_t b) {
  Hash x;
  x.bytes.fill(b);
  return x;
}

struct ServingTest : ::testing::Test {
  std::unique_ptr<runtime::Runtime> rt = *runtime::Runtime::build({.workers = 1, .thread_name = "t", .blocking_threads = 1});
  blobs::api::Store store_a = blobs::store::mem_store_new(*rt);
  blobs::api::Store store_b = blobs::store::mem_store_new(*rt);
  Serving serving;
  // Takes the served set's lock itself, so a caller must not already hold it; a key that is not
  // held makes at() throw.
  std::uint64_t in_flight(StoreKey k) {
    std::lock_guard lock(serving.state->mutex);
    return serving.state->held.at(k).in_flight;
  }
};

TEST_F(ServingTest, GetsAreRefusedHeldOrServedByTheServedSet) {
  served_insert(serving, 1, store_a);
  mark_ready(serving, 1, h(1));
  // Nothing published: refused even though a store has the blob.
  EXPECT_TRUE(std::holds_alternative<blobs::provider::Refuse>(decide_get(serving, h(1), true)));
  set_served_hashes(serving, {h(1), h(2)});
  EXPECT_TRUE(std::holds_alternative<blobs::provider::Refuse>(decide_get(serving, h(3), true)));
  // The same served and ready blob is refused once the request is not for a single blob.
  EXPECT_TRUE(std::holds_alternative<blobs::provider::Refuse>(decide_get(serving, h(1), false)));
  EXPECT_FALSE(serving.state->not_ready_at);
  // h(2) is served but no store has it ready, so the get waits; the hold stamps not_ready_at,
  // which the refusals above left empty.
  EXPECT_TRUE(std::holds_alternative<blobs::provider::Hold>(decide_get(serving, h(2), true)));
  EXPECT_TRUE(serving.state->not_ready_at);
  mark_ready(serving, 1, h(2));
  {
    auto d = decide_get(serving, h(2), true);
    ASSERT_TRUE(std::holds_alternative<blobs::provider::Serve>(d));
    EXPECT_EQ(in_flight(1), 1u);
  }
  // Dropping the answer ends the mark.
  EXPECT_EQ(in_flight(1), 0u);
}

TEST_F(ServingTest, LeavingStoresAreSkippedAndOnlyTheChosenStoreCountsTheRead) {
  served_insert(serving, 1, store_a);
  served_insert(serving, 2, store_b);
  set_served_hashes(serving, {h(1)});
  mark_ready(serving, 1, h(1));
  mark_ready(serving, 2, h(1));
  {
    auto d = decide_get(serving, h(1), true);
    ASSERT_TRUE(std::holds_alternative<blobs::provider::Serve>(d));
    EXPECT_EQ(in_flight(1), 1u);
    EXPECT_EQ(in_flight(2), 0u);
  }
  {
    // The scope ends the lock before decide_get, which takes the same non-recursive mutex.
    std::lock_guard lock(serving.state->mutex);
    serving.state->held.at(1).leaving = true;
    serving.state->held.at(2).leaving = true;
  }
  EXPECT_TRUE(std::holds_alternative<blobs::provider::Hold>(decide_get(serving, h(1), true)));
  // Inserting again under a key starts the store over with nothing ready.
  served_insert(serving, 2, store_b);
  EXPECT_TRUE(std::holds_alternative<blobs::provider::Hold>(decide_get(serving, h(1), true)));
}

TEST(Demand, AskedNotesAreBoundedButClosedAndWithdrawnNeverDropped) {
  auto [tx, rx] = demand_channel();
  // With nobody reading, 1034 asks go in: 1024 stay, 10 are dropped, and the two notes after them
  // still find room.
  for (std::size_t i = 0; i < kMaxWaitingAsked + 10; ++i) tx.put(demand::Asked{true, i, Hash{}});
  tx.put(demand::Closed{7});
  tx.put(demand::Withdrawn{Hash{}, true});
  std::size_t asked = 0, others = 0;
  while (auto note = rx.try_recv()) {
    if (std::holds_alternative<demand::Asked>(*note)) ++asked; else ++others;
  }
  EXPECT_EQ(asked, kMaxWaitingAsked);
  EXPECT_EQ(others, 2u);
  // Once taken, asks are queued again.
  tx.put(demand::Asked{false, 1, Hash{}});
  EXPECT_TRUE(rx.try_recv());
}

TEST_F(ServingTest, WithdrawalTakesTheHashOutAndTellsTheKeeperWhileItListens) {
  auto [tx, rx] = demand_channel();
  served_insert(serving, 5, store_a);
  set_served_hashes(serving, {h(1)});
  mark_ready(serving, 5, h(1));
  WithdrawReady withdraw(serving, 5, tx.weak());
  withdraw(h(1), true);
  EXPECT_TRUE(std::holds_alternative<blobs::provider::Hold>(decide_get(serving, h(1), true)));
  auto note = rx.try_recv();
  ASSERT_TRUE(note);
  EXPECT_EQ(std::get<demand::Withdrawn>(*note), (demand::Withdrawn{h(1), true}));
  // The notice holds the channel weakly: with every sender gone nothing is sent.
  { auto gone = std::move(tx); }
  withdraw(h(1), false);
  EXPECT_FALSE(rx.try_recv());
}

TEST(ServedVersion, SameIdKeepsTheHeldManifestAndWakesNobody) {
  auto [tx, rx] = runtime::watch<std::optional<ServedVersionValue>>(std::nullopt);
  auto first = std::make_shared<const Manifest>(Manifest{"a", false, {}});
  // Equal content in a second object, so the pointer comparisons below show which of the two is
  // held.
  auto again = std::make_shared<const Manifest>(Manifest{"a", false, {}});
  EXPECT_EQ(announce_served_version(tx, first, h(1)), first);
  EXPECT_TRUE(rx.has_changed());
  // Marks the first announcement as seen; otherwise has_changed would stay true because of it and
  // say nothing about the second.
  rx.borrow_and_update();
  EXPECT_EQ(announce_served_version(tx, again, h(1)), first);
  EXPECT_FALSE(rx.has_changed());
  // The id alone decides: the same manifest object that was passed over under h(1) is taken under
  // h(2).
  EXPECT_EQ(announce_served_version(tx, again, h(2)), again);
  EXPECT_TRUE(rx.has_changed());
}

}  // namespace
}  // namespace brennoak::core::transport
