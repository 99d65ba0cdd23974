/*
 * Exercises the file side of the store against real files in a temporary directory, taking blobs
 * through import, placing, reopening and export. Most cases share a path: a source file is opened,
 * gathered and hashed into an entry, and placing then turns that entry into files at owned names
 * or inline state. Progress goes into a recorder, so a test can check which offsets were reported
 * as well as the resulting bytes. Several tests count the files left in the temp folder, since a
 * finished, failed or dropped operation must leave none behind. The sizes are picked around 16384
 * bytes, the largest blob still kept inline here, and around the 1 MiB copy piece.
 */
#include "blobs/store/fs/files/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/blake3/blake3.h"
#include "platform/verified/verified.h"
#include "tests/support/temp_dir.h"

namespace brennoak::blobs::fs {
namespace {
using brennoak::testing::TempDir;

namespace sfs = std::filesystem;

// Repeatable pseudo-random bytes from a linear congruential generator that wraps modulo 2^32. The
// same seed gives the same sequence, so a shorter pattern is a prefix of a longer one and expected
// content can be rebuilt instead of kept. The added 1 keeps the start value nonzero for seed 0,
// which callers do pass: 16384 cast to one byte is 0.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the low bits of such a generator repeat after very short
    // periods.
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return v;
}

// Opening truncates, so a loop can reuse one name for sources of different sizes. The stream
// closes on return, which flushes the bytes before the code under test opens the path.
void write_file(const sfs::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A path that does not exist reads as an empty vector, so absence has to be checked with exists()
// and not by comparing content.
std::vector<std::uint8_t> read_file(const sfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Counts the direct entries of a folder, subfolders included, without descending into them.
std::size_t count_files(const sfs::path& dir) {
  std::size_t n = 0;
  for (auto& e : sfs::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

// Keeps progress items in the order offered. The sink captures this object's address, so the
// recorder must outlive every sink made from it and must not be moved meanwhile. Items pile up
// over all calls that share one recorder; hashing() and copying() each pick their own kind out of
// the mix.
struct Recorder {
  std::vector<api::AddProgressItem> items;
  ProgressSink sink() {
    return ProgressSink{[this](api::AddProgressItem item) -> IoResult<void> {
      items.push_back(std::move(item));
      return {};
    }};
  }
  std::vector<std::uint64_t> hashing() const {
    std::vector<std::uint64_t> v;
    for (auto& i : items)
      if (auto* h = std::get_if<api::OutboardProgress>(&i)) v.push_back(h->offset);
    return v;
  }
  std::vector<std::uint64_t> copying() const {
    std::vector<std::uint64_t> v;
    for (auto& i : items)
      if (auto* h = std::get_if<api::CopyProgress>(&i)) v.push_back(h->offset);
    return v;
  }
};

// Gives each test a fresh store root with default options. The store folders are made before the
// delete set is created from the same paths. As dir is declared first, it is destroyed after
// delete_set.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options = FsStoreOptions::for_root(dir.path());
    ASSERT_TRUE(prepare_store_dirs(options.paths));
    delete_set = DeleteSet::create(options.paths);
  }
  sfs::path file(const std::string& name, std::span<const std::uint8_t> bytes) {
    auto p = dir.path() / name;
    write_file(p, bytes);
    return p;
  }
  // Runs open, gather and hash, passing on the first error, and stops short of placing. A test can
  // therefore inspect the entry, or disturb the owned names, before it calls place_import itself.
  IoResult<ImportEntry> import(const sfs::path& p, api::ImportMode mode, Recorder& rec) {
    auto opened = open_import_path(p.string());
    if (!opened) return std::unexpected(opened.error());
    auto source = gather_path(std::move(*opened), mode, options, rec.sink());
    if (!source) return std::unexpected(source.error());
    return hash_and_outboard(std::move(*source), BlobFormat::Raw, 0, options, rec.sink());
  }

  TempDir dir;
  FsStoreOptions options;
  std::shared_ptr<DeleteSet> delete_set;
};

// Digest of the whole buffer in one call, the reference for hashes that the import builds while
// reading a source front to back.
Hash blake3_of(std::span<const std::uint8_t> bytes) {
  Hash h;
  auto d = blake3::hash(bytes);
  std::copy(d.begin(), d.end(), h.bytes.begin());
  return h;
}

// Sizes at the inline-data limit and at the place where the outboard leaves memory.
TEST_F(FilesTest, CopyImportPlacesEveryBoundaryAsLaidOut) {
  struct Case {
    std::size_t size;
    bool data_inline;
    bool outboard_file;
    std::size_t outboard_len;
  };
  // Outboards take 64 bytes per parent, and n groups of 16384 bytes have n - 1 parents. 16385
  // bytes make 2 groups and 64 bytes; 100000 make 7 groups and 384 bytes. 4210688 is exactly 257
  // groups, so 256 * 64 = 16384 bytes still fit in memory, while one more byte adds a group and
  // 16448 bytes go to a file. Both limits are inclusive.
  const Case cases[] = {
      {0, true, false, 0},         {16384, true, false, 0},        {16385, false, false, 64},
      {100000, false, false, 384}, {4210688, false, false, 16384}, {4210689, false, true, 16448}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto bytes = pattern(c.size, static_cast<std::uint8_t>(c.size));
    auto src = file("src", bytes);
    Recorder rec;
    auto entry = import(src, api::ImportMode::Copy, rec);
    ASSERT_TRUE(entry) << entry.error().message();
    EXPECT_EQ(entry->hash, blake3_of(bytes));
    EXPECT_EQ(entry->outboard.file.has_value(), c.outboard_file);
    // Rounds up to whole groups: 16385 gives (16385 + 16383) / 16384 = 2. An empty blob still
    // counts as one group, which the formula alone would make 0.
    auto expected_groups = c.size == 0 ? 1 : (c.size + 16383) / 16384;
    EXPECT_EQ(rec.hashing().size(), expected_groups);
    auto hash = entry->hash;
    auto placed = place_import(std::move(*entry), options, *delete_set);
    ASSERT_TRUE(placed) << placed.error().message();
    const auto& complete = *placed->state.as_complete();
    auto data_path = blob_file_path(options.paths.data_dir, hash, BlobFileKind::Data);
    auto ob_path = blob_file_path(options.paths.data_dir, hash, BlobFileKind::Outboard);
    if (c.data_inline) {
      EXPECT_TRUE(std::holds_alternative<DataLocation::Inline>(complete.data_location.value));
      EXPECT_FALSE(sfs::exists(data_path));
    } else {
      EXPECT_EQ(complete.data_location, DataLocation::owned(c.size));
      EXPECT_EQ(read_file(data_path), bytes);
    }
    if (c.outboard_file) {
      EXPECT_EQ(complete.outboard_location, OutboardLocation::owned());
      EXPECT_EQ(sfs::file_size(ob_path), c.outboard_len);
    } else if (c.outboard_len == 0) {
      EXPECT_EQ(complete.outboard_location, OutboardLocation::not_needed());
    } else {
      auto* in = std::get_if<OutboardLocation::Inline>(&complete.outboard_location.value);
      ASSERT_NE(in, nullptr);
      EXPECT_EQ(in->bytes.size(), c.outboard_len);
      EXPECT_EQ(in->bytes, verified::hash_and_outboard(bytes).outboard);
      EXPECT_FALSE(sfs::exists(ob_path));
    }
    // Renames have taken the temp files away by now, and inline parts must not leave one behind
    // either.
    EXPECT_EQ(count_files(options.paths.temp_dir), 0u);
    // The whole blob comes back through a verified stream against its hash.
    auto stream = encode_complete(hash, placed->storage, ChunkSet::all());
    ASSERT_TRUE(stream);
    verified::Digest root;
    std::copy(hash.bytes.begin(), hash.bytes.end(), root.begin());
    auto items = verified::decode_stream(root, ChunkSet::all(), *stream);
    ASSERT_TRUE(items) << items.error().message();
    std::vector<std::uint8_t> back;
    for (auto& item : *items)
      if (auto* leaf = std::get_if<verified::LeafItem>(&item))
        back.insert(back.end(), leaf->data.begin(), leaf->data.end());
    EXPECT_EQ(back, bytes);
    // Inline cases have no such files; remove() then just returns false. The descriptors still
    // held in placed stay valid after the unlink.
    sfs::remove(data_path);
    sfs::remove(ob_path);
  }
}

TEST_F(FilesTest, CopyProgressAndReferenceImport) {
  auto bytes = pattern(3 * 1048576 + 5);
  auto src = file("big", bytes);
  Recorder copy;
  auto entry = import(src, api::ImportMode::Copy, copy);
  ASSERT_TRUE(entry);
  auto copying = copy.copying();
  // A clone sends no Copying at all; a chunked copy sends each piece's start.
  if (!copying.empty()) {
    // The size is 3 * 1048576 + 5, so the fourth piece starts at 3145728 and carries the last 5
    // bytes.
    EXPECT_EQ(copying, (std::vector<std::uint64_t>{0, 1048576, 2097152, 3145728}));
  }
  Recorder ref;
  // Same bytes, hence the same hash as the copy above. That first entry is deliberately left
  // unplaced here, as placing it would create the owned data file whose absence is checked below.
  auto referenced = import(src, api::ImportMode::TryReference, ref);
  ASSERT_TRUE(referenced);
  EXPECT_TRUE(ref.copying().empty());
  auto hash = referenced->hash;
  auto placed = place_import(std::move(*referenced), options, *delete_set);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->state.as_complete()->data_location,
            DataLocation::external({src.string()}, bytes.size()));
  EXPECT_FALSE(sfs::exists(blob_file_path(options.paths.data_dir, hash, BlobFileKind::Data)));
  EXPECT_TRUE(sfs::exists(src));
}

TEST_F(FilesTest, PieceCopiesTakeOnePiecePerStepAndStopAtAShortSource) {
  constexpr std::uint64_t M = 1048576;
  struct Case {
    std::uint64_t size;  // what the copy is told
    std::size_t file_len;
    std::vector<std::uint64_t> offsets;  // of the pieces that succeed
    bool fails;
  };
  // The last case claims 2 * M + 7 bytes for a file of M + 3. The piece at 0 succeeds; the piece
  // at M wants a full M bytes, finds 3 and fails, so only offset 0 is recorded. A size of exactly
  // M ends after one piece, with no empty second one.
  const Case cases[] = {{1, 1, {0}, false},
                        {M, M, {0}, false},
                        {2 * M + 7, 2 * M + 7, {0, M, 2 * M}, false},
                        {2 * M + 7, M + 3, {0}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto bytes = pattern(c.file_len, 4);
    auto src = file("piece-src", bytes);
    // PieceCopy keeps bare descriptor numbers and owns neither, so both Fd objects have to stay
    // alive until the loop ends.
    Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    Fd out(
        ::open((dir.path() / "piece-dst").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(in.valid() && out.valid());
    PieceCopy copy(in.get(), out.get(), c.size);
    std::vector<std::uint64_t> offsets;
    std::optional<IoError> error;
    while (!copy.done()) {
      auto step = copy.step();
      if (!step) {
        error = step.error();
        break;
      }
      offsets.push_back(*step);
    }
    EXPECT_EQ(offsets, c.offsets);
    EXPECT_EQ(error.has_value(), c.fails);
    if (error) {
      EXPECT_EQ(error->kind(), IoKind::UnexpectedEof);
    }
    if (!c.fails) {
      EXPECT_EQ(read_file(dir.path() / "piece-dst"), bytes);
    }
  }
}

TEST_F(FilesTest, APathGatheringDroppedBeforeItsEndRemovesItsTempFile) {
  auto src = file("big", pattern(2 * 1048576 + 1, 6));
  // Dropped once before any piece is copied and once with the copy half way.
  for (int pieces : {0, 1}) {
    auto opened = open_import_path(src.string());
    ASSERT_TRUE(opened);
    auto gather = PathGather::start(std::move(*opened), api::ImportMode::Copy, options);
    ASSERT_TRUE(gather);
    // The temp file exists as soon as start() returns, whether the bytes were cloned or are still
    // to be copied.
    EXPECT_EQ(count_files(options.paths.temp_dir), 1u);
    // A cloned file has no pieces to copy.
    if (pieces > 0 && gather->copy()) {
      ASSERT_TRUE(gather->copy()->step());
    }
    { auto gone = std::move(*gather); }
    // Moving empties temp_ in the source, so gone alone owned the file and removed it at the end
    // of its block. The moved-from gather is still alive here and has nothing left to remove.
    EXPECT_EQ(count_files(options.paths.temp_dir), 0u) << pieces;
  }
}

TEST_F(FilesTest, ImportPathTakesOnlyRegularFiles) {
  auto regular = file("regular", pattern(10));
  // Nobody opens this FIFO for writing, so an open that waited for a writer would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  sfs::create_symlink(dir.path() / "fifo", dir.path() / "to-fifo");
  sfs::create_symlink("/dev/zero", dir.path() / "to-zero");
  sfs::create_symlink(dir.path() / "missing", dir.path() / "dangling");
  sfs::create_symlink(regular, dir.path() / "to-regular");
  struct Case {
    std::string path;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"", "path must be absolute"},
      {"a/b", "path must be absolute"},
      {dir.path().string(), "path is not a file or symlink"},
      {(dir.path() / "nothing").string(), "path is not a file or symlink"},
      {(dir.path() / "fifo").string(), "path is not a file or symlink"},
      {(dir.path() / "to-fifo").string(), "path is not a file or symlink"},
      {(dir.path() / "to-zero").string(), "path is not a file or symlink"},
      {(dir.path() / "to-regular").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto opened = open_import_path(c.path);
    if (c.error) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().message(), *c.error);
    } else {
      ASSERT_TRUE(opened);
      // The size is that of the file behind the link, not the length of the link itself.
      EXPECT_EQ(opened->size, 10u);
    }
  }
  // A link whose target is missing is reported as NotFound, unlike a path with nothing at it,
  // which gets the not-a-file message above.
  auto dangling = open_import_path((dir.path() / "dangling").string());
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().kind(), IoKind::NotFound);
}

TEST_F(FilesTest, ByteStreamSpillsPastTheInlineLimit) {
  std::vector<blobs::Bytes> chunks{blobs::Bytes(pattern(10000, 1)), blobs::Bytes(pattern(10000, 2)),
                                   blobs::Bytes(pattern(10000, 3))};
  std::size_t next = 0;
  Recorder rec;
  auto source = gather_chunks(
      [&]() -> IoResult<std::optional<blobs::Bytes>> {
        if (next == chunks.size()) return std::nullopt;
        // Copies the chunk and leaves the vector intact, because its content is compared below and
        // the chunks are streamed a second time.
        return chunks[next++];
      },
      options, rec.sink());
  ASSERT_TRUE(source);
  EXPECT_EQ(source->kind, ImportSource::Kind::TempFile);
  EXPECT_EQ(source->size, 30000u);
  // These are running totals, not piece starts as in a path copy. 10000 is within the limit and
  // reported from memory; the second chunk brings the total to 20000, spills to the file and
  // yields no item; the third reports 30000. Checked before the second run below adds items to the
  // same recorder.
  EXPECT_EQ(rec.copying(), (std::vector<std::uint64_t>{10000, 30000}));
  std::vector<std::uint8_t> all;
  for (auto& c : chunks) all.insert(all.end(), c.data(), c.data() + c.size());
  // The file must also hold the first chunk, which had been waiting in memory when the spill
  // happened.
  EXPECT_EQ(read_file(source->path), all);
  auto entry = hash_and_outboard(std::move(*source), BlobFormat::Raw, 0, options, rec.sink());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->hash, blake3_of(all));

  // A failing stream removes its temp file.
  next = 0;
  auto failed = gather_chunks(
      [&]() -> IoResult<std::optional<blobs::Bytes>> {
        // Fails on the third pull, when 20000 bytes have already forced a temp file, so there is
        // something to clean up.
        if (next == 2) return std::unexpected(IoError::custom(IoKind::UnexpectedEof, "cut"));
        return chunks[next++];
      },
      options, rec.sink());
  ASSERT_FALSE(failed);
  // The first import was never placed and still owns its temp file. Once that is discarded, a
  // remaining file could only come from the failed stream.
  discard_import_files(*entry);
  EXPECT_EQ(count_files(options.paths.temp_dir), 0u);
}

TEST_F(FilesTest, FailedRenameIsAnErrorNotAStaleFile) {
  // Above the inline limit, so that placing really has a data file to rename.
  auto bytes = pattern(20000);
  auto src = file("src", bytes);
  Recorder rec;
  auto entry = import(src, api::ImportMode::Copy, rec);
  ASSERT_TRUE(entry);
  // Whatever stands at the owned name must not be taken for the import: a folder there makes
  // the rename fail.
  auto owned = blob_file_path(options.paths.data_dir, entry->hash, BlobFileKind::Data);
  sfs::create_directories(owned / "x");
  auto placed = place_import(std::move(*entry), options, *delete_set);
  ASSERT_FALSE(placed);
  EXPECT_EQ(count_files(options.paths.temp_dir), 0u);
}

// The order matters: the deletion is recorded first, the import is placed while that batch is
// still open, and only then is the batch applied. If placing left the deletion pending, apply()
// would delete the data file just moved in.
TEST_F(FilesTest, PlacingTakesPendingDeletionsOut) {
  auto bytes = pattern(20000);
  auto src = file("src", bytes);
  Recorder rec;
  auto entry = import(src, api::ImportMode::Copy, rec);
  ASSERT_TRUE(entry);
  auto hash = entry->hash;
  {
    auto guard = delete_set->begin_write();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(guard->add(hash, BlobFileKind::Data));
    ASSERT_TRUE(place_import(std::move(*entry), options, *delete_set));
    guard->apply();
  }
  EXPECT_EQ(read_file(blob_file_path(options.paths.data_dir, hash, BlobFileKind::Data)), bytes);
}

TEST_F(FilesTest, LostFilesOfACompleteEntryAreErrors) {
  // Serves only as a key; no blob is stored under it, so the owned names are empty at first.
  Hash hash = blake3_of(pattern(5));
  auto owned = EntryState::complete(DataLocation::owned(100000), OutboardLocation::owned());
  auto r = open_complete(hash, *owned.as_complete(), options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::NotFound);
  EXPECT_FALSE(sfs::exists(blob_file_path(options.paths.data_dir, hash, BlobFileKind::Data)));
  // A data file shorter than the recorded size is no blob either.
  write_file(blob_file_path(options.paths.data_dir, hash, BlobFileKind::Data), pattern(10));
  // With no outboard needed, the 10 bytes found against the recorded 100000 are the only reason
  // left to fail.
  auto shorter = EntryState::complete(DataLocation::owned(100000), OutboardLocation::not_needed());
  EXPECT_FALSE(open_complete(hash, *shorter.as_complete(), options));
  auto no_path =
      EntryState::complete(DataLocation::external({}, 5), OutboardLocation::not_needed());
  auto e = open_complete(hash, *no_path.as_complete(), options);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "no external data path");
}

TEST_F(FilesTest, ExportWritesOnlyThroughRealFolders) {
  // Larger than the inline limit, so the export reads from the owned data file and not from
  // memory.
  auto bytes = pattern(70000);
  auto src = file("src", bytes);
  Recorder rec;
  auto entry = import(src, api::ImportMode::Copy, rec);
  ASSERT_TRUE(entry);
  auto placed = place_import(std::move(*entry), options, *delete_set);
  ASSERT_TRUE(placed);
  auto none = [](std::uint64_t) -> IoResult<void> { return {}; };

  // Neither out nor deep exists yet, so the export has to create both.
  auto out = dir.path() / "out" / "deep" / "file";
  ASSERT_TRUE(export_to_path(placed->storage, out.string(), none));
  EXPECT_EQ(read_file(out), bytes);

  auto victim = dir.path() / "victim";
  write_file(victim, pattern(3));
  sfs::create_symlink(victim, dir.path() / "link");
  // Here the link is the target itself; the dirlink case below has it as a parent folder. The
  // victim's 3 bytes show that it was not even truncated.
  EXPECT_FALSE(export_to_path(placed->storage, (dir.path() / "link").string(), none));
  EXPECT_EQ(read_file(victim), pattern(3));

  sfs::create_directories(dir.path() / "elsewhere");
  sfs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "dirlink");
  EXPECT_FALSE(export_to_path(placed->storage, (dir.path() / "dirlink" / "f").string(), none));
  EXPECT_FALSE(sfs::exists(dir.path() / "elsewhere" / "f"));

  auto rel = export_to_path(placed->storage, "relative/f", none);
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().message(), "path is not absolute");
}

// Works without the fixture because the preparation of the folders is itself under test.
TEST(StoreDirs, OpeningEmptiesTemp) {
  TempDir dir;
  auto options = FsStoreOptions::for_root(dir.path());
  ASSERT_TRUE(prepare_store_dirs(options.paths));
  // temp_file_name only makes up a name, so the file must be written to stand for a leftover of an
  // earlier run. The second prepare call then plays the reopening of the store.
  write_file(temp_file_name(options.paths), pattern(4));
  EXPECT_NE(temp_file_name(options.paths), temp_file_name(options.paths));
  ASSERT_TRUE(prepare_store_dirs(options.paths));
  EXPECT_EQ(count_files(options.paths.temp_dir), 0u);
  EXPECT_TRUE(sfs::is_directory(options.paths.data_dir));
}

}  // namespace
}  // namespace brennoak::blobs::fs
