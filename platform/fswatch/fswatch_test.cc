/*
 * Runs the recursive watcher against real folders in a temporary directory and checks what it
 * reports and how many folders it holds. The handler runs on the watcher's own thread, so the
 * tests that count tally its calls in atomics, split into events and errors, and poll until the
 * expected number shows up. The counters are declared before the watcher and so are destroyed
 * after it. One test passes in its own add_watch to have chosen folders refused.
 */
#include "platform/fswatch/fswatch.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/temp_dir.h"

namespace brennoak::fswatch {
namespace {

using namespace std::chrono_literals;
using brennoak::testing::TempDir;

struct Counts {
  std::atomic<int> events{0};
  std::atomic<int> errors{0};
};

// Polls for up to about 10 seconds (2000 tries, 5 ms apart). The condition is asked once more at
// the end, so it must be repeatable.
template <class P>
bool eventually(P p) {
  for (int i = 0; i < 2000 && !p(); ++i) std::this_thread::sleep_for(5ms);
  return p();
}

TEST(RecursiveWatcher, SeesChangesDeepInTheTreeAndInFoldersMadeLater) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "a" / "b");
  Counts c;
  auto w = RecursiveWatcher::make([&](const std::expected<EventKind, std::string>& e) {
    (e ? c.events : c.errors)++;
  });
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->watch(dir.path()));
  EXPECT_EQ((*w)->watch_count(), 3u);

  std::ofstream(dir.path() / "a" / "b" / "f") << "x";
  ASSERT_TRUE(eventually([&] { return c.events.load() > 0; }));

  std::filesystem::create_directories(dir.path() / "new");
  // Wait for the fourth watch before writing: a file made before the folder is watched might bring
  // no event of its own.
  ASSERT_TRUE(eventually([&] { return (*w)->watch_count() == 4u; }));
  const int before = c.events.load();
  std::ofstream(dir.path() / "new" / "g") << "y";
  ASSERT_TRUE(eventually([&] { return c.events.load() > before; }));
  EXPECT_EQ(c.errors.load(), 0);

  (*w)->unwatch(dir.path());
  EXPECT_EQ((*w)->watch_count(), 0u);
}

TEST(RecursiveWatcher, ReadingAFileIsNoEvent) {
  TempDir dir;
  // Written before the watch starts, so making the file is not counted.
  std::ofstream(dir.path() / "f") << "content";
  Counts c;
  auto w = RecursiveWatcher::make([&](const std::expected<EventKind, std::string>& e) {
    (e ? c.events : c.errors)++;
  });
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->watch(dir.path()));
  for (int i = 0; i < 5; ++i) {
    std::ifstream in(dir.path() / "f");
    std::string s;
    in >> s;
  }
  // An absence cannot be polled for, so stray events get 200 ms to arrive.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(c.events.load(), 0);
}

// A folder refused as the watch limit refuses it: the watch fails with its words (so it never
// looks whole), the rest stays watched, and a refused folder made later is one error.
TEST(RecursiveWatcher, APartOfTheTreeThatCannotBeWatchedFailsTheWatch) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "ok" / "deeper");
  std::filesystem::create_directories(dir.path() / "full");
  Counts c;
  auto refuse_full = [](int fd, const char* path, std::uint32_t mask) {
    // Matches the last path component, so it refuses both "full" and the later "full2" but passes
    // "ok" on to the real call.
    if (std::filesystem::path(path).filename().string().starts_with("full")) {
      errno = ENOSPC;
      return -1;
    }
    return ::inotify_add_watch(fd, path, mask);
  };
  auto w = RecursiveWatcher::make([&](const std::expected<EventKind, std::string>& e) {
    (e ? c.events : c.errors)++;
  }, refuse_full);
  ASSERT_TRUE(w);
  auto r = (*w)->watch(dir.path());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find((dir.path() / "full").string()), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("No space left on device"), std::string::npos) << r.error();
  EXPECT_EQ((*w)->watch_count(), 3u);  // the root, ok, ok/deeper

  std::filesystem::create_directories(dir.path() / "ok" / "full2");
  ASSERT_TRUE(eventually([&] { return c.errors.load() == 1; }));
  EXPECT_EQ((*w)->watch_count(), 3u);
}

TEST(RecursiveWatcher, AMissingFolderFailsWithItsWords) {
  TempDir dir;
  auto w = RecursiveWatcher::make([](const auto&) {});
  ASSERT_TRUE(w);
  auto r = (*w)->watch(dir.path() / "gone");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("No such file or directory"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace brennoak::fswatch
