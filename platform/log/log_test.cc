/*
 * Checks the filter on its own, then whole records as they come out of an in-memory sink, with
 * colour, fields and span context. Logging is installed once per process, so each test that
 * installs it resets first, to clear what may be there, and resets again at the end, because the
 * sink writes into a stream local to the test. The last test runs in a child process and logs
 * while that process exits.
 */
#include "platform/log/log.h"
#include "platform/log/span.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace brennoak::log {
namespace {

TEST(LogFilter, DefaultLevelAndTargetsCoverTheirChildren) {
  auto f = Filter::parse("warn,brennoak_core::share=debug");
  ASSERT_TRUE(f) << f.error();
  struct Case {
    Level level;
    const char* target;
    bool enabled;
  } cases[] = {
      {Level::Warn, "brennoak_app::main", true},
      {Level::Info, "brennoak_app::main", false},
      {Level::Debug, "brennoak_core::share", true},
      {Level::Debug, "brennoak_core::share::pass", true},
      {Level::Trace, "brennoak_core::share::pass", false},
      // A prefix that is not a module boundary does not count.
      {Level::Debug, "brennoak_core::shared", false},
      {Level::Debug, "brennoak_core", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.target;
  }
}

TEST(LogFilter, MostSpecificDirectiveWinsAndDefaultIsErrorsOnly) {
  auto f = Filter::parse("info,a=off,a::b=trace");
  ASSERT_TRUE(f);
  // Only "a" covers this target, and off holds back even errors.
  EXPECT_FALSE(f->enabled(Level::Error, "a::c"));
  // Both "a" and "a::b" cover it; the longer name decides.
  EXPECT_TRUE(f->enabled(Level::Trace, "a::b::c"));
  EXPECT_TRUE(f->enabled(Level::Info, "z"));
  Filter defaults;
  EXPECT_TRUE(defaults.enabled(Level::Error, "x"));
  EXPECT_FALSE(defaults.enabled(Level::Warn, "x"));
  EXPECT_FALSE(Filter::parse("loud"));
  EXPECT_FALSE(Filter::parse("=debug"));
}

TEST(LogOutput, RecordsCarryTargetMessageAndFieldsAndHonourColour) {
  reset_for_tests();
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  ASSERT_TRUE(init_with(*Filter::parse("warn,brennoak_core::share=debug"), false, sink));
  EXPECT_FALSE(init_with(Filter{}, false, sink)) << "a second install must be refused";
  debug("brennoak_core::share::pass", "pass done", {field("files", 3), field("name", "x")});
  info("brennoak_app::main", "hidden");
  auto text = out.str();
  EXPECT_NE(text.find("DEBUG brennoak_core::share::pass: pass done files=3 name=x\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_EQ(text.find("\x1b["), std::string::npos);
  // The dash after the four-digit year, at index 4 of the timestamp.
  EXPECT_EQ(text[4], '-');
  EXPECT_NE(text.find("Z "), std::string::npos);

  // Without this the next install would be refused.
  reset_for_tests();
  std::ostringstream coloured;
  ASSERT_TRUE(init_with(Filter{}, true, std::make_shared<spdlog::sinks::ostream_sink_mt>(coloured)));
  error("t", "boom");
  // Only the level name is coloured; the reset code comes before the space and the target.
  EXPECT_NE(coloured.str().find("\x1b[31mERROR\x1b[0m t: boom"), std::string::npos);
  reset_for_tests();
}

TEST(LogSpans, RecordsInsideEnteredSpansShowThemAsTheirContext) {
  reset_for_tests();
  std::ostringstream out;
  // The warn threshold on quiet is what disables the Info span below.
  ASSERT_TRUE(init_with(*Filter::parse("info,quiet=warn"), false, std::make_shared<spdlog::sinks::ostream_sink_mt>(out)));
  {
    auto outer = Span::make(Level::Info, "blobs::store::fs::meta", "tx", {field("op", "Read 3")});
    auto in_outer = outer.enter();
    info("a", "first");
    {
      // A disabled span adds nothing; an enabled one inside it nests under the outer one.
      auto hidden = Span::make(Level::Info, "quiet", "hidden");
      EXPECT_FALSE(hidden.enabled());
      auto in_hidden = hidden.enter();
      auto inner = Span::make(Level::Info, "b", "persist", {field("hash", "0a1b2c3d4e"), field("n", 2)});
      auto in_inner = inner.enter();
      info("a", "second", {field("k", "v")});
    }
    // A root span ignores the current one.
    auto alone = Span::root(Level::Info, "c", "alone");
    auto in_alone = alone.enter();
    info("a", "third");
  }
  // The guards have left their spans at the end of the block, so no context is expected here.
  info("a", "outside");
  // Entering is per thread.
  auto span = Span::make(Level::Info, "x", "here");
  auto in_span = span.enter();
  // Joined at once, so its line is in the stream before the text is read.
  std::thread([] { info("a", "other thread"); }).join();
  const auto text = out.str();
  EXPECT_NE(text.find(" INFO tx{op=Read 3}: a: first\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" INFO tx{op=Read 3}:persist{hash=0a1b2c3d4e n=2}: a: second k=v\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" INFO alone: a: third\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" INFO a: outside\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" INFO a: other thread\n"), std::string::npos) << text;
  // in_span is still alive, so its span is still the current one.
  EXPECT_EQ(Span::current().context(), "here");
  reset_for_tests();
}

TEST(LogOutput, NoColorOnlyCountsWhenNonEmpty) {
  EXPECT_TRUE(colour_for_no_color(nullptr));
  EXPECT_TRUE(colour_for_no_color(""));
  EXPECT_FALSE(colour_for_no_color("1"));
}

// A thread that outlives main (a store's reaper, say) may log while the process exits.
TEST(LogOutput, ThreadsStillLoggingDuringExitAreSafe) {
  // Nothing is installed at this point, so the trace record is dropped by the fallback's filter;
  // what runs during exit is the lookup in current, with its mutex and pointer. Waiting for
  // started makes sure the thread has logged before exit begins. std::exit does not unwind the
  // stack, so the thread's reference to started stays valid.
  EXPECT_EXIT(
      {
        std::atomic<bool> started{false};
        std::thread([&started] {
          for (;;) {
            log::trace("brennoak::test", "still here");
            started = true;
          }
        }).detach();
        while (!started) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brennoak::log
