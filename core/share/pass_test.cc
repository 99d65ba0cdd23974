/*
 * Runs whole passes over real files in a test folder, against a real state store and a publisher
 * that keeps what it was handed. Time moves only when a test advances the manual clock, mostly
 * from inside the event sink, which makes deadlines depend on slices and not on the machine. The
 * sink is also where tests change the roots or remove the drive marker in the middle of a pass.
 * SQL triggers provide refused writes and deletes.
 */
#include "core/share/pass.h"

#include <fstream>

#include "core/disk/turns/fake_counters.h"
#include "core/manifest/catalogue/catalogue.h"
#include "core/share/latest.h"
#include "core/share/share_test_support.h"

namespace brennoak::core::share {
namespace {

using namespace std::chrono_literals;

void write_file(const std::filesystem::path& p, std::size_t size, char fill = 'x') {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(size, fill);
}

// Sorted because directory iteration has no fixed order, which would make comparisons with a list
// unreliable.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class PassTest : public testing::ShareTest {
 protected:
  void SetUp() override {
    ShareTest::SetUp();
    turn_clock_ = std::make_shared<disk::ManualTurnClock>();
    turns_ = disk::new_disk_turns(turn_clock_, std::make_shared<disk::FakeDiskCounters>());
  }
  PassContext ctx() {
    return {*publisher_, store_, turns_, clock_, key_, vorle_key_, rt_->blocking_pool()};
  }
  std::expected<PassOutcome, ShareError> pass(std::optional<PartialTimes> partial = std::nullopt,
                                              PassEventSink on_event = [](const PassEvent&) {}) {
    // start_pass takes the context by reference, so it stays in a local until run has finished the
    // task.
    auto c = ctx();
    return run(start_pass(c, partial, false, std::move(on_event)));
  }
  std::vector<store::OwnedFile> rows() { return *store_->list_owned_files(id_); }

  std::shared_ptr<disk::ManualTurnClock> turn_clock_;
  std::shared_ptr<disk::DiskTurns> turns_;
};

// With no files the keep lists are empty, so the row, its outboard, the unfinished outboard and
// the stray file must all go. No partial times are given, so the one empty version served is the
// complete one.
TEST_F(PassTest, EmptyVorlePublishesAnEmptyVersionAndForgetsEverything) {
  ASSERT_TRUE(store_->put_owned_files(
      id_, {store::OwnedFile{"gone.txt", 3, 1, 1, store::testing::hash_of(5), std::nullopt}}));
  const auto outboards = cache_ / "outboards";
  const auto kept_name = outboard_path(outboards, store::testing::hash_of(5)).filename().string();
  for (const auto& n : {kept_name, kept_name + ".partial", std::string("stray")}) {
    std::ofstream(outboards / n) << "o";
  }
  auto outcome = pass();
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->left_out, 0u);
  EXPECT_TRUE(outcome->version.new_version);
  EXPECT_TRUE(outcome->version.manifest->entries.empty());
  EXPECT_FALSE(outcome->version.manifest->partial);
  EXPECT_EQ(outcome->version.manifest->name, "Photos");
  ASSERT_EQ(publisher_->served.size(), 1u);
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(names_in(outboards).empty());
}

TEST_F(PassTest, FilesAreMadeReadyRecordedAndReusedNextTime) {
  write_file(root_ / "small.txt", 100);
  // 40,000 bytes are more than one 16 KiB chunk group and so need an outboard; 100 bytes do not.
  write_file(root_ / "sub" / "big.bin", 40'000, 'b');
  std::ofstream(cache_ / "outboards" / "stray") << "o";
  auto first = pass();
  ASSERT_TRUE(first) << first.error().message();
  const auto& entries = first->version.manifest->entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, "small.txt");
  EXPECT_EQ(entries[1].path, "sub/big.bin");
  EXPECT_EQ(entries[1].size, 40'000u);
  EXPECT_EQ(first->version.reused, 0u);

  auto recorded = rows();
  ASSERT_EQ(recorded.size(), 2u);
  for (const auto& r : recorded) EXPECT_TRUE(r.plaintext_hash) << r.path;
  // Only the big file's blob needs an outboard; nothing else is left in the folder.
  EXPECT_EQ(names_in(cache_ / "outboards"),
            (std::vector<std::string>{
                outboard_path(cache_ / "outboards", entries[1].blob_hash).filename().string()}));

  // Nothing changed: both taken from their records, and the same blob is served unsigned.
  auto second = pass();
  ASSERT_TRUE(second);
  // Both rows still match their files, so nothing is made again and the seq stays. The publisher
  // is nevertheless called a second time.
  EXPECT_EQ(second->version.reused, 2u);
  EXPECT_FALSE(second->version.new_version);
  EXPECT_EQ(second->version.seq, first->version.seq);
  EXPECT_EQ(publisher_->served.size(), 2u);
}

TEST_F(PassTest, PartialVersionsFollowTheirCadence) {
  // Names of equal width, f1000 to f1599, sort in number order, so each slice's content can be
  // worked out: 256, 256 and 88 files.
  for (int i = 0; i < 600; ++i) write_file(root_ / ("f" + std::to_string(1000 + i)), 10);
  std::vector<std::size_t> published_sizes;
  std::vector<std::uint64_t> progress;
  auto on_event = [&](const PassEvent& e) {
    if (auto* p = std::get_if<pass_event::Progress>(&e)) {
      progress.push_back(p->done);
      // The sink runs before the pass looks at its deadline, so the advance counts for the slice
      // just reported: 40 s, 80 s, then 120 s.
      turn_clock_->advance(40s);  // every slice takes 40 s
    }
    if (auto* p = std::get_if<pass_event::Published>(&e)) {
      EXPECT_TRUE(p->version.manifest->partial);
      published_sizes.push_back(p->version.manifest->entries.size());
    }
  };
  // The first deadline is 30 s, met at 40 s. The next is 40 + 180 = 220 s, and the pass ends at
  // 120 s.
  auto outcome = pass(PartialTimes{30s, 180s}, on_event);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{256, 512, 600}));
  // The never-published vorle's empty first version, then one at the first slice past 30 s; the
  // next is not due before 220 s, after the last slice.
  EXPECT_EQ(published_sizes, (std::vector<std::size_t>{0, 256}));
  EXPECT_EQ(outcome->version.manifest->entries.size(), 600u);
  EXPECT_FALSE(outcome->version.manifest->partial);
  // The empty version, the partial one with 256 entries and the complete one, which sends no
  // Published event.
  EXPECT_EQ(publisher_->served.size(), 3u);

  // Without partial times only the complete version is published.
  publisher_->served.clear();
  // A new file makes the manifest differ from the one served before.
  write_file(root_ / "f9999", 10);
  auto plain = pass();
  ASSERT_TRUE(plain);
  EXPECT_EQ(publisher_->served.size(), 1u);
}

// A slice's rows are written while the next slice is read: they still reach the database before
// any version listing them, and a refused write ends the pass with nothing more published.
TEST_F(PassTest, RowsAreStoredBeforeTheVersionsThatListThemAndARefusedWriteEndsThePass) {
  for (int i = 0; i < 600; ++i) write_file(root_ / ("f" + std::to_string(1000 + i)), 10);
  std::vector<std::size_t> rows_at_publish;
  auto on_event = [&](const PassEvent& e) {
    if (std::holds_alternative<pass_event::Progress>(e)) turn_clock_->advance(40s);
    // The empty first version is skipped, as it lists no files whose rows could be missing.
    if (auto* p = std::get_if<pass_event::Published>(&e); p && !p->version.manifest->entries.empty()) {
      rows_at_publish.push_back(rows().size());
    }
  };
  // Deadlines fall at 30 s and, after the publish at 40 s, at 70 s, which the second slice meets
  // at 80 s. The third slice is the last and makes no partial version.
  auto outcome = pass(PartialTimes{30s, 30s}, on_event);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(rows_at_publish, (std::vector<std::size_t>{256, 512}));
  EXPECT_EQ(rows().size(), 600u);

  // Slices of 256 over f1000..f1599 then g1000..g1599: the third holds g1000..g1167 (the f files
  // are unchanged, so not written); the fourth, with g1300, is refused and the fifth never written.
  for (int i = 0; i < 600; ++i) write_file(root_ / ("g" + std::to_string(1000 + i)), 10);
  // The trigger fails a single row in the middle of the fourth slice, g1168 to g1423.
  raw().exec(
      "CREATE TRIGGER no_g1300 BEFORE INSERT ON owned_files WHEN NEW.path = 'g1300' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  publisher_->served.clear();
  auto refused = pass();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<store::StoreError>()) << refused.error().debug();
  // 600 f rows and the third slice's 168 g rows. None of g1168 to g1299 is there, although they
  // sort before the refused row: the slice's write is undone as a whole.
  EXPECT_EQ(rows().size(), 600u + 168u);
  EXPECT_TRUE(publisher_->served.empty());
}

// Examined entries replace recorded ones up to the boundary: a appears once, with its new hash,
// and c and e follow from the records.
TEST_F(PassTest, PartialListsExaminedFilesThenRecordedOnes) {
  const std::vector<ManifestEntry> recorded = {
      {"a", 1, 0, store::testing::hash_of(1)},
      {"c", 1, 0, store::testing::hash_of(3)},
      {"e", 1, 0, store::testing::hash_of(5)},
  };
  const std::vector<ManifestEntry> ready = {
      {"a", 2, 0, store::testing::hash_of(11)},
      {"b", 2, 0, store::testing::hash_of(12)},
  };
  auto p = partial_entries(recorded, ready, std::string("b"));
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0], ready[0]);
  EXPECT_EQ(p[1], ready[1]);
  EXPECT_EQ(p[2], recorded[1]);
  EXPECT_EQ(p[3], recorded[2]);
  // With no boundary nothing counts as examined, so every recorded entry is listed.
  EXPECT_EQ(partial_entries(recorded, {}, std::nullopt), recorded);
  // The boundary is the last recorded path, so no tail is left, and the recorded c and e are
  // dropped though ready lacks them.
  EXPECT_EQ(partial_entries(recorded, ready, std::string("e")), ready);
}

TEST_F(PassTest, ChangedRootsEndThePassBeforeTheSliceIsStored) {
  // 300 files make two slices, so there is still work to do when the first Progress event arrives.
  for (int i = 0; i < 300; ++i) write_file(root_ / ("f" + std::to_string(1000 + i)), 10);
  int slices = 0;
  auto on_event = [&](const PassEvent& e) {
    if (std::holds_alternative<pass_event::Progress>(e) && ++slices == 1) {
      // Only the database changes; the files stay where they were, so reading the second slice
      // succeeds and the layout check has to notice.
      ASSERT_TRUE(store_->set_root_path(id_, dir_.path() / "elsewhere"));
    }
  };
  auto outcome = pass(std::nullopt, on_event);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is<share_error::LayoutChanged>()) << outcome.error().debug();
  EXPECT_EQ(slices, 1);
  // The first slice's rows were stored while the second was read. The second slice's 44 rows are
  // dropped, and its Progress event is never sent.
  EXPECT_EQ(rows().size(), 256u);
  EXPECT_TRUE(publisher_->served.empty());
}

TEST_F(PassTest, DriveGoneBeforeOrDuringThePass) {
  for (int i = 0; i < 300; ++i) write_file(root_ / ("f" + std::to_string(1000 + i)), 10);
  auto on_event = [&](const PassEvent& e) {
    if (std::holds_alternative<pass_event::Progress>(e)) {
      // Removed after the first of two slices, so the check at the top of the next loop round
      // finds it gone.
      std::filesystem::remove(root_ / kDriveMarkerName);
    }
  };
  auto during = pass(std::nullopt, on_event);
  ASSERT_FALSE(during);
  ASSERT_TRUE(during.error().is<share_error::DriveMissing>()) << during.error().debug();
  EXPECT_EQ(during.error().get<share_error::DriveMissing>()->path, root_);

  // The marker is still missing, so this pass ends at its first check, before any catalogue is
  // built.
  auto before = pass();
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().is<share_error::DriveMissing>());
  EXPECT_TRUE(publisher_->served.empty());
}

TEST_F(PassTest, FailedPruneKeepsThePublishedVersion) {
  write_file(root_ / "a", 10);
  // A row without a file gives the prune something to delete; the trigger would otherwise have
  // nothing to refuse.
  ASSERT_TRUE(store_->put_owned_files(
      id_, {store::OwnedFile{"gone", 3, 1, 1, store::testing::hash_of(5), std::nullopt}}));
  raw().exec(
      "CREATE TRIGGER no_forgetting BEFORE DELETE ON owned_files "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  store::testing::LogCapture logs;
  auto outcome = pass();
  ASSERT_TRUE(outcome) << outcome.error().message();
  // The version was out before the prune ran, so the refused delete costs one warning and the pass
  // still succeeds.
  EXPECT_EQ(outcome->version.manifest->entries.size(), 1u);
  EXPECT_EQ(publisher_->served.size(), 1u);
  EXPECT_EQ(logs.with_message("old file records could not be forgotten").size(), 1u);
}

TEST_F(PassTest, NotOwnedVorle) {
  // After this the store no longer gives the vorle as owned, and the pass ends at its first read.
  ASSERT_TRUE(store_->mark_removing(id_));
  auto outcome = pass();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is<share_error::NotOwned>());
}

}  // namespace
}  // namespace brennoak::core::share
