#include "platform/fswatch/fswatch.h"

#include <gtest/gtest.h>

#include <atomic>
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
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(c.events.load(), 0);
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
