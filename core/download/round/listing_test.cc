// The listing against owners that lie: an old record, a stranger's signature, paths that leave
// the folder, damaged manifests, and wrong bytes on the wire.
#include "core/download/round/listing.h"

#include <gtest/gtest.h>

#include "blobs/api/blobs.h"
#include "core/download/round/round_fixture.h"
#include "tests/support/heap_in_use.h"

namespace brennoak::core::download {
namespace {

TEST_F(RoundTest, ARecordOlderThanTheFloorIsRejected) {
  write_file(owned / "a.txt", pattern(5000, 1));
  publish({"a.txt"});
  first_manifest_hash = manifest_hash;
  ManifestRecord higher{vorle_id, 5, manifest_hash};
  ASSERT_TRUE(store->raise_record_floor(higher));
  auto r = round();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<download_error::RecordRejected>()) << r.error().message();
  EXPECT_FALSE(fs::exists(folder / "a.txt"));
}

// An owner that lies: each lie ends the round with the system's own words, raises no floor,
// writes nothing outside the receive folder and places nothing in it; what landed before stays.
TEST_F(RoundTest, ALyingOwnerGetsTheSystemsErrorAndNothingIsPlaced) {
  write_file(owned / "a.txt", pattern(5000, 1));
  publish({"a.txt"});
  first_manifest_hash = manifest_hash;
  ASSERT_TRUE(round());
  write_file(owned / "b.bin", pattern(200'000, 5));
  const std::vector<std::string> names{"a.txt", "b.bin"};
  const SigningKey stranger = new_signing_key();
  auto entry_named = [](std::vector<ManifestEntry>& entries, const std::string& path) -> ManifestEntry& {
    return *std::find_if(entries.begin(), entries.end(), [&](const ManifestEntry& e) { return e.path == path; });
  };
  struct Case {
    const char* name;
    Lies lies;
    std::string message;
    bool listing = true;  // refused with the listing: the floor stays
  };
  auto lie = [](auto change) {
    Lies l;
    change(l);
    return l;
  };
  std::vector<Case> cases;
  cases.push_back({"signed by a stranger", lie([&](Lies& l) { l.signer = &stranger; }),
                   "the owner's manifest record was rejected: manifest record belongs to another vorle"});
  cases.push_back({"seq 1 again with another manifest", lie([](Lies& l) { l.seq = 1; }),
                   "the owner's manifest record was rejected: manifest record 1 names a different manifest than the "
                   "ticket with the same seq"});
  cases.push_back({"a path that climbs out",
                   lie([&](Lies& l) {
                     l.entries = [&](auto& entries) { entry_named(entries, "b.bin").path = "zz/escape.bin"; };
                     l.patch = {{"zz/escape.bin", "../escape.bin"}};
                   }),
                   "invalid path in manifest: ../escape.bin"});
  cases.push_back({"an absolute path",
                   lie([&](Lies& l) {
                     l.entries = [&](auto& entries) { entry_named(entries, "b.bin").path = "ztmp/escape.bin"; };
                     l.patch = {{"ztmp/escape.bin", "/tmp/escape.bin"}};
                   }),
                   "invalid path in manifest: /tmp/escape.bin"});
  cases.push_back({"a manifest that does not decode", lie([](Lies& l) { l.plaintext = std::vector<std::uint8_t>(100, 0xEE); }),
                   "unsupported manifest format version 238"});
  cases.push_back({"a blob longer than announced",
                   lie([&](Lies& l) { l.entries = [&](auto& entries) { entry_named(entries, "b.bin").size = 150'000; }; }),
                   "received data does not match its hash; the owner's copy is damaged", false});
  cases.push_back({"a size that wraps the sums",
                   lie([&](Lies& l) { l.entries = [&](auto& entries) { entry_named(entries, "b.bin").size = UINT64_MAX; }; }),
                   "b.bin: expected 18446744073709551615 bytes, got 200000", false});
  std::uint64_t floor_seq = 1;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish_lying(names, false, {}, c.lies);
    auto r = round();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(fs::exists(folder / "b.bin"));
    EXPECT_FALSE(fs::exists(dir.path() / "escape.bin"));
    EXPECT_FALSE(fs::exists("/tmp/escape.bin"));
    if (c.listing) {
      EXPECT_EQ((*store->record_floor(vorle_id))->seq, floor_seq);
    }
    floor_seq = (*store->record_floor(vorle_id))->seq;
    EXPECT_EQ(read_file(folder / "a.txt"), pattern(5000, 1));
    EXPECT_EQ(store->downloaded_files(vorle_id)->size(), 1u);
    if (fs::exists(folder / ".brennoak-partial")) {
      for (const auto& e : fs::directory_iterator(folder / ".brennoak-partial")) {
        EXPECT_EQ(e.path().extension(), e.path().filename() == ".brennoak-here" ? "" : ".blob") << e.path();
      }
    }
  }
}

// Bytes on the wire that do not match the hash the owner announced, then a manifest announced
// far over the cap. No real owner sends either (it checks what it sends), so a scripted one does,
// on both the record and the blob protocols: each round ends with the system's words at the cost
// of a chunk group or two, places nothing, and what landed before stays recorded.
TEST_F(RoundTest, WrongBytesOnTheWireOrAManifestOverTheCapPlaceNothing) {
  auto blob_of = [&](const std::vector<std::uint8_t>& plain) { return *encipher_bytes(plain, cipher); };
  auto hash_of = [](const std::vector<std::uint8_t>& blob) {
    return blobs::Hash{blake3::hash(std::span<const std::uint8_t>(blob))};
  };
  // The verified stream of the whole blob, its leaves taken from `sent` (the outboard stays true).
  auto stream_of = [](const std::vector<std::uint8_t>& blob, const std::vector<std::uint8_t>& sent) {
    auto tree = verified::hash_and_outboard(blob);
    verified::MemoryReadAt data(sent), outboard(tree.outboard);
    fake_owner::FakeAnswer a;
    a.bytes = *verified::encode_stream(blob.size(), verified::ChunkRanges::all(), data, outboard);
    return a;
  };
  auto manifest_blob = [&](std::vector<ManifestEntry> entries) {
    auto encoded = *encode_manifest(Manifest{"Holiday", false, std::move(entries)});
    return blob_of(encoded);
  };
  auto record_answer = [&](std::uint64_t n, const std::vector<std::uint8_t>& manifest) {
    auto record = encode_manifest_record(sign_manifest_record(signing, n, hash_of(manifest)));
    fake_owner::FakeAnswer a;
    a.bytes = {0};
    a.bytes.insert(a.bytes.end(), record.begin(), record.end());
    return a;
  };
  const auto a_plain = pattern(5000, 1);
  const auto b_plain = pattern(100'000, 5);
  const auto a_blob = blob_of(a_plain);
  const auto b_blob = blob_of(b_plain);
  auto tampered = b_blob;
  tampered[b_blob.size() / 2] ^= 1;
  const ManifestEntry a{"a.txt", a_plain.size(), 1'700'000'000, hash_of(a_blob)};
  const ManifestEntry b{"b.bin", b_plain.size(), 1'700'000'000, hash_of(b_blob)};
  const auto first = manifest_blob({a});
  const auto second = manifest_blob({a, b});

  fake_owner::FakeOwnerOptions o;
  o.alpn = tp::kRecordAlpn;
  // A third version whose manifest the owner says is 1 TiB, all of its first group sound:
  // the parents down the left edge of the tree (their right children made up), then the group.
  const std::uint64_t claimed = 1ull << 40;
  const auto group = pattern(16'384, 9);
  std::vector<blake3::ChainingValue> spine{blake3::chunk_group_cv(group, 0, false)};
  std::vector<blake3::ChainingValue> made_up;
  for (int level = 1; (1ull << level) <= claimed / 16'384; ++level) {
    blake3::ChainingValue right{};
    right.fill(static_cast<std::uint8_t>(level));
    made_up.push_back(right);
    spine.push_back(blake3::parent_cv(spine.back(), right, (1ull << level) == claimed / 16'384));
  }
  std::vector<std::uint8_t> huge_answer;
  for (int i = 0; i < 8; ++i) huge_answer.push_back(static_cast<std::uint8_t>(claimed >> (8 * i)));
  for (std::size_t k = made_up.size(); k-- > 0;) {
    huge_answer.insert(huge_answer.end(), spine[k].begin(), spine[k].end());
    huge_answer.insert(huge_answer.end(), made_up[k].begin(), made_up[k].end());
  }
  huge_answer.insert(huge_answer.end(), group.begin(), group.end());
  auto huge_record = encode_manifest_record(sign_manifest_record(signing, 3, blobs::Hash{spine.back()}));
  fake_owner::FakeAnswer third_record;
  third_record.bytes = {0};
  third_record.bytes.insert(third_record.bytes.end(), huge_record.begin(), huge_record.end());
  fake_owner::FakeAnswer huge;
  huge.bytes = huge_answer;
  o.answers = {record_answer(1, first), record_answer(2, second), third_record};
  o.more = {{blobs::get::kGetAlpn,
             {stream_of(first, first), stream_of(a_blob, a_blob), stream_of(second, second), stream_of(b_blob, tampered),
              huge},
             true}};
  auto owner = fake_owner::FakeOwner::start(*rt, std::move(o));
  ASSERT_TRUE(owner) << owner.error();
  Ticket t;
  t.vorle_id = vorle_id;
  t.node_id.bytes = owner->node_id().bytes;
  t.seq = 1;
  t.manifest_hash = hash_of(first);
  Ipv4Hint hint;
  hint.address = owner->address().address().to_v4().to_bytes();
  hint.port = owner->address().port();
  t.hints = {hint};
  t.vorle_key = vorle_key;
  ticket_given = t;

  auto landed = round();
  ASSERT_TRUE(landed) << landed.error().message();
  ASSERT_EQ(read_file(folder / "a.txt"), a_plain);
  auto r = round();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "received data does not match its hash; the owner's copy is damaged");
  EXPECT_FALSE(fs::exists(folder / "b.bin"));
  EXPECT_EQ(read_file(folder / "a.txt"), a_plain);
  EXPECT_EQ(store->downloaded_files(vorle_id)->size(), 1u);
  EXPECT_EQ(store->joined_vorle(vorle_id).value()->completed->seq, 1u);
  EXPECT_EQ((*store->record_floor(vorle_id))->seq, 2u) << "the listing itself was sound";
  if (fs::exists(folder / ".brennoak-partial")) {
    for (const auto& e : fs::directory_iterator(folder / ".brennoak-partial"))
      EXPECT_EQ(e.path().filename(), ".brennoak-here") << "nothing deciphered from unverified bytes";
  }

  const std::uint64_t before = bytes_under(dir.path() / "joined");
  r = round();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), DownloadError(BlobError(blob_error::TooLarge{claimed, kMaxManifestBlob})).message());
  EXPECT_LT(bytes_under(dir.path() / "joined") - before, 1024u * 1024) << "refused at its first chunk group";
  EXPECT_EQ((*store->record_floor(vorle_id))->seq, 2u) << "an unreadable manifest never becomes the floor";
  rt->block_on(owner->close());
}

// The blobs of the fetcher's "manifest" batch, and its blob files on disk.
struct ManifestBatch {
  std::vector<blobs::Hash> blobs;
  std::size_t files = 0;
};
ManifestBatch manifest_batch(runtime::Runtime& rt, tp::Fetcher& fetcher) {
  return rt.block_on([](tp::Fetcher& f) -> Task<ManifestBatch> {
    ManifestBatch out;
    std::string name(tp::kManifestBatch);
    EXPECT_TRUE(co_await tp::open_batch(f.batches, std::move(name)));
    auto store = co_await tp::batch_store(f.batches);
    EXPECT_TRUE(store);
    if (!store) co_return out;
    auto listing = blobs::api::list_blobs(*store);
    for (;;) {
      auto next = co_await listing.next();
      if (!next || !*next || !**next) break;
      out.blobs.push_back(***next);
    }
    for (const auto& e : fs::directory_iterator(f.batches.folder / tp::kManifestBatch / "data"))
      out.files += e.path().extension() == ".data" ? 1 : 0;
    co_return out;
  }(fetcher));
}

// A follower keeps one manifest, whatever its data folder held before: blobs left by earlier
// versions go at the next round, four versions in turn leave the last one's, and a manifest the
// round refuses is not kept (the one accepted before stays). The manifest, of long names, is
// large enough to be a file of its own in the batch.
TEST_F(RoundTest, TheManifestBatchKeepsOnlyTheManifestOfTheVersionAccepted) {
  std::vector<std::string> names;
  for (int i = 0; i < 120; ++i) {
    names.push_back(std::string(150, static_cast<char>('a' + i % 26)) + "-" + std::to_string(i) + ".txt");
    write_file(owned / names.back(), pattern(10, static_cast<std::uint8_t>(i)));
  }
  // What the batch holds from before: the manifest blobs of versions long gone.
  rt->block_on([](tp::Fetcher& f) -> Task<void> {
    auto store = co_await tp::batch_store(f.batches);
    for (std::size_t n : {40'000u, 300u}) {
      blobs::api::AddBytesOptions add;
      add.data = blobs::Bytes(pattern(n, 9));
      EXPECT_TRUE(co_await blobs::api::add_bytes(*store, std::move(add)).temp_tag());
    }
  }(*fetcher));
  ASSERT_EQ(manifest_batch(*rt, *fetcher).blobs.size(), 2u);

  for (int version = 1; version <= 4; ++version) {
    SCOPED_TRACE(version);
    write_file(owned / names[0], pattern(20, static_cast<std::uint8_t>(100 + version)));
    publish(names);
    if (version == 1) first_manifest_hash = manifest_hash;
    auto r = round();
    ASSERT_TRUE(r) << r.error().message();
    auto batch = manifest_batch(*rt, *fetcher);
    EXPECT_EQ(batch.blobs, std::vector<blobs::Hash>{manifest_hash});
    EXPECT_EQ(batch.files, 1u);
  }
  EXPECT_EQ(read_file(folder / names[0]), pattern(20, 104));

  const blobs::Hash accepted = manifest_hash;
  Lies garbage;
  garbage.plaintext = std::vector<std::uint8_t>(30'000, 0xEE);
  publish_lying(names, false, {}, garbage);
  auto refused = round();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsupported manifest format version 238");
  auto batch = manifest_batch(*rt, *fetcher);
  EXPECT_EQ(batch.blobs, std::vector<blobs::Hash>{accepted});
  EXPECT_EQ(batch.files, 1u);
}

// A manifest of long paths, 8 MiB of plaintext: read into one buffer, deciphered where it lies
// and decoded from there, the listing holds at its peak the plaintext and the entries, about 2.5
// times the blob's size here; never the blob beside its plaintext and copies of either (4.5).
TEST_F(RoundTest, ListingALargeManifestHoldsNoSecondCopyOfIt) {
  write_file(owned / "a.txt", pattern(10, 1));
  std::vector<ManifestEntry> many;
  const std::string filler(200 - 6 - 10, 'n');
  for (std::size_t i = 0; i < 35'000; ++i) {
    char head[32], tail[32];
    std::snprintf(head, sizeof head, "f%04zu/", i / 1024);
    std::snprintf(tail, sizeof tail, "%06zu.bin", i);
    many.push_back(ManifestEntry{std::string(head) + filler + tail, 4096 + i, 1'700'000'000, {}});
  }
  const std::size_t plain = encode_manifest(Manifest{"Holiday", false, many})->size();
  const std::size_t blob = *blob_size(*cipher, plain);
  Lies lies;
  lies.entries = [&](std::vector<ManifestEntry>& entries) { entries = std::move(many); };
  publish_lying({"a.txt"}, false, {}, lies);
  first_manifest_hash = manifest_hash;

  const Ticket tk = ticket();
  std::size_t held = 0, listed = 0;
  rt->block_on([&]() -> Task<void> {
    auto c = co_await tp::start_fetcher(*fetcher, tk);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) co_return;
    brennoak::testing::HeapPeak peak;
    auto listing = co_await fetch_listing(*rt, *c, tk, *store, std::nullopt, nullptr);
    held = peak.above_start();
    tp::close_fetch_connection(std::move(*c));
    EXPECT_TRUE(listing) << listing.error().message();
    if (listing) listed = listing->manifest->entries.size();
  }());
  EXPECT_EQ(listed, 35'000u);
  EXPECT_LT(held, 7 * blob / 2) << "held " << held << " bytes at the peak for a blob of " << blob;
}

}  // namespace
}  // namespace brennoak::core::download
