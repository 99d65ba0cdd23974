/*
 * Exercises the on-disk state of a blob that arrives in pieces: its data, outboard, sizes and
 * bitfield files, as open_partial_files opens them and load_partial_entry reads them back. The
 * fixture makes one 100000-byte blob with its outboard, and deliver encodes chosen chunk ranges of
 * it, decodes them against the root and writes the result. Files carry state from step to step, so
 * tests end a storage's scope to stand in for a restart, and delete or overwrite single files to
 * steer the next load into a rebuild. Expected chunk sets follow groups of 16384 bytes, which are
 * 16 chunks of 1024.
 */
#include "blobs/store/fs/files/partial.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "platform/blake3/blake3.h"
#include "platform/io/room.h"
#include "tests/support/temp_dir.h"

namespace brennoak::blobs::fs {
namespace {

namespace sfs = std::filesystem;
using brennoak::testing::TempDir;

// The generator starts from a fixed value and wraps at 32 bits, so a run always yields the same
// bytes, and a shorter pattern is a prefix of a longer one.
std::vector<std::uint8_t> partial_pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = 7;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return v;
}

std::vector<std::uint8_t> read_partial_file(const sfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_partial_file(const sfs::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

class PartialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options = FsStoreOptions::for_root(dir.path());
    ASSERT_TRUE(prepare_store_dirs(options.paths));
    delete_set = DeleteSet::create(options.paths);
    blob = partial_pattern(100000);  // 7 chunk groups, chunks 0..98
    auto ho = verified::hash_and_outboard(blob);
    root = ho.hash;
    outboard = std::move(ho.outboard);
    // The digest is kept in two types: `root` is what streams are verified against, `hash` is what
    // names the files.
    std::copy(root.begin(), root.end(), hash.bytes.begin());
  }
  // Decodes the verified stream of `ranges` and writes it into the storage, merging the bitfield.
  void deliver(PartialFileStorage& storage, const ChunkSet& ranges) {
    // The ASSERT checks here return from this helper only, so after a failure the calling test
    // still runs on.
    verified::MemoryReadAt data(blob), ob(outboard);
    auto stream = verified::encode_stream(blob.size(), ranges, data, ob);
    ASSERT_TRUE(stream);
    auto items = verified::decode_stream(root, ranges, *stream);
    ASSERT_TRUE(items);
    ChunkSet got;
    for (auto& item : *items) {
      if (auto* leaf = std::get_if<verified::LeafItem>(&item)) {
        got |= chunks_of_bytes(leaf->offset, leaf->offset + leaf->data.size());
      }
    }
    // The last chunk proves the size; until then the bitfield's size is what was claimed.
    ASSERT_TRUE(write_verified_items(storage, *items, blob.size()));
    // This merges into the bitfield in memory and comes after the write, so chunks are claimed
    // only once they are in the files. Nothing reaches the bitfield file until
    // sync_and_write_bitfield is called.
    bitfield_update(storage.bitfield, Bitfield::make(got, blob.size()));
  }
  sfs::path path_of(BlobFileKind kind) {
    return blob_file_path(options.paths.data_dir, hash, kind);
  }

  // Declared first and so destroyed last, after the delete set and the options that refer to paths
  // inside it.
  TempDir dir;
  FsStoreOptions options;
  std::shared_ptr<DeleteSet> delete_set;
  std::vector<std::uint8_t> blob, outboard;
  verified::Digest root;
  Hash hash;
};

TEST_F(PartialTest, PiecesAcrossReopensBecomeComplete) {
  {
    auto storage = open_partial_files(hash, options.paths, *delete_set);
    ASSERT_TRUE(storage);
    // Chunks 0 to 31 are the first two whole groups, bytes 0 to 32767, so the piece ends on a
    // group boundary.
    deliver(*storage, ChunkSet::range(0, 32));
    EXPECT_FALSE(storage->bitfield.is_complete());
    ASSERT_TRUE(sync_and_write_bitfield(*storage, path_of(BlobFileKind::Bitfield)));
  }
  Bitfield after_first;
  {
    auto storage = load_partial_entry(hash, options.paths, *delete_set);
    ASSERT_TRUE(storage);
    after_first = storage->bitfield;
    EXPECT_EQ(after_first.ranges, ChunkSet::range(0, 32));
    // Loading consumed the file: a crash now forces a rebuild.
    EXPECT_EQ(sfs::file_size(path_of(BlobFileKind::Bitfield)), 0u);
    deliver(*storage, ChunkSet::from(32));
    ASSERT_TRUE(sync_and_write_bitfield(*storage, path_of(BlobFileKind::Bitfield)));
  }
  // This third opening sees both pieces only if the second session merged its chunks into the
  // loaded bitfield instead of replacing it.
  auto storage = load_partial_entry(hash, options.paths, *delete_set);
  ASSERT_TRUE(storage);
  ASSERT_TRUE(storage->bitfield.is_complete());
  // The storage is moved from here on; later checks go through `complete` or read the files by
  // path.
  auto complete = partial_into_complete(std::move(*storage), options);
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->state.as_complete()->data_location, DataLocation::owned(blob.size()));
  EXPECT_EQ(complete->state.as_complete()->outboard_location,
            OutboardLocation::inline_bytes(outboard));
  auto stream = encode_complete(hash, complete->storage, ChunkSet::all());
  ASSERT_TRUE(stream);
  // Decoding against the root checks each byte and the outboard together, so a wrong inline
  // outboard would fail here even if the data file were right.
  auto items = verified::decode_stream(root, ChunkSet::all(), *stream);
  ASSERT_TRUE(items) << items.error().message();
  EXPECT_EQ(read_partial_file(path_of(BlobFileKind::Data)), blob);
}

TEST_F(PartialTest, BitfieldFileLayoutAndRebuilds) {
  // A 40,000-byte blob with chunks 0 to 15.
  auto example = bitfield_payload(Bitfield::make(ChunkSet::range(0, 16), 40000));
  // The size 40000 is the three bytes c0 b8 02, seven bits in each with the lowest first: 64 + 56
  // * 128 + 2 * 16384. The range's bounds, 0 and 16, follow as one byte each.
  EXPECT_EQ(example, (std::vector<std::uint8_t>{0x03, 0xc0, 0xb8, 0x02, 0x00, 0x10}));

  {
    auto storage = open_partial_files(hash, options.paths, *delete_set);
    ASSERT_TRUE(storage);
    deliver(*storage, ChunkSet::all());
  }
  auto full = Bitfield::make(ChunkSet::all(), blob.size());
  // Puts the payload's own BLAKE3 digest in front of it, so a malformed payload gets past the hash
  // check and is judged by its content.
  auto with_payload = [](std::vector<std::uint8_t> payload) {
    std::vector<std::uint8_t> out(32);
    auto d = blake3::hash(payload);
    std::copy(d.begin(), d.end(), out.begin());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  };
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> file;  // none: no bitfield file
  };
  // Each case has to fail at a different point: no file, an empty one, 20 bytes that cannot hold
  // the 32-byte digest, a digest that does not match the 8 bytes after it, and a matching digest
  // over bounds that repeat 16.
  const Case cases[] = {
      {"missing", std::nullopt},
      {"dirty", std::vector<std::uint8_t>{}},
      {"too short", std::vector<std::uint8_t>(20, 1)},
      {"hash mismatch", std::vector<std::uint8_t>(40, 1)},
      {"not ascending", with_payload({0x03, 0x10, 0x10, 0x10})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sfs::remove(path_of(BlobFileKind::Bitfield));
    if (c.file) write_partial_file(path_of(BlobFileKind::Bitfield), *c.file);
    auto storage = load_partial_entry(hash, options.paths, *delete_set);
    ASSERT_TRUE(storage);
    EXPECT_EQ(storage->bitfield, full);
    // A rebuild must not create a bitfield file that was missing, nor remove one that was there.
    EXPECT_EQ(sfs::exists(path_of(BlobFileKind::Bitfield)), c.file.has_value());
  }

  // One changed byte in the second chunk group leaves exactly chunks 16 to 31 out.
  {
    auto data = read_partial_file(path_of(BlobFileKind::Data));
    // Byte 16484 lies in chunk 16, yet all 16 chunks of its group are lost, because the rebuild
    // can verify no unit smaller than a group.
    data[16384 + 100] ^= 0xff;
    write_partial_file(path_of(BlobFileKind::Data), data);
  }
  sfs::remove(path_of(BlobFileKind::Bitfield));
  auto storage = load_partial_entry(hash, options.paths, *delete_set);
  ASSERT_TRUE(storage);
  EXPECT_EQ(storage->bitfield.ranges, ChunkSet::range(0, 16) | ChunkSet::from(32));

  // An empty sizes file rebuilds to size 0.
  write_partial_file(path_of(BlobFileKind::Sizes), {});
  // The bitfield file is still missing since the removal above, so this load rebuilds as well, now
  // without a slot to take the size from.
  auto empty = load_partial_entry(hash, options.paths, *delete_set);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bitfield.size, 0u);
}

TEST_F(PartialTest, SizesFileAndUnalignedLeaves) {
  auto storage = open_partial_files(hash, options.paths, *delete_set);
  ASSERT_TRUE(storage);
  // Slots are 8 bytes, little-endian. Twelve bytes hold one whole slot, with the value 5, and half
  // of another whose 9 must be ignored; the seven bytes further down hold no whole slot and so
  // answer 0.
  std::vector<std::uint8_t> twelve(12, 0);
  twelve[0] = 5;
  twelve[8] = 9;
  write_partial_file(path_of(BlobFileKind::Sizes), twelve);
  EXPECT_EQ(read_sizes_file(storage->sizes.get()).value(), 5u);
  write_partial_file(path_of(BlobFileKind::Sizes), std::vector<std::uint8_t>(7, 1));
  EXPECT_EQ(read_sizes_file(storage->sizes.get()).value(), 0u);

  std::vector<std::uint8_t> bytes(1024, 1);
  // Offset 1024 is a chunk boundary but no multiple of 16384, so the leaf matches no group and the
  // write has to refuse it.
  std::vector<verified::StreamItem> items{verified::LeafItem{1024, bytes}};
  EXPECT_FALSE(write_verified_items(*storage, items, blob.size()));
}

// The data file takes its room a piece ahead of the leaves written and keeps its size: never past
// the blob's size, and a size a sender announces takes no more room than a piece beyond what it
// sent.
TEST_F(PartialTest, TheDataFileTakesItsRoomAPieceAheadOfItsWrites) {
  {
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const bool takes = io::takes_room_without_writing(folder);
    ::close(folder);
    if (!takes) GTEST_SKIP() << "room is taken ahead only on ext4 and XFS; this temporary folder is on neither";
  }
  constexpr std::uint64_t kMiB = 1 << 20;
  constexpr std::uint64_t kPiece = 64 * kMiB;
  struct Case {
    const char* what;
    std::uint64_t size;    // announced
    std::uint64_t offset;  // of the one leaf written
    std::uint64_t least, most;
  };
  // The lower bound is the smaller of the announced size and the leaf's offset plus one piece: 100
  // + 64 = 164 MiB for the 400 MiB blob, but 120 MiB for the 120 MiB one. The upper bound adds 1
  // MiB of slack for what the file system itself rounds up or needs.
  const Case cases[] = {
      {"a large size announced", std::uint64_t{1} << 40, 0, kPiece, kPiece + kMiB},
      {"a blob shorter than a piece", 3 * kMiB, 0, 3 * kMiB, 3 * kMiB + kMiB},
      {"a leaf far into the blob", 400 * kMiB, 100 * kMiB, 100 * kMiB + kPiece, 100 * kMiB + kPiece + kMiB},
      {"a leaf near the end", 120 * kMiB, 100 * kMiB, 120 * kMiB, 120 * kMiB + kMiB},
  };
  const auto bytes = partial_pattern(verified::kGroupLen);
  std::uint8_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Hash h = hash;
    // A different first byte gives each case its own files, so room taken by one case is not
    // counted in the next.
    h.bytes[0] = ++n;
    auto storage = open_partial_files(h, options.paths, *delete_set);
    ASSERT_TRUE(storage);
    api::BaoLeaf leaf;
    leaf.offset = c.offset;
    leaf.data = blobs::Bytes::copy_from(bytes);
    std::vector<api::BaoContentItem> items{leaf};
    ASSERT_TRUE(write_batch_items(*storage, items, c.size));
    struct stat st {};
    ASSERT_EQ(::fstat(storage->data.get(), &st), 0);
    // The file's length must end at the leaf even though blocks are reserved beyond it; otherwise
    // the reserved room would look like received data.
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), c.offset + bytes.size());
    // st_blocks counts units of 512 bytes, whatever the block size of the file system.
    const auto room = static_cast<std::uint64_t>(st.st_blocks) * 512;
    EXPECT_GE(room, c.least);
    EXPECT_LE(room, c.most);
  }
}

TEST_F(PartialTest, SizeSlotsWaitInMemoryWhileTheFileAnswersTheSameSize) {
  // Leaves stamped as (chunk group, size); after every step the sizes file answers what it
  // would with every slot written, and a flush leaves every slot in place.
  struct Step {
    std::uint64_t group;
    std::uint64_t size;
  };
  // The file answers with its last slot. Slot 0 must be written at once, as an empty file answers
  // 0; groups 1, 2 and 6 repeat 100000 and can wait. Group 7 with 90000 changes the answer and
  // cannot wait, nor can its later return to 100000.
  const std::vector<Step> steps = {
      {0, 100000}, {1, 100000}, {2, 100000}, {6, 100000},  // in order, one gap
      {4, 90000},                                          // below the last slot: no change
      {3, 100000}, {7, 90000},                             // the last slot changes its value
      {5, 90000},  {7, 100000},                            // the last slot rewritten
  };
  std::vector<std::uint8_t> bytes(16384, 3);
  std::map<std::uint64_t, std::uint64_t> model;
  auto slots = [&] {
    // The map is ordered, so its last key is the highest group and sets the length; groups not
    // stamped stay zero.
    std::vector<std::uint8_t> out(8 * (model.rbegin()->first + 1), 0);
    for (auto [g, v] : model) {
      for (int i = 0; i < 8; ++i) out[8 * g + static_cast<std::size_t>(i)] = v >> (8 * i) & 0xff;
    }
    return out;
  };
  {
    auto storage = open_partial_files(hash, options.paths, *delete_set);
    ASSERT_TRUE(storage);
    for (const auto& step : steps) {
      SCOPED_TRACE(step.group);
      std::vector<verified::StreamItem> items{verified::LeafItem{step.group * 16384, bytes}};
      ASSERT_TRUE(write_verified_items(*storage, items, step.size));
      model[step.group] = step.size;
      EXPECT_EQ(read_sizes_file(storage->sizes.get()).value(), model.rbegin()->second);
      // Slots that keep the answer wait: after the first four only slot 0 is on disk.
      if (step.group == 6) {
        EXPECT_EQ(sfs::file_size(path_of(BlobFileKind::Sizes)), 8u);
      }
    }
    // The flush must bring out the waiting slots too, including the 90000 of groups 4 and 5, which
    // the answer alone would never reveal.
    ASSERT_TRUE(sync_and_write_bitfield(*storage, path_of(BlobFileKind::Bitfield)));
    EXPECT_EQ(read_partial_file(path_of(BlobFileKind::Sizes)), slots());
  }

  // Dropped without a flush, as in a crash: a rebuild still reads the size it needs and keeps
  // every chunk that was written.
  for (auto kind : {BlobFileKind::Data, BlobFileKind::Outboard, BlobFileKind::Sizes}) {
    sfs::remove(path_of(kind));
  }
  {
    auto storage = open_partial_files(hash, options.paths, *delete_set);
    ASSERT_TRUE(storage);
    verified::MemoryReadAt data(blob), ob(outboard);
    // The ranges come to chunks 0-31, 48-79, 16-47 and 80-97: out of order, with 16-31 sent twice,
    // and together covering the whole blob. The storage's bitfield is left untouched, so only the
    // files can tell what arrived.
    for (std::uint64_t at : {0ull, 16384ull * 3, 16384ull, 16384ull * 5}) {
      auto ranges = ChunkSet::range(at / 1024, std::min<std::uint64_t>(at / 1024 + 32, 98));
      auto stream = verified::encode_stream(blob.size(), ranges, data, ob);
      ASSERT_TRUE(stream);
      auto items = verified::decode_stream(root, ranges, *stream);
      ASSERT_TRUE(items);
      ASSERT_TRUE(write_verified_items(*storage, *items, blob.size()));
    }
  }
  // The flush earlier in this test left a bitfield file; without this removal the load could use
  // it instead of rebuilding.
  sfs::remove(path_of(BlobFileKind::Bitfield));
  auto storage = load_partial_entry(hash, options.paths, *delete_set);
  ASSERT_TRUE(storage);
  EXPECT_EQ(storage->bitfield, Bitfield::make(ChunkSet::all(), blob.size()));
}

}  // namespace
}  // namespace brennoak::blobs::fs
