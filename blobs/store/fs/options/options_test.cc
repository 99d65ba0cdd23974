/*
 * Pins the folders and default limits of the record for_root returns, so a changed path, batching
 * limit, inline limit or collector default fails here until the expected value is changed with it.
 */
#include "blobs/store/fs/options/options.h"

#include <gtest/gtest.h>

namespace brennoak::blobs::fs {
namespace {

TEST(FsStoreOptions, ApplicationRecord) {
  auto o = FsStoreOptions::for_root("/r");
  EXPECT_EQ(o.paths.data_dir, "/r/data");
  EXPECT_EQ(o.paths.temp_dir, "/r/temp");
  EXPECT_EQ(meta_db_path("/r"), "/r/blobs.db");
  EXPECT_EQ(o.txn_limits.max_read_ops, 10000u);
  EXPECT_EQ(o.txn_limits.max_write_ops, 1000u);
  EXPECT_EQ(o.txn_limits.max_read_time, std::chrono::seconds(1));
  EXPECT_EQ(o.txn_limits.max_write_time, std::chrono::milliseconds(500));
  EXPECT_FALSE(o.gc.has_value());
  EXPECT_EQ(o.inline_limits.max_inline_data, 16384u);
  EXPECT_EQ(o.inline_limits.max_inline_outboard, 16384u);
}

}  // namespace
}  // namespace brennoak::blobs::fs
