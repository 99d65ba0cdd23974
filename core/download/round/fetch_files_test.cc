// Fetching a batch's files: a large file cut short resumes from what its batch store holds.
#include "core/download/round/fetch_files.h"

#include <gtest/gtest.h>

#include "core/download/round/batches.h"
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

// A version of two batches: each batch's store takes the place of the one before it, so the
// round opens one store per batch and "manifest" once at the end (not once between batches),
// every file lands, and only "manifest" stays in the fetcher's folder.
TEST_F(RoundTest, EachBatchOpensOneStoreAndOnlyTheManifestBatchStays) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kBatchMaxFiles + 3; ++i) {
    names.push_back("f/" + std::to_string(i) + ".txt");
    write_file(owned / names.back(), pattern(40 + i % 7, static_cast<std::uint8_t>(i)));
  }
  publish(names);
  first_manifest_hash = manifest_hash;
  auto opened = [&] {
    auto read = [](tp::Batches b) -> Task<std::uint64_t> { co_return (co_await tp::numbered_batch_store(b)).value().opened; };
    return rt->block_on(read(fetcher->batches));
  };
  const std::uint64_t before = opened();
  auto r = round();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(opened() - before, 3u);  // b0, b1, then "manifest"
  for (std::size_t i = 0; i < names.size(); i += 97) EXPECT_EQ(read_file(folder / names[i]), read_file(owned / names[i])) << names[i];
  EXPECT_EQ(store->downloaded_files(vorle_id)->size(), names.size());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path() / "joined")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"manifest"});
  EXPECT_EQ(rt->block_on(tp::open_batch_name(fetcher->batches)), "manifest");
}

}  // namespace
}  // namespace brennoak::core::download
