/*
 * Publishes small manifests against a state store and cache folder, with a clock set by hand and a
 * publisher that records or refuses. The checks compare the places where a version leaves a trace:
 * the returned value, the LatestVersion, the database row, the manifest file and the publisher's
 * list. The failure tests stop publishing at successive steps and pin what is left behind. The
 * last tests read the file back and serve it as after a restart.
 */
#include "core/share/version.h"

#include <fstream>
#include <iterator>

#include "core/share/latest.h"
#include "core/share/share_test_support.h"
#include "platform/blake3/blake3.h"

namespace brennoak::core::share {
namespace {

using store::testing::hash_of;

// Gives the entries hashes of 1, 2 and so on by position, so equal paths and flag give an equal
// manifest, and thereby the same blob.
Manifest manifest_of(std::vector<std::string> paths, bool partial = false) {
  Manifest m;
  m.name = "Holidays";
  m.partial = partial;
  std::uint8_t fill = 1;
  for (auto& p : paths) m.entries.push_back({p, 10, 100, hash_of(fill++)});
  return m;
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class PublishTest : public testing::ShareTest {
 protected:
  // Holds references to fixture members, so it is good only within the test.
  PublishContext ctx() { return {*publisher_, store_, clock_, key_, cipher_, rt_->blocking_pool()}; }
  std::expected<PublishedVersion, ShareError> publish(Manifest m, LatestVersion& latest,
                                                      std::uint64_t reused = 0) {
    // A named context, because the coroutine keeps only a reference to it; run blocks until the
    // coroutine is done.
    auto c = ctx();
    return run(publish_version(std::move(m), c, latest, reused));
  }
  store::OwnedVorle row() { return **store_->owned_vorle(id_); }
};

TEST_F(PublishTest, NewVersionIsSignedStoredKeptAndHandedOver) {
  LatestVersion latest;
  auto v = publish(manifest_of({"a", "b/c"}), latest, 1);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE(v->new_version);
  // max(0 + 1, now), with the fixture's clock at 1'700'000'000'000.
  EXPECT_EQ(v->seq, 1'700'000'000'000u);
  EXPECT_EQ(v->reused, 1u);
  EXPECT_EQ(v->record.record.vorle_id, id_);
  EXPECT_EQ(v->record.record.manifest_hash, v->manifest_hash);
  EXPECT_EQ(latest.last_signed_seq, v->seq);
  ASSERT_TRUE(latest.latest);
  EXPECT_EQ(*latest.latest, v->record);

  EXPECT_EQ(row().latest_record, v->record);
  EXPECT_FALSE(row().latest_partial);
  const auto kept = file_bytes(cache_ / kLatestManifestName);
  // The kept file is the enciphered blob itself, so its hash is the signed one.
  EXPECT_EQ(blake3::hash(kept), v->manifest_hash.bytes);
  EXPECT_FALSE(std::filesystem::exists(cache_ / kLatestManifestTempName));

  ASSERT_EQ(publisher_->served.size(), 1u);
  EXPECT_EQ(*publisher_->served[0].blob, kept);
  EXPECT_EQ(publisher_->served[0].record, v->record);
  // The same object, not merely an equal one: shared_ptr compares addresses.
  EXPECT_EQ(publisher_->served[0].manifest, v->manifest);

  // The blob opens to the same manifest.
  auto opened = open_manifest_blob(kept, cipher_);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened->manifest, manifest_of({"a", "b/c"}));
}

TEST_F(PublishTest, SameBlobIsServedAgainWithoutSigning) {
  LatestVersion latest;
  auto first = publish(manifest_of({"a"}), latest);
  ASSERT_TRUE(first);
  // Removing the file shows that republishing writes it again; moving the clock on shows that no
  // seq was taken, as a fresh one would be 1'800'000'000'000.
  std::filesystem::remove(cache_ / kLatestManifestName);
  clock_->set(1'800'000'000'000);
  auto again = publish(manifest_of({"a"}), latest);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->new_version);
  EXPECT_EQ(again->seq, first->seq);
  EXPECT_EQ(again->record, first->record);
  EXPECT_EQ(latest.last_signed_seq, first->seq);
  EXPECT_EQ(row().last_signed_seq, first->seq);
  EXPECT_EQ(blake3::hash(file_bytes(cache_ / kLatestManifestName)), first->manifest_hash.bytes);
  ASSERT_EQ(publisher_->served.size(), 2u);
  EXPECT_EQ(publisher_->served[1].record, first->record);

  // Only the partial flag differs: another blob, a new version.
  auto partial = publish(manifest_of({"a"}, true), latest);
  ASSERT_TRUE(partial);
  EXPECT_TRUE(partial->new_version);
  EXPECT_NE(partial->manifest_hash, first->manifest_hash);
  EXPECT_TRUE(row().latest_partial);
}

TEST_F(PublishTest, SeqFollowsTheClockOrCountsUp) {
  struct Case {
    std::uint64_t last;
    std::uint64_t now;
    std::uint64_t want;
  };
  // The wanted value is max(last + 1, min(now, kMaxSignedSeq)). In the second case the clock is
  // behind, so 1'700'000'000'000 + 1 wins; in the last, the cap does.
  const std::vector<Case> cases = {
      {0, 1'700'000'000'000, 1'700'000'000'000},  // clock ahead
      {1'700'000'000'000, 1'600'000'000'000, 1'700'000'000'001},  // clock behind
      {5, 0, 6},  // before 1970 the clock reads 0
      {41, 42, 42},
      {42, 42, 43},
      {kMaxSignedSeq - 1, 0, kMaxSignedSeq},
      {0, ~std::uint64_t{0}, kMaxSignedSeq},  // a clock past what can be stored
  };
  for (const auto& c : cases) {
    auto s = next_seq(c.last, c.now);
    ASSERT_TRUE(s) << c.last;
    EXPECT_EQ(*s, c.want) << c.last << " " << c.now;
  }
  // The limit itself, the value just past it, and the largest of the type, where last + 1 would
  // wrap to 0.
  for (std::uint64_t last : {kMaxSignedSeq, kMaxSignedSeq + 1, ~std::uint64_t{0}}) {
    auto s = next_seq(last, 0);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is<share_error::SeqExhausted>());
    EXPECT_EQ(s.error().message(), "the vorle has signed so many versions that no seq is left");
  }
}

TEST_F(PublishTest, ExhaustedSeqFailsAfterTheFileIsWritten) {
  // No latest record, so the blob counts as new and a seq is needed; the file has been written by
  // then, the store and publisher not reached.
  LatestVersion latest{std::nullopt, kMaxSignedSeq};
  auto v = publish(manifest_of({"a"}), latest);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().is<share_error::SeqExhausted>());
  EXPECT_TRUE(std::filesystem::exists(cache_ / kLatestManifestName));
  EXPECT_TRUE(publisher_->served.empty());
  EXPECT_FALSE(row().latest_record);
}

TEST_F(PublishTest, SeqRaisedElsewhereIsRefusedAndNothingChanges) {
  LatestVersion latest;
  // Another writer stores a higher seq after the pass read the row.
  ASSERT_TRUE(store_->record_signed_version(sign_manifest_record(key_, 1'900'000'000'000, hash_of(9)),
                                            false));
  // The pass still has last 0, so it signs the clock's 1'700'000'000'000, below the stored
  // 1'900'000'000'000. The store refuses it, and latest stays as it was.
  auto v = publish(manifest_of({"a"}), latest);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().is<store::StoreError>()) << v.error().debug();
  EXPECT_FALSE(latest.latest);
  EXPECT_EQ(latest.last_signed_seq, 0u);
  EXPECT_TRUE(publisher_->served.empty());
  EXPECT_EQ(row().last_signed_seq, 1'900'000'000'000u);
}

TEST_F(PublishTest, FailedHandOverKeepsTheRecordAndServesItAgainUnsigned) {
  LatestVersion latest;
  // The refusal comes last, after the record is stored and latest is set.
  publisher_->refuse = TransportError(transport_error::Storage{"no room"});
  auto v = publish(manifest_of({"a"}), latest);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().is<TransportError>());
  ASSERT_TRUE(latest.latest);
  EXPECT_EQ(row().latest_record, latest.latest);

  publisher_->refuse.reset();
  clock_->set(1'800'000'000'000);
  auto again = publish(manifest_of({"a"}), latest);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->new_version);
  EXPECT_EQ(again->record, *latest.latest);
  // Just the second hand-over: a refused one is not recorded.
  ASSERT_EQ(publisher_->served.size(), 1u);
}

class LatestTest : public PublishTest {};

TEST_F(LatestTest, FileCountsOnlyWithTheStoredRecordsHash) {
  const std::vector<std::uint8_t> blob = {1, 2, 3, 4};
  blobs::Hash h;
  h.bytes = blake3::hash(blob);
  ASSERT_TRUE(write_latest_manifest(cache_, blob));
  EXPECT_EQ(read_latest_manifest(cache_, h), blob);
  EXPECT_FALSE(read_latest_manifest(cache_, hash_of(1)));  // stale: another record
  EXPECT_FALSE(read_latest_manifest(cache_ / "missing", h));

  // A write cut short leaves its temporary file, never a half file under the real name.
  std::ofstream(cache_ / kLatestManifestTempName, std::ios::binary) << "half";
  EXPECT_EQ(read_latest_manifest(cache_, h), blob);

  // A folder that cannot take the file: Io on the temporary path.
  auto failed = write_latest_manifest(cache_ / "nope", blob);
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().is<share_error::Io>());
  EXPECT_EQ(failed.error().get<share_error::Io>()->path, cache_ / "nope" / kLatestManifestTempName);
}

TEST_F(LatestTest, ServedAgainAfterARestartOnlyWhenTheFileIsTheStoredVersion) {
  auto serve = [&] {
    return run(serve_latest_version(rt_->blocking_pool(), store_, id_, vorle_key_, *publisher_));
  };
  // Never published: nothing to serve, no file read.
  auto none = serve();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, ServedAgain::NothingToServe);

  LatestVersion latest;
  auto v = publish(manifest_of({"a", "b"}, true), latest);
  ASSERT_TRUE(v);
  // Cleared so that what follows counts only the serving again.
  publisher_->served.clear();

  store::testing::LogCapture logs;
  auto served = serve();
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_EQ(*served, ServedAgain::Served);
  ASSERT_EQ(publisher_->served.size(), 1u);
  EXPECT_EQ(publisher_->served[0].record, v->record);
  // The manifest is rebuilt from the file, so equality is by content here, partial flag included.
  EXPECT_EQ(*publisher_->served[0].manifest, manifest_of({"a", "b"}, true));
  auto lines = logs.with_message("serving the latest version again");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "INFO");

  // A file newer than the stored record (a publish that failed after writing it) is ignored.
  ASSERT_TRUE(write_latest_manifest(cache_, std::vector<std::uint8_t>{9, 9, 9}));
  auto stale = serve();
  ASSERT_TRUE(stale);
  // Three bytes do not hash to the stored manifest hash, so this is no error, just nothing to
  // serve.
  EXPECT_EQ(*stale, ServedAgain::NothingToServe);

  // The mark still names the published version although the file no longer matches.
  auto mark = latest_version_mark(*store_, id_);
  ASSERT_TRUE(mark && mark->latest);
  EXPECT_EQ(mark->latest->seq, v->seq);
  EXPECT_EQ(mark->latest->manifest_hash, v->manifest_hash);
  // A vorle without a row here is an error, unlike an owned one never published.
  auto other = latest_version_mark(*store_, store::testing::new_vorle_id());
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is<share_error::NotOwned>());
}

}  // namespace
}  // namespace brennoak::core::share
