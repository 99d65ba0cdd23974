// Fetch batches: their bounds of files and bytes, and their names.
#include "core/download/round/batches.h"

#include <gtest/gtest.h>

#include "core/download/round/test_support.h"

namespace brennoak::core::download {
namespace {

// Each case lists entry sizes and the start index expected of every batch.
TEST(SplitBatches, BoundsOfFilesAndBytes) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  struct Case {
    const char* name;
    std::vector<std::uint64_t> sizes;
    std::vector<std::size_t> starts;
  };
  std::vector<std::uint64_t> many(513, 1);
  // With 600 MiB taken, 424 MiB are left of 1 GiB, so 500 MiB opens a new batch, while 512 after
  // 512 just fits. In the first wrapping case a plain sum would come to 4 and seem to fit.
  std::vector<Case> cases{
      {"none", {}, {}},
      {"512 files", std::vector<std::uint64_t>(512, 1), {0}},
      {"513 files", many, {0, 512}},
      {"600 + 500 MiB", {600 * MiB, 500 * MiB}, {0, 1}},
      {"512 + 512 MiB is exactly 1 GiB", {512 * MiB, 512 * MiB}, {0}},
      {"a large entry stands alone", {10, 3 * 1024 * MiB, 10}, {0, 1, 2}},
      // A sum near the top of u64 must not wrap into "fits".
      {"no wrapping", {UINT64_MAX - 5, 10}, {0, 1}},
      {"no wrapping after a large first entry", {2 * 1024 * MiB, UINT64_MAX}, {0, 1}},
  };
  for (const auto& c : cases) {
    std::vector<ManifestEntry> entries;
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
      entries.push_back(entry_of("f" + std::to_string(i), c.sizes[i], static_cast<std::uint8_t>(i % 250 + 1)));
    auto batches = split_batches(entries, kBatchMaxBytes, kBatchMaxFiles);
    std::vector<std::size_t> starts;
    // Each batch must start where the one before ended, and the last must end at the last entry,
    // so none is skipped or fetched twice.
    std::size_t next = 0;
    for (const auto& b : batches) {
      starts.push_back(b.start);
      EXPECT_EQ(b.start, next) << c.name;
      next = b.end;
    }
    EXPECT_EQ(next, entries.size()) << c.name;
    EXPECT_EQ(starts, c.starts) << c.name;
  }
  std::vector<ManifestEntry> entries;
  for (int i = 0; i < 513; ++i) entries.push_back(entry_of("f", 1, 0x01));
  // Entry 512 is the first of the second batch, so its hash, not that of entry 0, must show in
  // that batch's name.
  entries[512].blob_hash.bytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  auto batches = split_batches(entries, kBatchMaxBytes, kBatchMaxFiles);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].name, "b0-0101010101010101");
  EXPECT_EQ(batches[1].name, "b1-0123456789abcdef");
}

}  // namespace
}  // namespace brennoak::core::download
