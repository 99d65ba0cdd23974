/*
 * Checks that problems are announced only when they change, that the application's own problem
 * stays apart from those of vorles, and what the JSON looks like. A recording app stands in for
 * the window, and the tests count the events it kept.
 */
#include "app/problems/problems.h"

#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"
#include "platform/shell/recording.h"

namespace brennoak::app::problems {
namespace {

// The app is declared after the runtime it refers to, so it is destroyed first. The constructor
// registers the Problems that show_problem looks up, without which the calls would have no state
// to work on.
struct ProblemsTest : ::testing::Test {
  std::unique_ptr<runtime::Runtime> rt = *runtime::Runtime::build({.workers = 1});
  shell::RecordingApp app{*rt};
  core::VorleId a{{1}}, b{{2}};
  ProblemsTest() { app.states().manage(std::make_shared<Problems>()); }
  std::size_t changes() {
    std::size_t n = 0;
    // Adds one for each event with the right name and a null payload; an event that carried data
    // would not count and would fail the comparison.
    for (auto& e : app.events()) n += e.event == "problems-changed" && e.payload.is_null();
    return n;
  }
};

TEST_F(ProblemsTest, OneEventPerChange) {
  struct Step {
    Key key;
    VorleProblem problem;
    // The running total after the step, not the events of that step: an unchanged number means the
    // step had to be silent.
    std::size_t events_after;
  };
  std::vector<Step> steps = {
      {a, VorleProblem::failed("x"), 1},
      {a, VorleProblem::failed("x"), 1},   // the same again: no change
      {a, VorleProblem::failed("y"), 2},   // another text
      {a, VorleProblem::ejected(), 3},     // another kind replaces it
      {b, VorleProblem::cleared(), 3},     // nothing to clear
      {std::nullopt, VorleProblem::seen_slowly(), 4},
      {a, VorleProblem::cleared(), 5},
      {a, VorleProblem::cleared(), 5},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    show_problem(app, steps[i].key, steps[i].problem);
    EXPECT_EQ(changes(), steps[i].events_after) << "step " << i;
  }
  auto& list = app.state<Problems>();
  EXPECT_EQ(problem_for(list, a), std::nullopt);
  EXPECT_EQ(problem_for(list, std::nullopt), VorleProblem::seen_slowly())
      << "the application's problem is apart from the vorle's";
}

TEST_F(ProblemsTest, LinesJoinedAsTheApplicationsProblem) {
  // No lines must leave the list alone, not store a problem with an empty text.
  show_problem_lines(app, {});
  EXPECT_EQ(changes(), 0u);
  show_problem_lines(app, {"a", "b"});
  EXPECT_EQ(problem_for(app.state<Problems>(), std::nullopt), VorleProblem::failed("a\nb"));
  EXPECT_EQ(changes(), 1u);
}

TEST(ProblemJson, Forms) {
  EXPECT_EQ(problem_json(std::nullopt), nullptr);
  EXPECT_EQ(problem_json(VorleProblem::failed("t")).dump(), R"({"kind":"failed","message":"t"})");
  EXPECT_EQ(problem_json(VorleProblem::ejected()).dump(), R"({"kind":"ejected"})");
  EXPECT_EQ(problem_json(VorleProblem::seen_slowly()).dump(), R"({"kind":"seen_slowly"})");
}

}  // namespace
}  // namespace brennoak::app::problems
