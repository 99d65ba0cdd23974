/*
 * Drives files_keeper_loop on the fixture's runtime against files on disk, with a fake publisher,
 * a manual turn clock and a demand channel the tests hold the sending end of. A test sets the
 * fake's value before start(), or announces it later, and then polls with wait_for, because the
 * loop runs on other threads. Retry times pass when a test advances the manual clock, while the 20
 * ms tick runs in real time. Results are read back from the fake's lists, the store's rows, the
 * outboards folder and the wake counter.
 */
#include "core/share/files_keeper/keeper.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/disk/turns/fake_counters.h"
#include "core/manifest/catalogue/catalogue.h"
#include "core/share/share_test_support.h"

namespace brennoak::core::share {
namespace {

using namespace std::chrono_literals;

// Stands in for the publisher by noting what the keeper hands over. The mutex guards value,
// versions and made, since the keeper's threads write the lists while the test's thread reads
// them.
class FakeKeeperPublisher final : public KeeperPublisher {
 public:
  FakeKeeperPublisher() {
    auto [tx, rx] = runtime::unbounded_channel<Unit>();
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  std::optional<ServedFiles> served_files() override {
    std::lock_guard lock(mutex);
    return value;
  }
  runtime::Receiver<Unit>& served_changes() override { return *rx_; }
  void serve_version_files(std::shared_ptr<const Cipher>, const ReadyVersion& v) override {
    std::lock_guard lock(mutex);
    // Keeps just how many files were ready on arrival, enough to tell a first read (0) from one
    // after the files were made.
    versions.push_back(v.ready.size());
  }
  void serve_made_files(const VersionFiles&, const blobs::Hash&, const ReadyFile& f) override {
    std::lock_guard lock(mutex);
    made.push_back(f.file_index);
  }
  std::optional<std::chrono::steady_clock::time_point> not_ready_at() override {
    return std::nullopt;
  }
  // The value is stored before the change is sent, so a keeper woken by the item finds the new
  // version. The lock is released first, as served_files takes the same mutex.
  void announce(ServedFiles v) {
    {
      std::lock_guard lock(mutex);
      value = std::move(v);
    }
    (void)tx_->try_send(Unit{});
  }
  // Dropping the sender ends the watch, which is one of the two ways the loop stops.
  void end() { tx_.reset(); }
  std::vector<std::uint32_t> made_files() {
    std::lock_guard lock(mutex);
    return made;
  }

  std::mutex mutex;
  std::optional<ServedFiles> value;
  std::vector<std::size_t> versions;
  std::vector<std::uint32_t> made;

 private:
  std::optional<runtime::Sender<Unit>> tx_;
  std::optional<runtime::Receiver<Unit>> rx_;
};

// Polls every 5 ms and answers false at the limit without failing the test, so callers assert on
// the result. The last call covers a condition that came true during the final sleep.
template <class P>
bool wait_for(P p, std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return p();
}

class KeeperTest : public testing::ShareTest {
 protected:
  void SetUp() override {
    ShareTest::SetUp();
    turn_clock_ = std::make_shared<disk::ManualTurnClock>();
    turns_ = disk::new_disk_turns(turn_clock_, std::make_shared<disk::FakeDiskCounters>());
    fake_ = std::make_shared<FakeKeeperPublisher>();
    auto [tx, rx] = runtime::unbounded_channel<Demand>();
    demand_tx_.emplace(std::move(tx));
    slot_ = std::make_shared<DemandSlot>();
    slot_->receiver.emplace(std::move(rx));
  }
  // Both channels are closed before the wait so that the loop can end while the store and folders
  // are still there. A test that ran the loop without start() has no valid future and skips the
  // wait.
  void TearDown() override {
    demand_tx_.reset();
    fake_->end();
    if (done_.valid()) wait_for([&] { return done_.wait_for(0s) == std::future_status::ready; });
    ShareTest::TearDown();
  }
  // Every keeper built here shares the same slot, so a receiver taken by one is missing for the
  // next. The wake callback captures the fixture, which therefore has to outlive the loop.
  FilesKeeper keeper() {
    return FilesKeeper{store_, id_, vorle_key_, cache_, fake_, slot_, turns_,
                       [this] { ++wakes_; }, &rt_->blocking_pool(), 20ms};
  }
  // The lambda captures nothing and takes its state as parameters: those are kept in the
  // coroutine's frame, while captures would go with the temporary closure at the first suspension.
  // A shared future lets a test read the result and TearDown still wait on it.
  void start() {
    auto promise = std::make_shared<std::promise<std::expected<void, ShareError>>>();
    done_ = promise->get_future().share();
    rt_->spawn([](FilesKeeper k, std::shared_ptr<std::promise<std::expected<void, ShareError>>> p)
                   -> runtime::Task<void> { p->set_value(co_await files_keeper_loop(std::move(k))); }(
        keeper(), promise));
  }
  // A version of files under the vorle's folder, with their current blob hashes.
  ServedFiles version_of(const std::vector<std::string>& paths, std::uint8_t id = 1) {
    // Entries keep the order of paths, and read_version_files searches them by path, so callers
    // pass sorted names. Hashes are those of the content at this moment; a write afterwards makes
    // the file a changed one.
    auto files = std::make_shared<std::vector<ManifestEntry>>();
    for (const auto& p : paths) {
      auto hashed = hash_file(p, root_ / p, cipher_, nullptr, std::nullopt);
      EXPECT_TRUE(hashed);
      files->push_back(hashed->entry);
    }
    ServedFiles v{files, {}};
    v.identity.fill(id);
    return v;
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(root_ / name, std::ios::binary) << text;
  }

  std::shared_ptr<disk::ManualTurnClock> turn_clock_;
  std::shared_ptr<disk::DiskTurns> turns_;
  std::shared_ptr<FakeKeeperPublisher> fake_;
  std::optional<runtime::Sender<Demand>> demand_tx_;
  std::shared_ptr<DemandSlot> slot_;
  std::atomic<int> wakes_{0};
  std::shared_future<std::expected<void, ShareError>> done_;
};

TEST_F(KeeperTest, StartRefusals) {
  // An empty slot is what a second keeper finds once the first has taken the receiver.
  slot_->receiver.reset();
  auto second = run(files_keeper_loop(keeper()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "the vorle's files already have a keeper");

  // A fresh receiver gets the keeper past the first refusal, so that the error seen next comes
  // from the vorle being marked for removal.
  auto [tx, rx] = runtime::unbounded_channel<Demand>();
  slot_->receiver.emplace(std::move(rx));
  ASSERT_TRUE(store_->mark_removing(id_));
  auto gone = run(files_keeper_loop(keeper()));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is<share_error::NotOwned>());
}

TEST_F(KeeperTest, MakesFilesHeldFilesFirstRecordsAndServesThem) {
  for (auto n : {"a", "b", "c"}) write(n, std::string(20'000, n[0]));
  fake_->value = version_of({"a", "b", "c"});
  // The first job (a) waits for the disk turn the test holds; meanwhile a reader asks for c.
  struct stat st{};
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  // The queue is keyed by the folder's device, as make_file_ready keys its own, so holding this
  // turn blocks the job for a.
  auto queue = disk::disk_queue(*turns_, disk::DiskKey::device(st.st_dev));
  ASSERT_TRUE(disk::take_turn(*queue, 1, [] { return std::optional<IoError>(); }));
  start();
  ASSERT_TRUE(demand_tx_->try_send(demand::Asked{fake_->value->files->at(2).blob_hash, false}));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(fake_->made_files().empty());
  disk::finish_turn(*queue, std::nullopt);
  ASSERT_TRUE(wait_for([&] { return fake_->made_files().size() == 3; }));
  // Index 0 was already taken when the ask arrived, so c (2) could pass b (1) but not a.
  EXPECT_EQ(fake_->made_files(), (std::vector<std::uint32_t>{0, 2, 1}));
  auto rows = *store_->list_owned_files(id_);
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) EXPECT_TRUE(r.plaintext_hash);
  for (const auto& e : *fake_->value->files) {
    EXPECT_TRUE(std::filesystem::exists(outboard_path(cache_ / "outboards", e.blob_hash)));
  }

  // The same version again reads nothing; a new identity reads the records: all ready now.
  fake_->announce(*fake_->value);
  auto again = *fake_->value;
  again.identity.fill(2);
  fake_->announce(again);
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(fake_->mutex);
    return fake_->versions.size() == 2;
  }));
  std::lock_guard lock(fake_->mutex);
  // No file was ready at the start; under the second identity all 3 have rows with plaintext
  // hashes and their outboards in place.
  EXPECT_EQ(fake_->versions, (std::vector<std::size_t>{0, 3}));
}

TEST_F(KeeperTest, FailedFileIsRetriedAfterThirtySeconds) {
  write("a", "hello");
  fake_->value = version_of({"a"});
  // With the file away, the stat in make_file_ready fails and the job answers Failed, not Changed.
  std::filesystem::rename(root_ / "a", root_ / "a.away");
  store::testing::LogCapture logs;
  start();
  // Once the job failed the file comes back: nothing before 30 s.
  ASSERT_TRUE(wait_for([&] {
    return logs.with_message("a file could not be made ready; tried again later").size() == 1;
  }));
  std::filesystem::rename(root_ / "a.away", root_ / "a");
  // The manual clock has not moved since the failure, so 29 s is short of the 30 s delay. The
  // further second reaches it exactly, which counts as due.
  turn_clock_->advance(29s);
  // About fifteen ticks of the keeper, enough for a retry made too early to show.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(fake_->made_files().empty());
  turn_clock_->advance(1s);
  ASSERT_TRUE(wait_for([&] { return fake_->made_files().size() == 1; }));
}

TEST_F(KeeperTest, ChangedFileIsForgottenAndTheWatcherWokenOnce) {
  write("a", "old");
  fake_->value = version_of({"a"});
  // The row is seeded so that forgetting it can be seen. It has no plaintext hash, so the file
  // counts as not ready and is read.
  ASSERT_TRUE(store_->put_owned_files(
      id_, {store::OwnedFile{"a", 3, 1, 1, fake_->value->files->at(0).blob_hash, std::nullopt}}));
  // Written after the version was hashed, so the bytes read no longer give the version's blob
  // hash.
  write("a", "new content");
  start();
  ASSERT_TRUE(wait_for([&] { return wakes_.load() == 1; }));
  EXPECT_TRUE(store_->list_owned_files(id_)->empty());
  EXPECT_TRUE(fake_->made_files().empty());

  // A withdrawal of a blob that is no file of the version: nothing forgotten, no wake.
  blobs::Hash other;
  other.bytes.fill(0xee);
  ASSERT_TRUE(demand_tx_->try_send(demand::Withdrawn{other, true}));
  // Nothing signals that a demand was ignored, so the test allows time for a wrong wake to happen.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(wakes_.load(), 1);
}

TEST_F(KeeperTest, StopsWhenTheDemandsEnd) {
  // No version is set, so the loop has to notice the end of its demands while it has no files to
  // make.
  start();
  demand_tx_.reset();
  ASSERT_TRUE(wait_for([&] { return done_.wait_for(0s) == std::future_status::ready; }));
  // Ending this way is a normal stop, so the result holds no error.
  EXPECT_TRUE(done_.get());
}

}  // namespace
}  // namespace brennoak::core::share
