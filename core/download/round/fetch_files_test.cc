// Fetching a batch's files: a large file cut short resumes from what its batch store holds.
#include "core/download/round/fetch_files.h"

#include <gtest/gtest.h>

#include "core/download/round/round_fixture.h"

namespace brennoak::core::download {
namespace {

// A large file cut short keeps what arrived in its batch store; the next round says how much is
// there and asks the owner only for the rest.
TEST_F(RoundTest, ALargeFileCutShortResumesFromWhatItsBatchStoreHolds) {
  constexpr std::uint64_t size = 6 * 1024 * 1024;
  write_file(owned / "large.bin", pattern(size, 4));
  publish({"large.bin"});
  first_manifest_hash = manifest_hash;
  sink = [](const DownloadEvent& e) {
    const auto* p = std::get_if<event::FileProgress>(&e);
    return p && p->received > 2 * 1024 * 1024;
  };
  auto r = round();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<download_error::Cancelled>()) << r.error().message();
  const auto first = received->load();
  ASSERT_GT(first, 2u * 1024 * 1024);

  sink = nullptr;
  r = round();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_file(folder / "large.bin"), pattern(size, 4));
  const event::LargeFileStarted* started = nullptr;
  const event::FileFetched* fetched = nullptr;
  for (const auto& e : events) {
    if (auto* p = std::get_if<event::LargeFileStarted>(&e)) started = p;
    if (auto* p = std::get_if<event::FileFetched>(&e)) fetched = p;
  }
  ASSERT_TRUE(started && fetched);
  // What was there: at least what had arrived when the stop was asked (pieces already read may
  // still have been stored after it).
  EXPECT_GE(started->present, 2u * 1024 * 1024);
  EXPECT_LT(started->present, size);
  EXPECT_EQ(fetched->already_local, started->present);
  // The rest, and only the rest (the blob is the file plus its header and tags).
  EXPECT_GT(fetched->received, 0u);
  EXPECT_LE(fetched->received + started->present, size + 65'536);
  EXPECT_EQ(received->load() - first, fetched->received);
}

}  // namespace
}  // namespace brennoak::core::download
