/*
 * Runs plan_saved_paths against a real temporary folder and compares the chosen places, the lines,
 * the refused records and the files left without a place. The fixture creates the folder and
 * captures warnings in a string stream, and its plan() builds a new ReceiveContext for each call.
 * The disk is therefore prepared before plan() is called. Files and folders put there beforehand
 * stand for whatever is in the way when a version arrives.
 */
#include "core/download/saved_paths/saved_paths.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <fstream>
#include <sstream>

#include "platform/log/log.h"
#include "tests/support/temp_dir.h"

namespace brennoak::core::download {
namespace {
namespace fs = std::filesystem;

struct Planned {
  SavedPlan plan;
  std::string log;
};

// SetUp points the log at log_ and TearDown resets it, so a test reads only the warnings of its
// own plans.
class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.path() / "f";
    fs::create_directories(folder_);
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    ASSERT_TRUE(log::init_with(*log::Filter::parse("warn"), false, sink_));
  }
  void TearDown() override { log::reset_for_tests(); }

  SavedPlan plan(std::vector<std::string> files, std::vector<RecordedPlace> recorded = {},
                 std::unordered_set<std::size_t> left = {}, NameRules rules = {}, PlanCounters* counters = nullptr) {
    // A context of its own for each plan keeps what was seen on disk in one table case from
    // carrying over into the next.
    ReceiveContext context(folder_, make_none_cipher(), nullptr);
    return plan_saved_paths(files, recorded, left, context, rules, counters);
  }
  // Creates the parent folders as well; the file holds the single byte "x".
  void touch(const std::string& rel) {
    fs::create_directories((folder_ / rel).parent_path());
    std::ofstream(folder_ / rel) << "x";
  }

  testing::TempDir dir_;
  fs::path folder_;
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// An on_disk entry ending in "/" becomes a folder, any other a file. The two X.txt cases differ
// only in case_insensitive: with it set, "x.txt" collides with "X.txt" and gets a number, and
// without it both keep their paths.
TEST_F(PlanTest, PlacesTable) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> on_disk;
    NameRules rules;
    std::vector<std::string> places;
  };
  const std::string long_name = std::string(251, 'n') + ".txt";  // 255 bytes
  const Case cases[] = {
      {{}, {}, {}, {}},
      {{"a:b.txt"}, {}, {}, {"a_b.txt"}},
      {{"a:b.txt"}, {"a_b.txt"}, {}, {"a_b (2).txt"}},
      {{"A:B/one.txt", "A:B/two.txt"}, {}, {}, {"A_B/one.txt", "A_B/two.txt"}},
      {{"X.txt", "x.txt"}, {}, {false, true}, {"X.txt", "x (2).txt"}},
      {{"X.txt", "x.txt"}, {}, {false, false}, {"X.txt", "x.txt"}},
      {{".brennoak-here", "docs/.brennoak-here"}, {}, {}, {"_.brennoak-here", "docs/.brennoak-here"}},
      {{"archive.tar.gz", "my.folder/x", ".profile"}, {"archive.tar.gz/", "my.folder", ".profile/"}, {},
       {"archive.tar (2).gz", "my.folder (2)/x", ".profile (2)"}},
      {{long_name}, {long_name + "/"}, {}, {std::string(247, 'n') + " (2).txt"}},
      {{"name.ext"}, {"name.ext/"}, {}, {"name (2).ext"}},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty folder, or entries left by the one before would change the
    // numbering.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    for (const auto& p : c.on_disk) {
      if (p.ends_with("/")) {
        fs::create_directories(folder_ / p.substr(0, p.size() - 1));
      } else {
        touch(p);
      }
    }
    auto p = plan(c.files, {}, {}, c.rules);
    EXPECT_EQ(p.places, c.places) << (c.files.empty() ? "" : c.files[0]);
    // Measures the last component in the platform's native characters, which on Linux are bytes,
    // the unit these cases use with windows off.
    for (const auto& place : p.places) EXPECT_LE(fs::path(place).filename().native().size(), 255u);
  }
}

// The left-out file "e:f.txt" would be renamed if it were planned. Its untouched place and its
// absence from the lines show that it bypasses the renaming.
TEST_F(PlanTest, LinesAndLeftOutFiles) {
  auto p = plan({"A:B/one.txt", "A:B/two.txt", "c:d.txt", "e:f.txt"}, {}, {3});
  EXPECT_EQ(p.lines, (std::vector<SavedLine>{{"A:B", "A_B", 2}, {"c:d.txt", "c_d.txt", 1}}));
  EXPECT_EQ(p.places[3], "e:f.txt");  // left out: its own path, in no line
}

// One record stays although a file is already at its place, and the others fail for different
// reasons. The refused files fall through to the next pass and get their own paths, which are free
// here.
TEST_F(PlanTest, RecordedPlacesStayWhileTheyFit) {
  touch("kept.txt");
  fs::create_directories(folder_ / "dir");
  touch("blocked");
  auto p = plan({"a.txt", "b.txt", "c/x.txt", "d.txt", "e.txt"},
                {{"a.txt", "kept.txt"},
                 {"b.txt", "dir/b.txt"},  // another number of names
                 {"c/x.txt", "blocked/x.txt"},  // its folder place is now a file
                 {"d.txt", "same.txt"},
                 {"e.txt", "same.txt"}});   // the second one for one place
  EXPECT_EQ(p.places[0], "kept.txt");
  EXPECT_EQ(p.places[1], "b.txt");
  EXPECT_EQ(p.places[2], "c/x.txt");
  EXPECT_EQ(p.places[3], "same.txt");
  // Both records name "same.txt"; d.txt was recorded first and keeps it, so e.txt is chosen again.
  EXPECT_EQ(p.places[4], "e.txt");
  // In the order examined: by recorded place.
  EXPECT_EQ(p.chosen_again, (std::vector<std::string>{"c/x.txt", "b.txt", "e.txt"}));
  const std::string text = log_.str();
  EXPECT_NE(text.find("a recorded place does not match its path; chosen again"), std::string::npos);
  EXPECT_NE(text.find("a recorded place is no longer free here; chosen again"), std::string::npos);
}

TEST_F(PlanTest, AFileWithEveryPlaceTakenIsLeftOut) {
  fs::create_directories(folder_ / "name.ext");
  // Together with the folder made above, this blocks the plain name and each number up to 1000,
  // the last one the planner tries.
  for (int n = 2; n <= 1000; ++n) fs::create_directories(folder_ / ("name (" + std::to_string(n) + ").ext"));
  auto p = plan({"name.ext", "other.txt"});
  EXPECT_EQ(p.no_place, (std::vector<std::size_t>{0}));
  EXPECT_EQ(p.places, (std::vector<std::string>{"name.ext", "other.txt"}));
  // name.ext has no place and other.txt is unchanged, so neither makes a line.
  EXPECT_TRUE(p.lines.empty());
  EXPECT_NE(log_.str().find("a file left out: every place for it is in the way"), std::string::npos);
}

// The first 1000 files take the bare name and the numbers 2 to 1000, one candidate each. After
// that the remembered next number is 1001, so the other 500 are left out without building a
// candidate.
TEST_F(PlanTest, EqualNamesNumberOnceEachAndTheRestAreLeftOutWithoutLookingAgain) {
  // Names over 255 bytes equal in their first 247 bytes all cut to one base name.
  std::vector<std::string> files;
  const std::string common(247, 'q');
  for (int i = 0; i < 1500; ++i) {
    char tail[16];
    std::snprintf(tail, sizeof tail, "%05d", i);
    // The names are 272 bytes long and differ only in the last five, which the cut removes along
    // with the z's.
    files.push_back(common + std::string(20, 'z') + tail);
  }
  PlanCounters counters;
  auto p = plan(files, {}, {}, {}, &counters);
  EXPECT_EQ(p.no_place.size(), 500u);
  EXPECT_EQ(p.places[0], common);
  EXPECT_EQ(p.places[1], common + " (2)");
  // Even the longest suffix, " (1000)", brings 247 bytes only to 254, so no number shortens the
  // base further.
  EXPECT_EQ(p.places[999], common + " (1000)");
  // Each accepted candidate was looked at once, and each left-out file at most once.
  EXPECT_LE(counters.candidates, 1500u + 500u);
}

}  // namespace
}  // namespace brennoak::core::download
