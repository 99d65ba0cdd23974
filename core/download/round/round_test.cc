// Download rounds against a real owner over loopback QUIC: what lands, what is kept, refusals,
// stale batches, and stop requests and answers.
#include "core/download/round/round.h"

#include <gtest/gtest.h>

#include "core/download/round/parts.h"
#include "core/download/round/round_fixture.h"

namespace brennoak::core::download {
namespace {

// A home on another disk, reached through a link, and a receive folder that is itself a link:
// what lies above the folder is the user's, so files of every size land in it.
TEST_F(RoundTest, AFolderReachedThroughLinksTakesFilesOfEverySize) {
  const fs::path disk = dir.path() / "other-disk";
  fs::create_directories(disk / "home" / "Downloads");
  fs::create_directory_symlink(disk / "home", dir.path() / "home");
  fs::create_directory_symlink(dir.path() / "home" / "Downloads", disk / "home" / "Received");
  folder = dir.path() / "home" / "Received";
  write_file(owned / "small.txt", pattern(5000, 1));
  write_file(owned / "sub" / "big.bin", pattern(300'000, 2));
  std::vector<std::string> names{"small.txt", "sub/big.bin"};
  publish(names);
  first_manifest_hash = manifest_hash;
  auto r = round();
  ASSERT_TRUE(r) << r.error().message();
  auto* done = std::get_if<VersionDone>(&*r);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->recorded_complete);
  for (const auto& n : names) EXPECT_EQ(read_file(disk / "home" / "Downloads" / n), read_file(owned / n)) << n;
  EXPECT_FALSE(fs::exists(folder / ".brennoak-partial"));
}

// The case test asks the disk: into an empty folder on a case-sensitive disk, three spellings
// land under their own names, as the preview of that folder says.
TEST_F(RoundTest, ThreeSpellingsLandUnderTheirOwnNamesInAnEmptyFolder) {
  std::vector<std::string> names{"README.txt", "Readme.txt", "readme.txt"};
  for (std::size_t i = 0; i < names.size(); ++i) write_file(owned / names[i], pattern(100 + i, static_cast<std::uint8_t>(i)));
  publish(names);
  first_manifest_hash = manifest_hash;
  auto r = round();
  ASSERT_TRUE(r) << r.error().message();
  auto* done = std::get_if<VersionDone>(&*r);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->other_name_files, 0u);
  for (const auto& n : names) EXPECT_EQ(read_file(folder / n), read_file(owned / n)) << n;
}

// A partial folder of the user's (no here mark) holding files under the names of this version's
// blobs: the round adopts it, and its own first fetch of each blob finds none of them in the way.
TEST_F(RoundTest, AnAdoptedPartialFolderIsClearedOfBlobFilesBeforeAnyFetch) {
  write_file(owned / "a.txt", pattern(5000, 1));
  write_file(owned / "sub" / "b.txt", pattern(3000, 2));
  std::vector<std::string> names{"a.txt", "sub/b.txt"};
  publish(names);
  first_manifest_hash = manifest_hash;
  const fs::path partial = folder / ".brennoak-partial";
  for (const auto& n : names) {
    auto hashed = hash_file(n, owned / n, cipher, nullptr, cache / "outboards");
    ASSERT_TRUE(hashed);
    for (const char* ext : {".blob", ".plain"}) write_file(partial / (blob_hex(hashed->entry.blob_hash) + ext), {'x'});
  }
  auto r = round();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(std::get_if<VersionDone>(&*r));
  for (const auto& n : names) EXPECT_EQ(read_file(folder / n), read_file(owned / n)) << n;
  EXPECT_FALSE(fs::exists(partial));
}

TEST_F(RoundTest, ATreeLandsByteForByteAndARejoinFetchesNothing) {
  write_file(owned / "a.txt", pattern(5000, 1));
  write_file(owned / "sub" / "big.bin", pattern(300'000, 2));
  write_file(owned / "sub" / "deeper" / "c.txt", pattern(1, 3));
  write_file(owned / "empty", {});
  write_file(owned / "twin.txt", pattern(5000, 1));  // the same content as a.txt
  std::vector<std::string> names{"a.txt", "sub/big.bin", "sub/deeper/c.txt", "empty", "twin.txt"};
  publish(names);
  first_manifest_hash = manifest_hash;

  auto r = round();
  ASSERT_TRUE(r) << r.error().message();
  auto* done = std::get_if<VersionDone>(&*r);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->seq, 1u);
  EXPECT_EQ(done->files, 5u);
  EXPECT_EQ(done->bytes, 310'001u);
  EXPECT_EQ(done->in_place, 0u);
  EXPECT_EQ(done->kept, 0u);
  EXPECT_TRUE(done->recorded_complete);
  for (const auto& n : names) EXPECT_EQ(read_file(folder / n), read_file(owned / n)) << n;
  EXPECT_FALSE(fs::exists(folder / ".brennoak-partial"));
  auto joined = *store->joined_vorle(vorle_id);
  ASSERT_TRUE(joined && joined->completed);
  EXPECT_EQ(joined->completed->seq, 1u);
  EXPECT_EQ(joined->completed->manifest_hash, manifest_hash);
  EXPECT_EQ(joined->name, "Holiday");
  EXPECT_EQ(store->downloaded_files(vorle_id)->size(), 5u);
  EXPECT_EQ((*store->record_floor(vorle_id))->seq, 1u);
  const auto first_received = received->load();
  EXPECT_GE(first_received, 305'001u);  // twin.txt came from the batch store

  // A rejoin: every file is in place, no blob is fetched.
  r = round();
  ASSERT_TRUE(r) << r.error().message();
  done = std::get_if<VersionDone>(&*r);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->in_place, 5u);
  EXPECT_TRUE(done->recorded_complete);
  EXPECT_EQ(received->load(), first_received);

  // The owner changes a file: the next version brings it, and only it.
  write_file(owned / "sub" / "deeper" / "c.txt", pattern(70'000, 9));
  publish(names);
  r = round();
  ASSERT_TRUE(r) << r.error().message();
  done = std::get_if<VersionDone>(&*r);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->seq, 2u);
  EXPECT_EQ(done->in_place, 4u);
  EXPECT_EQ(read_file(folder / "sub" / "deeper" / "c.txt"), pattern(70'000, 9));
  EXPECT_EQ((*store->joined_vorle(vorle_id))->completed->seq, 2u);
  EXPECT_LT(received->load() - first_received, 100'000u);
}

TEST_F(RoundTest, AUsersFileIsKeptAndThePartialVersionIsNotRecorded) {
  write_file(owned / "a.txt", pattern(5000, 1));
  write_file(owned / "b.txt", pattern(6000, 2));
  publish({"a.txt", "b.txt"}, /*partial=*/true);
  first_manifest_hash = manifest_hash;
  write_file(folder / "b.txt", {'m', 'i', 'n', 'e'});

  auto r = round();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(std::holds_alternative<VersionPartial>(*r));
  EXPECT_EQ(read_file(folder / "a.txt"), pattern(5000, 1));
  EXPECT_EQ(read_file(folder / "b.txt"), (std::vector<std::uint8_t>{'m', 'i', 'n', 'e'}));
  EXPECT_FALSE((*store->joined_vorle(vorle_id))->completed);

  publish({"a.txt", "b.txt"});
  r = round();
  ASSERT_TRUE(r) << r.error().message();
  auto* done = std::get_if<VersionDone>(&*r);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->kept, 1u);
  EXPECT_EQ(done->in_place, 1u);
  EXPECT_FALSE(done->recorded_complete);
  EXPECT_FALSE((*store->joined_vorle(vorle_id))->completed);
  EXPECT_EQ(read_file(folder / "b.txt"), (std::vector<std::uint8_t>{'m', 'i', 'n', 'e'}));
}

TEST_F(RoundTest, ARefusedVersionIsDownloadedOnlyWhenANewerOneIsOffered) {
  write_file(owned / "a.txt", pattern(5000, 1));
  publish({"a.txt"});
  first_manifest_hash = manifest_hash;
  retry.refused.emplace(1, DownloadError(TransportError(transport_error::Refused{})));
  auto r = round();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the owner refused to send this data");
  EXPECT_FALSE(retry.refused);  // taken
  EXPECT_FALSE(fs::exists(folder / "a.txt"));

  publish({"a.txt"});
  retry.refused.emplace(1, DownloadError(TransportError(transport_error::Refused{})));
  r = round();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(current_version, 2u);
  EXPECT_FALSE(retry.refused);
  EXPECT_EQ(read_file(folder / "a.txt"), pattern(5000, 1));
}

TEST_F(RoundTest, StaleBatchesOfEarlierRoundsGoAndOtherNamesStay) {
  write_file(owned / "a.txt", pattern(5000, 1));
  publish({"a.txt"});
  first_manifest_hash = manifest_hash;
  auto batches = dir.path() / "joined";
  fs::create_directories(batches / "b3-fedcba9876543210" / "data");
  fs::create_directories(batches / "with space");
  fs::create_directories(batches / "dot.ted");
  write_file(batches / "notes.txt", {1});
  fs::create_directories(dir.path() / "outside");
  fs::create_directory_symlink(dir.path() / "outside", batches / "b4-0000000000000000");
  auto r = round();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(fs::exists(batches / "b3-fedcba9876543210"));
  EXPECT_TRUE(fs::exists(batches / "with space"));
  EXPECT_TRUE(fs::exists(batches / "dot.ted"));
  EXPECT_TRUE(fs::exists(batches / "notes.txt"));
  EXPECT_TRUE(fs::exists(batches / "manifest"));
  EXPECT_TRUE(fs::exists(dir.path() / "outside"));
  // This round's own batch is closed and removed once its files landed.
  for (const auto& e : fs::directory_iterator(batches))
    EXPECT_FALSE(e.path().filename().string().starts_with("b0-")) << e.path();
}

TEST_F(RoundTest, AStopRequestCancelsTheRoundBeforeAnyFileLands) {
  write_file(owned / "a.txt", pattern(5000, 1));
  publish({"a.txt"});
  first_manifest_hash = manifest_hash;
  auto stop = std::make_shared<std::atomic<bool>>(true);
  auto r = round(stop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the download was cancelled; run the same command again to resume");
  EXPECT_FALSE(fs::exists(folder / "a.txt"));
  EXPECT_FALSE((*store->joined_vorle(vorle_id))->completed);
}

TEST_F(RoundTest, AStopAnswerEndsTheRoundWhereItIsAsked) {
  write_file(owned / "a.txt", pattern(5000, 1));
  write_file(owned / "b.txt", pattern(6000, 2));
  publish({"a.txt", "b.txt"});
  first_manifest_hash = manifest_hash;
  // Stop on the first landed file: it stays landed and recorded, and so does every file whose
  // entry step was already running.
  sink = [](const DownloadEvent& e) { return std::holds_alternative<event::FileLanded>(e); };
  auto r = round();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the download was cancelled; run the same command again to resume");
  EXPECT_GE(count(kFileLanded), 1u);
  EXPECT_EQ(store->downloaded_files(vorle_id)->size(), count(kFileLanded));
  EXPECT_FALSE((*store->joined_vorle(vorle_id))->completed);
  // Stop at a file already in place: nothing is fetched.
  sink = nullptr;
  ASSERT_TRUE(round());
  const auto before = received->load();
  sink = [](const DownloadEvent& e) { return std::holds_alternative<event::AlreadyInPlace>(e); };
  r = round();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<download_error::Cancelled>());
  EXPECT_EQ(count(kAlreadyInPlace), 1u);
  EXPECT_EQ(count(kFileFetched), 0u);
  EXPECT_EQ(received->load(), before);
}

}  // namespace
}  // namespace brennoak::core::download
