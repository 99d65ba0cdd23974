#include "core/watcher/watcher.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/disk/turns/fake_counters.h"
#include "core/share/share_test_support.h"
#include "platform/runtime/task_handle.h"
#include "tests/support/temp_dir.h"

namespace brennoak::core::watcher {
namespace {

using namespace std::chrono_literals;

ManifestEntry entry(std::string path, std::uint8_t hash, std::uint64_t size = 1) {
  blobs::Hash h;
  h.bytes.fill(hash);
  return ManifestEntry{std::move(path), size, 0, h};
}

TEST(ManifestChangesTest, OnlyTheBlobHashTellsAChange) {
  Manifest old_m{"v", false, {entry("a", 1), entry("b", 2), entry("c", 3)}};
  Manifest new_m{"v", false, {entry("a", 1, 99), entry("b", 7), entry("d", 4)}};
  EXPECT_EQ(manifest_changes(old_m, new_m),
            (ManifestChanges{{"d"}, {"b"}, {"c"}}));
  EXPECT_EQ(manifest_changes(old_m, old_m), ManifestChanges{});
}

// A folder made later that cannot be watched (refused as the watch limit refuses it) is a failure
// of its watched folder, tried again at each call until it can be watched.
TEST(WatchOnlyTest, AFolderMadeLaterThatCannotBeWatchedIsAFailureTriedAgain) {
  brennoak::testing::TempDir dir;
  const auto root = dir.path() / "root";
  std::filesystem::create_directories(root);
  auto refused = std::make_shared<std::atomic<bool>>(true);
  auto refuse_full = [refused](int fd, const char* path, std::uint32_t mask) {
    if (*refused && std::filesystem::path(path).filename() == "full") {
      errno = ENOSPC;
      return -1;
    }
    return ::inotify_add_watch(fd, path, mask);
  };
  auto w = make_folder_watcher(root, refuse_full);
  ASSERT_TRUE(w) << w.error();
  auto rt = *runtime::Runtime::build({.workers = 1});
  EXPECT_TRUE(watch_only(**w, {root}).empty());

  std::filesystem::create_directories(root / "full");
  ASSERT_TRUE(rt->block_on((*w)->wakes().recv()).has_value()) << "the refusal wakes the loop";
  for (int call = 0; call < 2; ++call) {
    auto failures = watch_only(**w, {root});
    ASSERT_EQ(failures.size(), 1u) << "call " << call;
    EXPECT_EQ(failures[0].folder, root.string());
    EXPECT_NE(failures[0].message().find((root / "full").string()), std::string::npos) << failures[0].message();
    EXPECT_NE(failures[0].message().find("No space left on device"), std::string::npos);
  }
  *refused = false;
  EXPECT_TRUE(watch_only(**w, {root}).empty());
  EXPECT_TRUE(watch_only(**w, {root}).empty());
  EXPECT_EQ((*w)->platform().watch_count(), 2u);
}

class WatcherTest : public share::testing::ShareTest {
 protected:
  void SetUp() override {
    ShareTest::SetUp();
    turns_ = disk::new_disk_turns(std::make_shared<disk::ManualTurnClock>(),
                                  std::make_shared<disk::FakeDiskCounters>());
  }
  share::PassContext ctx() {
    return {*publisher_, store_, turns_, clock_, key_, vorle_key_, rt_->blocking_pool()};
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(root_ / name, std::ios::binary) << text;
  }
  // Starts the loop on the runtime; notices are kept with the time they came.
  void start(bool polling, std::shared_ptr<WatcherClock> clock = nullptr) {
    auto c = std::make_shared<share::PassContext>(ctx());
    auto on_notice = [this](const WatchNotice& n) {
      std::lock_guard lock(mutex_);
      if (auto* p = std::get_if<watch_notice::Published>(&n)) {
        if (!p->version.manifest->partial) complete_.push_back(p->version.manifest->entries.size());
      }
      kinds_.push_back(n.index());
      at_.push_back(std::chrono::steady_clock::now());
      if (during_) during_(n);
    };
    const WatcherSettings settings{30s, 180s, 200ms, 100ms, 1s};
    if (polling) {
      poller_ = clock ? polling_interval(std::chrono::hours(1), clock)
                      : polling_interval(std::chrono::hours(1));
      fill_wake_slot(*slot_, poller_->wake_sender());
      loop_ = runtime::spawn_task(
          rt_->executor(), [](std::shared_ptr<share::PassContext> c, FolderPoller* p, NoticeSink n,
                              WatcherSettings s) -> runtime::Task<void> {
            std::shared_ptr<const Manifest> none;
            co_await watch_folders_polling(*c, *p, std::move(none), s, std::move(n), false);
          }(c, poller_.get(), on_notice, settings));
    } else {
      auto w = make_folder_watcher(root_);
      ASSERT_TRUE(w) << w.error();
      watcher_ = std::move(*w);
      fill_wake_slot(*slot_, watcher_->wake_sender());
      loop_ = runtime::spawn_task(
          rt_->executor(), [](std::shared_ptr<share::PassContext> c, FolderWatcher* w, NoticeSink n,
                              WatcherSettings s, std::shared_ptr<WatcherClock> k) -> runtime::Task<void> {
            std::shared_ptr<const Manifest> none;
            if (!k) k = steady_watcher_clock();
            co_await watch_folders(*c, *w, std::move(none), s, std::move(n), false, std::move(k));
          }(c, watcher_.get(), on_notice, settings, clock));
    }
  }
  std::vector<std::size_t> kinds() {
    std::lock_guard lock(mutex_);
    return kinds_;
  }
  std::size_t published() {
    std::lock_guard lock(mutex_);
    return std::count(kinds_.begin(), kinds_.end(), 2u);
  }
  std::vector<std::size_t> complete() {
    std::lock_guard lock(mutex_);
    return complete_;
  }
  template <class P>
  bool wait_for(P p, std::chrono::seconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && !p()) std::this_thread::sleep_for(10ms);
    return p();
  }

  // The polling loop is ended and waited for (a manual clock's sleeper is no timer the runtime
  // would drop at its shutdown).
  void TearDown() override {
    if (loop_) {
      loop_.abort();
      run(loop_.join());
    }
    ShareTest::TearDown();
  }

  std::shared_ptr<disk::DiskTurns> turns_;
  runtime::TaskHandle loop_;
  std::unique_ptr<FolderWatcher> watcher_;
  std::unique_ptr<FolderPoller> poller_;
  std::pair<std::function<void()>, std::shared_ptr<WakeSlot>> wake_ = channel_wake_callback();
  std::shared_ptr<WakeSlot> slot_ = wake_.second;
  std::mutex mutex_;
  std::vector<std::size_t> kinds_;
  std::vector<std::size_t> complete_;  // files of each complete version told
  std::vector<std::chrono::steady_clock::time_point> at_;
  std::function<void(const WatchNotice&)> during_;  // called on the loop's task, under mutex_
};

TEST_F(WatcherTest, SnapshotsSettleOnlyWhenNothingChanges) {
  write("a", "x");
  auto settled = [&](std::vector<std::filesystem::path> f, std::function<void()> meanwhile) {
    std::thread t([&] {
      std::this_thread::sleep_for(20ms);
      if (meanwhile) meanwhile();
    });
    bool r = run(check_settled(rt_->blocking_pool(), f, 300ms));
    t.join();
    return r;
  };
  EXPECT_TRUE(settled({root_}, nullptr));
  EXPECT_FALSE(settled({root_}, [&] {
    // Touched only: same size, a new time.
    std::filesystem::last_write_time(root_ / "a", std::filesystem::file_time_type::clock::now() + 5s);
  }));
  EXPECT_FALSE(settled({root_ / "missing"}, nullptr));
  auto snap = snapshot_folders({root_});
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->size(), 1u);  // the drive marker is never shared
}

TEST_F(WatcherTest, ContinuousWritesDelayThePassUntilTheyStop) {
  // On a manual clock: a write 100 ms (of the clock) after the one before restarts the 200 ms
  // quiet period each time; the pass starts only a quiet period after the last one. Each write
  // goes through one open descriptor, so it is one event and one wake.
  auto clock = std::make_shared<ManualWatcherClock>();
  const auto sleeping_until = [&](WatcherClock::TimePoint t) {
    return wait_for([&] { return clock->next_wake() == t; });
  };
  const int fd = ::open((root_ / "growing").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  start(false, clock);
  const std::string piece(100, 'g');
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    ASSERT_TRUE(sleeping_until(clock->now() + 200ms)) << "the quiet period restarts at write " << i;
    clock->advance(100ms);
    EXPECT_TRUE(complete().empty()) << "a pass while writes go on, after write " << i;
  }
  // 100 ms since the last write: 99 more and still quiet; the last one ends the quiet period.
  clock->advance(99ms);
  ASSERT_TRUE(sleeping_until(clock->now() + 1ms));
  EXPECT_TRUE(complete().empty());
  clock->advance(1ms);
  ASSERT_TRUE(sleeping_until(clock->now() + 100ms)) << "the settling gap";
  clock->advance(100ms);
  ASSERT_TRUE(wait_for([&] { return complete().size() == 1; }));
  EXPECT_EQ(complete(), (std::vector<std::size_t>{1}));
  ASSERT_TRUE(wait_for([&] { return !clock->next_wake(); })) << "waiting for a change, no deadline";

  // Reading the files wakes nothing: no quiet period starts (bounded look).
  for (int i = 0; i < 10; ++i) {
    std::ifstream in(root_ / "growing");
    std::string text;
    in >> text;
  }
  EXPECT_FALSE(wait_for([&] { return clock->next_wake().has_value(); }, 1s));
  EXPECT_EQ(complete().size(), 1u);
  // A new file: one more version once the clock has moved past its quiet period and gap.
  ::close(fd);
  write("second", "2");
  ASSERT_TRUE(wait_for([&] {
    if (auto at = clock->next_wake()) clock->advance(*at - clock->now());
    return complete().size() == 2;
  }));
  EXPECT_EQ(complete(), (std::vector<std::size_t>{1, 2}));
}

TEST_F(WatcherTest, ChangesDuringAPassGiveExactlyOneMore) {
  // Three files written while the first pass is between its slice and its version.
  bool written = false;
  during_ = [&](const WatchNotice& n) {
    if (written || !std::holds_alternative<watch_notice::Progress>(n)) return;
    written = true;
    for (const char* name : {"b", "c", "d"}) write(name, name);
  };
  start(false);
  write("a", "1");
  ASSERT_TRUE(wait_for([&] { return complete().size() == 2; }));
  // The quiet period and the settling gap pass several times over: no third pass.
  std::this_thread::sleep_for(1500ms);
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(written);
  EXPECT_EQ(complete_, (std::vector<std::size_t>{1, 4}));
  const auto outcomes = std::count_if(kinds_.begin(), kinds_.end(), [](std::size_t k) {
    return k == WatchNotice(watch_notice::Unchanged{}).index();
  });
  EXPECT_EQ(outcomes, 0);
}

TEST_F(WatcherTest, PollerWakesOnTheCallback) {
  write("a", "1");
  start(true);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(published(), 0u);  // the tick is an hour away
  wake_.first();
  ASSERT_TRUE(wait_for([&] { return complete().size() == 1; }));
}

TEST_F(WatcherTest, WhileACheckIsOwedTheLoopChecksAgainAfterRetryAfterAndOtherwiseOnlyAtItsTick) {
  // The polling variant on a manual clock (a tick an hour apart; quiet 200 ms, settle 100 ms,
  // retry after 1 s): each wait shows as the clock's next wake-up, and time moves only here.
  auto clock = std::make_shared<ManualWatcherClock>();
  const auto sleeping_until = [&](WatcherClock::TimePoint t) {
    return wait_for([&] { return clock->next_wake() == t; });
  };
  const auto kind = [](WatchNotice n) { return n.index(); };
  const auto drive_missing = kind(watch_notice::DriveMissing{});
  // The quiet period and the two snapshots of one check, then its pass.
  const auto check = [&] {
    ASSERT_TRUE(sleeping_until(clock->now() + 200ms)) << "the quiet period";
    clock->advance(200ms);
    ASSERT_TRUE(sleeping_until(clock->now() + 100ms)) << "the settling gap";
    clock->advance(100ms);
  };
  write("a", "1");
  const auto tick = clock->now() + std::chrono::hours(1);
  start(true, clock);
  ASSERT_TRUE(sleeping_until(tick)) << "nothing owed: only the tick";

  wake_.first();
  check();
  ASSERT_TRUE(wait_for([&] { return complete().size() == 1; }));
  EXPECT_TRUE(sleeping_until(tick)) << "after a good pass nothing is owed";

  // The drive marker gone: the pass finds the drive missing, and a check is owed.
  const auto marker = root_ / kDriveMarkerName;
  std::string kept;
  std::getline(std::ifstream(marker), kept, '\0');
  std::filesystem::remove(marker);
  wake_.first();
  check();
  ASSERT_TRUE(wait_for([&] { return kinds().back() == drive_missing; }));
  auto owed = clock->now() + 1s;
  ASSERT_TRUE(sleeping_until(owed)) << "checked again after retry_after, without a wake-up";
  clock->advance(999ms);
  ASSERT_TRUE(sleeping_until(owed)) << "not before";
  const auto told = kinds().size();
  clock->advance(1ms);
  check();
  // Still missing: checked again, told once only, and owed again.
  owed = clock->now() + 1s;
  ASSERT_TRUE(sleeping_until(owed));
  EXPECT_EQ(kinds().size(), told) << "a drive still missing is not told twice";

  // Back: the next owed check passes, and nothing is owed after it.
  std::ofstream(marker, std::ios::binary) << kept;
  clock->advance(1s);
  check();
  ASSERT_TRUE(wait_for([&] { return kinds().size() > told; }));
  EXPECT_TRUE(sleeping_until(tick));
  const auto all = kinds();
  EXPECT_EQ(std::count(all.begin(), all.end(), drive_missing), 1);
  EXPECT_EQ(all.back(), kind(watch_notice::Unchanged{})) << "the folder did not change";
  EXPECT_EQ(complete(), (std::vector<std::size_t>{1}));
}

}  // namespace
}  // namespace brennoak::core::watcher
