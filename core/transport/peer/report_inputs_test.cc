/*
 * Runs gather_report_inputs three times against one store, changing the stored state before the
 * third call, to show which values follow the store.
 */
#include <gtest/gtest.h>

#include "core/store/sqlite/store_test_support.h"
#include "core/transport/peer/report_send.h"

namespace brennoak::core::transport::peer {
namespace {

using store::testing::StoreTest;

class ReportInputsTest : public StoreTest {};

TEST_F(ReportInputsTest, CountersRiseByOneAndLeftOutNamesAndTheNameAreRead) {
  ASSERT_TRUE(store_->create_device({std::nullopt, {SecretBackend::Kind::SecretService, {}}, 1}));
  VorleId id = add_joined();
  auto first = gather_report_inputs(*store_, id, 5000);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->everything);
  EXPECT_FALSE(first->name);
  // The time passed in is again 5000, so the rise in the counter does not depend on the clock
  // moving.
  auto second = gather_report_inputs(*store_, id, 5000);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->counter, first->counter + 1);

  // One left-out name is enough to turn everything false.
  ASSERT_TRUE(store_->set_left_out(id, {"Photos"}));
  ASSERT_TRUE(store_->write_receiver_name(std::string("Ana")));
  auto third = gather_report_inputs(*store_, id, 5000);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->everything);
  EXPECT_EQ(third->name, std::optional<std::string>("Ana"));
  EXPECT_EQ(third->counter, second->counter + 1);
}

}  // namespace
}  // namespace brennoak::core::transport::peer
