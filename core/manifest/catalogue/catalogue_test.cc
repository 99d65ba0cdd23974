/*
 * Checks hashing, outboards and catalogue passes by comparing them with values worked out
 * independently in memory: the blob made in one piece by encipher_bytes, its BLAKE3 hash, and an
 * outboard built by a simple recursive tree. Files are written into a temporary folder from a
 * repeatable byte pattern, so a test can make the expected bytes again. The first half calls
 * hash_file directly, with and without a disk turn. The second half drives build_catalogue and
 * update_catalogue, feeding the records of one pass back as the rows of the next.
 */
#include "core/manifest/catalogue/catalogue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "core/blob/stream/stream.h"
#include "core/disk/turns/fake_counters.h"
#include "platform/blake3/blake3.h"
#include "tests/support/temp_dir.h"

namespace brennoak::core {
namespace {

namespace fs = std::filesystem;

CipherKey key_of(std::uint8_t fill) {
  CipherKey k;
  k.fill(fill);
  return k;
}

// Adding i >> 12 shifts the sequence by one with each 4096-byte block: byte 0 is 0 and byte 4096
// is 1. Without it the bytes would repeat every 256, and blocks read in the wrong order could go
// unnoticed.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 13 + (i >> 12));
  return v;
}

// Makes missing parent folders and replaces earlier contents, so tests can reuse one path for
// several sizes.
void write_file(const fs::path& p, std::span<const std::uint8_t> bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// outboards_ is built from tmp_, so tmp_ must stay declared first. The folder is not created here;
// hash_file has to make it when an outboard is due.
class Hashing : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  fs::path outboards_ = tmp_.path() / "cache" / "outboards";
  std::shared_ptr<const Cipher> cipher_ = make_xchacha_cipher(key_of(1), key_of(2));
};

TEST_F(Hashing, BlobHashIsTheHashOfTheBlobAndOutboardsStartAbove16KiB) {
  // Plaintext sizes whose blobs are 37 bytes, exactly 16,384, one byte more, and many groups.
  for (std::size_t size : {0ul, 16384ul - 37, 16384ul - 36, 300000ul}) {
    auto plain = pattern(size);
    auto file = tmp_.path() / ("f" + std::to_string(size));
    write_file(file, plain);
    auto hashed = hash_file("dir/f", file, cipher_, nullptr, outboards_);
    ASSERT_TRUE(hashed) << hashed.error().message();
    auto blob = *encipher_bytes(plain, cipher_);
    EXPECT_EQ(hashed->entry.path, "dir/f");
    EXPECT_EQ(hashed->entry.size, size);
    EXPECT_EQ(hashed->plaintext_hash.bytes, blake3::hash(plain));
    EXPECT_EQ(hashed->entry.blob_hash.bytes, blake3::hash(blob)) << size;
    auto ob = outboard_path(outboards_, hashed->entry.blob_hash);
    // Rounded up: a blob of 16,385 bytes has 2 groups. A tree over n groups has n - 1 parents of
    // two 32-byte values each, so that blob's outboard is 64 bytes.
    std::uint64_t groups = (blob.size() + 16383) / 16384;
    if (blob.size() <= 16384) {
      EXPECT_FALSE(fs::exists(ob)) << size;
    } else {
      ASSERT_TRUE(fs::exists(ob)) << size;
      EXPECT_EQ(fs::file_size(ob), (groups - 1) * 64);
    }
    if (groups == 2) {
      // With two groups the outboard is just the two group values, left then right. The right
      // group starts at BLAKE3 chunk 16, as 16,384 bytes are 16 chunks of 1,024, and neither group
      // is the root.
      auto left = blake3::chunk_group_cv(std::span(blob).first(16384), 0, false);
      auto right = blake3::chunk_group_cv(std::span(blob).subspan(16384), 16, false);
      std::vector<std::uint8_t> want(left.begin(), left.end());
      want.insert(want.end(), right.begin(), right.end());
      EXPECT_EQ(read_file(ob), want);
    }
  }
  // Nothing temporary is left behind.
  for (const auto& e : fs::directory_iterator(outboards_)) {
    EXPECT_TRUE(e.path().filename().native().ends_with(".obao")) << e.path();
  }
}

// The expected blob is two leading bytes and then the plaintext, with nothing added per chunk. At
// 40,002 bytes it is large enough for an outboard, so this also covers hashing when there is no
// folder to write one to.
TEST_F(Hashing, TheNoneCipherAndNoOutboardFolder) {
  auto none = make_none_cipher();
  auto plain = pattern(40000);
  write_file(tmp_.path() / "f", plain);
  auto hashed = hash_file("f", tmp_.path() / "f", none, nullptr, std::nullopt);
  ASSERT_TRUE(hashed);
  std::vector<std::uint8_t> blob{1, 0};
  blob.insert(blob.end(), plain.begin(), plain.end());
  EXPECT_EQ(hashed->entry.blob_hash.bytes, blake3::hash(blob));
}

TEST_F(Hashing, AnIdenticalOutboardInPlaceIsLeftUntouched) {
  write_file(tmp_.path() / "f", pattern(100000));
  auto first = hash_file("f", tmp_.path() / "f", cipher_, nullptr, outboards_);
  ASSERT_TRUE(first);
  auto ob = outboard_path(outboards_, first->entry.blob_hash);
  struct stat before{};
  ASSERT_EQ(::stat(ob.c_str(), &before), 0);
  ASSERT_TRUE(hash_file("f", tmp_.path() / "f", cipher_, nullptr, outboards_));
  struct stat after{};
  ASSERT_EQ(::stat(ob.c_str(), &after), 0);
  // The same inode means the file was not replaced by a new one with equal contents; the count
  // below shows that no second file was left beside it.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(std::distance(fs::directory_iterator(outboards_), fs::directory_iterator()), 1);
}

// A file is read twice for one hash, so 70,000 bytes show up as 140,000 in the turn's record,
// while only one reading is counted.
TEST_F(Hashing, ReadUnderATurnStopsAtTheSizeWhenOpened) {
  auto clock = std::make_shared<disk::ManualTurnClock>();
  auto turns = disk::new_disk_turns(clock, std::make_shared<disk::FakeDiskCounters>());
  disk::ScanTurns scan(turns, nullptr, 0);
  write_file(tmp_.path() / "f", pattern(70000));
  auto& turn = disk::enter_disk(scan, disk::DiskKey::device(1));
  auto hashed = hash_file("f", tmp_.path() / "f", cipher_, &turn, outboards_);
  ASSERT_TRUE(hashed);
  EXPECT_EQ(turn.record().files, 1u);
  EXPECT_EQ(turn.record().all_bytes, 140000u);     // both readings
  EXPECT_EQ(turn.record().counted_bytes, 70000u);  // the second one is not counted
  EXPECT_EQ(hashed->entry.blob_hash.bytes, blake3::hash(*encipher_bytes(pattern(70000), cipher_)));
}

// Small files (one chunk, no outboard) keep both readings in memory: the same counts and hashes.
TEST_F(Hashing, SmallFilesReadUnderATurnCountAndHashAsTheStreamingPath) {
  for (std::size_t size : {0ul, 1ul, 4096ul, 16384ul - 37}) {
    SCOPED_TRACE(size);
    // New turns for each size, so the record starts from zero and the counts belong to this one
    // file.
    auto turns = disk::new_disk_turns(std::make_shared<disk::ManualTurnClock>(),
                                      std::make_shared<disk::FakeDiskCounters>());
    disk::ScanTurns scan(turns, nullptr, 0);
    write_file(tmp_.path() / "f", pattern(size));
    auto& turn = disk::enter_disk(scan, disk::DiskKey::device(1));
    auto hashed = hash_file("f", tmp_.path() / "f", cipher_, &turn, outboards_);
    ASSERT_TRUE(hashed) << hashed.error().message();
    EXPECT_EQ(turn.record().files, size == 0 ? 0u : 1u);  // an empty file is never read
    EXPECT_EQ(turn.record().all_bytes, 2 * size);
    EXPECT_EQ(turn.record().counted_bytes, size);
    EXPECT_EQ(hashed->entry.size, size);
    EXPECT_EQ(hashed->plaintext_hash.bytes, blake3::hash(pattern(size)));
    EXPECT_EQ(hashed->entry.blob_hash.bytes, blake3::hash(*encipher_bytes(pattern(size), cipher_)));
  }
}

// The outboard of a blob held in memory: its parents in pre-order, each the two children's values.
blake3::ChainingValue reference_tree(std::span<const std::uint8_t> blob, std::uint64_t first, std::uint64_t n,
                                     bool is_root, std::vector<std::uint8_t>& outboard, std::uint64_t& next) {
  if (n == 1) {
    // The last group may be short, hence the smaller of a full group and what is left.
    auto data = blob.subspan(first * 16384, std::min<std::size_t>(16384, blob.size() - first * 16384));
    return blake3::chunk_group_cv(data, first * 16, is_root);
  }
  // The position is taken before going down, which gives pre-order, although the values are
  // written after both children are known.
  std::uint64_t pos = next++;
  std::uint64_t left_n = blake3::left_leaves(n);
  auto left = reference_tree(blob, first, left_n, false, outboard, next);
  auto right = reference_tree(blob, first + left_n, n - left_n, false, outboard, next);
  std::memcpy(outboard.data() + pos * 64, left.data(), 32);
  std::memcpy(outboard.data() + pos * 64 + 32, right.data(), 32);
  return blake3::parent_cv(left, right, is_root);
}

// Large files are read, sealed and hashed by several threads: the same hashes and outboard as
// the blob made in one piece, for tails of every shape.
TEST_F(Hashing, LargeFilesGiveTheSameBlobHashAndOutboardAsTheWholeBlob) {
  constexpr std::size_t kMiB = 1 << 20;
  // The plaintext size whose blob's last group is short and ends a whole mebibyte segment.
  std::size_t segment_end = 9 * kMiB;
  while (*blob_size(*cipher_, segment_end) > 9 * kMiB) --segment_end;
  while (*blob_size(*cipher_, segment_end) % 16384 == 0) --segment_end;
  // For segment_end the first loop lowers the plaintext size until the blob fits in 9 MiB, and the
  // second goes on until the blob is no longer a whole number of groups. The other sizes end
  // exactly at 8 MiB, just past it, and at uneven places further on; the last repeats the check
  // with the none cipher.
  struct Case {
    std::size_t size;
    bool none;
  } cases[] = {{8 * kMiB, false},       {8 * kMiB + 1, false},  {11 * kMiB + 12345, false},
               {segment_end, false},     {17 * kMiB - 65536, false}, {8 * kMiB + 7, true}};
  for (const auto& c : cases) {
    auto cipher = c.none ? make_none_cipher() : cipher_;
    auto plain = pattern(c.size);
    auto file = tmp_.path() / "large";
    write_file(file, plain);
    auto hashed = hash_file("large", file, cipher, nullptr, outboards_);
    ASSERT_TRUE(hashed) << c.size << ": " << hashed.error().message();
    auto blob = *encipher_bytes(plain, cipher);
    EXPECT_EQ(hashed->entry.size, c.size);
    EXPECT_EQ(hashed->plaintext_hash.bytes, blake3::hash(plain)) << c.size;
    ASSERT_EQ(hashed->entry.blob_hash.bytes, blake3::hash(blob)) << c.size;
    std::uint64_t groups = (blob.size() + 16383) / 16384;
    // Sized in advance because reference_tree writes by position and does not grow the vector.
    std::vector<std::uint8_t> want((groups - 1) * 64);
    std::uint64_t next = 0;
    reference_tree(blob, 0, groups, true, want, next);
    EXPECT_TRUE(read_file(outboard_path(outboards_, hashed->entry.blob_hash)) == want) << c.size;
  }
  for (const auto& e : fs::directory_iterator(outboards_)) {
    EXPECT_TRUE(e.path().filename().native().ends_with(".obao")) << e.path();
  }

  // Under a turn both readings go through it and stop at the size when opened.
  auto turns = disk::new_disk_turns(std::make_shared<disk::ManualTurnClock>(),
                                    std::make_shared<disk::FakeDiskCounters>());
  disk::ScanTurns scan(turns, nullptr, 0);
  auto& turn = disk::enter_disk(scan, disk::DiskKey::device(1));
  write_file(tmp_.path() / "large", pattern(9 * kMiB));
  auto hashed = hash_file("large", tmp_.path() / "large", cipher_, &turn, outboards_);
  ASSERT_TRUE(hashed) << hashed.error().message();
  // Twice the 9 MiB file, once for each reading.
  EXPECT_EQ(turn.record().all_bytes, 18 * kMiB);
  EXPECT_EQ(turn.record().counted_bytes, 9 * kMiB);
  EXPECT_EQ(hashed->entry.blob_hash.bytes, blake3::hash(*encipher_bytes(pattern(9 * kMiB), cipher_)));
}

// A file of more than a turn's bytes is read in batches no larger than the room its turn has left
// (whole blocks, one at least), with groups across batches: the same hashes and outboard.
TEST_F(Hashing, LargeFilesReadUnderATurnInBatchesOfItsRoom) {
  constexpr std::size_t kMiB = 1 << 20;
  auto turns = disk::new_disk_turns(std::make_shared<disk::ManualTurnClock>(),
                                    std::make_shared<disk::FakeDiskCounters>());
  disk::ScanTurns scan(turns, nullptr, 0);
  auto& turn = disk::enter_disk(scan, disk::DiskKey::device(1));
  write_file(tmp_.path() / "small", pattern(5000));
  ASSERT_TRUE(hash_file("small", tmp_.path() / "small", cipher_, &turn, outboards_));
  // Read twice like other files. These 10,000 bytes leave the turn with a room that is not a whole
  // number of mebibytes, so the first batch of the large file has to be rounded down.
  EXPECT_EQ(turn.record().all_bytes, 10000u);
  const auto plain = pattern(66 * kMiB + 12345);
  write_file(tmp_.path() / "large", plain);
  auto hashed = hash_file("large", tmp_.path() / "large", cipher_, &turn, outboards_);
  ASSERT_TRUE(hashed) << hashed.error().message();
  const auto blob = *encipher_bytes(plain, cipher_);
  EXPECT_EQ(hashed->plaintext_hash.bytes, blake3::hash(plain));
  ASSERT_EQ(hashed->entry.blob_hash.bytes, blake3::hash(blob));
  std::uint64_t groups = (blob.size() + 16383) / 16384;
  std::vector<std::uint8_t> want((groups - 1) * 64);
  std::uint64_t next = 0;
  reference_tree(blob, 0, groups, true, want, next);
  EXPECT_TRUE(read_file(outboard_path(outboards_, hashed->entry.blob_hash)) == want);
  // First reading: 63 MiB (the room after the small file), 1 MiB (ending the turn), the rest;
  // second reading: 61 MiB, 1 MiB (ending the turn), the last 4 MiB and 12345 bytes.
  EXPECT_EQ(disk::disk_queue(*turns, disk::DiskKey::device(1))->turn, 3u);
  EXPECT_TRUE(turn.holding());
  // The record begins again with each turn, so it shows just the last batch. That batch belongs to
  // the second reading, hence nothing counted.
  EXPECT_EQ(turn.record().all_bytes, 4 * kMiB + 12345);
  EXPECT_EQ(turn.record().counted_bytes, 0u);
}

// Adds a vorle folder and one set of disk turns that lasts for the whole test, so turns taken by
// different scans and calls add up.
class CatalogueTest : public Hashing {
 protected:
  fs::path own_ = tmp_.path() / "vorle";
  std::shared_ptr<disk::DiskTurns> turns_ =
      disk::new_disk_turns(std::make_shared<disk::ManualTurnClock>(), std::make_shared<disk::FakeDiskCounters>());

  // The limits are far above what these tests write, so one call passes the whole catalogue. A
  // failure is reported here and gives an empty list, which the callers' size checks then catch.
  std::vector<CatalogueRecord> update(Catalogue& c, disk::ScanTurns* scan = nullptr) {
    auto r = update_catalogue(c, cipher_, 256, 256ull << 20, scan);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<CatalogueRecord>{};
  }
  // Summed over the disks met so far. An unchanged sum after a pass shows that no file was read
  // under a turn.
  std::uint64_t turns_taken() {
    std::uint64_t n = 0;
    for (auto& [k, q] : turns_->disks) n += q->turn;
    return n;
  }
};

// Turns the records of one pass into the rows the next one starts from. Unlisted files get no row,
// so a later pass would treat them as new.
std::vector<RecordedFile> rows_of(const std::vector<CatalogueRecord>& records) {
  std::vector<RecordedFile> rows;
  for (const auto& r : records) {
    if (auto* l = std::get_if<CatalogueListed>(&r)) {
      rows.push_back(RecordedFile{l->entry.path, l->size, l->mtime_ns, l->ctime_ns, l->entry.blob_hash, l->plaintext_hash});
    }
  }
  return rows;
}

TEST_F(CatalogueTest, UnchangedFilesAreNeverReadAgain) {
  write_file(own_ / "a.txt", pattern(10));
  write_file(own_ / "b" / "c.bin", pattern(50000));
  // No rows yet, so both files have to be hashed and come back as made.
  auto c = build_catalogue(own_, {}, {}, false);
  ASSERT_TRUE(c);
  c->outboards = outboards_;
  disk::ScanTurns scan(turns_, nullptr, 0);
  auto first = update(*c, &scan);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(std::get<CatalogueListed>(first[0]).made);
  EXPECT_EQ(turns_taken(), 1u);  // both files of one disk in one turn
  // The cursor is at the end of the walk; a further call is allowed and gives nothing.
  EXPECT_TRUE(update(*c, &scan).empty());  // at the end

  auto again = build_catalogue(own_, {}, rows_of(first), false);
  ASSERT_TRUE(again);
  auto second = update(*again, &scan);
  ASSERT_EQ(second.size(), 2u);
  for (const auto& r : second) EXPECT_FALSE(std::get<CatalogueListed>(r).made);
  EXPECT_EQ(turns_taken(), 1u);  // no turn: nothing was read
  EXPECT_EQ(std::get<CatalogueListed>(second[1]).entry, std::get<CatalogueListed>(first[1]).entry);
  // Two entries because `again` was built with rows. The same call on `c`, which was built without
  // any, would give none.
  EXPECT_EQ(entries_of_catalogue(*again).size(), 2u);

  // The rows still match the files, but rehash_all sets them aside and both are hashed anew.
  auto all = build_catalogue(own_, {}, rows_of(first), true);
  for (const auto& r : update(*all, &scan)) EXPECT_TRUE(std::get<CatalogueListed>(r).made);
}

// The walk sees four ordinary files, and the changes come after it and before the files are
// opened. This covers a removed file, a file replaced by a link, and a parent folder replaced by a
// link.
TEST_F(CatalogueTest, GoneOrSwappedFilesAreUnlistedAndOutboardFailuresAreErrors) {
  write_file(own_ / "gone.txt", pattern(10));
  write_file(own_ / "linked.txt", pattern(10));
  write_file(own_ / "sub" / "x.txt", pattern(10));
  write_file(own_ / "z.bin", pattern(50000));
  write_file(tmp_.path() / "secret", pattern(10));
  auto c = build_catalogue(own_, {}, {}, false);
  ASSERT_TRUE(c);
  fs::remove(own_ / "gone.txt");
  fs::rename(own_ / "linked.txt", tmp_.path() / "kept-away");
  fs::create_symlink(tmp_.path() / "secret", own_ / "linked.txt");
  fs::rename(own_ / "sub", tmp_.path() / "sub-away");
  fs::create_directory_symlink(tmp_.path(), own_ / "sub");
  // The outboard folder cannot be made: a file is in its way.
  write_file(tmp_.path() / "blocked", pattern(1));
  // Creating a folder below a regular file fails. Of the four files only z.bin is large enough to
  // need an outboard, so only it can run into this.
  c->outboards = tmp_.path() / "blocked" / "outboards";
  // Three files per call: the first call ends just before z.bin, and the second starts with it.
  auto r = update_catalogue(*c, cipher_, 3, 1 << 30, nullptr);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  for (const auto& rec : *r) EXPECT_TRUE(std::holds_alternative<CatalogueUnlisted>(rec));
  auto failed = update_catalogue(*c, cipher_, 3, 1 << 30, nullptr);
  ASSERT_FALSE(failed);  // not Unlisted: the file is there, its outboard cannot be written
  EXPECT_EQ(failed.error().kind, ManifestError::Kind::Io);
  // Still on z.bin, so another call would try that file again.
  EXPECT_EQ(c->cursor, 3u);
}

// The cursor goes from 0 to 2 by the file limit and from 2 to 4 by the byte limit, where 1,000
// bytes are still below 1,500 and the second file ends the call. A limit of 0 moves nothing.
TEST_F(CatalogueTest, LimitsOfOneCall) {
  for (int i = 0; i < 5; ++i) write_file(own_ / ("f" + std::to_string(i)), pattern(1000));
  auto c = build_catalogue(own_, {}, {}, false);
  ASSERT_TRUE(c);
  EXPECT_TRUE(update_catalogue(*c, cipher_, 0, 100, nullptr)->empty());
  EXPECT_EQ(c->cursor, 0u);
  EXPECT_EQ(update_catalogue(*c, cipher_, 2, 1 << 30, nullptr)->size(), 2u);
  EXPECT_EQ(update_catalogue(*c, cipher_, 100, 1500, nullptr)->size(), 2u);  // 2000 ≥ 1500
  EXPECT_EQ(c->cursor, 4u);
}

// Under a turn, small files are read in order and hashed behind the reads: every call gives the
// records, the stopping place and the turn's counts the file-by-file path gives.
TEST_F(CatalogueTest, SmallFilesHashedBehindTheReadsKeepTheirOrderAndRecords) {
  // One file unchanged since its row, among files of every size around the small ones' limit.
  write_file(own_ / "kept", pattern(3));
  // Built while "kept" is the only file, so the rows hold that one alone and all files written
  // below are new.
  auto kept_catalogue = build_catalogue(own_, {}, {}, false);
  ASSERT_TRUE(kept_catalogue);
  const auto kept = rows_of(update(*kept_catalogue));
  const std::size_t largest_small = 16384 - 37;  // the largest plaintext whose blob needs no outboard
  const std::size_t sizes[] = {0, 1, 4096, largest_small, largest_small + 1, 50000, 70000, 100};
  std::uint64_t total = 0, read_files = 0;
  for (int i = 0; i < 60; ++i) {
    // Sizes repeat every eight files, but those near 4,096 get the index added: 4,098 for file 2,
    // 4,106 for file 10. This gives more lengths below the small files' limit.
    const std::size_t size = sizes[i % 8] + (i % 8 == 2 ? static_cast<std::size_t>(i) : 0);
    auto bytes = pattern(size + 1);
    bytes.erase(bytes.begin());  // no two alike
    bytes.resize(size);
    // Twenty files to a folder. Counting from 100 keeps the numbers at three digits, so name order
    // is number order.
    write_file(own_ / ("d" + std::to_string(i / 20)) / ("f" + std::to_string(100 + i)), bytes);
    total += size;
    if (size != 0) ++read_files;  // an empty file is never read
  }

  // Two catalogues of the same files and rows. `plain` runs without a scan and hashes file by
  // file, while `batched` runs with one and so hashes its small files behind the reads.
  auto plain = build_catalogue(own_, {}, kept, false);
  auto batched = build_catalogue(own_, {}, kept, false);
  ASSERT_TRUE(plain && batched);
  plain->outboards = batched->outboards = outboards_;
  disk::ScanTurns scan(turns_, nullptr, 0);
  std::uint64_t files_in_turns = 0, all = 0, counted = 0;
  // Calls stopping at 23 files or after 30,000 bytes, whichever comes first.
  while (plain->cursor < plain->walk.files.size()) {
    // In name order the first sizes are 0, 1, 4,098, 16,347 and 16,348, together 36,794, so the
    // byte limit ends such a call at the fifth file. Runs of smaller files reach other stopping
    // places.
    auto want = update_catalogue(*plain, cipher_, 23, 30000, nullptr);
    auto got = update_catalogue(*batched, cipher_, 23, 30000, &scan);
    ASSERT_TRUE(want && got);
    ASSERT_EQ(batched->cursor, plain->cursor);
    ASSERT_EQ(got->size(), want->size());
    for (std::size_t i = 0; i < want->size(); ++i) {
      auto& w = std::get<CatalogueListed>((*want)[i]);
      // std::get throws for an unlisted record, so this also checks that both paths listed the
      // file.
      auto& g = std::get<CatalogueListed>((*got)[i]);
      EXPECT_EQ(g.entry, w.entry);
      EXPECT_EQ(g.plaintext_hash, w.plaintext_hash) << w.entry.path;
      EXPECT_EQ(std::tie(g.size, g.mtime_ns, g.ctime_ns, g.made), std::tie(w.size, w.mtime_ns, w.ctime_ns, w.made));
      auto bytes = read_file(own_ / w.entry.path);
      // Checked against the file's own bytes as well, since the two paths could agree on a wrong
      // hash.
      EXPECT_EQ(g.entry.blob_hash.bytes, blake3::hash(*encipher_bytes(bytes, cipher_))) << w.entry.path;
    }
    // Summed after every call, which relies on a new turn beginning a record of its own.
    for (auto& [key, turn] : scan.held) {
      files_in_turns += turn->record().files;
      all += turn->record().all_bytes;
      counted += turn->record().counted_bytes;
    }
  }
  // "kept" is not part of the total: its row still matches, so neither path reads it.
  EXPECT_EQ(counted, total);
  EXPECT_EQ(all, 2 * total);
  EXPECT_EQ(files_in_turns, read_files);
}

// A cipher refusing to seal one plaintext: a small file's failure found behind the reads.
class RefusingCipher final : public Cipher {
 public:
  RefusingCipher(std::shared_ptr<const Cipher> inner, std::size_t refused) : inner_(std::move(inner)), refused_(refused) {}
  CipherId cipher_id() const override { return inner_->cipher_id(); }
  std::size_t nonce_prefix_len() const override { return inner_->nonce_prefix_len(); }
  std::size_t tag_len() const override { return inner_->tag_len(); }
  std::vector<std::uint8_t> nonce_prefix(const blobs::Hash& h) const override { return inner_->nonce_prefix(h); }
  std::expected<std::vector<std::uint8_t>, BlobError> seal_chunk(const BlobHeader& h, std::uint32_t i, bool last,
                                                                 std::span<const std::uint8_t> p) const override {
    if (p.size() == refused_) return std::unexpected(blob_error::Authentication{i});
    return inner_->seal_chunk(h, i, last, p);
  }
  std::expected<void, BlobError> seal_chunk_into(const BlobHeader& h, std::uint32_t i, bool last,
                                                 std::span<const std::uint8_t> p,
                                                 std::span<std::uint8_t> out) const override {
    if (p.size() == refused_) return std::unexpected(blob_error::Authentication{i});
    return inner_->seal_chunk_into(h, i, last, p, out);
  }
  std::expected<std::vector<std::uint8_t>, BlobError> open_chunk(const BlobHeader& h, std::uint32_t i, bool last,
                                                                 std::span<const std::uint8_t> s) const override {
    return inner_->open_chunk(h, i, last, s);
  }

 private:
  std::shared_ptr<const Cipher> inner_;
  std::size_t refused_;
};

// The first failure in walk order ends the call, also when a later file fails while the earlier
// one is still being hashed; the cursor stays on the failed file.
TEST_F(CatalogueTest, AnEarlierSmallFileFailureComesBeforeALaterError) {
  // Files a0 to a4 have 100 to 104 bytes, so refusing 102 fails a2, at index 2. In the first case
  // "b" succeeds and the failure turns up when the small files are finished. In the second "b"
  // fails in the reading loop, and a2's failure must still be the one reported.
  struct Case {
    const char* name;
    bool later_fails;  // a large file after it cannot have its outboard written
  } cases[] = {{"alone", false}, {"before a later error", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Clears the folder of the case before, so both walks see the same six files.
    fs::remove_all(own_);
    for (int i = 0; i < 5; ++i) write_file(own_ / ("a" + std::to_string(i)), pattern(100 + static_cast<std::size_t>(i)));
    write_file(own_ / "b", pattern(50000));
    auto c = build_catalogue(own_, {}, {}, false);
    ASSERT_TRUE(c);
    write_file(tmp_.path() / "blocked", pattern(1));
    c->outboards = k.later_fails ? tmp_.path() / "blocked" / "outboards" : outboards_;
    disk::ScanTurns scan(turns_, nullptr, 0);
    auto refusing = std::make_shared<RefusingCipher>(cipher_, 102);
    auto r = update_catalogue(*c, refusing, 256, 1 << 30, &scan);
    ASSERT_FALSE(r);
    // The kind tells the two failures apart: Blob comes from the refused seal, while the blocked
    // outboard folder would give Io.
    EXPECT_EQ(r.error().kind, ManifestError::Kind::Blob) << r.error().message();
    EXPECT_EQ(c->cursor, 2u);
  }
}

// The linked folder does not exist, so its file is known from its row alone and is listed without
// being opened. The row's 5,000,000,000 ns become 5 seconds in the entry.
TEST_F(CatalogueTest, KeptFilesComeFromTheirRows) {
  write_file(own_ / "x", pattern(3));
  RecordedFile row{"Gone/a", 7, 5'000'000'000, 1, blobs::Hash{}, std::nullopt};
  std::vector<LinkedRoot> linked = {{"Gone", tmp_.path() / "missing", true, std::nullopt}};
  auto c = build_catalogue(own_, linked, {row}, false);
  ASSERT_TRUE(c);
  auto r = update(*c);
  ASSERT_EQ(r.size(), 2u);
  auto& kept = std::get<CatalogueListed>(r[0]);
  EXPECT_EQ(kept.entry, (ManifestEntry{"Gone/a", 7, 5, blobs::Hash{}}));
  EXPECT_FALSE(kept.made);
}

// One file for each rule: a kept hash, a stale one, the kept hash in upper case, a name that is no
// hash, and two temporary files of which one is locked.
TEST(RemoveStaleOutboards, KeepsOnlyKeptHashesAndOutboardsBeingWritten) {
  testing::TempDir tmp;
  auto dir = tmp.path() / "outboards";
  EXPECT_TRUE(remove_stale_outboards(dir, {}));  // missing folder
  fs::create_directories(dir);
  blobs::Hash kept;
  // This fill gives hex digits that are letters, so the upper-case name below really differs from
  // the kept one.
  kept.bytes.fill(0xab);
  blobs::Hash stale;
  stale.bytes.fill(0x01);
  auto touch = [&](const std::string& name) { write_file(dir / name, pattern(1)); };
  touch(kept.to_hex() + ".obao");
  touch(stale.to_hex() + ".obao");
  std::string upper = kept.to_hex();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  touch(upper + ".obao");
  touch("abc.obao");
  touch(".0011223344556677.obao.partial");
  touch(".8899aabbccddeeff.obao.partial");
  int writing = ::open((dir / ".8899aabbccddeeff.obao.partial").c_str(), O_RDWR);
  // Stands in for a writer at work. The lock sits on this descriptor, so the clean-up, opening the
  // file for itself, finds it taken even within one process.
  ASSERT_EQ(::flock(writing, LOCK_EX), 0);
  ASSERT_TRUE(remove_stale_outboards(dir, {kept}));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{kept.to_hex() + ".obao", ".8899aabbccddeeff.obao.partial"}));
  ::close(writing);
  // Closing the descriptor let the lock go, so the same file now counts as left over and is
  // removed.
  ASSERT_TRUE(remove_stale_outboards(dir, {kept}));
  EXPECT_FALSE(fs::exists(dir / ".8899aabbccddeeff.obao.partial"));
}

TEST(FilesIdentical, SameBytesOnly) {
  testing::TempDir tmp;
  write_file(tmp.path() / "a", pattern(70000));
  write_file(tmp.path() / "b", pattern(70000));
  write_file(tmp.path() / "c", pattern(70001));
  EXPECT_TRUE(files_identical(tmp.path() / "a", tmp.path() / "b"));
  // The longer file begins with all the bytes of the shorter one, so they differ in length alone;
  // both orders are tried in case one side ends first. A missing file counts as different, not as
  // an error.
  EXPECT_FALSE(files_identical(tmp.path() / "a", tmp.path() / "c"));
  EXPECT_FALSE(files_identical(tmp.path() / "c", tmp.path() / "a"));
  EXPECT_FALSE(files_identical(tmp.path() / "a", tmp.path() / "missing"));
}

}  // namespace
}  // namespace brennoak::core
