/*
 * Runs tasks through in_span and checks, from the captured log text, which span each record shows.
 * Each test sets up the capture, runs one coroutine to its end on a two-worker runtime, shuts the
 * runtime down and only then reads the text. One test runs two wrapped tasks side by side through
 * timers, blocking jobs and child tasks; the other nests spans and adds a disabled one.
 */
#include "platform/runtime/in_span.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "platform/runtime/select.h"
#include "platform/runtime/task_set.h"

namespace brennoak::runtime {
namespace {

using namespace std::chrono_literals;

// Logging into a string for one test.
struct Captured {
  std::ostringstream out;
  explicit Captured(const char* filter) {
    log::reset_for_tests();
    EXPECT_TRUE(log::init_with(*log::Filter::parse(filter), false,
                               std::make_shared<spdlog::sinks::ostream_sink_mt>(out)));
  }
  // The sink writes into `out` by reference, so logging is reset here, in the destructor's body,
  // which runs before `out` is destroyed.
  ~Captured() { log::reset_for_tests(); }
  std::vector<std::string> lines_with(const std::string& piece) {
    std::vector<std::string> found;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) {
      if (line.find(piece) != std::string::npos) found.push_back(line);
    }
    return found;
  }
};

// Suspends in every way a store task does: a timer, the blocking pool, a child task it spawns.
Task<int> hop_around(Runtime& rt, std::string who, int rounds) {
  // Twelve rounds take each of the three branches four times, which gives 12 step records and 4
  // child records.
  for (int i = 0; i < rounds; ++i) {
    log::info("t", who + " step");
    if (i % 3 == 0) {
      (void)co_await sleep_for(1ms);
    } else if (i % 3 == 1) {
      auto job = [] { return 1; };
      auto done = spawn_blocking(rt, job);
      (void)co_await std::move(done);
    } else {
      // Inside in_span the current executor is the span's own, so the child shows the span without
      // being wrapped itself.
      TaskSet<void> children(co_await asio::this_coro::executor);
      // `who` is a parameter, so the child's frame owns its copy.
      auto child = [](std::string who) -> Task<void> {
        log::info("t", who + " child");
        co_return;
      };
      children.spawn(child(who));
      (void)co_await children.join_next();
    }
  }
  co_return rounds;
}

TEST(InSpan, EveryResumptionOfATaskIsInsideItsSpanAndNothingOutsideIs) {
  Captured log("info");
  auto rt = *Runtime::build({.workers = 2});
  auto both = [](Runtime& rt) -> Task<int> {
    auto a = log::Span::make(log::Level::Info, "x", "import_bytes", {log::field("data", 5)});
    auto b = log::Span::make(log::Level::Info, "x", "observe", {log::field("hash", "0a1b2c3d4e")});
    TaskSet<int> set(co_await asio::this_coro::executor);
    set.spawn(in_span(a, hop_around(rt, "a", 12)));
    set.spawn(in_span(b, hop_around(rt, "b", 12)));
    int sum = 0;
    for (int i = 0; i < 2; ++i) {
      auto r = co_await set.join_next();
      // A task that failed adds nothing, so the sum would fall short of 12 + 12 = 24.
      if (r && *r) sum += **r;
    }
    log::info("t", "caller after");
    co_return sum;
  };
  EXPECT_EQ(rt->block_on(both(*rt)), 24) << "the results come through";
  // Joins the workers, so none of them still writes when the text is read.
  rt->shutdown();
  // Each task's records carry its own span only, after every kind of suspension.
  for (auto [who, context] : {std::pair{"a", "import_bytes{data=5}"}, {"b", "observe{hash=0a1b2c3d4e}"}}) {
    auto steps = log.lines_with(std::string(": t: ") + who + " step");
    auto children = log.lines_with(std::string(": t: ") + who + " child");
    EXPECT_EQ(steps.size(), 12u) << log.out.str();
    EXPECT_EQ(children.size(), 4u) << log.out.str();
    steps.insert(steps.end(), children.begin(), children.end());
    for (const auto& line : steps) {
      // The match runs from the level to the target, so a second span before or after the expected
      // one would break it.
      EXPECT_NE(line.find(std::string(" INFO ") + context + ": t: "), std::string::npos) << line;
    }
  }
  auto after = log.lines_with("caller after");
  ASSERT_EQ(after.size(), 1u);
  // With no span the target follows the level directly.
  EXPECT_NE(after[0].find(" INFO t: caller after"), std::string::npos) << "the span was left: " << after[0];
}

TEST(InSpan, NestedSpansShowOutermostFirstAndADisabledOneChangesNothing) {
  // Records pass from info up, but the target `quiet` only from warn, so the Info span made for it
  // below is disabled.
  Captured log("info,quiet=warn");
  auto rt = *Runtime::build({.workers = 2});
  auto run = []() -> Task<void> {
    auto outer = log::Span::make(log::Level::Info, "x", "export_bao", {log::field("hash", "ff00ff00ff")});
    auto body = []() -> Task<void> {
      log::info("t", "before inner");
      auto inner_span = log::Span::make(log::Level::Info, "x", "persist");
      auto inner = [](Task<bool> nap) -> Task<void> {
        (void)co_await std::move(nap);
        log::info("t", "in inner");
      };
      auto inner_task = in_span(inner_span, inner(sleep_for(1ms)));
      co_await std::move(inner_task);
      (void)co_await sleep_for(1ms);
      // Written after a further suspension, so the inner span must stay off on later resumptions
      // too.
      log::info("t", "after inner");
      auto hidden = log::Span::make(log::Level::Info, "quiet", "hidden");
      EXPECT_FALSE(hidden.enabled());
      auto quiet = [](Task<bool> nap) -> Task<void> {
        (void)co_await std::move(nap);
        log::info("t", "in hidden");
      };
      // in_span hands this task back unwrapped, so it runs on the outer span's executor and its
      // record shows that span alone.
      auto hidden_task = in_span(hidden, quiet(sleep_for(1ms)));
      co_await std::move(hidden_task);
    };
    auto task = in_span(outer, body());
    co_await std::move(task);
  };
  rt->block_on(run());
  rt->shutdown();
  const auto text = log.out.str();
  EXPECT_NE(text.find(" INFO export_bao{hash=ff00ff00ff}: t: before inner\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" INFO export_bao{hash=ff00ff00ff}:persist: t: in inner\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" INFO export_bao{hash=ff00ff00ff}: t: after inner\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" INFO export_bao{hash=ff00ff00ff}: t: in hidden\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace brennoak::runtime
