#include "core/disk/turns/estimate.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "platform/log/log.h"

namespace brennoak::core::disk {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t MiB = 1048576;

Duration ms(double v) { return Duration(static_cast<std::int64_t>(v * 1e6)); }

// A scan turn of one small file that read for `window`.
Duration small_turn(ShareEstimate& e, Duration window) {
  return e.record_turn(false, 1, 1000, window, std::nullopt);
}

TEST(ShareEstimate, TimingNeedsThreeSamplesBeforeJudging) {
  ShareEstimate e;
  for (int i = 0; i < 3; ++i) {
    small_turn(e, 100ms);  // even slow turns only fill the ring
    EXPECT_FALSE(e.giving_way());
  }
  small_turn(e, ms(350));
  EXPECT_FALSE(e.giving_way());
}

TEST(ShareEstimate, TimingGivesWayAfterTwoSlowTurnsAndStopsBelowTwoAndAHalf) {
  ShareEstimate e;
  for (int i = 0; i < 3; ++i) small_turn(e, 10ms);
  small_turn(e, ms(35));
  EXPECT_FALSE(e.giving_way());
  small_turn(e, ms(35));
  EXPECT_TRUE(e.giving_way());
  small_turn(e, ms(28));
  EXPECT_TRUE(e.giving_way());
  small_turn(e, ms(24));
  EXPECT_FALSE(e.giving_way());
}

TEST(ShareEstimate, SixtyFourSlowTurnsInARowBecomeTheUsual) {
  ShareEstimate e;
  for (int i = 0; i < 3; ++i) small_turn(e, 10ms);
  small_turn(e, 50ms);
  small_turn(e, 50ms);
  ASSERT_TRUE(e.giving_way());
  // Slow turns 1..63 while giving way keep no samples; the 64th, 65th and 66th are kept, and
  // with three of six samples slow the median is the slow speed: the 67th is usual again.
  int turns = 0;
  while (e.giving_way() && turns < 200) {
    small_turn(e, 50ms);
    ++turns;
  }
  EXPECT_FALSE(e.giving_way());
  EXPECT_EQ(turns, 67);
}

TEST(ShareEstimate, CountersJudgeOtherTraffic) {
  ShareEstimate e;
  auto turn = [&](std::uint64_t others) {
    TurnCounterDeltas c{100, 10 * MiB, others, 10 * MiB};
    e.record_turn(false, 1, 10 * MiB, 100ms, c);
  };
  turn(1 * MiB);
  EXPECT_FALSE(e.giving_way());
  turn(5 * MiB);  // 5 MiB ≥ 4 MiB and 4 × 5 ≥ 10: shared, but once is not enough
  EXPECT_FALSE(e.giving_way());
  turn(5 * MiB);
  EXPECT_TRUE(e.giving_way());
  turn(0);
  EXPECT_FALSE(e.giving_way());
}

TEST(ShareEstimate, PageCacheTurnsAreJudgedByOtherTrafficAlone) {
  ShareEstimate e;
  for (int i = 0; i < 2; ++i) {
    e.record_turn(false, 1, 10 * MiB, 100ms, TurnCounterDeltas{100, 5 * MiB, 0, 10 * MiB});
  }
  // The disk's 5 MiB of reads were ours: nobody else is there.
  EXPECT_FALSE(e.giving_way());
  // Our reads came from the page cache (disk reads 0) while others wrote 6 MiB.
  for (int i = 0; i < 2; ++i) {
    e.record_turn(false, 1, 10 * MiB, 100ms, TurnCounterDeltas{100, 0, 6 * MiB, 10 * MiB});
  }
  EXPECT_TRUE(e.giving_way());
}

TEST(ShareEstimate, PauseIsNineTimesTheWindowWithinOneToThirtySeconds) {
  ShareEstimate e;
  EXPECT_EQ(e.pause_after(2s), Duration{0});  // not giving way
  for (int i = 0; i < 3; ++i) small_turn(e, 10ms);
  small_turn(e, 50ms);
  EXPECT_EQ(small_turn(e, 50ms), Duration(1s));  // the turn that starts giving way pauses
  ASSERT_TRUE(e.giving_way());
  EXPECT_EQ(e.pause_after(100ms), Duration(1s));
  EXPECT_EQ(e.pause_after(ms(50)), Duration(1s));
  EXPECT_EQ(e.pause_after(1500ms), Duration(13500ms));
  EXPECT_EQ(e.pause_after(2s), Duration(18s));
  EXPECT_EQ(e.pause_after(4s), Duration(30s));
  EXPECT_EQ(e.pause_after(10s), Duration(30s));
}

class EstimateLog : public ::testing::Test {
 protected:
  void SetUp() override {
    log::reset_for_tests();
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    ASSERT_TRUE(log::init_with(*log::Filter::parse("debug"), false, sink));
  }
  void TearDown() override { log::reset_for_tests(); }
  std::size_t count(std::string_view text) const {
    std::string all = out_.str();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  std::ostringstream out_;
};

TEST_F(EstimateLog, EachChangeOfTheVerdictIsRecordedOnce) {
  ShareEstimate e;
  for (int i = 0; i < 3; ++i) small_turn(e, 10ms);
  small_turn(e, ms(35));
  small_turn(e, ms(35));  // gives way
  small_turn(e, ms(28));  // stays
  small_turn(e, ms(24));  // ends
  EXPECT_EQ(count("DEBUG brennoak_core::disk::share: the disk is shared differently giving_way=true "
                   "window_ms=35 expected_ms=10 files=1 bytes=1000\n"),
            1u)
      << out_.str();
  EXPECT_EQ(count("DEBUG brennoak_core::disk::share: the disk is shared differently giving_way=false "
                  "window_ms=24 expected_ms=10 files=1 bytes=1000\n"),
            1u)
      << out_.str();
  EXPECT_EQ(count("shared differently"), 2u) << out_.str();

  ShareEstimate seen;
  auto turn = [&](std::uint64_t others) {
    seen.record_turn(false, 1, 10 * MiB, 100ms, TurnCounterDeltas{100, 10 * MiB, others, 10 * MiB});
  };
  turn(1 * MiB);
  turn(5 * MiB);
  turn(5 * MiB);  // gives way
  turn(0);        // ends
  EXPECT_EQ(count("DEBUG brennoak_core::disk::share::seen: the disk is shared differently (kernel's "
                  "counters) giving_way=true window_ms=100 ratio=0 ours=10485760 others=5242880 "
                  "disk_ops=100 ours_ops=162 files=1\n"),
            1u)
      << out_.str();
  EXPECT_EQ(count("(kernel's counters) giving_way=false window_ms=100"), 1u) << out_.str();
  EXPECT_EQ(count("(kernel's counters)"), 2u) << out_.str();
}

}  // namespace
}  // namespace brennoak::core::disk
